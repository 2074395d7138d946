#include "pc/uart_model.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>

#include "line/byte_ring.h"
#include "pc/cpu.h"
#include "pc/pic.h"

namespace pc {

using namespace uart;

namespace {
// What sets the four kinds apart, in one place.
struct UartCapabilities {
  UartType type;
  const char* name;
  bool scratch;              // a scratch register at +7
  bool fifoControl;          // FCR exists; its enable bit shows in IIR
  std::uint8_t iirFifoBits;  // IIR bits 7-6 while FCR's enable bit is set
  bool workingFifo;          // 16-byte FIFOs, trigger levels, character timeout
};

constexpr UartCapabilities kCapabilities[] = {
    {UartType::k8250B, "8250", false, false, 0x00, false},
    {UartType::k16450, "16450", true, false, 0x00, false},
    {UartType::k16550, "16550", true, true, kIirFifoBroken, false},
    {UartType::k16550A, "16550A", true, true, kIirFifoOn, true},
};

static_assert(static_cast<int>(UartType::k16550A) == 3, "the table follows UartType's order");

const UartCapabilities& CapsOf(UartType type) {
  return kCapabilities[static_cast<int>(type)];
}

constexpr int kTriggerLevels[4] = {1, 4, 8, 14};
constexpr std::uint8_t kCarrierInputs = kMsrCts | kMsrDsr | kMsrDcd;
// How long an LSR read waits for a full line to take a byte: about a
// character time, so a program spinning on THRE does not spin hot.
constexpr int kTransmitWaitMs = 1;
// How long Flush waits for a line whose caller takes nothing.
constexpr int kFlushStallMs = 250;

// The programs' receive rooms, by base address: a door opens one port.
struct RoomEntry {
  std::uint16_t base = 0;
  ReceiveRoom room = nullptr;
  const void* context = nullptr;
  int capacity = 0;
};
constexpr int kRoomEntries = 8;
RoomEntry roomEntries[kRoomEntries];
}  // namespace

void SetReceiveRoom(std::uint16_t base, ReceiveRoom room, const void* context, int capacity) {
  RoomEntry* free = nullptr;
  for (RoomEntry& e : roomEntries) {
    if (e.room != nullptr && e.base == base) {
      e.room = room;
      e.context = context;
      e.capacity = capacity;
      return;
    }
    if (e.room == nullptr && free == nullptr) free = &e;
  }
  if (free != nullptr) *free = RoomEntry{base, room, context, capacity};
}

void ClearReceiveRoom(std::uint16_t base, const void* context) {
  for (RoomEntry& e : roomEntries) {
    if (e.room != nullptr && e.base == base && e.context == context) e = RoomEntry{};
  }
}

bool ParseUartType(std::string_view text, UartType& type) {
  std::string upper;
  for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const UartCapabilities& c : kCapabilities) {
    if (upper == c.name) {
      type = c.type;
      return true;
    }
  }
  return false;
}

const char* UartTypeName(UartType type) {
  return kCapabilities[static_cast<int>(type)].name;
}

UartModel::UartModel(UartType type, std::uint16_t base, int irq, LineSource line)
    : IoDevice(this),
      type_(type),
      base_(base),
      irq_(irq),
      source_(std::move(line)),
      scratch_(CapsOf(type).scratch) {
  irqSink_ = [](int, int n, bool level) { SetIrqLine(n, level); };
}

UartModel::~UartModel() {
  // A program that still said its room for this UART has nothing to serve.
  for (RoomEntry& e : roomEntries) {
    if (e.base == base_) e = RoomEntry{};
  }
  Detach();
  EndRun();
  if (irqOut_) {
    irqOut_ = false;
    DriveIrq(false);
  }
  if (line_ && lineOpened_) line_->Close();
}

void UartModel::Attach() {
  AttachIoDevice(base_, static_cast<std::uint16_t>(base_ + kRegisterCount - 1), this);
  attached_ = true;
}

void UartModel::Detach() {
  if (attached_) DetachIoDevice(this);
  attached_ = false;
}

void UartModel::SetIrqSink(IrqSink sink, int tag) {
  EndRun();
  wire_ = IrqWire{};
  wireInput_ = InterruptControllers::Input{};
  irqSink_ = sink;
  irqSinkTag_ = tag;
}

void UartModel::SetIrqWire(IrqWire wire) {
  EndRun();
  wire_ = wire;
  wireInput_ = wire.controllers != nullptr && wire.driving != nullptr
                   ? wire.controllers->InputOf(irq_)
                   : InterruptControllers::Input{};
}

void UartModel::SetOpenSink(OpenSink sink, int tag) {
  openSink_ = sink;
  openSinkTag_ = tag;
}

