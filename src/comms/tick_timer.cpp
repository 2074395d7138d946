#include "comms/tick_timer.h"

#include <cstdint>
#include <limits>

#include "platform/clock.h"

namespace comms {

static_assert(DAY_TICKS == platform::kTicksPerDay);

namespace {

// One second is 1675/92 ticks.
constexpr std::int32_t kTickNumerator = 1675;
constexpr std::int32_t kTickDenominator = 92;

// a * b as a signed 32-bit value. A product that does not fit is held at the
// nearest limit rather than wrapped, so an overlong duration stays long
// instead of turning negative (and expiring at once).
std::int32_t Multiply32(std::int32_t a, std::int32_t b) {
  std::int64_t p = static_cast<std::int64_t>(a) * b;
  if (p > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (p < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(p);
}

std::int32_t Add32(std::int32_t a, std::int32_t b) {
  std::int64_t s = static_cast<std::int64_t>(a) + b;
  if (s > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (s < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(s);
}

// The held tick: the last count read, and the same count kept going up
// across midnight (heldUp), which the deadline is compared with.
std::int32_t heldTick = 0;
std::int64_t heldUp = 0;
std::int64_t deadlineUp = std::numeric_limits<std::int64_t>::min();

}  // namespace

std::int32_t CurrentTicks() {
  const std::int32_t now = platform::GetClock().Ticks();
  heldUp += now >= heldTick ? now - heldTick : now + DAY_TICKS - heldTick;
  heldTick = now;
  return now;
}

std::int32_t RefreshTick() {
  return CurrentTicks();
}

std::int32_t HeldTicks() {
  return heldTick;
}

bool TickDeadlineReached() {
  return heldUp >= deadlineUp;
}

void SetTickDeadlineIn(std::int32_t ticks) {
  deadlineUp = heldUp + (ticks < 1 ? 1 : ticks);
}

void ClearTickDeadline() {
  deadlineUp = std::numeric_limits<std::int64_t>::min();
}

std::int32_t TicksToSeconds(std::int32_t ticks) {
  // Adding 9 ticks (about half a second) rounds to the nearest second.
  return Multiply32(Add32(ticks, 9), kTickDenominator) / kTickNumerator;
}

std::int32_t SecondsToTicks(std::int32_t seconds) {
  return Multiply32(seconds, kTickNumerator) / kTickDenominator;
}

void TimerStartTicks(TickTimer& timer, std::int32_t ticks) {
  ClearTickDeadline();
  if (ticks > DAY_TICKS) ticks = DAY_TICKS;
  timer.startTick = CurrentTicks();
  timer.endTick = Add32(timer.startTick, ticks);
}

void TimerStart(TickTimer& timer, std::int32_t seconds) {
  TimerStartTicks(timer, SecondsToTicks(seconds));
}

bool TimerExpired(const TickTimer& timer) {
  return TimerExpiredAt(timer, CurrentTicks());
}

bool TimerExpiredAt(const TickTimer& timer, std::int32_t tick) {
  const std::int64_t now = tick;
  if (now > timer.endTick) return true;
  if (now >= timer.startTick) return false;
  // The count is below the start: midnight has passed since the timer began.
  return now + DAY_TICKS > timer.endTick;
}

std::int32_t TimerRemainingTicks(const TickTimer& timer) {
  return TimerRemainingTicksAt(timer, CurrentTicks());
}

std::int32_t TimerRemainingTicksAt(const TickTimer& timer, std::int32_t tick) {
  const std::int64_t now = tick;
  std::int64_t r = now >= timer.startTick ? timer.endTick - now : timer.endTick - DAY_TICKS - now;
  if (r < 0) return 0;
  if (r > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

std::int32_t TimerRemainingSeconds(const TickTimer& timer) {
  return TicksToSeconds(TimerRemainingTicks(timer));
}

}  // namespace comms
