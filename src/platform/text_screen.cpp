#include "platform/text_screen.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

// Constructed first (the first priority a program may give), so that no
// other object's constructor finds it unmade.
TextScreen screen_detail::theScreen __attribute__((init_priority(101)));

namespace {
constexpr std::uint8_t kCr = 13, kLf = 10, kBs = 8, kBel = 7;
}

void TextScreen::Reset() {
  bellHook = nullptr;
  SetMode(kCo80);
  cursorStart_ = 14;
  cursorEnd_ = 15;
}

void TextScreen::SetMode(int mode) {
  switch (mode) {
    case kBw40:
    case kCo40: width_ = 40; break;
    case kBw80:
    case kCo80:
    case kMono: width_ = 80; break;
    default: return;
  }
  mode_ = mode;
  left_ = 1;
  top_ = 1;
  right_ = width_;
  bottom_ = kRows;
  attr_ = 0x07;
  for (int y = 0; y < kRows; ++y) rowAt_[y] = static_cast<std::uint8_t>(y);
  for (auto& c : cells_) c = Cell{' ', 0x07};
  cx_ = 1;
  cy_ = 1;
  ++version_;
}

void TextScreen::SetWindow(int left, int top, int right, int bottom) {
  if (left < 1 || top < 1 || right > width_ || bottom > kRows || left > right || top > bottom) {
    return;
  }
  left_ = left;
  top_ = top;
  right_ = right;
  bottom_ = bottom;
  cx_ = left_;
  cy_ = top_;
  ++version_;
}

void TextScreen::GotoXY(int column, int row) {
  int x = column + left_ - 1;
  int y = row + top_ - 1;
  // The lower bounds are tested on the relative values: with left_ 10, column 0 gives x 9, on the
  // screen but outside the window.
  if (column < 1 || row < 1 || x > right_ || y > bottom_) return;
  cx_ = x;
  cy_ = y;
  ++version_;
}

namespace {
// n blanks from cell on. Eight cells at a time where there are vectors of
// sixteen bytes (the last eight of a stretch of eight or more as one more
// block ending with it); otherwise the first one is set, then copied onto
// twice as many each time (a cell at a time costs a clear of the screen
// thousands of instructions).
inline void FillBlanks(Cell* cell, std::size_t n, std::uint8_t attr) {
  if (n == 0) return;
#if defined(__SSE2__)
  if (n >= 8) {
    const __m128i blanks = _mm_set1_epi16(static_cast<short>(' ' | (attr << 8)));
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(cell + i), blanks);
    if (i < n) _mm_storeu_si128(reinterpret_cast<__m128i*>(cell + n - 8), blanks);
    return;
  }
#endif
  cell[0] = Cell{' ', attr};
  for (std::size_t done = 1; done < n; done *= 2) {
    std::memcpy(cell + done, cell, std::min(done, n - done) * sizeof(Cell));
  }
}
}  // namespace

void TextScreen::FillRow(int row, int from, int to, std::uint8_t attr) {
  FillBlanks(Row(row) + (from - 1), static_cast<std::size_t>(to - from + 1), attr);
}

void TextScreen::ClrScr() {
  // The first row is filled, the others are copies of it: a row as wide
  // as the cell memory as a copy of a known size, which the compiler
  // makes in place.
  FillRow(top_, left_, right_, attr_);
  const Cell* first = Row(top_) + (left_ - 1);
  const std::size_t span = static_cast<std::size_t>(right_ - left_ + 1);
  for (int y = top_ + 1; y <= bottom_; ++y) {
    Cell* row = Row(y) + (left_ - 1);
    if (span == kMaxColumns) {
      std::memcpy(row, first, kMaxColumns * sizeof(Cell));
    } else {
      std::memcpy(row, first, span * sizeof(Cell));
    }
  }
  cx_ = left_;
  cy_ = top_;
  ++version_;
}

void TextScreen::ClrEol() {
  FillRow(cy_, cx_, right_, attr_);
  ++version_;
}

