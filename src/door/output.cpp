#include "door/output.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "comms/ansi_emulator.h"
#include "comms/port_layer.h"
#include "comms/tick_timer.h"
#include "door/door_state.h"
#include "door/drop_file.h"
#include "door/input.h"
#include "door/local_screen.h"
#include "door/number_conversion.h"
#include "platform/byte_runs.h"
#include "platform/display.h"
#include "platform/exit_chain.h"
#include "platform/short_string.h"
#include "platform/text_screen.h"
#include "platform/wait.h"

namespace door {

namespace {

void SendToCaller(std::uint8_t ch);
void PutRun(const std::uint8_t* run, std::size_t n, platform::PrintableSpan printables,
            std::size_t colourChange = 0);

// The time checks made for every character use the held tick
// (comms::HeldTicks) against the nearest watchdog deadline, one
// comparison, and read the clock only at a bounded rate: once per
// DoorWrite (at most 255 characters), once per kCharsPerTickRead characters
// sent with DoorPutChar on their own, and after every wait for room.
constexpr int kCharsPerTickRead = 64;
int charsSinceTickRead = kCharsPerTickRead;

void RefreshHeldTick() {
  comms::RefreshTick();
  comms::ClearTickDeadline();  // worked out again at the next character
  charsSinceTickRead = 0;
}

// A byte that needs nothing on its way but to be sent and shown: no
// escape sequence, bell or other control code (CR and LF only move the
// cursor), so a run of them can go to the caller as one block.
constexpr bool Ordinary(char c) {
  const auto b = static_cast<std::uint8_t>(c);
  return b >= 0x20 || b == '\r' || b == '\n';
}

constexpr std::uint8_t kFormFeed = 0x0C;
constexpr std::uint8_t kEscape = 0x1B;
constexpr char kCodeChar = '`';

// Ordinary and not the code character, looked up in one step: the bytes a
// run goes on with (scanned for sixteen at a time, platform::RunLength).
constexpr platform::RunKind MakeRunBytes() {
  platform::RunKind kind;
  for (int b = 0; b < 256; ++b) kind.in[b] = Ordinary(static_cast<char>(b)) && b != kCodeChar;
  kind.outsider = kCodeChar;
  return kind;
}
constexpr platform::RunKind kRunBytes = MakeRunBytes();
static_assert(kRunBytes.TakesPrintables());
bool GoesInRun(char c) {
  return kRunBytes.in[static_cast<std::uint8_t>(c)];
}
// An ESC may start a run for a caller whose bytes the local ANSI emulator
// shows; otherwise it goes on its own, through DoorPutChar.
bool RunsTakeEscapes() {
  return !doorState.localMode && dropInfo.graphicsMode == 3;
}
constexpr std::uint8_t kMoreLines = 24;  // the count at which the pause comes

constexpr std::uint8_t kForegroundSgr[16] = {30,  34,  32,  36,  31,  35,  33,  37,
                                             130, 134, 132, 136, 131, 135, 133, 137};
constexpr std::uint8_t kBackgroundSgr[8] = {40, 44, 42, 46, 41, 45, 43, 47};

// The foreground a colour code selects, or -1 when the character is none.
int CodeColour(char c) {
  switch (c) {
    case '1': return 1;
    case '2': return 2;
    case '3': return 3;
    case '4': return 4;
    case '5': return 5;
    case '6': return 6;
    case '7': return 7;
    case '8': return 8;
    case '9': return 9;
    case '0': return 10;
    case '!': return 11;
    case '@': return 12;
    case '#': return 13;
    case '$': return 14;
    case '%': return 15;
    default: return -1;
  }
}

char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// An SGR sequence for the caller's terminal, built in place: ESC [, the
// numbers with ';' between them, m.
class SgrSequence {
 public:
  SgrSequence() {
    text_[0] = '\x1b';
    text_[1] = '[';
  }
  void Number(std::uint8_t n) {
    if (size_ > 2) text_[size_++] = ';';
    size_ = static_cast<std::size_t>(std::to_chars(text_ + size_, std::end(text_), n).ptr - text_);
  }
  // The foreground part: "0;n" for plain colours, "1;n" for the bright ones.
  void Foreground(int colour) {
    const std::uint8_t v = AnsiForegroundNumber(colour);
    Number(v > 100 ? 1 : 0);
    Number(static_cast<std::uint8_t>(v > 100 ? v - 100 : v));
  }
  std::string_view Finish() {
    text_[size_++] = 'm';
    return std::string_view(text_, size_);
  }

