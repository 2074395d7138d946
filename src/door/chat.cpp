/*
 * Echoes the keys of sysop and caller into one shared text area, with a colour for each side,
 * until ESC. The loop echoes a key first and then decides on line changes and word wrap from where
 * the local cursor ended up. The area works as two halves of three rows: moving into one clears
 * it, while the other keeps the latest lines readable.
 */
#include "door/chat.h"

#include <string>

#include "door/door_state.h"
#include "door/input.h"
#include "door/local_screen.h"
#include "door/output.h"
#include "platform/short_string.h"
#include "platform/text_screen.h"

namespace door {

namespace {
constexpr std::uint8_t kBackspace = 0x08;
constexpr std::uint8_t kEnter = 0x0D;
constexpr std::uint8_t kDelete = 0x7F;  // what most terminals send for Backspace
constexpr std::uint8_t kEsc = 0x1B;
constexpr char kLineMark = static_cast<char>(0xAF);  // » in code page 437
constexpr int kWrapColumn = 75;
constexpr std::int16_t kSysopColour = 11;
constexpr std::int16_t kCallerColour = 14;

int CursorRow() {
  return platform::Screen().WhereY();
}
int CursorColumn() {
  return platform::Screen().WhereX();
}
}  // namespace

// Leaves the cursor on the last row cleared, so a caller that goes on writing must position it
// first.
void ClearLines(std::int16_t column, std::int16_t firstRow, std::int16_t lastRow) {
  for (std::int16_t row = firstRow; row <= lastRow; ++row) {
    DoorGotoXY(column, row);
    DoorClearEol();
  }
}

void ChatNewLine(bool wrapped) {
  if (CursorRow() == 24) {
    ClearLines(1, 19, 21);
    DoorGotoXY(1, 19);
    DoorWrite(std::string(1, kLineMark));
  } else if (wrapped) {
    DoorWriteLn("");
  }
  // Enter gets to row 22 by itself and calls with wrapped false just for this clearing.
  if (CursorRow() == 22) {
    ClearLines(1, 22, 24);
    DoorGotoXY(1, 22);
  }
}

void SysopChat() {
  DoorGotoXY(1, 19);
  DoorSetColours(0, 11);
  DoorWrite(" With a blinding FLASH! A higher power appears before you!");
  LocalWrite("[ESC] to exit.");
  DoorClearEol();
  DoorSetColours(7, 0);
  ClearLines(1, 20, 24);
  DoorGotoXY(1, 20);
  DoorWrite(std::string(1, kLineMark));
  DoorSetForeground(kSysopColour);

  // Matches the sysop colour set above; the colour is sent again only when the typing side
  // changes.
  bool lastFromRemote = false;
  int wordStart = 0;
  platform::String255 word;
  std::uint8_t ch = 0;
  do {
    ch = DoorGetKey();
    if (ch == kDelete) ch = kBackspace;
    if (doorState.keyFromRemote != lastFromRemote) {
      DoorSetForeground(doorState.keyFromRemote ? kCallerColour : kSysopColour);
      lastFromRemote = doorState.keyFromRemote;
    }
    DoorWrite(std::string(1, static_cast<char>(ch)));
    if (ch == kBackspace) {
      // The echoed backspace only moved the cursor; the space blanks the character and the second
      // backspace returns to its cell.
      DoorWrite(" \b");
      if (!word.empty()) word.PopBack();
    }
    if (ch == kEnter) {
      if (CursorRow() > 23) {
        ChatNewLine(false);
      } else {
        DoorWrite("\n");
        if (CursorRow() == 22) ChatNewLine(false);
        DoorWrite(std::string(1, kLineMark));
      }
      wordStart = 0;
      word.Clear();
    }
    if (ch != ' ' && ch != kBackspace && ch != kEnter) word += static_cast<char>(ch);
    if (ch == ' ') {
      wordStart = CursorColumn();
      word.Clear();
    }
    if (CursorColumn() > kWrapColumn) {
      // 0 means no space since the last Enter, so the text simply runs on. Otherwise a word begun
      // at column 70 that brings the cursor to 76 is rubbed out in six steps and rewritten on the
      // next line.
      if (wordStart == 0) {
        ChatNewLine(true);
      } else {
        while (CursorColumn() > wordStart) DoorWrite("\b \b");
        ChatNewLine(true);
        DoorWrite(word);
      }
    }
  } while (ch != kEsc);
  DoorSetColours(7, 0);
  ClearLines(1, 19, 24);
}

}  // namespace door
