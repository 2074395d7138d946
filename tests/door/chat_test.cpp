#include "door/chat.h"

#include <functional>
#include <string>
#include <vector>

#include "door/input.h"
#include "door/output.h"
#include "kit_fixture.h"
#include "platform/keyboard.h"

namespace door::testing {
namespace {

// Local keys, each with a check that runs just before the key is taken,
// so a test can look at both screens in the middle of a chat.
class StepKeyboard : public platform::Keyboard {
 public:
  void Key(std::uint8_t k, std::function<void()> before = nullptr) {
    steps_.push_back({k, std::move(before)});
  }
  void Keys(const std::string& keys) {
    for (char c : keys) Key(static_cast<std::uint8_t>(c));
  }
  bool KeyPressed() override { return next_ < steps_.size(); }
  std::uint8_t ReadKey() override {
    if (next_ >= steps_.size()) return 0;
    Step& s = steps_[next_++];
    if (s.before) s.before();
    return s.key;
  }

 private:
  struct Step {
    std::uint8_t key;
    std::function<void()> before;
  };
  std::vector<Step> steps_;
  std::size_t next_ = 0;
};

class ChatTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    platform::SetKeyboard(&steps_);
  }
  // Starts a remote run with the church's screen above the chat area.
  void Start() {
    Remote();
    DoorStart();
    DoorClearScreen();
    DoorGotoXY(1, 5);
    DoorWrite("the church above");
    fake_->sent.clear();
  }
  static std::string Row(int row) { return platform::Screen().RowText(row); }
  static int Y() { return platform::Screen().WhereY(); }
  static int X() { return platform::Screen().WhereX(); }
  // The chat from F2 on, as the key read that F2 interrupted sees it.
  static void Chat() {
    std::uint8_t key = 0;
    SysopFunctionKey(2, key);
    EXPECT_EQ(key, 3);
  }

  StepKeyboard steps_;
};

TEST_F(ChatTest, BothSidesTypeInTheirColoursAndEscClearsTheArea) {
  Run([&] {
    Start();
    steps_.Keys("hi");
    // The caller types "yo" and ends the chat with ESC.
    steps_.Key(0, [&] { fake_->QueueInput("yo\x1b"); });
    Chat();
    // The banner on row 19 in black on cyan, cleared to the end of the row;
    // the local hint only on the local screen.
    EXPECT_NE(fake_->sent.find("\x1b[19;1f\x1b[0;30;46m With a blinding FLASH! A higher power "
                               "appears before you!\x1b[K"),
              std::string::npos)
        << fake_->sent;
    EXPECT_EQ(fake_->sent.find("[ESC] to exit."), std::string::npos);
    // The sysop's keys in light cyan, the caller's in yellow; one switch each.
    EXPECT_NE(fake_->sent.find("\xaf\x1b[1;36mhi\x1b[1;33myo\x1b"), std::string::npos)
        << fake_->sent;
    // Rows 19 to 24 are cleared on both screens; the screen above stays.
    for (int row = 19; row <= 24; ++row) EXPECT_EQ(Row(row), std::string(80, ' ')) << row;
    EXPECT_NE(fake_->sent.rfind("\x1b[24;1f\x1b[K"), std::string::npos);
    EXPECT_EQ(Row(5).substr(0, 16), "the church above");
    EXPECT_FALSE(doorState.inChat);
    platform::Halt(0);
  });
}

