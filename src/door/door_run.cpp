#include "door/door_run.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "comms/ansi_emulator.h"
#include "comms/fossil_driver.h"
#include "comms/helpers.h"
#include "comms/port_layer.h"
#include "comms/tick_timer.h"
#include "comms/uart_driver.h"
#include "door/door_state.h"
#include "door/drop_file.h"
#include "door/input.h"
#include "door/local_screen.h"
#include "door/node_log.h"
#include "door/number_conversion.h"
#include "door/output.h"
#include "door/player_record.h"
#include "door/terminal_choice.h"
#include "door/watch.h"
#include "line/connection.h"
#include "pc/fossil_service.h"
#include "pc/serial_hardware.h"
#include "platform/clock.h"
#include "platform/dos_files.h"
#include "platform/exit_chain.h"
#include "platform/keyboard.h"
#include "platform/program_args.h"
#include "platform/text_screen.h"
#include "platform/wait.h"

namespace door {

const char* const kBannerCredits[4] = {
    "       MurkVale Door Kit 1.0     ",
    "  The church's own kit for doors ",
    "  on BBS lines and local screens ",
    "  (c) 2026 the MurkVale Church   ",
};

DriverInstallers BuiltInDrivers() {
  return {comms::InstallUartOps, comms::InstallFossilOps};
}

DriverInstallers driverInstallers = BuiltInDrivers();

namespace {

constexpr const char* kOs2Line = "  Running in an OS/2 Dos Window  ";
constexpr const char* kDesqviewLine = "   Using Time Slicing Routines   ";
constexpr const char* kWindowsLine = "      Running under Windows      ";

constexpr std::uint16_t kRxSize = 2048;
constexpr std::uint16_t kTxSize = 2078;
constexpr std::uint16_t kKeepDtrOption = 0x20;
// How long queued output may take to reach the caller at shut-down, and
// how long a caller who takes none of it is waited for.
constexpr int kDrainMs = 3000;
constexpr int kDrainStallMs = 1000;

platform::ExitHandler previousExitHandler = nullptr;
bool kitHandlerInstalled = false;

// The minutes the drop file gave, and whether a line on listen: was given
// up with nobody on it: a visit that never began costs the caller no time,
// so the shut-down writes those minutes back as they were.
std::int32_t minutesAsRead = 0;
bool nobodyCame = false;

// Milliseconds as a sysop reads a wait: seconds, minutes or hours.
std::string HowLong(std::int64_t ms) {
  std::int64_t seconds = (ms + 999) / 1000;
  if (seconds < 120) return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  std::int64_t minutes = (seconds + 59) / 60;
  if (minutes < 120) return std::to_string(minutes) + " minutes";
  return std::to_string((minutes + 59) / 60) + " hours";
}

std::string ComName() {
  return "COM" + std::to_string(doorState.portIndex + 1);
}

// The port's line could not be made (a refused connection, a missing
// device, a listen that nobody called): the sysop is told which line and
// why, on the screen, in the log and on standard error.
void ReportLineFailure() {
  line::Connection* caller = PortLine();
  if (caller == nullptr || caller->Carrier() || caller->Waiting()) return;
  std::string why = caller->LastError();
  if (why.empty()) return;
  std::string text = "The line of " + ComName() + " could not be made: " + why;
  LocalWriteLn("");
  LocalWriteLn(text);
  NodeLogAlsoOnStderr(text);
}

// A line on listen: is open before its caller has come. The door waits
// here, saying so on the local screen, with the remaining time counted
// down; F10 and the ending signals stop the wait at once.
void WaitForTheCaller() {
  line::Connection* caller = PortLine();
  if (caller == nullptr || !caller->Waiting()) return;
  std::int64_t left = caller->WaitLeftMs();
  LocalWriteLn("");
  LocalWriteLn("Waiting for a caller on " + ComName() + ": " + caller->Describe());
  LocalWriteLn((left < 0 ? std::string("with no time limit") : "for up to " + HowLong(left)) +
               "; F10 stops the wait.");
  std::string shown;
  while (caller->Waiting()) {
    if (HangupRequested()) {
      LocalWriteLn("");
      LocalWriteLn("A signal ended the wait for a caller.");
      nobodyCame = true;
      platform::Halt(0);
    }
    platform::Keyboard& kb = platform::GetKeyboard();
    while (kb.KeyPressed()) {
      if (kb.ReadKey() == 0 && kb.KeyPressed() && kb.ReadKey() == platform::kScanF10) {
        LocalWriteLn("");
        LocalWriteLn("The sysop ended the wait for a caller.");
        nobodyCame = true;
        platform::Halt(0);
      }
    }
    left = caller->WaitLeftMs();
    if (left >= 0) {
      std::string text = HowLong(left) + " left";
      text = "\r" + text + std::string(24 - std::min<std::size_t>(text.size(), 24), ' ');
      if (text != shown) LocalWrite(text);
      shown = text;
    }
    // Wake with the countdown's next change at the latest (it shows whole
    // seconds, rounded up).
    int ms = left <= 0 ? 1000 : static_cast<int>((left - 1) % 1000 + 1);
    platform::WaitForInput(ms);
  }
  if (!shown.empty()) LocalWriteLn("");
  if (!caller->Carrier()) {
    nobodyCame = true;
    return;
  }
  // The caller's time starts now, not when the door began to wait.
  std::int32_t seconds = dropInfo.minutesLeft;
  comms::TimerStart(doorState.timeLimitTimer, seconds);
  comms::TimerStart(doorState.visitTimer, seconds);
  comms::TimerStart(doorState.inactivityTimer, doorState.inactivitySeconds);
}

std::string BoxLine(char left, char fill, char right) {
  std::string line(35, fill);
  line.front() = left;
  line.back() = right;
  return line;
}

// Gives bytes still queued for the caller a few seconds to go out while
// the line holds, so the caller sees the last screen and the kick-off
// message; then whatever is left is discarded. A caller who takes nothing
// for a second (one who stopped reading) is not waited for any longer.
// The bytes the line itself still holds count too: a paced line sends
// them at its pace here, not at once when it closes.
void DrainOutput(comms::PortRecord* port) {
  platform::Clock& clock = platform::GetClock();
  std::int64_t end = clock.MonotonicMs() + kDrainMs;
  std::int64_t moved = clock.MonotonicMs();
  std::size_t lastUsed = SIZE_MAX;
  // What the line can take at once goes before the first look.
  platform::PumpLines();
  for (;;) {
    std::uint16_t rxFree = 0, txFree = 0, rxUsed = 0, txUsed = 0;
    // Not every driver clears the result word here; an old code must not
    // pass for a failure of this call.
    comms::PortError = 0;
    comms::PortBufferCounts(port, rxFree, txFree, rxUsed, txUsed);
    if (comms::PortError != 0) break;
    const line::Connection* caller = PortLine();
    const std::size_t queued = txUsed + (caller != nullptr ? caller->Pending() : 0);
    if (queued == 0) break;
    std::int64_t now = clock.MonotonicMs();
    if (queued != lastUsed) moved = now;
    lastUsed = queued;
    if (!comms::PortCarrier(port) || now >= end || now - moved >= kDrainStallMs) break;
    platform::Delay(5);
  }
}

}  // namespace

void ShowUsage() {
  platform::TextScreen& screen = platform::Screen();
  screen.ClrScr();
  LocalWriteLn("**** One or more of the required param strings are missing!!!! ****");
  LocalWriteLn("Make sure the following lines are in your 3RDPARTY.DAT file.");
  LocalWriteLn("Proper usage for this file is :");
  LocalWriteLn(doorState.programName.str() + " * C:\\GAME\\Directory");
  LocalWriteLn("");
  platform::Delay(1500);
  platform::Halt(0);
}

void DetectMultitasker() {
  DoorState& s = doorState;
  const pc::DosServices& dos = pc::Services();
  s.underOs2 = s.underWindows = s.underDesqview = s.underNt = false;
  s.multitasker = kNoMultitasker;
  int trueMajor = 0;
  bool os2 = dos.dosMajor == 10 || dos.dosMajor == 20;
  if (os2) {
    s.underOs2 = true;
  } else {
    s.underDesqview = dos.desqviewAl != 0xFF;
  }
  if (!s.underOs2 && !s.underDesqview) {
    std::uint8_t al = dos.windowsAl;
    s.underWindows = !(al == 0x00 || al == 0x01 || al == 0x80 || al == 0xFF);
    if (!s.underWindows && dos.dosMajor >= 5 && dos.dosMajor <= 9) {
      trueMajor = dos.trueVersionBx & 0xFF;
      s.underNt = dos.trueVersionBx == 0x3205;
    }
  }
  if (s.underDesqview) {
    s.multitasker = kDesqview;
  } else if (s.underWindows) {
    s.multitasker = kWindowsEnhanced;
  } else if (s.underOs2) {
    s.multitasker = kOs2Window;
  } else if (s.underNt) {
    s.multitasker = kWindowsNt;
  } else if (trueMajor >= 5) {
    s.multitasker = kDos5OrLater;
  }
}

void GiveUpTimeSlice() {
  // Whatever environment was found, on this platform giving up the slice
  // means sleeping in poll() on the keyboard and the caller's line until
  // input arrives or the status clock next needs redrawing.
  platform::WaitForInput(IdleWaitMs());
  // The sysop's messages from the watch that came meanwhile, between what
  // the door writes.
  WatchShowMessages();
}

line::Connection* PortLine() {
  const DoorState& d = doorState;
  if (d.localMode) return nullptr;
  if (d.driverKind == kFossilDriver) return pc::FossilLine(d.portIndex);
  pc::UartModel* uart = pc::SerialPort(d.portIndex + 1);
  return uart ? uart->Line() : nullptr;
}

void RestoreCursorShape() {
  const pc::DosServices& dos = pc::Services();
  int height = 8;
  if (dos.egaInfoBx != 0x0010) {
    height = dos.characterHeight;  // EGA or VGA reports its own height
  } else if (((dos.equipmentWord >> 4) & 3) == 3) {
    height = 14;  // monochrome adapter
  }
  platform::Screen().SetCursorShape(height - 2, height - 1);
}

void ShowBanner() {
  DoorClearScreen();
  DoorSetColours(0, 4);
  DoorWriteLn("");
  std::int16_t row = 1;
  DoorGotoXY(22, row);
  auto line = [&row](const std::string& text) {
    DoorWriteLn(text);
    ++row;
    DoorGotoXY(22, row);
  };
  const char bar = static_cast<char>(0xB3);
  line(BoxLine(static_cast<char>(0xDA), static_cast<char>(0xC4), static_cast<char>(0xBF)));
  for (const char* credit : kBannerCredits) line(bar + std::string(credit) + bar);
  if (doorState.underOs2) line(bar + std::string(kOs2Line) + bar);
  if (doorState.underDesqview) line(bar + std::string(kDesqviewLine) + bar);
  if (doorState.underWindows) line(bar + std::string(kWindowsLine) + bar);
  DoorSetColours(0, 4);
  DoorWriteLn(BoxLine(static_cast<char>(0xC0), static_cast<char>(0xC4), static_cast<char>(0xD9)));
  DoorWriteLn("");
  DoorSetColours(15, 0);
  platform::Delay(500);
}

void DoorStart() {
  DoorState& s = doorState;
  if (platform::ParamCount() < 2) ShowUsage();

  s.nodeText = platform::ParamStr(1);
  std::int32_t node = 0;
  if (!ParseInteger(s.nodeText, node)) platform::Halt(0);
  if (node < 0 || node > 255) {
    // The node number is one byte; a number it cannot hold is refused
    // rather than shown as some other node.
    std::fprintf(stderr, "Node number out of range (0 to 255): %s\n", s.nodeText.str().c_str());
    platform::Halt(0);
  }
  s.nodeNumber = static_cast<std::uint8_t>(node);

  // The paths are short strings: one that would be cut at 255 characters
  // would name another file (a long directory makes node 12's INFO.12 into
  // node 1's INFO.1), so it is refused before anything is read or written.
  std::string directory = platform::ParamStr(2);
  if (!directory.empty() && directory.back() != '\\' && directory.back() != ':') {
    directory += '\\';
  }
  for (const std::string& path :
       {directory + "PLAYER.DAT", directory + "INFO." + platform::ParamStr(1)}) {
    if (path.size() > platform::String255::kMax) {
      platform::IoError(platform::kPathNotFound, PathAsTyped(path),
                        "longer than " + std::to_string(platform::String255::kMax) + " characters");
    }
  }
  s.hostDirectory = comms::AddBackslash(platform::String255(platform::ParamStr(2)));
  s.playerPath = s.hostDirectory;
  s.playerPath += "PLAYER.DAT";
  s.infoPath = s.hostDirectory;
  s.infoPath += "INFO.";
  s.infoPath += s.nodeText;

  DetectMultitasker();
  comms::SelectLocalTextMode();
  comms::TimerStart(s.inactivityTimer, s.inactivitySeconds);

  platform::TextScreen& screen = platform::Screen();
  screen.ClrScr();
  screen.SetWindow(1, 1, 80, 24);

  previousExitHandler = platform::SetExitHandler(KitExitHandler);
  kitHandlerInstalled = true;

  SetLocalForeground(7);
  SetLocalBackground(0);

  ReadDropFile();
  minutesAsRead = dropInfo.minutesLeft;

  std::int32_t minutes = dropInfo.minutesLeft;
  if (static_cast<std::int32_t>(s.maxMinutes) < minutes) minutes = s.maxMinutes;
  // Wrapping product: a hostile minutes value must not overflow.
  std::int32_t seconds = static_cast<std::int32_t>(static_cast<std::uint32_t>(minutes) * 60u);
  dropInfo.minutesLeft = seconds;
  comms::TimerStart(s.timeLimitTimer, seconds);
  comms::TimerStart(s.visitTimer, seconds);

  s.driverKind = dropInfo.useFossil ? kFossilDriver : kUartDriver;

  if (dropInfo.graphicsMode == 1) {
    s.colourEnabled = false;
  } else {
    dropInfo.graphicsMode = 3;
    s.colourEnabled = true;
  }

  // The driver goes into the port table in local mode too.
  if (s.driverKind == kUartDriver) {
    driverInstallers.uart();
    s.driverName = "UART";
  } else {
    driverInstallers.fossil();
    s.driverName = "Fossil";
  }

  if (dropInfo.commPort == 0) {
    s.localMode = true;
  } else if (dropInfo.commPort <= 8) {
    s.portIndex = static_cast<std::uint8_t>(dropInfo.commPort - 1);
  } else {
    platform::Halt(0);
  }

  if (!s.localMode) {
    comms::PortOpen(s.doorPort, static_cast<std::int8_t>(s.portIndex), kRxSize, kTxSize);
    if (comms::PortError != 0) {
      ReportLineFailure();
      LocalWriteLn("");
      LocalWriteLn("Async Structure was NOT initialized properly!");
      platform::Halt(0);
    }
    // The port's state as the BBS left it: the open records it before it
    // reprograms anything, so the kit takes its copy from there.
    s.savedPortState = s.doorPort->savedState;
    if (comms::PortHasOptions(s.doorPort, kKeepDtrOption)) {
      comms::PortClearOptions(s.doorPort, kKeepDtrOption);
    }
    std::int32_t baud = 0;
    std::uint8_t parity = 0, dataBits = 0, stopBits = 0;
    comms::PortGetLine(s.doorPort, baud, parity, dataBits, stopBits, true);
    WaitForTheCaller();
    // Under the UART driver a line that could not be made is a port
    // without carrier: the visit ends as a carrier loss at its first
    // output, and the sysop learns why here.
    ReportLineFailure();
    // Code page 437 or UTF-8, found out before anything is sent.
    ChooseTheTerminal();
  }
  comms::AnsiSetReplyPort(s.doorPort);
  NodeLogStart();

  if (s.localMode) dropInfo.graphicsMode = 3;

  s.currentForeground = s.initialForeground;
  s.currentBackground = s.initialBackground;
  DoorSetForeground(s.initialForeground);
  DoorSetBackground(s.initialBackground);

  ShowBanner();

  if (s.nodeNumber == 0) s.nodeNumber = 1;
  comms::TimerStart(s.inactivityTimer, s.inactivitySeconds);
  s.desqviewPause = pc::Services().desqviewAl != 0xFF;
  s.clockCountdown = s.clockInterval;
}

void DoorEnd() {
  DoorState& s = doorState;
  // A step that stops (a disk error saving the record, a drop file that
  // cannot be written) must not keep the steps after it from running: the
  // drop file still goes back, the port is still given back and the screen
  // tidied. The first stop is raised again at the end.
  bool stopped = false;
  int stopCode = 0;
  auto step = [&](auto&& body) {
    try {
      body();
    } catch (const platform::ProgramStop& stop) {
      if (!stopped) stopCode = stop.code;
      stopped = true;
    }
  };

  std::int32_t r = comms::TimerRemainingSeconds(s.visitTimer);
  dropInfo.minutesLeft = nobodyCame ? minutesAsRead : (r > 0 ? r / 60 : 0);
  step([] {
    if (playerLoaded) SavePlayer();
  });
  step([] { WriteDropFile(); });
  LocalWriteLn("De-initializing Async Handler!");
  if (s.doorPort != nullptr) {
    step([&] { DrainOutput(s.doorPort); });
    comms::PortFlushOutput(s.doorPort);
    comms::PortRestoreState(s.doorPort, s.savedPortState);
    comms::PortClose(s.doorPort);
  }
  RestoreCursorShape();
  if (kitHandlerInstalled) {
    platform::SetExitHandler(previousExitHandler);
    kitHandlerInstalled = false;
  }
  SetLocalForeground(7);
  platform::Screen().ClrScr();
  if (stopped) platform::Halt(stopCode);
}

bool DoorRunning() {
  return kitHandlerInstalled;
}

void KitExitHandler() {
  platform::SetExitHandler(previousExitHandler);
  kitHandlerInstalled = false;
  DoorEnd();
}

std::string PathAsTyped(std::string_view path) {
  std::size_t join = path.rfind('\\');
  if (join == std::string_view::npos || join == 0) return std::string(path);
  std::string_view directory = path.substr(0, join);
  bool dosStyle = directory.find('\\') != std::string_view::npos ||
                  (directory.size() >= 2 && directory[1] == ':');
  if (dosStyle) return std::string(path);
  std::string typed(directory);
  if (typed.back() != '/') typed += '/';
  typed += path.substr(join + 1);
  return typed;
}

void ResetDoorKit() {
  if (kitHandlerInstalled && platform::CurrentExitHandler() == KitExitHandler) {
    platform::SetExitHandler(previousExitHandler);
  }
  kitHandlerInstalled = false;
  previousExitHandler = nullptr;
  minutesAsRead = 0;
  nobodyCame = false;
  driverInstallers = BuiltInDrivers();
  ResetDoorState();
  ResetDropInfo();
  ResetPlayerRecord();
  ClearHangupRequest();
  ResetTerminalChoice();
}

}  // namespace door
