// The church hall: its two menus and the orc's chance at every key, the
// altar with the need test and the poor pot, honesty, confession, giving
// and theft, the try counters, and the news entries they write.
#include "church_fixture.h"
#include "coded_screen.h"

namespace church::testing {
namespace {

// Plays scripted visits to the church hall and checks the screens, the player record, the poor pot
// and the news they leave. A test arranges the player and files, queues keys and random draws,
// then lets the play call run the door through them. A name given with a batch of keys captures
// the screen as it stands when the batch's first key is read, so it shows the prompt before that
// key and not its result. A served draw carries its range, and an earlier draw of another range
// does not use it up.
const std::string kPressAnyKey = "Press any key to continue.  ";
const std::string kTitleRule = "-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-";
// Closes a news entry; the confession and theft tests expect it as the entry's last line.
const std::string kSeparator = "`." + std::string(32, ' ') + "`2-`0=`2-`0=`2-`0=`2-";
const std::string kToday = "20231113\r\n";  // the ledger's stamp for the test day

// Builds the expected hall screen. The two forms differ just in the text between the title and the
// choices, so one builder serves both.
CodedScreen HallScreen(bool first) {
  CodedScreen s;
  s.Ln("   `$The Church`0").Ln(kTitleRule).Ln("");
  if (first) {
    s.Ln("  You step inside the church and look around.  In front of you")
        .Ln("  is the altar, to your left is the confessionals, to your right")
        .Ln("  is a table with many candles on it and a great big pot where ")
        .Ln("  people give gold to the poor.")
        .Ln("");
  } else {
    s.Ln("  What else do you wish to do?").Ln("");
  }
  // F and R are accepted as hall keys but do not appear among these choices. The screen comparison
  // therefore also checks that the menu does not give them away.
  s.Ln("      (`$S`0)tep upto the altar and talk to the priest")
      .Ln("      (`$C`0)onfess your sins")
      .Ln("      (`$G`0)ive gold to the poor")
      .Ln("      (`$L`0)ight a candle")
      .Ln("      (`$T`0)urn and leave")
      .Ln("")
      .Write("  What will it be `1Sir Galen`0 ?");
  return s;
}

// Shared base of the plain hall tests and of the two parameterized suites below, which reuse its
// Arrange and Leave.
class HallTest : public ChurchTest {
 public:
  // Sir Galen (15000 gold, 40000 in the bank, standing 2) on a day whose
  // ledger is already started, so no refill touches the pot.
  void Arrange(const std::string& pot) {
    Install(0);
    WriteFile("MCHURCH.DAT", kToday);
    WriteFile("MRKPOOR.POT", pot);
  }
  // Back in the hall's second form: leave through it.
  void Leave() { Keys("T "); }
};

TEST_F(HallTest, BothFormsOfTheMenu) {
  Arrange("1\r\n");
  Keys("E");
  Keys("S", "first");
  // B is the altar's honest answer and the blank ends its pause. This is a short way back to the
  // hall, which then shows its second form.
  Keys("B ");
  Keys("T", "second");
  Keys(" ");
  PlayToTheEnd();
  ExpectScreen(At("first"), HallScreen(true));
  ExpectScreen(At("second"), HallScreen(false));
}

TEST_F(HallTest, FAtTheFirstFormShowsItAgainAndAtTheSecondMeetsTheOrc) {
  Arrange("1\r\n");
  Keys("E");
  Keys("F");
  // Were F to lead on to the second form, this capture would show "What else do you wish to do?"
  // instead of the opening text.
  Keys("B", "first again");  // not a hall key: the second form does not come
  Keys("S");
  Keys("B ");
  Keys("F");
  Keys("R", "orc");
  // The orc's own draw. A 0 after R means the caller got away, and the visit ends without coming
  // back to the hall.
  draws_.Serve(10, 0);
  Keys(" ");
  PlayToTheEnd();
  ExpectScreen(At("first again"), HallScreen(true));
  EXPECT_TRUE(At("orc").Shows("**** Ultra Event ****"));
}

TEST_F(HallTest, TheDrawOfFortyComesAfterEveryKeyAndSeventeenDropsTheKey) {
  Arrange("1\r\n");
  Keys("E");
  Keys("T");  // would leave, but the orc comes first
  // With 17 the T is thrown away and the orc appears in place of the exit.
  draws_.Serve(40, 17);
  Keys("R", "orc");
  draws_.Serve(10, 0);
  Keys(" ");
  PlayToTheEnd();
  EXPECT_TRUE(At("orc").Shows("**** Ultra Event ****"));
  // E at the entrance costs no draw: the 40 belongs to T and the 10 to the fight.
  EXPECT_EQ(draws_.asked, (std::vector<std::int32_t>{40, 10}));
  // Ran away: no leaving effects.
  EXPECT_TRUE(SameBytes(After(), before_));
}

TEST_F(HallTest, TheDrawOfEightyAtTheAltarDropsTheKeyToo) {
  Arrange("1000\r\n");
  Keys("ES");
  Keys("A");  // would ask for gold
  // The 40 drawn for S comes first and is left unserved, which brings no orc; this 17 answers the
  // altar's own draw for A.
  draws_.Serve(80, 17);
  Keys("R", "orc");
  draws_.Serve(10, 2);
  Keys(" ");
  PlayToTheEnd();
  EXPECT_TRUE(At("orc").Shows("**** Ultra Event ****"));
  // No 20 follows the 80, so the need test was not reached and the A was really dropped.
  EXPECT_EQ(draws_.asked, (std::vector<std::int32_t>{40, 80, 10}));
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), "1000\r\n");
}

