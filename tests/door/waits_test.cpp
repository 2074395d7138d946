// The kit's waits that are not key reads: room on a line whose caller
// stopped reading, and a caller still to come on listen:. Each runs on the
// kit's own drivers and the PC model, with the caller a memory line and the
// fake clock moved on by every wait: a wait that sleeps moves it in steps
// of up to a second (a few pumps of the line each, so some ten a second);
// a wait that spun on a millisecond's delay would pump it thousands of
// times a second.
#include <csignal>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "comms/port_layer.h"
#include "comms/tick_timer.h"
#include "comms/uart_driver.h"
#include "door/door_run.h"
#include "door/door_state.h"
#include "door/input.h"
#include "door/output.h"
#include "kit_fixture.h"
#include "pc/fossil_service.h"
#include "pc/serial_hardware.h"

namespace door::testing {
namespace {

enum class Driver { kUart, kFossil };

// Pumps of the line a second that a sleeping wait stays under.
constexpr int kPumpsPerSecond = 50;

std::string DriverName(const ::testing::TestParamInfo<Driver>& info) {
  return info.param == Driver::kUart ? "Uart" : "Fossil";
}

// The door on the PC model with the caller on COM1, and a script of what
// the caller and the sysop do while the kit waits.
class WaitsBench : public KitTest {
 public:
  // For the tables' actions.
  platform::QueueKeyboard& Keys() { return keys_; }
  line::MemoryConnection& Caller() {
    return uartBench_ ? uartBench_->Caller(1) : fossilBench_->Caller(1);
  }

 protected:
  virtual Driver UsedDriver() const = 0;
  void SetUp() override {
    KitTest::SetUp();
    if (UsedDriver() == Driver::kUart) {
      comms::UartRegisterInterruptRoutines();
      comms::CommsInit();
      uartBench_ = std::make_unique<pc::SerialTestBench>();
    } else {
      fossilBench_ = std::make_unique<pc::FossilTestBench>();
    }
    DropLines d;
    d.port = "1";
    d.fossil = UsedDriver() == Driver::kFossil ? "FOSSIL" : "INTERNAL";
    WriteDrop(d);
    Caller().onPump = [this] { Step(); };
  }
  void TearDown() override {
    Caller().onPump = nullptr;
    uartBench_.reset();
    fossilBench_.reset();
    KitTest::TearDown();
  }

  // What the test's caller and sysop do, each once the fake clock has
  // passed its time (milliseconds after Begin).
  void At(std::int64_t ms, std::function<void()> act) { script_.push_back({ms, std::move(act)}); }
  void Begin() {
    start_ = clock_.MonotonicMs();
    pumpsAtStart_ = Caller().pumps;
    begun_ = true;
  }
  std::int64_t Elapsed() { return clock_.MonotonicMs() - start_; }
  int PumpsSinceBegin() { return Caller().pumps - pumpsAtStart_; }

  // The caller stops reading: the line takes nothing more.
  void StopReading() { Caller().capacity = Caller().toCaller.size(); }
  // Output the line cannot take while the caller does not read.
  static void WriteScreens() {
    doorState.moreEnabled = false;
    for (int i = 0; i < 400; ++i) DoorWriteLn(std::string(70, 'x'));
  }

 private:
  struct Action {
    std::int64_t at;
    std::function<void()> act;
    bool done = false;
  };
  void Step() {
    if (!begun_) return;
    for (Action& a : script_) {
      if (!a.done && Elapsed() >= a.at) {
        a.done = true;
        a.act();
      }
    }
  }

