#include "pc/port_io.h"

#include <algorithm>

#include "pc/cpu.h"

namespace pc {

namespace {
constexpr int kPortCount = 0x10000;
constexpr std::uint8_t kEmptyBus = 0xFF;
// One entry per address: the device that decodes it.
IoDevice* devices[kPortCount] = {};
// The addresses any device was ever attached at lie in [lowest, highest]:
// a detach looks there, not through the whole table.
int lowest = kPortCount;
int highest = -1;
}  // namespace

void AttachIoDevice(std::uint16_t first, std::uint16_t last, IoDevice* device) {
  for (int port = first; port <= last; ++port) devices[port] = device;
  if (first <= last) {
    lowest = std::min<int>(lowest, first);
    highest = std::max<int>(highest, last);
  }
}

void DetachIoDevice(IoDevice* device) {
  if (device == nullptr) return;
  for (int port = lowest; port <= highest; ++port) {
    if (devices[port] == device) devices[port] = nullptr;
  }
}

std::uint8_t PortIn(std::uint16_t port) {
  IoDevice* d = devices[port];
  return d ? d->In(port) : kEmptyBus;
}

void PortOut(std::uint16_t port, std::uint8_t value) {
  IoDevice* d = devices[port];
  if (d == nullptr) return;
  d->Out(port, value);
  // A write may have raised an interrupt (a mask opened, IER set): it is
  // taken before the next instruction when the flag allows.
  DeliverInterrupts();
}

void PortOutString(std::uint16_t port, const std::uint8_t* data, std::size_t n) {
  IoDevice* d = devices[port];
  if (d == nullptr || n == 0) return;
  d->OutString(port, data, n);
  DeliverInterrupts();
}

}  // namespace pc
