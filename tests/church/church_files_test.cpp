// The church's own files: how numbers are read from them, the date stamp
// by way of its scratch file, the pot's two written forms and the news.
#include "church/church_files.h"

#include <sys/stat.h>

#include "church_fixture.h"

namespace church::testing {
namespace {

struct NumberCase {
  std::string text;
  bool ok;
  std::int32_t value;
};

TEST(ParseFileNumber, ReadsTheFirstNumberOrRefusesText) {
  const NumberCase cases[] = {
      {"", true, 0},
      {"  \r\n\r\n  ", true, 0},
      {"10000", true, 10000},
      {"350\r\n", true, 350},
      {" \r\n\t-300\r\n", true, -300},
      {"+7", true, 7},
      {"12 34", true, 12},  // the number ends at the blank
      {"20231113\r\nSir Galen\r\n", true, 20231113},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"5\x1a junk", true, 5},  // Ctrl-Z ends the file
      {"\x1a", true, 0},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"12x", false, 0},
      {"abc", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"$1F", false, 0},
      {"1.5", false, 0},
  };
  for (const NumberCase& c : cases) {
    std::int32_t v = -99;
    EXPECT_EQ(ParseFileNumber(c.text, &v), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
  }
}

TEST(DateStampFor, WritesTheDigitsWithoutLeadingZeros) {
  EXPECT_EQ(DateStampFor(1995, 3, 7, 2), 1995372);
  EXPECT_EQ(DateStampFor(2024, 12, 21, 6), 202412216);
  EXPECT_EQ(DateStampFor(2024, 2, 29, 4), 20242294);
  EXPECT_EQ(DateStampFor(2023, 1, 11, 3), 20231113);
  EXPECT_EQ(DateStampFor(2023, 11, 1, 3), 20231113);
}

class ChurchFilesTest : public ChurchTest {};

TEST_F(ChurchFilesTest, MakeDateStampGoesThroughTheScratchFileAndRemovesIt) {
  clock_.SetDate({2024, 12, 21, 6});
  WriteFile("DDD.DAT", "garbage that is replaced");
  std::int32_t stamp = 0;
  EXPECT_EQ(platform::RunProgram([&] { stamp = MakeDateStamp(); }), 0);
  EXPECT_EQ(stamp, 202412216);
  EXPECT_FALSE(Exists("DDD.DAT"));
}

TEST_F(ChurchFilesTest, AScratchFileThatCannotBeMadeStopsTheProgram) {
  ASSERT_EQ(mkdir((dir_ + "/DDD.DAT").c_str(), 0755), 0);
  EXPECT_EQ(platform::RunProgram([] { MakeDateStamp(); }), 5);
  EXPECT_NE(platform::RuntimeErrorReport().find("DDD.DAT"), std::string::npos);
}

TEST_F(ChurchFilesTest, ThePotIsWrittenWithALineEndExceptByTheRefill) {
  WriteFile("MRKPOOR.POT", "");
  std::int32_t a = 0, b = 0;
  EXPECT_EQ(platform::RunProgram([&] {
              WritePot(-42);
              a = ReadPot();
            }),
            0);
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), "-42\r\n");
  EXPECT_EQ(platform::RunProgram([&] {
              RefillPot();
              b = ReadPot();
            }),
            0);
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), "10000");
  EXPECT_EQ(a, -42);
  EXPECT_EQ(b, 10000);
}

TEST_F(ChurchFilesTest, AMissingPotStopsWithErrorTwoAndIsNotCreated) {
  EXPECT_EQ(platform::RunProgram([] { ReadPot(); }), 2);
  EXPECT_FALSE(Exists("MRKPOOR.POT"));
}

TEST_F(ChurchFilesTest, TheLedgerComparesWholeLinesCutTo255) {
  std::string longName(300, 'n');
  WriteFile("MCHURCH.DAT", "1\r\n" + longName + "\r\nWren\r\n\r\nlast");
  bool found255 = false, found300 = false, wren = false, wre = false, empty = false, last = false;
  EXPECT_EQ(platform::RunProgram([&] {
              found255 = LedgerHasName(std::string(255, 'n'));
              found300 = LedgerHasName(longName);
              wren = LedgerHasName("Wren");
              wre = LedgerHasName("Wre");
              empty = LedgerHasName("");
              last = LedgerHasName("last");
            }),
            0);
  EXPECT_TRUE(found255);
  EXPECT_FALSE(found300);
  EXPECT_TRUE(wren);
  EXPECT_FALSE(wre);
  EXPECT_TRUE(empty);
  EXPECT_TRUE(last);
}

TEST_F(ChurchFilesTest, NewsLinesAreCutTo255AndEndInCrLf) {
  WriteFile("LOGNOW.TXT", "old\r\n");
  EXPECT_EQ(platform::RunProgram([] { AppendNewsLines({std::string(300, 'a'), "b", ""}); }), 0);
  EXPECT_EQ(ReadFile("LOGNOW.TXT"), "old\r\n" + std::string(255, 'a') + "\r\nb\r\n\r\n");
}

// The news file as the host game may leave it, ending in the DOS
// end-of-file mark: a reader stops at the first mark, so the entry takes
// the place of the marks that end the file; every byte before them stays.
TEST_F(ChurchFilesTest, NewsTakesThePlaceOfTheEndOfFileMark) {
  const std::string old = "`2 The day's news\r\n\x1a in a line\r\n\xB3\r\n";
  const struct {
    std::string before;
    std::string after;
  } cases[] = {
      {old + "\x1a", old + "entry\r\n"},
      {old + "\x1a\x1a\x1a", old + "entry\r\n"},            // a run of them
      {old + std::string(700, '\x1a'), old + "entry\r\n"},  // longer than a block
      {old, old + "entry\r\n"},                             // none: at the end
      {old + "\x1a\r\n", old + "\x1a\r\nentry\r\n"},        // not the last byte
      {"\x1a", "entry\r\n"},
      {"", "entry\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.before));
    WriteFile("LOGNOW.TXT", c.before);
    EXPECT_EQ(platform::RunProgram([] { AppendNewsLines({"entry"}); }), 0);
    EXPECT_EQ(ReadFile("LOGNOW.TXT"), c.after);
  }
  // An entry shorter than the run of marks leaves none of them behind.
  WriteFile("LOGNOW.TXT", old + std::string(20, '\x1a'));
  EXPECT_EQ(platform::RunProgram([] { AppendNewsLines({"e"}); }), 0);
  EXPECT_EQ(ReadFile("LOGNOW.TXT"), old + "e\r\n");
}

TEST_F(ChurchFilesTest, NewsWithoutTheHostsFileStopsAndCreatesNothing) {
  EXPECT_EQ(platform::RunProgram([] { AppendNewsLines({"x"}); }), 2);
  EXPECT_FALSE(Exists("LOGNOW.TXT"));
}

}  // namespace
}  // namespace church::testing
