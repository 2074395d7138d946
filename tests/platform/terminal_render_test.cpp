#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/cp437.h"
#include "platform/keyboard.h"
#include "platform/terminal.h"
#include "platform/text_screen.h"
#include "platform/wait.h"

namespace platform {
namespace {

// A small model of the terminal the renderer writes for: it runs the
// sequences the renderer may send and fails the test on anything else. It
// has no auto-wrap and does not know where the cursor is after a write in
// the last column, so output that relies on either shows up as a fault.
class TerminalModel {
 public:
  // Starts at 39 and 49, the SGR codes for default colours, which is also the state SGR 0 returns
  // to. ExpectedPen keeps them in monochrome, so a colour sent in such a mode shows up as a
  // mismatch.
  struct Pen {
    int fg = 39, bg = 49;
    bool bold = false, reverse = false, blink = false;
    bool operator==(const Pen&) const = default;
  };
  struct Cell {
    char32_t ch = U' ';
    Pen pen;
  };

  TerminalModel(int columns, int rows) : columns_(columns), rows_(rows), cells_(columns * rows) {}

  // Pen and cursor carry over between calls, but a sequence split across two calls is reported as
  // cut off, so callers pass complete updates. Control bytes fail as well: positioning has to be
  // done with escape sequences, not CR or LF.
  void Feed(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      auto b = static_cast<std::uint8_t>(s[i]);
      if (b == 0x1B) {
        i = Sequence(s, i);
      } else if (b < 0x20 || b == 0x7F) {
        ADD_FAILURE() << "control byte " << int(b);
        ++i;
      } else {
        // The lead byte gives the length: E2 95 94 takes three bytes and decodes to 2554h (2000h +
        // 540h + 14h).
        int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        Put(DecodeUtf8(s.substr(i, len)));
        i += len;
      }
    }
  }

  // Coordinates count from 1 and are not checked. In an 80-column model, column 10 of row 5 is
  // index 4 * 80 + 9 = 329.
  const Cell& At(int column, int row) const { return cells_[(row - 1) * columns_ + column - 1]; }
  int x() const { return x_; }
  int y() const { return y_; }
  bool cursorShown() const { return cursorShown_; }
  int cursorShape() const { return cursorShape_; }

