// The PC's 80 x 25 colour text screen: cells of a code page 437 character and
// an attribute byte, with a current window, cursor and attribute, as the
// console services of the original platform offered them. Everything the
// door shows locally is drawn here; the terminal renderer and the tests read
// the cells.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/byte_runs.h"

namespace platform {

struct Cell {
  std::uint8_t ch = ' ';
  std::uint8_t attr = 0x07;
  bool operator==(const Cell&) const = default;
};

// Text modes of the video BIOS.
enum TextMode : int {
  kBw40 = 0,  // 40 x 25 monochrome
  kCo40 = 1,  // 40 x 25 colour
  kBw80 = 2,  // 80 x 25 monochrome
  kCo80 = 3,  // 80 x 25 colour
  kMono = 7,  // monochrome adapter
};

class TextScreen {
 public:
  static constexpr int kMaxColumns = 80;
  static constexpr int kRows = 25;

  TextScreen() { Reset(); }

  // Mode 3, full-screen window, attribute 7, a blank screen, cursor at 1,1.
  void Reset();

  // Selects a text mode (0 to 3 or 7): sets the width, makes the window the
  // whole screen, sets attribute 7 and clears. Other values are ignored.
  void SetMode(int mode);
  int mode() const { return mode_; }
  int width() const { return width_; }
  bool monochrome() const { return mode_ == kBw40 || mode_ == kBw80 || mode_ == kMono; }

  // The window, in absolute 1-based screen coordinates. An invalid window is
  // ignored. The cursor goes to the window's top left corner.
  void SetWindow(int left, int top, int right, int bottom);
  int windowLeft() const { return left_; }
  int windowTop() const { return top_; }
  int windowRight() const { return right_; }
  int windowBottom() const { return bottom_; }
  int windowWidth() const { return right_ - left_ + 1; }
  int windowHeight() const { return bottom_ - top_ + 1; }

  std::uint8_t attr() const { return attr_; }
  void SetAttr(std::uint8_t a) { attr_ = a; }

  // Cursor, relative to the window (1,1 is its top left). A position outside
  // the window leaves the cursor where it is.
  void GotoXY(int column, int row);
  int WhereX() const { return cx_ - left_ + 1; }
  int WhereY() const { return cy_ - top_ + 1; }

  // Clears the window with the current attribute; cursor to 1,1.
  void ClrScr();
  // Clears from the cursor to the window's right edge; the cursor stays.
  void ClrEol();

  // Character output: CR to the window's left edge, LF down a line
  // (scrolling the window at its bottom, the new line in the current
  // attribute), BS one column left but not past the left edge, BEL rings
  // the bell hook. Any other byte is written with the current attribute;
  // past the right edge the cursor wraps to the next line.
  void PutChar(std::uint8_t ch);
  // The same as PutChar for each byte of text in turn, with each stretch of
  // written characters put into the cells a row at a time.
  void Write(std::string_view text);

  // True for a byte PutChar writes into a cell (every byte but CR, LF, BS
  // and BEL).
  static constexpr bool IsGlyph(std::uint8_t ch) {
    return ch != 13 && ch != 10 && ch != 8 && ch != 7;
  }
  // Writes n glyphs (IsGlyph true for each) as PutChar would, one after the
  // other: wrapping at the window's right edge and scrolling at its bottom.
  void WriteGlyphs(const std::uint8_t* text, std::size_t n);

