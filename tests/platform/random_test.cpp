// The runtime's random generator: ranges, uniformity, seeds and the test
// hook.
#include "platform/random.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

namespace platform {
namespace {

class RandomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRandomHook(nullptr);
    unsetenv("MCHURCH_SEED");
  }
  void TearDown() override {
    SetRandomHook(nullptr);
    unsetenv("MCHURCH_SEED");
  }
  static std::vector<std::int32_t> Draws(std::int32_t n, int count) {
    std::vector<std::int32_t> v;
    for (int i = 0; i < count; ++i) v.push_back(Random(n));
    return v;
  }
};

TEST_F(RandomTest, EmptyAndSingleRangesGiveZero) {
  SetRandomSeed(1);
  for (std::int32_t n : {-2147483647 - 1, -5, 0, 1}) {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Random(n), 0) << n;
  }
}

TEST_F(RandomTest, DrawsAreUniformOverTheRange) {
  SetRandomSeed(20231113);
  constexpr int kDraws = 200000;
  std::vector<int> counts(10, 0);
  for (int i = 0; i < kDraws; ++i) {
    std::int32_t v = Random(10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    ++counts[static_cast<std::size_t>(v)];
  }
  // About 134 is one standard deviation; 700 is over five.
  for (int c : counts) EXPECT_NEAR(c, kDraws / 10, 700);

  int seventeens = 0;
  for (int i = 0; i < 80000; ++i) seventeens += Random(80) == 17;
  EXPECT_NEAR(seventeens, 1000, 160);  // one in eighty
}

TEST_F(RandomTest, TheWholePositiveRangeIsReached) {
  SetRandomSeed(7);
  bool high = false;
  for (int i = 0; i < 1000; ++i) {
    std::int32_t v = Random(2147483647);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 2147483647);
    high |= v > (1 << 30);
  }
  EXPECT_TRUE(high);
  // A range just above half of 2^32 would be biased without rejection;
  // every value stays inside it.
  for (int i = 0; i < 1000; ++i) {
    std::int32_t v = Random(1073741825);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 1073741825);
  }
}

TEST_F(RandomTest, TheSeedFixesTheSequence) {
  SetRandomSeed(42);
  std::vector<std::int32_t> a = Draws(1000, 50);
  SetRandomSeed(42);
  EXPECT_EQ(Draws(1000, 50), a);
  SetRandomSeed(43);
  EXPECT_NE(Draws(1000, 50), a);
}

TEST_F(RandomTest, RandomizeTakesTheSeedFromTheEnvironment) {
  setenv("MCHURCH_SEED", "1234", 1);
  Randomize();
  EXPECT_EQ(RandomSeed(), 1234u);
  std::vector<std::int32_t> a = Draws(100000, 20);
  SetRandomSeed(1234);
  EXPECT_EQ(Draws(100000, 20), a);

  // Not a number: the clock seeds it, so two runs differ.
  setenv("MCHURCH_SEED", "12ab", 1);
  Randomize();
  std::uint64_t first = RandomSeed();
  unsetenv("MCHURCH_SEED");
  Randomize();
  EXPECT_NE(RandomSeed(), first);
  EXPECT_NE(RandomSeed(), 12u);
}

TEST_F(RandomTest, TheHookServesDrawsIntoTheRange) {
  std::vector<std::int32_t> asked;
  SetRandomHook([&](std::int32_t n) {
    asked.push_back(n);
    return n + 3;  // out of range: reduced
  });
  EXPECT_EQ(Random(10), 3);
  EXPECT_EQ(Random(0), 0);  // empty ranges never reach the hook
  SetRandomHook([](std::int32_t) { return -1; });
  EXPECT_EQ(Random(10), 9);
  SetRandomHook(nullptr);
  EXPECT_EQ(asked, (std::vector<std::int32_t>{10}));
}

}  // namespace
}  // namespace platform
