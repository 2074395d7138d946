// The church's own files: how numbers are read from them, the date stamp
// by way of its scratch file, the pot's two written forms and the news.
#include "church/church_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "church/shared_files.h"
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

class ChurchFilesTest : public ChurchTest {
 public:
  // A visit of the record's player that tries to enter: true when let in.
  bool Enters(int record) {
    door::ResetDoorKit();
    platform::ResetExitChain();
    DemoOptions options;
    options.player = record;
    WriteFile("INFO.1", DemoDropFile(players_[record], options));
    keys_.shots.clear();
    Keys("E");
    Keys("T", "after");  // leaves the hall, or ends the turning away
    Keys(" ");
    EXPECT_EQ(Play(), 0);
    return At("after").Shows("You step inside the church");
  }
};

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

// A ledger or news file with DOS end-of-file marks, as DOS editors, tools
// and the host game leave them: every reader stops at the first mark, so
// an entry goes there. Marks alone after it are replaced; anything else
// from the mark on is kept, as it was, after the entry. The same for the
// ledger (whose reader must then find the name) and the news, and for a
// second entry after the first.
TEST_F(ChurchFilesTest, EntriesGoWhereTheReaderStops) {
  const std::string text = "20231113\r\nWren\r\n\xB3 news\r\n";
  const std::string big(200 * 1024, 'h');  // past the blocks text is moved in
  // Text filling the first page (4096 bytes) but one byte, the whole page,
  // and more: the mark is searched for a page at a time.
  const std::string page = text + std::string(4096 - text.size() - 2, 'h') + "\r\n";
  const std::string pageButOne = page.substr(0, 4093) + "\r\n";
  const std::string pages = page + page + text;
  const std::string marksPastAPage(5000, '\x1a');
  const struct {
    const char* ending;
    std::string before;
    std::size_t at;  // where the entry goes
    std::string after;
  } cases[] = {
      {"none", text, text.size(), text + "entry\r\n"},
      {"one mark", text + "\x1a", text.size(), text + "entry\r\n"},
      {"several marks", text + "\x1a\x1a\x1a", text.size(), text + "entry\r\n"},
      {"more marks than a block", text + std::string(70000, '\x1a'), text.size(),
       text + "entry\r\n"},
      {"marks longer than the entry", text + std::string(20, '\x1a'), text.size(),
       text + "entry\r\n"},
      {"a mark and CR LF", text + "\x1a\r\n", text.size(), text + "entry\r\n\x1a\r\n"},
      {"a mark in the middle of text", text + "\x1a" + "Hidden\r\n", text.size(),
       text + "entry\r\n\x1aHidden\r\n"},
      {"marks, then a mark in the text", text + "\x1a\x1a" + "x\x1a", text.size(),
       text + "entry\r\n\x1a\x1ax\x1a"},
      {"text past a block behind the mark", text + "\x1a" + big, text.size(),
       text + "entry\r\n\x1a" + big},
      {"a mark ending the first page", pageButOne + "\x1a", 4095, pageButOne + "entry\r\n"},
      {"a mark starting the second page", page + "\x1a", 4096, page + "entry\r\n"},
      {"a mark pages in", pages + "\x1a" + text, pages.size(), pages + "entry\r\n\x1a" + text},
      {"marks past a page, then text", text + marksPastAPage + "x", text.size(),
       text + "entry\r\n" + marksPastAPage + "x"},
      {"only a mark", "\x1a", 0, "entry\r\n"},
      {"a mark first", "\x1a" + text, 0, "entry\r\n\x1a" + text},
      {"empty", "", 0, "entry\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    for (const char* file : {"LOGNOW.TXT", "MCHURCH.DAT"}) {
      SCOPED_TRACE(file);
      const bool ledger = std::string(file) == "MCHURCH.DAT";
      WriteFile(file, c.before);
      EXPECT_EQ(AppendOffset(file), static_cast<std::int64_t>(c.at));
      bool listed = false;
      EXPECT_EQ(platform::RunProgram([&] {
                  if (ledger) {
                    AddToLedger("entry");
                    listed = LedgerHasName("entry");
                  } else {
                    AppendNewsLines({"entry"});
                  }
                }),
                0);
      EXPECT_EQ(ReadFile(file), c.after);
      EXPECT_EQ(listed, ledger);
      // The next entry follows the first, before whatever was kept.
      const std::size_t next = c.at + std::string("entry\r\n").size();
      EXPECT_EQ(AppendOffset(file), static_cast<std::int64_t>(next));
      EXPECT_EQ(platform::RunProgram([&] { EXPECT_EQ(AppendToFile(file, "again\r\n"), 0); }), 0);
      std::string twice = c.after;
      twice.insert(next, "again\r\n");
      EXPECT_EQ(ReadFile(file), twice);
    }
  }
  // A name behind a mark that was there before stays hidden from the reader.
  WriteFile("MCHURCH.DAT", "20231113\r\n\x1aHidden\r\n");
  bool hidden = true;
  EXPECT_EQ(platform::RunProgram([&] {
              AddToLedger("Wren");
              hidden = !LedgerHasName("Hidden") && LedgerHasName("Wren");
            }),
            0);
  EXPECT_TRUE(hidden);
  EXPECT_EQ(AppendOffset("NO-SUCH.TXT"), -1);
}

