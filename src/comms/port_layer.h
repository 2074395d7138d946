// The port layer: the one door through which the rest of the program talks
// to a serial line. A table of operations that a driver fills, a record per
// open port, one result word, and a registry of open ports closed at exit.
//
// Callers never call a driver directly: they call the free functions below
// (comms::PortPutChar(port, ch) and so on), each of which goes through its
// slot of portOps. Until a driver is installed the table holds the not-open
// operations, so every call is defined at all times.
#pragma once

#include <cstddef>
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

// ---------------------------------------------------------------------------
// Result codes left in PortError. The 129xx and 189xx codes are base codes
// plus PORT_REPORT_OFFSET, the form in which drivers pass data and argument
// conditions to PortReportError.

constexpr std::uint16_t PORT_OK = 0;                    // success
constexpr std::uint16_t PORT_NO_MEMORY = 8;             // no memory for the record or a buffer
constexpr std::uint16_t PORT_NO_SLOT = 2900;            // no free registry or interrupt slot
constexpr std::uint16_t PORT_NO_CHAR = 2922;            // no received byte waiting (final value)
constexpr std::uint16_t PORT_NO_FOSSIL = 2950;          // FOSSIL driver not present
constexpr std::uint16_t PORT_FOSSIL_NO_ANSWER = 8900;   // FOSSIL ignored the line-setting call
constexpr std::uint16_t PORT_BAD_ARGUMENT = 8901;       // port index above 7 or bad buffer size
constexpr std::uint16_t PORT_FOSSIL_BAD_BAUD = 8903;    // baud rate has no FOSSIL code
constexpr std::uint16_t PORT_FOSSIL_BAD_FLOW = 8904;    // FOSSIL: only RTS/CTS hardware flow
constexpr std::uint16_t PORT_NOT_OPEN = 8905;           // no driver installed in the slot
constexpr std::uint16_t PORT_NO_UART = 8906;            // no UART answers at the address
constexpr std::uint16_t PORT_FOSSIL_BAD_PARITY = 8907;  // FOSSIL: parity other than N, O, E
constexpr std::uint16_t PORT_RX_OVERRUN = 12901;        // overrun error on received data
constexpr std::uint16_t PORT_RX_PARITY = 12902;         // parity error on received data
constexpr std::uint16_t PORT_RX_FRAMING = 12903;        // framing error on received data
constexpr std::uint16_t PORT_BUFFER_FULL = 12921;       // received bytes lost, or no room to send
constexpr std::uint16_t PORT_NO_CHAR_REPORTED = 12922;  // no received byte waiting (as reported)
constexpr std::uint16_t PORT_FOSSIL_RX_ERROR = 12923;   // FOSSIL flagged the received byte
constexpr std::uint16_t PORT_BAD_FLOW_THRESHOLDS = 18901;  // flow thresholds out of range
constexpr std::uint16_t PORT_BAD_BAUD = 18903;             // baud rate outside 110..115200
constexpr std::uint16_t PORT_NO_FLOW_OPTIONS = 18904;      // hardware flow enabled with options 0
constexpr std::uint16_t PORT_NOT_SUPPORTED = 18911;        // not offered by the FOSSIL driver

constexpr std::uint16_t PORT_REPORT_OFFSET = 10000;  // base code + this = reported code

// ---------------------------------------------------------------------------
// The options word of a port. Every open starts from DefaultPortOptions; a
// FOSSIL open adds FossilExtraOptions.

using PortOptions = std::uint16_t;

constexpr PortOptions DefaultPortOptions = 0x0077;
constexpr PortOptions FossilExtraOptions = 0xA000;
// Bits PortClearOptions never clears.
constexpr PortOptions ProtectedOptionBits = 0x1000;

constexpr PortOptions OPTION_RESTORE_ON_CLOSE = 0x0010;       // UART close writes savedState back
constexpr PortOptions OPTION_DROP_OUTPUTS_ON_CLOSE = 0x0020;  // UART close drops DTR and RTS
constexpr PortOptions OPTION_RAISE_DTR_RTS = 0x0040;          // UART full open raises DTR and RTS
constexpr PortOptions OPTION_SECOND_PIC = 0x1000;             // UART IRQ on the second controller
constexpr PortOptions OPTION_FOSSIL_TX_WAIT = 0x2000;         // FOSSIL put-char waits for room
constexpr PortOptions OPTION_FOSSIL_EXACT_TX_FREE = 0x4000;   // FOSSIL exact free output space
constexpr PortOptions OPTION_FOSSIL_ONE_BYTE_EMPTY =
    0x8000;  // FOSSIL: one byte left counts as empty

