#include "comms/helpers.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace comms {

namespace {

// Each block carries its size in front of it, so FreeMemAndClear can tell
// when a caller returns a block with a size other than the one it asked for
// (which would corrupt a heap that trusts the caller's size).
constexpr std::size_t kHeader = alignof(std::max_align_t);

int succeedBeforeFailing = 0;
int failuresPlanned = 0;
int liveBlocks = 0;
int sizeMismatches = 0;

bool NextAllocationFails() {
  if (failuresPlanned == 0) return false;
  if (succeedBeforeFailing > 0) {
    --succeedBeforeFailing;
    return false;
  }
  --failuresPlanned;
  return true;
}

}  // namespace

platform::String255 AddBackslash(const platform::String255& path) {
  if (path.empty()) return path;
  char last = path[path.size() - 1];
  if (last == '\\' || last == ':') return path;
  platform::String255 result = path;
  result += '\\';
  return result;
}

bool TryGetMem(void*& p, std::uint16_t size) {
  p = nullptr;
  if (NextAllocationFails()) return false;
  void* block = std::malloc(kHeader + size);
  if (block == nullptr) return false;
  std::memcpy(block, &size, sizeof size);
  p = static_cast<unsigned char*>(block) + kHeader;
  ++liveBlocks;
  return true;
}

void FreeMemAndClear(void*& p, std::uint16_t size) {
  if (p == nullptr) return;
  void* block = static_cast<unsigned char*>(p) - kHeader;
  std::uint16_t allocated = 0;
  std::memcpy(&allocated, block, sizeof allocated);
  if (allocated != size) ++sizeMismatches;
  std::free(block);
  --liveBlocks;
  p = nullptr;
}

bool InRange(std::uint16_t value, std::uint16_t low, std::uint16_t high) {
  return low <= value && value <= high;
}

namespace alloc_test {

void FailAllocations(int succeed, int fail) {
  succeedBeforeFailing = succeed < 0 ? 0 : succeed;
  failuresPlanned = fail < 0 ? 0 : fail;
}

int LiveBlocks() {
  return liveBlocks;
}

int SizeMismatches() {
  return sizeMismatches;
}

void Reset() {
  succeedBeforeFailing = 0;
  failuresPlanned = 0;
  liveBlocks = 0;
  sizeMismatches = 0;
}

}  // namespace alloc_test

}  // namespace comms
