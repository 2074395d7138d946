#include "door/line_input.h"

#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "door/output.h"
#include "kit_fixture.h"
#include "platform/keyboard.h"

namespace door::testing {
namespace {

// Keys from both sides in the order given: the caller's bytes go to the
// fake line one at a time, and a local key is offered only once the line
// has had nothing waiting for a whole pass, so no key of one side is read
// in the same pass as one of the other (where the local key would win).
class Typist : public platform::Keyboard {
 public:
  explicit Typist(comms::testing::FakePortDriver* line) : line_(line) {}
  Typist& Local(std::string_view keys) {
    for (char c : keys) steps_.push_back({false, static_cast<std::uint8_t>(c)});
    return *this;
  }
  Typist& Remote(std::string_view keys) {
    for (char c : keys) steps_.push_back({true, static_cast<std::uint8_t>(c)});
    return *this;
  }
  Typist& F2() {
    steps_.push_back({false, 0});
    steps_.push_back({false, platform::kScanF2});
    return *this;
  }
  // Runs once every key before it has been read and the door waits again.
  Typist& Then(std::function<void()> check) {
    steps_.push_back({false, 0, std::move(check)});
    return *this;
  }
  bool KeyPressed() override {
    bool quiet = line_ == nullptr || line_->pendingInput().empty();
    bool wasQuiet = quiet_;
    quiet_ = quiet;
    if (!steps_.empty() && steps_.front().check && quiet && wasQuiet) {
      auto check = std::move(steps_.front().check);
      steps_.pop_front();
      check();
      return false;
    }
    if (steps_.empty() || steps_.front().check) return false;
    if (steps_.front().remote) {
      if (quiet) {
        line_->QueueInput(std::string(1, static_cast<char>(steps_.front().key)));
        steps_.pop_front();
        quiet_ = false;
      }
      return false;
    }
    // The scan code of a function key follows its 0 at once.
    return inExtended_ || (quiet && wasQuiet);
  }
  std::uint8_t ReadKey() override {
    if (steps_.empty() || steps_.front().remote || steps_.front().check) return 0;
    std::uint8_t k = steps_.front().key;
    steps_.pop_front();
    inExtended_ = k == 0 && !inExtended_;
    return k;
  }
  bool done() const { return steps_.empty(); }

 private:
  struct Step {
    bool remote;
    std::uint8_t key;
    std::function<void()> check = nullptr;
  };
  comms::testing::FakePortDriver* line_;
  std::deque<Step> steps_;
  bool quiet_ = true;
  bool inExtended_ = false;
};

class LineInputTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    Remote();
  }
};

TEST_F(LineInputTest, NumbersAsTyped) {
  struct Case {
    std::string typed;
    std::int32_t asLong;
    std::int16_t asInt;
  } cases[] = {
      {"12\r", 12, 12},
      {" 12\r", 12, 12},
      {"12 \r", 0, 0},
      {"-5\r", -5, -5},
      {"$1F\r", 31, 31},
      {"abc\r", 0, 0},
      {"\r", 0, 0},
      {"2147483647\r", 2147483647, 0},  // too wide for 16 bits: 0
      {"2147483648\r", 0, 0},
      {"-2147483648\r", -2147483647 - 1, 0},
      {"32767\r", 32767, 32767},
      {"-32768\r", -32768, -32768},
      {"40000\r", 40000, 0},
      {"1\b2\r", 2, 2},
  };
  Run([&] {
    DoorStart();
    for (const Case& c : cases) {
      fake_->QueueInput(c.typed);
      std::int32_t n = 99;
      DoorReadLong(n);
      EXPECT_EQ(n, c.asLong) << c.typed;
      fake_->QueueInput(c.typed);
      std::int16_t i = 99;
      DoorReadInt(i);
      EXPECT_EQ(i, c.asInt) << c.typed;
    }
    platform::Halt(0);
  });
}

TEST_F(LineInputTest, EchoFilterAndBackspace) {
  Run([&] {
    DoorStart();
    fake_->sent.clear();
    fake_->QueueInput("ab\x82`\b\b\b\b\bx\tz\r");
    platform::String255 text;
    DoorReadLine(text);
    EXPECT_EQ(text.str(), "x\tz");
    // Each backspace erases one character on both screens; the fifth finds
    // nothing left and echoes nothing.
    EXPECT_EQ(fake_->sent, "ab.`\b \b\b \b\b \b\b \bx\tz\r\n");
    platform::Halt(0);
  });
}

// The filter at its edges: printable ASCII and the four editing keys pass,
// DEL edits as Backspace, every other byte below 20h or above 7Eh is a dot.
TEST_F(LineInputTest, TheKeyFilterAtItsBoundaries) {
  struct Case {
    std::uint8_t in, out;
  };
  const Case cases[] = {{0x1F, '.'},  {0x20, 0x20}, {0x7E, 0x7E}, {0x7F, 0x08},
                        {0x80, '.'},  {0xFF, '.'},  {0x09, 0x09}, {0x08, 0x08},
                        {0x0D, 0x0D}, {0x01, '.'},  {0x1B, '.'},  {0x41, 0x41}};
  Run([&] {
    DoorStart();
    for (const Case& c : cases) {
      fake_->QueueInput(std::string(1, static_cast<char>(c.in)));
      EXPECT_EQ(GetPrintableKey(), c.out) << "byte " << int{c.in};
    }
    platform::Halt(0);
  });
}

