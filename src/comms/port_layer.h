// The port layer: the one door through which the rest of the program talks
// to a serial line. A table of operations that a driver fills, a record per
// open port, one result word, and a registry of open ports closed at exit.
#pragma once

#include <cstdint>

namespace comms {

// The 12-byte saved state of a UART: registers and the interrupt vector.
struct UartState {
  std::uint8_t reserved0 = 0;
  std::uint8_t ier = 0;
  std::uint8_t mcr = 0;
  std::uint8_t lcr = 0;
  std::uint8_t divisorLow = 0;
  std::uint8_t divisorHigh = 0;
  std::uint8_t fifoState = 0;
  std::uint8_t reserved7 = 0;
  std::uint32_t vector = 0;  // the saved interrupt vector
};
static_assert(sizeof(UartState) == 12);

struct PortRecord;

// The layer's result word: 0 after success, a code after a failure.
extern std::uint16_t PortError;

// The shape of the put-char slot: (port, character).
using PortPutCharProc = void (*)(PortRecord* port, std::uint8_t ch);

// Where the local ANSI emulator sends its device-status answers. Holds the
// not-open put-char from program start.
extern PortPutCharProc PortReplyPutChar;

}  // namespace comms