// Flow state codes (PortHardwareFlowState, PortSoftwareFlowState).
constexpr std::uint8_t FLOW_OFF = 0;
constexpr std::uint8_t FLOW_ON = 1;              // on, nothing held
constexpr std::uint8_t FLOW_SEND_HELD = 2;       // our sending is held by the remote
constexpr std::uint8_t FLOW_HOLDING_REMOTE = 3;  // we are holding the remote
constexpr std::uint8_t FLOW_BOTH_HELD = 4;

// Parity codes.
constexpr std::uint8_t PARITY_NONE = 0;
constexpr std::uint8_t PARITY_ODD = 1;
constexpr std::uint8_t PARITY_EVEN = 2;
constexpr std::uint8_t PARITY_MARK = 3;
constexpr std::uint8_t PARITY_SPACE = 4;

// Modem status bit for carrier detect (standard 8250 MSR layout).
constexpr std::uint8_t MODEM_STATUS_CARRIER = 0x80;

// ---------------------------------------------------------------------------
// One open port. The record belongs to the layer from open to close; the
// caller owns only the variable that refers to it. Drivers allocate it with
// TryGetMem and construct it in place (new (mem) PortRecord{}), so every
// field starts at zero or empty before the open sets its own values.

struct PortRecord {
  std::uint16_t baseAddress = 0;  // UART I/O base address
  PortOptions options = 0;
  std::uint16_t rxSize = 0;      // receive buffer size (FOSSIL: 0xFFFF)
  std::uint16_t rxCount = 0;     // bytes waiting in the receive buffer
  std::uint16_t txSize = 0;      // transmit buffer size (FOSSIL: 0xFFFF)
  std::uint16_t txCount = 0;     // bytes queued for sending
  std::uint16_t rxOverflow = 0;  // bytes dropped on a full receive buffer, since reported
  std::uint16_t swStopAt = 0;    // send XOFF when rxCount reaches this
  std::uint16_t swResumeAt = 0;  // send XON when rxCount falls below this
  std::uint16_t hwStopAt = 0;    // drop the flow outputs when rxCount reaches this
  std::uint16_t hwResumeAt = 0;  // raise them again when rxCount falls below this
  std::int32_t baud = 0;         // baud rate as last set or read

  // Receive ring: start, next write (interrupt side), next read, one past end.
  std::uint8_t* rxBuffer = nullptr;
  std::uint8_t* rxHead = nullptr;
  std::uint8_t* rxTail = nullptr;
  std::uint8_t* rxEnd = nullptr;
  // Transmit ring: start, next write (caller side), next send, one past end.
  std::uint8_t* txBuffer = nullptr;
  std::uint8_t* txHead = nullptr;
  std::uint8_t* txTail = nullptr;
  std::uint8_t* txEnd = nullptr;

  std::uint8_t* extraBuffer = nullptr;  // optional second buffer; unused, empty at open
  std::uint32_t extraWords[2] = {};     // cleared at open; unused

  std::int8_t portIndex = 0;      // 0 is COM1
  std::uint8_t vector = 0;        // interrupt vector number of the port's IRQ
  std::uint8_t irq = 0;           // IRQ 0..15
  std::uint8_t ierShadow = 0;     // last value written to IER
  std::uint8_t registrySlot = 0;  // this port's slot in PortRegistry, 1..36
  std::uint8_t isrSlot = 0;       // UART interrupt entry slot, 1..8
  std::uint8_t modemStatus = 0;   // MSR as last seen; change bits accumulate
  std::uint8_t mcrShadow = 0;     // last value written to MCR (DTR 0x01, RTS 0x02)
  std::uint8_t lineStatus = 0;    // LSR bits accumulated since last cleared
  std::uint8_t lcrShadow = 0;     // line control value
  std::uint8_t swFlow = 0;        // 0x01 we send XOFF/XON, 0x02 we obey them
  bool txHeldByXoff = false;      // the remote sent XOFF and no XON yet
  bool xoffSent = false;          // we sent XOFF and no XON yet
  std::uint8_t xonChar = 0;
  std::uint8_t xoffChar = 0;
  bool breakSeen = false;
  bool txIdle = false;            // no queued byte is in flight
  bool txBuffered = false;        // output goes through the transmit ring
  bool txIrqArmed = false;        // the transmit-empty interrupt is enabled
  bool isUart = false;            // UART port (true) or FOSSIL port (false)
  bool extraBufferOwned = false;  // extraBuffer is released at close
  bool skipIerToggle = false;     // the interrupt routine leaves IER alone on exit
  std::uint8_t parity = 0;        // parity code 0..4
  std::uint8_t dataBits = 0;      // 5..8
  std::uint8_t stopBits = 0;      // 1..2
  std::uint8_t lastRxByte = 0;    // byte in the hands of the interrupt routine
  std::uint8_t txHold = 0;        // 0 not held, 1 by the flow inputs, 2 by XOFF
  std::uint8_t hwInLevels = 0;    // required levels of the gating MSR bits
  std::uint8_t hwInMask = 0;      // MSR bits that gate sending (CTS 0x10, DSR 0x20)
  std::uint8_t hwOutLevels = 0;   // MCR levels while the remote may send
  std::uint8_t hwOutMask = 0;     // MCR bits that throttle the remote (DTR, RTS)
  bool rxHeld = false;            // we have turned the flow outputs off
  std::uint8_t spareFlag1 = 0;    // cleared at UART open; unused
  bool errorCodesModulo = false;  // PortReportError keeps the code modulo 10000
  std::uint8_t spareFlag2 = 0;    // cleared at open; unused

