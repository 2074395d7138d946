// Scanning text for the end of a run of bytes of one kind (plain text that
// goes on as a block), eight bytes at a time where it can.
#pragma once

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
// kind and is passed whole; a word with any such byte is looked at byte by
// byte. The same count as the table byte by byte, whatever the bytes.
inline std::size_t RunLength(const std::uint8_t* data, std::size_t n, const RunKind& kind) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t outsiders =
      kind.outsider >= 0 ? kOnes * static_cast<std::uint64_t>(kind.outsider) : 0;
  std::size_t i = 0;
  for (;;) {
    while (i + 8 <= n) {
      std::uint64_t w = 0;
      std::memcpy(&w, data + i, sizeof w);
      // Non-zero when some byte is below 20h; and, with an outsider, when
      // some byte equals it (a zero byte of w ^ outsiders). Neither test
      // misses such a byte; a false alarm only means a word byte by byte.
      std::uint64_t alarm = (w - kOnes * 0x20) & ~w & kHighs;
      if (kind.outsider >= 0) {
        const std::uint64_t x = w ^ outsiders;
        alarm |= (x - kOnes) & ~x & kHighs;
      }
      if (alarm != 0) break;
      i += 8;
    }
    // The alarmed word (or the last few bytes) byte by byte.
    const std::size_t stop = n - i < 8 ? n : i + 8;
    while (i < stop && kind.in[data[i]]) ++i;
    if (i < stop || i == n) return i;
  }
}

}  // namespace platform