 private:
  // ESC [ and at most three numbers of three digits with their separators.
  char text_[2 + 3 * 4 + 1] = {};
  std::size_t size_ = 2;
};

// DoorSetForeground but for sending: every other effect carried out, the
// sequence to send put in sgr. False when nothing is to be sent.
bool ForegroundChange(std::int16_t colour, SgrSequence& sgr) {
  if (!doorState.colourEnabled) return false;
  if (doorState.skipRepeatedForeground && colour == doorState.lastForeground) return false;
  doorState.lastForeground = static_cast<std::uint8_t>(colour);
  SetLocalForeground(colour);
  if (doorState.localMode) return false;
  sgr.Foreground(colour);
  return true;
}

// Waits until the port takes a byte, so that nothing written to a
// connected caller is lost. A caller who stops reading can make this last:
// it sleeps in poll() on the line taking output, the local keyboard, the
// clock and the signals, and meanwhile the watchdogs run, the status clock
// keeps going and the sysop's F1, F7, F8 and F10 act as at a key prompt.
// False when the byte is to be dropped instead (see dropUnsendable).
// waited (when given) tells whether it had to wait.
bool WaitForRoomToSend(bool* waited = nullptr) {
  DoorState& s = doorState;
  if (waited != nullptr) *waited = false;
  if (s.droppingOutput) return false;
  for (;;) {
    if (comms::PortCanSend(s.doorPort)) return true;
    if (waited != nullptr) *waited = true;
    if (s.dropUnsendable) break;
    if (comms::TimerExpired(s.inactivityTimer)) KeyboardTimeout();
    if (comms::TimerExpired(s.timeLimitTimer)) TimeLimitExceeded();
    if (!comms::PortCarrier(s.doorPort) || HangupRequested()) CarrierDropped();
    if (s.statusEnabled) {
      // Each pass of this loop is a wait of its own, not a character: the
      // clock's skip count would hold it still for several seconds.
      s.clockCountdown = 0;
      UpdateStatusClock();
    }
    ServeSysopKeysWhileWaiting();
    if (comms::PortCanSend(s.doorPort)) return true;
    if (s.dropUnsendable) break;
    platform::WaitForInput(IdleWaitMs());
    RefreshHeldTick();  // the characters after the wait see its time
  }
  s.droppingOutput = true;
  return false;
}

}  // namespace

std::uint8_t AnsiForegroundNumber(int colour) {
  return kForegroundSgr[colour & 0x0F];
}
std::uint8_t AnsiBackgroundNumber(int colour) {
  return kBackgroundSgr[colour & 0x07];
}

void DoorWrite(std::string_view text) {
  // At most 255 characters, as a String255 would hold (read in place).
  const std::string_view s = text.substr(0, std::min<std::size_t>(text.size(), 255));
  const std::size_t n = s.size();
  const char* bytes = s.data();
  RefreshHeldTick();
  std::size_t i = 0;
  while (i < n) {
    char c = s[i];
    // An escape sequence for the caller's terminal (a colour change) goes
    // with the run after it: PutRun ends the piece at the last byte of a
    // sequence the local emulator may answer (SequencePieceEnd).
    // The scan's printables (the bytes before the first control) are not
    // looked at again on their way to the local screen.
    if (GoesInRun(c) || (c == kEscape && RunsTakeEscapes())) {
      const auto* run = reinterpret_cast<const std::uint8_t*>(bytes);
      std::size_t control = 0;
      const std::size_t end =
          i + 1 + platform::RunLength(run + i + 1, n - i - 1, kRunBytes, &control);
      const std::size_t first = static_cast<std::uint8_t>(c) >= 0x20 ? 0 : 1;
      PutRun(run + i, end - i, platform::PrintableSpan{first, 1 + control});
      i = end;
      continue;
    }
    if (c != kCodeChar || i + 1 == n) {
      DoorPutChar(static_cast<std::uint8_t>(c));
      ++i;
      continue;
    }
    char code = Upper(s[i + 1]);
    if (int colour = CodeColour(code); colour >= 0) {
      i += 2;
      if (!RunsTakeEscapes()) {
        DoorSetForeground(static_cast<std::int16_t>(colour));
        continue;
      }
      // The colour change goes as DoorSetForeground sends it, a DoorWrite
      // of its own (the clock read again first), with the run of text
      // after it in the same run: the caller gets the same bytes, each
      // checked at the same tick, in one piece instead of two.
      SgrSequence sgr;
      if (!ForegroundChange(static_cast<std::int16_t>(colour), sgr)) continue;
      const std::string_view sequence = sgr.Finish();
      const auto* text8 = reinterpret_cast<const std::uint8_t*>(bytes);
      std::size_t control = 0;
      const std::size_t end = i + platform::RunLength(text8 + i, n - i, kRunBytes, &control);
      std::uint8_t joined[32 + 255];
      std::copy(sequence.begin(), sequence.end(), joined);
      std::copy(text8 + i, text8 + end, joined + sequence.size());
      RefreshHeldTick();
      PutRun(joined, sequence.size() + (end - i),
             platform::PrintableSpan{sequence.size(), sequence.size() + control}, sequence.size());
      i = end;
    } else if (code == '*') {
      // `*nn: cursor to column nn of the current row. A code cut short by
      // the end of the text is dropped; a column that is not a number from
      // 0 to 255 moves nothing.
      if (i + 4 > n) break;
      std::int32_t column = 0;
      if (ParseInteger(s.substr(i + 2, 2), column) && column >= 0 && column <= 255) {
        DoorGotoXY(static_cast<std::int16_t>(column),
                   static_cast<std::int16_t>(platform::Screen().WhereY()));
      }
      i += 4;
    } else if (code == 'B') {
      i += 2;
    } else {
      DoorPutChar(static_cast<std::uint8_t>(c));
      ++i;
    }
  }
}

void DoorWriteLn(std::string_view text) {
  platform::String255 line(text);
  line += "\r\n";
  DoorWrite(line);
  doorState.lineCount = static_cast<std::uint8_t>(doorState.lineCount + 1);
  if (doorState.lineCount == kMoreLines) {
    doorState.lineCount = 1;
    if (doorState.moreEnabled) MorePrompt();
  }
}

void DoorWriteNumber(std::int32_t n) {
  DoorWrite(std::to_string(n));
}

void DoorClearScreen() {
  if (!doorState.localMode) DoorPutChar(kFormFeed);
  platform::Screen().ClrScr();
  doorState.lineCount = 1;
  doorState.lastForeground = 99;
}

void DoorClearEol() {
  if (!doorState.localMode) {
    if (dropInfo.graphicsMode == 3) {
      // The caller's terminal clears to the end of the line; the local
      // emulator would read the bare ESC [ K as "the whole line" and wipe
      // what stands before the cursor, so the local side is only cleared
      // below, from the cursor.
      for (char c : std::string_view("\x1b[K")) SendToCaller(static_cast<std::uint8_t>(c));
    } else {
      DoorWrite("\x1b[K");
    }
  }
  platform::Screen().ClrEol();
}

void DoorGotoXY(std::int16_t column, std::int16_t row) {
  platform::Screen().GotoXY(column, row);
  doorState.lineCount = static_cast<std::uint8_t>(row);
  if (!doorState.localMode) {
    DoorWrite("\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "f");
  }
}

void DoorSetForeground(std::int16_t colour) {
  SgrSequence sgr;
  if (ForegroundChange(colour, sgr)) DoorWrite(sgr.Finish());
}

void DoorSetBackground(std::int16_t colour) {
  if (!doorState.colourEnabled) return;
  if (colour >= 8) colour = static_cast<std::int16_t>(colour - 8);
  SetLocalBackground(colour);
  if (doorState.localMode) return;
  SgrSequence sgr;
  sgr.Number(AnsiBackgroundNumber(colour));
  DoorWrite(sgr.Finish());
}

void DoorSetColours(std::int16_t foreground, std::int16_t background) {
  if (!doorState.colourEnabled) return;
  SetLocalForeground(foreground);
  if (background >= 8) background = static_cast<std::int16_t>(background - 8);
  SetLocalBackground(background);
  doorState.lastForeground = static_cast<std::uint8_t>(foreground);
  if (!doorState.localMode) {
    SgrSequence sgr;
    sgr.Foreground(foreground);
    sgr.Number(AnsiBackgroundNumber(background));
    DoorWrite(sgr.Finish());
  }
}

namespace {

// The inactivity and time-limit watchdogs at the held tick, once it has
// reached the nearest deadline: a timer run out ends the visit, else the
// deadline is set to the tick at which the nearer of them runs out.
void CheckWatchdogTimers() {
  DoorState& s = doorState;
  const std::int32_t now = comms::HeldTicks();
  if (!s.localMode && comms::TimerExpiredAt(s.inactivityTimer, now)) KeyboardTimeout();
  if (comms::TimerExpiredAt(s.timeLimitTimer, now)) TimeLimitExceeded();
  SetWatchdogDeadline();
}

// Steps 1 to 5 of DoorPutChar: the watchdogs of one character, the time
// ones from the held tick.
void CheckBeforeSending() {
  DoorState& s = doorState;
  if (s.statusEnabled) UpdateStatusClockHeld();
  if (comms::TickDeadlineReached()) CheckWatchdogTimers();
  if ((!s.localMode && !comms::PortCarrier(s.doorPort)) || HangupRequested()) CarrierDropped();
  // The status line's own carrier check comes right after this one, with
  // nothing run between them: it has this reading.
  if (s.statusEnabled) UpdateStatusLineCarrierRead();
}

void FailedPutChar() {
  LocalWriteLn("");
  LocalWriteLn("Failed TO PutChar!");
  platform::Halt(0);
}

// Steps 1 to 6 of DoorPutChar: the watchdogs, and the byte to the caller.
void SendToCaller(std::uint8_t ch) {
  DoorState& s = doorState;
  CheckBeforeSending();
  if (!s.localMode) {
    if (!WaitForRoomToSend()) return;
    comms::PortPutChar(s.doorPort, ch);
    if (comms::PortError != 0) FailedPutChar();
  }
}

// Step 7 of DoorPutChar: the byte on the local screen.
void ShowLocally(std::uint8_t ch) {
  if (dropInfo.graphicsMode == 3) {
    comms::AnsiShowChar(doorState.doorPort, ch);
  } else {
    platform::Screen().PutChar(ch);
  }
  platform::MaybeRefreshDisplay();
}

// Step 7 for a run of bytes, shown as ShowLocally would show them one by
// one: the emulator or the console takes the run as a whole, and the
// refresh check runs once for it.
void ShowRunLocally(const std::uint8_t* run, std::size_t n, platform::PrintableSpan printables) {
  if (dropInfo.graphicsMode == 3) {
    comms::AnsiShowRun(doorState.doorPort, run, n, printables);
  } else {
    platform::Screen().Write(std::string_view(reinterpret_cast<const char*>(run), n));
  }
  platform::MaybeRefreshDisplay(n);
}

// How many of the n bytes at run go in one piece when the local emulator
// is in the middle of an escape sequence or the run starts with one: up to
// and including the first byte that ends a sequence that could answer the
// caller. The '[' after ESC and the parameter digits and separators go on;
// an 'm' (a colour change, which never answers) ends its sequence and the
// piece goes on with the text after it; any other byte ends the sequence
// (or shows it as text) and is the piece's last byte. Text among the
// printables holds no ESC and is passed over whole.
// colourChange: the run's first bytes are a whole colour change (ESC [
// ... m), passed over at once when the emulator is in ground state.
std::size_t SequencePieceEnd(const std::uint8_t* run, std::size_t n,
                             platform::PrintableSpan printables, std::size_t colourChange) {
  enum { kText, kAfterEscape, kParameters } state = kParameters;
  if (comms::ansiState.parseState == comms::ANSI_ESCAPE) state = kAfterEscape;
  if (comms::ansiState.parseState == comms::ANSI_GROUND) state = kText;
  const std::size_t from = state == kText ? std::min(colourChange, n) : 0;
  for (std::size_t j = from; j < n; ++j) {
    const std::uint8_t b = run[j];
    switch (state) {
      case kText:
        if (b == kEscape) state = kAfterEscape;
        if (const std::size_t end = printables.EndFrom(j); end > j) j = std::min(end, n) - 1;
        break;
      case kAfterEscape:
        if (b != '[') return j + 1;
        state = kParameters;
        break;
      case kParameters: {
        // The digits and separators passed in one go.
        const auto parameter = [](std::uint8_t v) { return (v >= '0' && v <= '9') || v == ';'; };
        if (parameter(b)) {
          while (j + 1 < n && parameter(run[j + 1])) ++j;
          break;
        }
        if (b != 'm') return j + 1;
        state = kText;
        break;
      }
    }
  }
  return n;
}

// A run of ordinary characters to a caller, in pieces: the first character
// of a piece gets every check of DoorPutChar; each one after it gets the
// checks that can have changed since (the hang-up signal) and moves the
// status counters on, and the piece ends before a character at which the
// status clock or the status line has work to do, so that work happens at
// the same character as it would byte by byte. The tick count and the
// carrier the first character's checks read still hold for the others:
// nothing runs between them. The piece then goes to the driver as one
// block (PortPutBlock), and its bytes are shown locally as it took them.
// What the caller receives is exactly what DoorPutChar, byte by byte,
// would send.
// printables: the bytes of the run the scan found to be printables;
// colourChange: how many of its first bytes are a colour change the kit
// made (ESC [ ... m), 0 for none.
void PutRun(const std::uint8_t* run, std::size_t n, platform::PrintableSpan printables,
            std::size_t colourChange) {
  DoorState& s = doorState;
  if (s.localMode) {
    for (std::size_t i = 0; i < n; ++i) DoorPutChar(run[i]);
    return;
  }
  std::size_t i = 0;
  while (i < n) {
    // In the middle of an escape sequence the local emulator may answer
    // the caller when it is shown the sequence's last byte (ESC [ 6 n): a
    // piece then ends with that byte, so the answer follows it as it would
    // byte by byte (a colour change's 'm' never answers: the piece goes
    // on after it).
    const bool inSequence =
        dropInfo.graphicsMode == 3 &&
        (comms::ansiState.parseState != comms::ANSI_GROUND || run[i] == kEscape);
    CheckBeforeSending();
    // How far the piece goes, from the counters as the first byte's checks
    // left them: each byte after it takes one off the clock's skip count
    // and adds one to the poll count (0 after 1000). The piece ends before
    // the byte whose checks would find the clock due (skip count run out
    // and a tick other than the one its text was worked out from; the held
    // tick holds for the whole piece) or the status line due (poll count
    // 0 before it). Nothing else can change between its bytes but the
    // hang-up signal: one seen by now ends the piece after its first byte,
    // as if it came just after that byte's checks.
    std::size_t k = n - i;
    if (s.statusEnabled) {
      const std::int16_t countdown = s.clockCountdown;
      const std::int16_t polls = s.pollCount;
      if (!StatusClockCurrent(comms::HeldTicks())) {
        k = std::min<std::size_t>(k, countdown > 0 ? static_cast<std::size_t>(countdown) + 1 : 1);
      }
      k = std::min<std::size_t>(k, polls == 0 ? 1 : static_cast<std::size_t>(1002 - polls));
    }
    if (inSequence) {
      k = std::min(
          k, SequencePieceEnd(run + i, k, printables.Within(i, k), i == 0 ? colourChange : 0));
    }
    if (HangupRequested()) k = 1;
    std::size_t taken = 0;
    bool put = false;
    bool waited = false;
    // The piece is offered to the driver first: one byte or more taken is
    // the room that the wait for room would have found at once. Only when
    // none was taken does the wait look for room (and wait for it).
    if (!s.droppingOutput) {
      comms::PortError = 0;
      taken = comms::PortPutBlock(s.doorPort, run + i, k);
      put = taken > 0 || comms::PortError != 0;
    }
    if (put) {
      // taken bytes went, or the driver failed (reported below).
    } else if (WaitForRoomToSend(&waited)) {
      put = true;
      // The checks above were made before the wait: they hold for the
      // first byte only, as they would byte by byte. The rest of the piece
      // is checked again after the time the wait took.
      if (waited) k = 1;
      comms::PortError = 0;
      taken = comms::PortPutBlock(s.doorPort, run + i, k);
      if (taken == 0 && comms::PortError == 0) {
        // No room after all: this one byte goes as DoorPutChar sends it.
        comms::PortPutChar(s.doorPort, run[i]);
        if (comms::PortError == 0) taken = 1;
      }
    } else {
      taken = k;  // dropped for the caller, still shown
    }
    // The counters of the bytes after the first that went.
    if (s.statusEnabled && taken > 1) {
      const auto after = static_cast<std::int32_t>(taken - 1);
      s.clockCountdown = static_cast<std::int16_t>(std::max(0, s.clockCountdown - after));
      // 0 after 1000, as the count goes round.
      std::int32_t polls = s.pollCount + after;
      while (polls > 1000) polls -= 1001;
      s.pollCount = static_cast<std::int16_t>(polls);
    }
    // The driver's error, before the local emulator's answer (if any) to
    // the caller sets one of its own.
    const bool failed = put && comms::PortError != 0;
    // A piece that starts in the middle of an escape sequence holds no more
    // than the rest of it (SequencePieceEnd).
    ShowRunLocally(run + i, taken, printables.Within(i, taken));
    if (failed) FailedPutChar();
    i += taken;
  }
}

}  // namespace

void DoorPutChar(std::uint8_t ch) {
  if (++charsSinceTickRead >= kCharsPerTickRead) RefreshHeldTick();
  SendToCaller(ch);
  ShowLocally(ch);
}

void MorePrompt() {
  DoorWrite("<More>");
  DoorGetKey();
  DoorWrite("\b\b\b\b\b\b");
  DoorWrite("      ");
  DoorWrite("\b\b\b\b\b\b");
  DoorClearScreen();
}

void SetLocalForeground(std::int16_t colour) {
  if (doorState.localColourEnabled) {
    platform::TextScreen& screen = platform::Screen();
    // The colour sets bits 0-3; its bit 7 (colour + 128) would set blink.
    screen.SetAttr(static_cast<std::uint8_t>((screen.attr() & 0x70) | (colour & 0x8F)));
  }
  doorState.currentForeground = colour;
}

void SetLocalBackground(std::int16_t colour) {
  if (doorState.localColourEnabled) {
    platform::TextScreen& screen = platform::Screen();
    screen.SetAttr(static_cast<std::uint8_t>((screen.attr() & 0x8F) | ((colour & 0x07) << 4)));
  }
  doorState.currentBackground = colour;
}

}  // namespace door
