#include "platform/byte_runs.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

std::size_t ByteByByte(const std::uint8_t* data, std::size_t n, const RunKind& kind) {
  std::size_t i = 0;
  while (i < n && kind.in[data[i]]) ++i;
  return i;
}

// Where the first byte below 20h of the run's first length bytes is (length
// when none is).
std::size_t FirstControl(const std::uint8_t* data, std::size_t length) {
  std::size_t i = 0;
  while (i < length && data[i] >= 0x20) ++i;
  return i;
}

// Text a run is made of, with CR and LF in it and the backquote out (as
// DoorWrite's runs); and one with no outsider, ESC and the controls out.
RunKind TextWithCodes() {
  RunKind kind;
  for (int b = 0x20; b < 256; ++b) kind.in[b] = true;
  kind.in['\r'] = kind.in['\n'] = true;
  kind.in['`'] = false;
  kind.outsider = '`';
  return kind;
}
RunKind PlainGlyphs() {
  RunKind kind;
  for (int b = 0; b < 256; ++b) kind.in[b] = b >= 0x20 || b == 0 || b == 1 || b == 0x1F;
  return kind;
}

TEST(RunLength, CountsAsTheTableDoesByteByByte) {
  const RunKind kinds[] = {TextWithCodes(), PlainGlyphs()};
  // The bytes a run is made of around each one tried: plain, the edges of
  // the word test (20h, 7Fh, 80h, FFh) and controls that are in a run.
  const std::uint8_t backgrounds[] = {'x', 0x20, 0x7F, 0x80, 0xFF, '\r', 0x00};
  for (const RunKind& kind : kinds) {
    ASSERT_TRUE(kind.TakesPrintables());
    for (std::uint8_t background : backgrounds) {
      // Up to two and a half blocks of sixteen: whole blocks, the last
      // block that overlaps the one before it, and texts shorter than one.
      for (std::size_t n = 0; n <= 40; ++n) {
        // At an odd start in the buffer: the words are not aligned.
        std::vector<std::uint8_t> buffer(n + 3, background);
        std::uint8_t* text = buffer.data() + 3;
        for (std::size_t at = 0; at <= n; ++at) {  // at == n: no byte put in
          for (int b = 0; b < 256; ++b) {
            if (at < n) text[at] = static_cast<std::uint8_t>(b);
            std::size_t control = 99;
            const std::size_t length = RunLength(text, n, kind, &control);
            ASSERT_EQ(length, ByteByByte(text, n, kind))
                << "n " << n << ", byte " << b << " at " << at << " among " << int{background}
                << ", outsider " << kind.outsider;
            ASSERT_EQ(control, FirstControl(text, length))
                << "n " << n << ", byte " << b << " at " << at << " among " << int{background};
          }
          if (at < n) text[at] = background;
        }
      }
    }
  }
}

TEST(RunLength, KindsThatTheWordTestWouldGetWrongAreTold) {
  RunKind kind = TextWithCodes();
  EXPECT_TRUE(kind.TakesPrintables());
  kind.in[0xB3] = false;  // a second byte from 20h up out of the run
  EXPECT_FALSE(kind.TakesPrintables());
  kind = TextWithCodes();
  kind.in['`'] = true;  // the outsider in the run after all
  EXPECT_FALSE(kind.TakesPrintables());
}

}  // namespace
}  // namespace platform
