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

// The current BIOS tick count (read once per call, as one value). Every
// read also refreshes the held tick below.
std::int32_t CurrentTicks();

// --- The held tick and the nearest deadline --------------------------------
// Checks made for every character compare a tick held from the last clock
// read with the nearest deadline their owner set, instead of reading the
// clock: TickDeadlineReached is that one comparison. The owner refreshes
// the tick at a bounded rate (RefreshTick: before a run of output, after a
// wait), so between two reads only work without a wait goes by. Across
// midnight the held tick keeps counting up (a count below the one before
// is taken as the next day, as TimerExpired takes it), so a deadline set
// before midnight is still reached after it.

// Reads the clock into the held tick; returns the tick count.
std::int32_t RefreshTick();
// The tick count of the last read (0 before the first).
std::int32_t HeldTicks();
// True once the held tick has reached the deadline (at once when none is
// set, or after any timer was started since it was set).
bool TickDeadlineReached();
// The deadline this many ticks after the held tick (at least 1).
void SetTickDeadlineIn(std::int32_t ticks);
// No deadline known: the next TickDeadlineReached is true.
void ClearTickDeadline();

// TimerExpired and TimerRemainingTicks at a given tick count rather than
// the clock's.
bool TimerExpiredAt(const TickTimer& timer, std::int32_t now);
std::int32_t TimerRemainingTicksAt(const TickTimer& timer, std::int32_t now);

std::int32_t TicksToSeconds(std::int32_t ticks);
std::int32_t SecondsToTicks(std::int32_t seconds);
// Starting a timer clears the tick deadline (its owner sets it again).
void TimerStartTicks(TickTimer& timer, std::int32_t ticks);
void TimerStart(TickTimer& timer, std::int32_t seconds);
bool TimerExpired(const TickTimer& timer);
std::int32_t TimerRemainingTicks(const TickTimer& timer);
std::int32_t TimerRemainingSeconds(const TickTimer& timer);

}  // namespace comms
