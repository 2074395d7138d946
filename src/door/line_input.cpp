#include "door/line_input.h"

#include <string>
#include <vector>

#include "door/door_state.h"
#include "door/input.h"
#include "door/number_conversion.h"
#include "door/output.h"
#include "platform/text_screen.h"

namespace door {

namespace {
constexpr std::uint8_t kBackspace = 0x08;
constexpr std::uint8_t kTab = 0x09;
constexpr std::uint8_t kEnter = 0x0D;
constexpr std::uint8_t kDelete = 0x7F;
}  // namespace

std::uint8_t GetPrintableKey() {
  std::uint8_t c = DoorGetKey();
  // Most terminals send DEL for their Backspace key: it edits as BS does.
  if (c == kDelete) return kBackspace;
  bool kept = c == 0 || c == kBackspace || c == kTab || c == kEnter || (c >= 0x20 && c <= 0x7E);
  return kept ? c : static_cast<std::uint8_t>('.');
}

namespace {

// Where a line being typed stands on the screen, so that it can be drawn
// again after a sysop chat, which clears rows 19 to 24 under it: the row it
// starts on with what stood there before the input began (the prompt), and
// the colours it is typed in.
class LineOnScreen {
 public:
  LineOnScreen()
      : foreground_(doorState.currentForeground), background_(doorState.currentBackground) {
    const platform::TextScreen& screen = platform::Screen();
    row_ = screen.WhereY();
    for (int c = 1; c < screen.WhereX(); ++c) {
      prompt_.push_back(screen.CellAt(screen.windowLeft() + c - 1, screen.cursorRow()));
    }
  }

  // Writes one character as a one-character text (a backquote is itself).
  // One written in the last column of the bottom row scrolls the screen,
  // and the line's start moves up with it.
  void Echo(char c) {
    const platform::TextScreen& screen = platform::Screen();
    bool atLastCell =
        screen.WhereX() == screen.windowWidth() && screen.WhereY() == screen.windowHeight();
    DoorWrite(std::string(1, c));
    if (atLastCell && --row_ < 1) {  // the start has scrolled away: the line goes on top
      row_ = 1;
      prompt_.clear();
    }
  }

  // Draws the row's prompt and the text kept so far again, each character
  // in the colours it had, and leaves the cursor after the text.
  void Redraw(const platform::String255& text) {
    std::vector<platform::Cell> prompt = prompt_;
    DoorGotoXY(1, static_cast<std::int16_t>(row_));
    int shownAttr = -1;
    for (const platform::Cell& cell : prompt) {
      if (cell.attr != shownAttr) {
        shownAttr = cell.attr;
        DoorSetColours(static_cast<std::int16_t>((cell.attr & 0x0F) | (cell.attr & 0x80)),
                       static_cast<std::int16_t>((cell.attr >> 4) & 0x07));
      }
      // A control character in a cell is a glyph here, an action there.
      Echo(cell.ch < 0x20 ? ' ' : static_cast<char>(cell.ch));
    }
    DoorSetColours(foreground_, background_);
    for (char c : text.view()) Echo(c);  // as echoed: no colour codes
  }

 private:
  std::int16_t foreground_;
  std::int16_t background_;
  int row_ = 1;
  std::vector<platform::Cell> prompt_;
};

}  // namespace

void DoorReadLine(platform::String255& text) {
  doorState.lineCount = 1;
  text.Clear();
  LineOnScreen line;
  std::uint8_t c = 0;
  do {
    c = GetPrintableKey();
    if (doorState.keyEndedChat) {
      // The chat's return is no key: the text stays as it was and is shown
      // again where the chat may have cleared it.
      line.Redraw(text);
      continue;
    }
    if (c != kBackspace && c != kEnter) {
      text += static_cast<char>(c);  // past 255 characters nothing is stored
      line.Echo(static_cast<char>(c));
    }
    if (c == kBackspace && !text.empty()) {
      text.PopBack();
      DoorWrite("\b \b");
    }
  } while (c != kEnter);
  DoorWriteLn("");
}

void DoorReadInt(std::int16_t& n) {
  platform::String255 text;
  DoorReadLine(text);
  std::int32_t value = 0;
  bool ok = ParseInteger(text, value);
  n = (ok && value >= -32768 && value <= 32767) ? static_cast<std::int16_t>(value) : 0;
}

void DoorReadLong(std::int32_t& n) {
  platform::String255 text;
  DoorReadLine(text);
  std::int32_t value = 0;
  n = ParseInteger(text, value) ? value : 0;
}

}  // namespace door
