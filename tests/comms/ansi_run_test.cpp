// AnsiShowRun against AnsiShowChar: a run handed over whole (or in pieces)
// must leave the screen, the cursor, the attribute, the emulator's state and
// everything sent or rung exactly as the same bytes shown one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "comms/ansi_emulator.h"
#include "comms/port_layer.h"
#include "platform/text_screen.h"

namespace comms {
namespace {

using platform::Cell;
using platform::TextScreen;

struct Effects {
  int bells = 0;
  int clears = 0;
  std::string replies;
};
Effects effects;

void CountBell() {
  ++effects.bells;
}
void CountClear() {
  ++effects.clears;
  platform::Screen().ClrScr();
}
void RecordReply(PortRecord*, std::uint8_t ch) {
  effects.replies += static_cast<char>(ch);
}

// Where a case starts: the screen's mode, the window, the cursor in it and
// the attribute; every cell outside the window holds 'S' in 0x5E (the
// status line's colours), every cell inside '.' in 0x42.
struct Start {
  int mode = platform::kCo80;
  int left = 1, top = 1, right = 80, bottom = 24;
  int column = 1, row = 1;
  std::uint8_t attr = 0x07;
};

struct Outcome {
  std::vector<Cell> cells;
  int column = 0, row = 0;
  std::uint8_t attr = 0;
  AnsiParseState parseState = ANSI_GROUND;
  std::uint8_t echoLength = 0, paramIndex = 0;
  bool reverse = false, bold = false, blink = false;
  std::uint8_t savedColumn = 0, savedRow = 0;
  PortRecord* replyPort = nullptr;
  Effects effects;
};

// Where two outcomes differ, in words; empty when they are the same.
std::string Difference(const Outcome& a, const Outcome& b) {
  std::ostringstream out;
  for (std::size_t i = 0; i < a.cells.size(); ++i) {
    if (!(a.cells[i] == b.cells[i])) {
      out << "cell " << i % TextScreen::kMaxColumns + 1 << "," << i / TextScreen::kMaxColumns + 1
          << ": '" << a.cells[i].ch << "'/" << int(a.cells[i].attr) << " against '" << b.cells[i].ch
          << "'/" << int(b.cells[i].attr) << "; ";
      break;
    }
  }
  if (a.column != b.column || a.row != b.row) {
    out << "cursor " << a.column << "," << a.row << " against " << b.column << "," << b.row << "; ";
  }
  if (a.attr != b.attr) out << "attr " << int(a.attr) << " against " << int(b.attr) << "; ";
  if (a.parseState != b.parseState || a.echoLength != b.echoLength ||
      a.paramIndex != b.paramIndex) {
    out << "parser " << int(a.parseState) << "/" << int(a.echoLength) << "/" << int(a.paramIndex)
        << " against " << int(b.parseState) << "/" << int(b.echoLength) << "/" << int(b.paramIndex)
        << "; ";
  }
  if (a.reverse != b.reverse || a.bold != b.bold || a.blink != b.blink) out << "modes; ";
  if (a.savedColumn != b.savedColumn || a.savedRow != b.savedRow) out << "saved position; ";
  if (a.replyPort != b.replyPort) out << "reply port; ";
  if (a.effects.bells != b.effects.bells || a.effects.clears != b.effects.clears) {
    out << "bells/clears " << a.effects.bells << "/" << a.effects.clears << " against "
        << b.effects.bells << "/" << b.effects.clears << "; ";
  }
  if (a.effects.replies != b.effects.replies) out << "replies; ";
  return out.str();
}

class AnsiRunTest : public ::testing::Test {
 protected:
  void SetUp() override { savedReply_ = PortReplyPutChar; }
  void TearDown() override {
    PortReplyPutChar = savedReply_;
    PortError = PORT_OK;
    AnsiInit();
    platform::Screen().Reset();
  }