// --- Line side ---------------------------------------------------------------

void UartModel::OpenLine() {
  if (lineOpened_ || opening_) return;
  opening_ = true;
  line_ = source_ ? source_() : nullptr;
  if (line_) {
    std::int32_t baud = line_->InitialBaud();
    if (baud > 0 && baud <= kClockBaud) divisor_ = static_cast<std::uint16_t>(kClockBaud / baud);
    line_->Open();
    carrier_ = line_->Carrier();
    // The call is already up when the port is handed over: no change bits.
    msr_ = static_cast<std::uint8_t>((msr_ & ~kCarrierInputs) | (carrier_ ? kCarrierInputs : 0));
    lineSpeedTold_ = LineSpeed();
    line_->SetLineSpeed(lineSpeedTold_);
  }
  lineOpened_ = true;
  opening_ = false;
  dirty_ = true;
  if (openSink_) openSink_(openSinkTag_);
  if (handOverFcr_ != 0) WriteFcr(handOverFcr_);  // updates the interrupt state too
  UpdateIrq();
  AskSureRoom();
}

bool UartModel::ProgramRoom(int* room) const {
  for (const RoomEntry& e : roomEntries) {
    if (e.room != nullptr && e.base == base_) {
      *room = e.room(e.context) - rxCount_;
      return true;
    }
  }
  return false;
}

bool UartModel::ProgramHolding() const {
  if (rxCount_ > 0) return true;
  for (const RoomEntry& e : roomEntries) {
    if (e.room != nullptr && e.base == base_)
      return e.capacity > 0 && e.room(e.context) < e.capacity;
  }
  return false;
}

bool UartModel::ProgramHasRoom() const {
  int room = 0;
  return ProgramRoom(&room) && room > 0;
}

bool UartModel::StepLine() {
  if (!lineOpened_ || !line_) return false;
  // Taken before the step: a change the step itself brings about (a pump
  // of a full line) shows at the next one.
  lineStamp_ = line_->ChangeStamp();
  dirty_ = false;
  bool arrived = FollowCarrier();
  int room = RxCapacity() - rxCount_;
  // A line that can wait gives the UART a byte only when the program's
  // receive buffer, as its interrupt routine will find it, has room for it
  // beside what the FIFO holds already (all of which the routine moves
  // there at its next pass). Not the flow-control outputs: a modem would
  // follow RTS, but RTS holds the caller only where the driver is set up
  // for hardware flow control, which the door kit never asks for, so RTS
  // stays on through a flood. The buffer is what loses the byte, so the
  // buffer decides. A serial device's bytes come whether there is room or
  // not.
  heldForProgram_ = false;
  int program = 0;
  if (room > 0 && line_->CanWait() && ProgramRoom(&program) && program < room) {
    room = std::max(program, 0);
    heldForProgram_ = line_->Available() > static_cast<std::size_t>(room);
  }
  if (room > 0 && line_->Available() > 0) {
    std::uint8_t buffer[kFifoSize];
    std::size_t n = line_->Read(buffer, static_cast<std::size_t>(room));
    for (std::size_t i = 0; i < n; ++i) PushRx(buffer[i], 0);
    if (n > 0) arrived = true;
  }
  // The line has gone quiet with bytes below the trigger level (nothing
  // more came, or the caller is held): the 16550A's four character times
  // pass at once.
  if (FifoEnabled() && rxCount_ > 0 && rxCount_ < RxTrigger() &&
      (heldForProgram_ || line_->Available() == 0)) {
    timeoutPending_ = true;
  }
  UpdateIrq();
  return arrived;
}

bool UartModel::Pump() {
  if (!lineOpened_ || !line_) return false;
  // A line that hung up takes nothing more: the carrier first.
  const bool carrierChanged = FollowCarrier();
  line_->SetProgramHolding(ProgramHolding());
  const bool sent = Transmit(true);
  line_->Pump();
  const bool arrived = StepLine();
  return carrierChanged || arrived || sent;
}

bool UartModel::Transmit(bool mayPump) {
  // Each pass sends at least a byte or ends: the loop is as long as what
  // the driver has queued.
  bool sent = false;
  sending_ = true;
  AskSureRoom();  // the gathering's bound as the line is now
  while (txCount_ > 0) {
    const int before = txCount_;
    DrainTx(mayPump);
    if (txCount_ == before) break;  // the line takes nothing more now
    sent = true;
    // A pump in DrainTx may have found the caller gone: the routine's THR
    // writes below follow the carrier as it is now (WriteThr does not look
    // again while the line is sending).
    FollowCarrier();
    AskSureRoom();
    // THR is empty: the driver's interrupt routine loads the next bytes,
    // which now go on at once (WriteThr), load after load. Its last load
    // goes to the line here; what the line had no room for is in the FIFO
    // again, and the loop goes on with it.
    DeliverInterrupts();
    HandOverLoad();
  }
  HandOverLoad();  // a load written with nothing in the FIFO before it
  sending_ = false;
  FollowGathering();
  return sent;
}

