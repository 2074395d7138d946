// The PC's I/O port space: IN and OUT on 16-bit addresses. Device models
// (the UARTs, the interrupt controllers) attach to the addresses they
// decode; a read from an address nothing decodes gives FFh, as an empty
// ISA bus does, and a write there goes nowhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/cpu.h"

namespace pc {

class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual std::uint8_t In(std::uint16_t port) = 0;
  virtual void Out(std::uint16_t port, std::uint8_t value) = 0;
  // n bytes written one after another to the same port (the processor's
  // string output, REP OUTSB). A device may take them together when that
  // ends as n single writes would; by default they are n single writes.
  virtual void OutString(std::uint16_t port, const std::uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) Out(port, data[i]);
  }
};

// Attaches a device to the ports first..last (inclusive). A later attach
// of the same addresses takes them over.
void AttachIoDevice(std::uint16_t first, std::uint16_t last, IoDevice* device);
// Detaches a device from every address it held.
void DetachIoDevice(IoDevice* device);

namespace port_io_detail {
constexpr int kPortCount = 0x10000;
constexpr std::uint8_t kEmptyBus = 0xFF;
// One entry per address: the device that decodes it. Here so that IN and
// OUT, the commonest calls of the serial model, cost no call of their own;
// only AttachIoDevice and DetachIoDevice change it.
inline IoDevice* devices[kPortCount] = {};
}  // namespace port_io_detail

inline std::uint8_t PortIn(std::uint16_t port) {
  IoDevice* d = port_io_detail::devices[port];
  return d ? d->In(port) : port_io_detail::kEmptyBus;
}

inline void PortOut(std::uint16_t port, std::uint8_t value) {
  IoDevice* d = port_io_detail::devices[port];
  if (d == nullptr) return;
  d->Out(port, value);
  // A write may have raised an interrupt (a mask opened, IER set): it is
  // taken before the next instruction when the flag allows.
  DeliverInterrupts();
}

// REP OUTSB: data[0..n) to one port, in order; interrupts the writes raise
// are taken after the last one.
inline void PortOutString(std::uint16_t port, const std::uint8_t* data, std::size_t n) {
  IoDevice* d = port_io_detail::devices[port];
  if (d == nullptr || n == 0) return;
  d->OutString(port, data, n);
  DeliverInterrupts();
}

}  // namespace pc