  static void Prepare(const Start& s) {
    TextScreen& con = platform::Screen();
    con.Reset();
    con.SetMode(s.mode);
    AnsiInit();
    BellHook = CountBell;
    ClearScreenHook = CountClear;
    PortReplyPutChar = RecordReply;
    PortError = PORT_OK;
    effects = Effects{};
    for (int y = 1; y <= TextScreen::kRows; ++y) {
      for (int x = 1; x <= TextScreen::kMaxColumns; ++x) {
        bool inside = x >= s.left && x <= s.right && y >= s.top && y <= s.bottom;
        con.WriteCell(x, y, inside ? '.' : 'S', inside ? 0x42 : 0x5E);
      }
    }
    con.SetWindow(s.left, s.top, s.right, s.bottom);
    con.GotoXY(s.column, s.row);
    con.SetAttr(s.attr);
  }

  static Outcome Take() {
    const TextScreen& con = platform::Screen();
    const AnsiState& a = ansiState;
    Outcome o;
    for (int y = 1; y <= TextScreen::kRows; ++y) {
      for (int x = 1; x <= TextScreen::kMaxColumns; ++x) o.cells.push_back(con.CellAt(x, y));
    }
    o.column = con.cursorColumn();
    o.row = con.cursorRow();
    o.attr = con.attr();
    o.parseState = a.parseState;
    o.echoLength = a.echoLength;
    o.paramIndex = a.paramIndex;
    o.reverse = a.reverse;
    o.bold = a.bold;
    o.blink = a.blink;
    o.savedColumn = a.savedColumn;
    o.savedRow = a.savedRow;
    o.replyPort = a.replyPort;
    o.effects = effects;
    return o;
  }

  static Outcome ByteByByte(const Start& s, const std::string& bytes, PortRecord* port) {
    Prepare(s);
    for (char c : bytes) AnsiShowChar(port, static_cast<std::uint8_t>(c));
    return Take();
  }

  // The same bytes by the rule for a plain character in ground state,
  // written out here with the console's own operations (write it; when it
  // went into the window's last column, put the cursor back on that column
  // in the row above the cursor's new one, row 1 at least), and every
  // other byte through AnsiShowChar. This keeps the comparison honest
  // where AnsiShowChar and AnsiShowRun share code.
  static Outcome ByRule(const Start& s, const std::string& bytes, PortRecord* port) {
    Prepare(s);
    TextScreen& con = platform::Screen();
    for (char c : bytes) {
      const auto ch = static_cast<std::uint8_t>(c);
      const bool plain = ch != 7 && ch != 8 && ch != 10 && ch != 12 && ch != 13 && ch != 27;
      if (ansiState.parseState != ANSI_GROUND || !plain) {
        AnsiShowChar(port, ch);
        continue;
      }
      ansiState.replyPort = port;
      const int last = con.windowWidth();
      const bool inLast = con.WhereX() == last;
      con.PutChar(ch);
      if (inLast) con.GotoXY(last, std::max(1, con.WhereY() - 1));
    }
    return Take();
  }

  // The bytes as runs of `piece` bytes (0: one run of all of them). Told
  // the printables: each run is told where its first stretch of bytes from
  // 20h up is, as a scan before it would have found them.
  static Outcome InRuns(const Start& s, const std::string& bytes, PortRecord* port,
                        std::size_t piece, bool toldPrintables = false) {
    Prepare(s);
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    const std::size_t step = piece == 0 ? (n == 0 ? 1 : n) : piece;
    for (std::size_t i = 0; i < n; i += step) {
      const std::size_t k = std::min(step, n - i);
      platform::PrintableSpan known;
      if (toldPrintables) {
        known.from = 0;
        while (known.from < k && p[i + known.from] < 0x20) ++known.from;
        known.to = known.from;
        while (known.to < k && p[i + known.to] >= 0x20) ++known.to;
      }
      AnsiShowRun(port, p + i, k, known);
    }
    return Take();
  }