 private:
  static char32_t DecodeUtf8(std::string_view u) {
    auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(u[i])); };
    switch (u.size()) {
      case 1: return b(0);
      case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
      case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
      default: return 0xFFFD;
    }
  }

  void Put(char32_t c) {
    if (x_ < 1 || y_ < 1 || x_ > columns_ || y_ > rows_) {
      ADD_FAILURE() << "text at an unknown or outside position " << x_ << "," << y_;
      return;
    }
    cells_[(y_ - 1) * columns_ + x_ - 1] = Cell{c, pen_};
    // After the last column the position counts as unknown. The value is far enough below 1 that
    // text or a relative move fails until an absolute position is sent.
    x_ = x_ == columns_ ? -1000 : x_ + 1;
  }

  // Runs the CSI sequence that starts at i and returns the index after its final byte. Numbers
  // collect in p, so "5;10H" gives {5, 10}. After a missing bracket only the ESC is skipped and
  // the rest is read as text.
  std::size_t Sequence(std::string_view s, std::size_t i) {
    if (i + 1 >= s.size() || s[i + 1] != '[') {
      ADD_FAILURE() << "not a CSI sequence";
      return i + 1;
    }
    std::size_t j = i + 2;
    bool priv = j < s.size() && s[j] == '?';
    if (priv) ++j;
    std::vector<int> p;
    std::string digits;
    bool space = false;
    for (; j < s.size(); ++j) {
      char c = s[j];
      if (c >= '0' && c <= '9') {
        digits += c;
      } else if (c == ';') {
        p.push_back(digits.empty() ? 0 : std::stoi(digits));
        digits.clear();
      } else if (c == ' ') {
        space = true;
      } else {
        break;
      }
    }
    if (j >= s.size()) {
      ADD_FAILURE() << "cut-off sequence";
      return j;
    }
    // The last number has no semicolon after it, so it is stored here. A bare "H" leaves p empty,
    // while "5;H" stores a zero for the empty second place.
    if (!digits.empty() || !p.empty()) p.push_back(digits.empty() ? 0 : std::stoi(digits));
    char final = s[j];
    // A zero or absent parameter takes the default, which is how "12H" means row 12, column 1.
    auto arg = [&](std::size_t k, int def) { return k < p.size() && p[k] != 0 ? p[k] : def; };
    if (priv) {
      if (p == std::vector<int>{25} && (final == 'h' || final == 'l')) {
        cursorShown_ = final == 'h';
      } else {
        ADD_FAILURE() << "private mode " << (p.empty() ? -1 : p[0]);
      }
    } else if (space && final == 'q') {
      cursorShape_ = arg(0, 0);
    } else if (final == 'm') {
      if (p.empty()) p.push_back(0);
      for (int code : p) Sgr(code);
    } else if (final == 'H') {
      y_ = arg(0, 1), x_ = arg(1, 1);
    } else if (final == 'C' || final == 'D') {
      // Only an unknown start is refused here. A move that runs past an edge is caught by Put when
      // text follows.
      if (x_ < 1) ADD_FAILURE() << "relative move from an unknown position";
      x_ += final == 'C' ? arg(0, 1) : -arg(0, 1);
    } else if (final == 'J' && arg(0, 0) == 2) {
      // The clear paints with the current pen, as it stands, and leaves the cursor alone. A
      // renderer that cleared before resetting its attributes could leave cells in the wrong
      // colours.
      for (auto& c : cells_) c = Cell{U' ', pen_};
    } else {
      ADD_FAILURE() << "sequence ending in " << final;
    }
    return j + 1;
  }

  void Sgr(int code) {
    if (code == 0) {
      pen_ = Pen{};
    } else if (code == 1) {
      pen_.bold = true;
    } else if (code == 5) {
      pen_.blink = true;
    } else if (code == 7) {
      pen_.reverse = true;
    } else if (code == 22) {
      pen_.bold = false;
    } else if (code == 25) {
      pen_.blink = false;
    } else if (code == 27) {
      pen_.reverse = false;
    } else if ((code >= 30 && code <= 37) || code == 39 || (code >= 90 && code <= 97)) {
      pen_.fg = code;
    } else if ((code >= 40 && code <= 47) || code == 49) {
      pen_.bg = code;
    } else {
      ADD_FAILURE() << "SGR " << code;
    }
  }

  int columns_, rows_;
  std::vector<Cell> cells_;
  // Zero is outside the screen, so the first text fails unless a position was sent before it.
  int x_ = 0, y_ = 0;
  Pen pen_;
  bool cursorShown_ = true;
  int cursorShape_ = -1;
};

// The SGR colour a PC colour number is shown in, written out by hand.
constexpr int kFg[16] = {30, 34, 32, 36, 31, 35, 33, 37, 90, 94, 92, 96, 91, 95, 93, 97};
// PC numbering has blue at 1 and red at 4, SGR the other way round, hence 44 and 41 in those
// places. Eight entries are enough because the attribute's top bit is read as blink, not as a
// bright background.
constexpr int kBg[8] = {40, 44, 42, 46, 41, 45, 43, 47};

// Splits an attribute byte into the pen it should appear in. In colour, 1Eh has low digit 14 and
// background 1, giving 93 on 44 without blink.
TerminalModel::Pen ExpectedPen(std::uint8_t attr, bool monochrome) {
  TerminalModel::Pen p;
  p.blink = (attr & 0x80) != 0;
  if (monochrome) {
    p.bold = (attr & 0x08) != 0;
    // Reverse needs some background bit and no foreground bit: 70h and 78h are reversed, while 1Eh
    // is only bold.
    p.reverse = (attr & 0x70) != 0 && (attr & 0x07) == 0;
  } else {
    p.fg = kFg[attr & 0x0F];
    p.bg = kBg[(attr >> 4) & 7];
  }
  return p;
}