  std::unique_ptr<pc::SerialTestBench> uartBench_;
  std::unique_ptr<pc::FossilTestBench> fossilBench_;
  std::vector<Action> script_;
  std::int64_t start_ = 0;
  int pumpsAtStart_ = 0;
  bool begun_ = false;
};

class WaitsTest : public WaitsBench, public ::testing::WithParamInterface<Driver> {
 protected:
  Driver UsedDriver() const override { return GetParam(); }
};

// A table of ways a wait ends, each on both drivers.
struct Ending {
  const char* what;
  std::function<void(WaitsBench&)> act;  // 5 s into the wait
  const char* message;
};

class WaitEndingTest : public WaitsBench,
                       public ::testing::WithParamInterface<std::tuple<Driver, int>> {
 protected:
  Driver UsedDriver() const override { return std::get<0>(GetParam()); }
  int CaseIndex() const { return std::get<1>(GetParam()); }
};

std::string EndingName(const ::testing::TestParamInfo<std::tuple<Driver, int>>& info) {
  return std::string(std::get<0>(info.param) == Driver::kUart ? "Uart" : "Fossil") + "_" +
         std::to_string(std::get<1>(info.param));
}

// ------------------------------------------------------------ room on the line

TEST_P(WaitsTest, ACallerWhoStopsReadingLeavesTheSysopInControl) {
  std::string clockAt5, clockAt15;
  std::int32_t leftBeforeF7 = 0, leftAfterF7 = 0;
  int pumpsAt5 = 0, pumpsBeforeF10 = 0;
  At(5000, [&] {
    clockAt5 = doorState.lastClockText.str();
    pumpsAt5 = PumpsSinceBegin();
  });
  At(9000, [&] { leftBeforeF7 = comms::TimerRemainingSeconds(doorState.timeLimitTimer); });
  At(10000, [&] { keys_.PushExtended(platform::kScanF7); });
  At(11000, [&] { leftAfterF7 = comms::TimerRemainingSeconds(doorState.timeLimitTimer); });
  At(12000, [&] { keys_.PushExtended(platform::kScanF1); });
  std::int32_t leftBeforeF8 = 0, leftAfterF8 = 0;
  At(13000, [&] {
    leftBeforeF8 = comms::TimerRemainingSeconds(doorState.timeLimitTimer);
    keys_.PushExtended(platform::kScanF8);
  });
  At(14000, [&] { leftAfterF8 = comms::TimerRemainingSeconds(doorState.timeLimitTimer); });
  At(15000, [&] { clockAt15 = doorState.lastClockText.str(); });
  At(20000, [&] {
    pumpsBeforeF10 = PumpsSinceBegin() - pumpsAt5;
    keys_.PushExtended(platform::kScanF10);
  });
  std::size_t sentBefore = 0;
  int code = Visit([&] {
    sentBefore = Caller().toCaller.size();
    StopReading();
    Begin();
    WriteScreens();
    ADD_FAILURE() << "the line took everything";
  });
  EXPECT_EQ(code, 0);
  // It slept: a few wakes a second for the clock, not one a millisecond.
  EXPECT_LE(pumpsBeforeF10, 15 * kPumpsPerSecond) << "pumps in 15 s of a stalled line";
  EXPECT_NE(clockAt5, clockAt15) << "the status clock kept running";
  EXPECT_GE(leftAfterF7 - leftBeforeF7, 115) << "F7 gave two minutes at once";
  EXPECT_LE(leftAfterF8 - leftBeforeF8, -115) << "F8 took two minutes at once";
  EXPECT_EQ(doorState.statusMode, 2) << "F1 showed the help line";
  // F10 ended it at once: the goodbye found no room and was dropped, and
  // the end waited only a bounded time for a line that takes nothing.
  EXPECT_LT(Elapsed(), 20000 + 5000);
  EXPECT_EQ(Caller().toCaller.size(), sentBefore);
  EXPECT_TRUE(Said("De-initializing Async Handler!"));
}

const Ending kStallEndings[] = {
    {"carrier lost", [](WaitsBench& t) { t.Caller().HangUp(); },
     "Carrier Dropped, returning TO BBS."},
    {"SIGTERM", [](WaitsBench&) { RequestHangup(SIGTERM); }, "Carrier Dropped, returning TO BBS."},
    {"SIGINT", [](WaitsBench&) { RequestHangup(SIGINT); }, "Carrier Dropped, returning TO BBS."},
    // As after many F8: the time is up three seconds later.
    {"time limit", [](WaitsBench&) { comms::TimerStart(doorState.timeLimitTimer, 3); },
     "(*** Time limit exceeded ***)"},
    {"inactivity", [](WaitsBench&) { comms::TimerStart(doorState.inactivityTimer, 3); },
     "Keyboard Timeout!"},
};

class StalledVisitEnds : public WaitEndingTest {};

TEST_P(StalledVisitEnds, AsAnyVisitDoes) {
  const Ending& c = kStallEndings[CaseIndex()];
  SCOPED_TRACE(c.what);
  int pumpsAt1 = 0, pumpsAt5 = 0;
  At(1000, [&] { pumpsAt1 = PumpsSinceBegin(); });
  At(5000, [&] {
    pumpsAt5 = PumpsSinceBegin();
    c.act(*this);
  });
  int code = Visit([&] {
    StopReading();
    Begin();
    WriteScreens();
    ADD_FAILURE() << "the line took everything";
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Said(c.message));
  EXPECT_LT(Elapsed(), 5000 + 3000 + 5000);
  EXPECT_LE(pumpsAt5 - pumpsAt1, 4 * kPumpsPerSecond) << "pumps in 4 s of a stalled line";
}

INSTANTIATE_TEST_SUITE_P(
    BothDrivers, StalledVisitEnds,
    ::testing::Combine(::testing::Values(Driver::kUart, Driver::kFossil),
                       ::testing::Range(0, static_cast<int>(std::size(kStallEndings)))),
    EndingName);

TEST_P(WaitsTest, PlainKeysTypedWhileTheLineIsFullAreKeptInOrder) {
  At(2000, [&] { keys_.Push("ab"); });
  At(4000, [&] { Caller().capacity = 1 << 20; });  // the caller reads again
  std::string got;
  int code = Visit([&] {
    StopReading();
    Begin();
    WriteScreens();
    got += static_cast<char>(DoorGetKey());
    got += static_cast<char>(DoorGetKey());
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(got, "ab");
}

// ------------------------------------------------------------ the keyboard time-out

// A caller's pace at a prompt, on the kit's own clock: each key restarts
// the 180 seconds, however long the visit; a caller who sends nothing is
// sent away once they have passed, long before the hour left, and neither
// side is told anything first.
struct Pace {
  const char* what;
  std::int64_t keyEveryMs;  // 0: no key at all
  int keys;                 // the keys the door asks for before it ends the visit
};
const Pace kPaces[] = {
    {"a key a minute for six minutes", 60000, 6},
    {"a key just inside the time-out, twice", 179000, 2},
    {"no key at a prompt", 0, 1},
};

class CallerPace : public WaitEndingTest {};

TEST_P(CallerPace, OnlyAnIdleCallerIsTimedOut) {
  const Pace& c = kPaces[CaseIndex()];
  SCOPED_TRACE(c.what);
  for (int k = 1; c.keyEveryMs > 0 && k <= c.keys; ++k) {
    At(k * c.keyEveryMs, [this] { Caller().fromCaller += "k"; });
  }
  std::size_t messagesBefore = 0, sentBefore = 0;
  int read = 0;
  std::int64_t lastKeyAt = 0;
  int code = Visit([&] {
    messagesBefore = LocalMessages().size();
    sentBefore = Caller().toCaller.size();
    Begin();
    for (; read < c.keys; ++read) {
      EXPECT_EQ(DoorGetKey(), 'k');
      lastKeyAt = Elapsed();
    }
  });
  EXPECT_EQ(code, 0);
  if (c.keyEveryMs > 0) {
    EXPECT_EQ(read, c.keys);
    EXPECT_GE(lastKeyAt, c.keys * c.keyEveryMs);
    EXPECT_FALSE(Said("Keyboard Timeout!"));
    return;
  }
  EXPECT_EQ(read, 0);
  // Ended at 180 s (and the second the message stands), not at the hour.
  EXPECT_GE(Elapsed(), 180000);
  EXPECT_LE(Elapsed(), 180000 + 1000 + 2000);
  // Nothing on the local screen before the ending's own three lines.
  ASSERT_GE(LocalMessages().size(), messagesBefore + 3);
  const std::vector<std::string> first(LocalMessages().begin() + messagesBefore,
                                       LocalMessages().begin() + messagesBefore + 3);
  EXPECT_EQ(first, (std::vector<std::string>{"", "Keyboard Timeout!", ""}));
  EXPECT_EQ(Caller().toCaller.size(), sentBefore);
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, CallerPace,
                         ::testing::Combine(::testing::Values(Driver::kUart, Driver::kFossil),
                                            ::testing::Range(0,
                                                             static_cast<int>(std::size(kPaces)))),
                         EndingName);

// ------------------------------------------------------------ a caller on listen:

TEST_P(WaitsTest, TheWaitForACallerIsShownAndTheCallersTimeStartsOnArrival) {
  Caller().waiting = true;
  Caller().waitLeftMs = 60000;
  At(30000, [&] { Caller().Arrive(); });
  std::int32_t left = 0, visit = 0;
  int pumpsAtArrival = 0;
  int code = Run([&] {
    Begin();
    DoorStart();
    pumpsAtArrival = PumpsSinceBegin();
    left = comms::TimerRemainingSeconds(doorState.timeLimitTimer);
    visit = comms::TimerRemainingSeconds(doorState.visitTimer);
    DoorEnd();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Said("Waiting for a caller on COM1: memory"));
  EXPECT_TRUE(Said("for up to 60 seconds; F10 stops the wait."));
  EXPECT_GE(Elapsed(), 30000);
  // The banner's half second has passed since the caller came, no more.
  EXPECT_GE(left, 3599);
  EXPECT_GE(visit, 3599);
  EXPECT_LE(pumpsAtArrival, 30 * kPumpsPerSecond) << "pumps in 30 s of waiting";
}

const Ending kListenEndings[] = {
    {"F10", [](WaitsBench& t) { t.Keys().PushExtended(platform::kScanF10); },
     "The sysop ended the wait for a caller."},
    {"SIGTERM", [](WaitsBench&) { RequestHangup(SIGTERM); },
     "A signal ended the wait for a caller."},
    {"SIGHUP", [](WaitsBench&) { RequestHangup(SIGHUP); }, "A signal ended the wait for a caller."},
};

class ListenWaitEnds : public WaitEndingTest {};

TEST_P(ListenWaitEnds, AtOnce) {
  const Ending& c = kListenEndings[CaseIndex()];
  SCOPED_TRACE(c.what);
  Caller().waiting = true;
  Caller().waitLeftMs = 3600 * 1000;  // an hour: the wait must not run out
  At(5000, [this, &c] { c.act(*this); });
  int code = Run([&] {
    Begin();
    DoorStart();
    ADD_FAILURE() << "the door went on without a caller";
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Said(c.message));
  EXPECT_LT(Elapsed(), 5000 + 2000);
  EXPECT_FALSE(Said("Carrier Dropped, returning TO BBS."));
}

INSTANTIATE_TEST_SUITE_P(
    BothDrivers, ListenWaitEnds,
    ::testing::Combine(::testing::Values(Driver::kUart, Driver::kFossil),
                       ::testing::Range(0, static_cast<int>(std::size(kListenEndings)))),
    EndingName);

TEST_P(WaitsTest, AListenNobodyCallsIsNamedWithItsReasonAndEndsAsNoCarrier) {
  Caller().waiting = true;
  Caller().waitLeftMs = 60000;
  At(60000, [&] {
    Caller().lastError = "memory: no caller within 60000 ms";
    Caller().waiting = false;
  });
  int code = Run([&] {
    Begin();
    DoorStart();
    ADD_FAILURE() << "the door went on without a caller";
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Said("The line of COM1 could not be made: memory: no caller within 60000 ms"));
  EXPECT_TRUE(Said("Carrier Dropped, returning TO BBS."));
}

TEST_P(WaitsTest, ALineThatCannotBeMadeIsNamedWithItsReason) {
  Caller().openSucceeds = false;
  Caller().lastError = "tcp 127.0.0.1:9 raw: Connection refused";
  int code = Run([&] {
    DoorStart();
    ADD_FAILURE() << "the door went on without a line";
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Said("The line of COM1 could not be made: tcp 127.0.0.1:9 raw: Connection refused"));
  // Each driver then ends as it always has: the UART driver's port opens
  // without carrier, the FOSSIL gives no answer.
  EXPECT_TRUE(Said(UsedDriver() == Driver::kUart
                       ? "Carrier Dropped, returning TO BBS."
                       : "Async Structure was NOT initialized properly!"));
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, WaitsTest, ::testing::Values(Driver::kUart, Driver::kFossil),
                         DriverName);

}  // namespace
}  // namespace door::testing
