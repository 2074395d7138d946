#include "comms/fossil_driver.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "comms/helpers.h"

namespace comms {

pc::Registers FossilRegs;

void FossilCall() {
  pc::Int14(FossilRegs);
}

bool FossilBaudCode(std::int32_t baud, std::uint8_t& code) {
  code = 0;
  switch (baud / 10) {
    case 30: code = 2; return true;
    case 60: code = 3; return true;
    case 120: code = 4; return true;
    case 240: code = 5; return true;
    case 480: code = 6; return true;
    case 960: code = 7; return true;
    case 1920: code = 0; return true;
    case 3840: code = 1; return true;
    default: return false;
  }
}

namespace {
// The far block PortPutBlock lends its bytes under.
std::optional<pc::FarBlock> outputBlock;
}  // namespace

void ResetFossilDriver() {
  FossilRegs = pc::Registers{};
  outputBlock.reset();
}

namespace {

// Line status bits of a received byte that together mean "no good byte".
constexpr std::uint8_t kReceiveErrorBits = 0x07;
constexpr std::uint16_t kRtsCtsOptions = 0x0A;  // RTS throttles the remote, CTS gates sending

// The FOSSIL port number of a port index: the index widened with its sign.
std::uint16_t PortNumber(std::int8_t index) {
  return static_cast<std::uint16_t>(static_cast<std::int16_t>(index));
}

// Function fn for the port (AH and DX set, the rest as they are), issued.
void Call(std::uint8_t fn, std::int8_t index) {
  FossilRegs.SetAH(fn);
  FossilRegs.dx = PortNumber(index);
  FossilCall();
}

// Function 03h; the answer kept in the record.
void ReadStatus(PortRecord* port) {
  Call(FOSSIL_STATUS, port->portIndex);
  port->modemStatus = FossilRegs.AL();
  port->lineStatus = FossilRegs.AH();
}

// The 0Fh byte of the software flow bits in force.
std::uint8_t SoftwareFlowBits(std::uint8_t swFlow) {
  std::uint8_t bits = 0;
  if (swFlow & 0x02) bits |= pc::FOSSIL_FLOW_OBEY_XON;
  if (swFlow & 0x01) bits |= pc::FOSSIL_FLOW_SEND_XON;
  return bits;
}

void SetFlow(PortRecord* port, std::uint8_t bits) {
  FossilRegs.SetAL(bits);
  Call(FOSSIL_FLOW_CONTROL, port->portIndex);
}

// The driver information block (function 1Bh), asked for FOSSIL_INFO_REQUEST
// bytes into a block filled with 0FFh first: what the driver does not fill
// reads as 0FFh.
struct DriverInfo {
  std::uint8_t bytes[FOSSIL_INFO_REQUEST];

