// Timers that count BIOS clock ticks and survive the midnight reset of the
// tick count, with fixed integer conversions between ticks and seconds.
#pragma once

#include <cstdint>

namespace comms {

constexpr std::int32_t DAY_TICKS = 1573040;

// A start and an end tick count; a timer never started holds 0 and 0.
struct TickTimer {
  std::int32_t startTick = 0;
  std::int32_t endTick = 0;
};

// The current BIOS tick count (read once per call, as one value).
std::int32_t CurrentTicks();

std::int32_t TicksToSeconds(std::int32_t ticks);
std::int32_t SecondsToTicks(std::int32_t seconds);
void TimerStartTicks(TickTimer& timer, std::int32_t ticks);
void TimerStart(TickTimer& timer, std::int32_t seconds);
bool TimerExpired(const TickTimer& timer);
std::int32_t TimerRemainingTicks(const TickTimer& timer);
std::int32_t TimerRemainingSeconds(const TickTimer& timer);

}  // namespace comms