// In a window as wide as the cell memory, whole rows move up: the row
// numbers move, and the top row's cells become the new bottom row. In a
// narrower one the window's part of each row is copied up (kept out of
// line: the whole-width scroll is the one text scrolls by).
inline void TextScreen::ScrollWindowUp(std::uint8_t blankAttr) {
  if (left_ != 1 || right_ != kMaxColumns) {
    ScrollNarrowWindowUp(blankAttr);
    return;
  }
  // The numbers of the rows below the top one, one place up, as one block
  // of fixed size; the block moved with them beyond the bottom row is put
  // back as it was, then the top row's number goes last.
  static_assert(kRowNumberBlock >= kRows - 1);
  std::uint8_t* numbers = rowAt_.data();
  const int top = top_;
  const int bottom = bottom_;
  const std::uint8_t topCells = numbers[top - 1];
#if defined(__SSE2__)
  static_assert(kRowNumberBlock == 32);
  const auto load = [&](int at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(numbers + at));
  };
  const auto store = [&](int at, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(numbers + at), v);
  };
  const __m128i moved0 = load(top), moved1 = load(top + 16);
  const __m128i below0 = load(bottom), below1 = load(bottom + 16);
  store(top - 1, moved0);
  store(top + 15, moved1);
  store(bottom, below0);
  store(bottom + 16, below1);
#else
  std::memmove(numbers + top - 1, numbers + top, static_cast<std::size_t>(bottom - top));
#endif
  numbers[bottom - 1] = topCells;
  FillBlanks(&cells_[topCells * kMaxColumns], kMaxColumns, blankAttr);
}

void TextScreen::ScrollNarrowWindowUp(std::uint8_t blankAttr) {
  const std::size_t span = static_cast<std::size_t>(right_ - left_ + 1);
  for (int y = top_; y < bottom_; ++y) {
    const Cell* below = Row(y + 1) + (left_ - 1);
    std::copy(below, below + span, Row(y) + (left_ - 1));
  }
  FillRow(bottom_, left_, right_, blankAttr);
}

void TextScreen::LineFeed(std::uint8_t blankAttr) {
  if (cy_ < bottom_) {
    ++cy_;
  } else {
    ScrollWindowUp(blankAttr);
  }
}

void TextScreen::PutChar(std::uint8_t ch) {
  switch (ch) {
    case kCr: cx_ = left_; break;
    case kLf: LineFeed(attr_); break;
    case kBs:
      if (cx_ > left_) --cx_;
      break;
    case kBel:
      if (bellHook) bellHook();
      return;
    default:
      Row(cy_)[cx_ - 1] = Cell{ch, attr_};
      if (cx_ < right_) {
        ++cx_;
      } else {
        cx_ = left_;
        LineFeed(attr_);
      }
      break;
  }
  ++version_;
}

// An attribute as cells are written with it: a byte, and sixteen copies
// of it where there are vectors, made once for all the stretches of a
// write.
struct TextScreen::Ink {
  explicit Ink(std::uint8_t a) : attr(a) {
#if defined(__SSE2__)
    // From a word of four copies (a byte moved into a vector on its own
    // can go through memory and wait there).
    attrs = _mm_shuffle_epi32(_mm_cvtsi32_si128(static_cast<int>(a * 0x01010101u)), 0);
#endif
  }
  std::uint8_t attr;
#if defined(__SSE2__)
  __m128i attrs;
#endif
};

namespace {
// k cells from cell on: the characters of text, each in the ink's
// attribute.
template <typename Ink>
inline void PutCells(Cell* cell, const std::uint8_t* text, std::size_t k, const Ink& ink) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen cells at a time: the characters interleaved with the
  // attribute, character first, as a Cell holds them. The last sixteen of
  // a stretch of sixteen or more are written as one more block that ends
  // with it (the cells it shares with the block before get the same
  // values again).
  static_assert(sizeof(Cell) == 2 && offsetof(Cell, ch) == 0 && offsetof(Cell, attr) == 1);
  if (k >= 16) {
    const __m128i attrs = ink.attrs;
    const auto block = [&](std::size_t at) {
      const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cell + at), _mm_unpacklo_epi8(chars, attrs));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cell + at + 8), _mm_unpackhi_epi8(chars, attrs));
    };
    for (; i + 16 <= k; i += 16) block(i);
    if (i < k) block(k - 16);
    return;
  }
#endif
  for (; i < k; ++i) cell[i] = Cell{text[i], ink.attr};
}
}  // namespace