void UartModel::Flush(int timeoutMs) {
  if (!lineOpened_ || !line_) return;
  using Clock = std::chrono::steady_clock;
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  Clock::time_point moved = Clock::now();
  std::size_t lastQueued = 0;
  for (;;) {
    FollowCarrier();
    Transmit(false);
    line_->Pump();
    if (!line_->Carrier() || (txCount_ == 0 && line_->Pending() == 0)) break;
    // A caller who takes nothing more is not waited for the whole time.
    std::size_t queued = static_cast<std::size_t>(txCount_) + line_->Pending();
    if (queued != lastQueued) moved = Clock::now();
    lastQueued = queued;
    if (Clock::now() - moved >= std::chrono::milliseconds(kFlushStallMs)) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    int fd = line_->WriteFd();
    int ms = static_cast<int>(left < 10 ? left : 10);
    if (fd >= 0) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, ms);
    } else {
      ::poll(nullptr, 0, ms);
    }
  }
}

bool UartModel::FollowCarrier() {
  bool c = line_->Carrier();
  if (c == carrier_) return false;
  carrier_ = c;
  ApplyModemInputs(
      static_cast<std::uint8_t>(c ? (msr_ | kCarrierInputs) : (msr_ & ~kCarrierInputs)));
  return true;
}

void UartModel::DrainTx(bool mayPump) {
  HandOverLoad();  // what THR took before what it holds
  if (txCount_ == 0) return;
  if (!line_ || !carrier_) {
    // Nobody on the line: the bits go out into nothing.
    txHead_ = 0;
    txCount_ = 0;
  } else {
    for (int attempt = 0; attempt < 2 && txCount_ > 0; ++attempt) {
      // What the FIFO holds, in at most two pieces where it wraps.
      while (txCount_ > 0 && line_->Room() > 0) {
        const int piece = std::min(txCount_, kFifoSize - txHead_);
        const std::size_t sent = line_->Write(&txData_[txHead_], static_cast<std::size_t>(piece));
        if (sent == 0) break;
        txHead_ = (txHead_ + static_cast<int>(sent)) % kFifoSize;
        txCount_ -= static_cast<int>(sent);
      }
      // The connection's queue is full: let the system take some first.
      if (txCount_ > 0 && mayPump) {
        line_->Pump();
      } else {
        break;
      }
    }
  }
  if (txCount_ == 0) {
    txHead_ = 0;
    thrEmptyPending_ = true;  // THR has just become empty
  }
  FollowGathering();
  // The FIFO's bytes (and a pump's replies) took some of the line's room:
  // loads THR takes after this, in the routine's run, are sure only of what
  // is left.
  AskSureRoom();
  UpdateIrq();
}

void UartModel::ReceiveFromLine(std::uint8_t byte, std::uint8_t errors) {
  EnsureOpened();
  dirty_ = true;
  if (rxCount_ >= RxCapacity()) {
    lineErrors_ |= kLsrOverrun;
    if (!FifoEnabled()) {
      // The new character replaces the unread one in RBR.
      int last = (rxHead_ + rxCount_ - 1) % kFifoSize;
      rxData_[last] = byte;
      rxErrors_[last] = static_cast<std::uint8_t>(errors & kLsrByteErrors);
      lineErrors_ |= static_cast<std::uint8_t>(errors & kLsrByteErrors);
    }
    UpdateIrq();
    return;
  }
  PushRx(byte, errors);
  UpdateIrq();
}

void UartModel::PushRx(std::uint8_t byte, std::uint8_t errors) {
  int at = (rxHead_ + rxCount_) % kFifoSize;
  rxData_[at] = byte;
  rxErrors_[at] = static_cast<std::uint8_t>(errors & kLsrByteErrors);
  lineErrors_ |= static_cast<std::uint8_t>(errors & kLsrByteErrors);
  ++rxCount_;
}

void UartModel::SetModemInputs(std::uint8_t msrInputs) {
  EnsureOpened();
  ApplyModemInputs(msrInputs);
}

