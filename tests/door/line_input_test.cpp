#include "door/line_input.h"

#include <string>

#include "kit_fixture.h"

namespace door::testing {
namespace {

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

}  // namespace
}  // namespace door::testing