  std::uint16_t Word(int at) const {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
  }
};

DriverInfo ReadDriverInfo(PortRecord* port) {
  DriverInfo info;
  std::memset(info.bytes, 0xFF, sizeof info.bytes);
  pc::FarBlock block(info.bytes, sizeof info.bytes);
  FossilRegs.es = block.Segment();
  FossilRegs.di = block.Offset();
  FossilRegs.cx = FOSSIL_INFO_REQUEST;
  Call(FOSSIL_DRIVER_INFO, port->portIndex);
  return info;
}

bool NoIdleWork() {
  return false;
}

// Gives the record back and empties the variable and the registry slot.
// The variable may be the registry slot itself (ClosePortsAtExit), so the
// slot number is taken out of the record first.
void ReleaseRecord(PortRecord*& port) {
  PortRecord* record = port;
  std::uint8_t slot = record->registrySlot;
  record->~PortRecord();
  void* memory = record;
  FreeMemAndClear(memory, sizeof(PortRecord));
  port = nullptr;
  ReleaseRegistrySlot(slot);
}

}  // namespace

namespace fossil {

void PortOpen(PortRecord*& port, std::int8_t index, std::uint16_t rxSize, std::uint16_t txSize) {
  (void)rxSize;  // the FOSSIL keeps buffers of its own
  (void)txSize;
  PortError = PORT_OK;
  port = nullptr;
  FossilRegs.bx = 0;
  Call(FOSSIL_INITIALISE, index);
  if (FossilRegs.ax != pc::FOSSIL_SIGNATURE) {
    PortError = PORT_NO_FOSSIL;
    return;
  }

  void* memory = nullptr;
  if (!TryGetMem(memory, sizeof(PortRecord))) {
    PortError = PORT_NO_MEMORY;
    return;
  }
  auto* p = new (memory) PortRecord{};
  if (TakeFossilRegistrySlot(p) == 0) {
    p->~PortRecord();
    FreeMemAndClear(memory, sizeof(PortRecord));
    PortError = PORT_NO_SLOT;
    return;
  }

  p->portIndex = index;
  p->mcrShadow = 0;
  p->swFlow = 0;
  p->txHeldByXoff = false;
  p->xoffSent = false;
  p->xonChar = 0x11;
  p->xoffChar = 0x13;
  p->hwInMask = 0;
  p->hwOutMask = 0;
  p->rxHeld = false;
  p->txHold = 0;
  p->options = DefaultPortOptions | FossilExtraOptions;
  p->isUart = false;
  p->breakSeen = false;
  p->txIdle = true;
  p->txBuffered = false;
  p->lineStatus = 0;
  p->closeProc = fossil::PortClose;
  p->errorHook = nullptr;
  p->errorHookData = nullptr;
  p->idlePoll = NoIdleWork;
  p->errorCodesModulo = false;
  p->rxBuffer = p->rxHead = p->rxTail = p->rxEnd = nullptr;
  p->txBuffer = p->txHead = p->txTail = p->txEnd = nullptr;
  p->rxSize = 0xFFFF;
  p->txSize = 0xFFFF;
  p->rxCount = 0;
  p->txCount = 0;
  p->extraBuffer = nullptr;
  p->extraBufferOwned = false;

  fossil::PortGetLine(p, p->baud, p->parity, p->dataBits, p->stopBits, true);
  port = p;
}

void PortOpenFull(PortRecord*& port, std::int8_t index, std::int32_t baud, std::uint8_t parity,
                  std::uint8_t dataBits, std::uint8_t stopBits, std::uint16_t rxSize,
                  std::uint16_t txSize, std::uint16_t options) {
  PortError = PORT_OK;
  fossil::PortOpen(port, index, rxSize, txSize);
  if (PortError != PORT_OK) return;
  fossil::PortSetLine(port, baud, parity, dataBits, stopBits);
  if (PortError != PORT_OK) {
    // The FOSSIL itself stays initialised.
    ReleaseRecord(port);
    return;
  }
  port->options = static_cast<PortOptions>(options | (port->options & OPTION_SECOND_PIC));
}

void PortClose(PortRecord*& port) {
  PortError = PORT_OK;
  if (port == nullptr) return;
  Call(FOSSIL_DEINITIALISE, port->portIndex);
  outputBlock.reset();
  ReleaseRecord(port);
}

void PortSetLine(PortRecord* port, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                 std::uint8_t stopBits) {
  PortError = PORT_OK;
  FossilRegs.SetAH(FOSSIL_SET_LINE);

  std::uint8_t code = 0;
  if (baud == 0) {
    FossilBaudCode(port->baud, code);  // a rate without a code gives code 0
  } else if (!FossilBaudCode(baud, code)) {
    PortReportError(port, PORT_FOSSIL_BAD_BAUD);
    return;
  }

  std::uint8_t parityBits = 0;
  switch (parity) {
    case PARITY_NONE: parityBits = 0; break;
    case PARITY_ODD: parityBits = 1; break;
    case PARITY_EVEN: parityBits = 3; break;
    default: PortReportError(port, PORT_FOSSIL_BAD_PARITY); return;
  }
  // The line byte has two bits for the data bits and one for the stop
  // bits: anything else would spill into the neighbouring fields.
  if (dataBits < 5 || dataBits > 8 || stopBits < 1 || stopBits > 2) {
    PortReportError(port, PORT_BAD_ARGUMENT);
    return;
  }

  FossilRegs.SetAL(
      static_cast<std::uint8_t>(code * 32 + parityBits * 8 + (stopBits - 1) * 4 + (dataBits - 5)));
  FossilRegs.dx = static_cast<std::uint16_t>(port->portIndex & 7);
  std::uint16_t sent = FossilRegs.ax;
  FossilCall();
  if (FossilRegs.ax == sent) {
    PortReportError(port, PORT_FOSSIL_NO_ANSWER);
    return;
  }

  if (baud != 0) port->baud = baud;
  port->parity = parity;
  port->dataBits = dataBits;
  port->stopBits = stopBits;
}

void PortGetLine(PortRecord* port, std::int32_t& baud, std::uint8_t& parity, std::uint8_t& dataBits,
                 std::uint8_t& stopBits, bool fromDevice) {
  if (fromDevice) {
    DriverInfo info = ReadDriverInfo(port);
    std::int32_t speed =
        pc::FossilCodeSpeed(static_cast<std::uint8_t>(info.bytes[pc::FOSSIL_INFO_LINE] >> 5));
    // The FOSSIL reports no more than the speed: the line is taken as 8N1.
    port->baud = speed;
    port->parity = PARITY_NONE;
    port->dataBits = 8;
    port->stopBits = 1;
  }
  baud = port->baud;
  parity = port->parity;
  dataBits = port->dataBits;
  stopBits = port->stopBits;
}

void PortSetDtrRts(PortRecord* port, bool dtr, bool rts) {
  FossilRegs.SetAL(dtr ? 1 : 0);
  Call(FOSSIL_DTR, port->portIndex);
  // RTS is only recorded: the FOSSIL has no call for it.
  port->mcrShadow =
      static_cast<std::uint8_t>((dtr ? 0x01 : 0) | (rts ? 0x02 : 0) | (port->mcrShadow & ~0x03));
}

void PortGetDtrRts(PortRecord* port, bool& dtr, bool& rts) {
  PortReportError(port, PORT_NOT_SUPPORTED);
  dtr = true;
  rts = true;
}

void PortGetChar(PortRecord* port, std::uint8_t& ch) {
  PortError = PORT_OK;
  if (!fossil::PortCharReady(port)) {
    PortReportError(port, PORT_NO_CHAR_REPORTED);
    return;
  }
  Call(FOSSIL_RECEIVE_WAIT, port->portIndex);
  if ((FossilRegs.AH() & kReceiveErrorBits) == kReceiveErrorBits) {
    ch = 0xFF;
    PortReportError(port, PORT_FOSSIL_RX_ERROR);
    return;
  }
  ch = FossilRegs.AL();
  port->lineStatus = FossilRegs.AH();
}

void PortPutChar(PortRecord* port, std::uint8_t ch) {
  PortError = PORT_OK;
  bool wait = (port->options & OPTION_FOSSIL_TX_WAIT) != 0;
  FossilRegs.SetAL(ch);
  Call(wait ? FOSSIL_TRANSMIT_WAIT : FOSSIL_TRANSMIT_NO_WAIT, port->portIndex);
  if (!wait && FossilRegs.ax == 0) {
    PortReportError(port, PORT_BUFFER_FULL);
    return;
  }
  port->modemStatus = FossilRegs.AL();
  port->lineStatus = FossilRegs.AH();
}

// The fast path of DoorWrite joins the FOSSIL here: a run of bytes goes to
// the service in one 19h call instead of one 01h or 0Bh call per byte. It
// takes what fits; the kit waits for room for the rest as it does before
// any byte (the wait of 01h is never reached that way either). 19h answers
// with the count alone: the record's status bytes stay as the last status
// call left them (whoever needs them asks again).
// The block's bytes go under one far pointer lent at the first block and
// pointed at each block in turn (at none between calls), until the port
// closes: no table entry is looked for per call.
std::size_t PortPutBlock(PortRecord* port, const std::uint8_t* data, std::size_t n) {
  PortError = PORT_OK;
  auto* bytes = const_cast<std::uint8_t*>(data);
  if (outputBlock.has_value() && outputBlock->Lent()) {
    outputBlock->Repoint(bytes, n);
  } else {
    outputBlock.reset();
    outputBlock.emplace(bytes, n);
  }
  pc::FarBlock& block = *outputBlock;
  FossilRegs.es = block.Segment();
  FossilRegs.di = block.Offset();
  FossilRegs.cx = static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF));
  Call(FOSSIL_WRITE_BLOCK, port->portIndex);
  block.Repoint(nullptr, 0);
  return std::min<std::size_t>(FossilRegs.ax, n);
}

