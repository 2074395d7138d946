#include "door/input.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <deque>
#include <string>

#include "comms/port_layer.h"
#include "comms/tick_timer.h"
#include "door/caller_keys.h"
#include "door/chat.h"
#include "door/door_run.h"
#include "door/door_state.h"
#include "door/drop_file.h"
#include "door/local_screen.h"
#include "door/node_log.h"
#include "door/number_conversion.h"
#include "door/output.h"
#include "door/player_record.h"
#include "door/terminal_choice.h"
#include "door/watch.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "platform/exit_chain.h"
#include "platform/keyboard.h"
#include "platform/text_screen.h"
#include "platform/wait.h"

namespace door {

namespace {

constexpr char kSeparator = 0x10;  // ► in code page 437
constexpr std::uint8_t kClockAttr = 0x5E;
constexpr int kClockColumn = 70;
constexpr int kStatusRow = 25;
// The status row is written with the console's text output; its 80th
// column is left alone so writing there never scrolls the screen.
constexpr std::size_t kStatusWidth = 79;

// The signal that asked for the end (SIGTERM, SIGHUP, SIGINT, SIGQUIT), or
// 0; the first one counts.
volatile std::sig_atomic_t hangupSignalled = 0;

void OnHangupSignal(int sig) {
  if (hangupSignalled == 0) hangupSignalled = sig;
  platform::WakeFromSignal();  // a wait in progress ends at once
}

// Plain keys the sysop typed while the door waited for something else
// (room on the line, the shared files' lock): kept, in order, for the next
// key read (in local mode they are the caller's own).
constexpr std::size_t kHeldKeys = 256;
std::deque<std::uint8_t> heldKeys;

// The caller's keys, decoded as they are taken from the port.
CallerKeyDecoder callerKeys;

bool LocalKeyWaiting() {
  return !heldKeys.empty() || platform::GetKeyboard().KeyPressed();
}

std::uint8_t NextLocalByte() {
  if (!heldKeys.empty()) {
    std::uint8_t k = heldKeys.front();
    heldKeys.pop_front();
    return k;
  }
  return platform::GetKeyboard().ReadKey();
}

// The three watchdog endings share their steps; only the message differs.
[[noreturn]] void EndVisit(const char* message) {
  SavePlayerOnAbort();
  playerLoaded = false;
  LocalWriteLn("");
  LocalWriteLn(message);
  LocalWriteLn("");
  platform::Delay(1000);
  platform::Halt(0);
}

std::string CallerLine() {
  const DoorState& s = doorState;
  std::string rest = std::string(" ") + kSeparator + s.programName.str() + " " +
                     s.programVersion.str() + " " + kSeparator + "Node " +
                     std::to_string(s.nodeNumber);
  rest += s.localMode ? std::string(" Local") : " " + std::to_string(dropInfo.baudRate);
  return rest;
}

std::string HelpLine() {
  const DoorState& s = doorState;
  std::string t = std::string("F1 Help ") + kSeparator + "F2 Chat " + kSeparator + "F7 +2 " +
                  kSeparator + "F8 -2 " + kSeparator + "F10 Kick Off";
  if (s.underDesqview) t += std::string(1, kSeparator) + "DV ";
  if (s.underOs2) t += std::string(1, kSeparator) + "OS/2 ";
  if (s.underWindows) t += std::string(1, kSeparator) + "WIN ";
  t += kSeparator;
  t += dropInfo.graphicsMode == 1 ? ".ASC" : ".ANS";
  t += std::string(" ") + kSeparator + s.driverName.str() + " ";
  // What the caller's terminal was taken to speak, and why: where that
  // would run into the clock, the why gives way, then the separator (the
  // driver's space still parts them).
  if (!s.localMode && !TerminalHelpText().empty()) {
    const std::size_t room = kClockColumn - 1;
    const std::string& terminal = TerminalHelpText();
    std::string part = kSeparator + terminal;
    if (t.size() + part.size() > room) part = kSeparator + terminal.substr(0, terminal.find(' '));
    if (t.size() + part.size() > room) part.erase(0, 1);
    t += part;
  }
  return t;
}

// Writes status text on row 25 without passing column 79.
void StatusWrite(platform::TextScreen& screen, const std::string& text) {
  std::size_t room = kStatusWidth - static_cast<std::size_t>(screen.WhereX() - 1);
  if (screen.WhereX() > static_cast<int>(kStatusWidth)) return;
  screen.Write(std::string_view(text).substr(0, room));
}

// The longest an idle wait sleeps. The tick count follows the wall clock,
// which can be set or jump (summer time): a wait measured on the monotonic
// clock looks at it again within a minute.
constexpr std::int32_t kLongestIdleTicks = 1092;  // 60 s

// The status clock is seen where a screen shows it: the sysop's terminal,
// or a watcher while one is connected. A clock nobody sees wakes nothing.
bool StatusClockSeen() {
  if (!doorState.statusEnabled) return false;
  if (platform::GetDisplay() != nullptr) return true;
  const platform::ScreenOffer* offer = WatchOffer();
  return offer != nullptr && offer->watcherCount() > 0;
}

// Ticks from now until the clock's text for the timer changes; 0 when it
// shows its last value already (the timer's end is then the next event).
std::int32_t TicksUntilClockChange(const comms::TickTimer& timer, std::int32_t now) {
  const std::int32_t left = comms::TimerRemainingTicksAt(timer, now);
  const std::int32_t shown = comms::TicksToSeconds(left);
  // A second is 18.2 ticks: the text changes within 19; the remaining
  // time stops at 0, and so does the text.
  for (std::int32_t k = 1; k <= left && k <= 40; ++k) {
    if (comms::TicksToSeconds(left - k) != shown) return k;
  }
  return 0;
}

// Ticks from now until the nearest thing an idle wait must wake for: a
// watchdog running out (the tick after its end: see TimerExpiredAt) or the
// status clock's next change where it is seen.
std::int32_t TicksUntilIdleWake() {
  const DoorState& s = doorState;
  const std::int32_t now = comms::CurrentTicks();
  std::int32_t ticks = kLongestIdleTicks;
  auto nearer = [&ticks](std::int32_t t) {
    if (t > 0 && t < ticks) ticks = t;
  };
  nearer(comms::TimerRemainingTicksAt(s.timeLimitTimer, now) + 1);
  if (!s.localMode) nearer(comms::TimerRemainingTicksAt(s.inactivityTimer, now) + 1);
  if (StatusClockSeen()) nearer(TicksUntilClockChange(s.timeLimitTimer, now));
  return ticks;
}

}  // namespace

namespace {
// DoorPollRemote reads the clock again at least this often.
constexpr int kPassesPerTickRead = 100;
int passesSinceTickRead = 0;
}  // namespace

bool HangupRequested() {
  return hangupSignalled != 0;
}
int HangupSignal() {
  return hangupSignalled;
}
void ClearHangupRequest() {
  hangupSignalled = 0;
  heldKeys.clear();
  callerKeys.Reset();
}

void SetCallerKeyHold(int ms) {
  callerKeys.SetHoldMs(ms);
}
void RequestHangup(int sig) {
  OnHangupSignal(sig);
}

void InstallHangupSignals() {
  platform::PrepareSignalWake();
  struct sigaction sa {};
  sa.sa_handler = OnHangupSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait in poll() ends at once
  // A BBS shutting down, a sysop's kill or script: every one of them ends
  // the visit the same way, with the record saved and the terminal back.
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaction(sig, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

void ServeSysopKeysWhileWaiting() {
  platform::Keyboard& kb = platform::GetKeyboard();
  while (kb.KeyPressed()) {
    std::uint8_t key = kb.ReadKey();
    if (key != 0) {
      if (heldKeys.size() < kHeldKeys) heldKeys.push_back(key);
      continue;
    }
    if (!kb.KeyPressed()) continue;  // a lone zero is no key
    std::uint8_t scan = kb.ReadKey();
    int number = scan - 0x3A;
    if (number == 1 || number == 7 || number == 8 || number == 10) {
      std::uint8_t ignored = 0;
      SysopFunctionKey(number, ignored);
    } else if (number == 2 && heldKeys.size() + 2 <= kHeldKeys) {
      // The chat needs the caller to read: it opens at the next key read.
      heldKeys.push_back(0);
      heldKeys.push_back(scan);
    }
  }
}

std::uint8_t DoorGetKey() {
  if (!doorState.localMode && comms::TimerExpired(doorState.inactivityTimer)) KeyboardTimeout();
  doorState.lineCount = 1;
  // A local key already waiting behind the one just read is left for the
  // next read rather than read over it: typed ahead, it would be lost.
  std::uint8_t key = 0;
  do {
    key = 0;
    WaitForKey(key);
  } while (key == 0);
  return key;
}

void WaitForKey(std::uint8_t& key) {
  DoorState& s = doorState;
  // The passes check the time at the held tick, read here and after every
  // wait of the loop (and at least every kPassesPerTickRead passes).
  comms::RefreshTick();
  comms::ClearTickDeadline();
  s.pollCount = 0;
  key = 0;
  s.keyFromRemote = false;
  s.keyEndedChat = false;
  // What was written before the wait (an echo, a prompt) leaves now, not
  // at the loop's first sleep.
  if (!s.localMode) {
    platform::PumpLines();
    FollowTerminalChoice();
  }
  do {
    std::uint8_t k = 0;
    if (!s.localMode && DoorPollRemote(k)) s.keyFromRemote = true;
    if (LocalKeyWaiting()) ReadLocalKey(k);
    if (k != 0) {
      key = k;
    } else if (s.pollCount % 100 == 99) {
      GiveUpTimeSlice();
      comms::RefreshTick();  // the checks below see the time the wait took
      if (!s.localMode) FollowTerminalChoice();
    }
    if (s.statusEnabled) {
      UpdateStatusLine();
      UpdateStatusClockHeld();
    }
    // Without the status line nothing else would count the passes.
    if (!s.statusEnabled && s.localMode) ++s.pollCount;
  } while (key == 0);
}

bool DoorPollRemote(std::uint8_t& ch) {
  DoorState& s = doorState;
  if (++passesSinceTickRead >= kPassesPerTickRead) {
    comms::RefreshTick();
    passesSinceTickRead = 0;
  }
  ++s.pollCount;
  if (s.statusEnabled) {
    UpdateStatusClockHeld();
    UpdateStatusLine();
  }
  // With the status line on, its check has just read the carrier (and
  // found it), nothing run since: this check has that reading.
  if ((!s.localMode && !s.statusEnabled && !comms::PortCarrier(s.doorPort)) || HangupRequested()) {
    CarrierDropped();
  }
  const bool timersDue = comms::TickDeadlineReached();
  if (timersDue && comms::TimerExpiredAt(s.timeLimitTimer, comms::HeldTicks())) {
    TimeLimitExceeded();
  }
  bool result = false;
  if (!s.localMode) {
    // A byte taken is the caller at work (a key of a sequence too); what the
    // church sees is a key once the decoder has one. The clock is read only
    // when a byte came or one is held.
    if (comms::PortCharReady(s.doorPort)) {
      std::uint8_t byte = 0;
      comms::PortGetChar(s.doorPort, byte);
      if (comms::PortError != 0) {
        LocalWriteLn("");
        LocalWrite("\r\n");
        LocalWriteLn("LineError");
        comms::PortFlushInput(s.doorPort);
      }
      callerKeys.Feed(byte, platform::GetClock().MonotonicMs());
      comms::TimerStart(s.inactivityTimer, s.inactivitySeconds);
    } else if (callerKeys.Holding()) {
      callerKeys.Tick(platform::GetClock().MonotonicMs());
    }
    CallerInput key;
    // A sequence is a key the church has no use for: taken, and no more.
    while (!result && callerKeys.TakeKey(key)) {
      if (key.sequence != CallerKey::kNone) continue;
      ch = key.byte;
      result = true;
    }
  }
  if (comms::TickDeadlineReached()) {
    if (!s.localMode && comms::TimerExpiredAt(s.inactivityTimer, comms::HeldTicks())) {
      KeyboardTimeout();
    }
    SetWatchdogDeadline();
  }
  return result;
}

void SetWatchdogDeadline() {
  const DoorState& s = doorState;
  const std::int32_t now = comms::HeldTicks();
  // A timer runs out at the tick after its end, so one beyond what remains.
  std::int32_t left = comms::TimerRemainingTicksAt(s.timeLimitTimer, now);
  if (!s.localMode) {
    std::int32_t inactive = comms::TimerRemainingTicksAt(s.inactivityTimer, now);
    if (inactive < left) left = inactive;
  }
  comms::SetTickDeadlineIn(left < comms::DAY_TICKS ? left + 1 : comms::DAY_TICKS);
}

void ReadLocalKey(std::uint8_t& key) {
  key = NextLocalByte();
  if (key == 0 && LocalKeyWaiting()) {
    std::uint8_t scan = NextLocalByte();
    key = 0;
    if (scan >= 0x3B && scan <= 0x44) SysopFunctionKey(scan - 0x3A, key);
  }
}

void SysopFunctionKey(int number, std::uint8_t& key) {
  DoorState& s = doorState;
  key = 0;
  switch (number) {
    case 1:  // F1: caller line / help line
      s.statusMode = static_cast<std::uint8_t>(s.statusMode + 1);
      if (s.statusMode > 2) s.statusMode = 1;
      s.pollCount = 0;
      s.statusRedraw = true;
      UpdateStatusLine();
      break;
    case 2:  // F2: chat, never inside a chat
      if (!s.inChat) {
        s.inChat = true;
        SysopChat();
        s.inChat = false;
        key = 3;
        s.keyEndedChat = true;
      }
      break;
    case 7: AdjustTimeLeft(120); break;
    case 8: AdjustTimeLeft(-120); break;
    case 10: KickOff();
    default: break;
  }
}

void AdjustTimeLeft(std::int32_t seconds) {
  std::int32_t r = comms::TimerRemainingSeconds(doorState.timeLimitTimer) + seconds;
  comms::TimerStart(doorState.timeLimitTimer, r);
}

void KickOff() {
  NodeLogKickedOff();
  // The goodbye goes out as far as the line takes it; a caller who stopped
  // reading must not keep the sysop's F10 waiting.
  doorState.dropUnsendable = true;
  DoorWriteLn("");
  DoorWriteLn("Returning TO BBS, please stAND-by....");
  platform::Halt(0);
}

void TimeLimitExceeded() {
  EndVisit("(*** Time limit exceeded ***)");
}
void CarrierDropped() {
  EndVisit("Carrier Dropped, returning TO BBS.");
}
void KeyboardTimeout() {
  EndVisit("Keyboard Timeout!");
}

namespace {
void StatusLineStep(bool readCarrier);
void DrawStatusLine();
}  // namespace

void UpdateStatusLine() {
  StatusLineStep(true);
}

void UpdateStatusLineCarrierRead() {
  StatusLineStep(false);
}

namespace {
// readCarrier: false when the carrier was read (and found) just before,
// with nothing run since.
void StatusLineStep(bool readCarrier) {
  DoorState& s = doorState;
  ++s.pollCount;
  if (comms::TickDeadlineReached() && comms::TimerExpiredAt(s.timeLimitTimer, comms::HeldTicks())) {
    TimeLimitExceeded();
  }
  if ((!s.localMode && readCarrier && !comms::PortCarrier(s.doorPort)) || HangupRequested()) {
    CarrierDropped();
  }
  if (s.pollCount > 1000) s.pollCount = 0;
  if (s.pollCount == 1) DrawStatusLine();
}

// The status line's turn (once in 1001 polls): kept out of the checks'
// way, which run for every character.
[[gnu::noinline]] void DrawStatusLine() {
  DoorState& s = doorState;
  platform::TextScreen& screen = platform::Screen();
  int column = screen.WhereX();
  int row = screen.WhereY();
  std::int16_t foreground = s.currentForeground;
  std::int16_t background = s.currentBackground;
  SetLocalForeground(s.statusForeground);
  SetLocalBackground(s.statusBackground);
  const bool redraw = s.statusRedraw;
  if (redraw) {
    s.statusRedraw = false;
    screen.SetWindow(1, 1, 80, 25);
    screen.GotoXY(1, kStatusRow);
    screen.ClrEol();
    if (s.statusMode == 1) {
      SetLocalForeground(15);
      StatusWrite(screen, dropInfo.firstName.str() + " " + dropInfo.lastName.str());
      SetLocalForeground(s.statusForeground);
      StatusWrite(screen, CallerLine());
    } else {
      StatusWrite(screen, HelpLine());
    }
  }
  SetLocalForeground(foreground);
  SetLocalBackground(background);
  screen.SetWindow(1, 1, 80, 24);
  screen.GotoXY(column, row);
  if (redraw) {
    // The row was cleared, clock and all: the clock goes back with the
    // text, not when its seconds next change.
    s.lastClockText.Clear();
    s.clockCountdown = 0;
    UpdateStatusClock();
  }
}

// The tick count and the timer the status clock's text was last worked out
// from.
std::int32_t clockLastNow = -1;
comms::TickTimer clockLastTimer{};
}  // namespace

bool StatusClockCurrent(std::int32_t now) {
  const DoorState& s = doorState;
  return now == clockLastNow && clockLastTimer.startTick == s.timeLimitTimer.startTick &&
         clockLastTimer.endTick == s.timeLimitTimer.endTick && !s.lastClockText.empty();
}

namespace {
void ShowStatusClock(std::int32_t now);

void StatusClockStep(bool held) {
  DoorState& s = doorState;
  if (s.clockCountdown > 0) {
    --s.clockCountdown;
    return;
  }
  // The text depends only on the tick count and the timer: while neither
  // moved it is the text already compared, so the work is skipped. This
  // runs for every character written (with the held tick there).
  std::int32_t now = held ? comms::HeldTicks() : comms::CurrentTicks();
  if (StatusClockCurrent(now)) return;
  ShowStatusClock(now);
}

// The clock's text worked out for the tick count now (and the timer as it
// is), and shown when it changed: kept out of the way of the checks above.
[[gnu::noinline]] void ShowStatusClock(std::int32_t now) {
  DoorState& s = doorState;
  clockLastNow = now;
  clockLastTimer = s.timeLimitTimer;

  std::int32_t left = comms::TicksToSeconds(comms::TimerRemainingTicksAt(s.timeLimitTimer, now));
  std::int32_t minutes = left > 60 ? left / 60 : 0;
  std::int32_t seconds = left % 60;
  std::string text;  // "%6d:%02d"
  AppendDecimal(text, minutes, 6, ' ');
  text += ':';
  AppendDecimal(text, seconds, 2);
  std::string_view shown(text);
  if (s.lastClockText == shown) return;
  platform::TextScreen& screen = platform::Screen();
  for (std::size_t i = 0; i < shown.size() && i < 9; ++i) {
    screen.WriteCell(kClockColumn + static_cast<int>(i), kStatusRow,
                     static_cast<std::uint8_t>(shown[i]), kClockAttr);
  }
  s.clockCountdown = s.clockInterval;
  s.lastClockText = shown;
}
}  // namespace

void UpdateStatusClock() {
  StatusClockStep(false);
}

void UpdateStatusClockHeld() {
  StatusClockStep(true);
}

void PressAnyKey() {
  DoorSetForeground(15);
  platform::TextScreen& screen = platform::Screen();
  std::int16_t column = static_cast<std::int16_t>(screen.WhereX());
  std::int16_t row = static_cast<std::int16_t>(screen.WhereY());
  DoorWrite("Press any key to continue.  ");
  DoorGetKey();
  DoorGotoXY(column, row);
  DoorWrite(std::string(28, ' '));
  for (int i = 0; i < 30; ++i) DoorWrite("\b");
}

int IdleWaitMs() {
  // One tick is 92/1675 s. The tick count is read from a coarse clock that
  // lags by up to a jiffy (10 ms at 100 Hz): the wake comes a little into
  // the tick, so that the count read then has reached it.
  constexpr std::int64_t kIntoTheTickMs = 11;
  int ms = static_cast<int>(static_cast<std::int64_t>(TicksUntilIdleWake()) * 92000 / 1675 +
                            kIntoTheTickMs);
  // A held ESC is a key once its hold runs out, without a byte to wake on.
  if (!doorState.localMode && callerKeys.Holding()) {
    int held = callerKeys.WaitMs(platform::GetClock().MonotonicMs());
    if (held >= 0) ms = std::min(ms, held + 1);
  }
  return ms;
}

void DoorWaitAside(int ms) {
  DoorState& s = doorState;
  if (DoorRunning()) {
    if (s.statusEnabled) UpdateStatusClock();
    if (HangupRequested()) CarrierDropped();
    if (!s.localMode && s.doorPort != nullptr && !comms::PortCarrier(s.doorPort)) CarrierDropped();
    if (comms::TimerExpired(s.timeLimitTimer)) TimeLimitExceeded();
    ServeSysopKeysWhileWaiting();
  }
  // Not woken by input: the caller's bytes are taken in by the connection's
  // pump meanwhile and wait for the next read.
  platform::Delay(ms);
}

}  // namespace door