void UartModel::ApplyModemInputs(std::uint8_t inputs) {
  std::uint8_t was = msr_ & kMsrInputMask;
  std::uint8_t now = inputs & kMsrInputMask;
  std::uint8_t changed = was ^ now;
  std::uint8_t delta = msr_ & kMsrDeltaMask;
  if (changed & kMsrCts) delta |= kMsrDeltaCts;
  if (changed & kMsrDsr) delta |= kMsrDeltaDsr;
  if (changed & kMsrDcd) delta |= kMsrDeltaDcd;
  if ((was & kMsrRi) && !(now & kMsrRi)) delta |= kMsrRingEnded;  // trailing edge only
  msr_ = static_cast<std::uint8_t>(now | delta);
  UpdateIrq();
}

void UartModel::UpdateLineSpeed() {
  std::int32_t speed = LineSpeed();
  if (line_ && speed != lineSpeedTold_) {
    lineSpeedTold_ = speed;
    line_->SetLineSpeed(speed);
  }
}

// --- Registers ---------------------------------------------------------------

int UartModel::RxCapacity() const {
  return FifoEnabled() ? kFifoSize : 1;
}

int UartModel::TxCapacity() const {
  return FifoEnabled() ? kFifoSize : 1;
}

std::int32_t UartModel::LineSpeed() const {
  return divisor_ == 0 ? kClockBaud : kClockBaud / divisor_;
}

std::uint8_t UartModel::ReadRbr() {
  if (rxCount_ == 0) return rxData_[(rxHead_ + kFifoSize - 1) % kFifoSize];  // the last byte again
  std::uint8_t byte = rxData_[rxHead_];
  rxErrors_[rxHead_] = 0;
  rxHead_ = (rxHead_ + 1) % kFifoSize;
  --rxCount_;
  timeoutPending_ = false;
  dirty_ = true;  // room for the line's next byte
  UpdateIrq();
  return byte;
}

// Bytes written to THR wait in it (or in the transmit FIFO) until the line
// takes them, when time passes at a wait (Pump) or a program polls LSR for
// the transmitter to empty: meanwhile the driver queues what it writes
// behind them. While the line is sending at a wait, it takes what THR is
// given at once as far as it has room, so THR is empty again after each
// load and the interrupt routine goes on to the next in the same run.
//
// While the line is sending, the bytes THR takes at once are gathered and
// handed to the line together (HandOverLoad): that is where the register
// path, byte by byte through THR, joins the line's block write. The
// gathering holds only what the line is sure to take, and waits for the
// end of the routine's run; a THR write that would go past it hands the
// gathered bytes over first, and one the line is not sure to take even
// then goes to the line at once, what it has no room for into the FIFO.
// Nothing can tell the difference: no register shows the bytes between
// the THR write and the hand-over, and what the line has no room for is
// in the FIFO at the end of the write, before IIR or LSR can be read.
void UartModel::WriteThr(const std::uint8_t* data, std::size_t n) {
  EnsureOpened();
  if (sending_ && txCount_ == 0 && line_) {
    // Transmit followed the carrier before the routine ran.
    if (!Gathering(n)) HandOverLoad();  // sure to be taken whole
    if (Gathering(n)) {
      std::memcpy(load_ + loadCount_, data, n);
      loadCount_ += static_cast<int>(n);
      ThrTakenAtOnce();
      return;
    }
    // More than the line is sure to take: to the line now.
    const std::size_t taken = carrier_ ? line_->Write(data, n) : n;  // no carrier: into nothing
    AskSureRoom();
    if (taken == n) {
      ThrTakenAtOnce();
      return;
    }
    data += taken;
    n -= taken;
  } else if (line_) {
    // A line that hung up since the last step takes nothing more.
    FollowCarrier();
  }
  PutIntoTransmitter(data, n);
}

void UartModel::HandOverLoad() {
  if (loadCount_ == 0) return;
  const std::size_t n = static_cast<std::size_t>(loadCount_);
  loadCount_ = 0;
  // The gathering stays within the room the line was sure of; should the
  // line take less all the same, the rest is in the FIFO as if those THR
  // writes had found the line full.
  const std::size_t taken = carrier_ ? line_->Write(load_, n) : n;  // no carrier: into nothing
  if (taken < n) PutIntoTransmitter(load_ + taken, n - taken);
  AskSureRoom();
}

void UartModel::AskSureRoom() {
  const std::size_t sure = !line_ ? 0 : carrier_ ? line_->SureRoom() : kLoadBytes;
  sureRoom_ = static_cast<int>(std::min(sure, static_cast<std::size_t>(kLoadBytes)));
  FollowGathering();
}

