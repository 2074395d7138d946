// The processor's IN and OUT on the I/O port space (io_device.h). A port a
// UART decodes goes straight to the UART's registers with a direct call;
// a routine that names a UART's registers by their offsets (UartPorts)
// gets each register's own work, inlined where the access is made.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/cpu.h"
#include "pc/io_device.h"
#include "pc/uart_model.h"

namespace pc {

inline std::uint8_t PortIn(std::uint16_t port) {
  IoDevice* d = port_io_detail::devices[port];
  if (d == nullptr) return port_io_detail::kEmptyBus;
  if (UartModel* u = d->Uart()) return u->In(port);  // the model is final: no virtual call
  return d->In(port);
}

inline void PortOut(std::uint16_t port, std::uint8_t value) {
  IoDevice* d = port_io_detail::devices[port];
  if (d == nullptr) return;
  if (UartModel* u = d->Uart()) {
    u->Out(port, value);
  } else {
    d->Out(port, value);
  }
  // A write may have raised an interrupt (a mask opened, IER set): it is
  // taken before the next instruction when the flag allows.
  DeliverInterrupts();
}

// REP OUTSB: data[0..n) to one port, in order; interrupts the writes raise
// are taken after the last one.
inline void PortOutString(std::uint16_t port, const std::uint8_t* data, std::size_t n) {
  IoDevice* d = port_io_detail::devices[port];
  if (d == nullptr || n == 0) return;
  if (UartModel* u = d->Uart()) {
    u->OutString(port, data, n);
  } else {
    d->OutString(port, data, n);
  }
  DeliverInterrupts();
}

namespace port_io_detail {
// The UART whose base is base, when it decodes all eight ports from there.
UartModel* UartDecoding(std::uint16_t base);
}  // namespace port_io_detail

// A UART's registers by their offsets from its base (0..7), as a routine
// that makes a run of accesses to them names them (the UART driver's
// interrupt routine, a start of transmission). The ports are found once,
// when it is made: each access is then the register's own code, inlined
// where it is made, with no look at the port table and no virtual call.
// Meanwhile nothing may attach or detach devices. Ports that are not all
// one UART's go through PortIn and PortOut as any other.
class UartPorts {
 public:
  explicit UartPorts(std::uint16_t base) : base_(base), uart_(port_io_detail::UartDecoding(base)) {}

  [[gnu::always_inline]] std::uint8_t In(std::uint16_t offset) const {
    if (uart_ != nullptr && offset < uart::kRegisterCount) return uart_->ReadRegister(offset);
    return PortIn(Port(offset));
  }
  [[gnu::always_inline]] void Out(std::uint16_t offset, std::uint8_t value) const {
    if (uart_ == nullptr || offset >= uart::kRegisterCount) {
      PortOut(Port(offset), value);
      return;
    }
    uart_->WriteRegister(offset, value);
    DeliverInterrupts();  // as PortOut
  }
  [[gnu::always_inline]] void OutString(std::uint16_t offset, const std::uint8_t* data,
                                        std::size_t n) const {
    if (uart_ == nullptr || offset >= uart::kRegisterCount) {
      PortOutString(Port(offset), data, n);
      return;
    }
    if (n == 0) return;
    uart_->WriteRegisterString(offset, data, n);
    DeliverInterrupts();
  }

 private:
  std::uint16_t Port(std::uint16_t offset) const {
    return static_cast<std::uint16_t>(base_ + offset);
  }
  std::uint16_t base_;
  UartModel* uart_;
};

}  // namespace pc
