#include "platform/cp437.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace platform {
namespace {

// Decodes one UTF-8 character by hand, so the round trip does not lean on
// the code under test.
char32_t DecodeOne(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i])); };
  switch (s.size()) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return 0xFFFFFFFF;
  }
}

TEST(Cp437, EveryByteRoundTripsThroughItsGlyph) {
  std::set<char32_t> seen;
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    auto byte = static_cast<std::uint8_t>(b);
    char32_t c = Cp437ToUnicode(byte);
    EXPECT_TRUE(seen.insert(c).second) << "two bytes share a character";
    EXPECT_EQ(Utf8CodepointToCp437(c), b);
    std::string utf8 = Cp437ToUtf8(byte);
    EXPECT_EQ(utf8, Cp437Glyph(byte));
    if (b == 0) {
      EXPECT_EQ(utf8, " ");  // an empty cell on the PC
      continue;
    }
    EXPECT_EQ(DecodeOne(utf8), c);
    EXPECT_EQ(Utf8ToCp437(utf8), std::string(1, static_cast<char>(b)));
    if (b >= 0x20 && b < 0x7F) {
      EXPECT_EQ(c, static_cast<char32_t>(b));  // ASCII is itself
    } else {
      EXPECT_GE(c, 0xA0u) << "a control character would not show as a glyph";
    }
  }
}

TEST(Cp437, GlyphsAsThePcShowsThem) {
  const struct {
    std::uint8_t byte;
    const char* utf8;
  } cases[] = {
      {0x01, "☺"}, {0x03, "♥"},      {0x07, "•"}, {0x0D, "♪"}, {0x10, "►"}, {0x11, "◄"},
      {0x1B, "←"}, {0x1E, "▲"},      {0x1F, "▼"}, {0x7F, "⌂"}, {0x80, "Ç"}, {0x82, "é"},
      {0x9C, "£"}, {0x9E, "₧"},      {0xB0, "░"}, {0xB3, "│"}, {0xBF, "┐"}, {0xC0, "└"},
      {0xC4, "─"}, {0xC9, "╔"},      {0xCD, "═"}, {0xD9, "┘"}, {0xDA, "┌"}, {0xDB, "█"},
      {0xE1, "ß"}, {0xE3, "π"},      {0xEA, "Ω"}, {0xF9, "∙"}, {0xFA, "·"}, {0xFB, "√"},
      {0xFE, "■"}, {0xFF, "\u00A0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.byte);
    EXPECT_EQ(Cp437ToUtf8(c.byte), c.utf8);
  }
}

TEST(Cp437, ReverseLookupTakesControlsAndLookAlikes) {
  EXPECT_EQ(Utf8CodepointToCp437(U'\r'), 0x0D);  // a control character is itself
  EXPECT_EQ(Utf8CodepointToCp437(U'\x1b'), 0x1B);
  EXPECT_EQ(Utf8CodepointToCp437(0x7F), 0x7F);
  EXPECT_EQ(Utf8CodepointToCp437(0x03B2), 0xE1);  // beta shares the sharp s
  EXPECT_EQ(Utf8CodepointToCp437(0x03BC), 0xE6);  // mu shares the micro sign
  EXPECT_EQ(Utf8CodepointToCp437(0x2126), 0xEA);  // ohm sign
  EXPECT_EQ(Utf8CodepointToCp437(0x20AC), -1);    // euro sign: none
  EXPECT_EQ(Utf8CodepointToCp437(0x0080), -1);    // C1 control: none
  EXPECT_EQ(Utf8CodepointToCp437(0x10FFFF), -1);
  EXPECT_EQ(Utf8CodepointToCp437(0x110000), -1);
}

TEST(Cp437, Utf8TextBecomesBytesWithBadInputMarked) {
  EXPECT_EQ(Utf8ToCp437("Caf\xC3\xA9 \xE2\x94\x8C\xE2\x94\x80\xE2\x94\x90"),
            "Caf\x82 \xDA\xC4\xBF");
  EXPECT_EQ(Utf8ToCp437("5\xE2\x82\xAC"), "5?");         // no byte for the euro sign
  EXPECT_EQ(Utf8ToCp437("\x80x", '_'), "_x");            // stray continuation
  EXPECT_EQ(Utf8ToCp437("\xC0\xAFx"), "??x");            // overlong slash
  EXPECT_EQ(Utf8ToCp437("\xE0\x80\xAFx"), "???x");       // overlong, three bytes
  EXPECT_EQ(Utf8ToCp437("\xED\xA0\x80x"), "???x");       // surrogate
  EXPECT_EQ(Utf8ToCp437("\xF4\x90\x80\x80x"), "????x");  // beyond U+10FFFF
  EXPECT_EQ(Utf8ToCp437("\xE2\x94x"), "??x");            // cut off by a plain byte
  EXPECT_EQ(Utf8ToCp437("a\xE2\x94"), "a??");            // cut off at the end
  EXPECT_EQ(Utf8ToCp437("\xF0\x9F\x98\x80"), "?");       // a valid character without a byte
  EXPECT_EQ(Utf8ToCp437(std::string_view("a\0b", 3)), std::string("a\0b", 3));

  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(Utf8ToCp437(Cp437StringToUtf8(all)), all);
  EXPECT_EQ(Cp437StringToUtf8(std::string("\xDA\0", 2)), "┌ ");
}

}  // namespace
}  // namespace platform
