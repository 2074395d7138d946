// The UART driver's set-up and control half: addresses, presence and type,
// saved state, the interrupt controllers, open and close, line settings.
#include "comms/uart_driver.h"

#include <new>

#include "comms/helpers.h"
#include "comms/uart_registers.h"
#include "pc/cpu.h"
#include "pc/dos_services.h"
#include "pc/interrupt_vectors.h"
#include "pc/port_io.h"
#include "pc/uart_model.h"

namespace comms {

using namespace uart_reg;

namespace {

// Each row is base address, IRQ and interrupt vector. In these rows the vector is the IRQ plus 8,
// so IRQ 4 goes with 0x0C and IRQ 3 with 0x0B. Rows 2 and 3 are only a start: under
// COM_ADDRESS_AUTO the first open of either index overwrites both.
constexpr std::array<PortAddress, PORT_TABLE_SIZE> kPortTableAtStart = {{
    {0x3F8, 4, 0x0C},
    {0x2F8, 3, 0x0B},
    {0x3E8, 4, 0x0C},
    {0x2E8, 3, 0x0B},
    {0x4220, 3, 0x0B},
    {0x4228, 3, 0x0B},
    {0x5220, 3, 0x0B},
    {0x5228, 3, 0x0B},
}};

// The two choices for indices 2 and 3.
constexpr PortAddress kPs2Set[2] = {{0x3220, 3, 0x0B}, {0x3228, 3, 0x0B}};
constexpr PortAddress kAtSet[2] = {{0x3E8, 4, 0x0C}, {0x2E8, 3, 0x0B}};

// BIOS model bytes and the system-configuration table's answers.
constexpr std::uint8_t MODEL_AT = 0xFC;  // also the PS/2 models 50 and 60
constexpr std::uint8_t SUBMODEL_NOT_MICRO_CHANNEL = 0x80;
constexpr std::uint8_t LAST_AT_SUBMODEL = 0x03;

constexpr int TEMT_POLLS = 30000;  // PortGetLine's wait for the transmitter

// Registers are addressed as offsets from the base, and the sum is cut back to 16 bits because the
// addition is done in int.
std::uint8_t In(std::uint16_t base, std::uint16_t reg) {
  return pc::PortIn(static_cast<std::uint16_t>(base + reg));
}
void Out(std::uint16_t base, std::uint16_t reg, std::uint8_t value) {
  pc::PortOut(static_cast<std::uint16_t>(base + reg), value);
}

// Polls LSR until one of the bits is set, at most polls times.
void WaitForLineStatus(std::uint16_t base, std::uint8_t bits, int polls) {
  // Running out of polls is not reported. Callers carry on either way, so a UART that never sets
  // the bit costs a bounded delay and not a hang.
  for (int i = 0; i < polls; ++i) {
    if ((In(base, LSR) & bits) != 0) return;
  }
}

// Reading these ends any condition the UART still has pending.
void DrainPendingConditions(PortRecord* port, bool keepStatus) {
  pc::HoldInterrupts hold;
  std::uint16_t base = port->baseAddress;
  // Reading LSR clears its error bits and reading MSR clears its change bits, so with keepStatus
  // the record holds the only copy left of them.
  std::uint8_t lsr = In(base, LSR);
  std::uint8_t msr = In(base, MSR);
  if (keepStatus) {
    port->lineStatus = lsr;
    port->modemStatus = msr;
  }
  // This read takes a waiting received byte out of the UART and drops it; it does not go into the
  // receive ring.
  In(base, RBR);
  In(base, IIR);
}

// The mask register and the bit of an IRQ. An IRQ above 15 (possible after
// PortConfigure with an odd vector) has no controller line: its bit is 0.
struct IrqLine {
  std::uint16_t maskPort;
  std::uint8_t bit;
  bool second;
};
IrqLine LineOf(std::uint8_t irq) {
  if (irq < PIC_IRQS) return {PIC1_MASK, static_cast<std::uint8_t>(1u << irq), false};
  unsigned line = irq - PIC_IRQS;
  return {PIC2_MASK, static_cast<std::uint8_t>(line < PIC_IRQS ? 1u << line : 0u), true};
}

std::uint8_t LineControlValue(std::uint8_t parity, std::uint8_t dataBits, std::uint8_t stopBits) {
  static constexpr std::uint8_t kParityBits[] = {0x00, LCR_PARITY_ODD, LCR_PARITY_EVEN,
                                                 LCR_PARITY_MARK, LCR_PARITY_SPACE};
  // The range test keeps the index inside the five-entry table; a larger code programs no parity.
  std::uint8_t value = parity <= PARITY_SPACE ? kParityBits[parity] : 0x00;
  // The LCR holds data bits as 0 to 3 for 5 to 8. Asking for 8 gives 3; asking for 9 gives 4,
  // which the mask cuts to 0, so 5 bits are programmed. PortSetLine reads the masked field back to
  // record what was really set.
  value |= static_cast<std::uint8_t>((dataBits - 5) & LCR_DATA_BITS_MASK);
  if (stopBits == 2) value |= LCR_TWO_STOP_BITS;
  return value;
}

// Parity codes by the LCR's parity field: the even fields have parity off.
constexpr std::uint8_t kParityOfField[8] = {PARITY_NONE, PARITY_ODD,  PARITY_NONE, PARITY_EVEN,
                                            PARITY_NONE, PARITY_MARK, PARITY_NONE, PARITY_SPACE};

// While DLAB is set, the first two register addresses reach the divisor latch instead of the data
// and interrupt enable registers. Callers hold interrupts around this, since an interrupt routine
// running in between would read or write the divisor. A low byte of 0x80 and a high byte of 0x01
// give 0x0180, or 384.
std::uint16_t ReadDivisor(std::uint16_t base, std::uint8_t lcr) {
  Out(base, LCR, static_cast<std::uint8_t>(lcr | LCR_DLAB));
  std::uint16_t divisor = In(base, DLL);
  divisor = static_cast<std::uint16_t>(divisor | In(base, DLM) << 8);
  Out(base, LCR, lcr);
  return divisor;
}

// Writes LCR with DLAB alone, so the line format is lost until lcrAfter is written. The caller
// must pass a value without DLAB, or the data register stays out of reach, and must hold
// interrupts as for ReadDivisor.
void WriteDivisor(std::uint16_t base, std::uint16_t divisor, std::uint8_t lcrAfter) {
  Out(base, LCR, LCR_DLAB);
  Out(base, DLL, static_cast<std::uint8_t>(divisor & 0xFF));
  Out(base, DLM, static_cast<std::uint8_t>(divisor >> 8));
  Out(base, LCR, lcrAfter);
}

// --- Allocation of a port's record and buffers --------------------------------

struct PortMemory {
  void* record = nullptr;
  void* rx = nullptr;
  void* tx = nullptr;
  std::uint16_t rxSize = 0;
  std::uint16_t txSize = 0;

