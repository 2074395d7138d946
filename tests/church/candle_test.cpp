// The candle table, the prayers and the bank counter.
#include "church_fixture.h"
#include "coded_screen.h"

namespace church::testing {
namespace {

const std::string kPressAnyKey = "Press any key to continue.  ";
const std::string kTitleRule = "-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-";
// Contains the caller's name, so it fits only the player that Arrange installs.
const std::string kPrompt = "  What will it be `1Sir Galen`0 ?";

// Keys and draws are queued first and used when the play runs, so the checks come after it. A
// label given to Keys names the screen as it stood when those keys were about to be read: "L"
// labelled "candle" is typed at the candle menu, and that menu is what At returns.
class CandleTest : public ChurchTest {
 public:
  // Sir Galen with the given gold and bank, on a day whose ledger is
  // started, with 100 gold in the pot.
  void Arrange(std::int32_t gold, std::int32_t bank = 40000) {
    // Only gold and bank are overwritten, so a test can set another field, such as charm, before
    // calling this.
    players_[0].gold = gold;
    players_[0].bank = bank;
    Install(0);
    WriteFile("MCHURCH.DAT", "20231113\r\n");
    // One candle adds 10000 to this, which is why the tests look for 10100.
    WriteFile("MRKPOOR.POT", "100\r\n");
  }
  // Must start at the hall, where a granted prayer ends: T answers the hall's question and the
  // space the wait after it.
  void Leave() { Keys("T "); }
  // From the bank back out: candle menu, hall, out.
  void LeaveFromBank() { Keys("ANT "); }
};

// Only the amount of gold varies. The result is a separate copy, so a test can append what the
// door prints below the menu.
CodedScreen CandleScreenWith(std::int32_t gold) {
  CodedScreen s;
  s.Ln("   `$Lighting A Candle`0")
      .Ln(kTitleRule)
      .Ln("")
      .Ln("  You walk over to the table with all the candles.")
      .Ln("  It cost 10,000 gold pieces to light a candle.")
      .Ln("  The gold goes in the Poor Pot for the poor people.")
      .Write("  You have `2")
      .Number(gold)
      .Write("`0")
      .Ln(" gold pieces.")
      .Ln("")
      .Ln("      (`$L`0)ight a Candle")
      .Ln("      (`$V`0)isit bank")
      .Ln("      (`$N`0)evermind")
      .Ln("")
      .Write(kPrompt);
  return s;
}

// The pot is the amount after the candle is paid for. The spelling of the choices is part of the
// comparison, so correcting it here alone would make the tests fail.
CodedScreen PrayerScreenWith(std::int32_t pot) {
  CodedScreen s;
  s.Ln("   `$Lighting A Candle`0")
      .Ln(kTitleRule)
      .Ln("")
      .Ln("  You pay the 10,000 gold pieces and light a candle.")
      .Ln("")
      .Write(" `2 \"The Poor Pot now has`0 ")
      .Number(pot)
      .Ln("`2 Gold pieces in it, Thank you.")
      .Ln("  For lighting the candle, I will pray for you.  What would")
      .Ln("  you like me to pray for?\"`0")
      .Ln("")
      .Ln("      (`$1`0) Charm")
      .Ln("      (`$2`0) Defense")
      .Ln("      (`$3`0) Strength")
      .Ln("      (`$4`0) Experiance")
      .Ln("      (`$5`0) Hit Points")
      .Ln("")
      .Write(kPrompt);
  return s;
}

TEST_F(CandleTest, ExactlyTenThousandLightsTheCandleAndAnOddChoiceAsksAgain) {
  Arrange(10000);
  Keys("EL");
  Keys("L", "candle");
  // 7 is none of the five choices, so the same question must come back, with the pot still at
  // 10100.
  Keys("7\r", "prayer");
  Keys("4\r", "prayer again");
  // A draw from a range of 10000 that yields 9999, the number the door must then both show and
  // add.
  draws_.Serve(10000, 9999);
  Keys(" ", "granted");
  Leave();
  PlayToTheEnd();
  ExpectScreen(At("candle"), CandleScreenWith(10000));
  ExpectScreen(At("prayer"), PrayerScreenWith(10100));
  ExpectScreen(At("prayer again"), PrayerScreenWith(10100));
  CodedScreen granted;
  granted.Ln("")
      .Ln("")
      .Ln("`2  \"You are truely a special warrior.")
      .Write("  I will grant you`0 ")
      .Number(9999)
      .Ln("`2 Experience points.")
      .Ln("")
      .Write("  ")
      .Plain(kPressAnyKey, 15);
  ExpectScreen(At("granted"), granted);
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), "10100\r\n");  // paid once
  door::PlayerRecord r = After();
  EXPECT_EQ(r.gold(), 0);
  EXPECT_EQ(r.experience(), before_.experience() + 9999);
}

