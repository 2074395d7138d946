// The orc encounter: the screens, blows and run attempts with their draws,
// the three outcomes with their record changes and news entries.
#include "church_fixture.h"
#include "coded_screen.h"

namespace church::testing {
namespace {

const std::string kPressAnyKey = "Press any key to continue.  ";
// The name is that of player 0, whom Arrange installs. The encounter screen and the fight status
// both end in this prompt.
const std::string kPrompt = "  What will it be `1Sir Galen`0 ?";
// The last line of the news entry for a run, a victory and a death alike.
const std::string kSeparator = "`." + std::string(32, ' ') + "`2-`0=`2-`0=`2-`0=`2-";

class OrcTest : public ChurchTest {
 public:
  // Sir Galen with the given hit points, meeting the orc from the entrance.
  void Arrange(std::int16_t hitPoints) {
    // Set before Install so that the installed record, and with it the before_ that later checks
    // compare against, already carries these hit points.
    players_[0].hitPoints = hitPoints;
    Install(0);
    Keys("F");
  }
  // A blow of the caller's that the orc survives, and his blow back; both
  // end in a key.
  void Blow(std::int32_t damage, std::int32_t hammer, const std::string& label = "") {
    // Served for a blow that leaves the orc at zero or more: the damage draw out of 60000, then
    // the hammer draw out of 500. A killing blow has no hammer draw, so the tests write that one
    // out by hand instead of calling this.
    Keys("A", label);
    draws_.Serve(60000, damage);
    draws_.Serve(500, hammer);
    Keys("  ");
  }
};

CodedScreen EncounterScreen() {
  CodedScreen s;
  s.Ln(" ")
      .Ln("`5  **** Ultra Event **** ")
      .Ln(" ")
      .Ln("  ")
      .Ln("  `@\"Halt!!,  Who goes there?\"")
      .Ln(" ")
      .Ln("`5  \"Who the hell is that?\"`0, you wonder.")
      .Ln(" ")
      .Ln("`0  As you take a closer look, you see it is `@\"Ziver\"`0 the two and ")
      .Ln("  a half headed orc!  What to do!?!?")
      .Ln(" ")
      .Ln("      (`$A`0)ttack, How hard could it be to kill?")
      .Ln("      (`$R`0)un like the chicken that you are!")
      .Ln(" ")
      .Write(kPrompt);
  return s;
}

// Appends to the screen passed in, so a test can put the report of the blows above the status, and
// returns that same screen.
CodedScreen& FightStatus(CodedScreen& s, std::int32_t orc, std::int32_t hitPoints) {
  s.Ln(" ")
      .Write("  Orc has `@")
      .Number(orc)
      .Ln("`0 hit points!!")
      .Write("  You have `4")
      .Number(hitPoints)
      .Write("`0 hit points!")
      .Ln(" ")
      .Ln(" ")
      .Ln("  (`$A`0)ttack")
      .Ln("  (`$R`0)un, Chicken")
      .Ln(" ")
      .Write(kPrompt);
  return s;
}

TEST_F(OrcTest, FAtTheEntranceMeetsTheOrcWithoutTheDailyCheck) {
  Arrange(140);
  // A key that is neither A nor R is ignored: the next key finds the same encounter screen, and no
  // draw is used up.
  Keys("x", "encounter");
  Keys("R", "encounter again");
  // 4 is the highest draw out of 10 seen here to get away. AFailedRunGivesTheOrcNoBlow has 5 as
  // the lowest that fails.
  draws_.Serve(10, 4);
  Keys(" ", "ran");
  PlayToTheEnd();
  ExpectScreen(At("encounter"), EncounterScreen());
  ExpectScreen(At("encounter again"), EncounterScreen());
  EXPECT_TRUE(At("ran").Shows("  You run like a chicken, right out the doors and back"));
  EXPECT_FALSE(At("ran").Shows("Boy, you sure are a"));  // cleared at once
  EXPECT_EQ(ReadFile("MCHURCH.DAT"), "");
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), "");
  EXPECT_FALSE(Exists("DDD.DAT"));
  EXPECT_EQ(News(),
            "  `$Sir Galen `0ran like a chicken from the two and a half\r\n"
            "`0  headed orc in `4M`8urk`4V`8ale `4C`8hurch`0.  What a chicken!!!\r\n" +
                kSeparator + "\r\n");
  // Running away costs nothing: the player record stays byte for byte as it was, and the news
  // entry is what remains of the meeting.
  EXPECT_TRUE(SameBytes(After(), before_));
}

