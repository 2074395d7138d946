// The door kit's one record of settings and run state. There is exactly one
// for the run; every part of the kit reads and changes it, and tests put it
// back to its initial values with ResetDoorState().
#pragma once

#include <cstdint>

#include "comms/port_layer.h"
#include "comms/tick_timer.h"
#include "platform/short_string.h"

namespace door {

// Environment codes of DetectMultitasker.
enum Multitasker : std::uint8_t {
  kNoMultitasker = 0,
  kDesqview = 1,
  kWindowsEnhanced = 2,
  kOs2Window = 3,
  kWindowsNt = 4,
  kDos5OrLater = 5,
};

// Driver kinds.
constexpr std::uint8_t kUartDriver = 1;
constexpr std::uint8_t kFossilDriver = 3;

struct DoorState {
  // --- settings: read by the kit, never changed by it ---
  platform::ShortString<60> programName = "MurkVale Door Kit";
  platform::ShortString<10> programVersion = "1.0";
  bool moreEnabled = true;
  bool statusEnabled = true;
  bool localColourEnabled = true;
  bool skipRepeatedForeground = true;
  std::int32_t inactivitySeconds = 180;
  std::uint16_t maxMinutes = 1440;
  std::int16_t clockInterval = 10;
  std::uint8_t statusForeground = 11;
  std::uint8_t statusBackground = 5;
  std::int16_t initialForeground = 7;
  std::int16_t initialBackground = 0;

  // --- command line and paths ---
  platform::String255 nodeText;
  platform::String255 hostDirectory;
  platform::String255 playerPath;
  platform::String255 infoPath;

  // --- run state ---
  bool localMode = false;
  bool colourEnabled = true;
  std::uint8_t driverKind = kUartDriver;
  platform::ShortString<6> driverName = "NONE";
  std::uint8_t portIndex = 0;
  comms::PortRecord* doorPort = nullptr;
  comms::UartState savedPortState{};
  std::uint8_t nodeNumber = 1;
  std::uint8_t multitasker = kNoMultitasker;
  bool underOs2 = false;
  bool underWindows = false;
  bool underDesqview = false;
  bool underNt = false;
  bool desqviewPause = false;  // the repeated DESQview test at the end of start-up
  comms::TickTimer timeLimitTimer{};
  comms::TickTimer visitTimer{};
  comms::TickTimer inactivityTimer{};

  // output state
  std::uint8_t lineCount = 1;
  std::uint8_t lastForeground = 99;
  std::int16_t currentForeground = 0;
  std::int16_t currentBackground = 0;
  // The visit is being ended by the sysop (F10): output that finds no room
  // on the line (a caller who stopped reading) is dropped from there on,
  // not waited for, so the end comes at once.
  bool dropUnsendable = false;
  bool droppingOutput = false;  // a byte was dropped so: all after it go too

  // input and status state
  std::uint8_t statusMode = 1;
  bool statusRedraw = true;
  std::int16_t pollCount = 0;
  std::int16_t clockCountdown = 0;
  platform::ShortString<11> lastClockText;
  bool keyFromRemote = false;
  // The key WaitForKey returned last is the 3 that a chat gives back when
  // it ends, not a key anyone typed.
  bool keyEndedChat = false;
  bool inChat = false;
};

// The kit's one record.
extern DoorState doorState;

// Puts every field back to its initial value.
void ResetDoorState();

}  // namespace door