  void (*closeProc)(PortRecord*& port) = nullptr;  // the driver's PortClose
  // Called by PortReportError with errorHookData and the code by reference.
  void (*errorHook)(void* data, std::uint16_t& code) = nullptr;
  void* errorHookData = nullptr;
  bool (*idlePoll)() = nullptr;  // set at open; nothing calls it
  UartState savedState{};        // the UART as found at open
};

// ---------------------------------------------------------------------------
// The table of the 29 port operations, in slot order. A driver's installer
// writes its operations into the slots; the free functions of the same names
// below call through them.

struct PortOps {
  /* 0 */ void (*PortOpenFull)(PortRecord*& port, std::int8_t index, std::int32_t baud,
                               std::uint8_t parity, std::uint8_t dataBits, std::uint8_t stopBits,
                               std::uint16_t rxSize, std::uint16_t txSize, std::uint16_t options);
  /* 1 */ void (*PortOpen)(PortRecord*& port, std::int8_t index, std::uint16_t rxSize,
                           std::uint16_t txSize);
  /* 2 */ void (*PortClose)(PortRecord*& port);
  /* 3 */ void (*PortSetLine)(PortRecord* port, std::int32_t baud, std::uint8_t parity,
                              std::uint8_t dataBits, std::uint8_t stopBits);
  /* 4 */ void (*PortGetLine)(PortRecord* port, std::int32_t& baud, std::uint8_t& parity,
                              std::uint8_t& dataBits, std::uint8_t& stopBits, bool fromDevice);
  /* 5 */ void (*PortSetDtrRts)(PortRecord* port, bool dtr, bool rts);
  /* 6 */ void (*PortGetDtrRts)(PortRecord* port, bool& dtr, bool& rts);
  /* 7 */ void (*PortGetChar)(PortRecord* port, std::uint8_t& ch);
  /* 8 */ void (*PortPeekChar)(PortRecord* port, std::uint8_t& ch, std::uint16_t n);
  /* 9 */ void (*PortPutChar)(PortRecord* port, std::uint8_t ch);
  /* 10 */ void (*PortKickTransmit)(PortRecord* port);
  /* 11 */ bool (*PortCharReady)(PortRecord* port);
  /* 12 */ bool (*PortCanSend)(PortRecord* port);
  /* 13 */ void (*PortSendBreak)(PortRecord* port);
  /* 14 */ void (*PortEnableIrq)(PortRecord* port, bool installVector);
  /* 15 */ void (*PortDisableIrq)(PortRecord* port, bool restoreVector);
  /* 16 */ void (*PortSaveState)(PortRecord* port, UartState& state);
  /* 17 */ void (*PortRestoreState)(PortRecord* port, const UartState& state);
  /* 18 */ void (*PortReportError)(PortRecord* port, std::uint16_t code);
  /* 19 */ std::uint8_t (*PortLineStatus)(PortRecord* port);
  /* 20 */ std::uint8_t (*PortModemStatus)(PortRecord* port);
  /* 21 */ void (*PortSetHardwareFlow)(PortRecord* port, bool enable, std::uint16_t stopAt,
                                       std::uint16_t resumeAt, std::uint16_t flowOptions);
  /* 22 */ std::uint8_t (*PortHardwareFlowState)(PortRecord* port);
  /* 23 */ void (*PortSetSoftwareFlow)(PortRecord* port, bool enable, std::uint16_t stopAt,
                                       std::uint16_t resumeAt, std::uint16_t flowOptions);
  /* 24 */ std::uint8_t (*PortSoftwareFlowState)(PortRecord* port);
  /* 25 */ void (*PortSetFlowChars)(PortRecord* port, std::uint8_t xon, std::uint8_t xoff,
                                    bool releaseHold);
  /* 26 */ void (*PortBufferCounts)(PortRecord* port, std::uint16_t& rxFree, std::uint16_t& txFree,
                                    std::uint16_t& rxUsed, std::uint16_t& txUsed);
  /* 27 */ void (*PortFlush)(PortRecord* port, bool input, bool output);
  /* 28 */ void (*PortConfigure)(std::int8_t index, std::uint16_t base, std::uint8_t irq,
                                 std::uint8_t vector);
};
static_assert(sizeof(PortOps) == 29 * sizeof(void (*)()));