TEST_F(LineInputTest, OnlyTheFirst255CharactersAreKept) {
  Run([&] {
    DoorStart();
    fake_->sent.clear();
    fake_->QueueInput(std::string(300, 'k') + "\r");
    platform::String255 text;
    DoorReadLine(text);
    EXPECT_EQ(text.size(), 255u);
    EXPECT_EQ(fake_->sent, std::string(300, 'k') + "\r\n");
    platform::Halt(0);
  });
}

// Backspace as terminals send it: DEL (7Fh) edits exactly as BS (08h), in
// what is kept and in what both screens show, from either side.
TEST_F(LineInputTest, DeleteEditsAsBackspaceFromEitherSide) {
  const struct {
    const char* typed;
    const char* text;
    const char* echo;
  } cases[] = {
      {"50\x7f\x7f"
       "20\r",
       "20", "50\b \b\b \b20\r\n"},
      {"50\b\b20\r", "20", "50\b \b\b \b20\r\n"},
      {"5\x7f\b1\r", "1", "5\b \b1\r\n"},  // the second finds nothing to erase
      {"\x7f"
       "7\r",
       "7", "7\r\n"},
      {"ab\x7f\x7f\x7f"
       "c\r",
       "c", "ab\b \b\b \bc\r\n"},
      {"1\x7f\r", "", "1\b \b\r\n"},
  };
  for (bool remote : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(remote ? "caller: " : "sysop: ") + c.typed);
      Remote();
      Run([&] {
        DoorStart();
        fake_->sent.clear();
        if (remote) {
          fake_->QueueInput(c.typed);
        } else {
          keys_.Push(c.typed);
        }
        platform::String255 text;
        DoorReadLine(text);
        EXPECT_EQ(text.str(), c.text);
        EXPECT_EQ(fake_->sent, c.echo);
        platform::Halt(0);
      });
      ResetDoorKit();
    }
  }
}

TEST_F(LineInputTest, ACallerCorrectsAnAmountWithDelete) {
  Run([&] {
    DoorStart();
    fake_->QueueInput(
        "50\x7f\x7f"
        "20\r");
    std::int32_t n = 0;
    DoorReadLong(n);
    EXPECT_EQ(n, 20);
    platform::Halt(0);
  });
}

// The 3 a sysop chat gives back when it ends is no key in a line: the text
// typed before the chat stays, and what comes after goes on from it.
TEST_F(LineInputTest, TheChatsReturnLeavesTheLineAsItWas) {
  struct Case {
    const char* what;
    std::function<void(Typist&)> keys;
    const char* text;
  };
  const Case cases[] = {
      {"5 F2 ESC 0",
       [](Typist& t) {
         t.Local("5").F2().Local(
             "\x1b"
             "0\r");
       },
       "50"},
      {"F2 ESC 12",
       [](Typist& t) {
         t.F2().Local(
             "\x1b"
             "12\r");
       },
       "12"},
      {"12 F2 ESC BS 3", [](Typist& t) { t.Local("12").F2().Local("\x1b\b3\r"); }, "13"},
      {"words typed in the chat stay there",
       [](Typist& t) { t.Local("5").F2().Local("hi\b there\x1b").Local("0\r"); }, "50"},
      {"the caller types, the caller ends the chat",
       [](Typist& t) {
         t.Remote("5").F2().Remote(
             "yo\x1b"
             "0\r");
       },
       "50"},
      {"two chats",
       [](Typist& t) { t.Remote("1").F2().Local("\x1b").F2().Local("\x1b").Remote("2\r"); }, "12"},
      {"a 3 typed by the caller is a key like any other",
       [](Typist& t) {
         t.Remote(
             "5\x03"
             "0\r");
       },
       "5.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Remote();
    Typist typist(fake_.get());
    c.keys(typist);
    platform::SetKeyboard(&typist);
    Run([&] {
      DoorStart();
      platform::String255 text;
      DoorReadLine(text);
      EXPECT_EQ(text.str(), c.text);
      EXPECT_TRUE(typist.done());
      platform::Halt(0);
    });
    platform::SetKeyboard(&keys_);
    ResetDoorKit();
  }
}

// Rows 1 to 24 of the local screen, every cell, and the cursor.
struct Screenful {
  std::vector<platform::Cell> cells;
  int x = 0, y = 0;
  static Screenful Take() {
    Screenful s;
    for (int row = 1; row <= 24; ++row) {
      for (int col = 1; col <= 80; ++col) s.cells.push_back(platform::Screen().CellAt(col, row));
    }
    s.x = platform::Screen().WhereX();
    s.y = platform::Screen().WhereY();
    return s;
  }
  // Blank cells on the same background look alike whatever their
  // foreground.
  bool operator==(const Screenful& o) const {
    if (x != o.x || y != o.y || cells.size() != o.cells.size()) return false;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (!Alike(cells[i], o.cells[i])) return false;
    }
    return true;
  }
  static bool Alike(const platform::Cell& a, const platform::Cell& b) {
    if (a.ch == ' ' && b.ch == ' ') return (a.attr & 0x70) == (b.attr & 0x70);
    return a == b;
  }
};
// Where two screenfuls differ, for a failure message.
std::string Differences(const Screenful& a, const Screenful& b) {
  std::string d;
  if (a.x != b.x || a.y != b.y) {
    d += "cursor " + std::to_string(a.x) + "," + std::to_string(a.y) + " / " + std::to_string(b.x) +
         "," + std::to_string(b.y) + "\n";
  }
  for (std::size_t i = 0; i < a.cells.size() && i < b.cells.size(); ++i) {
    if (Screenful::Alike(a.cells[i], b.cells[i])) continue;
    char cell[64];
    std::snprintf(cell, sizeof cell, "%zu,%zu: %02X/%02X %02X/%02X\n", i % 80 + 1, i / 80 + 1,
                  a.cells[i].ch, b.cells[i].ch, a.cells[i].attr, b.cells[i].attr);
    d += cell;
  }
  return d;
}

