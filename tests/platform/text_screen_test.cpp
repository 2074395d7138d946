#include "platform/text_screen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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

// Every cell after a clear, against what it must be: blank in the window's
// attribute inside it, untouched outside; for windows as wide as the screen
// (one block), narrower ones, one row, one column, and ClrEol from each
// column that makes a run of 1, 2, 3, 79 and 80 cells.
TEST(TextScreen, ClearsBlankEveryCellOfTheWindowAndNoOther) {
  struct Window {
    int left, top, right, bottom;
  };
  const Window windows[] = {{1, 1, 80, 25}, {1, 2, 80, 24},  {1, 7, 80, 7},  {2, 1, 80, 25},
                            {1, 1, 79, 25}, {40, 3, 40, 20}, {1, 25, 80, 25}};
  auto filled = [] {
    TextScreen s;
    for (int y = 1; y <= 25; ++y)
      for (int x = 1; x <= 80; ++x) s.WriteCell(x, y, '#', 0x07);
    return s;
  };
  for (const Window& w : windows) {
    SCOPED_TRACE(testing::Message() << w.left << "," << w.top << "-" << w.right << "," << w.bottom);
    TextScreen s = filled();
    s.SetWindow(w.left, w.top, w.right, w.bottom);
    s.SetAttr(0x1E);
    s.ClrScr();
    for (int y = 1; y <= 25; ++y)
      for (int x = 1; x <= 80; ++x) {
        bool inside = x >= w.left && x <= w.right && y >= w.top && y <= w.bottom;
        ASSERT_EQ(s.CellAt(x, y), (inside ? Cell{' ', 0x1E} : Cell{'#', 0x07})) << x << "," << y;
      }
  }
  for (int from : {80, 79, 78, 2, 1}) {
    SCOPED_TRACE(from);
    TextScreen s = filled();
    s.SetAttr(0x40);
    s.GotoXY(from, 5);
    s.ClrEol();
    for (int x = 1; x <= 80; ++x) {
      ASSERT_EQ(s.CellAt(x, 5), (x >= from ? Cell{' ', 0x40} : Cell{'#', 0x07})) << x;
      ASSERT_EQ(s.CellAt(x, 4), (Cell{'#', 0x07}));
      ASSERT_EQ(s.CellAt(x, 6), (Cell{'#', 0x07}));
    }
  }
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

// Write puts stretches of characters into the cells a row at a time and
// scrolls by moving whole rows; the screen must come out exactly as from
// PutChar byte by byte, in every kind of window.
TEST(TextScreen, WriteGivesTheSameScreenAsPutCharByteByByte) {
  struct Case {
    const char* what;
    int mode;
    int left, top, right, bottom;
    int column, row;
    std::uint8_t attr;
  };
  const Case cases[] = {
      {"the kit's area above the status line", kCo80, 1, 1, 80, 24, 75, 24, 0x1F},
      {"the whole screen", kCo80, 1, 1, 80, 25, 1, 25, 0x4E},
      {"a window away from every edge", kCo80, 11, 4, 40, 12, 20, 9, 0x30},
      {"a window on the right edge", kCo80, 41, 20, 80, 25, 1, 6, 0x1E},
      {"one row", kCo80, 1, 10, 80, 10, 70, 1, 0x2A},
      {"one column", kCo80, 40, 1, 40, 25, 1, 25, 0x07},
      {"40-column mode", kCo40, 1, 1, 40, 25, 30, 25, 0x17},
  };
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += std::string(static_cast<std::size_t>(i * 13 % 170), static_cast<char>('A' + i % 26));
    text += "\r\n\t\b\a\n\x01\xfe"[i % 9];
    if (i % 5 == 0) text += "ab\b\bcd\r";
  }
  for (const Case& c : cases) {
    TextScreen byByte, whole;
    int bells[2] = {0, 0};
    byByte.bellHook = [&] { ++bells[0]; };
    whole.bellHook = [&] { ++bells[1]; };
    for (TextScreen* s : {&byByte, &whole}) {
      s->SetMode(c.mode);
      for (int y = 1; y <= TextScreen::kRows; ++y)
        for (int x = 1; x <= TextScreen::kMaxColumns; ++x) s->WriteCell(x, y, '.', 0x42);
      s->SetWindow(c.left, c.top, c.right, c.bottom);
      s->GotoXY(c.column, c.row);
      s->SetAttr(c.attr);
    }
    for (char ch : text) byByte.PutChar(static_cast<std::uint8_t>(ch));
    whole.Write(text);
    for (int y = 1; y <= TextScreen::kRows; ++y) {
      for (int x = 1; x <= TextScreen::kMaxColumns; ++x) {
        ASSERT_EQ(whole.CellAt(x, y), byByte.CellAt(x, y)) << c.what << " at " << x << "," << y;
      }
    }
    EXPECT_EQ(whole.cursorColumn(), byByte.cursorColumn()) << c.what;
    EXPECT_EQ(whole.cursorRow(), byByte.cursorRow()) << c.what;
    EXPECT_EQ(bells[1], bells[0]) << c.what;
    EXPECT_GT(bells[0], 0) << c.what;
    // The text scrolled the window: its top row holds text, not the dots.
    EXPECT_NE(byByte.CellAt(c.left, c.top).ch, '.') << c.what;
  }
}

