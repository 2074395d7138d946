// The PC's serial hardware as a whole: the two interrupt controllers and
// a UART for each of COM1..COM8 at the AT addresses, each on the
// connection ConnectionForCom(n) gives, made when a program first touches
// the port.
//
//   COM1 3F8h IRQ 4   COM2 2F8h IRQ 3   COM3 3E8h IRQ 4   COM4 2E8h IRQ 3
//   COM5 4220h IRQ 3  COM6 4228h IRQ 3  COM7 5220h IRQ 3  COM8 5228h IRQ 3
//
// UARTs sharing an IRQ drive it together (the line is high while any of
// them drives it); as on an ISA bus only one with OUT2 raised should use
// it at a time.
//
// The connections are served without a thread, at the points where an
// interrupt may be delivered: the installed deliverer first moves bytes
// between every UART and its connection (no system calls) and then runs
// the interrupts that are pending; the platform's wait hook pumps the
// connections through the system. A connection puts its own read
// descriptor into the waits (a caller's byte or hang-up wakes them); the
// hook adds its write descriptor while output is pending, and ends the
// wait at once when it took bytes in.
//
// MCHURCH_UART_TYPE chooses the kind of UART: 8250, 16450, 16550 or 16550A
// (the default).
//
// The program finds a 16550A as a BBS that used it leaves it: its FIFOs on
// with the receive trigger at 14 (the driver keeps that state and puts it
// back at close). Then the transmit FIFO takes a load of bytes at each
// transmit interrupt. The plain 16550 (whose FIFO does not work), the 16450
// and the 8250 are found with no FIFO in use. The test bench finds every
// UART as it powers up, FIFOs off, unless a test turns them on.
#pragma once

#include <cstdint>
#include <memory>

#include "line/connection.h"
#include "line/memory_connection.h"
#include "pc/uart_model.h"

namespace pc {

struct ComAddress {
  std::uint16_t base;
  int irq;
};
// The AT address and IRQ of COM port n (1..8).
ComAddress ComPortAddress(int comNumber);

constexpr UartType kDefaultUartType = UartType::k16550A;
// MCHURCH_UART_TYPE, or the default when it is unset. False (with the
// default in type) when it names no UART type.
bool UartTypeFromEnvironment(UartType& type);

// How the UARTs are found at the program's first access.
enum class HandOver {
  kAsLeftByBbs,  // a 16550A's FIFOs on, trigger 14
  kPowerUp,      // FIFOs off
};

// Installs the controllers and eight UARTs of the given type, the
// deliverer and the wait hook (chained to the one installed before). A
// second install replaces the first.
void InstallSerialHardware(UartType type, HandOver handOver = HandOver::kAsLeftByBbs);
// Flushes and closes the lines (waiting up to flushMs for pending output),
// removes the UARTs, the controllers, the deliverer and the wait hook.
void RemoveSerialHardware(int flushMs = 0);
bool SerialHardwareInstalled();
// The UART of COM port n (1..8); nullptr when not installed.
UartModel* SerialPort(int comNumber);

// Pumps every opened connection, moves bytes and carrier into the UARTs,
// updates the wait descriptors and delivers the interrupts that result.
// This is the wait hook; the program may call it at any time.
void PumpSerialHardware();
// Hands the lines' pending output to the system, waiting up to timeoutMs.
void FlushSerialHardware(int timeoutMs);

// For tests: the serial hardware (each UART as it powers up) with COM1..COM8
// on MemoryConnections the test plays the caller on, fresh controllers and
// vector table, and the interrupt flag set. Everything is undone when the
// bench goes.
class SerialTestBench {
 public:
  explicit SerialTestBench(UartType type = kDefaultUartType);
  ~SerialTestBench();
  SerialTestBench(const SerialTestBench&) = delete;
  SerialTestBench& operator=(const SerialTestBench&) = delete;

  UartModel& Uart(int comNumber = 1) { return *SerialPort(comNumber); }
  // The caller's side of COM port n. Settings such as openSucceeds and
  // initialBaud take effect when the port is first touched.
  line::MemoryConnection& Caller(int comNumber = 1) { return *callers_[comNumber - 1]; }

 private:
  std::unique_ptr<line::MemoryConnection> made_[8];
  line::MemoryConnection* callers_[8] = {};
  line::ConnectionFactory previousFactory_;
};

}  // namespace pc