  // Stops at the first block that cannot be had and leaves earlier ones in place, so the caller
  // has to call Release after a false result. The sizes are stored first because Release needs
  // them.
  bool Take(std::uint16_t rxBytes, std::uint16_t txBytes) {
    rxSize = rxBytes;
    txSize = txBytes;
    return TryGetMem(record, sizeof(PortRecord)) && TryGetMem(rx, rxSize) && TryGetMem(tx, txSize);
  }
  // Buffers first, then the record.
  void Release() {
    FreeMemAndClear(rx, rxSize);
    FreeMemAndClear(tx, txSize);
    FreeMemAndClear(record, sizeof(PortRecord));
  }
};

// Gives back everything an open port holds and empties its variable. The
// variable may be the registry slot itself (ClosePortsAtExit), so the slot
// numbers are taken out of the record before anything is released.
void ReleasePort(PortRecord*& port) {
  PortRecord* record = port;
  // The room callback was registered with this record as its context, so it is withdrawn before
  // the record goes away.
  pc::ClearReceiveRoom(record->baseAddress, record);
  std::uint8_t registrySlot = record->registrySlot;
  std::uint8_t isrSlot = record->isrSlot;
  PortMemory memory;
  memory.record = record;
  memory.rx = record->rxBuffer;
  memory.tx = record->txBuffer;
  memory.rxSize = record->rxSize;
  memory.txSize = record->txSize;
  // An owned extra buffer is given back with the size of the receive buffer, so whoever sets
  // extraBufferOwned must have allocated exactly rxSize bytes.
  if (record->extraBufferOwned) {
    void* extra = record->extraBuffer;
    FreeMemAndClear(extra, record->rxSize);
  }
  ReleaseIsrSlot(isrSlot);
  // The record was built by placement new in raw memory, so its destructor is called by hand
  // before that memory is freed. All that is still needed has been copied into locals by now.
  record->~PortRecord();
  memory.Release();
  port = nullptr;
  ReleaseRegistrySlot(registrySlot);
}

bool NoIdleWork() {
  return false;
}

// The free room of an open port's receive ring, as the interrupt routine
// finds it: a caller on a line that can wait is held in the system beyond
// that, instead of overrunning the ring.
int ReceiveRingRoom(const void* context) {
  const auto* p = static_cast<const PortRecord*>(context);
  // With rxSize 2048 and rxCount 2000 the answer is 48; a full ring gives 0.
  return p->rxSize - p->rxCount;
}

// The fields an open sets, with its buffers.
void InitOpenedRecord(PortRecord* p, PortMemory& memory) {
  // Runs on a record that already has its slots, saved state and address, and leaves those alone.
  p->swFlow = 0;
  p->txHeldByXoff = false;
  p->xoffSent = false;
  p->xonChar = DEFAULT_XON;
  p->xoffChar = DEFAULT_XOFF;
  p->hwInMask = 0;
  p->hwOutMask = 0;
  p->rxHeld = false;
  p->txHold = TX_NOT_HELD;
  p->isUart = true;
  p->rxSize = memory.rxSize;
  p->txSize = memory.txSize;
  p->rxCount = 0;
  p->txCount = 0;
  // Head and tail both start at the beginning of the buffer with a count of 0, which is the empty
  // ring. rxEnd, like txEnd below, points one past the last byte and marks where a pointer must
  // wrap.
  p->rxBuffer = p->rxHead = p->rxTail = static_cast<std::uint8_t*>(memory.rx);
  p->rxEnd = p->rxBuffer + p->rxSize;
  p->txBuffer = p->txHead = p->txTail = static_cast<std::uint8_t*>(memory.tx);
  p->txEnd = p->txBuffer + p->txSize;
  p->extraBuffer = nullptr;
  p->extraWords[0] = p->extraWords[1] = 0;
  p->extraBufferOwned = false;
  p->rxOverflow = 0;
  p->options = DefaultPortOptions;
  p->breakSeen = false;
  p->txIdle = true;
  p->txBuffered = true;
  p->txIrqArmed = false;
  p->closeProc = uart::PortClose;
  p->errorHook = nullptr;
  p->errorHookData = nullptr;
  p->idlePoll = NoIdleWork;
  p->errorCodesModulo = false;
  p->spareFlag1 = 0;
  p->spareFlag2 = 0;
}

// Replaces rows 2 and 3 together, whichever of them is being opened. PortOpen calls it before it
// copies the address out of PortTable; an open port keeps the base and vector it already has in
// its record.
void ApplyComAddressMode() {
  const PortAddress* set = nullptr;
  switch (ComAddressMode) {
    case COM_ADDRESS_PS2: set = kPs2Set; break;
    case COM_ADDRESS_AT: set = kAtSet; break;
    case COM_ADDRESS_AUTO: set = IsPs2Machine() ? kPs2Set : kAtSet; break;
    default: return;  // COM_ADDRESS_FIXED: PortConfigure chose them
  }
  PortTable[2] = set[0];
  PortTable[3] = set[1];
}

}  // namespace

std::array<PortAddress, PORT_TABLE_SIZE> PortTable = kPortTableAtStart;
std::uint8_t ComAddressMode = COM_ADDRESS_AUTO;

// Undoes PortConfigure: the start table returns and rows 2 and 3 are chosen by machine type again
// at their next open.
void ResetUartDriver() {
  PortTable = kPortTableAtStart;
  ComAddressMode = COM_ADDRESS_AUTO;
}

void InstallUartOps() {
  // The entries are matched to the fields of PortOps by position, so the order here must follow
  // the order of that struct.
  portOps = PortOps{
      uart::PortOpenFull,
      uart::PortOpen,
      uart::PortClose,
      uart::PortSetLine,
      uart::PortGetLine,
      uart::PortSetDtrRts,
      uart::PortGetDtrRts,
      uart::PortGetChar,
      uart::PortPeekChar,
      uart::PortPutChar,
      uart::PortKickTransmit,
      uart::PortCharReady,
      uart::PortCanSend,
      uart::PortSendBreak,
      uart::PortEnableIrq,
      uart::PortDisableIrq,
      uart::PortSaveState,
      uart::PortRestoreState,
      comms::PortReportError,
      uart::PortLineStatus,
      uart::PortModemStatus,
      uart::PortSetHardwareFlow,
      uart::PortHardwareFlowState,
      uart::PortSetSoftwareFlow,
      uart::PortSoftwareFlowState,
      uart::PortSetFlowChars,
      uart::PortBufferCounts,
      uart::PortFlush,
      uart::PortConfigure,
  };
  // The block writer is registered together with the single-character writer it stands in for.
  SetPortBlockWriter(uart::PortPutChar, uart::PortPutBlock);
  // Slots count from 1 because TakeIsrSlot returns 0 when none is free. An entry that is already
  // filled is kept, so calling this again does not replace it.
  for (int slot = 1; slot <= UART_ISR_SLOTS; ++slot) {
    if (UartInterruptEntries[slot] == nullptr) {
      UartInterruptEntries[slot] = UartInterruptEntryFor(slot);
    }
  }
}

// --- Machine, presence and type --------------------------------------------------

bool IsPs2Machine() {
  // Decided from the BIOS configuration table. A model below 0xFC, such as 0xF8, is a PS/2. Model
  // 0xFC is shared with the AT, so the submodel decides: 0x03 is still an AT, 0x04 is a PS/2, and
  // one with bit 0x80 set is never taken for a PS/2.
  const pc::DosServices& bios = pc::Services();
  if (bios.biosModelByte > MODEL_AT) return false;
  if (!bios.systemConfigPresent) return false;
  if ((bios.systemConfigSubmodel & SUBMODEL_NOT_MICRO_CHANNEL) != 0) return false;
  if (bios.systemConfigModel < MODEL_AT) return true;
  return bios.systemConfigModel == MODEL_AT && bios.systemConfigSubmodel > LAST_AT_SUBMODEL;
}

bool UartPresent(std::uint16_t base) {
  // These bits read as 0 on the supported UARTs, while an address with nothing behind it commonly
  // reads as 0xFF and fails here, before anything has been written to it.
  if ((In(base, IER) & IER_UNUSED_BITS) != 0 || (In(base, IIR) & IIR_UNUSED_BITS) != 0 ||
      (In(base, MCR) & MCR_UNUSED_BITS) != 0) {
    return false;
  }
  std::uint8_t savedIer = In(base, IER);
  // The second test is that IER can be cleared and reads back as 0. The old value is put back
  // whatever the result, so an enabled UART loses its interrupts only for a moment.
  Out(base, IER, 0);
  bool holdsZero = In(base, IER) == 0;
  Out(base, IER, savedIer);
  return holdsZero;
}

// Tells the types apart by what each lacks: the 8250B has no scratch register, and the 16450 has
// no FIFO to report in IIR. Callers that have already found the UART pass false for presenceFirst.
std::uint8_t UartDetect(std::uint16_t base, bool presenceFirst) {
  if (presenceFirst && !UartPresent(base)) return UART_NONE;

  std::uint8_t savedScratch = In(base, SCR);
  Out(base, SCR, SCR_TEST_PATTERN);
  if (In(base, SCR) != SCR_TEST_PATTERN) return UART_8250B;
  Out(base, SCR, savedScratch);

  // FCR can only be written, so whether the FIFO was on has to be learned from IIR before the test
  // turns it on.
  std::uint8_t before = In(base, IIR);
  Out(base, FCR, FCR_TRIGGER_14);
  std::uint8_t after = In(base, IIR);
  if ((before & IIR_FIFO_BITS) != IIR_FIFO_ENABLED) {
    // Leave the FIFO off, as it was.
    Out(base, FCR, FCR_ENABLE);
    Out(base, FCR, FCR_OFF);
  }
  switch (after & IIR_FIFO_BITS) {
    case IIR_FIFO_ENABLED: return UART_16550A;
    case IIR_FIFO_UNUSABLE: return UART_16550;
    default: return UART_16450;  // 00, and the pattern 01 no UART gives
  }
}

void UartSetFifo(std::uint16_t base, bool enable, std::uint8_t level) {
  Out(base, FCR, FCR_ENABLE);
  std::uint8_t fcr = FCR_OFF;
  if (enable) {
    // Rounds the level down to a trigger the chip has: 8 to 13 give 8, 4 to 7 give 4, and anything
    // below 4 leaves the lowest trigger.
    fcr = level < 4    ? FCR_ENABLE
          : level < 8  ? FCR_TRIGGER_4
          : level < 14 ? FCR_TRIGGER_8
                       : FCR_TRIGGER_14;
  }
  Out(base, FCR, fcr);
}

void UartSaveState(std::uint16_t base, UartState& state) {
  // IER is read before the divisor latch is opened, since both share an address. The type test
  // near the end writes to FCR but puts a FIFO that was off back to off, so the IIR read after it
  // still tells on from off.
  state.ier = In(base, IER);
  state.mcr = In(base, MCR);
  state.lcr = In(base, LCR);
  {
    pc::HoldInterrupts hold;
    std::uint16_t divisor = ReadDivisor(base, state.lcr);
    state.divisorLow = static_cast<std::uint8_t>(divisor & 0xFF);
    state.divisorHigh = static_cast<std::uint8_t>(divisor >> 8);
  }
  if (UartDetect(base, false) == UART_16550A) state.fifoState = In(base, IIR);
  // The vector is found through the table, by base address. For a base that is not in PortTable,
  // state.vector keeps whatever the caller had in it.
  for (const PortAddress& entry : PortTable) {
    if (entry.base == base) {
      state.vector = pc::GetInterruptVector(entry.vector);
      break;
    }
  }
}

void UartRestoreState(std::uint16_t base, const UartState& state) {
  Out(base, IER, state.ier);
  Out(base, MCR, state.mcr);
  {
    pc::HoldInterrupts hold;
    Out(base, LCR, static_cast<std::uint8_t>(state.lcr | LCR_DLAB));
    Out(base, DLL, state.divisorLow);
    Out(base, DLM, state.divisorHigh);
    Out(base, LCR, state.lcr);
  }
  if (UartDetect(base, false) == UART_16550A) {
    if ((state.fifoState & IIR_FIFO_BITS) == IIR_FIFO_ENABLED) {
      // IIR tells only that the FIFO was on, not at which trigger level, so a restored FIFO gets a
      // level of 8.
      UartSetFifo(base, true, 8);
    } else {
      UartSetFifo(base, false, 0);
    }
  }
  for (const PortAddress& entry : PortTable) {
    if (entry.base == base) pc::SetInterruptVector(entry.vector, state.vector);
  }
}

// --- Open and close --------------------------------------------------------------

namespace uart {

void PortOpen(PortRecord*& port, std::int8_t index, std::uint16_t rxSize, std::uint16_t txSize) {
  PortError = PORT_OK;
  // The caller's variable stays null until the very last step, so it is null after any failure and
  // only ever shows a fully opened port.
  port = nullptr;
  if (!InRange(rxSize, MIN_PORT_BUFFER, MAX_PORT_BUFFER) ||
      !InRange(txSize, MIN_PORT_BUFFER, MAX_PORT_BUFFER)) {
    PortError = PORT_BAD_ARGUMENT;
    return;
  }
  PortMemory memory;
  if (!memory.Take(rxSize, txSize)) {
    memory.Release();
    PortError = PORT_NO_MEMORY;
    return;
  }
  // A negative index would read outside PortTable: it is refused as well.
  if (index < 0 || index >= PORT_TABLE_SIZE) {
    memory.Release();
    PortError = PORT_BAD_ARGUMENT;
    return;
  }
  if (index == 2 || index == 3) ApplyComAddressMode();

  auto* p = new (memory.record) PortRecord{};
  p->baseAddress = PortTable[index].base;
  p->vector = PortTable[index].vector;
  p->portIndex = index;
  // Gives back the memory and the record but no slots; a failure after a slot was taken must
  // release that slot first.
  auto fail = [&](std::uint16_t code) {
    p->~PortRecord();
    memory.Release();
    PortError = code;
  };

  if (!UartPresent(p->baseAddress)) return fail(PORT_NO_UART);
  // Must come before the driver changes the UART or its vector: PortClose and PortDisableIrq put
  // back what is saved here.
  UartSaveState(p->baseAddress, p->savedState);

  if (TakeUartRegistrySlot(p) == 0) return fail(PORT_NO_SLOT);
  if (TakeIsrSlot(p) == 0) {
    ReleaseRegistrySlot(p->registrySlot);
    return fail(PORT_NO_SLOT);
  }

  // Has to precede SetReceiveRoom and PortEnableIrq, after which the ring fields may be read from
  // outside this function.
  InitOpenedRecord(p, memory);
  p->skipIerToggle = UartDetect(p->baseAddress, false) == UART_8250B;

  uart::PortGetLine(p, p->baud, p->parity, p->dataBits, p->stopBits, true);
  p->lcrShadow = 0;
  bool dtr = false;
  bool rts = false;
  // Called for its side effect: it loads mcrShadow from the device, which PortDisableIrq below
  // writes back without OUT2. The two flags themselves are not used.
  uart::PortGetDtrRts(p, dtr, rts);

  // PortDisableIrq masks the line named by port->irq, so this is set before the call.
  p->irq = PortTable[index].irq;
  pc::SetReceiveRoom(p->baseAddress, ReceiveRingRoom, p, p->rxSize);
  uart::PortDisableIrq(p, false);
  uart::PortEnableIrq(p, true);
  port = p;
}

void PortOpenFull(PortRecord*& port, std::int8_t index, std::int32_t baud, std::uint8_t parity,
                  std::uint8_t dataBits, std::uint8_t stopBits, std::uint16_t rxSize,
                  std::uint16_t txSize, std::uint16_t options) {
  // PortOpen leaves the line as it found it and the interrupts running; the settings are applied
  // on top of that.
  uart::PortOpen(port, index, rxSize, txSize);
  if (PortError != PORT_OK) return;

  uart::PortSetLine(port, baud, parity, dataBits, stopBits);
  if (PortError != PORT_OK) {
    // The vector is restored here because ReleasePort frees only memory and slots. A vector left
    // in place would lead to an interrupt entry whose record is gone.
    uart::PortDisableIrq(port, true);
    ReleasePort(port);
    return;
  }

  // PortEnableIrq has already recorded during the open whether the IRQ is on the second
  // controller, so that bit is carried over into the caller's options.
  port->options = static_cast<PortOptions>(options | (port->options & OPTION_SECOND_PIC));
  bool raise = (options & OPTION_RAISE_DTR_RTS) != 0;
  if (raise) port->mcrShadow |= MCR_DTR | MCR_RTS;
  uart::PortSetDtrRts(port, raise, raise);
}

void PortClose(PortRecord*& port) {
  PortError = PORT_OK;
  if (port == nullptr) return;
  PortRecord* p = port;
  std::uint16_t base = p->baseAddress;

  // Interrupts are stopped first, so the routine cannot run on a record that is being taken apart.
  // The vector is left to the two branches below, which both put it back.
  uart::PortDisableIrq(p, false);
  if ((p->options & OPTION_RESTORE_ON_CLOSE) != 0) {
    UartRestoreState(base, p->savedState);
  } else {
    pc::SetInterruptVector(p->vector, p->savedState.vector);
    p->mcrShadow = static_cast<std::uint8_t>(p->mcrShadow & ~MCR_OUT2);
    Out(base, MCR, p->mcrShadow);
  }
  // Comes after the restore, which writes the saved MCR and could otherwise raise DTR and RTS
  // again.
  if ((p->options & OPTION_DROP_OUTPUTS_ON_CLOSE) != 0) Out(base, MCR, 0);
  DrainPendingConditions(p, false);
  ReleasePort(port);
}

// --- The interrupt controllers ---------------------------------------------------

void PortEnableIrq(PortRecord* port, bool installVector) {
  // Interrupts stay held to the end, so none arrives while the vector, the masks and the transmit
  // flags disagree.
  pc::HoldInterrupts hold;
  std::uint16_t base = port->baseAddress;
  port->ierShadow = IER_IDLE;
  Out(base, IER, 0);
  Out(base, IER, IER_IDLE);
  DrainPendingConditions(port, true);

  // The IRQ is read from the table again, so a PortConfigure made while the port is open takes
  // effect here for the IRQ, though not for the base or the vector.
  port->irq = PortTable[port->portIndex].irq;
  IrqLine line = LineOf(port->irq);
  if (line.second) {
    port->options |= OPTION_SECOND_PIC;
  } else {
    port->options = static_cast<PortOptions>(port->options & ~OPTION_SECOND_PIC);
  }
  // The vector goes in before the line is unmasked; otherwise the first interrupt would reach the
  // previous handler.
  if (installVector) {
    pc::SetInterruptVector(port->vector, pc::AddressOf(UartInterruptEntries[port->isrSlot]));
  }
  pc::PortOut(line.maskPort, static_cast<std::uint8_t>(pc::PortIn(line.maskPort) & ~line.bit));
  // The second controller reports through one line of the first, so that line must be open as
  // well.
  if (line.second) {
    pc::PortOut(PIC1_MASK, static_cast<std::uint8_t>(pc::PortIn(PIC1_MASK) & ~PIC1_CASCADE_BIT));
  }
  // OUT2 must be raised for the UART's interrupt to reach the controller.
  port->mcrShadow = static_cast<std::uint8_t>(In(base, MCR) | MCR_OUT2);
  Out(base, MCR, port->mcrShadow);
  port->txIdle = true;
  port->txIrqArmed = false;
}

void PortDisableIrq(PortRecord* port, bool restoreVector) {
  pc::HoldInterrupts hold;
  std::uint16_t base = port->baseAddress;
  // Dropping OUT2 cuts the UART off from the controller first; DTR and RTS keep their shadowed
  // state.
  port->mcrShadow = static_cast<std::uint8_t>(port->mcrShadow & ~MCR_OUT2);
  Out(base, MCR, port->mcrShadow);
  Out(base, IER, 0);
  port->ierShadow = 0;
  DrainPendingConditions(port, false);
  // The cascade line stays open: another port may be using the second
  // controller.
  IrqLine line = LineOf(port->irq);
  pc::PortOut(line.maskPort, static_cast<std::uint8_t>(pc::PortIn(line.maskPort) | line.bit));
  if (restoreVector) pc::SetInterruptVector(port->vector, port->savedState.vector);
}

// --- Line settings and outputs ---------------------------------------------------

void PortSetLine(PortRecord* port, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                 std::uint8_t stopBits) {
  PortError = PORT_OK;
  std::uint16_t base = port->baseAddress;
  // A baud of 0 changes only the line format and leaves the divisor, the recorded baud and pending
  // conditions alone.
  if (baud != 0) {
    if (baud < MIN_BAUD || baud > UART_CLOCK_BAUD) {
      PortReportError(port, PORT_BAD_BAUD);
      return;
    }
    // The division drops the remainder, so the true rate can be a little above the one asked for,
    // while port->baud records the request. The upper bound above keeps the divisor from becoming
    // 0.
    auto divisor = static_cast<std::uint16_t>(UART_CLOCK_BAUD / baud);
    {
      pc::HoldInterrupts hold;
      WriteDivisor(base, divisor, port->lcrShadow);
    }
    port->baud = baud;
  }
  // Out-of-range settings are not refused; they are stored as programmed:
  // parity above Space as None, data bits by their low two bits over 5,
  // anything but 2 stop bits as 1.
  port->lcrShadow = LineControlValue(parity, dataBits, stopBits);
  Out(base, LCR, port->lcrShadow);
  port->parity = parity <= PARITY_SPACE ? parity : PARITY_NONE;
  port->dataBits = static_cast<std::uint8_t>((port->lcrShadow & LCR_DATA_BITS_MASK) + 5);
  port->stopBits = stopBits == 2 ? 2 : 1;
  if (baud != 0) DrainPendingConditions(port, true);
}

void PortGetLine(PortRecord* port, std::int32_t& baud, std::uint8_t& parity, std::uint8_t& dataBits,
                 std::uint8_t& stopBits, bool fromDevice) {
  PortError = PORT_OK;
  if (fromDevice) {
    std::uint16_t base = port->baseAddress;
    std::uint8_t lcr = 0;
    std::uint16_t divisor = 0;
    {
      pc::HoldInterrupts hold;
      // Waits for the transmitter to run empty, since switching to the divisor latch during output
      // could disturb it.
      WaitForLineStatus(base, LSR_TEMT, TEMT_POLLS);
      lcr = In(base, LCR);
      divisor = ReadDivisor(base, lcr);
    }
    // A divisor of 0 is reported as the top rate, which also avoids dividing by zero. For the
    // fields below, an LCR of 0x1B has low bits 3, so 8 data bits, no stop bit flag, so 1 stop
    // bit, and parity field 3, so Even.
    port->baud = divisor == 0 ? UART_CLOCK_BAUD : UART_CLOCK_BAUD / divisor;
    port->dataBits = static_cast<std::uint8_t>((lcr & LCR_DATA_BITS_MASK) + 5);
    port->stopBits = (lcr & LCR_TWO_STOP_BITS) != 0 ? 2 : 1;
    port->parity = kParityOfField[(lcr >> LCR_PARITY_SHIFT) & LCR_PARITY_FIELD];
  }
  baud = port->baud;
  parity = port->parity;
  dataBits = port->dataBits;
  stopBits = port->stopBits;
}

void PortSetDtrRts(PortRecord* port, bool dtr, bool rts) {
  PortError = PORT_OK;
  // Built from nothing and not from the old shadow, so other MCR bits are cleared. OUT2 is always
  // included, because without it the port's interrupts would stop.
  port->mcrShadow = static_cast<std::uint8_t>(MCR_OUT2 | (dtr ? MCR_DTR : 0) | (rts ? MCR_RTS : 0));
  Out(port->baseAddress, MCR, port->mcrShadow);
}

void PortGetDtrRts(PortRecord* port, bool& dtr, bool& rts) {
  PortError = PORT_OK;
  port->mcrShadow = In(port->baseAddress, MCR);
  dtr = (port->mcrShadow & MCR_DTR) != 0;
  rts = (port->mcrShadow & MCR_RTS) != 0;
}

void PortSendBreak(PortRecord* port) {
  PortError = PORT_OK;
  std::uint16_t base = port->baseAddress;
  std::uint8_t lcr = In(base, LCR);
  // Held throughout, so the interrupt routine cannot slip a queued character into the holding
  // register between the zero byte and the break.
  pc::HoldInterrupts hold;
  // A zero byte first, so the break follows a full character time of
  // spacing line once the holding register has emptied again.
  WaitForLineStatus(base, LSR_THRE, UART_THRE_POLLS);
  Out(base, THR, 0x00);
  WaitForLineStatus(base, LSR_THRE, UART_THRE_POLLS);
  Out(base, LCR, static_cast<std::uint8_t>(lcr | LCR_BREAK));
  // The break lasts until the zero byte has left the shift register; writing the earlier LCR back
  // then ends it.
  WaitForLineStatus(base, LSR_TEMT, UART_THRE_POLLS);
  Out(base, LCR, lcr);
}

std::uint8_t PortLineStatus(PortRecord* port) {
  // Reading LSR clears its error bits, so the value is kept in the record as well as returned.
  port->lineStatus = In(port->baseAddress, LSR);
  return port->lineStatus;
}

std::uint8_t PortModemStatus(PortRecord* port) {
  // Gives the last stored value without touching the device, since a read of MSR would clear its
  // change bits.
  return port->modemStatus;
}

void PortSaveState(PortRecord* port, UartState& state) {
  UartSaveState(port->baseAddress, state);
}

void PortRestoreState(PortRecord* port, const UartState& state) {
  UartRestoreState(port->baseAddress, state);
  // The restore may leave conditions pending; they are cleared here, and the record takes up the
  // fresh status.
  DrainPendingConditions(port, true);
}

void PortConfigure(std::int8_t index, std::uint16_t base, std::uint8_t irq, std::uint8_t vector) {
  PortError = PORT_OK;
  if (index < 0 || index >= PORT_TABLE_SIZE) {
    PortError = PORT_BAD_ARGUMENT;
    return;
  }
  PortAddress& entry = PortTable[index];
  // A 0 for base, IRQ or vector means not given. An IRQ alone yields its vector and a vector alone
  // yields its IRQ: IRQ 5 gives 0x0D, and 0x0D gives 5. When both are given they are stored as
  // they are, without being checked against each other.
  if (base != 0) entry.base = base;
  if (irq != 0) {
    entry.irq = irq;
    if (vector == 0) {
      entry.vector = static_cast<std::uint8_t>(irq < PIC_IRQS ? irq + PIC1_VECTOR_OFFSET
                                                              : irq + PIC2_VECTOR_OFFSET);
    }
  }
  if (vector != 0) {
    entry.vector = vector;
    if (irq == 0) {
      entry.irq = static_cast<std::uint8_t>(
          vector <= PIC1_LAST_VECTOR ? vector - PIC1_VECTOR_OFFSET : vector - PIC2_VECTOR_OFFSET);
    }
  }
  // Stops ApplyComAddressMode from overwriting the row at the next open. It fixes rows 2 and 3
  // together, even if only one was configured.
  if (index == 2 || index == 3) ComAddressMode = COM_ADDRESS_FIXED;
}

}  // namespace uart
}  // namespace comms
