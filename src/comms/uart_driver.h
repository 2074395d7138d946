// The interrupt-driven driver for 8250-family UARTs (8250, 16450, 16550,
// 16550A) on the PC's serial ports.
//
// uart_driver.cpp is the set-up and control half: where a port is, whether
// a UART answers there and of which kind, saving and restoring its state,
// the interrupt controllers, open and close, line format, DTR/RTS, break.
// uart_isr.cpp is the data path: the interrupt routine and its eight
// entries, the receive and transmit rings, and flow control.
//
// InstallUartOps puts both halves into portOps; callers then reach them
// through the port layer's free functions (comms::PortOpen ...). The UART
// versions themselves are in namespace comms::uart.
#pragma once

#include <array>
#include <cstdint>

#include "comms/port_layer.h"

namespace comms {

// --- Where the ports are -----------------------------------------------------

struct PortAddress {
  std::uint16_t base = 0;   // I/O base address
  std::uint8_t irq = 0;     // 0..15
  std::uint8_t vector = 0;  // interrupt vector of that IRQ
};

constexpr int PORT_TABLE_SIZE = 8;

// One entry per port index (0 is COM1); later opens use what is here.
extern std::array<PortAddress, PORT_TABLE_SIZE> PortTable;

// How an open chooses the addresses of indices 2 and 3.
constexpr std::uint8_t COM_ADDRESS_PS2 = 0;    // the PS/2 set
constexpr std::uint8_t COM_ADDRESS_AT = 1;     // the AT set
constexpr std::uint8_t COM_ADDRESS_AUTO = 2;   // PS/2 when IsPs2Machine, else AT
constexpr std::uint8_t COM_ADDRESS_FIXED = 3;  // leave PortTable as it is (PortConfigure)
extern std::uint8_t ComAddressMode;

// PortTable and ComAddressMode back to their values at program start.
void ResetUartDriver();

// --- Installer and the program entry's part ------------------------------------

// Writes the UART operations into all 29 slots of portOps (18 is
// PortReportError, as under every installer). Should the program entry not
// have registered the interrupt routines before CommsInit, it also fills
// the port layer's entry addresses, so PortEnableIrq always has a routine
// to point the vector at.
void InstallUartOps();

// Hands the eight interrupt entry routines to the port layer. The program
// entry calls this before CommsInit, which records their addresses.
void UartRegisterInterruptRoutines();

// The entry routine of interrupt slot k (1..8): serves the port in
// PortRegistry slot k.
UartInterruptEntry UartInterruptEntryFor(int slot);

// --- Internal routines, public for tests ---------------------------------------

// The machine is a PS/2 with Micro Channel (from the BIOS model byte and
// the system-configuration table).
bool IsPs2Machine();

// Both presence tests at base: the unused bits of IER, IIR and MCR read 0
// and IER holds a 0 written to it. IER is left as it was.
bool UartPresent(std::uint16_t base);

// UART type codes.
constexpr std::uint8_t UART_NONE = 0;
constexpr std::uint8_t UART_8250B = 1;   // no scratch register
constexpr std::uint8_t UART_16450 = 2;   // 8250A or 16450: no FIFO
constexpr std::uint8_t UART_16550 = 3;   // FIFO not usable
constexpr std::uint8_t UART_16550A = 4;  // working FIFO
std::uint8_t UartDetect(std::uint16_t base, bool presenceFirst);

// FIFO on with the trigger level nearest below level (1, 4, 8 or 14), or off.
void UartSetFifo(std::uint16_t base, bool enable, std::uint8_t level);

// IER, MCR, LCR, the divisor, the FIFO state (16550A) and the interrupt
// vector of the first PortTable entry at base.
void UartSaveState(std::uint16_t base, UartState& state);
// Writes a saved state back, the vector into every PortTable entry at base.
void UartRestoreState(std::uint16_t base, const UartState& state);

// The interrupt routine's work for one port: services every pending
// condition, then ends the interrupt at the controllers.
void UartServiceInterrupt(PortRecord* port);

// Sends the byte at txTail unless the flow inputs or an XOFF hold it.
// Runs inside the interrupt routine or with interrupts held off.
void UartStartTransmit(PortRecord* port);
// Waits for the holding register to empty and writes ch to it.
void UartSendNow(PortRecord* port, std::uint8_t ch);

// How often UartSendNow and the break polls LSR for the holding register
// (or the transmitter) to empty. A PC UART empties it within a character
// time; here it empties when the connection takes the byte, and each poll
// lets the serial model hand bytes to the system (waiting up to about a
// millisecond for a descriptor that is not writable). A line that has
// taken nothing after that many polls is stuck: the byte is then written
// anyway, as the UART itself would take it, rather than hang the program.
constexpr int UART_THRE_POLLS = 1000;
// Bytes a working 16550A FIFO takes at one transmit interrupt.
constexpr int UART_TX_FIFO_LOAD = 16;

// --- The UART versions of the port operations ----------------------------------

namespace uart {
// Set-up and control (uart_driver.cpp).
void PortOpenFull(PortRecord*& port, std::int8_t index, std::int32_t baud, std::uint8_t parity,
                  std::uint8_t dataBits, std::uint8_t stopBits, std::uint16_t rxSize,
                  std::uint16_t txSize, std::uint16_t options);
void PortOpen(PortRecord*& port, std::int8_t index, std::uint16_t rxSize, std::uint16_t txSize);
void PortClose(PortRecord*& port);
void PortSetLine(PortRecord* port, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                 std::uint8_t stopBits);
void PortGetLine(PortRecord* port, std::int32_t& baud, std::uint8_t& parity, std::uint8_t& dataBits,
                 std::uint8_t& stopBits, bool fromDevice);
void PortSetDtrRts(PortRecord* port, bool dtr, bool rts);
void PortGetDtrRts(PortRecord* port, bool& dtr, bool& rts);
void PortSendBreak(PortRecord* port);
void PortEnableIrq(PortRecord* port, bool installVector);
void PortDisableIrq(PortRecord* port, bool restoreVector);
void PortSaveState(PortRecord* port, UartState& state);
void PortRestoreState(PortRecord* port, const UartState& state);
std::uint8_t PortLineStatus(PortRecord* port);
std::uint8_t PortModemStatus(PortRecord* port);
void PortConfigure(std::int8_t index, std::uint16_t base, std::uint8_t irq, std::uint8_t vector);

// Data path and flow control (uart_isr.cpp).
void PortGetChar(PortRecord* port, std::uint8_t& ch);
void PortPeekChar(PortRecord* port, std::uint8_t& ch, std::uint16_t n);
void PortPutChar(PortRecord* port, std::uint8_t ch);
void PortKickTransmit(PortRecord* port);
bool PortCharReady(PortRecord* port);
bool PortCanSend(PortRecord* port);
void PortSetHardwareFlow(PortRecord* port, bool enable, std::uint16_t stopAt,
                         std::uint16_t resumeAt, std::uint16_t flowOptions);
std::uint8_t PortHardwareFlowState(PortRecord* port);
void PortSetSoftwareFlow(PortRecord* port, bool enable, std::uint16_t stopAt,
                         std::uint16_t resumeAt, std::uint16_t flowOptions);
std::uint8_t PortSoftwareFlowState(PortRecord* port);
void PortSetFlowChars(PortRecord* port, std::uint8_t xon, std::uint8_t xoff, bool releaseHold);
void PortBufferCounts(PortRecord* port, std::uint16_t& rxFree, std::uint16_t& txFree,
                      std::uint16_t& rxUsed, std::uint16_t& txUsed);
void PortFlush(PortRecord* port, bool input, bool output);
// A run of bytes into the transmit ring (port_layer.h's PortPutBlock).
std::size_t PortPutBlock(PortRecord* port, const std::uint8_t* data, std::size_t n);
}  // namespace uart

// Hardware flow options (PortSetHardwareFlow's flowOptions).
constexpr std::uint16_t HW_FLOW_DTR = 0x01;      // DTR throttles the remote
constexpr std::uint16_t HW_FLOW_RTS = 0x02;      // RTS throttles the remote
constexpr std::uint16_t HW_FLOW_DSR = 0x04;      // DSR gates our sending
constexpr std::uint16_t HW_FLOW_CTS = 0x08;      // CTS gates our sending
constexpr std::uint16_t HW_FLOW_DTR_LOW = 0x10;  // DTR is low while the remote may send
constexpr std::uint16_t HW_FLOW_RTS_LOW = 0x20;  // RTS is low while the remote may send
constexpr std::uint16_t HW_FLOW_DSR_LOW = 0x40;  // DSR must be low for us to send
constexpr std::uint16_t HW_FLOW_CTS_LOW = 0x80;  // CTS must be low for us to send

// Software flow options (low byte of PortSetSoftwareFlow's flowOptions).
constexpr std::uint8_t SW_FLOW_SEND = 0x01;  // we send XOFF/XON for our receive buffer
constexpr std::uint8_t SW_FLOW_OBEY = 0x02;  // we obey XOFF/XON from the remote

// Why transmission is held (txHold).
constexpr std::uint8_t TX_NOT_HELD = 0;
constexpr std::uint8_t TX_HELD_BY_INPUTS = 1;
constexpr std::uint8_t TX_HELD_BY_XOFF = 2;

constexpr std::uint8_t DEFAULT_XON = 0x11;
constexpr std::uint8_t DEFAULT_XOFF = 0x13;

// Buffer sizes an open accepts.
constexpr std::uint16_t MIN_PORT_BUFFER = 10;
constexpr std::uint16_t MAX_PORT_BUFFER = 65521;
// The smallest flow-control threshold.
constexpr std::uint16_t MIN_FLOW_THRESHOLD = 10;

}  // namespace comms