TEST_F(HallTest, AltarScreenAndItsTryCountedOnceOnS) {
  Arrange("1\r\n");
  Keys("ES");
  // Neither x is an altar key. Both are passed over, and the later capture must equal this one, so
  // they leave no trace on the screen.
  Keys("x", "altar");
  Keys("x");
  Keys("B", "altar again");
  Keys(" ");
  Keys("S");  // the second visit, though the first asked for nothing
  Keys(" ", "exhausted");
  Leave();
  PlayToTheEnd();
  CodedScreen altar;
  altar.Ln("   `$The Altar`0")
      .Ln(kTitleRule)
      .Ln("")
      .Ln("  You step upto the altar to talk to the priest.  The priest")
      .Ln("  looks at you and awaits your response.")
      .Ln("")
      .Ln("      (`$A`0)sk the priest for some gold")
      .Ln("      (`$B`0)e honest and tell him you are not poor.")
      .Ln("")
      .Write("  What will it be `1Sir Galen`0 ?");
  ExpectScreen(At("altar"), altar);
  ExpectScreen(At("altar again"), altar);
  CodedScreen exhausted;
  exhausted.Ln("").Ln("`#  Sorry, only one try a day!").Ln("").Write("  ").Plain(kPressAnyKey, 15);
  ExpectScreen(At("exhausted"), exhausted);
  // Comparing the whole record shows that the visit changes two fields and no others: defense goes
  // up by 100 and the leave-reset word becomes zero.
  EXPECT_TRUE(SameBytes(After(), Expected([](door::PlayerRecord& r) {
                          r.SetDefense(static_cast<std::int16_t>(r.defense() + 100));
                          r.SetLeaveResetWord(0);
                        })));
}

TEST_F(HallTest, BeingHonestChangesNothing) {
  Arrange("1\r\n");
  Keys("ESB");
  Keys(" ", "honest");
  Keys("T");
  Keys(" ");
  PlayToTheEnd();
  CodedScreen s;
  s.Ln("   `$You Mean Your Honest?`0")
      .Ln(kTitleRule)
      .Ln("")
      .Ln("  `5\"Father, I am in no need of gold\"`0, you say.")
      .Ln("`2  \"Thank you for being honest.  Please donate")
      .Ln("  some gold for other less fortunate warriors.\"`0")
      .Ln("")
      .Write("  ")
      .Plain(kPressAnyKey, 15);
  ExpectScreen(At("honest"), s);
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), "1\r\n");
}

