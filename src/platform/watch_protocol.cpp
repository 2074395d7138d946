/*
 * Turns a text screen into byte messages and back, and decodes the keys and messages a watcher
 * types. On the sending side a ScreenImage is captured from the screen, then sent whole or as the
 * difference from an earlier image, and both kinds go through the same framing. On the receiving
 * side Reader collects bytes until a message is complete, updates its own image or description and
 * raises a changed flag, and ApplyTo draws that image on another screen. A whole screen must come
 * before any changes, since these only overwrite cells of the image already held.
 */
#include "platform/watch_protocol.h"

namespace platform::watch {

namespace {

// A gap of this many unchanged cells or fewer inside a run costs less sent
// again than a new run's three bytes.
constexpr int kJoinGap = 1;

// The order of these six bytes is the one ApplyHeader reads back, so the two must change together.
void AppendHeader(const ScreenImage& image, std::string& out) {
  out += static_cast<char>(image.mode);
  out += static_cast<char>(image.width);
  out += static_cast<char>(image.cursorColumn);
  out += static_cast<char>(image.cursorRow);
  out += static_cast<char>(image.cursorStart);
  out += static_cast<char>(image.cursorEnd);
}

void AppendCell(const Cell& cell, std::string& out) {
  out += static_cast<char>(cell.ch);
  out += static_cast<char>(cell.attr);
}

// Goes through an unsigned byte because char may be signed: 0xA6 would otherwise widen to a
// negative number and set all the upper bits of a length built from it.
std::uint8_t Byte(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

}  // namespace

// Takes all 80 columns even in a 40-column mode, so that an image has the same number of cells in
// every mode.
ScreenImage ScreenImage::Of(const TextScreen& screen) {
  ScreenImage image;
  for (int row = 1; row <= kRows; ++row) {
    for (int column = 1; column <= kColumns; ++column) {
      image.at(column, row) = screen.CellAt(column, row);
    }
  }
  image.mode = static_cast<std::uint8_t>(screen.mode());
  image.width = static_cast<std::uint8_t>(screen.width());
  image.cursorColumn = static_cast<std::uint8_t>(screen.cursorColumn());
  image.cursorRow = static_cast<std::uint8_t>(screen.cursorRow());
  image.cursorStart = static_cast<std::uint8_t>(screen.cursorStart());
  image.cursorEnd = static_cast<std::uint8_t>(screen.cursorEnd());
  return image;
}

void ScreenImage::ApplyTo(TextScreen& screen) const {
  // Must come first: SetMode clears the screen and resets the window, and would wipe cells drawn
  // before it.
  if (screen.mode() != mode) screen.SetMode(mode);
  for (int row = 1; row <= kRows; ++row) {
    for (int column = 1; column <= screen.width(); ++column) {
      const Cell& c = at(column, row);
      // Writing only cells that differ leaves the screen's version alone when the image is already
      // shown, so no needless redraw follows.
      if (screen.CellAt(column, row) != c) screen.WriteCell(column, row, c.ch, c.attr);
    }
  }
  // GotoXY counts from the window's corner and ignores positions outside it, so the window has to
  // be the full screen before absolute coordinates can be passed. SetWindow also moves the cursor,
  // hence the cursor comes after.
  if (screen.windowLeft() != 1 || screen.windowTop() != 1 ||
      screen.windowRight() != screen.width() || screen.windowBottom() != kRows) {
    screen.SetWindow(1, 1, screen.width(), kRows);
  }
  if (screen.cursorColumn() != cursorColumn || screen.cursorRow() != cursorRow) {
    screen.GotoXY(cursorColumn, cursorRow);
  }
  if (screen.cursorStart() != cursorStart || screen.cursorEnd() != cursorEnd) {
    screen.SetCursorShape(cursorStart, cursorEnd);
  }
}

void AppendMessage(MessageType type, std::string_view payload, std::string& out) {
  out += static_cast<char>(type);
  auto n = static_cast<std::uint32_t>(payload.size());
  // Lowest byte first: a whole screen's payload of 4006 bytes (0x0FA6) gives A6 0F 00 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out += payload;
}

void AppendScreen(const ScreenImage& now, std::string& out) {
  std::string payload;
  payload.reserve(kScreenHeaderSize + 2 * kCells);
  AppendHeader(now, payload);
  for (const Cell& c : now.cells) AppendCell(c, payload);
  AppendMessage(kScreen, payload, out);
}

void AppendChanges(const ScreenImage& before, const ScreenImage& now, std::string& out) {
  // The comparison covers mode and cursor too, so a cursor that merely moved still yields a
  // message, with a header and no runs.
  if (before == now) return;
  std::string payload;
  AppendHeader(now, payload);
  for (int row = 1; row <= kRows; ++row) {
    int column = 1;
    while (column <= kColumns) {
      if (before.at(column, row) == now.at(column, row)) {
        ++column;
        continue;
      }
      // A run from here to the last changed cell, across short gaps.
      int last = column;
      // With changes at columns 5 and 7, c reaches 7 while last is 5, and one run of 3 cells (9
      // bytes) replaces two runs of 1 (10 bytes). With changes at 5 and 8 the loop stops at 8, as
      // joining would take 11 bytes against 10.
      for (int c = column + 1; c <= kColumns && c - last <= kJoinGap + 1; ++c) {
        if (before.at(c, row) != now.at(c, row)) last = c;
      }
      payload += static_cast<char>(row);
      payload += static_cast<char>(column);
      payload += static_cast<char>(last - column + 1);
      for (int c = column; c <= last; ++c) AppendCell(now.at(c, row), payload);
      column = last + 1;
    }
  }
  AppendMessage(kChanges, payload, out);
}

std::string InfoPayload(const std::map<std::string, std::string>& info) {
  std::string payload;
  for (const auto& [name, value] : info) {
    payload += name;
    payload += '=';
    // A line break inside a value would end its line early for the reader, so it becomes a space.
    // An '=' may stay, since the reader splits at the first one.
    for (char c : value) payload += (c == '\n' || c == '\r') ? ' ' : c;
    payload += '\n';
  }
  return payload;
}

// The state lasts between calls, so a key or message may arrive split anywhere. Bytes 0, 0x48 give
// kNothing, then kExtendedKey with key 0x48.
KeyReader::Got KeyReader::Feed(std::uint8_t b) {
  switch (state_) {
    case State::kKeys:
      if (b == 0) {
        state_ = State::kAfterZero;
        return Got::kNothing;
      }
      key_ = b;
      return Got::kKey;
    case State::kAfterZero:
      if (b == kMessageMark) {
        state_ = State::kMessage;
        message_.clear();
        return Got::kNothing;
      }
      state_ = State::kKeys;
      key_ = b;
      return Got::kExtendedKey;
    case State::kMessage:
      if (b == 0) {
        state_ = State::kKeys;
        return Got::kMessage;
      }
      // Bytes past the limit are dropped but the state stays, so the rest of a long text is not
      // taken for keys.
      if (message_.size() < kMaxMessage) message_ += static_cast<char>(b);
      return Got::kNothing;
  }
  return Got::kNothing;
}

bool Reader::Feed(const std::uint8_t* bytes, std::size_t n) {
  if (failed_) return false;
  buffer_.append(reinterpret_cast<const char*>(bytes), n);
  std::size_t at = 0;
  while (buffer_.size() - at >= kMessageHeaderSize) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
      length |= static_cast<std::uint32_t>(Byte(buffer_, at + 1 + i)) << (8 * i);
    // Checked before waiting for the payload, so an oversized length ends the stream at once
    // instead of filling the buffer.
    if (length > kMaxPayload) {
      failed_ = true;
      return false;
    }
    // An incomplete message stays in the buffer for the next call.
    if (buffer_.size() - at < kMessageHeaderSize + length) break;
    std::string_view payload(buffer_.data() + at + kMessageHeaderSize, length);
    if (!Handle(Byte(buffer_, at), payload)) {
      failed_ = true;
      return false;
    }
    at += kMessageHeaderSize + length;
  }
  // Done once after the loop, because payload is a view into the buffer while Handle runs.
  buffer_.erase(0, at);
  return true;
}

bool Reader::ApplyHeader(std::string_view payload) {
  if (payload.size() < kScreenHeaderSize) return false;
  ScreenImage& s = screen_;
  s.mode = Byte(payload, 0);
  s.width = Byte(payload, 1);
  s.cursorColumn = Byte(payload, 2);
  s.cursorRow = Byte(payload, 3);
  s.cursorStart = Byte(payload, 4);
  s.cursorEnd = Byte(payload, 5);
  return s.width >= 1 && s.width <= kColumns;
}

bool Reader::Handle(std::uint8_t type, std::string_view payload) {
  switch (type) {
    case kInfo: {
      // Each description replaces the previous one entirely, so names missing from the new one
      // disappear.
      info_.clear();
      std::size_t at = 0;
      while (at < payload.size()) {
        std::size_t end = payload.find('\n', at);
        if (end == std::string_view::npos) end = payload.size();
        std::string_view line = payload.substr(at, end - at);
        std::size_t eq = line.find('=');
        if (eq != std::string_view::npos) {
          info_[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
        }
        at = end + 1;
      }
      infoChanged_ = true;
      return true;
    }
    case kScreen: {
      // The size is tested first, so a message of the wrong length leaves the header fields
      // untouched.
      if (payload.size() != kScreenHeaderSize + 2 * kCells || !ApplyHeader(payload)) return false;
      for (int i = 0; i < kCells; ++i) {
        screen_.cells[i] = Cell{Byte(payload, kScreenHeaderSize + 2 * i),
                                Byte(payload, kScreenHeaderSize + 2 * i + 1)};
      }
      hasScreen_ = true;
      screenChanged_ = true;
      return true;
    }
    case kChanges: {
      // Changes mean nothing without the whole screen they change.
      if (!hasScreen_ || !ApplyHeader(payload)) return false;
      std::size_t at = kScreenHeaderSize;
      while (at < payload.size()) {
        if (payload.size() - at < 3) return false;
        int row = Byte(payload, at), column = Byte(payload, at + 1), count = Byte(payload, at + 2);
        at += 3;
        // Keeps a run inside its row: column 79 with count 2 ends at 80 and passes, count 3 is
        // refused. The last test makes sure that both bytes of every cell are there.
        if (row < 1 || row > kRows || column < 1 || count < 1 || column + count - 1 > kColumns ||
            payload.size() - at < static_cast<std::size_t>(2 * count)) {
          return false;
        }
        for (int i = 0; i < count; ++i, at += 2) {
          screen_.at(column + i, row) = Cell{Byte(payload, at), Byte(payload, at + 1)};
        }
      }
      screenChanged_ = true;
      return true;
    }
    default: return false;
  }
}

// Reading clears the flag, so several updates between two calls are reported once.
bool Reader::TakeScreenChanged() {
  bool changed = screenChanged_;
  screenChanged_ = false;
  return changed;
}

bool Reader::TakeInfoChanged() {
  bool changed = infoChanged_;
  infoChanged_ = false;
  return changed;
}

}  // namespace platform::watch