// The one table of the program.
extern PortOps portOps;

// The layer's result word: 0 after success, a code after a failure.
extern std::uint16_t PortError;

// The shape of the put-char slot: (port, character).
using PortPutCharProc = void (*)(PortRecord* port, std::uint8_t ch);

// Where the local ANSI emulator sends its device-status answers. Holds the
// not-open put-char from program start.
extern PortPutCharProc PortReplyPutChar;

// ---------------------------------------------------------------------------
// The operations, each through its slot of portOps.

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
void PortGetChar(PortRecord* port, std::uint8_t& ch);
void PortPeekChar(PortRecord* port, std::uint8_t& ch, std::uint16_t n);
void PortPutChar(PortRecord* port, std::uint8_t ch);
void PortKickTransmit(PortRecord* port);
bool PortCharReady(PortRecord* port);
bool PortCanSend(PortRecord* port);
void PortSendBreak(PortRecord* port);
void PortEnableIrq(PortRecord* port, bool installVector);
void PortDisableIrq(PortRecord* port, bool restoreVector);
void PortSaveState(PortRecord* port, UartState& state);
void PortRestoreState(PortRecord* port, const UartState& state);
std::uint8_t PortLineStatus(PortRecord* port);
std::uint8_t PortModemStatus(PortRecord* port);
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
void PortConfigure(std::int8_t index, std::uint16_t base, std::uint8_t irq, std::uint8_t vector);

// The error report every installer puts into slot 18, so this function is
// what the slot always holds. Sets PortError to the code, lets the port's
// errorHook see (and change its own copy of) the code, and keeps only the
// code modulo 10000 when the port asks for it. A null port only sets
// PortError.
void PortReportError(PortRecord* port, std::uint16_t code);

// The not-open operations: each sets PortError to PORT_NOT_OPEN and does
// nothing else; those with a result return 0 (false).
namespace not_open {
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
void PortGetChar(PortRecord* port, std::uint8_t& ch);
void PortPeekChar(PortRecord* port, std::uint8_t& ch, std::uint16_t n);
void PortPutChar(PortRecord* port, std::uint8_t ch);
void PortKickTransmit(PortRecord* port);
bool PortCharReady(PortRecord* port);
bool PortCanSend(PortRecord* port);
void PortSendBreak(PortRecord* port);
void PortEnableIrq(PortRecord* port, bool installVector);
void PortDisableIrq(PortRecord* port, bool restoreVector);
void PortSaveState(PortRecord* port, UartState& state);
void PortRestoreState(PortRecord* port, const UartState& state);
std::uint8_t PortLineStatus(PortRecord* port);
std::uint8_t PortModemStatus(PortRecord* port);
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
void PortConfigure(std::int8_t index, std::uint16_t base, std::uint8_t irq, std::uint8_t vector);
}  // namespace not_open

// Puts the not-open operations into every slot, and PortReportError into 18.
void InstallNotOpenOps();

// ---------------------------------------------------------------------------
// Output in blocks, beside the table. PortPutBlock hands a run of bytes to
// the driver at once and returns how many it took: the same bytes, in the
// same order, as that many PortPutChar calls that each found PortCanSend
// true, stopping where the next would have found no room (or at a failed
// put, with PortError set). A driver offers its block write together with
// its put-char (SetPortBlockWriter, at install); it is used only while that
// put-char is in slot 9. Otherwise (another driver, a test's) the run goes
// byte by byte through PortCanSend and PortPutChar, as PortPutBytes does.

