// Scanning text for the end of a run of bytes of one kind (plain text that
// goes on as a block), eight bytes at a time where it can.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// How many of the n bytes at data, from the first, are of the kind. A word
// of eight bytes none of which is below 20h or the outsider is all of the
// kind and is passed whole. In a word with such a byte the tests mark the
// first of them exactly (a false mark only ever follows a true one), so
// the bytes before it are passed too and that byte is looked up in the
// table: not of the kind, the run ends there; of the kind (a control the
// kind takes), the scan goes on after it. The last few bytes are looked
// at one by one. The same count as the table byte by byte, whatever the
// bytes.
inline std::size_t RunLength(const std::uint8_t* data, std::size_t n, const RunKind& kind) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // The first byte of a word in memory is its lowest byte only on a
  // little-endian machine; elsewhere a marked word goes byte by byte.
  constexpr bool kFirstIsLowest = std::endian::native == std::endian::little;
  const std::uint64_t outsiders =
      kind.outsider >= 0 ? kOnes * static_cast<std::uint64_t>(kind.outsider) : 0;
  std::size_t i = 0;
#if defined(__GNUC__) || defined(__clang__)
  // Sixteen bytes at a time where the compiler has vectors of them: here
  // the marks are exact (a compare per byte), so the first of them is the
  // first byte below 20h or equal to the outsider.
  if constexpr (kFirstIsLowest) {
    using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
    Bytes16 controls;  // the bytes below it
    Bytes16 outsider;
    std::memset(&controls, 0x20, sizeof controls);
    std::memset(&outsider, kind.outsider >= 0 ? kind.outsider : 0, sizeof outsider);
    while (i + 16 <= n) {
      Bytes16 v;
      std::memcpy(&v, data + i, sizeof v);
      auto marks = v < controls;
      if (kind.outsider >= 0) marks |= v == outsider;
      std::uint64_t halves[2];
      static_assert(sizeof marks == sizeof halves);
      std::memcpy(halves, &marks, sizeof halves);
      if ((halves[0] | halves[1]) == 0) {
        i += 16;
        continue;
      }
      i += halves[0] != 0 ? static_cast<std::size_t>(std::countr_zero(halves[0])) / 8
                          : 8 + static_cast<std::size_t>(std::countr_zero(halves[1])) / 8;
      if (!kind.in[data[i]]) return i;
      ++i;
    }
  }
#endif
  while (i + 8 <= n) {
    std::uint64_t w = 0;
    std::memcpy(&w, data + i, sizeof w);
    // Non-zero when some byte is below 20h; and, with an outsider, when
    // some byte equals it (a zero byte of w ^ outsiders). Neither test
    // misses such a byte, and the lowest mark of each is a true one.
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
      if (!kind.in[data[i]]) return i;
      ++i;
    } else {
      const std::size_t stop = i + 8;
      while (i < stop && kind.in[data[i]]) ++i;
      if (i < stop) return i;
    }
  }
  while (i < n && kind.in[data[i]]) ++i;
  return i;
}

}  // namespace platform