TEST_F(CandleTest, NineThousandNineHundredNinetyNineIsRefusedWithoutUsingTheTry) {
  Arrange(9999);
  // E and L lead to the candle menu; the second L asks for the candle with one gold piece too few.
  Keys("ELL");
  Keys(" ", "refused");
  Keys("V", "candle again");
  // An amount of 1 means everything, so all 40000 come out of the bank.
  Keys("W1\r");  // fetch everything from the bank
  Keys("A");
  Keys("L");  // now the candle is lit: the refusal did not use the try
  Keys("1\r");
  draws_.Serve(10, 3);
  Keys(" ");
  Leave();
  PlayToTheEnd();
  CodedScreen refused = CandleScreenWith(9999);
  // The refusal appears below the menu without clearing it, so the expected screen is the menu
  // with more lines.
  refused.Ln("")
      .Ln("")
      .Ln("`2  \"Sorry, you don't have 10,000 gold pieces")
      .Ln("  Visit the bank and come back.\"")
      .Ln("")
      .Write("  ")
      .Plain(kPressAnyKey, 15);
  ExpectScreen(At("refused"), refused);
  ExpectScreen(At("candle again"), CandleScreenWith(9999));
  door::PlayerRecord r = After();
  // 9999 in hand and 40000 from the bank make 49999, less 10000 for the candle.
  EXPECT_EQ(r.gold(), 39999);
  EXPECT_EQ(r.bank(), 0);
  EXPECT_EQ(r.charm(), before_.charm() + 3);
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), "10100\r\n");
}

TEST_F(CandleTest, ASecondCandleInOneRunIsRefusedEvenAfterTheBank) {
  Arrange(30000);
  // Lights the candle, prays for charm and answers the pause, which ends in the hall.
  Keys("ELL1\r ");
  // Back to the candle menu, into the bank and out again, then a second try at the candle.
  Keys("LVAL");
  Keys(" ", "exhausted");
  Keys("T", "hall");
  Keys(" ");
  PlayToTheEnd();
  EXPECT_TRUE(At("exhausted").Shows("Sorry, only one try a day!"));
  EXPECT_TRUE(At("hall").Shows("What else do you wish to do?"));
  // 30000 less one candle. The 20000 left would pay for another, so the refusal comes from the
  // used try and not from a lack of gold.
  EXPECT_EQ(After().gold(), 20000);
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), "10100\r\n");
}

TEST_F(CandleTest, NevermindReturnsToTheHallAndOtherKeysShowTheMenuAgain) {
  Arrange(500);
  Keys("EL");
  // q is not on the menu, so the door must draw the menu afresh, and N is then typed at that
  // second drawing.
  Keys("q", "menu");
  Keys("N", "menu again");
  Keys("T", "hall");
  Keys(" ");
  PlayToTheEnd();
  ExpectScreen(At("menu again"), CandleScreenWith(500));
  EXPECT_TRUE(At("hall").Shows("What else do you wish to do?"));
}

// Each prayer: its range, its words, and the statistic it raises by the
// draw.
struct PrayerCase {
  char choice;
  // The range the door must ask the draw for; the tests serve range - 1, its highest result.
  std::int32_t range;
  const char* firstLine;
  const char* unitLine;
  // Reads one statistic from any record, so the records before and after are compared through the
  // same accessor.
  std::function<std::int32_t(const door::PlayerRecord&)> stat;
};

// The parameter is an index into AllPrayers, not the case itself.
class Prayers : public CandleTest, public ::testing::WithParamInterface<int> {};

const std::vector<PrayerCase>& AllPrayers() {
  // Built on the first call, so it does not depend on the order in which static objects are
  // initialised.
  static const std::vector<PrayerCase> all = {
      {'1', 10, "`2  \"You are worthy of my prayers.", "`2 Charm points.",
       [](const door::PlayerRecord& r) { return r.charm(); }},
      {'2', 1080, "`2  \"Thank you for your donation.", "`2 Defense points.",
       [](const door::PlayerRecord& r) { return r.defense(); }},
      {'3', 1080, "`2  \"You are worthy of my prayers.", "`2 Strength points.",
       [](const door::PlayerRecord& r) { return r.strength(); }},
      {'4', 10000, "`2  \"You are truely a special warrior.", "`2 Experience points.",
       [](const door::PlayerRecord& r) { return r.experience(); }},
      {'5', 80, "`2  \"For your contribution, I thank you.", "`2 Hit points.",
       [](const door::PlayerRecord& r) { return r.hitPoints(); }},
  };
  return all;
}