// The need test: one draw whose range depends on the caller's means.
struct Need {
  // The two sums that decide whether the caller has nothing at all. When either is above zero,
  // standing picks the range instead.
  std::int32_t gold, bank;
  std::int16_t standing;
  // The range the door must ask for, and the value served to it.
  std::int32_t range, value;
  bool inNeed;
};

class NeedTest : public HallTest, public ::testing::WithParamInterface<Need> {};

TEST_P(NeedTest, OneDrawDecides) {
  const Need& n = GetParam();
  // The means are changed before Arrange, so that its Install works from the new values.
  players_[0].gold = n.gold;
  players_[0].bank = n.bank;
  players_[0].standing = n.standing;
  Arrange("1000\r\n");
  Keys("ESA");
  draws_.Serve(80, 0);  // the altar's draw: no orc
  draws_.Serve(n.range, n.value);
  if (n.inNeed) {
    // Asking for 0 finishes the granted branch without moving gold, so the checks on gold and pot
    // below hold for both branches.
    Keys("0\r", "amount");
    Keys(" ");
  } else {
    Keys(" ", "refused");
  }
  Leave();
  PlayToTheEnd();
  // In order: 40 for S, 80 for A, the need test, and 40 for the T that leaves. A wrong range for
  // these means would show up in third place.
  EXPECT_EQ(draws_.asked, (std::vector<std::int32_t>{40, 80, n.range, 40}));
  if (n.inNeed) {
    EXPECT_TRUE(At("amount").Shows("You truely are in need of some gold."));
  } else {
    EXPECT_TRUE(At("refused").Shows("You are not in need of any gold at this time."));
  }
  EXPECT_EQ(After().gold(), n.gold);
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), "1000\r\n");
}

// With nothing at all, 6 is the refusing value, and standing 7 still gives the range 10. Otherwise
// 17 is the granting value, and 16 tests its neighbour. A single gold piece or a single piece in
// the bank is enough to leave the first group, and standings 3 and 4 sit on either side of the
// limit.
INSTANTIATE_TEST_SUITE_P(Church, NeedTest,
                         ::testing::Values(
                             // nothing on hand or in the bank: 9 in 10
                             Need{0, 0, 1, 10, 6, false}, Need{0, 0, 1, 10, 0, true},
                             Need{0, 0, 7, 10, 9, true},
                             // standing below 4: 1 in 20
                             Need{1, 0, 3, 20, 17, true}, Need{1, 0, 3, 20, 16, false},
                             // standing 4 or more: 1 in 80
                             Need{0, 1, 4, 80, 17, true}, Need{0, 1, 4, 80, 0, false},
                             Need{5, 0, 9, 80, 79, false}));

TEST_F(HallTest, AskingScreenAndAskingForThePotsWholeBalance) {
  Arrange("1000\r\n");
  Keys("ESA");
  draws_.Serve(80, 0);  // the altar's draw: no orc
  // Sir Galen has gold and standing 2, so his need test draws from 20, and 17 finds him in need.
  draws_.Serve(20, 17);
  // The bound is inclusive: asking for 1000 of 1000 is granted, which leaves the pot at 0 and
  // raises 15000 gold to 16000.
  Keys("1000\r", "amount");
  Keys(" ", "granted");
  Leave();
  PlayToTheEnd();
  CodedScreen s;
  s.Ln("   `$Asking for Gold`0")
      .Ln(kTitleRule)
      .Ln("")
      .Ln(" `5 \"Father, you must help me, I need some gold!\"")
      .Ln(" `0 The priest looks at you and says,`2 \"My son, let")
      .Ln("  me pray a minute to see if you are really in need.\"`0")
      .Ln("")
      .Ln("`0")
      .Ln("")
      .Ln("")
      .Ln(" `2\"You truely are in need of some gold.  Let me help you.")
      .Write("  The poor pot has`0 ")
      .Number(1000)
      .Ln("`2 gold pieces in it.  How much")
      .Ln("  do you need?  Remember, others need gold too!\"")
      .Write("`5  I want... ");
  ExpectScreen(At("amount"), s);
  EXPECT_EQ(At("granted").Row(16), "  \"You now have 16000 gold pieces.");
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), "0\r\n");
  EXPECT_EQ(After().gold(), 16000);
}

