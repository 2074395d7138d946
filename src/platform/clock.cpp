#include "platform/clock.h"

#include <ctime>
#include <thread>

namespace platform {

namespace {
// Milliseconds in a day, and ticks in a day: ticks = ms * 1573040 / 86400000.
constexpr std::int64_t kMsPerDay = 86'400'000;

std::int64_t MsToTicks(std::int64_t ms) {
  return ms * kTicksPerDay / kMsPerDay;
}

SystemClock& TheSystemClock() {
  static SystemClock clock;
  return clock;
}

Clock* installed = nullptr;
}  // namespace

std::int32_t SystemClock::Ticks() {
  // A tick is 55 ms; the coarse clock (a few ms) is plenty and much cheaper,
  // which matters since the count is read for every character written.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  if (ts.tv_sec == lastSec_ && ts.tv_nsec == lastNsec_) return lastTicks_;
  if (ts.tv_sec >= recheckAt_ || ts.tv_sec < midnight_) {
    tm local{};
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &local);
    midnight_ = ts.tv_sec - (local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec);
    recheckAt_ = ts.tv_sec + 60 - local.tm_sec;
  }
  std::int64_t ms = (ts.tv_sec - midnight_) * 1000LL + ts.tv_nsec / 1'000'000;
  std::int64_t t = MsToTicks(ms);
  if (t >= kTicksPerDay) t = kTicksPerDay - 1;  // a leap second
  lastSec_ = ts.tv_sec;
  lastNsec_ = ts.tv_nsec;
  lastTicks_ = static_cast<std::int32_t>(t);
  return lastTicks_;
}

DosDate SystemClock::Today() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return DosDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_wday};
}

std::int64_t SystemClock::MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1'000'000;
}

void SystemClock::Delay(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void FakeClock::AdvanceTicks(std::int32_t n) {
  std::int64_t t = (static_cast<std::int64_t>(ticks_) + n) % kTicksPerDay;
  if (t < 0) t += kTicksPerDay;
  ticks_ = static_cast<std::int32_t>(t);
}

void FakeClock::AdvanceMs(std::int64_t ms) {
  if (ms <= 0) return;
  ms_ += ms;
  delayed_ += ms;
  std::int64_t ticks = MsToTicks(elapsedMs_ + ms) - MsToTicks(elapsedMs_);
  elapsedMs_ += ms;
  AdvanceTicks(static_cast<std::int32_t>(ticks % kTicksPerDay));
}

Clock& GetClock() {
  return installed ? *installed : TheSystemClock();
}

Clock* SetClock(Clock* clock) {
  Clock* old = installed;
  installed = clock;
  return old;
}

}  // namespace platform
