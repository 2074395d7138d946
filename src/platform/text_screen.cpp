#include "platform/text_screen.h"

#include <string>

namespace platform {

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
  if (column < 1 || row < 1 || x > right_ || y > bottom_) return;
  cx_ = x;
  cy_ = y;
  ++version_;
}

void TextScreen::FillRow(int row, int from, int to, std::uint8_t attr) {
  for (int x = from; x <= to; ++x) cells_[(row - 1) * kMaxColumns + (x - 1)] = Cell{' ', attr};
}

void TextScreen::ClrScr() {
  for (int y = top_; y <= bottom_; ++y) FillRow(y, left_, right_, attr_);
  cx_ = left_;
  cy_ = top_;
  ++version_;
}

void TextScreen::ClrEol() {
  FillRow(cy_, cx_, right_, attr_);
  ++version_;
}

void TextScreen::ScrollWindowUp() {
  for (int y = top_; y < bottom_; ++y) {
    for (int x = left_; x <= right_; ++x) {
      cells_[(y - 1) * kMaxColumns + (x - 1)] = cells_[y * kMaxColumns + (x - 1)];
    }
  }
  FillRow(bottom_, left_, right_, attr_);
}

void TextScreen::LineFeed() {
  if (cy_ < bottom_) {
    ++cy_;
  } else {
    ScrollWindowUp();
  }
}

void TextScreen::PutChar(std::uint8_t ch) {
  switch (ch) {
    case kCr: cx_ = left_; break;
    case kLf: LineFeed(); break;
    case kBs:
      if (cx_ > left_) --cx_;
      break;
    case kBel:
      if (bellHook) bellHook();
      return;
    default:
      cells_[(cy_ - 1) * kMaxColumns + (cx_ - 1)] = Cell{ch, attr_};
      if (cx_ < right_) {
        ++cx_;
      } else {
        cx_ = left_;
        LineFeed();
      }
      break;
  }
  ++version_;
}

void TextScreen::WriteCell(int column, int row, std::uint8_t ch, std::uint8_t attr) {
  if (column < 1 || column > kMaxColumns || row < 1 || row > kRows) return;
  cells_[(row - 1) * kMaxColumns + (column - 1)] = Cell{ch, attr};
  ++version_;
}

Cell TextScreen::CellAt(int column, int row) const {
  if (column < 1 || column > kMaxColumns || row < 1 || row > kRows) return Cell{};
  return cells_[(row - 1) * kMaxColumns + (column - 1)];
}

std::string TextScreen::RowText(int row) const {
  std::string s;
  for (int x = 1; x <= width_; ++x) s += static_cast<char>(CellAt(x, row).ch);
  return s;
}

TextScreen& Screen() {
  static TextScreen screen;
  return screen;
}

}  // namespace platform