// Amounts the priest refuses, and pots that count as empty: nothing changes.
struct Refusal {
  // Also becomes the test's name, so it must stay unique once its blanks turn into underscores.
  const char* name;
  std::string pot;
  std::string amount;  // empty: the pot is empty and no amount is asked
  const char* answer;
};

class AskRefused : public HallTest, public ::testing::WithParamInterface<Refusal> {};

// Runs one refusal past the orc's draw and the need test, so that the amount or the pot is what
// stops the gold.
TEST_P(AskRefused, ChangesNothing) {
  const Refusal& r = GetParam();
  Arrange(r.pot);
  Keys("ESA");
  draws_.Serve(80, 0);  // the altar's draw: no orc
  draws_.Serve(20, 17);
  // For an empty pot no amount prompt comes, and the next key read is already the blank for the
  // pause.
  if (!r.amount.empty()) Keys(r.amount);
  Keys(" ", "answer");
  Leave();
  PlayToTheEnd();
  EXPECT_TRUE(At("answer").Shows(r.answer)) << At("answer").Text();
  // Compares the file's exact text, so a pot of -5 must stay -5 and not be tidied to 0.
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), r.pot);
  EXPECT_EQ(After().gold(), 15000);
}

// The amounts lie just outside the accepted range of 0 to the balance. The most negative 32-bit
// value is there because it cannot be negated within 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Church, AskRefused,
    ::testing::Values(Refusal{"one more than the balance", "1000\r\n", "1001\r",
                              "\"You are not in need of any gold at this time.\""},
                      Refusal{"a negative amount", "1000\r\n", "-1\r",
                              "\"You are not in need of any gold at this time.\""},
                      Refusal{"the most negative amount", "1000\r\n", "-2147483648\r",
                              "\"You are not in need of any gold at this time.\""},
                      Refusal{"an empty pot", "0\r\n", "",
                              "\"Sorry, The poor pot is empty!  Please donate.\""},
                      Refusal{"a pot below zero", "-5\r\n", "",
                              "\"Sorry, The poor pot is empty!  Please donate.\""}),
    [](const ::testing::TestParamInfo<Refusal>& param) {
      std::string n = param.param.name;
      // GoogleTest accepts only letters, digits and underscores in parameter names, so "an empty
      // pot" becomes an_empty_pot.
      for (char& c : n) {
        // The cast matters where char is signed: passing a negative value to isalnum is undefined
        // behaviour.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

// Zero is the lower end of the accepted amounts: the caller gets the granted message with his gold
// still at 15000, not a refusal.
TEST_F(HallTest, AskingForNothingIsAcceptedAndChangesNothing) {
  Arrange("1000\r\n");
  Keys("ESA");
  draws_.Serve(80, 0);  // the altar's draw: no orc
  draws_.Serve(20, 17);
  Keys("0\r");
  Keys(" ", "granted");
  Leave();
  PlayToTheEnd();
  EXPECT_TRUE(At("granted").Shows("  \"You now have 15000 gold pieces."));
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), "1000\r\n");
  EXPECT_EQ(After().gold(), 15000);
}