  PortPutCharProc savedReply_ = nullptr;
};

std::string Letters(std::size_t n, char first = 'a') {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(first + i % 26);
  return s;
}

struct Case {
  const char* what;
  Start start;
  std::string bytes;
};

std::vector<Case> Cases() {
  const Start kit{};  // the kit's caller area, rows 1 to 24, status line below
  Start kitLastRow = kit;
  kitLastRow.row = 24;
  kitLastRow.attr = 0x1F;  // a blue background: the wrap's scroll keeps it, LF's does not
  Start kitNearEdge = kit;
  kitNearEdge.column = 70;
  kitNearEdge.row = 5;
  Start whole{platform::kCo80, 1, 1, 80, 25, 75, 25, 0x4E};
  Start small{platform::kCo80, 11, 4, 40, 12, 1, 9, 0x30};
  Start oneRow{platform::kCo80, 1, 10, 80, 10, 60, 1, 0x2A};
  Start oneColumn{platform::kCo80, 40, 1, 40, 25, 1, 25, 0x07};
  Start forty{platform::kCo40, 1, 1, 40, 24, 1, 24, 0x17};
  Start narrowLastRow{platform::kCo80, 5, 20, 60, 24, 50, 5, 0x1E};
  Start lowerRegion{platform::kCo80, 1, 6, 80, 25, 1, 20, 0x6E};  // rows 6 to 25, whole width
  Start bottomRowOnly{platform::kCo80, 1, 25, 80, 25, 1, 1, 0x3B};
  // Lines as the kit writes a listing: longer than the row, CR LF each,
  // many of them in one run.
  const auto lines = [](int count, std::size_t length) {
    std::string s;
    for (int i = 0; i < count; ++i) s += Letters(length, static_cast<char>('a' + i % 26)) + "\r\n";
    return s;
  };
  std::string allGlyphs;  // every byte ground state writes as a character
  for (int b = 0; b < 256; ++b) {
    if (b != 7 && b != 8 && b != 10 && b != 12 && b != 13 && b != 27) {
      allGlyphs += static_cast<char>(b);
    }
  }
  return {
      {"wrap at column 80, the cursor holding there", kitNearEdge, Letters(30) + "\r\n" + "z"},
      {"a full line then CR LF", kit, Letters(80) + "\r\n" + Letters(80) + "\r\nnext"},
      {"81 and 79 characters", kit, Letters(81) + "\r\n" + Letters(79) + "\r\n" + Letters(1)},
      {"scroll at row 24 above the status line", kitLastRow,
       Letters(200) + "\r\n" + Letters(80) + "\r\n" + Letters(120) + "\n\n" + Letters(3)},
      {"many lines scrolling the kit's area", kitLastRow,
       [] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += Letters(static_cast<std::size_t>(i * 7 % 95)) + "\r\n";
         return s;
       }()},
      {"scroll at row 25 in a whole-screen window", whole, Letters(300) + "\r\n" + Letters(5)},
      {"200-character lines with CR LF, wrapping and scrolling, many in one run", kitLastRow,
       lines(30, 200) + Letters(79) + "\r\n" + Letters(81)},
      {"lines in a whole-width region away from the top", lowerRegion,
       lines(25, 200) + "\n\n\r" + lines(3, 80) + Letters(150) + "\n" + Letters(7)},
      {"lines in a one-row region on the bottom row", bottomRowOnly,
       lines(4, 90) + Letters(40) + "\r" + Letters(30) + "\n" + Letters(80) + "\r\nz"},
      {"CR and LF alone and doubled between full lines", kitLastRow,
       Letters(80) + "\n" + Letters(80) + "\r" + Letters(80) + "\n\n\r\r" + Letters(80) +
           "\r\n\r\n" + Letters(160)},
      {"a window away from every edge", small,
       Letters(29) + Letters(40) + "\r\n" + Letters(31) + "\n" + Letters(30) + "\r\n\r\n" +
           Letters(100)},
      {"a window on the bottom rows, narrower than the screen", narrowLastRow,
       Letters(7) + "\r\n" + Letters(60) + "\r\n" + Letters(56) + "\n" + Letters(200)},
      {"a one-row window", oneRow, Letters(19) + "\r" + Letters(100) + "\r\n" + Letters(90)},
      {"a one-column window", oneColumn, Letters(5) + "\r\n" + Letters(3) + "\n\n" + Letters(2)},
      {"40-column mode", forty, Letters(39) + "x" + Letters(45) + "\r\n" + Letters(41) + "\r\n"},
      {"CR, LF, BS and tab within a run", kitNearEdge,
       "ab\tcd\b\bXY\rstart\n\tmid\b\b\b" + Letters(20) + "\b\b" + Letters(4) + "\r\n\t\t\b"},
      {"backspace in the last column", kit, Letters(80) + "\b\bab" + Letters(3) + "\b"},
      {"bell and form feed inside a run", kitNearEdge, "ab\acd\fef" + Letters(90) + "\a"},
      {"every byte that is written as a character", kitLastRow, allGlyphs + "\r\n" + allGlyphs},
      {"escape sequences between stretches of text", kitNearEdge,
       "abc\x1b[1;34mdef\x1b[5;10Hxyz\x1b[Kmore\x1b[2;3H\x1b[6n" + Letters(100) +
           "\x1b[s\x1b[7mrev\x1b[u\x1b[0m" + Letters(10) + "\x1b[J" + "\x1bxplain"},
      {"unknown and overlong sequences shown as text", kit,
       "a\x1b[255zb\x1b[1;2;3;4;5;6mc\x1b[M" + Letters(85) + "\x1b\x1b" + Letters(3)},
      {"a sequence cut off by the end of the input", kitLastRow, Letters(79) + "\x1b[1;3"},
      {"colour changes as the kit sends them, and the forms beside them", kitNearEdge,
       "\x1b[0;31mred\x1b[1;33m" + Letters(5) + "\x1b[0;1;5;7;44mrev\x1b[mx\x1b[;5mx" +
           "\x1b[00031mx\x1b[123456mx\x1b[1;2;3;4;5mx\x1b[7;;1mx\x1b[27mx\x1b[8mx" +
           "\x1b[65567mx\x1b[7m\x1b[0;44m" + Letters(90) + "\x1b[0m\x1b[1m"},
  };
}

TEST_F(AnsiRunTest, RunsShowTheSameAsTheSameBytesOneByOne) {
  PortRecord port{};
  for (const Case& c : Cases()) {
    const Outcome expected = ByteByByte(c.start, c.bytes, &port);
    EXPECT_EQ(Difference(ByRule(c.start, c.bytes, &port), expected), "") << c.what;
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                              std::size_t{7}, std::size_t{79}, std::size_t{80}, std::size_t{81}}) {
      const Outcome got = InRuns(c.start, c.bytes, &port, piece);
      EXPECT_EQ(Difference(got, expected), "") << c.what << ", runs of " << piece;
      const Outcome told = InRuns(c.start, c.bytes, &port, piece, true);
      EXPECT_EQ(Difference(told, expected), "")
          << c.what << ", runs of " << piece << ", told their printables";
    }
  }
}

