#include "church/church.h"

#include <string>

#include "church/church_files.h"
#include "church/place.h"
#include "church/shared_files.h"
#include "church/visit.h"
#include "comms/port_layer.h"
#include "door/door_run.h"
#include "door/door_state.h"
#include "door/drop_file.h"
#include "door/input.h"
#include "door/local_screen.h"
#include "door/output.h"
#include "door/player_record.h"
#include "door/watch.h"
#include "platform/exit_chain.h"
#include "platform/random.h"
#include "platform/short_string.h"
#include "platform/wait.h"

namespace church {

namespace {

constexpr std::string_view kProgramName = "MurkVale Church";
constexpr std::string_view kProgramVersion = "1.0";

// What leaving through the hall adds to defense.
constexpr std::int16_t LEAVE_DEFENSE_BONUS = 100;

// The first line is followed by the version.
constexpr std::string_view kEntranceTitle = "`4  MurkVale Church`0  Ver";
constexpr std::string_view kEntranceLines[] = {
    "`0-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-",
    "  You are wondering through the forest one day when you find",
    "  a path that has weeds grown over it.  You follow this path",
    "  for quite a ways when you stumble upon an old building.  As",
    "  you walk up to the building, you notice a sign hanging above",
    "  the door.  The sign reads \"`@M`8urk`@V`8ale `@C`8hurch`0.\" ",
    "`0",
    "      (`$E`0)nter `4MurkVale Church`0.",
    "      (`$T`0)urn and go back to town!",
    "",
};

constexpr std::string_view kTurnBackLines[] = {
    "  `0Your option to `2NOT`0 enter the church may be a wise one!",
    "  You turn back south and head back home.",
    "",
};
constexpr std::string_view kTurnedAwayLines[] = {
    "  `0You are much too evil to enter the Church more then once",
    "  a day.  Even a priest needs a rest! Come back tomorrow!",
    "",
};
constexpr std::string_view kRanAwayLines[] = {
    "  `0You run like a chicken, right out the doors and back ",
    "  to town.  You live to fight another day!",
    "",
};
constexpr std::string_view kLeaveHallLines[] = {
    "  `0You head out the tall church doors into the dim",
    "  sunlight and wonder if this visit to the church",
    "  will have any lasting affect on you.  Oh well,",
    "  it was worth the try.  Back to town you go!!",
    "",
};

// Leaving through the hall toughens the caller and clears one of two
// fields of the host game's record; no message says so.
void LeavingEffects() {
  door::PlayerRecord& p = door::playerRecord;
  p.SetDefense(Add16(p.defense(), LEAVE_DEFENSE_BONUS));
  if (p.leaveResetSelector() == 0) {
    p.SetLeaveResetWord(0);
  } else {
    p.SetLeaveResetFlag(0);
  }
}

Scene NextScene(ChurchVisit& visit, Scene scene) {
  switch (scene) {
    case Scene::kEntrance: return EntranceScreen(visit);
    case Scene::kDailyCheck: return DailyCheck(visit);
    case Scene::kHallFirst: return HallMenu(visit, true);
    case Scene::kHall: return HallMenu(visit, false);
    case Scene::kAltar: return Altar(visit);
    case Scene::kCandle: return CandleScreen(visit);
    case Scene::kBank: return BankCounter(visit);
    case Scene::kUltraEvent: return UltraEvent(visit);
    case Scene::kTurnBack:
    case Scene::kTurnedAway:
    case Scene::kRanAway:
    case Scene::kLeaveHall: return ExitScreen(scene);
    case Scene::kEnded: return Scene::kEnded;
  }
  return Scene::kEnded;
}

// Set once the caller has been told that the church's books failed, so
// that the stop that follows adds no second word.
bool callerToldOfFiles = false;

constexpr std::string_view kChurchClosedLines[] = {
    "",
    "`#  The church cannot be entered right now.  Please come back later.",
};

// The line a caller gets before the line is handed back when the church's
// own files stop the visit (a file missing, a directory the door may not
// write), where the sysop alone sees the report. Only while the caller is
// there: a stop on the way (the line gone, the time up) leaves the first
// stop as the one that counts.
void TellCallerChurchClosed() {
  if (callerToldOfFiles) return;
  callerToldOfFiles = true;
  const door::DoorState& d = door::doorState;
  if (!d.localMode && (d.doorPort == nullptr || !comms::PortCarrier(d.doorPort))) return;
  try {
    WriteLines(kChurchClosedLines);
  } catch (const platform::ProgramStop&) {
  }
}

}  // namespace

bool TryAllowed(std::int16_t& counter) {
  if (counter <= 2) ++counter;
  return counter <= 2;
}

void WriteLines(std::span<const std::string_view> lines) {
  for (std::string_view line : lines) door::DoorWriteLn(line);
}

void CallerPrompt() {
  door::DoorWrite("  What will it be `1");
  door::DoorWrite(door::dropInfo.displayName);
  door::DoorWrite("`0 ?");
}

std::uint8_t PromptKey(ChurchVisit& visit) {
  CallerPrompt();
  visit.key = door::DoorGetKey();
  return visit.key;
}

void Pause() {
  door::DoorWrite("  ");
  door::PressAnyKey();
  door::DoorWriteLn("`0");
}

Scene SharedFilesBusyAnswer(const SharedFilesBusy& busy, Scene next) {
  static constexpr std::string_view kBusyLines[] = {
      "",
      "`#  The church's books are in use on another node and could not",
      "`#  be opened in time.  Nothing was changed; please try again.",
      "",
  };
  WriteLines(kBusyLines);
  // The caller hears the same for a working file that was refused; the
  // sysop learns which it was, and why.
  std::string note = busy.refused;
  if (note.empty()) {
    note =
        std::string(kLockFileName) + " was not had within " + std::to_string(busy.waitedMs) + " ms";
    if (busy.holder > 0) note += " (held by process " + std::to_string(busy.holder) + ")";
  }
  door::LocalWriteLn(note + ": the caller's step was dropped.");
  Pause();
  return next;
}

Scene EntranceScreen(ChurchVisit& visit) {
  door::DoorClearScreen();
  platform::String255 title(kEntranceTitle);
  title += door::doorState.programVersion.view();
  door::DoorWriteLn(title);
  WriteLines(kEntranceLines);
  switch (PromptKey(visit)) {
    case 'E':
    case 'e': return Scene::kDailyCheck;
    case 'T':
    case 't': return Scene::kTurnBack;
    // Not on the screen: the orc, before and without the daily check.
    case 'F':
    case 'f': return Scene::kUltraEvent;
    default: return Scene::kEntrance;
  }
}

Scene DailyCheck(ChurchVisit& visit) {
  std::string_view name = door::playerRecord.name();
  bool listed = false;
  try {
    // One lock hold from the date stamp to the new ledger line, so two
    // nodes entering at the same moment cannot both find the name missing,
    // and a new day's ledger and refill happen once.
    SharedFilesLock lock;
    visit.todayStamp = MakeDateStamp();
    visit.ledgerStamp = ReadLedgerStamp();
    if (visit.ledgerStamp != visit.todayStamp) {
      // The refill comes before the new stamp: a door stopped or killed
      // between the two leaves the old stamp, so the next visit starts the
      // day again (a refilled pot is then positive and left alone). The
      // other way round the day would begin with its pot never refilled.
      visit.pot = ReadPot();
      // A positive balance carries over untouched; only an empty pot (or
      // one driven below zero) is refilled.
      if (visit.pot <= 0) RefillPot();
      StartLedger(visit.todayStamp);
    }
    listed = LedgerHasName(name);
    if (!listed) AddToLedger(name);
  } catch (const SharedFilesBusy& busy) {
    return SharedFilesBusyAnswer(busy, Scene::kEntrance);
  }
  return listed ? Scene::kTurnedAway : Scene::kHallFirst;
}

Scene ExitScreen(Scene exit) {
  door::DoorClearScreen();
  switch (exit) {
    case Scene::kTurnBack: WriteLines(kTurnBackLines); break;
    case Scene::kTurnedAway:
      WriteLines(kTurnedAwayLines);
      platform::Delay(1000);
      break;
    case Scene::kRanAway:
      WriteLines(kRanAwayLines);
      platform::Delay(1000);
      break;
    default: WriteLines(kLeaveHallLines); break;
  }
  door::DoorWrite("  ");
  door::PressAnyKey();
  if (exit == Scene::kLeaveHall) LeavingEffects();
  return Scene::kEnded;
}

void CallerToldOfFiles() {
  callerToldOfFiles = true;
}

void RunChurch() {
  platform::Randomize();
  door::doorState.programName = kProgramName;
  door::doorState.programVersion = kProgramVersion;
  callerToldOfFiles = false;
  door::DoorStart();
  door::LoadPlayer();
  ChurchVisit visit;
  Scene scene = Scene::kEntrance;
  try {
    while (scene != Scene::kEnded) {
      door::WatchPlace(PlaceName(scene));
      scene = NextScene(visit, scene);
    }
  } catch (const platform::ProgramStop& stop) {
    // A runtime error: one of the church's files failed under a screen.
    if (stop.code != 0 && !platform::RuntimeErrorReport().empty()) TellCallerChurchClosed();
    throw;
  }
}

}  // namespace church