void UartModel::PutIntoTransmitter(const std::uint8_t* data, std::size_t n) {
  if (n == 0) return;
  if (!FifoEnabled()) {
    // THR alone: each write replaces the byte still waiting there, so of
    // a run the last one stays.
    txData_[txHead_] = data[n - 1];
    txCount_ = 1;
  } else {
    // Into the FIFO as far as it has room; a full FIFO drops the rest.
    const std::size_t take = std::min(n, static_cast<std::size_t>(kFifoSize - txCount_));
    for (std::size_t i = 0; i < take; ++i) {
      txData_[(txHead_ + txCount_ + static_cast<int>(i)) % kFifoSize] = data[i];
    }
    txCount_ += static_cast<int>(take);
  }
  FollowGathering();
  thrEmptyPending_ = false;
  UpdateIrq();
}

void UartModel::WriteFcr(std::uint8_t value) {
  const UartCapabilities& caps = CapsOf(type_);
  if (!caps.fifoControl) return;  // no FCR: IIR is read-only
  dirty_ = true;
  bool was = fcr_ & kFcrEnable;
  bool on = value & kFcrEnable;
  if (caps.workingFifo) {
    // Changing the FIFO mode empties both FIFOs; so do the clear bits.
    if (was != on || (on && (value & kFcrClearRx))) {
      rxHead_ = 0;
      rxCount_ = 0;
      timeoutPending_ = false;
    }
    if (was != on || (on && (value & kFcrClearTx))) {
      if (txCount_ > 0) thrEmptyPending_ = true;
      txHead_ = 0;
      txCount_ = 0;
      FollowGathering();
    }
  }
  // With the enable bit clear the other bits are not taken.
  fcr_ = on ? static_cast<std::uint8_t>(value & (kFcrEnable | kFcrTriggerMask)) : 0;
  fifoOn_ = caps.workingFifo && on;
  iirFifoBits_ = on ? caps.iirFifoBits : 0;
  rxTrigger_ = fifoOn_ ? kTriggerLevels[(fcr_ & kFcrTriggerMask) >> 6] : 1;
  UpdateIrq();
}

void UartModel::WriteLcr(std::uint8_t value) {
  bool latchWas = lcr_ & kLcrDlab;
  lcr_ = value;
  // The speed is passed on once the divisor is complete.
  if (latchWas && !(value & kLcrDlab)) UpdateLineSpeed();
}

void UartModel::WaitForTransmitter() {
  DrainTx(true);
  int fd = (txCount_ > 0 && line_) ? line_->WriteFd() : -1;
  if (fd >= 0) {
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, kTransmitWaitMs);
    line_->Pump();
    DrainTx(false);
  }
}

void UartModel::ClearLineErrors() {
  lineErrors_ = 0;  // reading LSR clears overrun, parity, framing, break
  UpdateIrq();
}

std::uint8_t UartModel::ReadMsr() {
  const std::uint8_t v = msr_;
  if ((msr_ & kMsrDeltaMask) != 0) {
    msr_ &= static_cast<std::uint8_t>(~kMsrDeltaMask);
    UpdateIrq();
  }
  return v;
}

void UartModel::WriteMcr(std::uint8_t value) {
  const std::uint8_t was = mcr_;
  mcr_ = value & kMcrMask;
  if (line_ && ((was ^ mcr_) & (kMcrDtr | kMcrRts)) != 0) {
    line_->SetModemOutputs((mcr_ & kMcrDtr) != 0, (mcr_ & kMcrRts) != 0);
  }
  UpdateIrq();
}

// Every write but THR and IER (DLAB clear), after BeforeAccess.
void UartModel::WriteRareRegister(unsigned offset, std::uint8_t value) {
  const bool latch = lcr_ & kLcrDlab;
  switch (offset) {
    case kDll:
      if (latch) divisor_ = static_cast<std::uint16_t>((divisor_ & 0xFF00) | value);
      break;
    case kDlm:
      if (latch) divisor_ = static_cast<std::uint16_t>((divisor_ & 0x00FF) | (value << 8));
      break;
    case kFcr: WriteFcr(value); break;
    case kLcr: WriteLcr(value); break;
    case kMcr: WriteMcr(value); break;
    case kScr:
      if (scratch_) scr_ = value;
      break;
    default: break;  // LSR and MSR are read-only
  }
}

std::uint8_t UartModel::In(std::uint16_t port) {
  return ReadRegister(static_cast<unsigned>(port - base_));
}

void UartModel::Out(std::uint16_t port, std::uint8_t value) {
  WriteRegister(static_cast<unsigned>(port - base_), value);
}

void UartModel::OutString(std::uint16_t port, const std::uint8_t* data, std::size_t n) {
  WriteRegisterString(static_cast<unsigned>(port - base_), data, n);
}

}  // namespace pc