void TextScreen::WriteGlyphs(const std::uint8_t* text, std::size_t n) {
  if (n == 0) return;
  const Ink ink(attr_);
  while (n > 0) {
    // The glyphs that fit in the cursor's row from the cursor to the edge.
    const std::size_t room = static_cast<std::size_t>(right_ - cx_ + 1);
    const std::size_t k = n < room ? n : room;
    PutCells(Row(cy_) + (cx_ - 1), text, k, ink);
    text += k;
    n -= k;
    if (k < room) {
      cx_ += static_cast<int>(k);
    } else {
      cx_ = left_;
      LineFeed(attr_);
    }
  }
  ++version_;
}

// The glyphs before the window's last column go into the row in one
// write, where nothing wraps. From the last column on each glyph takes the
// place of the one before it, so only the stretch's last one stays; on the
// window's bottom row the first of them scrolls the window once, and the
// ones after it stand one row up, off the bottom row, and scroll nothing
// (in a one-row window each of them scrolls the row clear alike). The
// cursor is column, row: the callers keep it out of the object while they
// write (a cell stored may be any byte of it, for all the compiler knows).
inline void TextScreen::HeldGlyphs(const std::uint8_t* text, std::size_t n, const Ink& ink,
                                   int& column, int& row) {
  Cell* cells = Row(row);
  const int right = right_;
  const auto room = static_cast<std::size_t>(right - column);
  const std::size_t before = n < room ? n : room;
  PutCells(cells + (column - 1), text, before, ink);
  column += static_cast<int>(before);
  if (before == n) return;
  cells[right - 1] = Cell{text[n - 1], ink.attr};
  if (row < bottom_) return;
  ScrollWindowUp(ink.attr);
  row = std::max(top_, bottom_ - 1);
}

void TextScreen::WriteHeldGlyph(std::uint8_t ch) {
  // As a stretch of one glyph (HeldGlyphs): the cell under the cursor, and
  // the cursor on past it, or held on the last column.
  Row(cy_)[cx_ - 1] = Cell{ch, attr_};
  if (cx_ < right_) {
    ++cx_;
  } else if (cy_ == bottom_) {
    ScrollWindowUp(attr_);
    cy_ = std::max(top_, bottom_ - 1);
  }
  ++version_;
}

std::size_t TextScreen::WriteHeldText(const std::uint8_t* text, std::size_t n, PrintableSpan known,
                                      const RunKind& glyphs, std::uint8_t lineFeedAttr) {
  int column = cx_, row = cy_;
  const int left = left_;
  const Ink ink(attr_);
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t ch = text[i];
    if (ch == kCr) {
      column = left;
      ++i;
      continue;
    }
    if (ch == kLf) {
      if (row < bottom_) {
        ++row;
      } else {
        ScrollWindowUp(lineFeedAttr);
      }
      ++i;
      continue;
    }
    std::size_t end = known.EndFrom(i);
    if (end == i) end = i + RunLength(text + i, n - i, glyphs);
    if (end == i) break;
    HeldGlyphs(text + i, end - i, ink, column, row);
    i = end;
  }
  cx_ = column;
  cy_ = row;
  // One step of the version for everything the text changed.
  if (i > 0) ++version_;
  return i;
}

void TextScreen::Write(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t end = i;
    while (end < n && IsGlyph(p[end])) ++end;
    // The stretch may be empty, as between CR and LF, and then WriteGlyphs does nothing.
    WriteGlyphs(p + i, end - i);
    if (end < n) PutChar(p[end++]);
    i = end;
  }
}

void TextScreen::WriteCell(int column, int row, std::uint8_t ch, std::uint8_t attr) {
  if (column < 1 || column > kMaxColumns || row < 1 || row > kRows) return;
  Row(row)[column - 1] = Cell{ch, attr};
  ++version_;
}

Cell TextScreen::CellAt(int column, int row) const {
  if (column < 1 || column > kMaxColumns || row < 1 || row > kRows) return Cell{};
  return Row(row)[column - 1];
}

std::string TextScreen::RowText(int row) const {
  std::string s;
  for (int x = 1; x <= width_; ++x) s += static_cast<char>(CellAt(x, row).ch);
  return s;
}

}  // namespace platform
