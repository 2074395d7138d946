// The frame of a visit: the entrance, the daily rule with its ledger and
// refill, the ways out with what each leaves in the record, and the stops
// on bad files.
#include <functional>

#include "church_fixture.h"
#include "coded_screen.h"

namespace church::testing {
namespace {

// Plays scripted visits against files in a test directory and compares the screens, the player
// record, the ledger MCHURCH.DAT and the pot MRKPOOR.POT with what each visit should leave. A test
// edits the players first, then calls Install, then overwrites or removes files, queues keys and
// runs the visit. A label given with a key names the screen as it stood when that key was awaited,
// and At fetches it afterwards. Variants of one rule sit in tables, walked by index or passed as
// gtest parameters.
const std::string kPressAnyKey = "Press any key to continue.  ";

// Builds the expected entrance in the game's own backtick colour codes, so colours are compared
// along with the text. The caller's display name goes into the prompt, where codes inside it would
// count as colours too.
CodedScreen EntranceScreenFor(const std::string& displayName) {
  CodedScreen s;
  s.Ln("`4  MurkVale Church`0  Ver1.0")
      .Ln("`0-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-")
      .Ln("  You are wondering through the forest one day when you find")
      .Ln("  a path that has weeds grown over it.  You follow this path")
      .Ln("  for quite a ways when you stumble upon an old building.  As")
      .Ln("  you walk up to the building, you notice a sign hanging above")
      .Ln("  the door.  The sign reads \"`@M`8urk`@V`8ale `@C`8hurch`0.\" ")
      .Ln("`0")
      .Ln("      (`$E`0)nter `4MurkVale Church`0.")
      .Ln("      (`$T`0)urn and go back to town!")
      .Ln("")
      .Write("  What will it be `1" + displayName + "`0 ?");
  return s;
}

// The unknown x is consumed at the first entrance screen, so "again" is the screen drawn in answer
// to it. Both must equal the same expectation, which shows that the second drawing leaves no trace
// of the stray key.
TEST_F(ChurchTest, EntranceScreenAndUnknownKeysShowItAgain) {
  Install(0);
  Keys("x", "entrance");
  Keys("T", "again");
  Keys(" ");
  PlayToTheEnd();
  ExpectScreen(At("entrance"), EntranceScreenFor("Sir Galen"));
  ExpectScreen(At("again"), EntranceScreenFor("Sir Galen"));
  EXPECT_EQ(door::doorState.programName, "MurkVale Church");
}

// The 59 in the name counts the two characters of the colour code: 2 + 57 visible. The last check
// measures the helper's own text, not a played screen; the entrance test above ties that text to
// the real one.
TEST_F(ChurchTest, TheEntranceRuleIsFiftyNineCharactersAndTheTitleRuleFortyThree) {
  Install(0);
  Keys("E");
  Keys("T", "hall");
  Keys(" ");
  PlayToTheEnd();
  EXPECT_EQ(At("hall").Row(2), "-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-");
  EXPECT_EQ(At("hall").Row(2).size(), 43u);
  EXPECT_EQ(EntranceScreenFor("x").rows()[1].size(), 57u);  // "`0" and 57 characters
}

// Each way out: what the screen says and what changes in the record.
struct WayOut {
  const char* name;
  // Runs after Install and before the closing key is queued, so the files it writes replace the
  // installed ones and its keys come first.
  std::function<void(ChurchTest&)> arrange;
  // Describes the whole permitted difference in the record; an empty body means that the visit
  // must leave the record as it was.
  std::function<void(door::PlayerRecord&)> change;
  std::vector<std::string> lines;  // the exit's screen, before the prompt
};

// The parameter is an index into AllWaysOut. The range in the instantiation must match the table:
// a new entry beyond it would not run, and a range too long would index past the vector.
class WaysOut : public ChurchTest, public ::testing::WithParamInterface<int> {};

const std::vector<WayOut>& AllWaysOut() {
  static const std::vector<WayOut> ways = {
      {"T at the entrance",
       [](ChurchTest& t) { t.Keys("T"); },
       [](door::PlayerRecord&) {},
       {"  `0Your option to `2NOT`0 enter the church may be a wise one!",
        "  You turn back south and head back home.", ""}},
      {"already in the ledger",
       [](ChurchTest& t) {
         t.WriteFile("MCHURCH.DAT", "20231113\r\nSir Galen\r\n");
         t.Keys("E");
       },
       [](door::PlayerRecord&) {},
       {"  `0You are much too evil to enter the Church more then once",
        "  a day.  Even a priest needs a rest! Come back tomorrow!", ""}},
      {"ran from the orc",
       [](ChurchTest& t) {
         t.Keys("FR");
         t.draws_.Serve(10, 4);
       },
       [](door::PlayerRecord&) {},
       {"  `0You run like a chicken, right out the doors and back ",
        "  to town.  You live to fight another day!", ""}},
      {"T in the hall",
       [](ChurchTest& t) { t.Keys("ET"); },
       [](door::PlayerRecord& r) {
         // The sum is computed as int and cut back to the record's 16 bits, as the wrap test
         // further down relies on.
         r.SetDefense(static_cast<std::int16_t>(r.defense() + 100));
         r.SetLeaveResetWord(0);
       },
       {"  `0You head out the tall church doors into the dim",
        "  sunlight and wonder if this visit to the church",
        "  will have any lasting affect on you.  Oh well,",
        "  it was worth the try.  Back to town you go!!", ""}},
  };
  return ways;
}

TEST_P(WaysOut, ShowTheirScreenAndChangeOnlyWhatTheyShould) {
  const WayOut& way = AllWaysOut()[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(way.name);
  Install(0);
  way.arrange(*this);
  Keys(" ", "exit");
  PlayToTheEnd();
  CodedScreen s;
  for (const std::string& l : way.lines) s.Ln(l);
  // The prompt is added as plain text with its attribute given apart, not through colour codes.
  s.Write("  ").Plain(kPressAnyKey, 15);
  ExpectScreen(At("exit"), s);
  // Comparing all the bytes of the record also catches a change to a field that the way out does
  // not mention.
  EXPECT_TRUE(SameBytes(After(), Expected(way.change)));
}

INSTANTIATE_TEST_SUITE_P(Church, WaysOut, ::testing::Range(0, 4));

// With the selector at 3, leaving clears the flag and must keep the word at 9; the ordinary way
// out in the table above clears the word instead.
TEST_F(ChurchTest, LeavingThroughTheHallClearsTheFlagWhenTheSelectorIsSet) {
  players_[0].leaveResetSelector = 3;
  players_[0].leaveResetWord = 9;
  players_[0].leaveResetFlag = 1;
  // Chosen to overflow: 32700 + 100 = 32800, which as a signed 16-bit value is 32800 - 65536 =
  // -32736.
  players_[0].defense = 32700;
  Install(0);
  Keys("ET ");
  PlayToTheEnd();
  EXPECT_TRUE(SameBytes(After(), Expected([](door::PlayerRecord& r) {
                          r.SetDefense(-32736);  // 16-bit wrap
                          r.SetLeaveResetFlag(0);
                        })));
}

TEST_F(ChurchTest, LeavingEffectsComeOnlyAfterTheKey) {
  Install(0, 1);  // one minute: with no key the time limit ends the visit
  // No key follows for the leaving prompt, so the visit is still waiting there when its minute
  // runs out.
  Keys("ET");
  EXPECT_EQ(Play(), 0);
  EXPECT_FALSE(returned_);
  door::PlayerRecord r = After();
  // These three are the fields that leaving through the hall can change, so each must still hold
  // its value from before the visit.
  EXPECT_EQ(r.defense(), before_.defense());
  EXPECT_EQ(r.leaveResetWord(), before_.leaveResetWord());
  EXPECT_EQ(r.leaveResetFlag(), before_.leaveResetFlag());
}

// The daily rule, case by case.
struct Day {
  // Also becomes the test's name once its punctuation is replaced, so two cases must not differ in
  // punctuation alone.
  const char* name;
  platform::DosDate date;
  std::string callerName;
  std::string ledgerBefore;
  std::string potBefore;
  bool turnedAway;
  std::string ledgerAfter;
  std::string potAfter;
};

class DailyRule : public ChurchTest, public ::testing::WithParamInterface<Day> {};

TEST_P(DailyRule, DecidesWhoGetsInAndKeepsTheLedger) {
  const Day& d = GetParam();
  // Must come before Install, so that the installed player data carries the name that the ledger
  // is searched for.
  players_[0].name = d.callerName;
  Install(0);
  WriteFile("MCHURCH.DAT", d.ledgerBefore);
  WriteFile("MRKPOOR.POT", d.potBefore);
  clock_.SetDate(d.date);
  // A caller who is turned away goes straight to the exit prompt, so that script has no T for the
  // hall.
  if (d.turnedAway) {
    Keys("E");
    Keys(" ", "turned away");
  } else {
    Keys("E");
    Keys("T", "hall");
    Keys(" ");
  }
  PlayToTheEnd();
  if (d.turnedAway) {
    EXPECT_TRUE(At("turned away").Shows("You are much too evil"));
  } else {
    EXPECT_TRUE(At("hall").Shows("You step inside the church"));
  }
  // Compared byte for byte: a visit that is refused must not even tidy the line ends of the ledger
  // it read.
  EXPECT_EQ(ReadFile("MCHURCH.DAT"), d.ledgerAfter);
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), d.potAfter);
  EXPECT_FALSE(Exists("DDD.DAT"));
}

// The first ledger line is the day's stamp. If it differs from today's, or the ledger is empty,
// the names are dropped and an empty pot becomes 10000, written without a line end. On the same
// day a pot of 0 stays 0. The stamp is 20231113 for both kJan11 and kNov1, so a name listed on one
// still bars the caller on the other. The name search covers the stamp line as well, hence the
// caller named 20231113 is refused.
INSTANTIATE_TEST_SUITE_P(
    Church, DailyRule,
    ::testing::Values(
        Day{"same day, others listed", kJan11, "Sir Galen", "20231113\r\nWren\r\n", "0\r\n", false,
            "20231113\r\nWren\r\nSir Galen\r\n", "0\r\n"},
        Day{"same day, listed", kJan11, "Sir Galen", "20231113\r\nWren\r\nSir Galen\r\n", "7\r\n",
            true, "20231113\r\nWren\r\nSir Galen\r\n", "7\r\n"},
        Day{"new day forgets yesterday", kJan11, "Sir Galen", "20231124\r\nSir Galen\r\n", "",
            false, "20231113\r\nSir Galen\r\n", "10000"},
        Day{"stamp repeats on 1 November", kNov1, "Sir Galen", "20231113\r\nSir Galen\r\n", "0\r\n",
            true, "20231113\r\nSir Galen\r\n", "0\r\n"},
        Day{"name equal to the stamp line", kJan11, "20231113", "20231113\r\n", "3\r\n", true,
            "20231113\r\n", "3\r\n"},
        Day{"empty ledger", kJan11, "Sir Galen", "", "", false, "20231113\r\nSir Galen\r\n",
            "10000"},
        Day{"colour codes count", kJan11, "`4Sir Galen", "20231113\r\nSir Galen\r\n", "1\r\n",
            false, "20231113\r\nSir Galen\r\n`4Sir Galen\r\n", "1\r\n"},
        Day{"case counts", kJan11, "sir galen", "20231113\r\nSir Galen\r\n", "1\r\n", false,
            "20231113\r\nSir Galen\r\nsir galen\r\n", "1\r\n"},
        Day{"lines ended by LF alone", kJan11, "Sir Galen", "20231113\nSir Galen\n", "1\r\n", true,
            "20231113\nSir Galen\n", "1\r\n"},
        Day{"last line without an end", kJan11, "Sir Galen", "20231113\r\nSir Galen", "1\r\n", true,
            "20231113\r\nSir Galen", "1\r\n"},
        // A DOS editor's end-of-file mark: the reader stops there, and the
        // name goes there, so that it is read the next time; a mark with
        // more than marks behind it stays after the name with all that.
        Day{"ledger ending in the DOS end of file mark", kJan11, "Sir Galen",
            "20231113\r\nWren\r\n\x1a", "1\r\n", false, "20231113\r\nWren\r\nSir Galen\r\n",
            "1\r\n"},
        Day{"ledger ending in the mark and CR LF", kJan11, "Sir Galen",
            "20231113\r\nWren\r\n\x1a\r\n", "1\r\n", false,
            "20231113\r\nWren\r\nSir Galen\r\n\x1a\r\n", "1\r\n"},
        Day{"name listed after the mark", kJan11, "Sir Galen", "20231113\r\n\x1aSir Galen\r\n",
            "1\r\n", false, "20231113\r\nSir Galen\r\n\x1aSir Galen\r\n", "1\r\n"}),
    [](const ::testing::TestParamInfo<Day>& param) {
      // gtest wants unique names without spaces or punctuation: "same day, listed" becomes
      // "same_day__listed".
      std::string n = param.param.name;
      for (char& c : n) {
        // The cast matters because isalnum is undefined for a negative char.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

// The pair holds the pot before the visit and the pot after it.
class Refill : public ChurchTest,
               public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

TEST_P(Refill, ANewDayFillsOnlyAnEmptyPot) {
  Install(0);
  WriteFile("MCHURCH.DAT", "20231124\r\n");  // yesterday
  WriteFile("MRKPOOR.POT", GetParam().first);
  Keys("ET ");
  PlayToTheEnd();
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), GetParam().second);
}

// A pot of 5 keeps its very bytes. Zero, a negative amount, an empty file and a line of blanks all
// count as empty and give a bare 10000.
INSTANTIATE_TEST_SUITE_P(Church, Refill,
                         ::testing::Values(std::pair<std::string, std::string>{"5\r\n", "5\r\n"},
                                           std::pair<std::string, std::string>{"0\r\n", "10000"},
                                           std::pair<std::string, std::string>{"-300\r\n", "10000"},
                                           std::pair<std::string, std::string>{"", "10000"},
                                           std::pair<std::string, std::string>{"  \r\n", "10000"}));

// A bad or missing file stops the visit with the runtime's error number;
// the kit's exit handling still saves the record and the drop file.
struct BadFile {
  const char* name;
  std::function<void(ChurchTest&)> arrange;
  int code;
  // Looked for within the error report, so a stop with the right number over the wrong file still
  // fails.
  const char* file;
};

class BadFiles : public ChurchTest, public ::testing::WithParamInterface<int> {};

const std::vector<BadFile>& AllBadFiles() {
  // 2 is the runtime's number for a file not found and 106 for a malformed number. The last stamp,
  // 2147483648, is one more than a signed 32-bit integer holds.
  static const std::vector<BadFile> all = {
      {"no ledger", [](ChurchTest& t) { std::filesystem::remove(t.dir_ + "/MCHURCH.DAT"); }, 2,
       "MCHURCH.DAT"},
      {"no pot on a new day",
       [](ChurchTest& t) { std::filesystem::remove(t.dir_ + "/MRKPOOR.POT"); }, 2, "MRKPOOR.POT"},
      {"text in the ledger stamp", [](ChurchTest& t) { t.WriteFile("MCHURCH.DAT", "today\r\n"); },
       106, "MCHURCH.DAT"},
      {"text after the pot's digits", [](ChurchTest& t) { t.WriteFile("MRKPOOR.POT", "12x\r\n"); },
       106, "MRKPOOR.POT"},
      {"a stamp too large for 32 bits",
       [](ChurchTest& t) { t.WriteFile("MCHURCH.DAT", "2147483648\r\n"); }, 106, "MCHURCH.DAT"},
  };
  return all;
}

TEST_P(BadFiles, StopTheVisitWithTheErrorNumber) {
  const BadFile& b = AllBadFiles()[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(b.name);
  Install(0);
  b.arrange(*this);
  Keys("E");
  EXPECT_EQ(Play(), b.code);
  // The visit was cut short by the stop and did not come back through its normal end.
  EXPECT_FALSE(returned_);
  EXPECT_NE(platform::RuntimeErrorReport().find(b.file), std::string::npos)
      << platform::RuntimeErrorReport();
  EXPECT_TRUE(SameBytes(After(), before_));
  EXPECT_NE(ReadFile("INFO.1"), "");
  EXPECT_FALSE(Exists("DDD.DAT"));
}

INSTANTIATE_TEST_SUITE_P(Church, BadFiles, ::testing::Range(0, 5));

// Installed names are changed to other letter cases, and the visit must rewrite those files in
// place. The checks that no upper-case twin appeared need a file system that tells case apart.
TEST_F(ChurchTest, FileNamesAreMatchedWithoutRegardToCaseAndKept) {
  Install(0);
  std::filesystem::rename(dir_ + "/MCHURCH.DAT", dir_ + "/mchurch.dat");
  std::filesystem::rename(dir_ + "/MRKPOOR.POT", dir_ + "/MrkPoor.Pot");
  Keys("ET ");
  PlayToTheEnd();
  EXPECT_FALSE(Exists("MCHURCH.DAT"));
  EXPECT_FALSE(Exists("MRKPOOR.POT"));
  EXPECT_EQ(ReadFile("mchurch.dat"), "20231113\r\nSir Galen\r\n");
  EXPECT_EQ(ReadFile("MrkPoor.Pot"), "10000");
}

TEST_F(ChurchTest, SysopKickOffSavesTheRecord) {
  Install(0);
  Keys("ET");
  // Queued behind E and T, so it arrives while the leaving screen waits for its key.
  keys_.FunctionKey(10);
  EXPECT_EQ(Play(), 0);
  EXPECT_FALSE(returned_);
  // Stopped at the leaving screen's key: no leaving effects, record saved.
  EXPECT_TRUE(SameBytes(After(), before_));
  // The name went in on entering, so being thrown out does not give the caller another visit that
  // day.
  EXPECT_EQ(ReadFile("MCHURCH.DAT"), "20231113\r\nSir Galen\r\n");
}

// A ledger that a DOS editor or tool left with its end-of-file mark lets
// the caller in once a day, not at every visit, whatever follows the mark.
TEST_F(ChurchTest, ALedgerEndingInTheDosMarkLetsTheCallerInOnce) {
  // A hex escape swallows every hex digit after it. "\x1aSir" is fine because S is not one, but
  // text starting with a digit or a to f would have to be a separate literal.
  const struct {
    std::string ending;
    std::string kept;  // what stays after the names
  } endings[] = {
      {"\x1a", ""},
      {"\x1a\x1a", ""},
      {"\x1a\r\n", "\x1a\r\n"},
      {"\x1aSir Galen\r\n", "\x1aSir Galen\r\n"},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(::testing::PrintToString(e.ending));
    NextVisit();
    Install(0);
    WriteFile("MCHURCH.DAT", "20231113\r\nWren\r\n" + e.ending);
    WriteFile("MRKPOOR.POT", "1\r\n");
    Keys("E");
    Keys("T", "hall");
    Keys(" ");
    PlayToTheEnd();
    EXPECT_TRUE(At("hall").Shows("You step inside the church"));

    // There is no Install here on purpose: the second visit must meet the ledger just as the first
    // one left it.
    NextVisit();
    Keys("E");
    Keys(" ", "turned away");
    PlayToTheEnd();
    EXPECT_TRUE(At("turned away").Shows("You are much too evil"));
    // Checked after both visits: the name stands once ahead of the mark, where the reader finds
    // it. In the last case the copy behind the mark did not bar the first visit and is still
    // there.
    EXPECT_EQ(ReadFile("MCHURCH.DAT"), "20231113\r\nWren\r\nSir Galen\r\n" + e.kept);
  }
}

}  // namespace
}  // namespace church::testing
