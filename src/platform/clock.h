// Time as the PC offered it: the BIOS tick count since local midnight
// (about 18.2 a second, 1573040 a day), the local date with its weekday,
// and a millisecond delay. Installed behind an interface so tests can use a
// clock they move by hand, across midnight too.
#pragma once

#include <cstdint>

namespace platform {

constexpr std::int32_t kTicksPerDay = 1573040;

struct DosDate {
  int year = 1980;
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int weekday = 2;  // 0 = Sunday .. 6 = Saturday
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Ticks since local midnight, 0 .. kTicksPerDay - 1.
  virtual std::int32_t Ticks() = 0;
  virtual DosDate Today() = 0;
  // Milliseconds on a clock that never goes back; for short timeouts.
  virtual std::int64_t MonotonicMs() = 0;
  // Waits the given time.
  virtual void Delay(int ms) = 0;
};

// The wall clock of this machine.
class SystemClock : public Clock {
 public:
  std::int32_t Ticks() override;
  DosDate Today() override;
  std::int64_t MonotonicMs() override;
  void Delay(int ms) override;

 private:
  // Local midnight in epoch seconds, looked up again at the latest when
  // recheckAt_ is reached (each minute, so a change of time zone or summer
  // time is followed), since the tick count is read for every character.
  std::int64_t midnight_ = 0;
  std::int64_t recheckAt_ = 0;
  // The coarse clock's last reading and the count worked out from it: the
  // coarse clock moves every few milliseconds, and between its steps a
  // reading gives the same count again.
  std::int64_t lastSec_ = -1;
  long lastNsec_ = -1;
  std::int32_t lastTicks_ = 0;
};

// A clock that moves only when told to. Delay moves it by the delay.
class FakeClock : public Clock {
 public:
  std::int32_t Ticks() override { return ticks_; }
  DosDate Today() override { return date_; }
  std::int64_t MonotonicMs() override { return ms_; }
  void Delay(int ms) override { AdvanceMs(ms); }

  void SetTicks(std::int32_t t) { ticks_ = t; }
  void SetDate(DosDate d) { date_ = d; }
  // Moves the tick count on, wrapping at midnight (the date is not changed).
  void AdvanceTicks(std::int32_t n);
  // Moves the millisecond clock and the ticks by that much time.
  void AdvanceMs(std::int64_t ms);
  std::int64_t delayedMs() const { return delayed_; }

 private:
  std::int32_t ticks_ = 0;
  std::int64_t ms_ = 0;
  std::int64_t elapsedMs_ = 0;  // all time advanced, so ticks never drift
  std::int64_t delayed_ = 0;
  DosDate date_{};
};

// The clock in use; the system clock unless a test installed another.
Clock& GetClock();
// Installs a clock (nullptr puts the system clock back). Returns the old one.
Clock* SetClock(Clock* clock);

}  // namespace platform
