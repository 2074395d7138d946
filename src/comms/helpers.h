// Small helpers the kit and the port drivers share: a path fix-up,
// allocation that reports failure instead of stopping the program, and an
// unsigned range test.
#pragma once

#include <cstdint>

#include "platform/short_string.h"

namespace comms {

// The path with a backslash appended, unless it is empty or already ends in
// a backslash or a colon (a bare drive name). Cut at 255 characters.
platform::String255 AddBackslash(const platform::String255& path);

// Allocates size bytes into p. A failed allocation leaves p null and returns
// false; it never stops the program, so every caller tests the result.
bool TryGetMem(void*& p, std::uint16_t size);

// Returns the block at p (of the size it was allocated with) and sets p to
// null; a null p is left alone.
void FreeMemAndClear(void*& p, std::uint16_t size);

// low <= value <= high, as unsigned 16-bit numbers.
bool InRange(std::uint16_t value, std::uint16_t low, std::uint16_t high);

// Test hooks for the allocation routines, so the drivers' out-of-memory
// paths can be driven and their releases checked.
namespace alloc_test {
// After `succeed` more successful TryGetMem calls, the next `fail` calls fail.
void FailAllocations(int succeed, int fail = 1);
// Blocks handed out by TryGetMem and not yet returned by FreeMemAndClear.
int LiveBlocks();
// FreeMemAndClear calls whose size differed from the size allocated.
int SizeMismatches();
// Clears the failure plan and both counters.
void Reset();
}  // namespace alloc_test

}  // namespace comms