TEST_F(ChatTest, EnterFillsTheUpperHalfThenTheLowerWithoutScrolling) {
  Run([&] {
    Start();
    steps_.Key('a', [] {
      EXPECT_EQ(Y(), 20);
      // The banner stays on the sysop's screen too, with the hint after it,
      // and the rest of the row in the banner's cyan.
      EXPECT_EQ(Row(19),
                " With a blinding FLASH! A higher power appears before you![ESC] to exit." +
                    std::string(8, ' '));
      EXPECT_EQ(platform::Screen().CellAt(80, 19).attr, 0x30);
    });
    steps_.Key('\r');
    steps_.Key('b', [] { EXPECT_EQ(Y(), 21); });
    steps_.Key('\r');  // reaches row 22: the lower half is cleared first
    steps_.Key('c', [] {
      EXPECT_EQ(Y(), 22);
      EXPECT_EQ(Row(22)[0], '\xaf');
    });
    steps_.Key('\r');
    steps_.Key('d', [] { EXPECT_EQ(Y(), 23); });
    steps_.Key('\r');  // row 23: on to row 24 with a new mark
    steps_.Key('e', [] {
      EXPECT_EQ(Y(), 24);
      EXPECT_EQ(X(), 2);
      EXPECT_EQ(Row(24)[0], '\xaf');
    });
    steps_.Key('\r');  // row 24: the upper half is cleared, on at row 19
    steps_.Key('f', [] {
      EXPECT_EQ(Y(), 19);
      EXPECT_EQ(Row(19).substr(0, 2), "\xaf ");
      EXPECT_EQ(Row(20), std::string(80, ' '));
      EXPECT_EQ(Row(23).substr(0, 2),
                "\xaf"
                "d");  // the lower half stays
    });
    steps_.Key(0x1B);
    Chat();
    platform::Halt(0);
  });
}

TEST_F(ChatTest, AWordAcrossColumn75MovesToTheNextLine) {
  Run([&] {
    Start();
    // Mark, 69 x's, a blank (word start at column 72), then "word".
    steps_.Keys(std::string(69, 'x') + " ");
    steps_.Keys("wor");
    steps_.Key('\b');  // the word is "wo" now
    steps_.Keys("rds");
    steps_.Key(0x1B, [] {
      EXPECT_EQ(Y(), 21);
      EXPECT_EQ(Row(20).substr(71), std::string(9, ' '));
      EXPECT_EQ(Row(21).substr(0, 4), "word");
      EXPECT_EQ(X(), 6);
    });
    Chat();
    platform::Halt(0);
  });
}

TEST_F(ChatTest, ALineWithoutBlanksSimplyContinuesBelow) {
  Run([&] {
    Start();
    steps_.Keys(std::string(80, 'y'));
    steps_.Key(0x1B, [] {
      // Past column 75 the typing goes on at the start of the next line.
      EXPECT_EQ(Row(20).substr(1, 75), std::string(74, 'y') + " ");
      EXPECT_EQ(Row(21).substr(0, 7), std::string(6, 'y') + " ");
      EXPECT_EQ(Y(), 21);
    });
    Chat();
    platform::Halt(0);
  });
}

TEST_F(ChatTest, F2DoesNothingInsideAChatAndF7Works) {
  Run([&] {
    Start();
    std::int32_t before = comms::TimerRemainingSeconds(doorState.timeLimitTimer);
    steps_.Key(0);
    steps_.Key(platform::kScanF2);
    steps_.Key(0);
    steps_.Key(platform::kScanF7);
    steps_.Key(0x1B, [&] {
      EXPECT_TRUE(doorState.inChat);
      EXPECT_NEAR(comms::TimerRemainingSeconds(doorState.timeLimitTimer), before + 120, 1);
    });
    Chat();
    platform::Halt(0);
  });
}

// Backspace as terminals send it: DEL (7Fh) erases as BS (08h) does, from
// either side, and goes out as BS; the word it shortened moves on a wrap
// without the erased letter.
TEST_F(ChatTest, DeleteErasesAsBackspaceFromEitherSide) {
  for (char erase : {'\b', '\x7f'}) {
    for (bool remote : {false, true}) {
      SCOPED_TRACE(std::string(remote ? "caller " : "sysop ") + (erase == '\b' ? "BS" : "DEL"));
      StepKeyboard steps;
      platform::SetKeyboard(&steps);
      Run([&] {
        Start();
        // Mark, 69 x's and a blank: the word starts at column 72 and is cut
        // at column 76.
        std::string typed = std::string(69, 'x') + " wor" + erase + "rds\x1b";
        if (remote) {
          steps.Key(0, [&] { fake_->QueueInput(typed); });
        } else {
          steps.Keys(typed);
        }
        Chat();
        const std::string& sent = fake_->sent;
        EXPECT_NE(sent.find(" wor\b \brd"), std::string::npos) << sent;
        EXPECT_NE(sent.find("\r\nwords"), std::string::npos) << sent;
        EXPECT_EQ(sent.find('\x7f'), std::string::npos);
        platform::Halt(0);
      });
      platform::SetKeyboard(&steps_);
      ResetDoorKit();
    }
  }
}

}  // namespace
}  // namespace door::testing