TEST(TextScreen, ScrollingANarrowWindowMovesOnlyItsColumns) {
  TextScreen s;
  for (int y = 1; y <= 25; ++y)
    for (int x = 1; x <= 80; ++x) s.WriteCell(x, y, static_cast<std::uint8_t>('a' + y), 0x07);
  s.SetWindow(3, 2, 5, 4);
  s.SetAttr(0x60);
  s.GotoXY(1, 3);
  s.Write("\n");
  EXPECT_EQ(s.RowText(2).substr(0, 6), "cc" + std::string(3, 'd') + "c");
  EXPECT_EQ(s.RowText(3).substr(0, 6), "dd" + std::string(3, 'e') + "d");
  EXPECT_EQ(s.RowText(4).substr(0, 6), "ee   e");
  EXPECT_EQ(s.CellAt(4, 4), (Cell{' ', 0x60}));
  EXPECT_EQ(s.RowText(5).substr(0, 6), std::string(6, 'f'));
  EXPECT_EQ(s.RowText(1).substr(0, 6), std::string(6, 'b'));
}

// A window as wide as the screen scrolls by renumbering its rows: after
// many scrolls (more than the screen has rows), a clear, direct cell writes
// and a window change, every cell must still be where a plain copy of the
// rows would have put it, and the rows outside the window untouched.
TEST(TextScreen, ScrollingAWholeWidthWindowKeepsEveryRowWhereACopyWouldPutIt) {
  TextScreen s;
  // The model: the 25 rows as text, scrolled by copying.
  std::vector<std::string> model(25);
  for (int y = 1; y <= 25; ++y) {
    std::string row = std::to_string(y);
    row += std::string(80 - row.size(), static_cast<char>('a' + y));
    for (int x = 1; x <= 80; ++x) s.WriteCell(x, y, static_cast<std::uint8_t>(row[x - 1]), 0x07);
    model[y - 1] = row;
  }
  auto scroll = [&](int top, int bottom, char fill) {
    for (int y = top; y < bottom; ++y) model[y - 1] = model[y];
    model[bottom - 1] = std::string(80, fill);
  };
  auto same = [&](const char* when) {
    for (int y = 1; y <= 25; ++y) ASSERT_EQ(s.RowText(y), model[y - 1]) << when << ", row " << y;
  };
  s.SetWindow(1, 3, 80, 24);
  s.GotoXY(1, 22);
  for (int i = 0; i < 40; ++i) {
    s.Write(i % 2 == 0 ? "\n" : std::string(80, static_cast<char>('A' + i % 26)));
    if (i % 2 == 0) {
      scroll(3, 24, ' ');
    } else {
      // 80 glyphs from column 1: the row, then the wrap's scroll.
      model[23] = std::string(80, static_cast<char>('A' + i % 26));
      scroll(3, 24, ' ');
    }
    same("after the scrolls");
  }
  s.WriteCell(5, 24, '!', 0x07);
  model[23][4] = '!';
  s.WriteCell(80, 25, '?', 0x07);
  model[24][79] = '?';
  same("after direct writes");
  EXPECT_EQ(s.CellAt(5, 24), (Cell{'!', 0x07}));
  s.GotoXY(1, 10);
  s.Write("line\r\n");
  model[11].replace(0, 4, "line");
  same("after a line in the middle");
  s.ClrScr();
  for (int y = 3; y <= 24; ++y) model[y - 1] = std::string(80, ' ');
  same("after a clear");
  s.SetWindow(1, 1, 80, 25);
  s.GotoXY(1, 25);
  s.Write("\n");
  scroll(1, 25, ' ');
  same("after the whole screen scrolled");
  EXPECT_EQ(s.RowText(24).back(), '?');
  s.SetMode(kCo80);
  for (int y = 1; y <= 25; ++y) EXPECT_EQ(s.RowText(y), std::string(80, ' '));
}