bool PortCharReady(PortRecord* port) {
  ReadStatus(port);
  return (port->lineStatus & 0x01) != 0;
}

bool PortCanSend(PortRecord* port) {
  ReadStatus(port);
  return (port->lineStatus & 0x20) != 0;
}

void PortSendBreak(PortRecord* port) {
  PortReportError(port, PORT_NOT_SUPPORTED);
}

// The FOSSIL owns its interrupts and its state: nothing to arm, save or
// put back.
void PortEnableIrq(PortRecord*, bool) {}
void PortDisableIrq(PortRecord*, bool) {}
void PortSaveState(PortRecord*, UartState&) {}
void PortRestoreState(PortRecord*, const UartState&) {}

std::uint8_t PortLineStatus(PortRecord* port) {
  ReadStatus(port);
  return port->lineStatus;
}

std::uint8_t PortModemStatus(PortRecord* port) {
  ReadStatus(port);
  return port->modemStatus;
}

void PortSetHardwareFlow(PortRecord* port, bool enable, std::uint16_t stopAt,
                         std::uint16_t resumeAt, std::uint16_t flowOptions) {
  (void)stopAt;  // the FOSSIL chooses its own thresholds
  (void)resumeAt;
  PortError = PORT_OK;
  std::uint8_t software = SoftwareFlowBits(port->swFlow);
  if (enable) {
    if ((flowOptions & kRtsCtsOptions) != kRtsCtsOptions) {
      PortReportError(port, PORT_FOSSIL_BAD_FLOW);
      return;
    }
    SetFlow(port, static_cast<std::uint8_t>(pc::FOSSIL_FLOW_RTS_CTS | software));
    port->hwOutMask = 1;
  } else {
    SetFlow(port, software);
    port->hwOutMask = 0;
  }
}