TEST_F(HallTest, TheAmountIsCheckedAgainstThePotAsItIsWhenTyped) {
  // Another node empties part of the pot while the caller types.
  Arrange("1000\r\n");
  Keys("ESA");
  draws_.Serve(80, 0);  // the altar's draw: no orc
  draws_.Serve(20, 17);
  // The 9 is queued apart from the rest so that the change to the pot falls between the first
  // digit and the others.
  Keys("9");
  Keys("00\r", "typing");
  Keys(" ", "answer");
  Leave();
  // The first digit is read; before the rest, the other node takes 500.
  struct Thief : platform::Keyboard {
    // The scripted keyboard that supplies the real keys; this wrapper borrows it and does not own
    // it.
    ScriptKeyboard* inner;
    std::string dir;
    bool done = false;
    bool KeyPressed() override { return inner->KeyPressed(); }
    std::uint8_t ReadKey() override {
      // The key is taken first and handed on last, so the door receives the 9 when the pot already
      // holds 500.
      std::uint8_t k = inner->ReadKey();
      if (k == '9' && !done) {
        // The stream is a temporary, closed at the end of this statement, so the new balance is in
        // the file before the key is returned.
        std::ofstream(dir + "/MRKPOOR.POT", std::ios::binary) << "500\r\n";
        done = true;
      }
      return k;
    }
  } thief;
  thief.inner = &keys_;
  thief.dir = dir_;
  platform::SetKeyboard(&thief);
  PlayToTheEnd();
  // thief is a local object, so the fixture's keyboard must be put back before it goes out of
  // scope.
  platform::SetKeyboard(&keys_);
  // The amount typed is 900. It would fit the 1000 shown at the prompt but not the 500 left, so a
  // check against the remembered balance would grant it.
  EXPECT_TRUE(At("answer").Shows("You are not in need of any gold at this time."))
      << At("answer").Text();
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), "500\r\n");
  EXPECT_EQ(After().gold(), 15000);
}

TEST_F(HallTest, ConfessionGoesToTheNewsAndRestoresHitPoints) {
  Arrange("1\r\n");
  Keys("EC");
  Keys("I ate the ", "confessional");
  // The colour code is typed as part of the sin and must reach the news exactly as typed.
  Keys("`4bishop's pie\r");
  Keys(" ", "forgiven");
  Keys("C");  // the second confession of the run
  Keys(" ", "exhausted");
  Leave();
  PlayToTheEnd();
  CodedScreen s;
  s.Ln("   `$You Feel the Need to Confess`0")
      .Ln(kTitleRule)
      .Ln("")
      .Ln("  You enter one of the confessionals and say,")
      .Ln("  `5\"Father, I have sinned, forgive me.\"")
      .Ln("`2  \"Please, Tell me your sins.\"`0")
      .Ln("  <------------------------------------------------>")
      .Write(" `@ ");
  ExpectScreen(At("confessional"), s);
  EXPECT_EQ(At("forgiven").Row(10), "  \"Go in peace, you will feel much better now!\"");
  EXPECT_TRUE(At("exhausted").Shows("Sorry, only one try a day!"));
  // One entry stands in the news although C was pressed twice: the exhausted try writes nothing.
  EXPECT_EQ(News(),
            "  Sir Galen`2 confessed to the priest in MurkVale Church...`@\r\n"
            "    I ate the `4bishop's pie\r\n" +
                kSeparator + "\r\n");
  door::PlayerRecord r = After();
  // Hit points start at 140, so reaching the maximum of 180 shows a real change.
  EXPECT_EQ(r.hitPoints(), 180);
  EXPECT_EQ(r.hitMax(), 180);
}

TEST_F(HallTest, AnEmptyConfessionStillWritesThreeLines) {
  Arrange("1\r\n");
  // The return ends the confession at once, leaving a middle line of just its four-blank indent;
  // the blank ends the pause.
  Keys("EC\r ");
  Leave();
  PlayToTheEnd();
  EXPECT_EQ(News(), "  Sir Galen`2 confessed to the priest in MurkVale Church...`@\r\n    \r\n" +
                        kSeparator + "\r\n");
}

