#include "comms/tick_timer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/clock.h"

namespace comms {
namespace {

// A fake clock that also counts how often the tick count is read.
class CountingClock : public platform::FakeClock {
 public:
  std::int32_t Ticks() override {
    ++reads;
    return FakeClock::Ticks();
  }
  int reads = 0;
};

class TickTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = platform::SetClock(&clock_); }
  void TearDown() override { platform::SetClock(previous_); }

  TickTimer StartAt(std::int32_t tick, std::int32_t ticks) {
    clock_.SetTicks(tick);
    TickTimer t;
    TimerStartTicks(t, ticks);
    return t;
  }

  CountingClock clock_;
  platform::Clock* previous_ = nullptr;
};

TEST(TickConversionTest, TicksToSecondsRoundsToTheNearestSecond) {
  struct Case {
    std::int32_t ticks;
    std::int32_t seconds;
  };
  const Case cases[] = {
      {0, 0},     {9, 0},      {10, 1},          {18, 1},
      {28, 2},    {3277, 180}, {1573040, 86400}, {-9, 0},  // -9 + 9 = 0
      {-100, -4},  // division drops the remainder toward zero
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TicksToSeconds(c.ticks), c.seconds) << "ticks " << c.ticks;
  }
}

TEST(TickConversionTest, SecondsToTicksDropsTheRemainder) {
  struct Case {
    std::int32_t seconds;
    std::int32_t ticks;
  };
  const Case cases[] = {
      {0, 0}, {1, 18}, {180, 3277}, {86400, 1573043}, {-300, -5461},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SecondsToTicks(c.seconds), c.ticks) << "seconds " << c.seconds;
  }
}

// A product beyond 32 bits would wrap to a negative duration; it is held at
// the limit instead, so an overlong time stays long.
TEST(TickConversionTest, OverlongDurationsDoNotTurnNegative) {
  EXPECT_EQ(SecondsToTicks(2000000), std::numeric_limits<std::int32_t>::max() / 92);
  EXPECT_EQ(SecondsToTicks(-2000000), std::numeric_limits<std::int32_t>::min() / 92);
  EXPECT_GT(TicksToSeconds(2147483647), 0);
}

TEST_F(TickTimerTest, StartCapsTheDurationAtOneDay) {
  TickTimer t = StartAt(1000, SecondsToTicks(86400));
  EXPECT_EQ(t.startTick, 1000);
  EXPECT_EQ(t.endTick, 1000 + DAY_TICKS);

  clock_.SetTicks(5000);
  TimerStart(t, 2000000);  // far beyond a day
  EXPECT_EQ(t.endTick, 5000 + DAY_TICKS);
  EXPECT_FALSE(TimerExpired(t));
  EXPECT_EQ(TimerRemainingTicks(t), DAY_TICKS);
}

TEST_F(TickTimerTest, StartUsesSecondsConvertedToTicks) {
  clock_.SetTicks(100);
  TickTimer t;
  TimerStart(t, 180);
  EXPECT_EQ(t.startTick, 100);
  EXPECT_EQ(t.endTick, 100 + 3277);
  EXPECT_EQ(TimerRemainingTicks(t), 3277);
  EXPECT_EQ(TimerRemainingSeconds(t), 180);
}

TEST_F(TickTimerTest, ExpiryAndRemainingTicks) {
  struct Case {
    const char* what;
    std::int32_t startAt;
    std::int32_t duration;
    std::int32_t now;
    bool expired;
    std::int32_t remaining;
  };
  const Case cases[] = {
      {"zero duration at the start tick", 1000, 0, 1000, false, 0},
      {"zero duration one tick later", 1000, 0, 1001, true, 0},
      {"negative duration at once", 1000, -5, 1000, true, 0},
      {"running", 1000, 500, 1200, false, 300},
      {"at the end tick", 1000, 500, 1500, false, 0},
      {"one past the end tick", 1000, 500, 1501, true, 0},
      {"over midnight, before midnight", 1572940, 200, 1573000, false, 140},
      {"over midnight, tick 50 after", 1572940, 200, 50, false, 50},
      {"over midnight, at the end", 1572940, 200, 100, false, 0},
      {"over midnight, tick 101 after", 1572940, 200, 101, true, 0},
      {"ended before midnight, seen after", 1572000, 100, 10, true, 0},
  };
  for (const Case& c : cases) {
    TickTimer t = StartAt(c.startAt, c.duration);
    clock_.SetTicks(c.now);
    EXPECT_EQ(TimerExpired(t), c.expired) << c.what;
    EXPECT_EQ(TimerRemainingTicks(t), c.remaining) << c.what;
  }
}