// Whole-width windows of every kind of height and place scroll by moving
// row numbers: after more scrolls than the window has rows, by LF and by
// the wrap of a full row, the window must hold what copying its rows up
// would have left, and every row outside it must be as it was.
TEST(TextScreen, WholeWidthWindowsOfAnyHeightScrollOnlyTheirOwnRows) {
  const struct {
    int top, bottom;
  } windows[] = {{1, 25}, {1, 1}, {25, 25}, {2, 25}, {1, 24}, {12, 13}, {24, 25}};
  for (const auto& w : windows) {
    TextScreen s;
    std::vector<std::string> model(25);
    for (int y = 1; y <= 25; ++y) {
      model[y - 1] = std::string(80, static_cast<char>('A' + y));
      for (int x = 1; x <= 80; ++x) s.WriteCell(x, y, static_cast<std::uint8_t>('A' + y), 0x07);
    }
    s.SetWindow(1, w.top, 80, w.bottom);
    s.GotoXY(1, w.bottom - w.top + 1);
    for (int i = 0; i < 30; ++i) {
      const std::string row(80, static_cast<char>('a' + i % 26));
      // A full row then its wrap's scroll, or a line feed's scroll alone.
      s.Write(i % 3 == 0 ? std::string("\n") : row);
      if (i % 3 != 0) model[w.bottom - 1] = row;
      for (int y = w.top; y < w.bottom; ++y) model[y - 1] = model[y];
      model[w.bottom - 1] = std::string(80, ' ');
    }
    for (int y = 1; y <= 25; ++y) {
      ASSERT_EQ(s.RowText(y), model[y - 1])
          << "window " << w.top << "-" << w.bottom << ", row " << y;
    }
  }
}

// Held text takes plain glyphs, CR and LF, and stops at the first byte that
// is none of them, writing nothing of it or after it. The new line of an
// LF's scroll comes in lineFeedAttr, that of a wrap in the current
// attribute, which stays as it was.
TEST(TextScreen, HeldTextTakesGlyphsCrAndLfAndStopsAtAnythingElse) {
  RunKind glyphs;  // every byte but CR, LF, BS, BEL, FF and ESC
  for (int b = 0; b < 256; ++b)
    glyphs.in[b] = b != 13 && b != 10 && b != 8 && b != 7 && b != 12 && b != 27;
  const struct {
    const char* what;
    std::string text;
    std::size_t taken;
    PrintableSpan known;
  } cases[] = {
      {"text up to an escape", "abc\x1b[m", 3, {}},
      {"CR LF and a tab taken, a backspace not", "ab\r\n\tcd\bx", 7, {}},
      {"a bell first", "\axyz", 0, {}},
      {"CRs and LFs only", "\r\n\n\r", 4, {}},
      {"a form feed after one glyph", "x\fy", 1, {}},
      {"the printables told, then a stop", "abcd\aef", 4, {0, 4}},
      {"the printables told, then more looked at", "abcd\r\x01\x02\x1b", 7, {0, 4}},
  };
  for (const auto& c : cases) {
    TextScreen s;
    s.SetAttr(0x1E);
    s.GotoXY(1, 3);
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.text.data());
    EXPECT_EQ(s.WriteHeldText(p, c.text.size(), c.known, glyphs, 0x0E), c.taken) << c.what;
    TextScreen byte;  // the bytes it took, one at a time
    byte.SetAttr(0x1E);
    byte.GotoXY(1, 3);
    byte.Write(c.text.substr(0, c.taken));
    for (int y = 1; y <= 25; ++y)
      EXPECT_EQ(s.RowText(y), byte.RowText(y)) << c.what << ", row " << y;
    EXPECT_EQ(s.WhereX(), byte.WhereX()) << c.what;
    EXPECT_EQ(s.WhereY(), byte.WhereY()) << c.what;
  }
  // On the bottom row: a line feed's scroll in 0x0E, a wrap's in 0x1E.
  TextScreen s;
  s.SetAttr(0x1E);
  s.GotoXY(1, 25);
  const std::string text = "\n" + std::string(80, 'w');
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  ASSERT_EQ(s.WriteHeldText(p, 1, {}, glyphs, 0x0E), 1u);
  EXPECT_EQ(s.CellAt(1, 25), (Cell{' ', 0x0E}));
  EXPECT_EQ(s.attr(), 0x1E);
  ASSERT_EQ(s.WriteHeldText(p + 1, 80, {}, glyphs, 0x0E), 80u);
  EXPECT_EQ(s.RowText(24), std::string(80, 'w'));
  EXPECT_EQ(s.CellAt(1, 25), (Cell{' ', 0x1E}));
  EXPECT_EQ(s.WhereX(), 80);
  EXPECT_EQ(s.WhereY(), 24);
}

}  // namespace
}  // namespace platform