// The cases above must not be trivial: each one changes something. And one
// of them worked through: a full line on the window's last row scrolls it.
TEST_F(AnsiRunTest, TheCasesDrawAndScroll) {
  PortRecord port{};
  for (const Case& c : Cases()) {
    Prepare(c.start);
    const Outcome before = Take();
    const Outcome after = ByteByByte(c.start, c.bytes, &port);
    EXPECT_NE(Difference(after, before), "") << c.what;
  }
  // A full line on row 24 of the kit's area: the window scrolls once, in the
  // attribute of the text (the wrap), and the cursor holds on the line's last
  // cell, now on row 23; the status row is untouched.
  Start s{};
  s.row = 24;
  s.attr = 0x1F;
  Prepare(s);
  const std::string line = Letters(80);
  AnsiShowRun(&port, reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  const TextScreen& con = platform::Screen();
  EXPECT_EQ(con.RowText(23), line);
  EXPECT_EQ(con.CellAt(80, 23), (Cell{static_cast<std::uint8_t>(line.back()), 0x1F}));
  EXPECT_EQ(con.CellAt(1, 24), (Cell{' ', 0x1F}));
  EXPECT_EQ(con.CellAt(1, 25), (Cell{'S', 0x5E}));
  EXPECT_EQ(con.WhereX(), 80);
  EXPECT_EQ(con.WhereY(), 23);
}

// A renderer or a watcher redraws when the screen's version moves: every
// run that changes a cell or the cursor must move it.
TEST_F(AnsiRunTest, EveryRunThatChangesTheScreenMovesItsVersion) {
  Start bottom{};
  bottom.row = 24;
  Start top{};
  top.column = 5;
  const struct {
    const char* what;
    Start start;
    std::string bytes;
  } cases[] = {
      {"one character", top, "x"},
      {"a CR alone (the cursor only)", top, "\r"},
      {"an LF alone (the cursor only)", top, "\n"},
      {"an LF on the last row (a scroll)", bottom, "\n"},
      {"a line that wraps and scrolls, then CR LF", bottom, Letters(200) + "\r\n"},
      {"a character held in the last column", Start{platform::kCo80, 1, 1, 80, 24, 80, 3}, "q"},
  };
  PortRecord port{};
  const TextScreen& con = platform::Screen();
  for (const auto& c : cases) {
    Prepare(c.start);
    const std::uint64_t before = con.version();
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    AnsiShowRun(&port, p, c.bytes.size());
    EXPECT_NE(con.version(), before) << c.what;
  }
}

// Random mixtures of text, controls and sequences, cut into random runs.
TEST_F(AnsiRunTest, RandomStreamsInRandomRunsShowTheSame) {
  std::mt19937 rng(1403);
  static const std::string steering = "\x1b[;0123456789ABCDHfJKmsu\r\n\b\t\a\f";
  const Start starts[] = {Start{},
                          {platform::kCo80, 1, 1, 80, 25, 80, 25, 0x1F},
                          {platform::kCo80, 11, 4, 40, 12, 30, 9, 0x30},
                          {platform::kCo80, 1, 10, 80, 10, 80, 1, 0x07},
                          {platform::kCo40, 1, 1, 40, 24, 1, 1, 0x17}};
  PortRecord port{};
  for (const Start& s : starts) {
    for (int round = 0; round < 20; ++round) {
      std::string bytes;
      while (bytes.size() < 3000) {
        switch (rng() % 4) {
          case 0: bytes += Letters(rng() % 170, static_cast<char>('A' + rng() % 26)); break;
          case 1: bytes += steering[rng() % steering.size()]; break;
          case 2:
            bytes += "\x1b[" + std::to_string(rng() % 30) + ";" + std::to_string(rng() % 90) +
                     "ABCDHJKmsu"[rng() % 10];
            break;
          default: bytes += static_cast<char>(rng() % 256); break;
        }
      }
      const Outcome expected = ByteByByte(s, bytes, &port);
      ASSERT_EQ(Difference(ByRule(s, bytes, &port), expected), "") << "round " << round;
      Prepare(s);
      const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
      std::size_t i = 0;
      while (i < bytes.size()) {
        std::size_t k = std::min<std::size_t>(bytes.size() - i, rng() % 300);
        AnsiShowRun(&port, p + i, k);
        i += k;
      }
      ASSERT_EQ(Difference(Take(), expected), "")
          << "window " << s.left << "," << s.top << " round " << round;
    }
  }
}

}  // namespace
}  // namespace comms
