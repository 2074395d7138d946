// Scanning text for the end of a run of bytes of one kind (plain text that
// goes on as a block), sixteen or eight bytes at a time where it can.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

// A kind of byte a run is made of, looked up in one step, for a kind that
// takes every byte from 20h up but at most one (outsider; -1 for none):
// the controls below 20h are whatever the table says.
struct RunKind {
  bool in[256] = {};
  int outsider = -1;

  // True when every byte from 20h up, the outsider aside, is in the run:
  // what RunLength's word test takes for granted.
  constexpr bool TakesPrintables() const {
    for (int b = 0x20; b < 256; ++b) {
      if (b != outsider && !in[b]) return false;
    }
    return outsider < 0 || !in[outsider];
  }
};

// A stretch of a text known to hold printables only (no byte below 20h),
// from byte from up to byte to, as a scan found it (RunLength's
// firstControl): whoever looks at the text after the scan may take that
// stretch as it is. Empty when nothing is known.
struct PrintableSpan {
  std::size_t from = 0;
  std::size_t to = 0;

  // The part of it within the n bytes from byte at, counted from there.
  constexpr PrintableSpan Within(std::size_t at, std::size_t n) const {
    const std::size_t a = from > at ? from - at : 0;
    std::size_t b = to > at ? to - at : 0;
    if (b > n) b = n;
    return a < b ? PrintableSpan{a, b} : PrintableSpan{};
  }
  // How far the printables go from byte i: to the stretch's end when i is
  // in it, else nowhere (i).
  constexpr std::size_t EndFrom(std::size_t i) const { return i >= from && i < to ? to : i; }
};

// How many of the n bytes at data, from the first, are of the kind; and,
// when firstControl is given, where the first byte below 20h among them
// stands (the count when there is none): every byte before it is a
// printable, which a reader of the run need not look at again. A block of
// bytes none of which is below 20h or the outsider is all of the kind and
// is passed whole. In a block with such bytes the marks are exact (a test
// per byte), so each marked byte is looked up in the table in turn: not of
// the kind, the run ends there; of the kind (a control the kind takes),
// the scan goes on after it. The same counts as the table byte by byte,
// whatever the bytes.
inline std::size_t RunLength(const std::uint8_t* data, std::size_t n, const RunKind& kind,
                             std::size_t* firstControl = nullptr) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t control = kNone;
  const auto finish = [&](std::size_t length) {
    if (firstControl != nullptr) *firstControl = control < length ? control : length;
    return length;
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a byte is marked when it is below 20h (its
  // unsigned minimum with 1Fh is itself) or the outsider, and the marks
  // come out as the bits of a mask, the first byte the lowest bit. The
  // last bytes of a text of sixteen or more are looked at in one last
  // block that ends with the text, the bytes already passed left out of
  // its mask.
  if (n >= 16) {
    const __m128i belowSpace = _mm_set1_epi8(0x1F);
    const __m128i outsider =
        _mm_set1_epi8(static_cast<char>(kind.outsider >= 0 ? kind.outsider : 0));
    const bool hasOutsider = kind.outsider >= 0;
    const auto markBytes = [&](std::size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
      const __m128i m = _mm_cmpeq_epi8(_mm_min_epu8(v, belowSpace), v);
      return hasOutsider ? _mm_or_si128(m, _mm_cmpeq_epi8(v, outsider)) : m;
    };
    const auto marks = [&](std::size_t at) {
      return static_cast<unsigned>(_mm_movemask_epi8(markBytes(at)));
    };
    for (;;) {
      // Two blocks at a time while there are two with nothing marked.
      while (i + 32 <= n && _mm_movemask_epi8(_mm_or_si128(markBytes(i), markBytes(i + 16))) == 0) {
        i += 32;
      }
      std::size_t at = i;
      unsigned mask = 0;
      if (i + 16 <= n) {
        mask = marks(i);
      } else {
        if (i == n) break;
        at = n - 16;
        mask = marks(at) & (0xFFFFu << (i - at));
      }
      while (mask != 0) {
        const std::size_t j = at + static_cast<std::size_t>(std::countr_zero(mask));
        if (!kind.in[data[j]]) return finish(j);
        if (control == kNone) control = j;
        mask &= mask - 1;
      }
      i = at + 16;
    }
    return finish(n);
  }
#endif
  // Eight bytes at a time otherwise (and for texts shorter than a block).
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // The first byte of a word in memory is its lowest byte only on a
  // little-endian machine; elsewhere a marked word goes byte by byte.
  constexpr bool kFirstIsLowest = std::endian::native == std::endian::little;
  const std::uint64_t outsiders =
      kind.outsider >= 0 ? kOnes * static_cast<std::uint64_t>(kind.outsider) : 0;
  const auto step = [&](std::size_t j) {  // a byte looked up: true when the run goes on
    if (!kind.in[data[j]]) return false;
    if (data[j] < 0x20 && control == kNone) control = j;
    return true;
  };
  while (i + 8 <= n) {
    std::uint64_t w = 0;
    std::memcpy(&w, data + i, sizeof w);
    // Non-zero when some byte is below 20h; and, with an outsider, when
    // some byte equals it (a zero byte of w ^ outsiders). Neither test
    // misses such a byte, and the lowest mark of each is a true one (a
    // false mark only ever follows a true one).
    std::uint64_t alarm = (w - kOnes * 0x20) & ~w & kHighs;
    if (kind.outsider >= 0) {
      const std::uint64_t x = w ^ outsiders;
      alarm |= (x - kOnes) & ~x & kHighs;
    }
    if (alarm == 0) {
      i += 8;
      continue;
    }
    if constexpr (kFirstIsLowest) {
      i += static_cast<std::size_t>(std::countr_zero(alarm)) / 8;
      if (!step(i)) return finish(i);
      ++i;
    } else {
      const std::size_t stop = i + 8;
      while (i < stop && step(i)) ++i;
      if (i < stop) return finish(i);
    }
  }
  while (i < n && step(i)) ++i;
  return finish(i);
}

}  // namespace platform