TEST_F(HallTest, ALongConfessionIsCutToALineOf255) {
  Arrange("1\r\n");
  // The limit covers the whole news line, indent included: 255 less 4 blanks leaves 251 of the 300
  // characters typed.
  Keys("EC" + std::string(300, 'x') + "\r ");
  Leave();
  PlayToTheEnd();
  EXPECT_EQ(News(), "  Sir Galen`2 confessed to the priest in MurkVale Church...`@\r\n    " +
                        std::string(251, 'x') + "\r\n" + kSeparator + "\r\n");
}

TEST_F(HallTest, AConfessionWithoutTheNewsFileStopsTheVisit) {
  Arrange("1\r\n");
  std::filesystem::remove(dir_ + "/LOGNOW.TXT");
  Keys("ECsins\r");
  // Play is called directly because the visit is expected to fail with status 2. The missing news
  // file must not be created, and the caller must not get the 180 hit points of a completed
  // confession.
  EXPECT_EQ(Play(), 2);
  EXPECT_FALSE(Exists("LOGNOW.TXT"));
  EXPECT_EQ(After().hitPoints(), 140);
}

TEST_F(HallTest, GivingLoopsUntilAnAmountFitsAndPaysThePot) {
  Arrange("100\r\n");
  Keys("EG");
  Keys("20000\r", "offering");
  Keys(" ", "too much");
  Keys("0\r");
  Keys(" ", "nothing");
  // A negative gift gets the same answer as one that is too large, while zero has an answer of its
  // own.
  Keys("-5\r");
  Keys(" ", "negative");
  Keys("250\r");
  Keys(" ", "thanks");
  Leave();
  PlayToTheEnd();
  CodedScreen s;
  s.Ln("   `$Offering to the Poor`0")
      .Ln(kTitleRule)
      .Ln("")
      .Ln("  You walk over to the table with the big pot.")
      .Ln("`2  \"So, you would like to give to the poor,")
      .Write("  You have`0 ")
      .Number(15000)
      .Ln("`2 gold pieces.")
      .Ln("  How much would you like to give?\"")
      .Ln("")
      .Write("`5  I'll give... ");
  ExpectScreen(At("offering"), s);
  EXPECT_EQ(At("too much").Row(11), "  \"Please, give only what you have.\"");
  EXPECT_EQ(At("nothing").Row(11), "  \"You have to give something.\"");
  EXPECT_EQ(At("negative").Row(11), "  \"Please, give only what you have.\"");
  EXPECT_EQ(At("thanks").Row(11), "  \"The Poor Pot now has 350 Gold Pieces, Thank you.\"");
  EXPECT_EQ(At("thanks").Row(14), "Press any key to continue.");  // after a line of two blanks
  // 100 in the pot and 250 given make 350, and 15000 less 250 leaves 14750, so the three refused
  // amounts cost nothing.
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), "350\r\n");
  EXPECT_EQ(After().gold(), 14750);
  // Unlike confession and theft, a gift makes no news.
  EXPECT_EQ(News(), "");
}

// The bound of a gift is the gold on hand: one piece more is refused, all
// of it is taken and leaves the caller with none.
TEST_F(HallTest, AllTheGoldOnHandIsTheLargestGift) {
  Arrange("100\r\n");
  Keys("EG");
  Keys("15001\r");
  Keys(" ", "one more");
  Keys("15000\r");
  Keys(" ", "thanks");
  Leave();
  PlayToTheEnd();
  EXPECT_EQ(At("one more").Row(11), "  \"Please, give only what you have.\"");
  EXPECT_EQ(At("thanks").Row(11), "  \"The Poor Pot now has 15100 Gold Pieces, Thank you.\"");
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), "15100\r\n");
  EXPECT_EQ(After().gold(), 0);
}

