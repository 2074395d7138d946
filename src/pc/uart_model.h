// An 8250-family UART (8250B, 16450, 16550, 16550A) at base..base+7, with
// its line side on a Connection.
//
// The transmitter sends when time passes on the line: a byte written to
// THR waits there (or in the 16550A's transmit FIFO) until the program
// waits (Pump) or polls LSR for the transmitter to empty, and then goes to
// the connection as far as it has room; THR empty raises its interrupt,
// the driver loads the next bytes, and so on until nothing more goes. So
// what a program writes between two waits leaves in FIFO loads, one
// transmit interrupt each, as on a real line while it is still sending;
// the caller receives it at the wait either way.
//
// Received bytes are taken from the connection only as far as RBR or the
// receive FIFO has room, so the connection's own buffer acts as the wire
// and nothing the caller sent is lost in the UART. On a line that can wait
// (Connection::CanWait: a socket, a pipe, a pty) they are also taken only
// as far as the program serving the UART's interrupts has room for them
// (SetReceiveRoom: its receive buffer), so the caller's bytes wait in the
// system until the program reads them. A serial device is fed as its bytes
// come, and a program that does not keep up loses them as on a PC. Bytes
// pushed with ReceiveFromLine arrive as on a real line: one that finds no
// room overruns.
//
// The connection is made and opened at the first register access after
// the model is made (a listening connection opens at once and waits for
// its caller while the program pumps it, without carrier until it comes),
// so nothing is opened for ports no program touches. Until then, and with
// no connection at all, the registers are as a BBS hands the port over:
// 8 data bits, no parity, one stop bit at the connection's starting speed,
// DTR and RTS on, interrupts off, and the FIFOs as SetFcrAtHandOver says
// (off, as at power-up, unless told). Carrier drives the modem status inputs:
// CTS, DSR and DCD come on while the connection has carrier and go off
// when it drops, each with its change bit. DTR and RTS are handed to the
// line as the program changes them (Connection::SetModemOutputs): a serial
// device puts them on its pins; the other lines have none (a modem without
// flow control, which keeps the call when DTR drops), and the line ends
// when the program does.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include "line/byte_ring.h"
#include "line/connection.h"
#include "pc/io_device.h"
#include "pc/pic.h"

