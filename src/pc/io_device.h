// The PC's I/O port space: 16-bit addresses that device models (the UARTs,
// the interrupt controllers) attach to. A read from an address nothing
// decodes gives FFh, as an empty ISA bus does, and a write there goes
// nowhere. The processor's IN and OUT on them are in port_io.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc {

class UartModel;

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

  // The UART this device is, or nullptr: IN and OUT reach a UART's
  // registers without a virtual call (port_io.h).
  UartModel* Uart() const { return uart_; }

 protected:
  IoDevice() = default;
  explicit IoDevice(UartModel* uart) : uart_(uart) {}

 private:
  UartModel* uart_ = nullptr;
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

}  // namespace pc