std::uint8_t PortHardwareFlowState(PortRecord* port) {
  return port->hwOutMask == 1 ? 1 : 0;
}

void PortSetSoftwareFlow(PortRecord* port, bool enable, std::uint16_t stopAt,
                         std::uint16_t resumeAt, std::uint16_t flowOptions) {
  (void)stopAt;
  (void)resumeAt;
  PortError = PORT_OK;
  std::uint8_t hardware = port->hwOutMask == 1 ? pc::FOSSIL_FLOW_RTS_CTS : 0;
  if (enable) {
    std::uint8_t low = static_cast<std::uint8_t>(flowOptions & 0xFF);
    SetFlow(port, static_cast<std::uint8_t>(SoftwareFlowBits(low) | hardware));
    port->swFlow = low;
  } else {
    SetFlow(port, hardware);
    port->swFlow = 0;
  }
}

std::uint8_t PortSoftwareFlowState(PortRecord* port) {
  return port->swFlow != 0 ? 1 : 0;
}

void PortSetFlowChars(PortRecord* port, std::uint8_t, std::uint8_t, bool) {
  PortReportError(port, PORT_NOT_SUPPORTED);
}

void PortBufferCounts(PortRecord* port, std::uint16_t& rxFree, std::uint16_t& txFree,
                      std::uint16_t& rxUsed, std::uint16_t& txUsed) {
  DriverInfo info = ReadDriverInfo(port);
  std::uint16_t inSize = info.Word(pc::FOSSIL_INFO_INPUT_SIZE);
  std::uint16_t inFree = info.Word(pc::FOSSIL_INFO_INPUT_FREE);
  std::uint16_t outSize = info.Word(pc::FOSSIL_INFO_OUTPUT_SIZE);
  std::uint16_t outFree = info.Word(pc::FOSSIL_INFO_OUTPUT_FREE);

  rxFree = inFree;
  rxUsed = static_cast<std::uint16_t>(inSize - inFree);

  bool exact = (port->options & OPTION_FOSSIL_EXACT_TX_FREE) != 0;
  bool oneByteEmpty = (port->options & OPTION_FOSSIL_ONE_BYTE_EMPTY) != 0;
  if (exact) {
    txFree = outFree;
    if (oneByteEmpty && outFree == static_cast<std::uint16_t>(outSize - 1)) txFree = outSize;
  } else {
    // Only "plenty of room" or "none": above 90% free, or not. Worked out
    // in 32 bits, since a 16-bit free count times 100 does not fit.
    std::uint32_t percent = outSize == 0 ? 0 : std::uint32_t{outFree} * 100 / outSize;
    txFree = (outSize != 0 && percent > 90) ? 0xFFFF : 0;
  }

  txUsed = static_cast<std::uint16_t>(outSize - outFree);
  if (oneByteEmpty && txUsed == 1) txUsed = 0;
}