namespace pc {

enum class UartType { k8250B, k16450, k16550, k16550A };

// "8250", "16450", "16550", "16550A" (any case); false for anything else.
bool ParseUartType(std::string_view text, UartType& type);
const char* UartTypeName(UartType type);

namespace uart {
// Register offsets from the base address.
constexpr std::uint16_t kRbr = 0;  // read: receiver buffer (DLAB 0)
constexpr std::uint16_t kThr = 0;  // write: transmitter holding (DLAB 0)
constexpr std::uint16_t kDll = 0;  // divisor latch low (DLAB 1)
constexpr std::uint16_t kIer = 1;  // interrupt enable (DLAB 0)
constexpr std::uint16_t kDlm = 1;  // divisor latch high (DLAB 1)
constexpr std::uint16_t kIir = 2;  // read: interrupt identification
constexpr std::uint16_t kFcr = 2;  // write: FIFO control (16550 and later)
constexpr std::uint16_t kLcr = 3;  // line control
constexpr std::uint16_t kMcr = 4;  // modem control
constexpr std::uint16_t kLsr = 5;  // line status
constexpr std::uint16_t kMsr = 6;  // modem status
constexpr std::uint16_t kScr = 7;  // scratch (not on the 8250B)
constexpr std::uint16_t kRegisterCount = 8;

// IER
constexpr std::uint8_t kIerReceivedData = 0x01;  // data ready / character timeout
constexpr std::uint8_t kIerThrEmpty = 0x02;      // transmitter holding register empty
constexpr std::uint8_t kIerLineStatus = 0x04;    // overrun, parity, framing, break
constexpr std::uint8_t kIerModemStatus = 0x08;   // a modem status change bit set
constexpr std::uint8_t kIerMask = 0x0F;          // bits 4-7 read 0

// IIR
constexpr std::uint8_t kIirNoInterrupt = 0x01;  // set while nothing is pending
constexpr std::uint8_t kIirIdMask = 0x0E;
constexpr std::uint8_t kIirModemStatus = 0x00;
constexpr std::uint8_t kIirThrEmpty = 0x02;
constexpr std::uint8_t kIirReceivedData = 0x04;
constexpr std::uint8_t kIirLineStatus = 0x06;
constexpr std::uint8_t kIirCharTimeout = 0x0C;  // 16550A with its FIFO on
constexpr std::uint8_t kIirFifoMask = 0xC0;
constexpr std::uint8_t kIirFifoBroken = 0x80;  // plain 16550: FIFO on, not usable
constexpr std::uint8_t kIirFifoOn = 0xC0;      // 16550A: FIFO on

// FCR
constexpr std::uint8_t kFcrEnable = 0x01;
constexpr std::uint8_t kFcrClearRx = 0x02;
constexpr std::uint8_t kFcrClearTx = 0x04;
constexpr std::uint8_t kFcrTriggerMask = 0xC0;  // receive trigger: 00=1, 40=4, 80=8, C0=14

// LCR
constexpr std::uint8_t kLcrWordLengthMask = 0x03;  // 5..8 data bits
constexpr std::uint8_t kLcrTwoStopBits = 0x04;
constexpr std::uint8_t kLcrParityMask = 0x38;
constexpr std::uint8_t kLcrBreak = 0x40;
constexpr std::uint8_t kLcrDlab = 0x80;  // divisor latch access
constexpr std::uint8_t kLcr8N1 = 0x03;

// MCR
constexpr std::uint8_t kMcrDtr = 0x01;
constexpr std::uint8_t kMcrRts = 0x02;
constexpr std::uint8_t kMcrOut1 = 0x04;
constexpr std::uint8_t kMcrOut2 = 0x08;      // connects the interrupt output to the IRQ line
constexpr std::uint8_t kMcrLoopback = 0x10;  // kept, but the line is not looped back
constexpr std::uint8_t kMcrMask = 0x1F;      // bits 5-7 read 0

// LSR
constexpr std::uint8_t kLsrDataReady = 0x01;
constexpr std::uint8_t kLsrOverrun = 0x02;
constexpr std::uint8_t kLsrParity = 0x04;
constexpr std::uint8_t kLsrFraming = 0x08;
constexpr std::uint8_t kLsrBreak = 0x10;
constexpr std::uint8_t kLsrThrEmpty = 0x20;
constexpr std::uint8_t kLsrTxEmpty = 0x40;     // holding and shift registers both empty
constexpr std::uint8_t kLsrFifoError = 0x80;   // 16550A FIFO: a byte in it had an error
constexpr std::uint8_t kLsrErrorBits = 0x1E;   // the bits that raise a line status interrupt
constexpr std::uint8_t kLsrByteErrors = 0x1C;  // the bits that belong to a received byte

// MSR
constexpr std::uint8_t kMsrDeltaCts = 0x01;
constexpr std::uint8_t kMsrDeltaDsr = 0x02;
constexpr std::uint8_t kMsrRingEnded = 0x04;  // RI went from on to off
constexpr std::uint8_t kMsrDeltaDcd = 0x08;
constexpr std::uint8_t kMsrDeltaMask = 0x0F;
constexpr std::uint8_t kMsrCts = 0x10;
constexpr std::uint8_t kMsrDsr = 0x20;
constexpr std::uint8_t kMsrRi = 0x40;
constexpr std::uint8_t kMsrDcd = 0x80;
constexpr std::uint8_t kMsrInputMask = 0xF0;

constexpr std::int32_t kClockBaud = 115200;  // the baud rate of divisor 1
constexpr int kFifoSize = 16;
static_assert((kFifoSize & (kFifoSize - 1)) == 0, "FIFO positions wrap with a mask");
}  // namespace uart

// How many more received bytes the program serving the UART at a base
// address can take in without losing one (the free room of its receive
// buffer), asked with the context it was registered with.
using ReceiveRoom = int (*)(const void* context);
// Registers the program's room for the UART at base (one per base; a
// second registration replaces the first). A driver registers it while it
// has the port open and clears it, with the same context, when it closes.
// capacity, when not 0, is the room with the buffer empty: less room then
// means the program holds received bytes it has not read.
void SetReceiveRoom(std::uint16_t base, ReceiveRoom room, const void* context, int capacity = 0);
void ClearReceiveRoom(std::uint16_t base, const void* context);

class UartModel final : public IoDevice {
 public:
  // Makes the connection on first use; may return nullptr (no line).
  using LineSource = std::function<std::unique_ptr<line::Connection>()>;
  // Told whenever the model's interrupt output (already gated by OUT2)
  // changes, with the tag it was set with. The default drives
  // Pics().SetIrqLine(irq, level). A plain function: it runs at every
  // change of the line, twice per byte sent one byte per interrupt.
  using IrqSink = void (*)(int tag, int irq, bool level);