TEST_P(Prayers, RaiseTheirStatisticByTheDraw) {
  const PrayerCase& p = AllPrayers()[static_cast<std::size_t>(GetParam())];
  Arrange(10000);
  Keys("ELL");
  Keys(std::string(1, p.choice) + "\r");
  draws_.Serve(p.range, p.range - 1);
  Keys(" ", "granted");
  Leave();
  PlayToTheEnd();
  CodedScreen granted;
  granted.Ln("")
      .Ln("")
      .Ln(p.firstLine)
      .Write("  I will grant you`0 ")
      .Number(p.range - 1)
      .Ln(p.unitLine)
      .Ln("")
      .Write("  ")
      .Plain(kPressAnyKey, 15);
  ExpectScreen(At("granted"), granted);
  // Leaving through the hall adds its own 100 to defense.
  std::int32_t leaving = p.choice == '2' ? 100 : 0;
  // For defense this is 1080 - 1 + 100, so 1179 above the starting value; for charm it is just 9.
  EXPECT_EQ(p.stat(After()), p.stat(before_) + p.range - 1 + leaving);
}

// The caller hangs up at the pause after the prayer: the gain he was told
// of is in the record saved, and so is the candle's price.
TEST_P(Prayers, TheGainIsKeptWhenTheCallerHangsUpAtThePause) {
  const PrayerCase& p = AllPrayers()[static_cast<std::size_t>(GetParam())];
  Arrange(10000);
  Keys("ELL");
  Keys(std::string(1, p.choice) + "\r");
  draws_.Serve(p.range, p.range - 1);
  // No key is queued for the pause, so the input runs out exactly there and the call ends.
  keys_.hangUpAtEnd = true;
  EXPECT_EQ(Play(), 0);
  EXPECT_FALSE(returned_);
  // An empty queue shows that the draw was made before the hang-up.
  EXPECT_TRUE(draws_.queued.empty());
  EXPECT_TRUE(At("hang-up").Shows("I will grant you " + std::to_string(p.range - 1)));
  EXPECT_TRUE(At("hang-up").Shows("Press any key to continue."));
  door::PlayerRecord r = After();
  // No extra 100 for defense here, since the caller never leaves through the hall.
  EXPECT_EQ(p.stat(r), p.stat(before_) + p.range - 1);
  EXPECT_EQ(r.gold(), 0);
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), "10100\r\n");
}

// The end of the range must equal the number of rows in AllPrayers: a larger one would index past
// the table, a smaller one would leave prayers untested.
INSTANTIATE_TEST_SUITE_P(Church, Prayers, ::testing::Range(0, 5));

TEST_F(CandleTest, HitPointsMayPassTheMaximumAndCharmWrapsAtSixteenBits) {
  // Set before Arrange, which leaves charm alone both times, so the second run starts from 32767
  // as well.
  players_[0].charm = 32767;
  Arrange(20000);
  Keys("ELL5\r ");
  draws_.Serve(80, 79);
  Leave();
  PlayToTheEnd();
  // The sum is 219, so the gain is not cut off at the maximum.
  EXPECT_EQ(After().hitPoints(), 140 + 79);  // above hitMax 180
  EXPECT_EQ(After().hitMax(), 180);

  // A second play follows in the same test, so the kit is reset and the player, files and keys are
  // set up again.
  door::ResetDoorKit();
  Arrange(20000);
  Keys("ELL1\r ");
  draws_.Serve(10, 9);
  Leave();
  PlayToTheEnd();
  // 32767 + 9 is 32776, which as a signed 16-bit number is 32776 - 65536 = -32760.
  EXPECT_EQ(After().charm(), -32760);
}

