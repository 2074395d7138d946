// The interrupt vector table: 256 vectors, each holding a code address. A
// routine the program installs is given a code address of its own, so a
// vector can be saved, replaced and put back as a 4-byte value exactly as
// on the PC.
#pragma once

#include <cstdint>

namespace pc {

using InterruptRoutine = void (*)();
using CodeAddress = std::uint32_t;

// The code address of a routine (the same routine always gets the same
// address). 0 is never given out.
CodeAddress AddressOf(InterruptRoutine routine);
// The routine at a code address; nullptr for one no routine has (such as
// the BIOS's own handlers, which the vectors hold at start).
InterruptRoutine RoutineAt(CodeAddress address);

CodeAddress GetInterruptVector(std::uint8_t vector);
void SetInterruptVector(std::uint8_t vector, CodeAddress address);

// Runs the routine a vector points at, if it has one (a hardware interrupt
// being taken). Returns false when the vector holds no routine of ours.
bool CallInterruptVector(std::uint8_t vector);

// Every vector back to its value at start (a distinct BIOS address each).
void ResetInterruptVectors();

}  // namespace pc