  UartModel(UartType type, std::uint16_t base, int irq, LineSource line);
  ~UartModel() override;  // detaches from the ports; closes the line
  UartModel(const UartModel&) = delete;
  UartModel& operator=(const UartModel&) = delete;

  // Decodes base..base+7 on the I/O bus.
  void Attach();
  void Detach();

  std::uint8_t In(std::uint16_t port) override;
  void Out(std::uint16_t port, std::uint8_t value) override;
  // A string written to THR goes into it (or the FIFO) as one copy,
  // ending as the same number of single THR writes would; to any other
  // register, one write after another.
  void OutString(std::uint16_t port, const std::uint8_t* data, std::size_t n) override;

  // The same at a register's offset from the base (0..7): what In, Out and
  // OutString do once the port is known to be this UART's, inline so that
  // a program naming the register where it makes the access (the UART
  // driver's interrupt routine, through UartRegisters in port_io.h) pays
  // for that register's work alone. The common cases run here; the rest
  // (the line's first opening, a gathered load handed over, errors, the
  // divisor) out of line.
  [[gnu::always_inline]] std::uint8_t ReadRegister(unsigned offset);
  [[gnu::always_inline]] void WriteRegister(unsigned offset, std::uint8_t value);
  [[gnu::always_inline]] void WriteRegisterString(unsigned offset, const std::uint8_t* data,
                                                  std::size_t n);
  // The same in a run of accesses (UartRegisters in port_io.h) that made
  // sure before its first that the line is opened and that no interrupt
  // can be taken until the run ends with EndRun: no look at whether an
  // access is the first, and the interrupt output's fall at an IIR read
  // told to the controllers at EndRun, unless the output rises again
  // before (the routine's IER write of its next load), when the fall and
  // the rise are told together. Until then only the routine runs, and it
  // does not look at the controllers' inputs (its end of interrupt touches
  // only what is in service).
  [[gnu::always_inline]] std::uint8_t ReadRunRegister(unsigned offset) {
    return ReadOpened<true>(offset);
  }
  [[gnu::always_inline]] void WriteRunRegister(unsigned offset, std::uint8_t value);
  void EndRun() {
    if (fallDeferred_) {
      fallDeferred_ = false;
      LowerIrq();
    }
  }

  // Moves the connection's received bytes into RBR/the FIFO while they
  // fit, without system calls, and follows the carrier. Does nothing
  // before the line is opened. True when bytes came in or the carrier
  // changed.
  bool StepLine();
  // Whether StepLine has anything to do: the line changed since the last
  // step (its ChangeStamp moved on) or the UART's receive side changed (a
  // byte read, the FIFO switched or cleared).
  // A line held back for the program (its receive buffer full) needs a
  // step as soon as the program has room again.
  bool NeedsStep() const {
    return lineOpened_ && line_ &&
           (dirty_ || line_->ChangeStamp() != lineStamp_ || (heldForProgram_ && ProgramHasRoom()));
  }
  // Time passing on the line, at a wait: the transmitter sends what THR
  // (or the transmit FIFO) holds, and each time it is empty the interrupt
  // it raises is delivered, so that the driver loads the next bytes, until
  // nothing more goes or the connection is full; then Connection::Pump
  // (sending and taking in at the system), then StepLine. True when bytes
  // came in, the carrier changed, or bytes went out (the driver has room
  // again): what a waiting program may be waiting for.
  bool Pump();
  // Hands pending output to the system, waiting up to timeoutMs for a
  // slow caller (the line stays open); a caller who takes nothing for a
  // quarter of a second is not waited for any longer.
  void Flush(int timeoutMs);