TEST_F(OrcTest, ABlowTheOrcSurvivesBringsHisBlowAndTheFightStatus) {
  Arrange(140);
  Blow(100, 7);
  Keys("x", "status");
  Keys("R", "status again");
  draws_.Serve(10, 0);
  Keys(" ");
  PlayToTheEnd();
  CodedScreen s;
  s.Ln(" ")
      .Write("  You hit Orc with your ")
      .Write("Long Sword")
      .Write(" for `@")
      .Number(100)
      .Ln("`0 hit points!")
      .Ln(" ")
      .Ln("`0 ")
      .Write("  Orc hit's you with his hammer for`4 ")
      .Number(7)
      .Ln("`0 hit points!")
      .Ln(" ")
      .Ln("`0");
  // The orc starts with 200000, so 100 damage leaves 199900. The caller's 140 less the hammer's 7
  // leaves 133.
  FightStatus(s, 199900, 133);
  ExpectScreen(At("status"), s);
  EXPECT_TRUE(
      At("status again").Shows("  Orc has 199900 hit points!!\n  You have 133 hit points!"));
  EXPECT_EQ(After().hitPoints(), 133);
}

TEST_F(OrcTest, AFailedRunGivesTheOrcNoBlow) {
  Arrange(140);
  Keys("R");
  // 5 and 9 both fail, then 3 gets away, which ends the visit without a blow struck on either
  // side.
  draws_.Serve(10, 5);
  Keys(" ", "no escape");
  Keys("R", "status");
  draws_.Serve(10, 9);
  Keys(" ");
  Keys("R");
  draws_.Serve(10, 3);
  Keys(" ");
  PlayToTheEnd();
  CodedScreen noEscape;
  noEscape.Ln(" ")
      .Ln("`#  Sorry bud, there's no running from this thing!`0")
      .Ln(" ")
      .Write("  ")
      .Plain(kPressAnyKey, 15);
  ExpectScreen(At("no escape"), noEscape);
  EXPECT_TRUE(At("status").Shows("  Orc has 200000 hit points!!\n  You have 140 hit points!"));
  // Three draws out of 10 and none out of 500 show that the orc did not strike after either failed
  // run.
  EXPECT_EQ(draws_.asked, (std::vector<std::int32_t>{10, 10, 10}));
  EXPECT_TRUE(SameBytes(After(), before_));
}

TEST_F(OrcTest, AnOrcAtExactlyZeroStrikesBackAndTheNextBlowKillsHim) {
  Arrange(200);  // above hitMax 180
  // Four blows of 50000 use up exactly 200000, and four hammer hits of 1 bring the caller from 200
  // to 196. The orc falls only below zero, so he is still standing here.
  for (int i = 0; i < 4; ++i) Blow(50000, 1);
  Keys("A", "at zero");
  draws_.Serve(60000, 1);
  Keys(" ");
  Keys(" ", "victory");
  Keys("T", "hall");
  Keys(" ");
  PlayToTheEnd();
  EXPECT_TRUE(At("at zero").Shows("  Orc has 0 hit points!!\n  You have 196 hit points!"));
  // Five blows were struck but only four answered: the one that takes the orc to -1 ends the fight
  // before his hammer is drawn.
  EXPECT_EQ(draws_.Count(500), 4);
  CodedScreen victory;
  victory.Ln("`0 ")
      .Ln("  You have defeated the two and a half headed orc!  Way to")
      .Ln("  go man!  You may now continue on your journey.  You get a")
      .Write("  bonus of`$ 1,000,000`0 gold pieces!")
      .Ln(" ")
      .Write("  ")
      .Plain(kPressAnyKey, 15);
  ExpectScreen(At("victory"), victory);
  EXPECT_TRUE(At("hall").Shows("  What else do you wish to do?"));
  EXPECT_EQ(News(),
            "  `$Sir Galen `4Killed`0 Ziver, the orc, in `4M`8urk`4V`8ale `4C`8hurch`0!!!\r\n" +
                kSeparator + "\r\n");
  // Won from the entrance: in the hall without a ledger line; out through
  // the hall with its effects.
  EXPECT_EQ(ReadFile("MCHURCH.DAT"), "");
  // Victory sets the hit points to the maximum of 180 even when that lowers them, as from 196
  // here. The gold is the bonus of 1,000,000.
  EXPECT_TRUE(SameBytes(After(), Expected([](door::PlayerRecord& r) {
                          r.SetGold(r.gold() + 1000000);
                          r.SetHitPoints(180);
                          r.SetDefense(static_cast<std::int16_t>(r.defense() + 100));
                          r.SetLeaveResetWord(0);
                        })));
}

