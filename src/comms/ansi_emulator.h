// The local ANSI emulator: everything the kit sends to an ANSI caller is also
// drawn on the sysop's text screen, which knows no escape sequences. Each
// character goes through AnsiShowChar (a run of them through AnsiShowRun, to
// the same effect as one call per byte), which interprets the sequences door
// output uses (cursor moves, erasing, colours, the cursor position report)
// and draws with the console's own operations. All positions are 1-based and
// relative to the console's current window.
//
// The parser is a state machine fed one byte at a time with fixed buffers:
// feeding a stream byte by byte or in one block gives the same screen.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byte_runs.h"

namespace comms {

struct PortRecord;

// Parser states.
enum AnsiParseState : std::uint8_t {
  ANSI_GROUND = 0,     // plain text
  ANSI_ESCAPE = 1,     // ESC seen
  ANSI_CSI = 2,        // after ESC [
  ANSI_SEPARATOR = 3,  // after a ";"
  ANSI_NUMBER = 4,     // in the digits of a parameter
};

constexpr int ANSI_ECHO_MAX = 10;     // characters of a sequence kept for echoing
constexpr int ANSI_PARAM_COUNT = 5;   // parameters collected per sequence
constexpr int ANSI_PARAM_DIGITS = 5;  // digits kept per parameter
constexpr int ANSI_REPLY_MAX = 8;     // longest cursor position report, ESC [ 25 ; 80 R
constexpr int ANSI_BELL_HZ = 220;     // the bell's tone
constexpr int ANSI_BELL_MS = 200;     // and its length

// Options of this system's emulator; the code tests each one.
constexpr bool ignoreModeChanges = true;      // ESC [ n h and ESC [ n l do nothing
constexpr bool standardEraseDefault = false;  // bare J and K act as 0 (true) or as 2 (false)
constexpr bool maskBlinkWhenReversed = true;  // a reversed attribute loses its blink bit
constexpr bool holdAtLastColumn = true;  // a character in the last column keeps the cursor on it

struct AnsiState {
  AnsiParseState parseState = ANSI_GROUND;
  // The characters of the sequence being parsed after the ESC.
  std::uint8_t echoBuffer[ANSI_ECHO_MAX] = {};
  std::uint8_t echoLength = 0;
  std::uint8_t paramIndex = 1;  // 1..6: the parameter being collected
  std::uint8_t paramText[ANSI_PARAM_COUNT][ANSI_PARAM_DIGITS] = {};
  std::uint8_t paramLength[ANSI_PARAM_COUNT] = {};
  std::uint16_t paramValue[ANSI_PARAM_COUNT] = {};  // computed at the final character
  bool paramMissing[ANSI_PARAM_COUNT] = {};         // the parameter's text was empty
  std::uint16_t screenWidth = 80;                   // 40 or 80 after a mode change
  std::uint16_t screenHeight = 25;
  bool reverse = false;
  bool bold = false;
  bool blink = false;
  std::uint8_t savedColumn = 1;  // ESC [ s
  std::uint8_t savedRow = 1;
  PortRecord* replyPort = nullptr;  // where cursor position reports go; null: none
};

// The one emulator state of the program.
extern AnsiState ansiState;

// Clears the current window with the current attribute, cursor to 1,1.
// Whoever replaces a hook keeps the previous value and puts it back.
using AnsiHook = void (*)();
extern AnsiHook ClearScreenHook;
// Sounds the bell: a 220 Hz tone for 200 ms.
extern AnsiHook BellHook;

// The emulator's start-up, part of the comms start-up: the state back to
// its initial values (parser reset, no reply port) and both hooks set to
// their defaults. Tests call it to start clean.
void AnsiInit();

// Parser state 0, parameter 1, all parameter texts and flags cleared, echo
// buffer empty.
void AnsiResetParser();

// Remembers port as the reply port, then interprets ch.
void AnsiShowChar(PortRecord* port, std::uint8_t ch);

// The same as AnsiShowChar for each of the n bytes of text in turn. In
// ground state a stretch of plain characters is written into the screen's
// rows as a whole, and so are a colour change, a CR and an LF; other
// controls and escape sequences go through AnsiShowChar. Bytes the caller
// already found to be printables (known) are taken as plain characters
// without being looked at again.
void AnsiShowRun(PortRecord* port, const std::uint8_t* text, std::size_t n,
                 platform::PrintableSpan known = {});

// Remembers port as the reply port only.
void AnsiSetReplyPort(PortRecord* port);

// Switches the local screen to text mode 2 when the program started in mode
// 2 or 7 (monochrome), to mode 3 otherwise. Switching clears the screen.
void SelectLocalTextMode();

}  // namespace comms
