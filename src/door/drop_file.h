// The host game's drop file INFO.<node>: fourteen text lines that say whose
// record is the caller's, how much time is left and how the line is reached.
// Read once at start-up into dropInfo, written back once at shut-down.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/short_string.h"

namespace door {

constexpr int kDropFileLines = 14;
// The most of a drop file read: its lines (255 characters each at most, as
// read) end well within this.
constexpr std::size_t kDropFileMaxBytes = 64 * 1024;

// One field per line of the file, in line order.
struct DropInfo {
  std::uint16_t recordNumber = 0;   // 1: the caller's record in PLAYER.DAT, from 0
  std::uint8_t graphicsMode = 3;    // 2: 1 = plain text, otherwise ANSI
  bool ripEnabled = false;          // 3: "RIP YES"
  bool fairyEnabled = false;        // 4: "FAIRY YES"
  std::int32_t minutesLeft = 0;     // 5: minutes in the file, seconds while the door runs
  platform::String255 displayName;  // 6
  platform::String255 firstName;    // 7
  platform::String255 lastName;     // 8
  std::uint8_t commPort = 0;        // 9: 0 = local, 1..8 = COM1..COM8
  std::int32_t baudRate = 0;        // 10
  std::int32_t reservedNumber = 0;  // 11: carried through
  bool useFossil = false;           // 12: "FOSSIL", else the kit's own UART driver
  platform::String255 hostStatus;   // 13: carried through as read
  bool cleanMode = false;           // 14: "CLEAN MODE ON"
};

// The kit's one drop-file record.
extern DropInfo dropInfo;

// Puts every field of dropInfo back to its initial value.
void ResetDropInfo();

// Splits a drop file's bytes into its lines the way the DOS runtime reads a
// text file: a line ends at CR (an LF right after it is skipped), an LF on
// its own is part of the line, Ctrl-Z ends the file, a line keeps its first
// 255 characters and the rest of it is skipped. Missing lines are empty;
// lines after the fourteenth are never looked at. Bytes may be fed in pieces
// of any size; the result is the same as for one block.
class DropFileReader {
 public:
  // Takes the next bytes of the file. Returns true once nothing more is
  // needed (fourteen lines read or Ctrl-Z seen), so the caller may stop.
  bool Feed(std::string_view bytes);
  bool done() const { return done_; }
  // How many lines a CR has ended so far (a last line without one is not
  // counted).
  int linesEnded() const { return line_; }
  // The lines read; call after the last Feed.
  const std::array<platform::String255, kDropFileLines>& lines() const { return lines_; }

 private:
  std::array<platform::String255, kDropFileLines> lines_{};
  int line_ = 0;               // the line being filled
  bool skipLineFeed_ = false;  // the last byte was the CR that ended a line
  bool done_ = false;
};

// The fields for fourteen lines of text.
DropInfo DropInfoFromLines(const std::array<platform::String255, kDropFileLines>& lines);
// The whole parse of a drop file's bytes, as ReadDropFile does it.
DropInfo ParseDropFile(std::string_view bytes);
// The file's text for a record: fourteen lines, each ending in CR LF.
std::string FormatDropFile(const DropInfo& info);

// Reads doorState.infoPath into dropInfo. On a file that cannot be opened,
// read or closed it changes nothing and calls DropFileMissing.
void ReadDropFile();
// Writes dropInfo to doorState.infoPath. The old file is replaced as one
// step, so a stop in the middle never leaves the host game a file cut short.
// On any failure it calls DropFileNotWritten.
void WriteDropFile();
// Tells the sysop the drop file could not be written back with the
// runtime's I/O error report for it (the file and the DOS error, such as
// "Runtime error 101: Disk write error (C:\GAME\INFO.1)"), on the local
// screen and among the run's error reports that are shown at the end;
// waits 1.5 seconds and stops the program with exit code 0 (an earlier
// runtime error's number stays the exit code).
[[noreturn]] void DropFileNotWritten(int error);
// Tells the sysop the drop file could not be read at start-up, waits 1.5
// seconds and stops the program with exit code 0.
[[noreturn]] void DropFileMissing();

}  // namespace door