  // Text written with a cursor that holds on the window's last column, as
  // the local ANSI emulator writes plain text: a glyph written there keeps
  // the cursor on it, so each glyph after it takes the same cell. The first
  // glyph to reach the last column of the window's bottom row scrolls the
  // window up a line (the new line in the current attribute) and the
  // cursor holds on that cell in the row it has moved to (the bottom row
  // still in a one-row window, where the scroll has cleared it).
  // WriteHeldGlyph: a glyph (IsGlyph true) written so.
  void WriteHeldGlyph(std::uint8_t ch);
  // WriteHeldText: as many of the n bytes of text as are glyphs of the
  // given kind (a kind that takes none of CR, LF, BS and BEL), CRs and
  // LFs, up to the first byte that is none of these: the glyphs written
  // so, CR to the window's left edge, LF down a line, a scroll at the
  // window's bottom bringing in a line of blanks in lineFeedAttr (the
  // current attribute stays). known: bytes of text known to be printables
  // (all of them glyphs of the kind), taken without being looked at again.
  // Returns how many bytes it took.
  std::size_t WriteHeldText(const std::uint8_t* text, std::size_t n, PrintableSpan known,
                            const RunKind& glyphs, std::uint8_t lineFeedAttr);

  // Direct writes into the cell memory (absolute 1-based coordinates),
  // ignoring the window and cursor. Out-of-screen positions are ignored.
  void WriteCell(int column, int row, std::uint8_t ch, std::uint8_t attr);
  Cell CellAt(int column, int row) const;

  // Cursor in absolute coordinates, for the renderer.
  int cursorColumn() const { return cx_; }
  int cursorRow() const { return cy_; }

  // Cursor shape as scan lines (start, end); start > end hides it.
  void SetCursorShape(int start, int end) {
    cursorStart_ = start;
    cursorEnd_ = end;
    ++version_;
  }
  int cursorStart() const { return cursorStart_; }
  int cursorEnd() const { return cursorEnd_; }

  // Bell: runs for every BEL written. Default: nothing.
  std::function<void()> bellHook;

  // Bumped on every change, so a renderer can tell when to redraw.
  std::uint64_t version() const { return version_; }

  // The text of one row (absolute row), cells 1..width, for tests and logs.
  std::string RowText(int row) const;

 private:
  // Down a line, scrolling the window at its bottom with its new line in
  // blankAttr.
  void LineFeed(std::uint8_t blankAttr);
  void ScrollWindowUp(std::uint8_t blankAttr);
  [[gnu::noinline]] void ScrollNarrowWindowUp(std::uint8_t blankAttr);
  struct Ink;
  void HeldGlyphs(const std::uint8_t* text, std::size_t n, const Ink& ink, int& column, int& row);
  void FillRow(int row, int from, int to, std::uint8_t attr);
  // The cells of a screen row (1-based), column 1 first.
  Cell* Row(int row) { return &cells_[rowAt_[row - 1] * kMaxColumns]; }
  const Cell* Row(int row) const { return &cells_[rowAt_[row - 1] * kMaxColumns]; }

  // The cell memory is kRows rows of kMaxColumns cells; rowAt_ says which
  // of them shows each screen row, so that a window as wide as the cell
  // memory scrolls by moving row numbers instead of its cells. Every read
  // goes through Row(). The numbers move as blocks of kRowNumberBlock
  // bytes (more than a window has rows), which the bytes after the
  // screen's rows leave room for.
  static constexpr std::size_t kRowNumberBlock = 32;
  std::array<Cell, kMaxColumns * kRows> cells_{};
  std::array<std::uint8_t, kRows + kRowNumberBlock> rowAt_{};
  int mode_ = kCo80;
  int width_ = 80;
  int left_ = 1, top_ = 1, right_ = 80, bottom_ = 25;
  int cx_ = 1, cy_ = 1;  // absolute
  std::uint8_t attr_ = 0x07;
  int cursorStart_ = 14, cursorEnd_ = 15;
  std::uint64_t version_ = 0;
};

namespace screen_detail {
// The screen itself: made before every other object of the program (and
// so before any code that draws can run), gone after all of them.
extern TextScreen theScreen;
}  // namespace screen_detail

// The one local screen of the program. Inline, and no more than its
// address: the emulator and the kit reach it for every piece they show.
inline TextScreen& Screen() {
  return screen_detail::theScreen;
}

}  // namespace platform
