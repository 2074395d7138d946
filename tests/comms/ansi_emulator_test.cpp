#include "comms/ansi_emulator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "comms/fake_port_driver.h"
#include "comms/port_layer.h"
#include "pc/dos_services.h"
#include "platform/text_screen.h"

namespace comms {
namespace {

using platform::Cell;
using platform::TextScreen;

int bellCount = 0;
void CountBell() {
  ++bellCount;
}

int clearCount = 0;
void CountClear() {
  ++clearCount;
}

// A reply routine that keeps what it is given; from byte number failAt on
// (1-based, 0 = never) it reports a full buffer instead of taking the byte.
struct ReplyLog {
  std::string bytes;
  std::vector<PortRecord*> ports;
  std::size_t failAt = 0;
};
ReplyLog replyLog;
void RecordReply(PortRecord* port, std::uint8_t ch) {
  if (replyLog.failAt != 0 && replyLog.bytes.size() + 1 >= replyLog.failAt) {
    PortError = PORT_BUFFER_FULL;
    return;
  }
  replyLog.bytes += static_cast<char>(ch);
  replyLog.ports.push_back(port);
}

struct Window {
  int left, top, right, bottom;
};
constexpr Window kKitWindow{1, 1, 80, 24};     // the kit's caller area above the status line
constexpr Window kSmallWindow{11, 4, 40, 12};  // 30 x 9, away from every screen edge

class AnsiEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    screen().Reset();
    AnsiInit();
    BellHook = CountBell;
    bellCount = 0;
    clearCount = 0;
    savedReply_ = PortReplyPutChar;
    PortReplyPutChar = RecordReply;
    replyLog = ReplyLog{};
    PortError = PORT_OK;
  }
  void TearDown() override {
    PortReplyPutChar = savedReply_;
    PortError = PORT_OK;
    AnsiInit();
    screen().Reset();
    pc::ResetServices();
  }

  static TextScreen& screen() { return platform::Screen(); }
  static void Feed(std::string_view bytes, PortRecord* port = nullptr) {
    for (char c : bytes) AnsiShowChar(port, static_cast<std::uint8_t>(c));
  }
  static void UseWindow(const Window& w) { screen().SetWindow(w.left, w.top, w.right, w.bottom); }
  // Every cell of the screen (not only the window) holds an 'x' in attribute 7.
  static void FillScreen() {
    for (int y = 1; y <= TextScreen::kRows; ++y) {
      for (int x = 1; x <= TextScreen::kMaxColumns; ++x) screen().WriteCell(x, y, 'x', 0x07);
    }
  }
  static std::string Padded(std::string_view s, std::size_t width = 80) {
    std::string r(s);
    r.resize(width, ' ');
    return r;
  }

  PortPutCharProc savedReply_ = nullptr;
};

#define EXPECT_CURSOR(col, row)          \
  do {                                   \
    EXPECT_EQ(screen().WhereX(), (col)); \
    EXPECT_EQ(screen().WhereY(), (row)); \
  } while (0)

// --- Sequences that are shown as text ----------------------------------------

