// The church hall: its menu, the altar, asking for gold and being honest,
// the confessional, giving to the poor pot and stealing from it.
#include <string>

#include "church/church_files.h"
#include "church/shared_files.h"
#include "church/visit.h"
#include "door/input.h"
#include "door/line_input.h"
#include "door/output.h"
#include "door/player_record.h"
#include "platform/random.h"
#include "platform/short_string.h"
#include "platform/wait.h"

namespace church {

namespace {

constexpr std::string_view kHallTitle[] = {
    "   `$The Church`0",
    TITLE_RULE,
    "",
};
constexpr std::string_view kHallIntro[] = {
    "  You step inside the church and look around.  In front of you",
    "  is the altar, to your left is the confessionals, to your right",
    "  is a table with many candles on it and a great big pot where ",
    "  people give gold to the poor.",
    "",
};
constexpr std::string_view kHallAgain[] = {
    "  What else do you wish to do?",
    "",
};
constexpr std::string_view kHallChoices[] = {
    "      (`$S`0)tep upto the altar and talk to the priest",
    "      (`$C`0)onfess your sins",
    "      (`$G`0)ive gold to the poor",
    "      (`$L`0)ight a candle",
    "      (`$T`0)urn and leave",
    "",
};

constexpr std::string_view kAltarLines[] = {
    "   `$The Altar`0",
    TITLE_RULE,
    "",
    "  You step upto the altar to talk to the priest.  The priest",
    "  looks at you and awaits your response.",
    "",
    "      (`$A`0)sk the priest for some gold",
    "      (`$B`0)e honest and tell him you are not poor.",
    "",
};

constexpr std::string_view kAskLines[] = {
    "   `$Asking for Gold`0",
    TITLE_RULE,
    "",
    " `5 \"Father, you must help me, I need some gold!\"",
    " `0 The priest looks at you and says,`2 \"My son, let",
    "  me pray a minute to see if you are really in need.\"`0",
    "",
};
constexpr std::string_view kAskPrayed[] = {
    "`0",
    "",
    "",
};

constexpr std::string_view kHonestLines[] = {
    "   `$You Mean Your Honest?`0",
    TITLE_RULE,
    "",
    "  `5\"Father, I am in no need of gold\"`0, you say.",
    "`2  \"Thank you for being honest.  Please donate",
    "  some gold for other less fortunate warriors.\"`0",
    "",
};

constexpr std::string_view kConfessLines[] = {
    "   `$You Feel the Need to Confess`0",
    TITLE_RULE,
    "",
    "  You enter one of the confessionals and say,",
    "  `5\"Father, I have sinned, forgive me.\"",
    "`2  \"Please, Tell me your sins.\"`0",
    "  <------------------------------------------------>",
};
constexpr std::string_view kForgiven[] = {
    "",
    "`2  \"Go in peace, you will feel much better now!\"`0",
    "",
};

constexpr std::string_view kNoGoldToGive[] = {
    "",
    "`2  \"You don't have any gold to give!\"`0",
    "",
};
constexpr std::string_view kOfferingLines[] = {
    "   `$Offering to the Poor`0",
    TITLE_RULE,
    "",
    "  You walk over to the table with the big pot.",
    "`2  \"So, you would like to give to the poor,",
};
constexpr std::string_view kOfferingQuestion[] = {
    "  How much would you like to give?\"",
    "",
};
constexpr std::string_view kGiveTooMuch[] = {
    "",
    "`2  \"Please, give only what you have.\"`0",
    "",
};
constexpr std::string_view kGiveNothing[] = {
    "",
    "`2  \"You have to give something.\"`0",
    "",
};

constexpr std::string_view kStealLines[] = {
    " ",
    "  ",
    "  So, you think your slick!! ",
    "  You sneak over to the poor pot and",
    "  dip your greedy little paws into it.",
};

constexpr std::string_view kTriesExhaustedLines[] = {
    "",
    "`#  Sorry, only one try a day!",
    "",
};

Scene PotEmptyAnswer() {
  door::DoorWriteLn("`2  \"Sorry, The poor pot is empty!  Please donate.\"");
  door::DoorWriteLn("");
  door::DoorWriteLn("  ");
  door::PressAnyKey();
  door::DoorWriteLn("`0");
  return Scene::kHall;
}

Scene NotInNeedAnswer() {
  door::DoorWriteLn("`2  \"You are not in need of any gold at this time.\"`0");
  door::DoorWriteLn("");
  door::DoorWrite("  ");
  door::PressAnyKey();
  door::DoorWrite("`0");
  return Scene::kHall;
}

// One draw decides whether the priest finds the caller in need: nearly
// always with nothing on hand or in the bank, rarely for those of high
// standing, seldom for the rest.
bool InNeed() {
  constexpr std::int32_t kRefusedPenniless = 6;  // the one draw of 10 that refuses the penniless
  constexpr std::int32_t kGranted = 17;          // the one draw of 80 or 20 that grants the rest
  const door::PlayerRecord& p = door::playerRecord;
  if (p.gold() == 0 && p.bank() == 0) return platform::Random(10) != kRefusedPenniless;
  if (p.standing() >= 4) return platform::Random(80) == kGranted;
  return platform::Random(20) == kGranted;
}

}  // namespace

Scene TriesExhausted() {
  door::DoorClearScreen();
  WriteLines(kTriesExhaustedLines);
  Pause();
  return Scene::kHall;
}

Scene HallMenu(ChurchVisit& visit, bool firstForm) {
  door::DoorClearScreen();
  WriteLines(kHallTitle);
  if (firstForm) {
    WriteLines(kHallIntro);
  } else {
    WriteLines(kHallAgain);
  }
  WriteLines(kHallChoices);
  std::uint8_t key = PromptKey(visit);
  // The orc may turn up whatever was pressed; the key is then dropped.
  if (platform::Random(40) == EVENT_ROLL) return Scene::kUltraEvent;
  Scene same = firstForm ? Scene::kHallFirst : Scene::kHall;
  switch (key) {
    case 'S':
    case 's': return Scene::kAltar;
    case 'C':
    case 'c': return Confess(visit);
    case 'G':
    case 'g': return GiveToPoor(visit);
    case 'L':
    case 'l': return Scene::kCandle;
    case 'T':
    case 't': return Scene::kLeaveHall;
    // Not on the menu.
    case 'R':
    case 'r': return StealFromPot(visit);
    case 'F':
    case 'f': return firstForm ? same : Scene::kUltraEvent;
    default: return same;
  }
}

Scene Altar(ChurchVisit& visit) {
  // The try counts on S, whatever the caller does at the altar.
  if (!TryAllowed(visit.altarTries)) return TriesExhausted();
  for (;;) {
    door::DoorClearScreen();
    WriteLines(kAltarLines);
    std::uint8_t key = PromptKey(visit);
    if (platform::Random(80) == EVENT_ROLL) return Scene::kUltraEvent;
    switch (key) {
      case 'A':
      case 'a': return AskForGold(visit);
      case 'B':
      case 'b': return BeHonest();
      default: break;  // the altar again, with no new try counted
    }
  }
}

Scene AskForGold(ChurchVisit& visit) {
  door::DoorClearScreen();
  WriteLines(kAskLines);
  platform::Delay(3000);
  WriteLines(kAskPrayed);
  if (!InNeed()) return NotInNeedAnswer();

  door::DoorWriteLn(" `2\"You truely are in need of some gold.  Let me help you.");
  visit.pot = ReadPot();
  if (visit.pot <= 0) return PotEmptyAnswer();
  door::DoorWrite("  The poor pot has`0 ");
  door::DoorWriteNumber(visit.pot);
  door::DoorWriteLn("`2 gold pieces in it.  How much");
  door::DoorWriteLn("  do you need?  Remember, others need gold too!\"");
  door::DoorWrite("`5  I want... ");
  std::int32_t amount = 0;
  door::DoorReadLong(amount);

  // Other nodes may have given or taken while the caller typed: the amount
  // is checked against the pot as it is now, and the pot and the caller's
  // gold change together under the lock, before the caller's next key.
  bool granted = false;
  {
    SharedFilesLock lock;
    visit.pot = ReadPot();
    granted = amount >= 0 && amount <= visit.pot;
    if (granted) {
      WritePot(visit.pot - amount);
      door::PlayerRecord& p = door::playerRecord;
      p.SetGold(Add32(p.gold(), amount));
    }
  }
  if (!granted) return NotInNeedAnswer();
  door::DoorWriteLn("");
  door::DoorWrite("  `2\"You now have`0 ");
  door::DoorWriteNumber(door::playerRecord.gold());
  door::DoorWriteLn("`2 gold pieces.");
  Pause();
  return Scene::kHall;
}

Scene BeHonest() {
  door::DoorClearScreen();
  WriteLines(kHonestLines);
  Pause();
  return Scene::kHall;
}

Scene Confess(ChurchVisit& visit) {
  if (!TryAllowed(visit.confessTries)) return TriesExhausted();
  door::DoorClearScreen();
  WriteLines(kConfessLines);
  door::DoorWrite(" `@ ");
  platform::String255 sins;
  door::DoorReadLine(sins);

  std::string who = "  " + std::string(door::playerRecord.name()) +
                    "`2 confessed to the priest in MurkVale Church...`@";
  std::string what = "    " + sins.str();
  AppendNewsLines({who, what, NEWS_SEPARATOR});

  // Forgiven, healed: the hit points come back as the caller is told, so a
  // visit cut short at the pause keeps them.
  door::playerRecord.SetHitPoints(door::playerRecord.hitMax());
  WriteLines(kForgiven);
  Pause();
  return Scene::kHall;
}

Scene GiveToPoor(ChurchVisit& visit) {
  door::PlayerRecord& p = door::playerRecord;
  for (;;) {
    // A caller whose gold is below zero has nothing to give either; asking
    // would only refuse every amount and never let the caller out.
    if (p.gold() <= 0) {
      WriteLines(kNoGoldToGive);
      Pause();
      return Scene::kHall;
    }
    door::DoorClearScreen();
    WriteLines(kOfferingLines);
    door::DoorWrite("  You have`0 ");
    door::DoorWriteNumber(p.gold());
    door::DoorWriteLn("`2 gold pieces.");
    WriteLines(kOfferingQuestion);
    door::DoorWrite("`5  I'll give... ");
    std::int32_t amount = 0;
    door::DoorReadLong(amount);

    if (amount < 0 || amount > p.gold()) {
      WriteLines(kGiveTooMuch);
      Pause();
      continue;
    }
    if (amount == 0) {
      WriteLines(kGiveNothing);
      Pause();
      continue;
    }
    {
      // The gift leaves the caller's hand as it reaches the pot, so a visit
      // cut short at the next key can neither lose it nor count it twice.
      SharedFilesLock lock;
      visit.pot = Add32(ReadPot(), amount);
      WritePot(visit.pot);
      p.SetGold(p.gold() - amount);
    }
    door::DoorWriteLn("");
    door::DoorWrite("`2  \"The Poor Pot now has`0 ");
    door::DoorWriteNumber(visit.pot);
    door::DoorWriteLn("`2 Gold Pieces, Thank you.\"`0");
    door::DoorWriteLn("");
    door::DoorWriteLn("  ");
    door::PressAnyKey();
    door::DoorWriteLn("`0");
    return Scene::kHall;
  }
}

Scene StealFromPot(ChurchVisit& visit) {
  if (!TryAllowed(visit.stealTries)) return TriesExhausted();
  door::DoorClearScreen();
  WriteLines(kStealLines);
  std::int32_t taken = 0;
  {
    SharedFilesLock lock;
    visit.pot = ReadPot();
    // A pot at or below zero has nothing in it to take.
    if (visit.pot > 0) {
      taken = platform::Random(visit.pot);
      door::PlayerRecord& p = door::playerRecord;
      p.SetGold(Add32(p.gold(), taken));
      WritePot(visit.pot - taken);
    }
  }
  if (visit.pot <= 0) return PotEmptyAnswer();
  // The news is told as the gold changes hands: a visit cut short on the
  // screen that follows (the caller hanging up at the pause) keeps the
  // theft, so it must not lose the entry.
  AppendNewsLines({"  `$" + std::string(door::playerRecord.name()) +
                       " `0stole money from the poor pot in `4M`8urk`4V`8ale `4C`8hurch`0!",
                   NEWS_SEPARATOR});
  door::DoorWrite("  You come up with `$");
  door::DoorWriteNumber(taken);
  door::DoorWriteLn("`0 gold pieces!");
  door::DoorWriteLn(" ");
  door::DoorWriteLn(" ");
  Pause();
  return Scene::kHall;
}

}  // namespace church
