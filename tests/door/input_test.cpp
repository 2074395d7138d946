#include "door/input.h"

#include <stdlib.h>

#include <csignal>
#include <memory>
#include <string>

#include "door/output.h"
#include "door/watch.h"
#include "kit_fixture.h"
#include "platform/display.h"
#include "platform/keyboard.h"
#include "platform/test_watcher.h"

namespace door::testing {
namespace {

using platform::kScanF1;
using platform::kScanF10;
using platform::kScanF7;
using platform::kScanF8;
using platform::kScanUp;

class InputTest : public KitTest {};

TEST_F(InputTest, KeysComeFromBothSidesAndTheLocalOneWinsAPass) {
  Remote();
  Run([&] {
    DoorStart();
    fake_->QueueInput("r");
    EXPECT_EQ(DoorGetKey(), 'r');
    EXPECT_TRUE(doorState.keyFromRemote);
    keys_.Push("l");
    EXPECT_EQ(DoorGetKey(), 'l');
    EXPECT_FALSE(doorState.keyFromRemote);
    // Both in the same pass: the local key is returned, flagged as remote.
    fake_->QueueInput("r");
    keys_.Push("l");
    EXPECT_EQ(DoorGetKey(), 'l');
    EXPECT_TRUE(doorState.keyFromRemote);
    // Extended keys other than F1-F10 are ignored; a 0 from the caller is no key.
    keys_.PushExtended(kScanUp);
    fake_->QueueInput(std::string("\0x", 2));
    EXPECT_EQ(DoorGetKey(), 'x');
    platform::Halt(0);
  });
}

TEST_F(InputTest, SysopTimeKeysMoveOnlyTheTimeLimit) {
  WriteDrop(DropLines{});
  Run([&] {
    DoorStart();
    std::int32_t before = comms::TimerRemainingSeconds(doorState.timeLimitTimer);
    keys_.PushExtended(kScanF7);
    keys_.Push("a");
    EXPECT_EQ(DoorGetKey(), 'a');
    std::int32_t after = comms::TimerRemainingSeconds(doorState.timeLimitTimer);
    EXPECT_NEAR(after - before, 120, 1);
    EXPECT_NEAR(comms::TimerRemainingSeconds(doorState.visitTimer), before, 1);
    keys_.PushExtended(kScanF8);
    keys_.PushExtended(kScanF8);
    keys_.Push("b");
    EXPECT_EQ(DoorGetKey(), 'b');
    EXPECT_NEAR(comms::TimerRemainingSeconds(doorState.timeLimitTimer), before - 120, 1);
    DoorEnd();
  });
  // The minutes written back follow the visit, not the sysop's keys.
  EXPECT_NE(ReadFile("INFO.1").find("\r\n59\r\n"), std::string::npos);
}

TEST_F(InputTest, F8WithLittleTimeLeftEndsTheVisitAtTheNextCheck) {
  DropLines d;
  d.minutes = "1";
  WriteDrop(d);
  int code = Run([&] {
    DoorStart();
    LoadPlayer();
    keys_.PushExtended(kScanF8);
    keys_.Push("a");
    DoorGetKey();
    ADD_FAILURE() << "not reached";
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Said("(*** Time limit exceeded ***)"));
  EXPECT_EQ(Record(1)[155], 0);
  EXPECT_EQ(Record(1)[170], 0);
}

TEST_F(InputTest, F10KicksTheCallerWhoSeesTheMessage) {
  auto& fake = Remote();
  int code = Run([&] {
    DoorStart();
    LoadPlayer();
    keys_.PushExtended(kScanF10);
    DoorGetKey();
  });
  EXPECT_EQ(code, 0);
  EXPECT_NE(fake.sent.find("\r\nReturning TO BBS, please stAND-by....\r\n"), std::string::npos);
  // A normal save: offsets 155 and 170 keep their bytes.
  EXPECT_EQ(Record(1)[155], static_cast<char>(156));
  EXPECT_EQ(Record(1)[170], static_cast<char>(171));
  EXPECT_EQ(fake.CallCount("PortClose"), 1);
}

TEST_F(InputTest, InactivityCountsOnlyTheCallersKeys) {
  auto& fake = Remote();
  int code = Run([&] {
    DoorStart();
    // The sysop types for four minutes; the caller sends nothing.
    for (int i = 0; i < 240; ++i) {
      keys_.Push("s");
      EXPECT_EQ(DoorGetKey(), 's');
      clock_.AdvanceMs(1000);
    }
    ADD_FAILURE() << "not timed out";
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Said("Keyboard Timeout!"));
  EXPECT_EQ(fake.sent.find("Keyboard Timeout!"), std::string::npos);  // local screen only
}

TEST_F(InputTest, NoInactivityOrCarrierWatchInALocalRun) {
  WriteDrop(DropLines{});
  int code = Run([&] {
    DoorStart();
    clock_.AdvanceMs(600'000);
    keys_.Push("k");
    EXPECT_EQ(DoorGetKey(), 'k');
    platform::Halt(5);
  });
  EXPECT_EQ(code, 5);
  EXPECT_FALSE(Said("Keyboard Timeout!"));
}

TEST_F(InputTest, CarrierLossEndsTheVisitAndSavesTheRecord) {
  auto& fake = Remote();
  int code = Run([&] {
    DoorStart();
    LoadPlayer();
    fake.SetCarrier(false);
    DoorGetKey();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Said("Carrier Dropped, returning TO BBS."));
  EXPECT_EQ(fake.sent.find("Carrier"), std::string::npos);
  EXPECT_EQ(Record(1)[155], 0);
  // The drop file is written back, 14 lines.
  std::string info = ReadFile("INFO.1");
  int lines = 0;
  for (std::size_t p = info.find("\r\n"); p != std::string::npos; p = info.find("\r\n", p + 2)) {
    ++lines;
  }
  EXPECT_EQ(lines, 14);
}

TEST_F(InputTest, HangupSignalEndsALocalVisitAsCarrierLossWould) {
  WriteDrop(DropLines{});
  int code = Run([&] {
    DoorStart();
    LoadPlayer();
    RequestHangup();
    DoorGetKey();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Said("Carrier Dropped, returning TO BBS."));
  EXPECT_EQ(Record(1)[170], 0);
}

// Every watchdog ending keeps the same promise: its message on the local
// screen, exit 0, the record saved as an abort (offsets 155 and 170
// cleared, the byte between them kept) and the 14-line drop file written
// back.
TEST_F(InputTest, EveryWatchdogEndingSavesTheRecordAndWritesTheDropFileBack) {
  struct Case {
    const char* name;
    const char* minutes;
    const char* message;
    void (*trigger)(comms::testing::FakePortDriver&, platform::QueueKeyboard&);
  };
  const Case cases[] = {
      {"carrier loss", "60", "Carrier Dropped, returning TO BBS.",
       [](comms::testing::FakePortDriver& f, platform::QueueKeyboard&) {
         f.SetCarrier(false);
         DoorGetKey();
       }},
      // With the status line off only the key wait's own poll sees the line.
      {"carrier loss with the status line off", "60", "Carrier Dropped, returning TO BBS.",
       [](comms::testing::FakePortDriver& f, platform::QueueKeyboard&) {
         doorState.statusEnabled = false;
         f.SetCarrier(false);
         DoorGetKey();
       }},
      {"hang-up signal", "60", "Carrier Dropped, returning TO BBS.",
       [](comms::testing::FakePortDriver&, platform::QueueKeyboard&) {
         RequestHangup();
         DoorGetKey();
       }},
      {"little time left after F8", "1", "(*** Time limit exceeded ***)",
       [](comms::testing::FakePortDriver&, platform::QueueKeyboard& k) {
         k.PushExtended(kScanF8);
         k.Push("a");
         DoorGetKey();
       }},
      {"carrier lost while waiting for room", "60", "Carrier Dropped, returning TO BBS.",
       [](comms::testing::FakePortDriver& f, platform::QueueKeyboard&) {
         f.canSend = false;
         f.SetCarrier(false);
         DoorWrite("never");
       }},
      {"no minutes left", "0", "(*** Time limit exceeded ***)",
       [](comms::testing::FakePortDriver&, platform::QueueKeyboard&) { DoorWrite("x"); }},
  };
  const std::string players = ReadFile("PLAYER.DAT");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDoorKit();
    LocalMessages().clear();
    DropLines d;
    d.minutes = c.minutes;
    auto& fake = Remote(d);
    WriteFile("PLAYER.DAT", players);
    int code = Run([&] {
      DoorStart();
      LoadPlayer();
      clock_.AdvanceTicks(1);
      c.trigger(fake, keys_);
      ADD_FAILURE() << "not ended";
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(Said(c.message));
    std::string rec = Record(1);
    EXPECT_EQ(rec[155], 0);
    EXPECT_EQ(rec[170], 0);
    EXPECT_EQ(rec[154], static_cast<char>(155));
    std::string info = ReadFile("INFO.1");
    int lines = 0;
    for (std::size_t p = info.find("\r\n"); p != std::string::npos; p = info.find("\r\n", p + 2)) {
      ++lines;
    }
    EXPECT_EQ(lines, 14);
  }
}

// A BBS shutting down or a sysop's kill: each of these signals ends the
// visit as a hang-up does, whichever came, and wakes the wait it lands in.
TEST_F(InputTest, EveryEndingSignalIsCaughtAndRemembered) {
  struct sigaction before[4];
  const int signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
  for (int i = 0; i < 4; ++i) ::sigaction(signals[i], nullptr, &before[i]);
  InstallHangupSignals();
  for (int sig : signals) {
    SCOPED_TRACE(sig);
    ClearHangupRequest();
    std::raise(sig);  // the default action would end this test program
    EXPECT_TRUE(HangupRequested());
    EXPECT_EQ(HangupSignal(), sig);
    std::raise(SIGHUP);  // a second one does not replace the first
    EXPECT_EQ(HangupSignal(), sig);
  }
  ClearHangupRequest();
  for (int i = 0; i < 4; ++i) ::sigaction(signals[i], &before[i], nullptr);
}

TEST_F(InputTest, ReceiveErrorShowsLineErrorAndTheKeyStillCounts) {
  auto& fake = Remote();
  Run([&] {
    DoorStart();
    fake.QueueInput("zq");
    fake.FailNextGetChar(comms::PORT_RX_OVERRUN);
    EXPECT_EQ(DoorGetKey(), 'z');
    EXPECT_TRUE(Said("LineError"));
    EXPECT_TRUE(fake.pendingInput().empty());  // the input was flushed
    platform::Halt(0);
  });
}

TEST_F(InputTest, StatusClockShowsMinutesAndSeconds) {
  WriteDrop(DropLines{});
  struct Case {
    int seconds;
    const char* text;
  } cases[] = {{60, "     0:00"}, {61, "     1:01"}, {3600, "    60:00"}, {725, "    12:05"}};
  Run([&] {
    DoorStart();
    for (const Case& c : cases) {
      comms::TimerStart(doorState.timeLimitTimer, c.seconds);
      doorState.clockCountdown = 0;
      UpdateStatusClock();
      std::string shown;
      for (int col = 70; col <= 78; ++col) {
        platform::Cell cell = platform::Screen().CellAt(col, 25);
        shown += static_cast<char>(cell.ch);
        EXPECT_EQ(cell.attr, 0x5E);
      }
      EXPECT_EQ(shown, c.text) << c.seconds;
    }
    platform::Halt(0);
  });
}

TEST_F(InputTest, StatusLineTogglesWithF1) {
  WriteDrop(DropLines{});
  Run([&] {
    DoorStart();
    keys_.Push("x");
    DoorGetKey();
    std::string row = platform::Screen().RowText(25);
    EXPECT_EQ(row.rfind("Testy McTest \x10MurkVale Door Kit 1.0 \x10Node 1 Local", 0), 0u) << row;
    EXPECT_EQ(platform::Screen().CellAt(1, 25).attr, 0x5F);   // name: white on magenta
    EXPECT_EQ(platform::Screen().CellAt(14, 25).attr, 0x5B);  // rest: light cyan on magenta
    keys_.PushExtended(kScanF1);
    keys_.Push("y");
    DoorGetKey();
    row = platform::Screen().RowText(25);
    EXPECT_EQ(row.rfind("F1 Help \x10"
                        "F2 Chat \x10"
                        "F7 +2 \x10"
                        "F8 -2 \x10"
                        "F10 Kick Off\x10.ANS \x10UART ",
                        0),
              0u)
        << row;
    platform::Halt(0);
  });
}

// The status line is drawn on a cleared row 25: the clock goes back with
// it, at start-up and after each F1, while the time shown has not moved.
TEST_F(InputTest, TheClockIsDrawnWithTheStatusLine) {
  WriteDrop(DropLines{});
  auto clock = [] {
    std::string shown;
    for (int col = 70; col <= 78; ++col) {
      platform::Cell cell = platform::Screen().CellAt(col, 25);
      shown += cell.attr == 0x5E ? static_cast<char>(cell.ch) : '?';
    }
    return shown;
  };
  Run([&] {
    DoorStart();
    EXPECT_EQ(clock(), "    60:00");
    for (int press = 0; press < 3; ++press) {
      keys_.PushExtended(kScanF1);
      keys_.Push("x");
      DoorGetKey();
      EXPECT_EQ(clock(), doorState.lastClockText.str()) << press;
      EXPECT_EQ(clock().substr(0, 4), "    ") << press;
    }
    platform::Halt(0);
  });
}

TEST_F(InputTest, ALongStatusLineIsCutAndNeverScrollsTheScreen) {
  DropLines d;
  d.first = std::string(70, 'F');
  d.last = std::string(70, 'L');
  WriteDrop(d);
  Run([&] {
    DoorStart();
    DoorGotoXY(1, 1);
    DoorWrite("top line");
    keys_.Push("x");
    DoorGetKey();
    EXPECT_EQ(platform::Screen().RowText(1).substr(0, 8), "top line");
    // The text runs to column 79; the clock stands on its columns 70 to 78.
    EXPECT_EQ(platform::Screen().RowText(25).substr(0, 69), std::string(69, 'F'));
    EXPECT_EQ(platform::Screen().RowText(25).substr(69, 10), "    60:00L");
    EXPECT_EQ(platform::Screen().CellAt(80, 25).ch, ' ');
    platform::Halt(0);
  });
}

TEST_F(InputTest, PressAnyKeyErasesItselfAndLeavesTheCursor) {
  WriteDrop(DropLines{});
  Run([&] {
    DoorStart();
    DoorGotoXY(1, 10);
    keys_.Push(" ");
    PressAnyKey();
    EXPECT_EQ(platform::Screen().WhereX(), 1);
    EXPECT_EQ(platform::Screen().WhereY(), 10);
    EXPECT_EQ(platform::Screen().RowText(10), std::string(80, ' '));
    platform::Halt(0);
  });
}

// As the pause uses it: two blanks written first, so the prompt starts at
// column 3. The caller gets the prompt, a move back to where it started, 28
// blanks over it and 30 backspaces, which stop at the left margin.
TEST_F(InputTest, PressAnyKeyFromColumn3ErasesOnlyItsOwnText) {
  auto& fake = Remote();
  Run([&] {
    DoorStart();
    DoorGotoXY(1, 10);
    DoorWrite("ab");
    fake.sent.clear();
    fake.QueueInput(" ");
    PressAnyKey();
    EXPECT_EQ(platform::Screen().WhereX(), 1);
    EXPECT_EQ(platform::Screen().WhereY(), 10);
    EXPECT_EQ(platform::Screen().RowText(10), "ab" + std::string(78, ' '));
    platform::Halt(0);
  });
  const std::string prompt = "Press any key to continue.  ";
  std::size_t at = fake.sent.find(prompt);
  ASSERT_NE(at, std::string::npos);
  std::string after = fake.sent.substr(at + prompt.size());
  EXPECT_EQ(after.substr(0, 7), "\x1b[10;3f");
  EXPECT_EQ(after.substr(7, 58), std::string(28, ' ') + std::string(30, '\b'));
}

// A screen that draws nowhere: the door only needs to know one exists.
class BlankDisplay : public platform::Display {
 public:
  void Refresh() override {}
};

// An idle wait sleeps until the next thing that needs the door: a watchdog
// running out, or the status clock's next change where a screen shows it.
// A headless door's clock is seen by nobody, so its seconds wake nothing.
// Each case is looked at from a few points within a tick: the wait ends in
// the tick the event comes in (checked from a tick and a little before the
// wake).
TEST_F(InputTest, AnIdleWaitSleepsUntilTheNextThingThatNeedsTheDoor) {
  enum class Wakes { kInactivity, kTimeLimit, kClock, kAMinuteLater };
  struct Case {
    const char* what;
    bool remote, display, watcher;
    int timeLimitSeconds, inactivitySeconds;
    Wakes wakes;
  } cases[] = {
      {"headless remote, the caller silent", true, false, false, 3600, 20, Wakes::kInactivity},
      {"headless remote, the time nearly up", true, false, false, 30, 170, Wakes::kTimeLimit},
      {"headless remote, both far off", true, false, false, 3600, 180, Wakes::kAMinuteLater},
      {"headless local, the inactivity timer not watched", false, false, false, 50, 5,
       Wakes::kTimeLimit},
      {"remote with a local screen", true, true, false, 3600, 20, Wakes::kClock},
      {"local with a local screen", false, true, false, 3600, 180, Wakes::kClock},
      {"headless remote with a watcher", true, false, true, 3600, 20, Wakes::kClock},
  };
  const std::string watchDir = dir_ + "/watch";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.remote) {
      Remote();
    } else {
      WriteDrop(DropLines{});
    }
    BlankDisplay screen;
    platform::Display* oldDisplay = platform::SetDisplay(c.display ? &screen : nullptr);
    std::unique_ptr<platform::testing::TestWatcher> watcher;
    if (c.watcher) {
      ::setenv("MCHURCH_WATCH", watchDir.c_str(), 1);
      WatchBegin();
      ASSERT_NE(WatchOffer(), nullptr);
      watcher = std::make_unique<platform::testing::TestWatcher>(watchDir + "/node-1.sock");
      platform::RefreshDisplay();  // the door takes the watcher in
      ASSERT_EQ(WatchOffer()->watcherCount(), 1u);
    }
    Run([&] {
      DoorStart();
      for (int phaseMs : {0, 27, 54}) {
        clock_.AdvanceMs(phaseMs);
        comms::TimerStart(doorState.timeLimitTimer, c.timeLimitSeconds);
        comms::TimerStart(doorState.inactivityTimer, c.inactivitySeconds);
        auto shownSeconds = [] {
          return comms::TicksToSeconds(comms::TimerRemainingTicks(doorState.timeLimitTimer));
        };
        const std::int32_t shownBefore = shownSeconds();
        const int ms = IdleWaitMs();
        auto happened = [&] {
          switch (c.wakes) {
            case Wakes::kInactivity: return comms::TimerExpired(doorState.inactivityTimer);
            case Wakes::kTimeLimit: return comms::TimerExpired(doorState.timeLimitTimer);
            case Wakes::kClock: return shownSeconds() != shownBefore;
            case Wakes::kAMinuteLater: break;
          }
          return false;
        };
        if (c.wakes == Wakes::kAMinuteLater) {
          EXPECT_GE(ms, 59'000);
          EXPECT_LE(ms, 60'100);
          clock_.AdvanceMs(ms);
          EXPECT_FALSE(comms::TimerExpired(doorState.timeLimitTimer));
          EXPECT_FALSE(comms::TimerExpired(doorState.inactivityTimer));
          continue;
        }
        if (c.wakes == Wakes::kClock) {
          EXPECT_LE(ms, 1100) << "the clock's next second";
        } else {
          EXPECT_GT(ms, 1100) << "not the clock's next second";
        }
        // The wake comes a little into the event's tick (11 ms: the coarse
        // clock's lag), never a tick or more after it.
        clock_.AdvanceMs(ms - 67);
        EXPECT_FALSE(happened()) << "a tick before the wake, at phase " << phaseMs;
        clock_.AdvanceMs(67);
        EXPECT_TRUE(happened()) << "at the wake, at phase " << phaseMs;
      }
      platform::Halt(0);
    });
    if (c.watcher) {
      watcher.reset();
      WatchEnd();
      ::unsetenv("MCHURCH_WATCH");
    }
    platform::SetDisplay(oldDisplay);
    ResetDoorKit();
  }
}

}  // namespace
}  // namespace door::testing
