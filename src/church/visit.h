// What the church's screens share: the state of one visit, the scenes the
// visit moves through, and the small pieces every screen is made of.
//
// The visit is a loop over scenes: each screen function shows its screen,
// takes the caller's answer and returns the scene that comes next, so a long
// visit never deepens the stack.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace church {

// The state of one run, made when RunChurch starts.
struct ChurchVisit {
  std::int16_t altarTries = 1;
  std::int16_t confessTries = 1;
  std::int16_t candleTries = 1;
  std::int16_t stealTries = 1;
  std::uint8_t key = 0;          // the last key read from the caller
  std::int32_t todayStamp = 0;   // today's date stamp
  std::int32_t ledgerStamp = 0;  // the stamp found on the ledger's first line
  std::int32_t pot = 0;          // the last poor-pot balance read
};

enum class Scene {
  kEntrance,
  kDailyCheck,
  kHallFirst,  // the hall as first seen, right after entering
  kHall,       // the hall's second form, after every action
  kAltar,
  kCandle,
  kBank,
  kUltraEvent,
  kTurnBack,    // exit 1: T at the entrance
  kTurnedAway,  // exit 2: already in today's ledger
  kRanAway,     // exit 3: ran from the orc
  kLeaveHall,   // exit 4: T in the hall
  kEnded,       // exit 5 and the end of every other exit
};

// The draw that starts the orc encounter: a draw of 40 in the hall or of 80
// at the altar equal to this.
inline constexpr std::int32_t EVENT_ROLL = 17;

// The line under the title of most screens (43 characters).
inline constexpr std::string_view TITLE_RULE = "-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-";

// Additions in the width of the record's fields, wrapping as those fields
// do rather than overflowing.
inline std::int32_t Add32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int16_t Add16(std::int16_t a, std::int32_t b) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(a) + static_cast<std::uint16_t>(b));
}

// The try rule, the same for every counted kind of attempt: the attempt
// adds 1 to its counter and is refused once the counter is above 2, so each
// kind succeeds once a run. The counter stops at 3, so that no number of
// refused attempts can wrap it round to a fresh try.
bool TryAllowed(std::int16_t& counter);

// Writes each line with DoorWriteLn.
void WriteLines(std::span<const std::string_view> lines);
// "  What will it be " and the caller's name from the drop file, then " ?".
void CallerPrompt();
// The prompt and one key, kept in the visit.
std::uint8_t PromptKey(ChurchVisit& visit);
// "  ", the press-any-key prompt, and "`0" with a line end.
void Pause();

// Notes that the caller has been told the church's books failed (a move
// of gold undone), so the stop that follows tells the caller nothing more.
void CallerToldOfFiles();

struct SharedFilesBusy;
// The answer when the shared files' lock could not be had in time: the
// caller is told that nothing was changed, the sysop which process held the
// lock; after a pause the visit goes on at next.
Scene SharedFilesBusyAnswer(const SharedFilesBusy& busy, Scene next);

// The screens. Each returns the scene that follows it.
Scene EntranceScreen(ChurchVisit& visit);
Scene DailyCheck(ChurchVisit& visit);
Scene ExitScreen(Scene exit);
Scene HallMenu(ChurchVisit& visit, bool firstForm);
Scene Altar(ChurchVisit& visit);
Scene AskForGold(ChurchVisit& visit);
Scene BeHonest();
Scene Confess(ChurchVisit& visit);
Scene GiveToPoor(ChurchVisit& visit);
Scene StealFromPot(ChurchVisit& visit);
Scene TriesExhausted();
Scene CandleScreen(ChurchVisit& visit);
Scene LightCandle(ChurchVisit& visit);
Scene Pray(int choice);
Scene BankCounter(ChurchVisit& visit);
Scene UltraEvent(ChurchVisit& visit);

}  // namespace church
