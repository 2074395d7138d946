// What colour-coded texts show on a screen cleared just before them: the
// characters and their text colour, row by row, worked out from the colour
// code table (a backquote and 1-9, 0, !, @, #, $ or %). Tests compare it
// with the local screen as the kit drew it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "church_fixture.h"

namespace church::testing {

class CodedScreen {
 public:
  struct Mark {
    char ch;
    int colour;  // -1: whatever was in force before the screen began
  };

  // Text with a line end.
  CodedScreen& Ln(std::string_view coded = "") {
    Write(coded);
    rows_.emplace_back();
    return *this;
  }
  // Text without a line end.
  CodedScreen& Write(std::string_view coded) {
    for (std::size_t i = 0; i < coded.size(); ++i) {
      if (coded[i] == '`' && i + 1 < coded.size()) {
        int c = CodeColour(coded[i + 1]);
        if (c >= 0) {
          colour_ = c;
          ++i;
          continue;
        }
      }
      Put(coded[i]);
    }
    return *this;
  }
  // Plain text in a colour of its own (the press-any-key prompt, white).
  CodedScreen& Plain(std::string_view text, int colour) {
    colour_ = colour;
    for (char c : text) Put(c);
    return *this;
  }
  CodedScreen& Number(long long n) { return Write(std::to_string(n)); }

  const std::vector<std::vector<Mark>>& rows() const { return rows_; }

 private:
  static int CodeColour(char c) {
    if (c >= '1' && c <= '9') return c - '0';
    switch (c) {
      case '0': return 10;
      case '!': return 11;
      case '@': return 12;
      case '#': return 13;
      case '$': return 14;
      case '%': return 15;
      default: return -1;
    }
  }
  void Put(char c) { rows_.back().push_back({c, colour_}); }

  std::vector<std::vector<Mark>> rows_ = {{}};
  int colour_ = -1;
};

// The screen shows exactly the coded texts from row 1 on (blank after them
// up to row 24), with their colours.
inline void ExpectScreen(const Shot& shot, const CodedScreen& expected) {
  const auto& rows = expected.rows();
  for (int r = 1; r <= 24; ++r) {
    const std::vector<platform::Cell>& cells = shot.rows[r - 1];
    std::size_t n = static_cast<std::size_t>(r) <= rows.size() ? rows[r - 1].size() : 0;
    std::string want;
    for (std::size_t c = 0; c < n; ++c) want += rows[r - 1][c].ch;
    std::string got;
    for (std::size_t c = 0; c < 80; ++c) got += static_cast<char>(cells[c].ch);
    std::string wantPadded = want + std::string(80 - std::min<std::size_t>(80, want.size()), ' ');
    EXPECT_EQ(got, wantPadded.substr(0, 80)) << "row " << r;
    for (std::size_t c = 0; c < n && c < 80; ++c) {
      int colour = rows[r - 1][c].colour;
      if (colour >= 0) {
        EXPECT_EQ(cells[c].attr & 0x0F, colour)
            << "colour of row " << r << " column " << c + 1 << " ('" << want[c] << "')";
      }
    }
  }
}

}  // namespace church::testing