  // The FCR value the UART is found with at the first access, as the
  // program before left it; 0 (the default): the FIFOs off, as at power-up.
  // Takes effect when the line opens; a UART without FCR ignores it.
  void SetFcrAtHandOver(std::uint8_t fcr) { handOverFcr_ = fcr; }

  // Opens the line now if the first access has not done so yet.
  [[gnu::noinline]] void OpenLine();
  bool LineOpened() const { return lineOpened_; }
  // The line, or nullptr before it is opened or when there is none.
  line::Connection* Line() const { return line_.get(); }

  // A byte arriving from the line as on real hardware (errors: LSR bits
  // parity, framing, break as they belong to the byte). One that finds RBR
  // or the FIFO full is lost and sets overrun.
  void ReceiveFromLine(std::uint8_t byte, std::uint8_t errors = 0);
  // Sets the modem status inputs (CTS, DSR, RI, DCD bits of MSR), setting
  // the change bits for those that change. Carrier changes of the line
  // override them when they happen.
  void SetModemInputs(std::uint8_t msrInputs);

  // Replaces the sink and any wire.
  void SetIrqSink(IrqSink sink, int tag = 0);
  // The interrupt output wired straight to the controllers' input for its
  // IRQ, shared with other UARTs as on the bus: driving holds a bit per UART
  // driving that IRQ (this one's is bit), and the line is high while any
  // bit is set. Used instead of the sink, and the same as a sink doing this
  // without a call of its own at each change.
  struct IrqWire {
    std::uint8_t* driving = nullptr;
    std::uint8_t bit = 0;
    InterruptControllers* controllers = nullptr;
  };
  void SetIrqWire(IrqWire wire);
  // Told once, when the line is opened (at the first access): from then on
  // the UART has a line to step.
  using OpenSink = void (*)(int tag);
  void SetOpenSink(OpenSink sink, int tag = 0);

  // Register views for tests (no side effects).
  UartType Type() const { return type_; }
  std::uint16_t Base() const { return base_; }
  int Irq() const { return irq_; }
  bool IrqOutput() const { return irqOut_; }
  std::uint8_t PeekIer() const { return ier_; }
  std::uint8_t PeekIir() const;
  std::uint8_t PeekLcr() const { return lcr_; }
  std::uint8_t PeekMcr() const { return mcr_; }
  std::uint8_t PeekLsr() const;
  std::uint8_t PeekMsr() const { return msr_; }
  std::uint16_t Divisor() const { return divisor_; }
  // 115200 / divisor (115200 for divisor 0).
  std::int32_t LineSpeed() const;
  bool FifoEnabled() const;
  int RxCount() const { return rxCount_; }
  int TxCount() const { return txCount_; }

