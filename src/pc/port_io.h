// The PC's I/O port space: IN and OUT on 16-bit addresses. Device models
// (the UARTs, the interrupt controllers) attach to the addresses they
// decode; a read from an address nothing decodes gives FFh, as an empty
// ISA bus does, and a write there goes nowhere.
#pragma once

#include <cstdint>

namespace pc {

class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual std::uint8_t In(std::uint16_t port) = 0;
  virtual void Out(std::uint16_t port, std::uint8_t value) = 0;
};

// Attaches a device to the ports first..last (inclusive). A later attach
// of the same addresses takes them over.
void AttachIoDevice(std::uint16_t first, std::uint16_t last, IoDevice* device);
// Detaches a device from every address it held.
void DetachIoDevice(IoDevice* device);

std::uint8_t PortIn(std::uint16_t port);
void PortOut(std::uint16_t port, std::uint8_t value);

}  // namespace pc