// Every cell the terminal shows matches the screen, and so does the cursor.
void ExpectShows(const TerminalModel& t, const TextScreen& s, int columns = 80, int rows = 25) {
  // Only the area that both the screen and the terminal have is compared, so a smaller terminal is
  // checked against the top left part.
  const int width = std::min(s.width(), columns), height = std::min(25, rows);
  int wrong = 0;
  for (int row = 1; row <= height; ++row) {
    for (int col = 1; col <= width; ++col) {
      Cell c = s.CellAt(col, row);
      const TerminalModel::Cell& got = t.At(col, row);
      // The mask leaves out blink and intensity, so 08h, 80h and 88h hide their character just as
      // 00h does.
      bool hidden = s.monochrome() && (c.attr & 0x77) == 0;
      char32_t want = hidden || c.ch == 0 ? U' ' : Cp437ToUnicode(c.ch);
      // The counter moves only on a mismatch, and after five reports the rest stay silent so that
      // one bad redraw does not flood the log.
      if ((got.ch != want || !(got.pen == ExpectedPen(c.attr, s.monochrome()))) && ++wrong <= 5) {
        ADD_FAILURE() << "cell " << col << "," << row << ": char " << std::hex
                      << static_cast<unsigned>(got.ch) << " want " << static_cast<unsigned>(want)
                      << ", attr " << int(c.attr);
      }
    }
  }
  // A start line below the end line, or a position outside the compared area, means a hidden
  // cursor. Its position is then left unchecked.
  bool visible =
      s.cursorStart() <= s.cursorEnd() && s.cursorColumn() <= width && s.cursorRow() <= height;
  EXPECT_EQ(t.cursorShown(), visible);
  if (visible) {
    EXPECT_EQ(t.x(), s.cursorColumn());
    EXPECT_EQ(t.y(), s.cursorRow());
  }
}

std::string Render(TerminalRenderer& r, const TextScreen& s) {
  std::string out;
  r.Render(s, out);
  return out;
}

TEST(TerminalRenderer, UnchangedScreenSendsNothingAndOneCellAShortUpdate) {
  TextScreen s;
  s.Write("Hello");
  TerminalRenderer r;
  TerminalModel t(80, 25);
  t.Feed(Render(r, s));
  ExpectShows(t, s);
  EXPECT_EQ(Render(r, s), "");

  // Parks the cursor at home and sends that move now, so the next update contains just the cell
  // and the return to home.
  s.GotoXY(1, 1);
  t.Feed(Render(r, s));
  s.WriteCell(10, 5, 'X', 0x07);
  std::string update = Render(r, s);
  // Row comes before column in the sequence. No colour is sent because the pen is still in 07h
  // from the first drawing.
  EXPECT_EQ(update, "\x1b[5;10HX\x1b[H");
  t.Feed(update);
  ExpectShows(t, s);
  EXPECT_EQ(Render(r, s), "");

  // A changed attribute alone is a change; only the colour that differs is sent.
  s.WriteCell(10, 5, 'X', 0x0F);
  // 07h and 0Fh share background 40 and differ in the foreground alone, 37 against 97.
  EXPECT_EQ(Render(r, s), "\x1b[5;10H\x1b[97mX\x1b[H");

  // Cursor moves and shape changes are sent on their own.
  s.GotoXY(3, 2);
  EXPECT_EQ(Render(r, s), "\x1b[2;3H");
  s.SetCursorShape(0, 15);
  EXPECT_EQ(Render(r, s), "\x1b[1 q");
  s.SetCursorShape(32, 0);
  EXPECT_EQ(Render(r, s), "\x1b[?25l");
  EXPECT_EQ(Render(r, s), "");
}

TEST(TerminalRenderer, RunsAreWrittenInOneGoWithoutRepeatedAttributes) {
  TextScreen s;
  TerminalRenderer r;
  TerminalModel t(80, 25);
  t.Feed(Render(r, s));
  s.GotoXY(1, 1);
  t.Feed(Render(r, s));

  s.SetAttr(0x1E);
  s.GotoXY(1, 12);
  for (int i = 0; i < 80; ++i) s.PutChar('=');
  // The 80th character wrapped the cursor to row 13; going home makes the expected update end in a
  // plain "H".
  s.GotoXY(1, 1);
  std::string row = Render(r, s);
  t.Feed(row);
  ExpectShows(t, s);
  // One position, one attribute change, 80 characters, the cursor back.
  EXPECT_EQ(row, "\x1b[12H\x1b[93;44m" + std::string(80, '=') + "\x1b[H");

  // Two changes with a short unchanged gap between them: the gap is written
  // again rather than stepped over.
  s.WriteCell(10, 12, 'a', 0x1E);
  // Column 11 still holds '=' in the same attribute, so rewriting it costs one byte where a move
  // right would take three.
  s.WriteCell(12, 12, 'b', 0x1E);
  std::string gap = Render(r, s);
  t.Feed(gap);
  ExpectShows(t, s);
  EXPECT_EQ(gap, "\x1b[12;10Ha=b\x1b[H");
}

