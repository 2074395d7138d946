/*
 * Checks number parsing and number writing against answers reached another way. Parsing is
 * compared first with a fixed table, then, over many generated texts, with a reference built on
 * the C library; both the verdict and the value left in the output argument must match. Writing is
 * compared with snprintf for each pairing of a value and a width.
 */
#include "door/number_conversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "door/reference_parsers.h"

namespace door {
namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

TEST(NumberConversionTest, TableOfTexts) {
  struct Case {
    std::string text;
    bool valid;
    // Expected output even when the text is refused, which is why the invalid rows hold 0. A minus
    // before hex negates the 32-bit pattern: $FFFFFFFF is -1, so -$FFFFFFFF gives 1, while
    // $80000000 negates to itself and stays kMin.
    std::int32_t value;
  } cases[] = {
      {"12", true, 12},
      {" 12", true, 12},
      {"   -5", true, -5},
      {"-5", true, -5},
      {"+7", true, 7},
      {"0", true, 0},
      {"-0", true, 0},
      {"000000000000000000012", true, 12},
      {"2147483647", true, kMax},
      {"2147483648", false, 0},
      {"-2147483648", true, kMin},
      {"-2147483649", false, 0},
      {"99999999999999999999999", false, 0},
      {"$1F", true, 31},
      {"$1f", true, 31},
      {"$7FFFFFFF", true, kMax},
      {"$80000000", true, kMin},
      {"$FFFFFFFF", true, -1},
      {"$ffffffff", true, -1},
      {"$0000000001", true, 1},  // leading zeros do not count as bits
      {"$100000000", false, 0},
      {"-$10", true, -16},
      {"+$10", true, 16},
      {"-$FFFFFFFF", true, 1},
      {"-$80000000", true, kMin},
      // invalid forms
      {"", false, 0},
      {" ", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"$", false, 0},
      {"-$", false, 0},
      {"12 ", false, 0},
      {"12a", false, 0},
      {"abc", false, 0},
      {"1 2", false, 0},
      {"--5", false, 0},
      {"+-5", false, 0},
      {"- 5", false, 0},
      {"$-5", false, 0},
      {"$ 1", false, 0},
      {"$1G", false, 0},
      {"0x1F", false, 0},
      {"\t12", false, 0},  // only code 32 counts as a blank
      {std::string("12\0", 3), false, 0},
  };
  for (const auto& c : cases) {
    // No row expects 12345, so a parser that returns without writing its output fails the value
    // check.
    std::int32_t value = 12345;
    EXPECT_EQ(ParseInteger(c.text, value), c.valid) << '"' << c.text << '"';
    EXPECT_EQ(value, c.value) << '"' << c.text << '"';
  }
}

// Random texts from the characters that matter, and digit strings around the
// 32-bit limits, against the library-based reference.
TEST(NumberConversionTest, RandomTextsAgreeWithTheReference) {
  // The fixed seed repeats the same texts on every run, so a failing one can be reproduced.
  std::mt19937 rng(20240611);
  // Blank and $ appear twice to be drawn twice as often. G, g, x and tab make a text invalid
  // wherever they land.
  const std::string alphabet = "  +-$$0123456789aAfFgG\tx";
  int valid = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    if (round % 4 == 0) {
      // A number near the edges: a sign, then 9 to 11 digits, or $ and 7 to 9.
      std::int64_t base = (round % 8 == 0) ? 2147483648LL : 0xFFFFFFFFLL;
      // The offset runs from -1000 to 1000, so n falls on both sides of the limit. It needs 64
      // bits: 0xFFFFFFFF plus 1000 is $1000003E7, nine digits, which must be refused.
      std::int64_t n = base + static_cast<std::int64_t>(rng() % 2001) - 1000;
      if (rng() % 3 == 0) text += (rng() % 2) ? '-' : '+';
      if (round % 8 == 0) {
        text += std::to_string(n);
      } else {
        char buf[32];
        std::snprintf(buf, sizeof buf, (rng() % 2) ? "$%llX" : "$%llx",
                      static_cast<unsigned long long>(n));
        text += buf;
      }
    } else {
      // Lengths run from 0 to 13, so the empty text comes up too.
      std::size_t len = rng() % 14;
      for (std::size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    }
    // The two start values differ, so an output left unwritten on refusal shows up as a mismatch.
    std::int32_t got = 99, want = 77;
    bool ok = ParseInteger(text, got);
    ASSERT_EQ(ok, door_reference::ParseInteger(text, want)) << '"' << text << '"';
    ASSERT_EQ(got, want) << '"' << text << '"';
    valid += ok;
  }
  // The generator must reach both outcomes in quantity to mean anything.
  EXPECT_GT(valid, 20000);
  EXPECT_LT(valid, 180000);
}

// The written forms are printf's: each value, width and pad against what
// snprintf writes for it.
TEST(NumberConversionTest, DecimalAndHexAreWrittenAsPrintfWritesThem) {
  const std::int64_t values[] = {0,
                                 5,
                                 -5,
                                 42,
                                 -42,
                                 59,
                                 100,
                                 9999,
                                 10000,
                                 -1000,
                                 2026,
                                 123456789,
                                 kMax,
                                 kMin,
                                 std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min()};
  // The longest decimal here, the 64-bit minimum, takes 20 characters with its sign, so 21 pads
  // every value. Widths shorter than the number must not cut it.
  const int widths[] = {0, 1, 2, 4, 6, 8, 21};
  for (std::int64_t v : values) {
    for (int w : widths) {
      char expected[64];
      std::snprintf(expected, sizeof expected, "%0*lld", w, static_cast<long long>(v));
      // The leading x shows that the text is appended and that the width counts the number alone:
      // -5 at width 4 gives x-005, zeros after the sign.
      std::string zeros = "x";
      AppendDecimal(zeros, v, w);
      EXPECT_EQ(zeros, std::string("x") + expected) << v << " width " << w;

      std::snprintf(expected, sizeof expected, "%*lld", w, static_cast<long long>(v));
      std::string blanks;
      // Blanks go before the sign instead: -5 at width 4 is two blanks, then -5.
      AppendDecimal(blanks, v, w, ' ');
      EXPECT_EQ(blanks, expected) << v << " width " << w;

      // Negative values wrap to their two's complement pattern, so -5 is written as
      // fffffffffffffffb.
      auto u = static_cast<std::uint64_t>(v);
      std::snprintf(expected, sizeof expected, "%0*llx", w, static_cast<unsigned long long>(u));
      std::string hex;
      AppendHex(hex, u, w);
      EXPECT_EQ(hex, expected) << u << " width " << w;
    }
  }
}

}  // namespace
}  // namespace door
