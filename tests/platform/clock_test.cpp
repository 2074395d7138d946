#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdio>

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

// What date(1) says today is, in the same local time: year, month 1..12,
// day, weekday with 0 for Sunday.
DosDate DateCommandToday() {
  DosDate d;
  FILE* p = ::popen("date +'%Y %m %d %w'", "r");
  if (p == nullptr) return d;
  if (std::fscanf(p, "%d %d %d %d", &d.year, &d.month, &d.day, &d.weekday) != 4) d.year = 0;
  ::pclose(p);
  return d;
}

TEST(SystemClock, TicksAreWithinTheDayAndTheDateIsTodays) {
  SystemClock c;
  std::int32_t t = c.Ticks();
  EXPECT_GE(t, 0);
  EXPECT_LT(t, kTicksPerDay);
  // Worked out by another program; asked again if midnight passed between.
  DosDate d{}, expected{};
  for (int attempt = 0; attempt < 3; ++attempt) {
    expected = DateCommandToday();
    d = c.Today();
    DosDate again = DateCommandToday();
    if (again.day == expected.day) break;
  }
  ASSERT_NE(expected.year, 0) << "date(1) gave no answer";
  EXPECT_EQ(d.year, expected.year);
  EXPECT_EQ(d.month, expected.month);
  EXPECT_EQ(d.day, expected.day);
  EXPECT_EQ(d.weekday, expected.weekday);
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
