// The candle table, the priest's prayers and the bank counter beside them.
#include <string>

#include "church/church_files.h"
#include "church/shared_files.h"
#include "church/visit.h"
#include "door/input.h"
#include "door/line_input.h"
#include "door/output.h"
#include "door/player_record.h"
#include "platform/random.h"

namespace church {

namespace {

// What a candle costs; the gold goes to the poor pot.
constexpr std::int32_t CANDLE_PRICE = 10000;

constexpr std::string_view kCandleLines[] = {
    "   `$Lighting A Candle`0",
    TITLE_RULE,
    "",
    "  You walk over to the table with all the candles.",
    "  It cost 10,000 gold pieces to light a candle.",
    "  The gold goes in the Poor Pot for the poor people.",
};
constexpr std::string_view kCandleChoices[] = {
    "", "      (`$L`0)ight a Candle", "      (`$V`0)isit bank", "      (`$N`0)evermind", "",
};
constexpr std::string_view kCandleTooPoor[] = {
    "", "", "`2  \"Sorry, you don't have 10,000 gold pieces", "  Visit the bank and come back.\"",
    "",
};

constexpr std::string_view kPrayerTitle[] = {
    "   `$Lighting A Candle`0",
    TITLE_RULE,
    "",
    "  You pay the 10,000 gold pieces and light a candle.",
    "",
};
constexpr std::string_view kPrayerChoices[] = {
    "`2 Gold pieces in it, Thank you.",
    "  For lighting the candle, I will pray for you.  What would",
    "  you like me to pray for?\"`0",
    "",
    "      (`$1`0) Charm",
    "      (`$2`0) Defense",
    "      (`$3`0) Strength",
    "      (`$4`0) Experiance",
    "      (`$5`0) Hit Points",
    "",
};

// The five prayers: the draw the gain comes from, the priest's words, the
// unit, and the statistic raised.
enum class Stat { kCharm, kDefense, kStrength, kExperience, kHitPoints };
struct Prayer {
  std::int32_t draw;
  std::string_view firstLine;
  std::string_view unitLine;
  Stat stat;
};
constexpr Prayer kPrayers[] = {
    {10, "`2  \"You are worthy of my prayers.", "`2 Charm points.", Stat::kCharm},
    {1080, "`2  \"Thank you for your donation.", "`2 Defense points.", Stat::kDefense},
    {1080, "`2  \"You are worthy of my prayers.", "`2 Strength points.", Stat::kStrength},
    {10000, "`2  \"You are truely a special warrior.", "`2 Experience points.", Stat::kExperience},
    {80, "`2  \"For your contribution, I thank you.", "`2 Hit points.", Stat::kHitPoints},
};

constexpr std::string_view kBankLines[] = {
    "`$   MurkVale's Bank`0",
    TITLE_RULE,
    "  You walk on into the bank looking for a quick withdraw.",
    "  The girl behind the counter speaks.",
    " `2 \"What can I do for you today, sir?\"`0",
    "",
    "      (`$W`0)ithdraw some gold",
    "      (`$D`0)eposit some gold",
    "      (`$A`0)ll done.",
    "",
};
constexpr std::string_view kAllOfIt = " `% 1`2 for all of it.`0";
constexpr std::string_view kWithdrawQuestion = "  `2And just how much would you like to withdraw?";
constexpr std::string_view kDepositQuestion = "  `2And just how much do you want to deposit?";
constexpr std::string_view kBigDummy = "`0  You big dummy!  You don't have that much gold!`0";

void RaiseStat(Stat stat, std::int32_t gain) {
  door::PlayerRecord& p = door::playerRecord;
  switch (stat) {
    case Stat::kCharm: p.SetCharm(Add16(p.charm(), gain)); break;
    case Stat::kDefense: p.SetDefense(Add16(p.defense(), gain)); break;
    case Stat::kStrength: p.SetStrength(Add16(p.strength(), gain)); break;
    case Stat::kExperience: p.SetExperience(Add32(p.experience(), gain)); break;
    case Stat::kHitPoints: p.SetHitPoints(Add16(p.hitPoints(), gain)); break;
  }
}

// Moves gold from one balance to the other: 1 moves all of it; an amount
// above what the source holds, or below zero, is refused and the question
// comes again at once.
void MoveGold(bool withdraw) {
  door::PlayerRecord& p = door::playerRecord;
  for (;;) {
    door::DoorWriteLn("");
    door::DoorWriteLn("");
    door::DoorWriteLn(withdraw ? kWithdrawQuestion : kDepositQuestion);
    door::DoorWriteLn(kAllOfIt);
    door::DoorWriteLn("");
    CallerPrompt();
    std::int32_t amount = 0;
    door::DoorReadLong(amount);

    std::int32_t from = withdraw ? p.bank() : p.gold();
    std::int32_t to = withdraw ? p.gold() : p.bank();
    if (amount == 1) {
      to = Add32(to, from);
      from = 0;
    } else if (amount < 0 || amount > from) {
      door::DoorClearScreen();
      door::DoorWriteLn("");
      door::DoorWriteLn(kBigDummy);
      continue;
    } else {
      from -= amount;
      to = Add32(to, amount);
    }
    p.SetBank(withdraw ? from : to);
    p.SetGold(withdraw ? to : from);
    return;
  }
}

// The prayer screen, shown until a choice from 1 to 5 is typed.
int PrayerChoice(std::int32_t balance) {
  for (;;) {
    door::DoorClearScreen();
    WriteLines(kPrayerTitle);
    door::DoorWrite(" `2 \"The Poor Pot now has`0 ");
    door::DoorWriteNumber(balance);
    WriteLines(kPrayerChoices);  // the first line ends the balance's line
    CallerPrompt();
    std::int16_t choice = 0;
    door::DoorReadInt(choice);
    if (choice >= 1 && choice <= 5) return choice;
  }
}

}  // namespace

Scene CandleScreen(ChurchVisit& visit) {
  door::DoorClearScreen();
  WriteLines(kCandleLines);
  door::DoorWrite("  You have `2");
  door::DoorWriteNumber(door::playerRecord.gold());
  door::DoorWrite("`0");
  door::DoorWriteLn(" gold pieces.");
  WriteLines(kCandleChoices);
  switch (PromptKey(visit)) {
    case 'L':
    case 'l': return LightCandle(visit);
    case 'V':
    case 'v': return Scene::kBank;
    case 'N':
    case 'n': return Scene::kHall;
    default: return Scene::kCandle;
  }
}

Scene LightCandle(ChurchVisit& visit) {
  door::PlayerRecord& p = door::playerRecord;
  // Lacking the gold uses up no try.
  if (p.gold() < CANDLE_PRICE) {
    WriteLines(kCandleTooPoor);
    Pause();
    return Scene::kCandle;
  }
  if (!TryAllowed(visit.candleTries)) return TriesExhausted();
  {
    // Paid once, here, whatever the caller picks next.
    SharedFilesLock lock;
    visit.pot = Add32(ReadPot(), CANDLE_PRICE);
    WritePot(visit.pot);
    p.SetGold(p.gold() - CANDLE_PRICE);
  }
  return Pray(PrayerChoice(visit.pot));
}

Scene Pray(int choice) {
  const Prayer& prayer = kPrayers[choice - 1];
  std::int32_t gain = platform::Random(prayer.draw);
  // The gain is the caller's as it is told: a visit cut short on this
  // screen (the caller hanging up at the pause) keeps it.
  RaiseStat(prayer.stat, gain);
  door::DoorClearScreen();
  door::DoorWriteLn("");
  door::DoorWriteLn("");
  door::DoorWriteLn(prayer.firstLine);
  door::DoorWrite("  I will grant you`0 ");
  door::DoorWriteNumber(gain);
  door::DoorWriteLn(prayer.unitLine);
  door::DoorWriteLn("");
  Pause();
  return Scene::kHall;
}

Scene BankCounter(ChurchVisit& visit) {
  const door::PlayerRecord& p = door::playerRecord;
  door::DoorClearScreen();
  WriteLines(kBankLines);
  door::DoorWrite("  You have`2 ");
  door::DoorWriteNumber(p.gold());
  door::DoorWriteLn("`0 on hand.");
  door::DoorWrite("  You have`2 ");
  door::DoorWriteNumber(p.bank());
  door::DoorWriteLn("`0 in the bank.");
  door::DoorWriteLn("");
  switch (PromptKey(visit)) {
    case 'W':
    case 'w': MoveGold(true); return Scene::kBank;
    case 'D':
    case 'd': MoveGold(false); return Scene::kBank;
    case 'A':
    case 'a': return Scene::kCandle;
    default: return Scene::kBank;
  }
}

}  // namespace church
