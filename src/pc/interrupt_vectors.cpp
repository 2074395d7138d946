/*
 * Keeps the 256 interrupt vectors as 32-bit code addresses and converts the program's routines to
 * such addresses and back. AddressOf enters a routine in a list that only grows, and its index
 * there fixes its address. RoutineAt reverses that arithmetic, and CallInterruptVector relies on
 * it to run what a vector holds.
 */
#include "pc/interrupt_vectors.h"

#include <vector>

namespace pc {

namespace {
// The program's routines get addresses in a code segment of their own,
// 16 bytes apart; the BIOS's handlers sit at distinct F000h addresses.
constexpr CodeAddress kRoutineSegment = 0x0800u << 16;
constexpr CodeAddress kRoutineOffsetBase = 0x0100;
constexpr CodeAddress kRoutineStride = 0x10;
// Gives 4080 routines, the last at offset FFF0h, so an offset never carries into the segment half.
constexpr CodeAddress kMaxRoutines = (0x10000 - kRoutineOffsetBase) / kRoutineStride;
constexpr CodeAddress kBiosHandlerBase = 0xF000E000u;
constexpr int kVectorCount = 256;

std::vector<InterruptRoutine>& Routines() {
  static std::vector<InterruptRoutine> routines;
  return routines;
}

CodeAddress BiosHandler(int vector) {
  return kBiosHandlerBase + static_cast<CodeAddress>(vector) * 4;
}

struct VectorTable {
  CodeAddress entries[kVectorCount];
  VectorTable() { Reset(); }
  void Reset() {
    for (int v = 0; v < kVectorCount; ++v) entries[v] = BiosHandler(v);
  }
};

VectorTable& Table() {
  static VectorTable table;
  return table;
}
}  // namespace

CodeAddress AddressOf(InterruptRoutine routine) {
  if (routine == nullptr) return 0;
  std::vector<InterruptRoutine>& routines = Routines();
  std::size_t i = 0;
  while (i < routines.size() && routines[i] != routine) ++i;
  if (i == routines.size()) {
    if (i >= kMaxRoutines) return 0;  // the segment is full; never reached in practice
    routines.push_back(routine);
  }
  // The third routine, index 2, gets 08000120h.
  return kRoutineSegment + kRoutineOffsetBase + static_cast<CodeAddress>(i) * kRoutineStride;
}

InterruptRoutine RoutineAt(CodeAddress address) {
  if ((address & 0xFFFF0000u) != kRoutineSegment) return nullptr;
  CodeAddress offset = address & 0xFFFFu;
  // The lower bound is tested first because the unsigned subtraction would wrap below it. Offset
  // 0123h fails the stride test.
  if (offset < kRoutineOffsetBase || (offset - kRoutineOffsetBase) % kRoutineStride != 0) {
    return nullptr;
  }
  std::size_t i = (offset - kRoutineOffsetBase) / kRoutineStride;
  const std::vector<InterruptRoutine>& routines = Routines();
  return i < routines.size() ? routines[i] : nullptr;
}

CodeAddress GetInterruptVector(std::uint8_t vector) {
  return Table().entries[vector];
}

void SetInterruptVector(std::uint8_t vector, CodeAddress address) {
  Table().entries[vector] = address;
}

bool CallInterruptVector(std::uint8_t vector) {
  InterruptRoutine routine = RoutineAt(Table().entries[vector]);
  // BIOS addresses end here; DeliverOne answers false by masking the IRQ and ending the interrupt.
  if (routine == nullptr) return false;
  routine();
  return true;
}

void ResetInterruptVectors() {
  // The routine list stays, so addresses given out earlier still resolve.
  Table().Reset();
}

}  // namespace pc
