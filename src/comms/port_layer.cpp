/*
 * Sends each port operation through one table of function pointers, portOps, so a driver can be
 * swapped at run time while callers keep the same functions. Beside the table it keeps the state
 * that outlives a single call: the result word, the registry of ports and the interrupt slots. The
 * interrupt routines are handed over first, then CommsInit publishes them, resets the table and
 * registry and chains the exit handler; a driver goes in after that, because the reset overwrites
 * the whole table. At exit the registry, not the table, decides what is closed.
 */
#include "comms/port_layer.h"

#include "comms/ansi_emulator.h"
#include "pc/cpu.h"
#include "platform/exit_chain.h"

namespace comms {

// ---------------------------------------------------------------------------
// The not-open operations.

namespace not_open {

// The port variable is taken by reference but not written, so after a refused open it still holds
// whatever the caller had in it. Test PortError, not the pointer.
void PortOpenFull(PortRecord*&, std::int8_t, std::int32_t, std::uint8_t, std::uint8_t, std::uint8_t,
                  std::uint16_t, std::uint16_t, std::uint16_t) {
  PortError = PORT_NOT_OPEN;
}
void PortOpen(PortRecord*&, std::int8_t, std::uint16_t, std::uint16_t) {
  PortError = PORT_NOT_OPEN;
}
void PortClose(PortRecord*&) {
  PortError = PORT_NOT_OPEN;
}
void PortSetLine(PortRecord*, std::int32_t, std::uint8_t, std::uint8_t, std::uint8_t) {
  PortError = PORT_NOT_OPEN;
}
// The output references stay as they were, so the caller's variables carry no line setting after
// this call.
void PortGetLine(PortRecord*, std::int32_t&, std::uint8_t&, std::uint8_t&, std::uint8_t&, bool) {
  PortError = PORT_NOT_OPEN;
}
void PortSetDtrRts(PortRecord*, bool, bool) {
  PortError = PORT_NOT_OPEN;
}
void PortGetDtrRts(PortRecord*, bool&, bool&) {
  PortError = PORT_NOT_OPEN;
}
void PortGetChar(PortRecord*, std::uint8_t&) {
  PortError = PORT_NOT_OPEN;
}
void PortPeekChar(PortRecord*, std::uint8_t&, std::uint16_t) {
  PortError = PORT_NOT_OPEN;
}
void PortPutChar(PortRecord*, std::uint8_t) {
  PortError = PORT_NOT_OPEN;
}
void PortKickTransmit(PortRecord*) {
  PortError = PORT_NOT_OPEN;
}
// Answering false also ends loops that wait on a condition: PortPutBytes stops before its first
// put and returns 0, with PortError saying why.
bool PortCharReady(PortRecord*) {
  PortError = PORT_NOT_OPEN;
  return false;
}
bool PortCanSend(PortRecord*) {
  PortError = PORT_NOT_OPEN;
  return false;
}
void PortSendBreak(PortRecord*) {
  PortError = PORT_NOT_OPEN;
}
void PortEnableIrq(PortRecord*, bool) {
  PortError = PORT_NOT_OPEN;
}
void PortDisableIrq(PortRecord*, bool) {
  PortError = PORT_NOT_OPEN;
}
void PortSaveState(PortRecord*, UartState&) {
  PortError = PORT_NOT_OPEN;
}
void PortRestoreState(PortRecord*, const UartState&) {
  PortError = PORT_NOT_OPEN;
}
std::uint8_t PortLineStatus(PortRecord*) {
  PortError = PORT_NOT_OPEN;
  return 0;
}
std::uint8_t PortModemStatus(PortRecord*) {
  PortError = PORT_NOT_OPEN;
  return 0;
}
void PortSetHardwareFlow(PortRecord*, bool, std::uint16_t, std::uint16_t, std::uint16_t) {
  PortError = PORT_NOT_OPEN;
}
std::uint8_t PortHardwareFlowState(PortRecord*) {
  PortError = PORT_NOT_OPEN;
  return 0;
}
void PortSetSoftwareFlow(PortRecord*, bool, std::uint16_t, std::uint16_t, std::uint16_t) {
  PortError = PORT_NOT_OPEN;
}
std::uint8_t PortSoftwareFlowState(PortRecord*) {
  PortError = PORT_NOT_OPEN;
  return 0;
}
void PortSetFlowChars(PortRecord*, std::uint8_t, std::uint8_t, bool) {
  PortError = PORT_NOT_OPEN;
}
// None of the four counts is written; a caller that did not preset them must look at PortError
// before using them.
void PortBufferCounts(PortRecord*, std::uint16_t&, std::uint16_t&, std::uint16_t&, std::uint16_t&) {
  PortError = PORT_NOT_OPEN;
}
void PortFlush(PortRecord*, bool, bool) {
  PortError = PORT_NOT_OPEN;
}
void PortConfigure(std::int8_t, std::uint16_t, std::uint8_t, std::uint8_t) {
  PortError = PORT_NOT_OPEN;
}

}  // namespace not_open

namespace {

// The entries are matched to the PortOps members by position alone. Several slots share a
// signature, such as PortKickTransmit and PortSendBreak, so two swapped lines would still compile
// and quietly call the wrong operation.
constexpr PortOps kNotOpenOps = {
    not_open::PortOpenFull,
    not_open::PortOpen,
    not_open::PortClose,
    not_open::PortSetLine,
    not_open::PortGetLine,
    not_open::PortSetDtrRts,
    not_open::PortGetDtrRts,
    not_open::PortGetChar,
    not_open::PortPeekChar,
    not_open::PortPutChar,
    not_open::PortKickTransmit,
    not_open::PortCharReady,
    not_open::PortCanSend,
    not_open::PortSendBreak,
    not_open::PortEnableIrq,
    not_open::PortDisableIrq,
    not_open::PortSaveState,
    not_open::PortRestoreState,
    comms::PortReportError,
    not_open::PortLineStatus,
    not_open::PortModemStatus,
    not_open::PortSetHardwareFlow,
    not_open::PortHardwareFlowState,
    not_open::PortSetSoftwareFlow,
    not_open::PortSoftwareFlowState,
    not_open::PortSetFlowChars,
    not_open::PortBufferCounts,
    not_open::PortFlush,
    not_open::PortConfigure,
};

// The exit handler that was current when ClosePortsAtExit was chained in.
platform::ExitHandler exitHandlerBeforePorts = nullptr;

// The interrupt routines handed over by their unit, copied in by CommsInit.
UartInterruptEntry uartInterruptRoutines[UART_ISR_SLOTS] = {};

// Scans upward from first, so the lowest free slot wins. Starting at 9, a port can get 9..36,
// which is 28 places. The port must not be null and should be registered once: a second call would
// take another slot, and registrySlot would remember only the later one.
std::uint8_t TakeRegistrySlotFrom(PortRecord* port, std::uint8_t first) {
  for (int slot = first; slot <= PORT_REGISTRY_SLOTS; ++slot) {
    if (PortRegistry[slot] == nullptr) {
      PortRegistry[slot] = port;
      port->registrySlot = static_cast<std::uint8_t>(slot);
      return static_cast<std::uint8_t>(slot);
    }
  }
  return 0;
}

}  // namespace

// Both are defined before any code runs, so calls made before CommsInit are
// answered by the not-open operations too.
PortOps portOps = kNotOpenOps;
// The slot routines below signal failure by returning 0 and leave this word alone, so a code for a
// full registry has to come from their caller.
std::uint16_t PortError = 0;
PortPutCharProc PortReplyPutChar = not_open::PortPutChar;

// One element more than there are slots, so a slot number is used directly as the index and 0 is
// free to mean no slot.
PortRecord* PortRegistry[PORT_REGISTRY_SLOTS + 1] = {};
bool IsrSlotUsed[UART_ISR_SLOTS + 1] = {};
UartInterruptEntry UartInterruptEntries[UART_ISR_SLOTS + 1] = {};

// ---------------------------------------------------------------------------
// The operations through the table.

void PortOpenFull(PortRecord*& port, std::int8_t index, std::int32_t baud, std::uint8_t parity,
                  std::uint8_t dataBits, std::uint8_t stopBits, std::uint16_t rxSize,
                  std::uint16_t txSize, std::uint16_t options) {
  // The port variable is passed on by reference, which lets the driver's open store the new record
  // straight into the caller's variable.
  portOps.PortOpenFull(port, index, baud, parity, dataBits, stopBits, rxSize, txSize, options);
}
void PortOpen(PortRecord*& port, std::int8_t index, std::uint16_t rxSize, std::uint16_t txSize) {
  portOps.PortOpen(port, index, rxSize, txSize);
}
void PortClose(PortRecord*& port) {
  portOps.PortClose(port);
}
void PortSetLine(PortRecord* port, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                 std::uint8_t stopBits) {
  portOps.PortSetLine(port, baud, parity, dataBits, stopBits);
}
void PortGetLine(PortRecord* port, std::int32_t& baud, std::uint8_t& parity, std::uint8_t& dataBits,
                 std::uint8_t& stopBits, bool fromDevice) {
  portOps.PortGetLine(port, baud, parity, dataBits, stopBits, fromDevice);
}
void PortSetDtrRts(PortRecord* port, bool dtr, bool rts) {
  portOps.PortSetDtrRts(port, dtr, rts);
}
void PortGetDtrRts(PortRecord* port, bool& dtr, bool& rts) {
  portOps.PortGetDtrRts(port, dtr, rts);
}
void PortGetChar(PortRecord* port, std::uint8_t& ch) {
  portOps.PortGetChar(port, ch);
}
void PortPeekChar(PortRecord* port, std::uint8_t& ch, std::uint16_t n) {
  portOps.PortPeekChar(port, ch, n);
}
void PortPutChar(PortRecord* port, std::uint8_t ch) {
  portOps.PortPutChar(port, ch);
}
void PortKickTransmit(PortRecord* port) {
  portOps.PortKickTransmit(port);
}
bool PortCharReady(PortRecord* port) {
  return portOps.PortCharReady(port);
}
bool PortCanSend(PortRecord* port) {
  return portOps.PortCanSend(port);
}
void PortSendBreak(PortRecord* port) {
  portOps.PortSendBreak(port);
}
void PortEnableIrq(PortRecord* port, bool installVector) {
  portOps.PortEnableIrq(port, installVector);
}
void PortDisableIrq(PortRecord* port, bool restoreVector) {
  portOps.PortDisableIrq(port, restoreVector);
}
void PortSaveState(PortRecord* port, UartState& state) {
  portOps.PortSaveState(port, state);
}
void PortRestoreState(PortRecord* port, const UartState& state) {
  portOps.PortRestoreState(port, state);
}
std::uint8_t PortLineStatus(PortRecord* port) {
  return portOps.PortLineStatus(port);
}
std::uint8_t PortModemStatus(PortRecord* port) {
  return portOps.PortModemStatus(port);
}
void PortSetHardwareFlow(PortRecord* port, bool enable, std::uint16_t stopAt,
                         std::uint16_t resumeAt, std::uint16_t flowOptions) {
  portOps.PortSetHardwareFlow(port, enable, stopAt, resumeAt, flowOptions);
}
std::uint8_t PortHardwareFlowState(PortRecord* port) {
  return portOps.PortHardwareFlowState(port);
}
void PortSetSoftwareFlow(PortRecord* port, bool enable, std::uint16_t stopAt,
                         std::uint16_t resumeAt, std::uint16_t flowOptions) {
  portOps.PortSetSoftwareFlow(port, enable, stopAt, resumeAt, flowOptions);
}
std::uint8_t PortSoftwareFlowState(PortRecord* port) {
  return portOps.PortSoftwareFlowState(port);
}
void PortSetFlowChars(PortRecord* port, std::uint8_t xon, std::uint8_t xoff, bool releaseHold) {
  portOps.PortSetFlowChars(port, xon, xoff, releaseHold);
}
void PortBufferCounts(PortRecord* port, std::uint16_t& rxFree, std::uint16_t& txFree,
                      std::uint16_t& rxUsed, std::uint16_t& txUsed) {
  portOps.PortBufferCounts(port, rxFree, txFree, rxUsed, txUsed);
}
void PortFlush(PortRecord* port, bool input, bool output) {
  portOps.PortFlush(port, input, output);
}
void PortConfigure(std::int8_t index, std::uint16_t base, std::uint8_t irq, std::uint8_t vector) {
  portOps.PortConfigure(index, base, irq, vector);
}

void PortReportError(PortRecord* port, std::uint16_t code) {
  // Set before the hook runs, so a hook that reads PortError already sees the new code, in its
  // full form.
  PortError = code;
  if (port == nullptr) return;
  if (port->errorHook != nullptr) {
    // The hook gets its own copy: what it does to the code stays with it.
    std::uint16_t hookCode = code;
    // The record is read again after this call, so the hook must leave the port open.
    port->errorHook(port->errorHookData, hookCode);
  }
  // 12922 becomes 2922 and 18911 becomes 8911, while codes below 10000 stay the same. The
  // reduction works on PortError as it stands now, so if the hook made port calls that changed it,
  // that newer value is what remains.
  if (port->errorCodesModulo) PortError = static_cast<std::uint16_t>(PortError % 10000);
}

// Replaces the whole table at once, including slots 8 and 10, which the FOSSIL installer leaves
// alone. Run before that installer, it keeps an earlier driver's operations from lingering there.
void InstallNotOpenOps() {
  portOps = kNotOpenOps;
}

// ---------------------------------------------------------------------------
// Routines built on the table.

void PortClearOptions(PortRecord* port, PortOptions mask) {
  // The protected bits are taken out of the mask first. With options 0x1077 and mask 0x1030, the
  // mask shrinks to 0x0030 and the result is 0x1047: bit 0x1000 survives although it was asked
  // for.
  port->options = static_cast<PortOptions>(
      port->options & ~(mask & static_cast<PortOptions>(~ProtectedOptionBits)));
}

bool PortHasOptions(PortRecord* port, PortOptions mask) {
  // Comparing with mask rather than with zero demands all the bits: options 0x0010 fail a mask of
  // 0x0030. A mask of 0 gives true.
  return (port->options & mask) == mask;
}

void PortFlushInput(PortRecord* port) {
  PortFlush(port, true, false);
}

void PortFlushOutput(PortRecord* port) {
  PortFlush(port, false, true);
}

std::uint8_t PortModemStatusAndClear(PortRecord* port, std::uint8_t keepMask) {
  // One held section for the refresh, the read and the clear: the interrupt
  // routine cannot set a change bit between the read and the clear, so no
  // bit is cleared that the result did not carry.
  pc::HoldInterrupts hold;
  port->modemStatus = PortModemStatus(port);
  // Copied before the clear, so the caller gets the full status. With status 0x88 and keepMask
  // 0xF0, 0x88 is returned and 0x80 stays in the record.
  std::uint8_t status = port->modemStatus;
  port->modemStatus = static_cast<std::uint8_t>(port->modemStatus & keepMask);
  return status;
}

bool PortCarrier(PortRecord* port) {
  // With nothing cleared, the carrier is one read of the status the driver
  // keeps (the UART's interrupt routine from the modem status, the FOSSIL
  // from its status call): no held-off section is needed, since a change
  // bit the interrupt routine sets cannot be lost by a read. Afterwards the
  // interrupts that became pending meanwhile are taken, as at the end of a
  // held section, so a line that hung up shows at the next check; with
  // nothing pending that costs a few comparisons.
  const bool carrier = (PortModemStatus(port) & MODEM_STATUS_CARRIER) != 0;
  pc::DeliverInterrupts();
  return carrier;
}

// ---------------------------------------------------------------------------
// Output in blocks.

namespace {
PortPutCharProc blockWriterPutChar = nullptr;
PortPutBlockProc blockWriter = nullptr;
}  // namespace

// Only one pair is remembered, so a later call replaces the earlier one. A null putBlock turns
// block writing off and sends PortPutBlock byte by byte.
void SetPortBlockWriter(PortPutCharProc putChar, PortPutBlockProc putBlock) {
  blockWriterPutChar = putChar;
  blockWriter = putBlock;
}

std::size_t PortPutBlock(PortRecord* port, const std::uint8_t* data, std::size_t n) {
  // The put-char serves as the mark of the driver that offered the block writer. Resetting the
  // table does not clear the pair, but slot 9 then no longer matches, so no bytes reach a driver
  // that has been taken out.
  if (blockWriter != nullptr && portOps.PortPutChar == blockWriterPutChar) {
    return blockWriter(port, data, n);
  }
  return PortPutBytes(port, data, n);
}

std::size_t PortPutBytes(PortRecord* port, const std::uint8_t* data, std::size_t n) {
  std::size_t i = 0;
  // The count is tested first, so an empty run asks the driver nothing. When room runs out the
  // loop ends without setting an error itself: with 5 bytes and room for 3 it returns 3, and the
  // caller sends the rest later.
  while (i < n && PortCanSend(port)) {
    PortPutChar(port, data[i]);
    // This relies on put-char leaving PortError at 0 after success. An old code left standing
    // would end the run here, with the byte sent but not counted.
    if (PortError != PORT_OK) break;
    ++i;
  }
  return i;
}

// ---------------------------------------------------------------------------
// Registry and interrupt slots.

std::uint8_t TakeUartRegistrySlot(PortRecord* port) {
  return TakeRegistrySlotFrom(port, FIRST_UART_REGISTRY_SLOT);
}

// Starting above the eight interrupt slots keeps registry slots 1..8 free for UART ports, whose
// interrupt routines find their port by the same number.
std::uint8_t TakeFossilRegistrySlot(PortRecord* port) {
  return TakeRegistrySlotFrom(port, FIRST_FOSSIL_REGISTRY_SLOT);
}

// Searches its own flags and never looks at the registry. The two numbers agree only while a UART
// port takes and releases both slots together; releasing just one would make the next lowest free
// numbers differ.
std::uint8_t TakeIsrSlot(PortRecord* port) {
  for (int slot = 1; slot <= UART_ISR_SLOTS; ++slot) {
    if (!IsrSlotUsed[slot]) {
      IsrSlotUsed[slot] = true;
      port->isrSlot = static_cast<std::uint8_t>(slot);
      return static_cast<std::uint8_t>(slot);
    }
  }
  return 0;
}

// Works from the number alone and does not check who holds the slot. The record keeps its old
// registrySlot, so releasing it a second time could drop another port that has since moved in.
void ReleaseRegistrySlot(std::uint8_t slot) {
  if (slot >= 1 && slot <= PORT_REGISTRY_SLOTS) PortRegistry[slot] = nullptr;
}

void ReleaseIsrSlot(std::uint8_t slot) {
  if (slot >= 1 && slot <= UART_ISR_SLOTS) IsrSlotUsed[slot] = false;
}

// The array reference fixes the length at eight at compile time. The copy takes effect only when
// CommsInit next runs.
void SetUartInterruptRoutines(const UartInterruptEntry (&routines)[UART_ISR_SLOTS]) {
  for (int i = 0; i < UART_ISR_SLOTS; ++i) uartInterruptRoutines[i] = routines[i];
}

// ---------------------------------------------------------------------------
// Start-up and exit.

void ClosePortsAtExit() {
  // Done before any close, so the earlier handler is already current while the drivers shut their
  // ports.
  platform::SetExitHandler(exitHandlerBeforePorts);
  for (int slot = 1; slot <= PORT_REGISTRY_SLOTS; ++slot) {
    PortRecord*& entry = PortRegistry[slot];
    // The close comes from the record, not from portOps, so each port is closed by the routine
    // stored at its own open even if another driver's table is in place by now. A record without a
    // closeProc is passed over and keeps its slot.
    if (entry != nullptr && entry->closeProc != nullptr) entry->closeProc(entry);
  }
}

// The interrupt entry addresses and the block writer pair are left as they are.
void ResetPortLayer() {
  for (int slot = 1; slot <= UART_ISR_SLOTS; ++slot) IsrSlotUsed[slot] = false;
  InstallNotOpenOps();
  for (PortRecord*& entry : PortRegistry) entry = nullptr;
  PortReplyPutChar = not_open::PortPutChar;
  PortError = PORT_OK;
}

void CommsInit() {
  for (int slot = 1; slot <= UART_ISR_SLOTS; ++slot) {
    // The source array counts from 0 and the entry table from 1, so routine 0 lands in slot 1 and
    // routine 7 in slot 8.
    UartInterruptEntries[slot] = uartInterruptRoutines[slot - 1];
  }
  ResetPortLayer();
  AnsiInit();
  // Without this test a second call would save ClosePortsAtExit as its own predecessor, and at
  // exit it would put itself back instead of the handler before it.
  if (platform::CurrentExitHandler() != ClosePortsAtExit) {
    exitHandlerBeforePorts = platform::SetExitHandler(ClosePortsAtExit);
  }
}

}  // namespace comms