 private:
  // The line opened at the first register access.
  [[gnu::always_inline]] void EnsureOpened() {
    if (!lineOpened_) [[unlikely]]
      OpenLine();
  }
  // The room the program serving the interrupts has for received bytes
  // beyond those the FIFO holds already (negative when the FIFO holds more
  // than it has room for); false when no program said.
  bool ProgramRoom(int* room) const;
  bool ProgramHasRoom() const;
  // Received bytes the program has still to read: in the FIFO, or in its
  // buffer (when its capacity was registered).
  bool ProgramHolding() const;
  int RxCapacity() const;
  int TxCapacity() const;
  int RxTrigger() const;
  std::uint8_t ReadRbr();
  template <bool kRun>
  [[gnu::always_inline]] std::uint8_t ReadOpened(unsigned offset);
  template <bool kRun>
  [[gnu::always_inline]] std::uint8_t ReadIir();
  [[gnu::always_inline]] std::uint8_t ReadLsr();
  [[gnu::noinline]] std::uint8_t ReadMsr();
  [[gnu::noinline]] void ClearLineErrors();
  [[gnu::noinline]] void WaitForTransmitter();
  // THR writes while the line is sending go on to the gathered load
  // (WriteThr); these take the common case inline and the rest out of line.
  [[gnu::always_inline]] void WriteThrByte(std::uint8_t value);
  [[gnu::always_inline]] void WriteThrString(const std::uint8_t* data, std::size_t n);
  [[gnu::noinline]] void WriteThr(const std::uint8_t* data, std::size_t n);
  [[gnu::noinline]] void WriteThrSlow(std::uint8_t value) { WriteThr(&value, 1); }
  // The gathered load has room for n more bytes that the line is sure to
  // take: the line is sending, the FIFO is empty (what the line did not
  // take is in it otherwise).
  [[gnu::always_inline]] bool Gathering(std::size_t n) const {
    return n <= static_cast<std::size_t>(kLoadBytes) &&
           loadCount_ + static_cast<int>(n) <= gatherEnd_;
  }
  // Keeps gatherEnd_ as the line's sending, the FIFO and the line's sure
  // room say: called after every change of any of them.
  void FollowGathering() { gatherEnd_ = sending_ && txCount_ == 0 ? sureRoom_ : 0; }
  // A THR write empties THR again at once while the line is sending.
  [[gnu::always_inline]] void ThrTakenAtOnce() {
    if (!thrEmptyPending_) {
      thrEmptyPending_ = true;
      UpdateIrq();
    }
  }
  // Hands the load THR took while the line is sending to the line as one
  // block (the line is sure to take it whole).
  [[gnu::noinline]] void HandOverLoad();
  // What the line is sure to take now, at most the load's size; the bound
  // of the gathering follows.
  void AskSureRoom();
  // Bytes into THR (it keeps the last) or the transmit FIFO (as far as it
  // has room), clearing the THRE source.
  void PutIntoTransmitter(const std::uint8_t* data, std::size_t n);
  [[gnu::always_inline]] void WriteIer(std::uint8_t value);
  [[gnu::noinline]] void WriteRareRegister(unsigned offset, std::uint8_t value);
  void WriteFcr(std::uint8_t value);
  void WriteLcr(std::uint8_t value);
  void WriteMcr(std::uint8_t value);
  void PushRx(std::uint8_t byte, std::uint8_t errors);
  void DrainTx(bool mayPump);
  // DrainTx, with the interrupts it raises delivered in between, until
  // the transmitter is empty or stops taking bytes. True when any went.
  bool Transmit(bool mayPump);
  bool FollowCarrier();
  void ApplyModemInputs(std::uint8_t inputs);
  void UpdateLineSpeed();
  // Derives IIR's source (iirSource_) and the IRQ output from the registers;
  // called after every change of what they depend on, so that a register
  // read answers from it.
  [[gnu::always_inline]] void UpdateIrq();
  // The interrupt output (gated by OUT2) for the source in iirSource_.
  [[gnu::always_inline]] void SetIrqOutput();
  // Tells the wire or the sink the interrupt output's new level.
  [[gnu::always_inline]] void DriveIrq(bool level);
  [[gnu::always_inline]] void RaiseIrq();
  [[gnu::always_inline]] void LowerIrq();
  [[gnu::always_inline]] std::uint8_t PendingSource() const;

  UartType type_;
  std::uint16_t base_;
  int irq_;
  LineSource source_;
  std::unique_ptr<line::Connection> line_;
  IrqSink irqSink_ = nullptr;
  IrqWire wire_;
  InterruptControllers::Input wireInput_;  // the wire's controller input, found once
  int irqSinkTag_ = 0;
  OpenSink openSink_ = nullptr;
  int openSinkTag_ = 0;
  bool scratch_ = false;  // a scratch register at +7
  bool attached_ = false;
  bool lineOpened_ = false;
  bool opening_ = false;
  bool carrier_ = false;
  std::int32_t lineSpeedTold_ = 0;