TEST(TerminalRenderer, ColoursMapToTheTerminalsSixteen) {
  TextScreen s;
  // Lays out all 256 attributes, 64 to a row, on rows 1 to 4. Attribute 81h (129) falls on column
  // 2 of row 3, which the checks at the end compute again.
  for (int a = 0; a < 256; ++a) s.WriteCell(1 + a % 64, 1 + a / 64, 'A' + a % 26, a);
  s.WriteCell(1, 10, 0xC9, 0x5E);  // a CP437 glyph in yellow on magenta
  TerminalRenderer r;
  TerminalModel t(80, 25);
  t.Feed(Render(r, s));
  ExpectShows(t, s);
  EXPECT_EQ(static_cast<unsigned>(t.At(1, 10).ch), 0x2554u);  // the double corner
  EXPECT_EQ(t.At(1, 10).pen.fg, 93);                          // yellow is bright brown
  EXPECT_EQ(t.At(1, 10).pen.bg, 45);
  EXPECT_EQ(t.At(0x81 % 64 + 1, 0x81 / 64 + 1).pen.blink, true);  // blue on black, blinking
  EXPECT_EQ(t.At(0x81 % 64 + 1, 0x81 / 64 + 1).pen.fg, 34);
}

TEST(TerminalRenderer, MonochromeModesUseIntensityAndReverseOnly) {
  TextScreen s;
  s.SetMode(kBw80);
  // In column order: plain, bold, reverse, reverse with bold, hidden, hidden despite intensity,
  // blinking, and a colour attribute of which only the intensity may show.
  const std::uint8_t attrs[] = {0x07, 0x0F, 0x70, 0x78, 0x00, 0x08, 0x87, 0x1E};
  for (int i = 0; i < 8; ++i) s.WriteCell(1 + i, 1, 'm', attrs[i]);
  TerminalRenderer r;
  TerminalModel t(80, 25);
  std::string out = Render(r, s);
  t.Feed(out);
  ExpectShows(t, s);
  EXPECT_TRUE(t.At(2, 1).pen.bold);
  EXPECT_TRUE(t.At(3, 1).pen.reverse);
  EXPECT_EQ(static_cast<unsigned>(t.At(5, 1).ch), unsigned{' '});  // 00h hides the character
  EXPECT_TRUE(t.At(7, 1).pen.blink);

  // Back to colour: the same cells redraw in colour.
  s.SetMode(kCo80);
  s.WriteCell(1, 1, 'c', 0x1E);
  t.Feed(Render(r, s));
  ExpectShows(t, s);
}

TEST(TerminalRenderer, ResizeAndModeChangeRedrawEverythingWithinTheTerminal) {
  TextScreen s;
  for (int row = 1; row <= 25; ++row) {
    // The letter depends on column plus row, so a picture shifted by one row or one column does
    // not match.
    for (int col = 1; col <= 80; ++col) s.WriteCell(col, row, 'a' + (col + row) % 26, 0x07);
  }
  // Outside the 60 x 20 terminal set below, so the cursor has to be hidden there.
  s.GotoXY(70, 22);
  TerminalRenderer r;
  r.SetSize(60, 20);
  TerminalModel small(60, 20);  // fails on any write outside 60 x 20
  small.Feed(Render(r, s));
  ExpectShows(small, s, 60, 20);
  EXPECT_FALSE(small.cursorShown());
  EXPECT_EQ(Render(r, s), "");

  r.SetSize(100, 30);
  TerminalModel big(100, 30);
  std::string full = Render(r, s);
  // Searching backwards from position 0 makes this a "starts with" test. The reset has to precede
  // the clear, since the clear paints with the current pen.
  EXPECT_EQ(full.rfind("\x1b[0m\x1b[2J", 0), 0u) << "a resize clears and draws all";
  big.Feed(full);
  ExpectShows(big, s, 100, 30);

  s.SetMode(kCo40);
  s.Write("forty");
  std::string forty = Render(r, s);
  EXPECT_EQ(forty.rfind("\x1b[0m\x1b[2J", 0), 0u) << "a new mode clears and draws all";
  big.Feed(forty);
  ExpectShows(big, s, 100, 30);
  // ExpectShows compares just the 40 columns of the new mode, so this looks beyond them for
  // leftovers of the 80-column picture.
  EXPECT_EQ(static_cast<unsigned>(big.At(41, 1).ch), unsigned{' '});
}

