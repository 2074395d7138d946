// The Ultra Event: Ziver, the two and a half headed orc, and the fight with
// him, blow by blow.
#include <string>

#include "church/church_files.h"
#include "church/gold_moves.h"
#include "church/shared_files.h"
#include "church/visit.h"
#include "door/input.h"
#include "door/output.h"
#include "door/player_record.h"
#include "platform/random.h"

namespace church {

namespace {

constexpr std::int32_t ORC_START_HIT_POINTS = 200000;

constexpr std::string_view kEncounterLines[] = {
    " ",
    "`5  **** Ultra Event **** ",
    " ",
    "  ",
    "  `@\"Halt!!,  Who goes there?\"",
    " ",
    "`5  \"Who the hell is that?\"`0, you wonder.",
    " ",
    "`0  As you take a closer look, you see it is `@\"Ziver\"`0 the two and ",
    "  a half headed orc!  What to do!?!?",
    " ",
    "      (`$A`0)ttack, How hard could it be to kill?",
    "      (`$R`0)un like the chicken that you are!",
    " ",
};

constexpr std::string_view kGotAwayLines[] = {
    "  Boy, you sure are a `$chicken.`0  I wouldn't tell everyone about",
    "  how you ran from a two and a half headed orc. `$ Chicken!!!`0",
};
constexpr std::string_view kNoEscapeLines[] = {
    " ",
    "`#  Sorry bud, there's no running from this thing!`0",
    " ",
};
constexpr std::string_view kFightChoices[] = {
    " ",
    "  (`$A`0)ttack",
    "  (`$R`0)un, Chicken",
    " ",
};
constexpr std::string_view kVictoryLines[] = {
    "`0 ",
    "  You have defeated the two and a half headed orc!  Way to",
    "  go man!  You may now continue on your journey.  You get a",
};
constexpr std::string_view kDefeatLines[] = {
    " ",
    "  `4You have been defeated!`0  The two and a half headed orc has",
    "  killed you!!!  What a loser you are!!  Maybe you should of",
    "  ran instead!  Come back tomorrow and try again.",
    " ",
};

constexpr std::string_view kAtTheChurch = "`4M`8urk`4V`8ale `4C`8hurch`0";

std::string Named(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(door::playerRecord.name()) + std::string(after);
}

// hitPoints stays below zero; the mark tells the host game how he died.
void RecordDeath() {
  door::playerRecord.SetFateMark(5);
  AppendNewsLines({Named("  `$", " `0got `4killed`0 by Ziver, the Orc, in " +
                                     std::string(kAtTheChurch) + "!!!"),
                   NEWS_SEPARATOR});
}

// Where the fight goes after each step.
enum class Fight { kBlow, kRun, kStatus, kOrcKilled, kCallerKilled, kGotAway };

Fight ActionFor(std::uint8_t key, Fight otherwise) {
  switch (key) {
    case 'A':
    case 'a': return Fight::kBlow;
    case 'R':
    case 'r': return Fight::kRun;
    default: return otherwise;
  }
}

Fight FightStatus(ChurchVisit& visit, std::int32_t orcHitPoints) {
  door::DoorWriteLn(" ");
  door::DoorWrite("  Orc has `@");
  door::DoorWriteNumber(orcHitPoints);
  door::DoorWriteLn("`0 hit points!!");
  door::DoorWrite("  You have `4");
  door::DoorWriteNumber(door::playerRecord.hitPoints());
  door::DoorWrite("`0 hit points!");
  door::DoorWriteLn(" ");
  WriteLines(kFightChoices);
  return ActionFor(PromptKey(visit), Fight::kStatus);
}

Fight RunAttempt() {
  if (platform::Random(10) <= 4) {
    door::DoorClearScreen();
    WriteLines(kGotAwayLines);
    AppendNewsLines({Named("  `$", " `0ran like a chicken from the two and a half"),
                     "`0  headed orc in " + std::string(kAtTheChurch) + ".  What a chicken!!!",
                     NEWS_SEPARATOR});
    return Fight::kGotAway;
  }
  door::DoorClearScreen();
  WriteLines(kNoEscapeLines);
  door::DoorWrite("  ");
  door::PressAnyKey();
  door::DoorWriteLn("  ");
  return Fight::kStatus;  // the orc gets no blow for it
}

Fight Blow(std::int32_t& orcHitPoints) {
  door::PlayerRecord& p = door::playerRecord;
  door::DoorClearScreen();
  door::DoorWriteLn(" ");
  std::int32_t damage = platform::Random(60000);
  door::DoorWrite("  You hit Orc with your ");
  door::DoorWrite(p.weaponName());
  door::DoorWrite(" for `@");
  door::DoorWriteNumber(damage);
  door::DoorWriteLn("`0 hit points!");
  orcHitPoints = Add32(orcHitPoints, -damage);
  door::DoorWriteLn(" ");
  door::PressAnyKey();
  // Exactly 0 is not enough.
  if (orcHitPoints < 0) return Fight::kOrcKilled;

  door::DoorWriteLn("`0 ");
  std::int32_t hammer = platform::Random(500);
  door::DoorWrite("  Orc hit's you with his hammer for`4 ");
  door::DoorWriteNumber(hammer);
  door::DoorWriteLn("`0 hit points!");
  p.SetHitPoints(Add16(p.hitPoints(), -hammer));
  // A caller this blow kills is marked dead, and the news told, at once:
  // the record is saved with its hit points below zero however the visit
  // ends from here, hanging up at the next pause included.
  if (p.hitPoints() < 0) RecordDeath();
  door::DoorWriteLn(" ");
  door::PressAnyKey();
  door::DoorWriteLn("`0");
  return p.hitPoints() >= 0 ? Fight::kStatus : Fight::kCallerKilled;
}

Scene OrcKilled() {
  door::PlayerRecord& p = door::playerRecord;
  door::DoorClearScreen();
  WriteLines(kVictoryLines);
  door::DoorWrite("  bonus of`$ 1,000,000`0 gold pieces!");
  try {
    // The bonus reaches the record and the news of the victory the news
    // file in one step, so that a visit cut short anywhere has both or
    // neither.
    SharedFilesLock lock;
    GoldMove move;
    p.SetGold(Add32(p.gold(), ORC_BONUS));
    p.SetHitPoints(p.hitMax());
    move.CommitWithNews(NewsEntry(
        {Named("  `$", " `4Killed`0 Ziver, the orc, in " + std::string(kAtTheChurch) + "!!!"),
         NEWS_SEPARATOR}));
  } catch (const SharedFilesBusy& busy) {
    door::DoorWriteLn(" ");
    return SharedFilesBusyAnswer(busy, Scene::kHall);
  }
  door::DoorWriteLn(" ");
  door::DoorWrite("  ");
  door::PressAnyKey();
  door::DoorWriteLn("`0 ");
  return Scene::kHall;
}

Scene CallerKilled() {
  door::DoorClearScreen();
  WriteLines(kDefeatLines);
  door::DoorWrite("  ");
  door::PressAnyKey();
  door::DoorWriteLn("`0 ");
  return Scene::kEnded;
}

}  // namespace

Scene UltraEvent(ChurchVisit& visit) {
  std::int32_t orcHitPoints = 0;
  Fight step;
  do {
    // Any key but A or R shows the encounter again, with a fresh orc.
    door::DoorClearScreen();
    orcHitPoints = ORC_START_HIT_POINTS;
    WriteLines(kEncounterLines);
    step = ActionFor(PromptKey(visit), Fight::kStatus);
  } while (step == Fight::kStatus);

  for (;;) {
    switch (step) {
      case Fight::kBlow: step = Blow(orcHitPoints); break;
      case Fight::kRun: step = RunAttempt(); break;
      case Fight::kStatus: step = FightStatus(visit, orcHitPoints); break;
      case Fight::kOrcKilled: return OrcKilled();
      case Fight::kCallerKilled: return CallerKilled();
      case Fight::kGotAway: return Scene::kRanAway;
    }
  }
}

}  // namespace church
