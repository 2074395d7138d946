#include "pc/port_io.h"

#include <vector>

#include "pc/cpu.h"

namespace pc {

namespace {
constexpr int kPortCount = 0x10000;
constexpr std::uint8_t kEmptyBus = 0xFF;
// One entry per address: the device that decodes it.
IoDevice* devices[kPortCount] = {};
// Each attach as it was made: a detach clears the ranges its device was
// attached at (where it still decodes them), not the whole table.
struct Attachment {
  std::uint16_t first;
  std::uint16_t last;
  IoDevice* device;
};
std::vector<Attachment> attachments;
}  // namespace

void AttachIoDevice(std::uint16_t first, std::uint16_t last, IoDevice* device) {
  if (first > last) return;
  for (int port = first; port <= last; ++port) devices[port] = device;
  attachments.push_back(Attachment{first, last, device});
}

void DetachIoDevice(IoDevice* device) {
  if (device == nullptr) return;
  for (const Attachment& a : attachments) {
    if (a.device != device) continue;
    for (int port = a.first; port <= a.last; ++port) {
      if (devices[port] == device) devices[port] = nullptr;
    }
  }
  std::erase_if(attachments, [device](const Attachment& a) { return a.device == device; });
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