TEST_F(ChurchFilesTest, NewsWithoutTheHostsFileStopsAndCreatesNothing) {
  EXPECT_EQ(platform::RunProgram([] { AppendNewsLines({"x"}); }), 2);
  EXPECT_FALSE(Exists("LOGNOW.TXT"));
}

// Names with control characters: each is let in once a day and turned
// away after, and none hides the names after it (Ctrl-Z ends a DOS text
// file; CR and LF would break the line).
TEST_F(ChurchFilesTest, EveryNameHoweverOddIsLetInOnceAndHidesNoOther) {
  const std::string odd[] = {
      "Evil\x1a",  "Line\r\nBreak", "Cr\rOnly", std::string("Nul\0Name", 8),
      "Tab\tName", "\x1a",          "Del\x7f",
  };
  for (const std::string& name : odd) {
    SCOPED_TRACE(::testing::PrintToString(name));
    players_ = DemoPlayers();
    players_[0].name = name;
    Install(0);
    WriteFile("MCHURCH.DAT", "20231113\r\n");
    EXPECT_TRUE(Enters(0));
    EXPECT_TRUE(Enters(4));  // Wren, after the odd name
    EXPECT_FALSE(Enters(0));
    EXPECT_FALSE(Enters(4));
    std::string ledger = ReadFile("MCHURCH.DAT");
    EXPECT_EQ(ledger, "20231113\r\n" + LedgerName(name) + "\r\nWren\r\n");
    EXPECT_EQ(std::count(ledger.begin(), ledger.end(), '\n'), 3);
  }
  EXPECT_EQ(LedgerName(std::string("A\x1a\r\n\x7f`$N\0", 9)), "A^Z^M^J^?`$N^@");
}

// The ledger's forms of names: control characters as a caret and a
// letter, a literal caret doubled only where it would read as a form's
// caret, and never two names on one line. Pairs that differ only by a
// text that looks like a form stand together.
TEST(LedgerName, GivesEachNameAFormOfItsOwn) {
  const struct {
    std::string name;
    std::string form;
  } cases[] = {
      {"Sir Galen", "Sir Galen"},
      {"`4Sir Galen", "`4Sir Galen"},
      {"\x1a"
       "Dan",
       "^ZDan"},            // as it always was
      {"^ZDan", "^^ZDan"},  // a caret and a Z, no longer Ctrl-Z's form
      {"\r\n", "^M^J"},
      {"^M^J", "^^M^^J"},
      {"\x7f", "^?"},
      {"^?", "^^?"},
      {std::string(1, '\0'), "^@"},
      {"^@", "^^@"},
      {"\x1f", "^_"},
      {"^_", "^^_"},
      {"\x1e", "^^6"},  // Ctrl-^
      {"\x1e"
       "A",
       "^^6A"},
      {"^^", "^^^"},  // the first before a caret, the last at the end
      {"^^6", "^^^6"},
      {"^\x1a", "^^^Z"},  // before a control character's form
      {"^\x1e", "^^^^6"},
      {"a^b", "a^b"},  // before a letter no form puts after its caret
      {"^`4", "^`4"},
      {"^>", "^>"},
      {"Dan^", "Dan^"},
      {"^", "^"},
      {"^ Dan", "^ Dan"},
      {"^\xB3", "^\xB3"},
  };
  std::set<std::string> forms;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    EXPECT_EQ(LedgerName(c.name), c.form);
    EXPECT_TRUE(forms.insert(c.form).second) << "a form twice";
  }
}

// The form the ledger had before the caret was escaped: each control
// character as a caret and the character 64 places on, every other byte
// as it is.
std::string FormBeforeTheCaretWasEscaped(std::string_view name) {
  std::string out;
  for (char c : name) {
    auto b = static_cast<std::uint8_t>(c);
    if (b < 0x20 || b == 0x7F) {
      out += '^';
      out += static_cast<char>(b ^ 0x40);
    } else {
      out += c;
    }
  }
  return out;
}