TEST_F(AnsiEmulatorTest, RejectedAndUnknownSequencesAreShownAsText) {
  struct Case {
    const char* name;
    std::string input;
    std::string shown;
    int column;  // cursor afterwards, row 1
  };
  const Case cases[] = {
      // At the fifth separator the ten held characters are shown; the
      // separator itself was the eleventh. "6m" is then ordinary text.
      {"sixth parameter", "\x1b[1;2;3;4;5;6m", "[1;2;3;4;56m", 13},
      {"unknown final", "\x1b[255z", "[255z", 6},
      {"music introducer", "\x1b[MCDE", "[MCDE", 6},
      {"escape and a letter", "\x1bx", "x", 2},
      {"escape escape shows the glyph", "\x1b\x1b", "\x1b", 2},
      {"escape escape then text", "\x1b\x1b[1m", "\x1b[1m", 5},
      {"escape inside a sequence is its final", "\x1b[\x1b[1m", "[\x1b[1m", 6},
      {"only ten characters of a sequence", "\x1b[123456789012z", "[123456789", 11},
      {"private marker stays in the echo", "\x1b[?25z", "[?25z", 6},
      {"mode changes are ignored", "ab\x1b[=3h\x1b[?7l\x1b[0h", "ab", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen().Reset();
    AnsiInit();
    BellHook = CountBell;
    Feed(c.input);
    EXPECT_EQ(screen().RowText(1), Padded(c.shown));
    EXPECT_CURSOR(c.column, 1);
    EXPECT_EQ(screen().attr(), 0x07);
    EXPECT_EQ(screen().CellAt(1, 1).attr, 0x07);
    EXPECT_EQ(ansiState.parseState, ANSI_GROUND);
    EXPECT_EQ(bellCount, 0);
  }
}

TEST_F(AnsiEmulatorTest, FormFeedAndBellRunTheirHooksAlsoInsideAnEchoedSequence) {
  ClearScreenHook = CountClear;
  struct Case {
    const char* input;
    int clears, bells;
    const char* shown;
  };
  const Case cases[] = {
      {"\f", 1, 0, ""},       {"\a", 0, 1, ""},
      {"\x1b[2J", 1, 0, ""},  {"\x1b[J", 1, 0, ""},
      {"\x1b[\f", 1, 0, "["}, {"\x1b[1;5\a", 0, 1, "[1;5"},
      {"\x1b\a", 0, 1, ""},   {"\x1b[3J\x1b[0K", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + 1);
    screen().Reset();
    clearCount = bellCount = 0;
    Feed(c.input);
    EXPECT_EQ(clearCount, c.clears);
    EXPECT_EQ(bellCount, c.bells);
    EXPECT_EQ(screen().RowText(1), Padded(c.shown));
  }
}

// --- Erasing -------------------------------------------------------------------

TEST_F(AnsiEmulatorTest, EraseInDisplayAndLineClearOnlyTheirPartOfTheWindow) {
  struct Case {
    const char* name;
    Window window;
    int column, row;  // cursor before, window-relative
    const char* input;
    // Whether the cell at absolute (x, y) is cleared.
    std::function<bool(int x, int y)> cleared;
    bool home;  // the cursor ends at 1,1 (else it stays)
  };
  auto inSmall = [](int x, int y) {
    return x >= kSmallWindow.left && x <= kSmallWindow.right && y >= kSmallWindow.top &&
           y <= kSmallWindow.bottom;
  };
  const Case cases[] = {
      {"2J", kKitWindow, 10, 5, "\x1b[2J", [](int, int y) { return y <= 24; }, true},
      {"bare J", kKitWindow, 10, 5, "\x1b[J", [](int, int y) { return y <= 24; }, true},
      {"0J", kKitWindow, 10, 5, "\x1b[0J",
       [](int x, int y) { return (y == 5 && x >= 10) || (y > 5 && y <= 24); }, false},
      {"0J on the last row", kKitWindow, 10, 24, "\x1b[0J",
       [](int x, int y) { return y == 24 && x >= 10; }, false},
      {"1J", kKitWindow, 10, 5, "\x1b[1J",
       [](int x, int y) { return y < 5 || (y == 5 && x <= 10); }, false},
      {"bare K", kKitWindow, 10, 5, "\x1b[K", [](int, int y) { return y == 5; }, false},
      {"0K", kKitWindow, 10, 5, "\x1b[0K", [](int x, int y) { return y == 5 && x >= 10; }, false},
      {"1K", kKitWindow, 10, 5, "\x1b[1K", [](int x, int y) { return y == 5 && x <= 10; }, false},
      {"2K in the last column", kKitWindow, 80, 5, "\x1b[2K", [](int, int y) { return y == 5; },
       false},
      {"small 2J", kSmallWindow, 5, 3, "\x1b[2J", inSmall, true},
      {"small 0J", kSmallWindow, 5, 3, "\x1b[0J",
       [&](int x, int y) { return inSmall(x, y) && ((y == 6 && x >= 15) || y > 6); }, false},
      {"small 0J on the last row", kSmallWindow, 5, 9, "\x1b[0J",
       [&](int x, int y) { return inSmall(x, y) && y == 12 && x >= 15; }, false},
      {"small 1J", kSmallWindow, 5, 3, "\x1b[1J",
       [&](int x, int y) { return inSmall(x, y) && (y < 6 || (y == 6 && x <= 15)); }, false},
      {"small bare K", kSmallWindow, 5, 3, "\x1b[K",
       [&](int x, int y) { return inSmall(x, y) && y == 6; }, false},
      {"small 0K", kSmallWindow, 5, 3, "\x1b[0K",
       [&](int x, int y) { return inSmall(x, y) && y == 6 && x >= 15; }, false},
      {"small 1K", kSmallWindow, 5, 3, "\x1b[1K",
       [&](int x, int y) { return inSmall(x, y) && y == 6 && x <= 15; }, false},
      // The window's last column is not the screen's: clearing up to it must
      // not write a blank there, which would wrap and scroll the window.
      {"small 1K in the last column of the last row", kSmallWindow, 30, 9, "\x1b[1K",
       [&](int x, int y) { return inSmall(x, y) && y == 12; }, false},
      {"small 1J in the last column of the last row", kSmallWindow, 30, 9, "\x1b[1J", inSmall,
       false},
      {"unknown J", kKitWindow, 10, 5, "\x1b[3J", [](int, int) { return false; }, false},
      {"unknown K", kKitWindow, 10, 5, "\x1b[3K", [](int, int) { return false; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen().Reset();
    AnsiInit();
    FillScreen();
    UseWindow(c.window);
    screen().GotoXY(c.column, c.row);
    screen().SetAttr(0x1E);
    Feed(c.input);
    int wrong = 0;
    for (int y = 1; y <= TextScreen::kRows; ++y) {
      for (int x = 1; x <= TextScreen::kMaxColumns; ++x) {
        Cell expected = c.cleared(x, y) ? Cell{' ', 0x1E} : Cell{'x', 0x07};
        if (screen().CellAt(x, y) != expected && ++wrong <= 3) {
          ADD_FAILURE() << "cell " << x << "," << y << " is '" << screen().CellAt(x, y).ch << "'";
        }
      }
    }
    EXPECT_EQ(wrong, 0);
    if (c.home) {
      EXPECT_CURSOR(1, 1);
    } else {
      EXPECT_CURSOR(c.column, c.row);
    }
    EXPECT_EQ(screen().attr(), 0x1E);
  }
}

TEST_F(AnsiEmulatorTest, ErasingWhileReversedUsesTheUnreversedColours) {
  // White on blue, then reversed: the console holds blue on white (0x71).
  // Erasing clears in white on blue and keeps the reversed attribute.
  struct Case {
    const char* input;
    int firstColumn, lastColumn;  // cleared columns of row 5
    std::uint8_t clearAttr;
  };
  const Case cases[] = {
      {"\x1b[K", 1, 80, 0x17},
      {"\x1b[0K", 10, 80, 0x17},
      {"\x1b[1K", 1, 10, 0x17},
      {"\x1b[2K", 1, 80, 0x17},
      {"\x1b[0J", 10, 80, 0x17},
      {"\x1b[1J", 1, 10, 0x17},
      // Clearing the whole window goes through the clear-screen hook, which
      // uses the attribute as it stands.
      {"\x1b[2J", 1, 80, 0x71},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + 1);
    screen().Reset();
    AnsiInit();
    FillScreen();
    UseWindow(kKitWindow);
    Feed("\x1b[44;7m");
    ASSERT_EQ(screen().attr(), 0x71);
    screen().GotoXY(10, 5);
    Feed(c.input);
    for (int x = 1; x <= 80; ++x) {
      bool cleared = x >= c.firstColumn && x <= c.lastColumn;
      EXPECT_EQ(screen().CellAt(x, 5), (cleared ? Cell{' ', c.clearAttr} : Cell{'x', 0x07}))
          << "column " << x;
    }
    EXPECT_EQ(screen().attr(), 0x71);
  }
}

// --- Attributes --------------------------------------------------------------

TEST_F(AnsiEmulatorTest, SelectGraphicRenditionBuildsTheAttribute) {
  struct Case {
    std::uint8_t before;
    const char* input;
    std::uint8_t after;
  };
  const Case cases[] = {
      {0x1E, "\x1b[m", 0x07},
      {0x1E, "\x1b[0m", 0x07},
      {0x07, "\x1b[1;34m", 0x09},
      {0x07, "\x1b[4m", 0x0F},
      // The empty second parameter counts as 1, not as a reset.
      {0x07, "\x1b[1;m", 0x0F},
      {0x07, "\x1b[6m", 0x87},
      {0x07, "\x1b[7m", 0x70},
      // The blink bit the mask clears comes back in the last step.
      {0x07, "\x1b[5m\x1b[7m", 0xF8},
      {0x07, "\x1b[1;7m", 0x78},
      {0x07, "\x1b[7m\x1b[32m", 0x20},
      {0x07, "\x1b[7;27m", 0x07},
      {0x07, "\x1b[7m\x1b[0m", 0x07},
      {0x17, "\x1b[31m", 0x14},
      {0x17, "\x1b[42m", 0x27},
      {0x9F, "\x1b[30m", 0x90},
      {0x1E, "\x1b[8m", 0x00},
      {0x1E, "\x1b[2;29;38;48;90m", 0x1E},
      // Two separators in a row count as one: five parameters, not nine.
      {0x07, "\x1b[1;;2;;3;;4;;32m", 0x0A},
      // A sixth digit is dropped: 00001 is 1.
      {0x07, "\x1b[000017m", 0x0F},
      // Values keep their low 16 bits: 65543 is 7.
      {0x07, "\x1b[65543m", 0x70},
      {0x07, "\x1b[?1m", 0x0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + 1);
    screen().Reset();
    AnsiInit();
    screen().SetAttr(c.before);
    Feed(c.input);
    EXPECT_EQ(screen().attr(), c.after);
    EXPECT_EQ(screen().RowText(1), Padded(""));
    EXPECT_CURSOR(1, 1);
  }
}

TEST_F(AnsiEmulatorTest, ColourNumbersMapToPcColours) {
  const std::uint8_t pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    screen().SetAttr(0x00);
    Feed("\x1b[3" + std::to_string(i) + ";4" + std::to_string(7 - i) + "m");
    EXPECT_EQ(screen().attr(), pc[i] | (pc[7 - i] << 4));
  }
}

TEST_F(AnsiEmulatorTest, AttributeModesLastAcrossSequencesAndText) {
  Feed("\x1b[1m");
  Feed("A\x1b[31mB\x1b[44mC");
  EXPECT_EQ(screen().CellAt(1, 1), (Cell{'A', 0x0F}));
  EXPECT_EQ(screen().CellAt(2, 1), (Cell{'B', 0x0C}));
  EXPECT_EQ(screen().CellAt(3, 1), (Cell{'C', 0x1C}));
}

// --- Cursor moves ----------------------------------------------------------------

TEST_F(AnsiEmulatorTest, CursorMovesStopAtTopAndLeftAndIgnoreTargetsPastRightOrBottom) {
  struct Case {
    Window window;
    int column, row;
    const char* input;
    int toColumn, toRow;
  };
  const Case cases[] = {
      {kKitWindow, 5, 3, "\x1b[5A", 5, 1},
      {kKitWindow, 5, 3, "\x1b[A", 5, 2},
      {kKitWindow, 5, 3, "\x1b[0A", 5, 2},
      {kKitWindow, 5, 24, "\x1b[5B", 5, 24},
      {kKitWindow, 5, 20, "\x1b[5B", 5, 20},
      {kKitWindow, 5, 19, "\x1b[5B", 5, 24},
      {kKitWindow, 10, 3, "\x1b[300C", 10, 3},
      {kKitWindow, 10, 3, "\x1b[70C", 80, 3},
      {kKitWindow, 10, 3, "\x1b[71C", 10, 3},
      {kKitWindow, 10, 3, "\x1b[C", 11, 3},
      {kKitWindow, 10, 3, "\x1b[0C", 11, 3},
      {kKitWindow, 10, 3, "\x1b[20D", 1, 3},
      {kKitWindow, 10, 3, "\x1b[65535D", 1, 3},
      {kKitWindow, 10, 3, "\x1b[0;0H", 1, 1},
      {kKitWindow, 10, 3, "\x1b[H", 1, 1},
      {kKitWindow, 10, 3, "\x1b[5;12H", 12, 5},
      {kKitWindow, 10, 3, "\x1b[5;12f", 12, 5},
      {kKitWindow, 10, 3, "\x1b[;7H", 7, 1},
      {kKitWindow, 10, 3, "\x1b[7H", 1, 7},
      {kKitWindow, 10, 3, "\x1b[25;1H", 10, 3},  // the status row is outside the window
      {kKitWindow, 10, 3, "\x1b[24;80H", 80, 24},
      {kSmallWindow, 5, 3, "\x1b[9;30H", 30, 9},
      {kSmallWindow, 5, 3, "\x1b[10;1H", 5, 3},
      {kSmallWindow, 5, 3, "\x1b[1;31H", 5, 3},
      {kSmallWindow, 5, 3, "\x1b[25C", 30, 3},
      {kSmallWindow, 5, 3, "\x1b[26C", 5, 3},
      {kSmallWindow, 5, 3, "\x1b[6B", 5, 9},
      {kSmallWindow, 5, 3, "\x1b[7B", 5, 3},
      {kSmallWindow, 5, 3, "\x1b[9A\x1b[9D", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + 1);
    screen().Reset();
    UseWindow(c.window);
    screen().GotoXY(c.column, c.row);
    Feed(c.input);
    EXPECT_CURSOR(c.toColumn, c.toRow);
    EXPECT_EQ(screen().RowText(c.window.top + c.row - 1), Padded(""));
  }
}

TEST_F(AnsiEmulatorTest, SavedPositionIsRestored) {
  Feed("\x1b[u");  // nothing saved yet: 1,1
  EXPECT_CURSOR(1, 1);
  UseWindow(kSmallWindow);
  screen().GotoXY(7, 4);
  Feed("\x1b[s");
  Feed("abc\r\n\n\x1b[2;2H");
  EXPECT_CURSOR(2, 2);
  Feed("\x1b[u");
  EXPECT_CURSOR(7, 4);
  // The saved position lasts across other sequences and a clear.
  Feed("\x1b[2J\x1b[31mxyz\x1b[u");
  EXPECT_CURSOR(7, 4);
}

// --- Plain text ------------------------------------------------------------------

TEST_F(AnsiEmulatorTest, FullWidthLineThenCrLfLeavesNoEmptyLine) {
  for (const Window& w : {kKitWindow, kSmallWindow}) {
    SCOPED_TRACE(w.left);
    const int width = w.right - w.left + 1;
    const int height = w.bottom - w.top + 1;
    screen().Reset();
    UseWindow(w);
    const std::string line(width, '=');
    Feed(line + "\r\n" + "next");
    EXPECT_CURSOR(5, 2);
    EXPECT_EQ(screen().RowText(w.top).substr(w.left - 1, width), line);
    EXPECT_EQ(screen().RowText(w.top + 1).substr(w.left - 1, 4), "next");

    // On the last row the window scrolls once: the line stands right above
    // the cursor.
    screen().GotoXY(1, height);
    Feed(std::string(width, '#') + "\r\n");
    EXPECT_CURSOR(1, height);
    EXPECT_EQ(screen().RowText(w.bottom - 1).substr(w.left - 1, width), std::string(width, '#'));
    EXPECT_EQ(screen().RowText(w.bottom).substr(w.left - 1, width), std::string(width, ' '));
  }
}

TEST_F(AnsiEmulatorTest, TextPastTheLastColumnStaysOnTheLastColumn) {
  UseWindow(kKitWindow);
  screen().GotoXY(1, 3);
  Feed(std::string(79, '-') + "abc");
  EXPECT_EQ(screen().CellAt(80, 3).ch, 'c');
  EXPECT_EQ(screen().CellAt(79, 3).ch, '-');
  EXPECT_EQ(screen().RowText(4), Padded(""));
  EXPECT_CURSOR(80, 3);
  // CR in the last column simply returns.
  Feed("\r");
  EXPECT_CURSOR(1, 3);
}

// Regression: the hold in the last column moved the cursor up a row after a
// backspace there, since a backspace does not wrap.
TEST_F(AnsiEmulatorTest, BackspaceInTheLastColumnStepsBackOnTheSameRow) {
  UseWindow(kKitWindow);
  screen().GotoXY(1, 3);
  Feed(std::string(80, '-') + "\b\bab");
  EXPECT_EQ(screen().RowText(3), std::string(77, '-') + "ab-");
  EXPECT_CURSOR(80, 3);
  EXPECT_EQ(screen().RowText(2), Padded(""));
}

TEST_F(AnsiEmulatorTest, LineFeedScrollsInABlackLineAndKeepsTheAttribute) {
  UseWindow(kKitWindow);
  screen().WriteCell(1, 25, 'S', 0x5E);
  screen().SetAttr(0x1F);
  screen().GotoXY(3, 24);
  Feed("top\n");
  EXPECT_CURSOR(6, 24);
  EXPECT_EQ(screen().CellAt(3, 23), (Cell{'t', 0x1F}));
  for (int x = 1; x <= 80; ++x) EXPECT_EQ(screen().CellAt(x, 24), (Cell{' ', 0x0F})) << x;
  EXPECT_EQ(screen().CellAt(1, 25), (Cell{'S', 0x5E}));
  EXPECT_EQ(screen().attr(), 0x1F);
  // Blink goes for the new line as well; in mid-window the line feed only moves.
  screen().SetAttr(0xCE);
  screen().GotoXY(1, 10);
  Feed("\n");
  EXPECT_CURSOR(1, 11);
  EXPECT_EQ(screen().attr(), 0xCE);
}

// --- Cursor position report ------------------------------------------------------

TEST_F(AnsiEmulatorTest, CursorPositionReportGoesToTheLastPortGiven) {
  PortRecord first{}, second{};
  UseWindow(kSmallWindow);
  screen().GotoXY(12, 5);
  PortError = PORT_NO_CHAR;  // a stale code from an earlier call is cleared first
  Feed("\x1b[6", &first);
  Feed("n", &second);
  EXPECT_EQ(replyLog.bytes, "\x1b[5;12R");
  EXPECT_EQ(replyLog.ports, std::vector<PortRecord*>(7, &second));
  EXPECT_EQ(PortError, PORT_OK);
  EXPECT_CURSOR(12, 5);
  EXPECT_EQ(screen().RowText(8), Padded(""));

  replyLog = ReplyLog{};
  UseWindow(kKitWindow);
  screen().GotoXY(80, 24);
  Feed("\x1b[6n", &first);
  EXPECT_EQ(replyLog.bytes, "\x1b[24;80R");  // the longest answer, 8 characters

  replyLog = ReplyLog{};
  Feed("\x1b[5n\x1b[n\x1b[16n", &first);
  EXPECT_EQ(replyLog.bytes, "");
}

TEST_F(AnsiEmulatorTest, CursorPositionReportNeedsAPortAndAReplyRoutine) {
  screen().GotoXY(3, 4);
  PortError = PORT_NO_CHAR;
  Feed("\x1b[6n");  // a local run: no port
  EXPECT_EQ(replyLog.bytes, "");
  EXPECT_EQ(PortError, PORT_NO_CHAR);  // not even the error word is touched

  PortRecord port{};
  AnsiSetReplyPort(&port);
  EXPECT_EQ(ansiState.replyPort, &port);
  PortReplyPutChar = nullptr;
  Feed("\x1b[6n", &port);
  EXPECT_EQ(replyLog.bytes, "");
  EXPECT_EQ(PortError, PORT_NO_CHAR);
  EXPECT_EQ(screen().RowText(4), Padded(""));
}

TEST_F(AnsiEmulatorTest, CursorPositionReportStopsAtTheFirstFailedByte) {
  PortRecord port{};
  replyLog.failAt = 3;
  screen().GotoXY(12, 5);
  Feed("\x1b[6n", &port);
  EXPECT_EQ(replyLog.bytes, "\x1b[");
  EXPECT_EQ(PortError, PORT_BUFFER_FULL);
}

TEST_F(AnsiEmulatorTest, CursorPositionReportThroughThePortTable) {
  testing::FakePortDriver fake;
  PortRecord* port = fake.OpenPort();
  ASSERT_NE(port, nullptr);
  screen().GotoXY(12, 5);

  // The reply routine the comms start-up leaves in place: nothing goes out.
  PortReplyPutChar = not_open::PortPutChar;
  Feed("\x1b[6n", port);
  EXPECT_EQ(fake.sent, "");
  EXPECT_EQ(PortError, PORT_NOT_OPEN);

  // Pointed at the table's put-char, the answer reaches the line.
  PortReplyPutChar = PortPutChar;
  Feed("\x1b[6n", port);
  EXPECT_EQ(fake.sent, "\x1b[5;12R");
  EXPECT_EQ(PortError, PORT_OK);

  // A refused first byte stops the answer.
  fake.sent.clear();
  fake.FailNextPutChar(PORT_BUFFER_FULL);
  Feed("\x1b[6n", port);
  EXPECT_EQ(fake.sent, "");
  EXPECT_EQ(PortError, PORT_BUFFER_FULL);
  PortClose(port);
}

// --- Whole streams -------------------------------------------------------------

// A screenful of door output: colours, moves, erasing, long lines, rejected
// sequences and a position report.
std::string SampleStream() {
  std::string s = "\x1b[2J\x1b[1;33;44mMurkVale\x1b[0m Church\r\n";
  s += "\x1b[5;10H\x1b[7mreversed\x1b[K\x1b[27m\x1b[s";
  s += std::string(85, '*') + "\r\n\x1b[u\x1b[3B\x1b[2D\x1b[36mcyan\x1b[1K";
  s += "\x1b[1;2;3;4;5;6;7m\x1b[99z\x1bq\x1b[6n\x1b[?7h";
  for (int i = 0; i < 30; ++i)
    s += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\r\n";
  s += "\x1b[10;1H\x1b[0J\x1b[5m\x1b[7mend\b\b\x1b[1A\x1b[0K";
  return s;
}

TEST_F(AnsiEmulatorTest, StreamGivesTheSameScreenByteByByteAsInOneBlock) {
  PortRecord port{};
  UseWindow(kKitWindow);
  const std::string stream = SampleStream();
  Feed(stream, &port);
  const TextScreen whole = screen();
  const std::string wholeReply = replyLog.bytes;
  ASSERT_FALSE(wholeReply.empty());

  // Again, one byte at a time, with the kit's status line drawn between
  // bytes: the emulator may keep nothing of the console's state on the side.
  screen().Reset();
  AnsiInit();
  BellHook = CountBell;
  replyLog = ReplyLog{};
  UseWindow(kKitWindow);
  for (char c : stream) {
    AnsiShowChar(&port, static_cast<std::uint8_t>(c));
    TextScreen& con = screen();
    int column = con.WhereX(), row = con.WhereY();
    std::uint8_t attr = con.attr();
    con.SetWindow(1, 1, 80, 25);
    con.GotoXY(1, 25);
    con.SetAttr(0x1F);
    con.Write("status");
    con.ClrEol();
    con.SetWindow(1, 1, 80, 24);
    con.GotoXY(column, row);
    con.SetAttr(attr);
  }
  for (int y = 1; y <= 24; ++y) {
    for (int x = 1; x <= 80; ++x) {
      ASSERT_EQ(screen().CellAt(x, y), whole.CellAt(x, y)) << x << "," << y;
    }
  }
  EXPECT_EQ(screen().WhereX(), whole.WhereX());
  EXPECT_EQ(screen().WhereY(), whole.WhereY());
  EXPECT_EQ(screen().attr(), whole.attr());
  EXPECT_EQ(replyLog.bytes, wholeReply);
}

// Random bytes, weighted towards what steers the parser: single control and
// sequence characters, and whole sequences with random parameters.
std::string RandomAnsiStream(std::mt19937& rng, std::size_t length) {
  static const std::string steering = "\x1b[;0123456789=?ABCDHfJKmnsuhlz\r\n\b\f\a ";
  static const std::string finals = "ABCDHfJKmnsuhlzM\x1b";
  std::string out;
  while (out.size() < length) {
    switch (rng() % 5) {
      case 0: out += static_cast<char>(rng() % 256); break;
      case 1: out += steering[rng() % steering.size()]; break;
      case 2: out += std::string(rng() % 90, 'a' + static_cast<char>(rng() % 26)) + "\r\n"; break;
      case 3: out += "\x1b[6n"; break;
      default: {
        out += "\x1b[";
        int params = static_cast<int>(rng() % 8);
        for (int p = 0; p < params; ++p) {
          if (p > 0) out += ';';
          if (rng() % 4 != 0) out += std::to_string(rng() % (rng() % 2 ? 100 : 100000));
        }
        out += rng() % 5 == 0 ? 'n' : finals[rng() % finals.size()];
        break;
      }
    }
  }
  return out;
}

// Random streams in several windows: the cursor never leaves the window, nothing outside it
// changes, the parser's buffers keep their bounds and every position report
// names a cell of the window.
TEST_F(AnsiEmulatorTest, RandomStreamsKeepTheCursorAndTheDrawingInsideTheWindow) {
  std::mt19937 rng(20240917);
  const Window windows[] = {kKitWindow,       kSmallWindow,    {1, 1, 80, 25},
                            {80, 25, 80, 25}, {1, 10, 80, 10}, {40, 1, 41, 25}};
  PortRecord port{};
  for (const Window& w : windows) {
    SCOPED_TRACE(::testing::Message()
                 << w.left << "," << w.top << "-" << w.right << "," << w.bottom);
    screen().Reset();
    AnsiInit();
    BellHook = CountBell;
    for (int y = 1; y <= TextScreen::kRows; ++y) {
      for (int x = 1; x <= TextScreen::kMaxColumns; ++x) screen().WriteCell(x, y, '.', 0x42);
    }
    UseWindow(w);
    const TextScreen before = screen();
    const int width = w.right - w.left + 1, height = w.bottom - w.top + 1;
    const std::string stream = RandomAnsiStream(rng, 60000);
    const std::size_t n = stream.size();
    int replies = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t ch = static_cast<std::uint8_t>(stream[i]);
      replyLog.bytes.clear();
      AnsiShowChar(&port, ch);
      ASSERT_GE(screen().WhereX(), 1);
      ASSERT_LE(screen().WhereX(), width);
      ASSERT_GE(screen().WhereY(), 1);
      ASSERT_LE(screen().WhereY(), height);
      const AnsiState& s = ansiState;
      ASSERT_LE(s.parseState, ANSI_NUMBER);
      ASSERT_LE(s.echoLength, ANSI_ECHO_MAX);
      ASSERT_GE(s.paramIndex, 1);
      ASSERT_LE(s.paramIndex, ANSI_PARAM_COUNT);
      for (int p = 0; p < ANSI_PARAM_COUNT; ++p) ASSERT_LE(s.paramLength[p], ANSI_PARAM_DIGITS);
      if (s.parseState == ANSI_GROUND) {
        ASSERT_EQ(s.echoLength, 0);
      }
      if (!replyLog.bytes.empty()) {
        const std::string& r = replyLog.bytes;
        ASSERT_LE(r.size(), static_cast<std::size_t>(ANSI_REPLY_MAX));
        int row = 0, column = 0;
        char end = 0;
        ASSERT_EQ(std::sscanf(r.c_str(), "\x1b[%d;%d%c", &row, &column, &end), 3) << r;
        ASSERT_EQ(end, 'R');
        ASSERT_EQ(row, screen().WhereY());
        ASSERT_EQ(column, screen().WhereX());
        ++replies;
      }
      if (i % 500 == 0 || i == n - 1) {
        for (int y = 1; y <= TextScreen::kRows; ++y) {
          for (int x = 1; x <= TextScreen::kMaxColumns; ++x) {
            bool inside = x >= w.left && x <= w.right && y >= w.top && y <= w.bottom;
            if (!inside) {
              ASSERT_EQ(screen().CellAt(x, y), before.CellAt(x, y)) << x << "," << y;
            }
          }
        }
      }
    }
    EXPECT_GT(replies, 0);
    EXPECT_EQ(screen().windowLeft(), w.left);
    EXPECT_EQ(screen().windowBottom(), w.bottom);
  }
}