TEST_F(OrcTest, DeathLeavesHitPointsBelowZeroAndTheFateMark) {
  Arrange(10);
  // 10 hit points less a hammer of 10 is exactly 0, which is not yet death.
  Blow(0, 10, "first");
  Keys("A", "at zero");  // at 0 hit points the caller fights on
  draws_.Serve(60000, 0);
  // The smallest hit that kills: 0 less 1 is -1, and the record keeps that value instead of being
  // raised to zero.
  draws_.Serve(500, 1);
  Keys("  ");
  Keys(" ", "defeat");
  PlayToTheEnd();
  EXPECT_TRUE(At("at zero").Shows("  You have 0 hit points!"));
  CodedScreen defeat;
  defeat.Ln(" ")
      .Ln("  `4You have been defeated!`0  The two and a half headed orc has")
      .Ln("  killed you!!!  What a loser you are!!  Maybe you should of")
      .Ln("  ran instead!  Come back tomorrow and try again.")
      .Ln(" ")
      .Write("  ")
      .Plain(kPressAnyKey, 15);
  ExpectScreen(At("defeat"), defeat);
  EXPECT_EQ(News(),
            "  `$Sir Galen `0got `4killed`0 by Ziver, the Orc, in `4M`8urk`4V`8ale "
            "`4C`8hurch`0!!!\r\n" +
                kSeparator + "\r\n");
  EXPECT_EQ(ReadFile("MCHURCH.DAT"), "");
  EXPECT_TRUE(SameBytes(After(), Expected([](door::PlayerRecord& r) {
                          r.SetHitPoints(-1);
                          r.SetFateMark(5);
                        })));
}

TEST_F(OrcTest, TheOrcMeetsTheCallerAgainAfterAVictory) {
  Arrange(140);
  // Three blows of 59999 leave the orc 20003, so the fourth takes him to -39996. The hammer draws
  // of 0 leave the caller's 140 alone.
  for (int i = 0; i < 3; ++i) Blow(59999, 0);
  Keys("A");
  draws_.Serve(60000, 59999);  // 200000 - 4 * 59999 is below zero
  Keys("  ");
  Keys("F", "hall");  // F at the second form: a fresh orc
  Keys("R", "encounter");
  draws_.Serve(10, 0);
  Keys(" ");
  PlayToTheEnd();
  EXPECT_TRUE(At("hall").Shows("  What else do you wish to do?"));
  ExpectScreen(At("encounter"), EncounterScreen());
  // One bonus on top of the starting 15000. Running from the second orc neither adds to it nor
  // takes it back.
  EXPECT_EQ(After().gold(), 1015000);
}

TEST_F(OrcTest, AVictoryWithoutTheNewsFileStopsAfterTheRecordChanges) {
  Arrange(140);
  // Removed after Arrange, since Install sets up the visit's files.
  std::filesystem::remove(dir_ + "/LOGNOW.TXT");
  for (int i = 0; i < 3; ++i) Blow(59999, 0);
  Keys("A");
  draws_.Serve(60000, 59999);
  Keys("  ");
  // 2 is the file-not-found code, the same one AppendToFile returns for a missing file.
  EXPECT_EQ(Play(), 2);
  // The bonus and the restored hit points (140 to 180) are already in the record when the news
  // entry fails, so the stop does not undo them.
  EXPECT_EQ(After().gold(), 1015000);
  EXPECT_EQ(After().hitPoints(), 180);
}

}  // namespace
}  // namespace church::testing
