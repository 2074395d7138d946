// The processor's IN and OUT on the I/O port space (io_device.h). A port a
// UART decodes goes straight to the UART's registers with a direct call;
// a routine that names a UART's registers by their offsets
// (UartRegisters) gets each register's own work, inlined where the access
// is made.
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

// The UART whose base is base, when it decodes all eight ports from there;
// nullptr otherwise.
UartModel* UartAt(std::uint16_t base);

// A UART's registers by their offsets from its base (0..7), for a routine
// that makes a run of accesses to them (the UART driver's interrupt
// routine, a start of transmission): the UART is found once (UartAt), and
// each access is then the register's own code, inlined where it is made,
// with no look at the port table and no virtual call. Meanwhile nothing
// may attach or detach devices.
//
// Only for a run that cannot take an interrupt (the interrupt flag is
// clear: inside the interrupt routine, or in a section that holds them
// off) on a UART whose line is opened (UsableFor): a write's delivery
// point then delivers nothing, and no access can be the first, so the
// accesses make neither look. A run that reads IIR ends with
// UartModel::EndRun, which tells the controllers what the interrupt
// output did last. Elsewhere BusRegisters, as PortIn and PortOut do.
class UartRegisters {
 public:
  explicit UartRegisters(UartModel& uart) : uart_(&uart) {}
  static bool UsableFor(const UartModel& uart) { return !InterruptsEnabled() && uart.LineOpened(); }

  [[gnu::always_inline]] std::uint8_t In(std::uint16_t offset) const {
    if (offset < uart::kRegisterCount) return uart_->ReadRunRegister(offset);
    return PortIn(Port(offset));
  }
  [[gnu::always_inline]] void Out(std::uint16_t offset, std::uint8_t value) const {
    if (offset >= uart::kRegisterCount) {
      PortOut(Port(offset), value);
      return;
    }
    uart_->WriteRunRegister(offset, value);
  }
  [[gnu::always_inline]] void OutString(std::uint16_t offset, const std::uint8_t* data,
                                        std::size_t n) const {
    if (offset >= uart::kRegisterCount) {
      PortOutString(Port(offset), data, n);
      return;
    }
    if (n == 0) return;
    uart_->WriteRegisterString(offset, data, n);
  }

 private:
  std::uint16_t Port(std::uint16_t offset) const {
    return static_cast<std::uint16_t>(uart_->Base() + offset);
  }
  UartModel* uart_;
};

// The same offsets from a base on the bus, whatever decodes them: for a
// routine written for either, where the ports are not one UART's.
class BusRegisters {
 public:
  explicit BusRegisters(std::uint16_t base) : base_(base) {}
  std::uint8_t In(std::uint16_t offset) const { return PortIn(Port(offset)); }
  void Out(std::uint16_t offset, std::uint8_t value) const { PortOut(Port(offset), value); }
  void OutString(std::uint16_t offset, const std::uint8_t* data, std::size_t n) const {
    PortOutString(Port(offset), data, n);
  }

 private:
  std::uint16_t Port(std::uint16_t offset) const {
    return static_cast<std::uint16_t>(base_ + offset);
  }
  std::uint16_t base_;
};

}  // namespace pc