// --- Start-up -------------------------------------------------------------------

TEST_F(AnsiEmulatorTest, LocalTextModeFollowsTheModeAtProgramStart) {
  struct Case {
    std::uint8_t startMode;
    int mode;
  };
  for (Case c : {Case{2, platform::kBw80}, Case{7, platform::kBw80}, Case{3, platform::kCo80},
                 Case{0, platform::kCo80}, Case{1, platform::kCo80}}) {
    SCOPED_TRACE(int{c.startMode});
    screen().Reset();
    screen().SetMode(platform::kCo40);
    screen().Write("old");
    pc::Services().startupVideoMode = c.startMode;
    SelectLocalTextMode();
    EXPECT_EQ(screen().mode(), c.mode);
    EXPECT_EQ(screen().width(), 80);
    EXPECT_EQ(screen().RowText(1), Padded(""));
  }
}

TEST_F(AnsiEmulatorTest, InitResetsTheParserTheModesAndTheHooks) {
  PortRecord port{};
  Feed("\x1b[1;7m\x1b[5;5H\x1b[s\x1b[12;3", &port);
  ASSERT_EQ(ansiState.parseState, ANSI_NUMBER);
  ClearScreenHook = CountClear;
  AnsiInit();
  EXPECT_EQ(ansiState.parseState, ANSI_GROUND);
  EXPECT_EQ(ansiState.echoLength, 0);
  EXPECT_EQ(ansiState.paramIndex, 1);
  EXPECT_FALSE(ansiState.reverse || ansiState.bold || ansiState.blink);
  EXPECT_EQ(ansiState.savedColumn, 1);
  EXPECT_EQ(ansiState.replyPort, nullptr);
  EXPECT_NE(ClearScreenHook, &CountClear);
  EXPECT_NE(BellHook, &CountBell);
  // The default clear-screen hook clears the window.
  UseWindow(kSmallWindow);
  screen().Write("abc");
  Feed("\f");
  EXPECT_EQ(screen().CellAt(11, 4).ch, ' ');
  EXPECT_CURSOR(1, 1);
  // The sequence cut off by the reset does not go on: "m" is text.
  Feed("m");
  EXPECT_EQ(screen().CellAt(11, 4).ch, 'm');
}

}  // namespace
}  // namespace comms