  std::uint8_t ier_ = 0;
  std::uint8_t lcr_ = uart::kLcr8N1;
  std::uint8_t mcr_ = uart::kMcrDtr | uart::kMcrRts;
  std::uint8_t msr_ = 0;
  std::uint8_t scr_ = 0;
  std::uint8_t fcr_ = 0;         // enable and trigger bits as last written
  std::uint8_t lineErrors_ = 0;  // LSR OE, PE, FE, BI not yet read
  std::uint16_t divisor_ = 3;
  bool thrEmptyPending_ = false;  // the THRE interrupt source
  bool timeoutPending_ = false;   // the character timeout source
  bool irqOut_ = false;
  // irqOut_ fell at an IIR read of a run, and the controllers are still to
  // be told (EndRun).
  bool fallDeferred_ = false;
  // The source IIR reports, as UpdateIrq last worked it out: an IIR read,
  // two per transmit interrupt, costs no second look at the registers.
  std::uint8_t iirSource_ = uart::kIirNoInterrupt;
  // FCR's state as the registers use it: the FIFOs working, and the
  // receive trigger level (1 without them).
  bool fifoOn_ = false;
  int rxTrigger_ = 1;
  std::uint8_t iirFifoBits_ = 0;  // IIR bits 7-6 while FCR's enable bit is set
  // What StepLine last saw: the line's stamp, and whether the UART's own
  // receive side has changed since.
  std::uint64_t lineStamp_ = 0;
  bool dirty_ = true;
  // The line had bytes the last step left there for want of room in the
  // program's receive buffer.
  bool heldForProgram_ = false;
  // The line is sending (Transmit, at a wait): THR writes go on at once.
  bool sending_ = false;
  // While it is sending: the bytes THR has taken at once and not yet handed
  // to the line (the FIFO loads the interrupt routine has written), never
  // more than the line is sure to take (sureRoom_, asked at the last
  // hand-over). Handed over at the end of the routine's run, or at the THR
  // write that would go past that; a write that the line is not sure to
  // take whole even then goes to the line at once, and what it has no room
  // for into the FIFO, so that no other register access has to look.
  static constexpr int kLoadBytes = 32 * uart::kFifoSize;
  std::uint8_t load_[kLoadBytes] = {};
  int loadCount_ = 0;
  int sureRoom_ = 0;
  // sureRoom_ while THR writes are gathered (the line sending, the FIFO
  // empty), else 0: the one bound a THR write compares loadCount_ with.
  int gatherEnd_ = 0;
  std::uint8_t handOverFcr_ = 0;