// Every name of up to four characters from an alphabet of carets, the
// characters forms are made of, control characters and others: no two
// share a form, no form holds a control character, and every name whose
// earlier form was its own alone (no other name of the set had it) keeps
// that form, so ledgers written before read the same for it.
TEST(LedgerName, IsOneToOneAndKeepsEveryFormThatWasUnambiguous) {
  // The letters of the controls' forms are in it, so every name that shared
  // an earlier form with one of the set is in the set too.
  const std::string alphabet = std::string("^Z?@6a`\x1a\x1e\x7f") + '\0';
  std::vector<std::string> names{""};
  for (std::size_t from = 0, length = 1; length <= 4; ++length) {
    const std::size_t to = names.size();
    for (std::size_t i = from; i < to; ++i) {
      for (char c : alphabet) names.push_back(names[i] + c);
    }
    from = to;
  }
  std::map<std::string, std::string> byForm;
  std::map<std::string, int> earlier;  // an earlier form, and how many names had it
  for (const std::string& name : names) {
    const std::string form = LedgerName(name);
    auto [at, added] = byForm.emplace(form, name);
    EXPECT_TRUE(added) << ::testing::PrintToString(name) << " and "
                       << ::testing::PrintToString(at->second) << " share "
                       << ::testing::PrintToString(form);
    EXPECT_EQ(
        std::count_if(form.begin(), form.end(),
                      [](char c) { return static_cast<std::uint8_t>(c) < 0x20 || c == 0x7F; }),
        0)
        << ::testing::PrintToString(form);
    ++earlier[FormBeforeTheCaretWasEscaped(name)];
  }
  int kept = 0;
  for (const std::string& name : names) {
    const std::string before = FormBeforeTheCaretWasEscaped(name);
    // Every name that could have had a form of up to four characters is in
    // the set, so for those the count is whole.
    if (before.size() > 4 || earlier[before] != 1) continue;
    EXPECT_EQ(LedgerName(name), before) << ::testing::PrintToString(name);
    ++kept;
  }
  EXPECT_GT(kept, 1000);  // the check above ran over a good part of the set
}

// Two callers whose names differ only by a text that looks like a form:
// each is let in once a day, and neither is turned away for the other.
TEST_F(ChurchFilesTest, NamesThatLookLikeEachOthersFormsAreEachLetInOnce) {
  const std::pair<std::string, std::string> pairs[] = {
      {"^ZDan",
       "\x1a"
       "Dan"},
      {"^^", "\x1e"},
      {"Dan^?", "Dan\x7f"},
      {"^^ZDan",
       "^\x1a"
       "Dan"},
  };
  for (const auto& [one, other] : pairs) {
    SCOPED_TRACE(::testing::PrintToString(one) + " and " + ::testing::PrintToString(other));
    players_ = DemoPlayers();
    players_[0].name = one;
    players_[1].name = other;
    Install(0);
    WriteFile("MCHURCH.DAT", "20231113\r\n");
    EXPECT_TRUE(Enters(0));
    EXPECT_TRUE(Enters(1));
    EXPECT_FALSE(Enters(0));
    EXPECT_FALSE(Enters(1));
  }
}

// A ledger written before the caret was escaped: every name whose form was
// its own is found as before; a line two names shared belongs to the name
// with the control character.
TEST_F(ChurchFilesTest, ALedgerWrittenBeforeTheCaretWasEscapedReadsTheSame) {
  WriteFile("MCHURCH.DAT",
            "20231113\r\nSir Galen\r\na^b\r\nDan^\r\n^`4Red\r\n^ZDan\r\nTab^IName\r\n^^\r\n");
  const struct {
    std::string name;
    bool listed;
  } cases[] = {
      {"Sir Galen", true},
      {"a^b", true},
      {"Dan^", true},
      {"^`4Red", true},
      {"\x1a"
       "Dan",
       true},
      {"Tab\tName", true},
      {"^ZDan", false},
      {"Tab^IName", false},
      {"^^", false},
      {"\x1e", false},  // Ctrl-^: its form is no longer "^^"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    bool listed = !c.listed;
    EXPECT_EQ(platform::RunProgram([&] { listed = LedgerHasName(c.name); }), 0);
    EXPECT_EQ(listed, c.listed);
  }
}

}  // namespace
}  // namespace church::testing
