// What a door and a watcher say to each other over the node's watch socket
// (a Unix stream socket, see watch_socket.h), so that the sysop can see a
// node's local screen from elsewhere and type on its local keyboard.
//
// The watcher speaks first, one byte:
//   'W'  watch: the door sends the node's description and the whole screen,
//        then every change; the bytes the watcher sends after this one are
//        local keys (PC key bytes: a character, or 0 followed by the scan
//        code of an extended key, the two always together). A 0 followed
//        by kMessageMark is no key but a message for the caller from the
//        sysop: UTF-8 text up to a 0 byte (what passes kMaxMessage bytes
//        is dropped).
//   'L'  list: the door sends the node's description and closes.
// The door sends messages: one type byte, the payload's length as four
// bytes little-endian, the payload.
//   'I'  the node's description: lines of "name=value" in UTF-8 (node,
//        caller, driver, line, left, place; see door/watch.h).
//   'S'  the whole screen: the screen header, then the 80 x 25 cells, row by
//        row, each as its code page 437 character and its attribute byte.
//   'C'  what changed: the screen header, then runs of cells, each as its
//        row and first column (1-based), the count of cells, and the cells.
// The screen header is six bytes: the text mode, the width in columns (40
// or 80), the cursor's column and row (absolute, 1-based), and the first
// and last scan line of the cursor (first above last: hidden).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/text_screen.h"

namespace platform::watch {

constexpr std::uint8_t kHelloWatch = 'W';
constexpr std::uint8_t kHelloList = 'L';
// After a 0 where a scan code would be: a message follows (no key has this
// scan code).
constexpr std::uint8_t kMessageMark = 0xFF;
constexpr std::size_t kMaxMessage = 200;

enum MessageType : std::uint8_t {
  kInfo = 'I',
  kScreen = 'S',
  kChanges = 'C',
};

constexpr std::size_t kMessageHeaderSize = 5;
constexpr std::size_t kScreenHeaderSize = 6;
constexpr int kColumns = TextScreen::kMaxColumns;
constexpr int kRows = TextScreen::kRows;
constexpr int kCells = kColumns * kRows;
// No message the door sends comes near this; a watcher refuses longer ones.
constexpr std::size_t kMaxPayload = 64 * 1024;

// What a watcher needs to draw the screen: the cells, the mode and the
// cursor.
struct ScreenImage {
  std::array<Cell, kCells> cells{};
  std::uint8_t mode = kCo80;
  std::uint8_t width = 80;
  std::uint8_t cursorColumn = 1;
  std::uint8_t cursorRow = 1;
  std::uint8_t cursorStart = 14;
  std::uint8_t cursorEnd = 15;

  static ScreenImage Of(const TextScreen& screen);
  // Draws the image on a screen of the watcher's own (mode, cells, cursor).
  void ApplyTo(TextScreen& screen) const;
  Cell& at(int column, int row) { return cells[(row - 1) * kColumns + (column - 1)]; }
  const Cell& at(int column, int row) const { return cells[(row - 1) * kColumns + (column - 1)]; }
  bool operator==(const ScreenImage&) const = default;
};

// Appends a whole message of the given type.
void AppendMessage(MessageType type, std::string_view payload, std::string& out);
// Appends the 'S' message for now.
void AppendScreen(const ScreenImage& now, std::string& out);
// Appends the 'C' message that takes a watcher from `before` to `now`;
// nothing when the two are the same. Unchanged gaps of a few cells inside a
// run are sent again rather than starting a new run.
void AppendChanges(const ScreenImage& before, const ScreenImage& now, std::string& out);
// The node's description as the payload of an 'I' message.
std::string InfoPayload(const std::map<std::string, std::string>& info);

// Reads what a watcher sends after its hello, byte by byte: keys (a
// character, or 0 and a scan code, given whole) and messages for the caller
// (0, kMessageMark, the text, 0; the text cut at kMaxMessage bytes).
class KeyReader {
 public:
  enum class Got { kNothing, kKey, kExtendedKey, kMessage };
  Got Feed(std::uint8_t b);
  // The last key (kKey), the scan code (kExtendedKey), the text (kMessage).
  std::uint8_t key() const { return key_; }
  const std::string& message() const { return message_; }

 private:
  enum class State { kKeys, kAfterZero, kMessage } state_ = State::kKeys;
  std::uint8_t key_ = 0;
  std::string message_;
};

// Reads the door's messages as they arrive, in pieces of any size, and keeps
// the screen and the description they give.
class Reader {
 public:
  // Takes bytes; returns false when the stream is not this protocol (a
  // message type it does not know, a length past kMaxPayload, a screen
  // message of the wrong size), after which it takes nothing more.
  bool Feed(const std::uint8_t* bytes, std::size_t n);
  bool Feed(std::string_view bytes) {
    return Feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  // Whether the screen or the description changed since the last call.
  bool TakeScreenChanged();
  bool TakeInfoChanged();
  // True once a whole screen has arrived.
  bool hasScreen() const { return hasScreen_; }
  const ScreenImage& screen() const { return screen_; }
  const std::map<std::string, std::string>& info() const { return info_; }
  bool failed() const { return failed_; }

 private:
  bool Handle(std::uint8_t type, std::string_view payload);
  bool ApplyHeader(std::string_view payload);

  std::string buffer_;
  ScreenImage screen_;
  std::map<std::string, std::string> info_;
  bool hasScreen_ = false;
  bool screenChanged_ = false;
  bool infoChanged_ = false;
  bool failed_ = false;
};

}  // namespace platform::watch