// Random changes, each followed by a render: the terminal always shows the
// screen, whatever mix of runs, gaps, moves and attributes that took.
TEST(TerminalRenderer, RandomChangesAlwaysLeaveTheScreenShown) {
  // The fixed seed makes a failing step repeatable.
  std::mt19937 rng(437);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  TextScreen s;
  TerminalRenderer r;
  TerminalModel t(80, 25);
  for (int step = 0; step < 300; ++step) {
    int changes = pick(40);
    for (int i = 0; i < changes; ++i) {
      int col = 1 + pick(80), row = 1 + pick(25);
      int len = 1 + pick(12);
      // About two runs in three share 1Fh, so neighbouring runs often need no attribute change
      // between them.
      std::uint8_t attr = pick(3) == 0 ? static_cast<std::uint8_t>(pick(256)) : 0x1F;
      for (int k = 0; k < len && col + k <= 80; ++k) {
        // Codes below 20h are drawn too; one sent without conversion to its glyph would trip the
        // model's control byte check.
        s.WriteCell(col + k, row, static_cast<std::uint8_t>(pick(256)), attr);
      }
    }
    if (pick(4) == 0) s.GotoXY(1 + pick(80), 1 + pick(25));
    if (pick(10) == 0) s.SetCursorShape(pick(16), pick(16));
    if (pick(50) == 0) s.SetMode(pick(2) == 0 ? kBw80 : kCo80);
    t.Feed(Render(r, s));
    ExpectShows(t, s);
    // Stops at the first bad step, because later mismatches would mostly repeat it.
    if (HasFailure()) {
      ADD_FAILURE() << "at step " << step;
      return;
    }
  }
}

// --- the Terminal on descriptors ---------------------------------------------

std::string ReadAll(int fd, int quietMs = 20) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Output counts as finished once nothing arrives for quietMs, or at an error or end of input.
    // An empty result therefore means silence for that long.
    if (::poll(&p, 1, quietMs) <= 0 || !(p.revents & POLLIN)) return got;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

void WriteString(int fd, std::string_view s) {
  // The keys must go out in a single write. A failed assertion leaves only this helper; the
  // calling test goes on.
  ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

class AttachedTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(keys_), 0);
    ASSERT_EQ(::pipe(screen_), 0);
    // The fake clock is installed before the terminal is attached, and the previous one is kept
    // for TearDown to put back.
    old_ = SetClock(&clock_);
    term_.Attach(keys_[0], screen_[1]);
  }
  void TearDown() override {
    // Closed first, while its descriptors are still open and the fake clock is still installed.
    term_.Close();
    SetClock(old_);
    for (int fd : {keys_[0], keys_[1], screen_[0], screen_[1]}) ::close(fd);
  }
  FakeClock clock_;
  Clock* old_ = nullptr;
  TextScreen screen;
  // Has to stay below screen: members are built in this order and destroyed in reverse, so the
  // screen outlives the terminal made on it.
  Terminal term_{screen};
  int keys_[2] = {-1, -1};
  int screen_[2] = {-1, -1};
};

TEST_F(AttachedTerminal, DrawsOnlyWhatChangedAndRingsTheBell) {
  screen.Write("Ready");
  term_.Refresh();
  TerminalModel t(80, 25);
  t.Feed(ReadAll(screen_[0]));
  ExpectShows(t, screen);
  term_.Refresh();
  EXPECT_EQ(ReadAll(screen_[0]), "");
  screen.Write("!");
  term_.Refresh();
  EXPECT_EQ(ReadAll(screen_[0]), "!");  // the cursor was already there
  term_.Bell();
  EXPECT_EQ(ReadAll(screen_[0]), "\a");
}

