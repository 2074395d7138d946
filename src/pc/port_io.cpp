#include "pc/port_io.h"

#include <vector>

#include "pc/cpu.h"

namespace pc {

namespace {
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
  for (int port = first; port <= last; ++port) port_io_detail::devices[port] = device;
  attachments.push_back(Attachment{first, last, device});
}

void DetachIoDevice(IoDevice* device) {
  if (device == nullptr) return;
  for (const Attachment& a : attachments) {
    if (a.device != device) continue;
    for (int port = a.first; port <= a.last; ++port) {
      IoDevice*& at = port_io_detail::devices[port];
      if (at == device) at = nullptr;
    }
  }
  std::erase_if(attachments, [device](const Attachment& a) { return a.device == device; });
}

UartModel* UartAt(std::uint16_t base) {
  using port_io_detail::devices;
  IoDevice* d = devices[base];
  UartModel* u = d != nullptr ? d->Uart() : nullptr;
  if (u == nullptr || u->Base() != base) return nullptr;
  for (int k = 1; k < uart::kRegisterCount; ++k) {
    if (devices[static_cast<std::uint16_t>(base + k)] != d) return nullptr;  // taken over since
  }
  return u;
}

}  // namespace pc