using PortPutBlockProc = std::size_t (*)(PortRecord* port, const std::uint8_t* data, std::size_t n);
void SetPortBlockWriter(PortPutCharProc putChar, PortPutBlockProc putBlock);
std::size_t PortPutBlock(PortRecord* port, const std::uint8_t* data, std::size_t n);
// The byte-by-byte form: PortCanSend, then PortPutChar, for each byte.
std::size_t PortPutBytes(PortRecord* port, const std::uint8_t* data, std::size_t n);

// ---------------------------------------------------------------------------
// Routines built on the table and the record.

// options := options AND NOT (mask AND NOT ProtectedOptionBits).
void PortClearOptions(PortRecord* port, PortOptions mask);
// True when every bit of mask is set in options.
bool PortHasOptions(PortRecord* port, PortOptions mask);
void PortFlushInput(PortRecord* port);
void PortFlushOutput(PortRecord* port);
// Refreshes modemStatus from PortModemStatus, returns it, and keeps only the
// keepMask bits in the record, all with interrupts held off so that a change
// bit the interrupt routine sets meanwhile is neither lost nor missed.
std::uint8_t PortModemStatusAndClear(PortRecord* port, std::uint8_t keepMask);
// Carrier detect (bit 0x80 of PortModemStatus), read without holding
// interrupts off; leaves the change bits as they are. Pending interrupts
// are delivered after the read.
bool PortCarrier(PortRecord* port);

// ---------------------------------------------------------------------------
// The registry of open ports and the UART interrupt slots.

constexpr int PORT_REGISTRY_SLOTS = 36;
constexpr int UART_ISR_SLOTS = 8;
constexpr std::uint8_t FIRST_UART_REGISTRY_SLOT = 1;
constexpr std::uint8_t FIRST_FOSSIL_REGISTRY_SLOT = 9;

// Slots 1..36 (element 0 is never used and stays empty). Each is empty or
// refers to an open port.
extern PortRecord* PortRegistry[PORT_REGISTRY_SLOTS + 1];
// Interrupt entry slots 1..8 in use (element 0 unused).
extern bool IsrSlotUsed[UART_ISR_SLOTS + 1];

// Stores port in the lowest free registry slot counting from 1 (UART) or
// from 9 (FOSSIL) and sets its registrySlot. Returns the slot, or 0 when
// none is free (the port is left unregistered).
std::uint8_t TakeUartRegistrySlot(PortRecord* port);
std::uint8_t TakeFossilRegistrySlot(PortRecord* port);
// Claims the lowest free interrupt slot 1..8 and sets the port's isrSlot.
// Returns it, or 0 when all are taken. For a UART port this equals its
// registry slot, since slots 1..8 of the registry only hold UART ports.
std::uint8_t TakeIsrSlot(PortRecord* port);
// Empty a slot; numbers outside the range (0 included) are ignored.
void ReleaseRegistrySlot(std::uint8_t slot);
void ReleaseIsrSlot(std::uint8_t slot);

// The UART interrupt entry routines, one per interrupt slot; the routine of
// slot k serves the port in registry slot k.
using UartInterruptEntry = void (*)();
// Entry addresses for slots 1..8 (element 0 unused), filled by CommsInit
// from the routines given to SetUartInterruptRoutines; null until then.
extern UartInterruptEntry UartInterruptEntries[UART_ISR_SLOTS + 1];
// Hands the comms unit the interrupt routines for slots 1..8 (routines[0]
// serves slot 1). The interrupt routine's unit calls this once before
// CommsInit; CommsInit copies them into UartInterruptEntries.
void SetUartInterruptRoutines(const UartInterruptEntry (&routines)[UART_ISR_SLOTS]);

// Exit handler: puts back the handler that was current when it was chained
// in, then closes every registered port through its closeProc, passing the
// registry slot itself as the port variable so that the slot ends empty.
void ClosePortsAtExit();

// The comms unit's start-up: fills the interrupt entry addresses, clears
// IsrSlotUsed, installs the not-open operations, empties the registry,
// chains ClosePortsAtExit into the exit sequence (once; calling CommsInit
// again while it is current does not chain it twice) and points
// PortReplyPutChar at the not-open put-char.
void CommsInit();

// Puts the layer back as CommsInit leaves it, without touching the exit
// chain, and sets PortError to 0. Records still registered are forgotten,
// not closed. For tests.
void ResetPortLayer();

}  // namespace comms
