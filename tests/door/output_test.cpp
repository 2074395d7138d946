#include "door/output.h"

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "door/input.h"
#include "door/local_screen.h"
#include "kit_fixture.h"
#include "platform/wait.h"

namespace door::testing {
namespace {

class OutputTest : public KitTest {
 protected:
  // Starts a remote run and forgets what the start-up box sent.
  void StartRemote(DropLines d = {}) {
    Remote(d);
    DoorStart();
    fake_->sent.clear();
  }

  // What the caller received and the local screen showed (text and cells)
  // after a remote visit's start-up and write(way), for way 0 and way 1.
  struct Seen {
    std::string sent, screen;
    std::vector<platform::Cell> cells;
  };
  std::array<Seen, 2> BothWays(const std::function<void(int way)>& write) {
    std::array<Seen, 2> seen;
    for (int way = 0; way < 2; ++way) {
      platform::Screen().Reset();
      Run([&] {
        StartRemote();
        write(way);
        seen[way].sent = fake_->sent;
        seen[way].screen = ScreenText();
        for (int row = 1; row <= 25; ++row)
          for (int column = 1; column <= 80; ++column)
            seen[way].cells.push_back(platform::Screen().CellAt(column, row));
        platform::Halt(0);
      });
      fake_.reset();
      ResetDoorKit();
    }
    return seen;
  }
};

TEST_F(OutputTest, ColourCodesBecomeAnsiSequences) {
  struct Case {
    const char* text;
    std::string sent;
  } cases[] = {
      {"`1x", "\x1b[0;34mx"},
      {"`%hi`0", "hi\x1b[1;32m"},  // white is in force after the start-up box
      {"end`", "end`"},            // a backquote at the end is a character
      {"`x", "`x"},                // not a code: both characters
      {"``1a", "`\x1b[0;34ma"},    // one backquote, then blue
      {"`bx", "x"},                // B is dropped, lower case too
      {"`#`$`@`!", "\x1b[1;35m\x1b[1;33m\x1b[1;31m\x1b[1;36m"},
  };
  for (const Case& c : cases) {
    Run([&] {
      StartRemote();
      DoorWrite(c.text);
      EXPECT_EQ(fake_->sent, c.sent) << c.text;
      platform::Halt(0);
    });
    ResetDoorKit();
  }
}

TEST_F(OutputTest, ColumnCodeMovesOnBothScreens) {
  Run([&] {
    StartRemote();
    DoorGotoXY(1, 7);
    fake_->sent.clear();
    DoorWrite("ab`*05c");
    EXPECT_EQ(fake_->sent, "ab\x1b[7;5fc");
    EXPECT_EQ(platform::Screen().WhereX(), 6);
    fake_->sent.clear();
    DoorWrite("`*5ad");  // not a number: nothing moves, the four characters go
    EXPECT_EQ(fake_->sent, "d");
    fake_->sent.clear();
    DoorWrite("`*00");  // column 0 is sent; the local cursor stays
    EXPECT_EQ(fake_->sent, "\x1b[7;0f");
    fake_->sent.clear();
    DoorWrite("x`*-5y`*1");  // negative, and a code cut short by the end
    EXPECT_EQ(fake_->sent, "xy");
    platform::Halt(0);
  });
}

TEST_F(OutputTest, RepeatedForegroundIsNotSentAgainUntilAClear) {
  Run([&] {
    StartRemote();
    DoorSetForeground(14);
    DoorSetForeground(14);
    EXPECT_EQ(fake_->sent, "\x1b[1;33m");
    DoorClearScreen();
    DoorSetForeground(14);
    EXPECT_EQ(fake_->sent, "\x1b[1;33m\x0c\x1b[1;33m");
    fake_->sent.clear();
    DoorSetColours(7, 0);
    DoorSetForeground(7);
    EXPECT_EQ(fake_->sent, "\x1b[0;37;40m");
    fake_->sent.clear();
    DoorSetBackground(12);
    EXPECT_EQ(fake_->sent, "\x1b[41m");
    EXPECT_EQ(platform::Screen().attr(), 0x47);
    fake_->sent.clear();
    DoorWriteNumber(-1200);
    EXPECT_EQ(fake_->sent, "-1200");
    platform::Halt(0);
  });
}

TEST_F(OutputTest, PlainTextCallerGetsNoColourButClearsAndMoves) {
  Run([&] {
    DropLines d;
    d.graphics = "1";
    StartRemote(d);
    DoorWrite("`4red");
    DoorClearScreen();
    DoorGotoXY(3, 4);
    DoorClearEol();
    EXPECT_EQ(fake_->sent, "red\x0c\x1b[4;3f\x1b[K");
    // The local screen shows the characters unchanged, escapes included.
    DoorWrite("\x1b[1m");
    EXPECT_EQ(platform::Screen().CellAt(3, 4).ch, 0x1B);
    EXPECT_EQ(platform::Screen().CellAt(4, 4).ch, '[');
    platform::Halt(0);
  });
}

TEST_F(OutputTest, MorePauseAfter23LinesThenANewPage) {
  Run([&] {
    StartRemote();
    DoorClearScreen();
    for (int i = 1; i <= 22; ++i) DoorWriteLn("line");
    fake_->QueueInput("x");
    fake_->sent.clear();
    DoorWriteLn("line 23");
    EXPECT_EQ(fake_->sent, "line 23\r\n<More>\b\b\b\b\b\b      \b\b\b\b\b\b\x0c");
    EXPECT_EQ(doorState.lineCount, 1);
    EXPECT_TRUE(fake_->pendingInput().empty());  // the key was taken
    platform::Halt(0);
  });
}

TEST_F(OutputTest, LongLinesAreCutAt255AndStillCounted) {
  Run([&] {
    StartRemote();
    DoorClearScreen();
    DoorWriteLn(std::string(254, 'a'));
    EXPECT_EQ(fake_->sent.substr(1), std::string(254, 'a') + "\r");
    fake_->sent.clear();
    DoorWriteLn(std::string(255, 'b'));
    EXPECT_EQ(fake_->sent, std::string(255, 'b'));
    EXPECT_EQ(doorState.lineCount, 3);
    platform::Halt(0);
  });
}

// DoorWrite takes at most 255 characters of its text, codes included: a
// colour code that starts at the 255th is cut to its code character, which
// goes as it is, and nothing after it is read.
TEST_F(OutputTest, DoorWriteTakesAtMost255Characters) {
  Run([&] {
    StartRemote();
    DoorWrite(std::string(300, 'c'));
    EXPECT_EQ(fake_->sent, std::string(255, 'c'));
    fake_->sent.clear();
    DoorWrite(std::string(254, 'd') + "`4tail");
    EXPECT_EQ(fake_->sent, std::string(254, 'd') + "`");
    platform::Halt(0);
  });
}

// A full transmit queue must not lose output: the byte waits for room.
int waitsUntilRoom = 0;
void MakeRoomAfterAFewWaits() {
  auto* fake = comms::testing::FakePortDriver::Active();
  if (fake != nullptr && !fake->canSend && --waitsUntilRoom <= 0) fake->canSend = true;
}

TEST_F(OutputTest, AFullQueueDelaysTheByteInsteadOfDroppingIt) {
  Run([&] {
    StartRemote();
    fake_->canSend = false;
    waitsUntilRoom = 5;
    platform::WaitHook old = platform::SetWaitHook(MakeRoomAfterAFewWaits);
    DoorWrite("ok");
    platform::SetWaitHook(old);
    EXPECT_EQ(fake_->sent, "ok");
    platform::Halt(0);
  });
}

TEST_F(OutputTest, CarrierLostWhileWaitingForRoomEndsTheVisit) {
  int code = Run([&] {
    StartRemote();
    LoadPlayer();
    fake_->canSend = false;
    fake_->SetCarrier(false);
    DoorWrite("never");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(fake_->sent.find("never"), std::string::npos);
  EXPECT_TRUE(Said("Carrier Dropped, returning TO BBS."));
  // Saved as a watchdog stop does: offsets 155 and 170 cleared.
  std::string rec = Record(1);
  EXPECT_EQ(rec[155], 0);
  EXPECT_EQ(rec[170], 0);
  EXPECT_EQ(rec[154], static_cast<char>(155));
}

TEST_F(OutputTest, FailedPutCharStopsWithItsMessage) {
  int code = Run([&] {
    StartRemote();
    fake_->FailNextPutChar(comms::PORT_BUFFER_FULL);
    DoorWrite("x");
    ADD_FAILURE() << "not reached";
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Said("Failed TO PutChar!"));
}

TEST_F(OutputTest, WatchdogsRunInTheirOrderDuringOutput) {
  // With every watchdog due at once, inactivity is found first, then the
  // time limit, then carrier.
  struct Case {
    bool inactive, timeUp, carrierLost;
    const char* message;
  } cases[] = {
      {true, true, true, "Keyboard Timeout!"},
      {false, true, true, "(*** Time limit exceeded ***)"},
      {false, false, true, "Carrier Dropped, returning TO BBS."},
  };
  for (const Case& c : cases) {
    LocalMessages().clear();
    int code = Run([&] {
      StartRemote();
      if (c.inactive) comms::TimerStart(doorState.inactivityTimer, -1);
      if (c.timeUp) comms::TimerStart(doorState.timeLimitTimer, -1);
      if (c.carrierLost) fake_->SetCarrier(false);
      clock_.AdvanceTicks(1);
      DoorWrite("x");
    });
    EXPECT_EQ(code, 0);
    // An empty line, the message, an empty line.
    ASSERT_GE(LocalMessages().size(), 3u);
    EXPECT_EQ(LocalMessages()[0], "");
    EXPECT_EQ(LocalMessages()[1], c.message);
    EXPECT_TRUE(fake_->sent.empty()) << c.message;
    fake_.reset();
    ResetDoorKit();
  }
}

// A line that takes five bytes and then has no room: what follows waits.
comms::PortOps savedOps;
bool RoomForFive(comms::PortRecord* port) {
  auto* fake = comms::testing::FakePortDriver::Active();
  return fake->sent.size() < 5 && savedOps.PortCanSend(port);
}

TEST_F(OutputTest, AWatchdogInTheMiddleOfARunStopsItThere) {
  // The run is one block for the driver; while it waits for room, the time
  // runs out or the caller hangs up, and nothing after the fifth byte goes.
  struct Case {
    bool timeUp;
    const char* message;
  } cases[] = {
      {true, "(*** Time limit exceeded ***)"},
      {false, "Carrier Dropped, returning TO BBS."},
  };
  for (const Case& c : cases) {
    LocalMessages().clear();
    static bool hangUp = false;
    hangUp = false;
    platform::WaitHook old = platform::SetWaitHook([] {
      if (hangUp) comms::testing::FakePortDriver::Active()->SetCarrier(false);
    });
    int code = Run([&] {
      StartRemote();
      LoadPlayer();
      comms::TimerStart(doorState.inactivityTimer, 600);
      if (c.timeUp) {
        comms::TimerStartTicks(doorState.timeLimitTimer, 1);
      } else {
        comms::TimerStart(doorState.timeLimitTimer, 600);
      }
      savedOps = comms::portOps;
      comms::portOps.PortCanSend = RoomForFive;
      hangUp = !c.timeUp;
      DoorWrite("abcdefghijklmnop");
      ADD_FAILURE() << "not reached: " << c.message;
    });
    platform::SetWaitHook(old);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(Said(c.message)) << c.message;
    EXPECT_EQ(fake_->sent, "abcde") << c.message;
    fake_.reset();
    ResetDoorKit();
  }
}

// Room for five bytes, then none until the time limit has run out.
bool RoomForFiveThenAfterTheTimeLimit(comms::PortRecord* port) {
  auto* fake = comms::testing::FakePortDriver::Active();
  bool room = fake->sent.size() < 5 || comms::TimerExpired(doorState.timeLimitTimer);
  return room && savedOps.PortCanSend(port);
}

TEST_F(OutputTest, ATimeLimitPassedWhileARunWaitsForRoomEndsItAtTheSameByteAsOneByOne) {
  // The sixth byte's checks come before its wait for room, in which the
  // time runs out: it still goes, as it would one byte at a time, and the
  // visit ends at the seventh, not at the end of the run.
  for (int way = 0; way < 2; ++way) {
    LocalMessages().clear();
    int code = Run([&] {
      StartRemote();
      LoadPlayer();
      comms::TimerStart(doorState.inactivityTimer, 600);
      comms::TimerStartTicks(doorState.timeLimitTimer, 1);
      savedOps = comms::portOps;
      comms::portOps.PortCanSend = RoomForFiveThenAfterTheTimeLimit;
      const std::string text = "abcdefghijklmnop";
      if (way == 0) {
        DoorWrite(text);
      } else {
        for (char c : text) DoorPutChar(static_cast<std::uint8_t>(c));
      }
      ADD_FAILURE() << "not reached, way " << way;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(Said("(*** Time limit exceeded ***)")) << way;
    EXPECT_EQ(fake_->sent, "abcdef") << way;
    fake_.reset();
    ResetDoorKit();
  }
}

TEST_F(OutputTest, ARunAndTheSameCharactersOneByOneSendAndShowTheSame) {
  std::string text;
  // Ordinary characters (no colour code), every printable one and CR.
  for (int i = 0; i < 250; ++i) {
    char c = static_cast<char>(i % 3 == 0 ? '\r' : 32 + (i * 7) % 95);
    text += c == '`' ? '\'' : c;
  }
  text += "\r\nend";
  const auto seen = BothWays([&](int way) {
    if (way == 0) {
      DoorWrite(text);
    } else {
      for (char ch : text) DoorPutChar(static_cast<std::uint8_t>(ch));
    }
  });
  EXPECT_EQ(seen[0].sent, text);
  EXPECT_EQ(seen[1].sent, seen[0].sent);
  EXPECT_EQ(seen[1].screen, seen[0].screen);
}

// A colour code's sequence goes out with the text after it in one piece:
// the caller must get the bytes, and the local screen the cells (colours
// included), that DoorSetForeground and the text byte by byte give.
TEST_F(OutputTest, ColourCodesWithTheirTextSendAndShowAsOneByOne) {
  const char* texts[] = {
      "`9Hello `4World\r\n`%end",
      "`1`2`3abc``x`9",  // codes in a row, a backquote, a code at the end
      "`9x`9y`0z",       // a repeated colour is not sent again
      "`3 long line of text that wraps past the eightieth column of the screen, "
      "`5and goes on for a while longer`6 still\r\n`7last",
  };
  for (const char* text : texts) {
    const auto seen = BothWays([&](int way) {
      if (way == 0) {
        DoorWrite(text);
        return;
      }
      const std::string t = text;
      for (std::size_t i = 0; i < t.size(); ++i) {
        const int colour = t[i] == '`' && i + 1 < t.size()
                               ? static_cast<int>(std::string("1234567890!@#$%").find(t[i + 1]))
                               : -1;
        if (colour >= 0) {
          DoorSetForeground(static_cast<std::int16_t>(colour + 1));
          ++i;
        } else {
          DoorPutChar(static_cast<std::uint8_t>(t[i]));
        }
      }
    });
    EXPECT_NE(seen[0].sent.find("\x1b["), std::string::npos) << text;
    EXPECT_EQ(seen[0].sent, seen[1].sent) << text;
    EXPECT_EQ(seen[0].screen, seen[1].screen) << text;
    EXPECT_TRUE(seen[0].cells == seen[1].cells) << text;
  }
}

TEST_F(OutputTest, TheLocalEmulatorsAnswerInARunComesWhereItWouldOneByteAtATime) {
  // ESC [ 6 n shown locally answers the caller with the cursor's place:
  // right after the n, before the text that follows in the same run, also
  // when the sequence's bytes are split over several writes.
  const std::vector<std::string> writes[] = {
      {"\x1b[6nabc"},
      {"\x1b", "[6nabc"},
      {"\x1b[", "6", "nabc\x1b[6n"},
      {"\x1b[1;2", "Hxy\x1b[6nz"},
      {"\x1b[0;1;33mab\x1b[6ncd"},  // a colour change goes on with its text
      {"\x1b[1;3", "3mab\x1b[6n", "\x1b[0;34mx\x1b[6ny"},
  };
  const comms::PortPutCharProc savedReply = comms::PortReplyPutChar;
  for (const auto& parts : writes) {
    std::string sent[2];
    for (int way = 0; way < 2; ++way) {
      platform::Screen().Reset();
      Run([&] {
        StartRemote();
        // The emulator's answers go to the caller's line.
        comms::PortReplyPutChar = comms::portOps.PortPutChar;
        DoorGotoXY(5, 3);
        fake_->sent.clear();
        for (const std::string& part : parts) {
          if (way == 0) {
            DoorWrite(part);
          } else {
            for (char ch : part) DoorPutChar(static_cast<std::uint8_t>(ch));
          }
        }
        sent[way] = fake_->sent;
        platform::Halt(0);
      });
      comms::PortReplyPutChar = savedReply;
      fake_.reset();
      ResetDoorKit();
    }
    EXPECT_NE(sent[1].find("R"), std::string::npos) << "no answer: " << parts.back();
    EXPECT_EQ(sent[0], sent[1]) << parts.back();
  }
}

TEST_F(OutputTest, LocalRunSkipsInactivityAndCarrier) {
  WriteDrop(DropLines{});
  int code = Run([&] {
    DoorStart();
    comms::TimerStart(doorState.inactivityTimer, -1);
    clock_.AdvanceTicks(1);
    DoorWrite("`4still here");
    EXPECT_TRUE(ScreenShows("still here"));
    EXPECT_EQ(platform::Screen().attr() & 0x0F, 4);
    platform::Halt(3);
  });
  EXPECT_EQ(code, 3);
}

}  // namespace
}  // namespace door::testing