// The withdrawal's prompt stands on row 20, inside the rows the chat
// clears: after the chat the screen is as it was before it, prompt, digits,
// colours and cursor, and typing goes on after the digits.
TEST_F(LineInputTest, ALineClearedByTheChatIsDrawnAgain) {
  Screenful before, after;
  Typist typist(fake_.get());
  typist.Remote("5")
      .Then([&] { before = Screenful::Take(); })
      .F2()
      .Local("\x1b")
      .Then([&] { after = Screenful::Take(); })
      .Remote("0\r");
  platform::SetKeyboard(&typist);
  Run([&] {
    DoorStart();
    DoorClearScreen();
    DoorGotoXY(1, 5);
    DoorWrite("the church above");
    DoorGotoXY(1, 20);
    DoorWrite("  What will it be `1Sir Test`0 ?");
    fake_->sent.clear();
    platform::String255 text;
    DoorReadLine(text);
    EXPECT_EQ(text.str(), "50");
    EXPECT_EQ(platform::Screen().RowText(20).substr(0, 30), "  What will it be Sir Test ?50");
    platform::Halt(0);
  });
  platform::SetKeyboard(&keys_);
  EXPECT_TRUE(typist.done());
  ASSERT_FALSE(before.cells.empty());
  EXPECT_TRUE(after == before) << Differences(before, after);
  EXPECT_EQ(after.y, 20);
  EXPECT_EQ(after.x, 30);
  // The caller: after the chat's last clear, the cursor goes back to the
  // row, the prompt is drawn again in its colours, then the 5, and the 0
  // follows.
  const std::string clearRow24 = "\x1b[24;1f\x1b[K";
  std::size_t end = fake_->sent.rfind(clearRow24);
  ASSERT_NE(end, std::string::npos) << fake_->sent;
  EXPECT_EQ(fake_->sent.substr(end + clearRow24.size()),
            "\x1b[20;1f\x1b[1;37;40m  What will it be \x1b[0;34;40mSir Test\x1b[1;32;40m "
            "?\x1b[1;32;40m50\r\n");
}

// A line typed past the end of the bottom row scrolls the screen; after a
// chat the line is drawn again where its start has moved to. (The caller's
// ANSI screen, which the local one follows, keeps the cursor in the last
// column, so the x's after the first and the y land on one cell.)
TEST_F(LineInputTest, ALineThatScrolledIsDrawnAgainWhereItNowStands) {
  Screenful before, after;
  Typist typist(fake_.get());
  typist.Remote(std::string(15, 'x'))
      .Then([&] { before = Screenful::Take(); })
      .F2()
      .Local("\x1b")
      .Then([&] { after = Screenful::Take(); })
      .Remote("y\r");
  platform::SetKeyboard(&typist);
  Run([&] {
    DoorStart();
    DoorClearScreen();
    DoorGotoXY(1, 24);
    DoorWrite(std::string(70, '-') + " prompt ?");  // the line starts at column 80
    platform::String255 text;
    DoorReadLine(text);
    EXPECT_EQ(text.str(), std::string(15, 'x') + "y");
    EXPECT_EQ(platform::Screen().RowText(23), std::string(70, '-') + " prompt ?y");
    platform::Halt(0);
  });
  platform::SetKeyboard(&keys_);
  EXPECT_TRUE(typist.done());
  ASSERT_FALSE(before.cells.empty());
  EXPECT_EQ(before.y, 23);
  EXPECT_TRUE(after == before) << Differences(before, after);
}

}  // namespace
}  // namespace door::testing