TEST_F(AttachedTerminal, ReadsKeysAndTimesALoneEscape) {
  EXPECT_EQ(term_.WakeFd(), keys_[0]);
  EXPECT_FALSE(term_.KeyPressed());
  // Three keys in one write: a letter, F1 as ESC O P, and DEL. F1 is read as 0 followed by its
  // scan code, and DEL comes out as backspace, 08h.
  WriteString(keys_[1], "a\x1bOP\x7F");
  EXPECT_TRUE(term_.KeyPressed());
  EXPECT_EQ(term_.ReadKey(), 'a');
  EXPECT_EQ(term_.ReadKey(), 0);
  EXPECT_EQ(term_.ReadKey(), kScanF1);
  EXPECT_EQ(term_.ReadKey(), 0x08);
  EXPECT_FALSE(term_.KeyPressed());

  WriteString(keys_[1], "\x1b");
  EXPECT_FALSE(term_.KeyPressed());
  // One millisecond short of the limit the ESC could still begin a sequence; the next millisecond
  // makes it a key of its own.
  clock_.AdvanceMs(KeyDecoder::kEscTimeoutMs - 1);
  EXPECT_FALSE(term_.KeyPressed());
  clock_.AdvanceMs(1);
  EXPECT_TRUE(term_.KeyPressed());
  EXPECT_EQ(term_.ReadKey(), 0x1B);
  EXPECT_EQ(term_.ReadKey(), 0);  // nothing waiting
}

TEST_F(AttachedTerminal, AHungUpInputStopsWakingTheWait) {
  ::close(keys_[1]);
  // Keeps TearDown from closing a descriptor number that may have been reused meanwhile.
  keys_[1] = -1;
  // A hung-up pipe stays ready for ever, so a wait on it would spin. The terminal may need several
  // polls to drop it; the bound turns one that never does into a failure.
  for (int i = 0; i < 200 && term_.WakeFd() >= 0; ++i) EXPECT_FALSE(term_.KeyPressed());
  EXPECT_EQ(term_.WakeFd(), -1);
}

// A wait's poll that found the terminal quiet stands for a read that finds
// nothing, for a moment only: the key loop right after an idle wake reads
// nothing, a poll that found bytes is read at once, and a key typed while
// the door was busy elsewhere is read once the answer is stale.
TEST_F(AttachedTerminal, AQuietPollStandsForAReadOnlyForAMoment) {
  term_.WakeFdPolled(false);
  WriteString(keys_[1], "k");
  EXPECT_FALSE(term_.KeyPressed()) << "read although the poll had found nothing";
  term_.WakeFdPolled(true);
  ASSERT_TRUE(term_.KeyPressed());
  EXPECT_EQ(term_.ReadKey(), 'k');

  term_.WakeFdPolled(false);
  WriteString(keys_[1], "j");
  clock_.AdvanceMs(20);
  ASSERT_TRUE(term_.KeyPressed()) << "a stale answer kept the key unread";
  EXPECT_EQ(term_.ReadKey(), 'j');

  // A lone ESC still completes by time alone while the answer stands.
  WriteString(keys_[1], "\x1b");
  EXPECT_FALSE(term_.KeyPressed());
  clock_.AdvanceMs(KeyDecoder::kEscTimeoutMs - 5);
  term_.WakeFdPolled(false);
  clock_.AdvanceMs(5);
  ASSERT_TRUE(term_.KeyPressed());
  EXPECT_EQ(term_.ReadKey(), 0x1B);
}

// The wait tells the keyboard what its poll found: a key that ends the
// wait is there for the read right after it.
TEST_F(AttachedTerminal, AKeyThatEndsAWaitIsReadRightAfterIt) {
  SetClock(nullptr);  // the wait polls only on the system clock
  Keyboard* oldKeyboard = SetKeyboard(&term_);
  WaitForInput(10);  // nothing: the poll found the terminal quiet
  EXPECT_FALSE(term_.KeyPressed());
  WriteString(keys_[1], "k");
  WaitForInput(5000);
  EXPECT_TRUE(term_.KeyPressed());
  EXPECT_EQ(term_.ReadKey(), 'k');
  SetKeyboard(oldKeyboard);
  SetClock(&clock_);
}

// --- the Terminal on a real terminal (a pseudo-terminal) ---------------------

class PtyTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* term = std::getenv("TERM");
    // Copied into a string because the setenv that follows may invalidate the pointer from getenv.
    if (term != nullptr) oldTerm_ = term, hadTerm_ = true;
    ::setenv("TERM", "xterm", 1);
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    // Granting and unlocking have to come before the slave side can be opened.
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    slaveName_ = ::ptsname(master_);
    winsize ws{};
    ws.ws_col = 90;
    ws.ws_row = 30;
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
    // A descriptor of our own on the terminal, to look at its modes.
    slave_ = ::open(slaveName_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    // Taken before a Terminal touches the modes; ExpectRestored compares against this snapshot.
    ASSERT_EQ(::tcgetattr(slave_, &before_), 0);
  }
  void TearDown() override {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    if (hadTerm_) {
      ::setenv("TERM", oldTerm_.c_str(), 1);
    } else {
      ::unsetenv("TERM");
    }
  }
  tcflag_t LocalModes() {
    termios now{};
    EXPECT_EQ(::tcgetattr(slave_, &now), 0);
    return now.c_lflag;
  }
  void ExpectRestored() {
    termios now{};
    ASSERT_EQ(::tcgetattr(slave_, &now), 0);
    EXPECT_EQ(now.c_lflag, before_.c_lflag);
    EXPECT_EQ(now.c_iflag, before_.c_iflag);
    EXPECT_EQ(now.c_cc[VMIN], before_.c_cc[VMIN]);
  }

  int master_ = -1, slave_ = -1;
  std::string slaveName_;
  termios before_{};
  std::string oldTerm_;
  bool hadTerm_ = false;
};

TEST_F(PtyTerminal, OpenTakesTheTerminalOverAndCloseGivesItBack) {
  // The checks below prove something only if line mode was on to begin with.
  ASSERT_TRUE(before_.c_lflag & ICANON);
  TextScreen screen;
  Terminal term(screen);
  ASSERT_TRUE(term.Open(slaveName_.c_str()));
  EXPECT_EQ(term.columns(), 90);
  EXPECT_EQ(term.rows(), 30);
  // Alternate screen on, auto-wrap off. Reading them here also keeps them out of the model, which
  // accepts no private mode but the cursor's.
  EXPECT_EQ(ReadAll(master_), "\x1b[?1049h\x1b[?7l");
  tcflag_t raw = LocalModes();
  EXPECT_FALSE(raw & ICANON);
  EXPECT_FALSE(raw & ECHO);
  EXPECT_FALSE(raw & ISIG);

  Terminal second(screen);
  EXPECT_FALSE(second.Open(slaveName_.c_str())) << "one terminal at a time";

  screen.Write("pty");
  term.Refresh();
  TerminalModel t(90, 30);
  t.Feed(ReadAll(master_));
  ExpectShows(t, screen, 90, 30);

  // Keys: Ctrl-C arrives as a byte, not as a signal.
  WriteString(master_, "\x03\x1b[A");
  pollfd p{term.WakeFd(), POLLIN, 0};
  // Waits up to two seconds for the bytes to cross the pseudo-terminal before asking for keys.
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_EQ(ReadAll(master_, 10), "") << "no echo";
  EXPECT_TRUE(term.KeyPressed());
  EXPECT_EQ(term.ReadKey(), 0x03);
  EXPECT_EQ(term.ReadKey(), 0);
  EXPECT_EQ(term.ReadKey(), kScanUp);

  // A resize redraws everything, without the screen changing.
  winsize ws{};
  ws.ws_col = 60;
  ws.ws_row = 20;
  ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  // Raised by hand, so the test does not depend on the pseudo-terminal being the process's
  // controlling terminal.
  std::raise(SIGWINCH);
  // There is no Refresh here: once this returns, the new size is in place and the redraw has
  // already been sent.
  EXPECT_FALSE(term.KeyPressed());
  EXPECT_EQ(term.columns(), 60);
  std::string redraw = ReadAll(master_);
  EXPECT_EQ(redraw.rfind("\x1b[0m\x1b[2J", 0), 0u);
  TerminalModel t2(60, 20);
  t2.Feed(redraw);
  ExpectShows(t2, screen, 60, 20);

  term.Close();
  // Attributes reset, auto-wrap on, cursor shown in its default shape, and last the return from
  // the alternate screen.
  EXPECT_EQ(ReadAll(master_), "\x1b[0m\x1b[?7h\x1b[?25h\x1b[0 q\x1b[?1049l");
  ExpectRestored();
  EXPECT_FALSE(term.isOpen());
  term.Close();
  Terminal::EmergencyRestore();
  EXPECT_EQ(ReadAll(master_), "") << "restored once only";

  // Once closed, the terminal can be taken again.
  EXPECT_TRUE(second.Open(slaveName_.c_str()));
  second.Close();
  ExpectRestored();
}