TEST_F(TickTimerTest, NeverStartedTimerExpiresOncePastTickZero) {
  const TickTimer t;
  clock_.SetTicks(0);
  EXPECT_FALSE(TimerExpired(t));
  EXPECT_EQ(TimerRemainingTicks(t), 0);
  clock_.SetTicks(1);
  EXPECT_TRUE(TimerExpired(t));
  EXPECT_EQ(TimerRemainingTicks(t), 0);
}

TEST_F(TickTimerTest, FollowsTheClockAcrossMidnight) {
  TickTimer t = StartAt(DAY_TICKS - 10, SecondsToTicks(2));  // 36 ticks
  clock_.AdvanceTicks(20);                                   // wraps to tick 10
  EXPECT_EQ(clock_.Ticks(), 10);
  EXPECT_FALSE(TimerExpired(t));
  EXPECT_EQ(TimerRemainingTicks(t), 16);
  EXPECT_EQ(TimerRemainingSeconds(t), 1);
  clock_.AdvanceTicks(17);
  EXPECT_TRUE(TimerExpired(t));
  EXPECT_EQ(TimerRemainingSeconds(t), 0);
}

// Each operation works from one reading of the tick count.
TEST_F(TickTimerTest, EachOperationReadsTheClockOnce) {
  clock_.SetTicks(1572940);
  TickTimer t;
  clock_.reads = 0;
  TimerStartTicks(t, 200);
  EXPECT_EQ(clock_.reads, 1);
  clock_.SetTicks(50);
  clock_.reads = 0;
  TimerExpired(t);
  EXPECT_EQ(clock_.reads, 1);
  clock_.reads = 0;
  TimerRemainingSeconds(t);
  EXPECT_EQ(clock_.reads, 1);
  clock_.reads = 0;
  EXPECT_EQ(CurrentTicks(), 50);
  EXPECT_EQ(clock_.reads, 1);
}

// The held tick moves only when the clock is read; the deadline is
// reached by it, also when midnight falls in between, and starting a
// timer clears it.
TEST_F(TickTimerTest, TheHeldTickReachesItsDeadlineWithoutReadingTheClock) {
  struct Case {
    std::int32_t start;  // the tick count when the deadline is set
    std::int32_t in;     // ticks to the deadline
    std::int32_t step;   // ticks the clock moves before each read
    int readsToReach;    // reads until the deadline is reached
  } cases[] = {
      {1000, 5, 1, 5},           {1000, 5, 2, 3},
      {DAY_TICKS - 2, 5, 1, 5},   // midnight after the second tick
      {DAY_TICKS - 1, 3, 10, 1},  // one read that crosses midnight
      {1000, 0, 1, 1},            // a deadline is at least one tick on
  };
  for (const Case& c : cases) {
    clock_.SetTicks(c.start);
    RefreshTick();
    SetTickDeadlineIn(c.in);
    clock_.reads = 0;
    int reads = 0;
    while (!TickDeadlineReached() && reads < 100) {
      EXPECT_EQ(clock_.reads, reads);  // the comparison itself reads nothing
      clock_.AdvanceTicks(c.step);
      RefreshTick();
      ++reads;
    }
    EXPECT_EQ(reads, c.readsToReach) << "start " << c.start << " in " << c.in;
    EXPECT_EQ(HeldTicks(), clock_.Ticks());
  }
  clock_.SetTicks(2000);
  RefreshTick();
  SetTickDeadlineIn(100);
  clock_.AdvanceTicks(500);
  EXPECT_FALSE(TickDeadlineReached());  // the clock moved, the held tick did not
  TickTimer t;
  TimerStart(t, 60);
  EXPECT_TRUE(TickDeadlineReached());
  ClearTickDeadline();
  EXPECT_TRUE(TickDeadlineReached());
}

}  // namespace
}  // namespace comms
