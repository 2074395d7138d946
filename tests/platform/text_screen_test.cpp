#include "platform/text_screen.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(TextScreen, WritesWrapAtTheWindowEdgeAndScrollOnlyTheWindow) {
  TextScreen s;
  s.SetWindow(1, 1, 80, 24);
  s.WriteCell(1, 25, 'S', 0x5E);  // the status row stays outside the window
  s.GotoXY(1, 24);
  s.SetAttr(0x1F);
  for (int i = 0; i < 80; ++i) s.PutChar('x');
  // The 80th character wrapped the cursor onto a new line: the window scrolled.
  EXPECT_EQ(s.WhereX(), 1);
  EXPECT_EQ(s.WhereY(), 24);
  EXPECT_EQ(s.CellAt(80, 23).ch, 'x');
  EXPECT_EQ(s.CellAt(1, 24), (Cell{' ', 0x1F}));  // the new line takes the current attribute
  EXPECT_EQ(s.CellAt(1, 25), (Cell{'S', 0x5E}));
}

TEST(TextScreen, ControlCharactersMoveTheCursor) {
  TextScreen s;
  s.SetWindow(10, 5, 20, 8);
  int bells = 0;
  s.bellHook = [&] { ++bells; };
  s.Write("ab\r");
  EXPECT_EQ(s.WhereX(), 1);
  s.Write("\b\b");  // backspace stops at the window's left edge
  EXPECT_EQ(s.WhereX(), 1);
  s.Write("abc\b");
  EXPECT_EQ(s.WhereX(), 3);
  EXPECT_EQ(s.CellAt(12, 5).ch, 'c');  // BS moves, it does not erase
  s.Write("\n");
  EXPECT_EQ(s.WhereX(), 3);  // LF alone keeps the column
  EXPECT_EQ(s.WhereY(), 2);
  s.Write("\a");
  EXPECT_EQ(bells, 1);
  EXPECT_EQ(s.WhereX(), 3);
}

TEST(TextScreen, CursorOutsideTheWindowIsIgnoredAndPositionsAreRelative) {
  TextScreen s;
  s.SetWindow(5, 3, 40, 10);
  s.GotoXY(4, 2);
  EXPECT_EQ(s.cursorColumn(), 8);
  EXPECT_EQ(s.cursorRow(), 4);
  struct Case {
    int x, y;
  };
  for (Case c : {Case{0, 1}, Case{1, 0}, Case{37, 1}, Case{1, 9}}) {
    s.GotoXY(c.x, c.y);
    EXPECT_EQ(s.WhereX(), 4) << c.x << "," << c.y;
    EXPECT_EQ(s.WhereY(), 2) << c.x << "," << c.y;
  }
  s.GotoXY(36, 8);
  EXPECT_EQ(s.cursorColumn(), 40);
  EXPECT_EQ(s.cursorRow(), 10);
}

TEST(TextScreen, ClearsStayInsideTheWindow) {
  TextScreen s;
  for (int y = 1; y <= 25; ++y)
    for (int x = 1; x <= 80; ++x) s.WriteCell(x, y, '#', 0x07);
  s.SetWindow(2, 2, 10, 4);
  s.SetAttr(0x40);
  s.GotoXY(3, 2);
  s.ClrEol();
  EXPECT_EQ(s.CellAt(3, 3).ch, '#');
  EXPECT_EQ(s.CellAt(4, 3), (Cell{' ', 0x40}));
  EXPECT_EQ(s.CellAt(10, 3), (Cell{' ', 0x40}));
  EXPECT_EQ(s.CellAt(11, 3).ch, '#');
  EXPECT_EQ(s.WhereX(), 3);
  s.ClrScr();
  EXPECT_EQ(s.CellAt(2, 2), (Cell{' ', 0x40}));
  EXPECT_EQ(s.CellAt(10, 4), (Cell{' ', 0x40}));
  EXPECT_EQ(s.CellAt(1, 1).ch, '#');
  EXPECT_EQ(s.CellAt(11, 4).ch, '#');
  EXPECT_EQ(s.CellAt(2, 5).ch, '#');
  EXPECT_EQ(s.WhereX(), 1);
  EXPECT_EQ(s.WhereY(), 1);
}

TEST(TextScreen, ModesSetTheWidthAndClear) {
  TextScreen s;
  s.WriteCell(1, 1, 'A', 0x1E);
  s.SetMode(kCo40);
  EXPECT_EQ(s.width(), 40);
  EXPECT_EQ(s.windowRight(), 40);
  EXPECT_EQ(s.CellAt(1, 1), (Cell{' ', 0x07}));
  s.SetWindow(1, 1, 80, 25);  // wider than the mode: ignored
  EXPECT_EQ(s.windowRight(), 40);
  s.SetMode(kBw80);
  EXPECT_TRUE(s.monochrome());
  EXPECT_EQ(s.width(), 80);
  s.SetMode(9);  // not a text mode
  EXPECT_EQ(s.mode(), kBw80);
}

TEST(TextScreen, DirectCellWritesIgnoreWindowAndCursor) {
  TextScreen s;
  s.SetWindow(1, 1, 80, 24);
  s.GotoXY(5, 5);
  s.WriteCell(70, 25, '1', 0x5E);
  s.WriteCell(81, 25, 'X', 0x5E);  // off the screen: ignored
  EXPECT_EQ(s.CellAt(70, 25), (Cell{'1', 0x5E}));
  EXPECT_EQ(s.WhereX(), 5);
  EXPECT_EQ(s.WhereY(), 5);
}

}  // namespace
}  // namespace platform
