#include "platform/random.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <utility>

namespace platform {

namespace {

std::mt19937 generator;  // default-seeded until Randomize or SetRandomSeed
std::uint64_t currentSeed = std::mt19937::default_seed;
RandomHook hook;

// Decimal digits only, nothing around them, no overflow.
bool ParseSeed(const char* text, std::uint64_t* seed) {
  if (text == nullptr || *text == '\0') return false;
  std::uint64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *seed = v;
  return true;
}

}  // namespace

void SetRandomSeed(std::uint64_t seed) {
  currentSeed = seed;
  // mt19937 takes a 32-bit seed; fold the high half in so every bit counts.
  generator.seed(static_cast<std::uint32_t>(seed ^ (seed >> 32)));
}

void Randomize() {
  std::uint64_t seed = 0;
  if (ParseSeed(std::getenv("MCHURCH_SEED"), &seed)) {
    SetRandomSeed(seed);
    return;
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  SetRandomSeed(ns ^ (static_cast<std::uint64_t>(::getpid()) << 40));
}

std::int32_t Random(std::int32_t n) {
  if (n <= 0) return 0;
  if (hook) {
    std::int32_t v = hook(n);
    v %= n;
    return v < 0 ? v + n : v;
  }
  // Rejection keeps the draw uniform: values from the top, incomplete span
  // of 2^32 / n would favour the low results, so they are drawn again.
  const std::uint64_t span = std::uint64_t{1} << 32;
  const auto range = static_cast<std::uint64_t>(n);
  const std::uint64_t limit = span - span % range;
  std::uint64_t x;
  do {
    x = generator();
  } while (x >= limit);
  return static_cast<std::int32_t>(x % range);
}

RandomHook SetRandomHook(RandomHook newHook) {
  return std::exchange(hook, std::move(newHook));
}

std::uint64_t RandomSeed() {
  return currentSeed;
}

}  // namespace platform