void PortFlush(PortRecord* port, bool input, bool output) {
  if (input) Call(FOSSIL_PURGE_INPUT, port->portIndex);
  if (output) Call(FOSSIL_PURGE_OUTPUT, port->portIndex);
}

void PortConfigure(std::int8_t, std::uint16_t, std::uint8_t, std::uint8_t) {
  PortError = PORT_NOT_SUPPORTED;
}

}  // namespace fossil

void InstallFossilOps() {
  portOps.PortOpenFull = fossil::PortOpenFull;
  portOps.PortOpen = fossil::PortOpen;
  portOps.PortClose = fossil::PortClose;
  portOps.PortSetLine = fossil::PortSetLine;
  portOps.PortGetLine = fossil::PortGetLine;
  portOps.PortSetDtrRts = fossil::PortSetDtrRts;
  portOps.PortGetDtrRts = fossil::PortGetDtrRts;
  portOps.PortGetChar = fossil::PortGetChar;
  // Slot 8 (PortPeekChar) keeps what it held.
  portOps.PortPutChar = fossil::PortPutChar;
  // Slot 10 (PortKickTransmit) keeps what it held.
  portOps.PortCharReady = fossil::PortCharReady;
  portOps.PortCanSend = fossil::PortCanSend;
  portOps.PortSendBreak = fossil::PortSendBreak;
  portOps.PortEnableIrq = fossil::PortEnableIrq;
  portOps.PortDisableIrq = fossil::PortDisableIrq;
  portOps.PortSaveState = fossil::PortSaveState;
  portOps.PortRestoreState = fossil::PortRestoreState;
  portOps.PortReportError = comms::PortReportError;
  portOps.PortLineStatus = fossil::PortLineStatus;
  portOps.PortModemStatus = fossil::PortModemStatus;
  portOps.PortSetHardwareFlow = fossil::PortSetHardwareFlow;
  portOps.PortHardwareFlowState = fossil::PortHardwareFlowState;
  portOps.PortSetSoftwareFlow = fossil::PortSetSoftwareFlow;
  portOps.PortSoftwareFlowState = fossil::PortSoftwareFlowState;
  portOps.PortSetFlowChars = fossil::PortSetFlowChars;
  portOps.PortBufferCounts = fossil::PortBufferCounts;
  portOps.PortFlush = fossil::PortFlush;
  portOps.PortConfigure = fossil::PortConfigure;
  SetPortBlockWriter(fossil::PortPutChar, fossil::PortPutBlock);
}

}  // namespace comms