// A console stopped with Ctrl-S, a stalled ssh session, a pty nobody reads:
// the terminal takes no output, and the program must not wait for it.
TEST_F(PtyTerminal, ATerminalThatStopsReadingHoldsNothingUpAndCatchesUpLater) {
  TextScreen screen;
  Terminal term(screen);
  ASSERT_TRUE(term.Open(slaveName_.c_str()));
  EXPECT_EQ(ReadAll(master_), "\x1b[?1049h\x1b[?7l");
  // Suspends output as Ctrl-S would. The opening sequences were read before this, so what is
  // collected later is drawing alone.
  ASSERT_EQ(::tcflow(slave_, TCOOFF), 0);
  std::string drawn;
  // Far more drawing than the terminal would hold: every refresh returns
  // (a blocking write would hang here), and the screen stays the model.
  for (int i = 0; i < 300; ++i) {
    screen.Write("line " + std::to_string(i) + " " +
                 std::string(60, static_cast<char>('a' + i % 26)) + "\r\n");
    term.Refresh();
    term.Bell();
  }
  EXPECT_TRUE(term.Behind());
  EXPECT_EQ(term.WriteWakeFd(), term.WakeFd()) << "a wait wakes when it takes output again";
  // The keyboard still works meanwhile.
  WriteString(master_, "k");
  pollfd p{term.WakeFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_TRUE(term.KeyPressed());
  EXPECT_EQ(term.ReadKey(), 'k');

  // It reads again: the held drawing goes first, then what changed since.
  ASSERT_EQ(::tcflow(slave_, TCOON), 0);
  // Each round empties the master side to make room, then lets Refresh push more of the held
  // output. The bound keeps a terminal that never catches up from looping for ever.
  for (int i = 0; i < 200 && term.Behind(); ++i) {
    drawn += ReadAll(master_, 5);
    term.Refresh();
  }
  EXPECT_FALSE(term.Behind());
  // Once the held bytes are gone, this sends whatever changed after they were queued.
  term.Refresh();
  drawn += ReadAll(master_);
  EXPECT_EQ(drawn.find('\a'), std::string::npos) << "no bell while the terminal was stopped";
  TerminalModel t(90, 30);
  // Fed in one piece, because a sequence may have been cut between two reads.
  t.Feed(drawn);
  ExpectShows(t, screen, 90, 30);

  // Stopped again at the end: the close does not hang, and the terminal
  // gets its modes back all the same.
  ASSERT_EQ(::tcflow(slave_, TCOOFF), 0);
  screen.Write("the end");
  term.Refresh();
  term.Close();
  ExpectRestored();
  ASSERT_EQ(::tcflow(slave_, TCOON), 0);
}

TEST_F(PtyTerminal, NoTerminalMeansHeadless) {
  TextScreen screen;
  Terminal term(screen);
  // Opens, but is no terminal. The next path does not exist, and after that a real terminal is
  // refused because TERM is "dumb"; each refusal must leave modes and output untouched.
  EXPECT_FALSE(term.Open("/dev/null"));
  EXPECT_FALSE(term.Open("/nonexistent/tty"));
  ::setenv("TERM", "dumb", 1);
  EXPECT_FALSE(term.Open(slaveName_.c_str()));
  EXPECT_FALSE(term.isOpen());
  ExpectRestored();
  EXPECT_EQ(ReadAll(master_), "");
  // A headless terminal does nothing when used.
  term.Refresh();
  EXPECT_FALSE(term.KeyPressed());
  EXPECT_EQ(term.WakeFd(), -1);
}

TEST_F(PtyTerminal, ASignalRestoresTheTerminalAndStillEndsTheProgram) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    // The signal is meant to kill the process, so each one is raised in a child of its own.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Terminal term;
      // Exit code 3 means the terminal could not be opened, 4 that the signal was survived. _exit
      // runs no destructors, so a restore seen by the parent must come from the signal path.
      if (!term.Open(slaveName_.c_str())) ::_exit(3);
      Terminal::InstallSignalRestore();
      std::raise(sig);
      ::_exit(4);  // not reached: the signal ends the child
    }
    int status = 0;
    // The child has ended before its output and the terminal's modes are examined, so nothing can
    // still be changing them.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    std::string out = ReadAll(master_);
    EXPECT_NE(out.find("\x1b[?1049l"), std::string::npos);
    ExpectRestored();
  }
}

}  // namespace
}  // namespace platform
