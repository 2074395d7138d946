#include "platform/display.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/text_screen.h"

namespace platform {
namespace {

class CountingDisplay : public Display {
 public:
  void Refresh() override { ++refreshes; }
  int refreshes = 0;
};

// During long output the screen is drawn at a bounded rate: the clock is
// looked at once per 64 characters written, whether they come one at a time
// or as runs counted in one call.
TEST(Display, LongOutputIsDrawnByCharactersCountedNotByCalls) {
  FakeClock clock;
  Clock* oldClock = SetClock(&clock);
  CountingDisplay display;
  Display* oldDisplay = SetDisplay(&display);
  RefreshDisplay();  // starts the count afresh
  ASSERT_EQ(display.refreshes, 1);

  Screen().Write("a");
  clock.AdvanceMs(100);
  for (int i = 0; i < 63; ++i) MaybeRefreshDisplay();
  EXPECT_EQ(display.refreshes, 1);  // 63 characters: the clock not yet read
  MaybeRefreshDisplay();
  EXPECT_EQ(display.refreshes, 2);

  Screen().Write("b");
  clock.AdvanceMs(100);
  MaybeRefreshDisplay(40);
  EXPECT_EQ(display.refreshes, 2);
  MaybeRefreshDisplay(30);  // 70 characters in two runs
  EXPECT_EQ(display.refreshes, 3);

  Screen().Write("c");
  MaybeRefreshDisplay(500);  // due by count, but drawn too recently
  EXPECT_EQ(display.refreshes, 3);
  clock.AdvanceMs(100);
  MaybeRefreshDisplay(200);  // one run of 200: one draw
  EXPECT_EQ(display.refreshes, 4);

  SetDisplay(oldDisplay);
  SetClock(oldClock);
  Screen().Reset();
}

}  // namespace
}  // namespace platform