TEST_F(HallTest, GivingWithNoGoldReturnsToTheHallAtOnce) {
  for (std::int32_t gold : {0, -5}) {
    SCOPED_TRACE(gold);
    // Both passes share one fixture, so the door's state and the captured screens of the first
    // must be cleared before the second.
    door::ResetDoorKit();
    keys_.shots.clear();
    players_[0].gold = gold;
    Arrange("100\r\n");
    Keys("EG");
    // No amount is asked, so the first key after G is the blank for the pause.
    Keys(" ", "no gold");
    Keys("T", "hall");
    Keys(" ");
    PlayToTheEnd();
    // Written under the menu, with no clear.
    EXPECT_TRUE(At("no gold").Shows("  You step inside the church"));
    EXPECT_TRUE(At("no gold").Shows("  \"You don't have any gold to give!\""));
    EXPECT_TRUE(At("hall").Shows("  What else do you wish to do?"));
    EXPECT_EQ(ReadFile("MRKPOOR.POT"), "100\r\n");
    EXPECT_EQ(After().gold(), gold);
  }
}

// A draw from n gives 0 to n - 1, so a pot of 1 can yield nothing but 0, and a thief cannot take a
// pot's last piece.
TEST_F(HallTest, TheftFromAPotOfOneTakesNothingButMakesTheNews) {
  Arrange("1\r\n");
  Keys("ER");
  Keys(" ", "stolen");
  Keys("R");
  Keys(" ", "exhausted");
  Leave();
  PlayToTheEnd();
  CodedScreen s;
  s.Ln(" ")
      .Ln("  ")
      .Ln("  So, you think your slick!! ")
      .Ln("  You sneak over to the poor pot and")
      .Ln("  dip your greedy little paws into it.")
      .Write("  You come up with `$")
      .Number(0)
      .Ln("`0 gold pieces!")
      .Ln(" ")
      .Ln(" ")
      .Write("  ")
      .Plain(kPressAnyKey, 15);
  ExpectScreen(At("stolen"), s);
  EXPECT_TRUE(At("exhausted").Shows("Sorry, only one try a day!"));
  // R is pressed twice but draws once: the exhausted try is turned away before any draw on the
  // pot.
  EXPECT_EQ(draws_.Count(1), 1);
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), "1\r\n");
  EXPECT_EQ(After().gold(), 15000);
  EXPECT_EQ(News(),
            "  `$Sir Galen `0stole money from the poor pot in `4M`8urk`4V`8ale `4C`8hurch`0!\r\n" +
                kSeparator + "\r\n");
}

TEST_F(HallTest, TheftTakesADrawOfTheBalance) {
  Arrange("500\r\n");
  Keys("ER");
  // The range must be the pot's balance of 500. The 123 drawn moves from pot to caller: 500
  // becomes 377 and 15000 becomes 15123.
  draws_.Serve(500, 123);
  Keys(" ", "stolen");
  Leave();
  PlayToTheEnd();
  EXPECT_EQ(At("stolen").Row(6), "  You come up with 123 gold pieces!");
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), "377\r\n");
  EXPECT_EQ(After().gold(), 15123);
}

TEST_F(HallTest, TheftFromAnEmptyPotFindsNothing) {
  // An empty file counts as an empty pot too, and it must stay empty instead of being rewritten as
  // 0.
  for (std::string pot : {"0\r\n", "-5\r\n", ""}) {
    SCOPED_TRACE(pot);
    door::ResetDoorKit();
    keys_.shots.clear();
    Arrange(pot);
    Keys("ER");
    Keys(" ", "empty");
    Leave();
    PlayToTheEnd();
    EXPECT_TRUE(At("empty").Shows("  dip your greedy little paws into it."));
    EXPECT_TRUE(At("empty").Shows("  \"Sorry, The poor pot is empty!  Please donate.\""));
    EXPECT_EQ(ReadFile("MRKPOOR.POT"), pot);
    EXPECT_EQ(After().gold(), 15000);
    // This is where it parts from a pot of 1, whose theft also yields nothing but still makes the
    // news.
    EXPECT_EQ(News(), "");
  }
}

}  // namespace
}  // namespace church::testing
