#include "platform/clock.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(FakeClock, TicksFollowTheTimeAndWrapAtMidnight) {
  FakeClock c;
  c.SetTicks(kTicksPerDay - 10);
  c.AdvanceTicks(15);
  EXPECT_EQ(c.Ticks(), 5);
  c.AdvanceTicks(-10);
  EXPECT_EQ(c.Ticks(), kTicksPerDay - 5);

  // 1000 x 1 ms and one 1000 ms step give the same ticks: no drift.
  FakeClock a, b;
  for (int i = 0; i < 1000; ++i) a.AdvanceMs(1);
  b.AdvanceMs(1000);
  EXPECT_EQ(a.Ticks(), b.Ticks());
  EXPECT_EQ(a.Ticks(), 18);  // 18.2 ticks a second
  EXPECT_EQ(a.MonotonicMs(), 1000);

  // A whole day of delays comes back to the same tick.
  FakeClock d;
  d.SetTicks(1000);
  for (int i = 0; i < 24; ++i) d.Delay(3'600'000);
  EXPECT_EQ(d.Ticks(), 1000);
}

TEST(SystemClock, TicksAreWithinTheDayAndTheDateIsPlausible) {
  SystemClock c;
  std::int32_t t = c.Ticks();
  EXPECT_GE(t, 0);
  EXPECT_LT(t, kTicksPerDay);
  DosDate d = c.Today();
  EXPECT_GE(d.year, 2020);
  EXPECT_GE(d.month, 1);
  EXPECT_LE(d.month, 12);
  EXPECT_GE(d.weekday, 0);
  EXPECT_LE(d.weekday, 6);
}

TEST(Clock, InstallingAFakeAndPuttingTheSystemClockBack) {
  FakeClock f;
  f.SetTicks(42);
  Clock* old = SetClock(&f);
  EXPECT_EQ(GetClock().Ticks(), 42);
  SetClock(old);
  EXPECT_NE(dynamic_cast<SystemClock*>(&GetClock()), nullptr);
}

}  // namespace
}  // namespace platform