TEST_F(CandleTest, BankScreen) {
  Arrange(15000);
  Keys("ELV");
  Keys("A", "bank");
  // After A has left the bank, N leaves the candle menu, T the hall, and the space answers the
  // last wait.
  Keys("NT ");
  PlayToTheEnd();
  CodedScreen s;
  s.Ln("`$   MurkVale's Bank`0")
      .Ln(kTitleRule)
      .Ln("  You walk on into the bank looking for a quick withdraw.")
      .Ln("  The girl behind the counter speaks.")
      .Ln(" `2 \"What can I do for you today, sir?\"`0")
      .Ln("")
      .Ln("      (`$W`0)ithdraw some gold")
      .Ln("      (`$D`0)eposit some gold")
      .Ln("      (`$A`0)ll done.")
      .Ln("")
      .Write("  You have`2 ")
      .Number(15000)
      .Ln("`0 on hand.")
      .Write("  You have`2 ")
      .Number(40000)
      .Ln("`0 in the bank.")
      .Ln("")
      .Write(kPrompt);
  ExpectScreen(At("bank"), s);
}

// Withdrawing and depositing: what is typed, and the balances after.
struct Move {
  // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
  std::string keys;  // from the bank screen, ending back at it
  // Gold only changes place, so in each case the two add up to the 55000 that Arrange gives.
  std::int32_t gold, bank;
  bool refused;  // the amount was refused once
};

class BankMoves : public CandleTest, public ::testing::WithParamInterface<Move> {};

TEST_P(BankMoves, MoveGoldOrRefuse) {
  const Move& m = GetParam();
  Arrange(15000, 40000);
  Keys("ELV");
  Keys(m.keys);
  // Typed at the bank menu, so the keys of a case must have finished their question; a refused
  // amount therefore needs a second one after it.
  Keys("A", "bank again");
  Keys("NT ");
  PlayToTheEnd();
  EXPECT_EQ(After().gold(), m.gold);
  EXPECT_EQ(After().bank(), m.bank);
  EXPECT_TRUE(At("bank again").Shows("MurkVale's Bank"));
}

// The limits are tried from both sides: 40000 empties the bank, while 40001 is refused and the 300
// after it is what moves. Zero is accepted and moves nothing, so it also serves as the way out
// after a refusal.
INSTANTIATE_TEST_SUITE_P(
    Church, BankMoves,
    ::testing::Values(Move{"withdraw_one_moves_all", "W1\r", 55000, 0, false},
                      Move{"withdraw_some", "W300\r", 15300, 39700, false},
                      Move{"withdraw_all_exactly", "W40000\r", 55000, 0, false},
                      Move{"withdraw_nothing", "W0\r", 15000, 40000, false},
                      Move{"withdraw_too_much_asks_again", "W40001\r300\r", 15300, 39700, true},
                      Move{"withdraw_negative_refused", "W-5\r0\r", 15000, 40000, true},
                      Move{"deposit_one_moves_all", "D1\r", 0, 55000, false},
                      Move{"deposit_some", "D700\r", 14300, 40700, false},
                      Move{"deposit_too_much_asks_again", "D15001\r0\r", 15000, 40000, true},
                      Move{"deposit_negative_refused", "D-1000000\r0\r", 15000, 40000, true}),
    [](const ::testing::TestParamInfo<Move>& param) { return std::string(param.param.name); });

TEST_F(CandleTest, ARefusedAmountClearsTheScreenAndAsksAgainWithoutAKey) {
  Arrange(15000, 40000);
  Keys("ELVW");
  Keys("40001\r", "question");
  // Typed directly after the refused amount, with no key for a pause between them; a pause would
  // swallow the 1 and change the sum withdrawn.
  Keys("12\r", "asked again");
  LeaveFromBank();
  PlayToTheEnd();
  ExpectScreen(At("asked again"), CodedScreen()
                                      .Ln("")
                                      .Ln("`0  You big dummy!  You don't have that much gold!`0")
                                      .Ln("")
                                      .Ln("")
                                      .Ln("  `2And just how much would you like to withdraw?")
                                      .Ln(" `% 1`2 for all of it.`0")
                                      .Ln("")
                                      .Write(kPrompt));
  // The first time the question comes below the bank screen.
  EXPECT_EQ(At("question").Row(16), "  And just how much would you like to withdraw?");
  // Only the second amount counts: 15000 + 12.
  EXPECT_EQ(After().gold(), 15012);
}

TEST_F(CandleTest, TheDepositQuestion) {
  Arrange(15000, 40000);
  Keys("ELVD");
  // Zero closes the question without moving gold, which leaves the door at the bank menu for
  // LeaveFromBank.
  Keys("0\r", "question");
  LeaveFromBank();
  PlayToTheEnd();
  // The bank screen has thirteen lines above its prompt on row 14, so the question starts two rows
  // below that.
  EXPECT_EQ(At("question").Row(16), "  And just how much do you want to deposit?");
  EXPECT_EQ(At("question").Row(17), "  1 for all of it.");
}

}  // namespace
}  // namespace church::testing
