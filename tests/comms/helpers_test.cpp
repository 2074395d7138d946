/*
 * Checks small helpers: adding a closing backslash to a path, an unsigned range test, and taking
 * and freeing memory through a caller's pointer variable. The path and range tests keep no state.
 * The memory tests share the counters and planned failures of alloc_test, so their fixture resets
 * these before and after each test.
 */
#include "comms/helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace comms {
namespace {

TEST(AddBackslashTest, AppendsOnlyWhereAPathNeedsIt) {
  struct Case {
    const char* path;
    const char* result;
  };
  const Case cases[] = {
      {"", ""},
      {"C:", "C:"},
      {"C:\\GAME\\Directory", "C:\\GAME\\Directory\\"},
      {"C:\\GAME\\", "C:\\GAME\\"},
      {"game", "game\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddBackslash(c.path).str(), c.result) << "path " << c.path;
  }
}

TEST(AddBackslashTest, ResultIsCutAt255Characters) {
  // 254 characters plus the backslash make exactly 255, the longest path that still gains one.
  const std::string longPath(254, 'a');
  EXPECT_EQ(AddBackslash(platform::String255(longPath)).str(), longPath + "\\");
  // A full path has no room left: it comes back as it was.
  const std::string fullPath(255, 'a');
  EXPECT_EQ(AddBackslash(platform::String255(fullPath)).str(), fullPath);
}

TEST(InRangeTest, ComparesUnsignedAndInclusive) {
  EXPECT_TRUE(InRange(5, 5, 5));
  EXPECT_TRUE(InRange(10, 5, 10));
  EXPECT_FALSE(InRange(4, 5, 10));
  EXPECT_FALSE(InRange(11, 5, 10));
  EXPECT_FALSE(InRange(0, 10, 5));
  // 65521 would be -15 as a signed 16-bit number and fall below 10, so a signed comparison of that
  // width fails here.
  EXPECT_TRUE(InRange(65521, 10, 65521));
  EXPECT_FALSE(InRange(65522, 10, 65521));
}

class MemTest : public ::testing::Test {
 protected:
  void SetUp() override { alloc_test::Reset(); }
  void TearDown() override { alloc_test::Reset(); }
};

TEST_F(MemTest, GetThenFreeLeavesTheVariableNull) {
  void* p = nullptr;
  ASSERT_TRUE(TryGetMem(p, 2048));
  ASSERT_NE(p, nullptr);
  static_cast<std::uint8_t*>(p)[2047] = 0x5A;  // the whole block is usable
  EXPECT_EQ(alloc_test::LiveBlocks(), 1);
  FreeMemAndClear(p, 2048);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(alloc_test::LiveBlocks(), 0);
  EXPECT_EQ(alloc_test::SizeMismatches(), 0);
}

TEST_F(MemTest, FreeOfANullPointerDoesNothing) {
  void* p = nullptr;
  FreeMemAndClear(p, 100);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(alloc_test::LiveBlocks(), 0);
}

TEST_F(MemTest, PlannedFailuresComeAfterTheSuccessesAndYieldNull) {
  // One request succeeds and the next two fail: a gets a block, b and c get null, d gets a block
  // again.
  alloc_test::FailAllocations(1, 2);
  void* a = nullptr;
  void* b = reinterpret_cast<void*>(0x1);  // overwritten with null on failure
  void* c = nullptr;
  void* d = nullptr;
  EXPECT_TRUE(TryGetMem(a, 16));
  EXPECT_FALSE(TryGetMem(b, 16));
  EXPECT_EQ(b, nullptr);
  EXPECT_FALSE(TryGetMem(c, 16));
  EXPECT_TRUE(TryGetMem(d, 16));
  EXPECT_EQ(alloc_test::LiveBlocks(), 2);
  FreeMemAndClear(a, 16);
  FreeMemAndClear(d, 16);
  EXPECT_EQ(alloc_test::LiveBlocks(), 0);
}

TEST_F(MemTest, FreeWithAnotherSizeIsCounted) {
  void* p = nullptr;
  ASSERT_TRUE(TryGetMem(p, 2048));
  // The size differs from the 2048 asked for; the variable still becomes null, and only the
  // counter shows the difference.
  FreeMemAndClear(p, 2078);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(alloc_test::SizeMismatches(), 1);
}

}  // namespace
}  // namespace comms