  // Receive FIFO (one entry used without a working FIFO) with the error
  // bits that came with each byte.
  std::uint8_t rxData_[uart::kFifoSize] = {};
  std::uint8_t rxErrors_[uart::kFifoSize] = {};
  int rxHead_ = 0;
  int rxCount_ = 0;
  // Transmit FIFO (THR alone without a working FIFO).
  std::uint8_t txData_[uart::kFifoSize] = {};
  int txHead_ = 0;
  int txCount_ = 0;
};

// --- The register path, inline -------------------------------------------------

inline bool UartModel::FifoEnabled() const {
  return fifoOn_;
}

inline int UartModel::RxTrigger() const {
  return rxTrigger_;
}

inline std::uint8_t UartModel::PendingSource() const {
  using namespace uart;
  // Highest priority first.
  if ((ier_ & kIerLineStatus) && (lineErrors_ & kLsrErrorBits)) return kIirLineStatus;
  if ((ier_ & kIerReceivedData) && rxCount_ >= RxTrigger()) return kIirReceivedData;
  if ((ier_ & kIerReceivedData) && timeoutPending_ && rxCount_ > 0) return kIirCharTimeout;
  if ((ier_ & kIerThrEmpty) && thrEmptyPending_) return kIirThrEmpty;
  if ((ier_ & kIerModemStatus) && (msr_ & kMsrDeltaMask)) return kIirModemStatus;
  return kIirNoInterrupt;
}

inline void UartModel::UpdateIrq() {
  iirSource_ = PendingSource();
  SetIrqOutput();
}

inline void UartModel::SetIrqOutput() {
  // OUT2 must be raised for the interrupt to reach the controller.
  const bool level = (mcr_ & uart::kMcrOut2) && iirSource_ != uart::kIirNoInterrupt;
  if (level == irqOut_) return;
  irqOut_ = level;
  DriveIrq(level);
}

inline void UartModel::DriveIrq(bool level) {
  if (level) {
    RaiseIrq();
  } else {
    LowerIrq();
  }
}

// The shared line is high while any UART on it drives it: the controller
// sees this one's rise at once (a request, unless another drives it
// already) and its fall only when none is left.
inline void UartModel::RaiseIrq() {
  if (fallDeferred_) {
    // The fall a run has not told yet, and this rise: alone on the line,
    // it went low and high again, a new request (the latch set) with the
    // line up as before; with another UART driving it, nothing changed.
    fallDeferred_ = false;
    if (wireInput_.lines != nullptr) {
      if ((*wire_.driving & ~wire_.bit) == 0) *wireInput_.latch |= wireInput_.bit;
    } else if (irqSink_) {
      irqSink_(irqSinkTag_, irq_, false);
      irqSink_(irqSinkTag_, irq_, true);
    }
    return;
  }
  if (wireInput_.lines != nullptr) {
    *wire_.driving |= wire_.bit;
    InterruptControllers::Drive(wireInput_, true);
  } else if (irqSink_) {
    irqSink_(irqSinkTag_, irq_, true);
  }
}

inline void UartModel::LowerIrq() {
  if (wireInput_.lines != nullptr) {
    std::uint8_t& driving = *wire_.driving;
    driving = static_cast<std::uint8_t>(driving & ~wire_.bit);
    if (driving == 0) InterruptControllers::Drive(wireInput_, false);
  } else if (irqSink_) {
    irqSink_(irqSinkTag_, irq_, false);
  }
}

inline std::uint8_t UartModel::PeekIir() const {
  return static_cast<std::uint8_t>(iirSource_ | iirFifoBits_);
}

inline std::uint8_t UartModel::PeekLsr() const {
  using namespace uart;
  std::uint8_t v = lineErrors_;
  if (rxCount_ > 0) v |= kLsrDataReady;
  // The shift register empties at once, so both bits follow the holding
  // register (or the transmit FIFO).
  if (txCount_ == 0) v |= kLsrThrEmpty | kLsrTxEmpty;
  if (FifoEnabled()) {
    for (int i = 0; i < rxCount_; ++i) {
      if (rxErrors_[(rxHead_ + i) & (kFifoSize - 1)]) v |= kLsrFifoError;
    }
  }
  return v;
}

template <bool kRun>
inline std::uint8_t UartModel::ReadIir() {
  using namespace uart;
  const std::uint8_t v = PeekIir();
  if (iirSource_ == kIirThrEmpty) {
    // Reading IIR while it reports THRE clears that source. It was the
    // highest pending, so what is left is a modem status change or nothing.
    // The output follows only when nothing is left (it was high as far as
    // OUT2 let it); in a run, the controllers hear of it at its end.
    thrEmptyPending_ = false;
    if ((ier_ & kIerModemStatus) && (msr_ & kMsrDeltaMask)) {
      iirSource_ = kIirModemStatus;
    } else {
      iirSource_ = kIirNoInterrupt;
      if (irqOut_) {
        irqOut_ = false;
        if constexpr (kRun) {
          fallDeferred_ = true;
        } else {
          LowerIrq();
        }
      }
    }
  }
  return v;
}

inline std::uint8_t UartModel::ReadLsr() {
  using namespace uart;
  // The common answer first: nothing received, no errors, the transmitter
  // empty (a transmit interrupt's two reads, a THRE poll).
  if ((rxCount_ | txCount_ | lineErrors_) == 0) return kLsrThrEmpty | kLsrTxEmpty;
  // A program polling LSR for THRE with bytes still in the transmitter
  // gives the line a moment to take them.
  if (txCount_ > 0) WaitForTransmitter();
  const std::uint8_t v = PeekLsr();
  if (lineErrors_ != 0) ClearLineErrors();
  return v;
}

inline std::uint8_t UartModel::ReadRegister(unsigned offset) {
  EnsureOpened();
  return ReadOpened<false>(offset);
}

template <bool kRun>
inline std::uint8_t UartModel::ReadOpened(unsigned offset) {
  using namespace uart;
  const bool latch = (lcr_ & kLcrDlab) != 0;
  switch (offset) {
    case kRbr: return latch ? static_cast<std::uint8_t>(divisor_ & 0xFF) : ReadRbr();
    case kIer: return latch ? static_cast<std::uint8_t>(divisor_ >> 8) : ier_;
    case kIir: return ReadIir<kRun>();
    case kLcr: return lcr_;
    case kMcr: return mcr_;
    case kLsr: return ReadLsr();
    case kMsr: return ReadMsr();
    case kScr: return scratch_ ? scr_ : port_io_detail::kEmptyBus;
    default: return port_io_detail::kEmptyBus;
  }
}

inline void UartModel::WriteIer(std::uint8_t value) {
  using namespace uart;
  value &= kIerMask;
  // Enabling the THRE interrupt while THR is empty raises it at once
  // (any IER write with the bit set does).
  const bool thre = (value & kIerThrEmpty) && txCount_ == 0;
  if (value != ier_) {
    ier_ = value;
    thrEmptyPending_ = thre;
    UpdateIrq();
    return;
  }
  // The same enables again (the interrupt routine's, once a load): only
  // THRE can come or go, and the sources above it stay as they were.
  if (thre == thrEmptyPending_) return;
  thrEmptyPending_ = thre;
  if (thre) {
    // From nothing pending the output rises, as far as OUT2 lets it; from
    // a modem status change it was up already.
    if (iirSource_ == kIirModemStatus) {
      iirSource_ = kIirThrEmpty;
    } else if (iirSource_ == kIirNoInterrupt) {
      iirSource_ = kIirThrEmpty;
      if (mcr_ & kMcrOut2) {
        irqOut_ = true;
        RaiseIrq();
      }
    }
  } else if (iirSource_ == kIirThrEmpty) {
    iirSource_ =
        (ier_ & kIerModemStatus) && (msr_ & kMsrDeltaMask) ? kIirModemStatus : kIirNoInterrupt;
    SetIrqOutput();
  }
}

// THR writes are where the interrupt routine's loads, byte by byte through
// the register, join the line's block writes: see WriteThr.
inline void UartModel::WriteThrByte(std::uint8_t value) {
  if (Gathering(1)) {
    load_[loadCount_++] = value;
    ThrTakenAtOnce();
    return;
  }
  WriteThrSlow(value);
}

inline void UartModel::WriteThrString(const std::uint8_t* data, std::size_t n) {
  if (Gathering(n)) {
    if (n <= static_cast<std::size_t>(uart::kFifoSize)) {
      line::CopyShort(load_ + loadCount_, data, n);
    } else {
      std::memcpy(load_ + loadCount_, data, n);
    }
    loadCount_ += static_cast<int>(n);
    ThrTakenAtOnce();
    return;
  }
  WriteThr(data, n);
}

inline void UartModel::WriteRegister(unsigned offset, std::uint8_t value) {
  // A THR write goes on gathering without the look (WriteThr opens the
  // line at a first access).
  if (offset != uart::kThr || (lcr_ & uart::kLcrDlab) != 0) EnsureOpened();
  WriteRunRegister(offset, value);
}

// A write is the same in a run and out of one: only a fall can wait.
inline void UartModel::WriteRunRegister(unsigned offset, std::uint8_t value) {
  using namespace uart;
  const bool latch = (lcr_ & kLcrDlab) != 0;
  if (offset == kThr && !latch) {
    WriteThrByte(value);
    return;
  }
  if (offset == kIer && !latch) {
    WriteIer(value);
    return;
  }
  WriteRareRegister(offset, value);
}

inline void UartModel::WriteRegisterString(unsigned offset, const std::uint8_t* data,
                                           std::size_t n) {
  if (offset == uart::kThr && !(lcr_ & uart::kLcrDlab)) {
    WriteThrString(data, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) WriteRegister(offset, data[i]);
}

}  // namespace pc
