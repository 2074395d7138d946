// The runtime's one pseudo-random generator. Every random draw of the
// program comes from here, so one seed fixes a whole run: Randomize() takes
// the seed from the environment variable MCHURCH_SEED when it holds a
// number, and from the clock otherwise.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// Seeds the generator: from MCHURCH_SEED=<number> when that is set to a
// decimal number (so a run can be reproduced), else from the clock and the
// process id (so nodes started in the same instant still differ).
void Randomize();
// Seeds the generator with a fixed value.
void SetRandomSeed(std::uint64_t seed);
// A uniform integer from 0 to n - 1; 0 when n is 0 or less.
std::int32_t Random(std::int32_t n);

// For tests: while a hook is installed, every Random(n) with n > 0 returns
// what the hook gives for n (it must lie in 0 .. n - 1; anything else is
// reduced into that range). An empty function removes the hook. Returns the
// hook that was installed.
using RandomHook = std::function<std::int32_t(std::int32_t n)>;
RandomHook SetRandomHook(RandomHook hook);

// The seed the generator was last given, for logs and tests.
std::uint64_t RandomSeed();

}  // namespace platform
