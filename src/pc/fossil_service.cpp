#include "pc/fossil_service.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/clock.h"
#include "platform/wait.h"

namespace pc {

namespace {

constexpr std::uint8_t kXon = 0x11;
constexpr std::uint8_t kXoff = 0x13;
// A connection is pumped (system calls) at a call only when it cannot take
// what the service holds, or once this many calls have gone by since the
// last pump: counting calls instead of reading the clock keeps a call free
// of clock reads, and a program that polls the status without ever waiting
// still sees its line move. The waits pump every time.
constexpr int kCallsPerPump = 1024;
// How long one step of a wait inside the service sleeps at most.
constexpr int kWaitStepMs = 10;
// Receive buffer levels for sending XOFF and XON (function 0Fh, bit 08h).
constexpr std::uint16_t kXoffLevel = FOSSIL_BUFFER_SIZE * 3 / 4;
constexpr std::uint16_t kXonLevel = FOSSIL_BUFFER_SIZE / 4;
constexpr std::uint8_t kLine8N1 = 0x03;

// --- Far pointers -------------------------------------------------------------------

constexpr int kFarBlocks = 16;
constexpr std::uint16_t kFirstFarSegment = 0x1000;

struct FarEntry {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
};
std::array<FarEntry, kFarBlocks> farTable;

// --- The ports ------------------------------------------------------------------------

// The buffers' bytes, kept apart from the ports: every port's fields are
// set when the service starts, but a buffer is written only when its port
// carries bytes, so the buffers of the seven ports a door does not open
// stay untouched (no resident pages for them). Buffers held inside the
// ports put a port's fields on every page of them.
std::uint8_t ringBytes[FOSSIL_PORTS * 2][FOSSIL_BUFFER_SIZE];

class Ring {
 public:
  void Attach(std::uint8_t* data) { data_ = data; }
  std::uint16_t Count() const { return count_; }
  std::uint16_t Room() const { return static_cast<std::uint16_t>(FOSSIL_BUFFER_SIZE - count_); }
  bool Empty() const { return count_ == 0; }
  void Push(std::uint8_t b) {
    data_[(head_ + count_) % FOSSIL_BUFFER_SIZE] = b;
    ++count_;
  }
  // n bytes (no more than Room()) copied in, in at most two pieces.
  void PushBlock(const std::uint8_t* from, std::uint16_t n) {
    std::uint16_t tail = static_cast<std::uint16_t>((head_ + count_) % FOSSIL_BUFFER_SIZE);
    std::uint16_t first =
        std::min<std::uint16_t>(n, static_cast<std::uint16_t>(FOSSIL_BUFFER_SIZE - tail));
    std::memcpy(&data_[tail], from, first);
    std::memcpy(&data_[0], from + first, n - first);
    count_ = static_cast<std::uint16_t>(count_ + n);
  }
  std::uint8_t Front() const { return data_[head_]; }
  void Pop(std::uint16_t n = 1) {
    head_ = static_cast<std::uint16_t>((head_ + n) % FOSSIL_BUFFER_SIZE);
    count_ = static_cast<std::uint16_t>(count_ - n);
    if (count_ == 0) head_ = 0;
  }
  // The oldest bytes that lie in one piece.
  const std::uint8_t* Contiguous(std::uint16_t& n) const {
    n = std::min<std::uint16_t>(count_, static_cast<std::uint16_t>(FOSSIL_BUFFER_SIZE - head_));
    return &data_[head_];
  }
  void Clear() { head_ = count_ = 0; }

 private:
  // FOSSIL_BUFFER_SIZE bytes, left as the storage holds them: only bytes
  // below count_ are ever read.
  std::uint8_t* data_ = nullptr;
  std::uint16_t head_ = 0;
  std::uint16_t count_ = 0;
};

struct Port {
  std::unique_ptr<line::Connection> line;
  bool lineOpen = false;  // opened and not hung up by the service
  bool active = false;    // initialised by 04h and not deinitialised
  Ring rx;
  Ring tx;
  std::uint8_t lineByte = kLine8N1;
  bool dtr = false;
  std::uint8_t flow = 0;  // 0Fh bits
  bool txHeld = false;    // the remote sent XOFF
  bool xoffSent = false;  // we sent XOFF
  bool pumped = false;
  int callsSincePump = 0;
  int writeWakeFd = -1;
  // The last status (03h) answer and what it was worked out from: the
  // line's moves where it keeps them, else its change stamp and its queue.
  // Cleared by every other function, by each pump and by a hang-up, since
  // they move the buffers or the line. Only ever set on an initialised
  // port that has been pumped.
  bool statusKnown = false;
  std::uint16_t knownStatus = 0;
  std::uint64_t knownMoves = 0;
  std::uint64_t knownStamp = 0;
  std::size_t knownPending = 0;

  bool Carrier() const { return lineOpen && line && line->Carrier(); }
};

struct Service {
  std::array<Port, FOSSIL_PORTS> ports;
  bool hookChained = false;
  platform::WaitHook previousHook = nullptr;
  Int14Handler handler = nullptr;

  Service() {
    for (std::size_t i = 0; i < ports.size(); ++i) SetUp(i);
  }
  ~Service();
  // Port i as the service starts, its buffers at their place.
  void SetUp(std::size_t i) {
    ports[i] = Port{};
    ports[i].rx.Attach(ringBytes[2 * i]);
    ports[i].tx.Attach(ringBytes[2 * i + 1]);
  }
};

Service& Svc() {
  static Service service;
  return service;
}

bool UsingSystemClock() {
  return dynamic_cast<platform::SystemClock*>(&platform::GetClock()) != nullptr;
}

// The line byte of a speed: the code of the fastest speed not above it
// (300's below 300, 38400's above 38400), 8 data bits, no parity, 1 stop.
std::uint8_t LineByteFor(std::int32_t baud) {
  int best = 2;  // 300
  for (std::uint8_t code = 0; code < 8; ++code) {
    std::int32_t s = FossilCodeSpeed(code);
    if (s <= baud && s > FossilCodeSpeed(static_cast<std::uint8_t>(best))) best = code;
  }
  return static_cast<std::uint8_t>((best << 5) | kLine8N1);
}

// --- Moving bytes -----------------------------------------------------------------------

void SendFlowChar(Port& p, std::uint8_t ch) {
  p.line->Write(&ch, 1);
}

// Moves bytes between the buffers and the connection, without system
// calls: what arrived into the receive buffer as far as it has room (XON
// and XOFF taken out while they are obeyed), the transmit buffer into the
// connection's queue unless an XOFF holds it. With no carrier nobody
// takes output, so it is dropped; what was received before stays
// readable.
void StepLine(Port& p) {
  if (!p.lineOpen || !p.line) return;
  line::Connection& conn = *p.line;
  if (!conn.Carrier()) {
    p.tx.Clear();
    p.txHeld = false;
    return;
  }
  if (!p.active) {
    // Nobody serves the port: what the caller sends goes nowhere, and
    // does not pile up in the connection.
    std::uint8_t sink[256];
    while (conn.Available() > 0 && conn.Read(sink, sizeof sink) > 0) {
    }
  } else {
    std::uint8_t buffer[512];
    while (p.rx.Room() > 0 && conn.Available() > 0) {
      std::size_t want = std::min<std::size_t>(p.rx.Room(), sizeof buffer);
      std::size_t n = conn.Read(buffer, want);
      if (n == 0) break;
      for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t b = buffer[i];
        if (p.flow & FOSSIL_FLOW_OBEY_XON) {
          if (b == kXoff) {
            p.txHeld = true;
            continue;
          }
          if (b == kXon) {
            p.txHeld = false;
            continue;
          }
        }
        p.rx.Push(b);
      }
    }
    if (p.flow & FOSSIL_FLOW_SEND_XON) {
      if (!p.xoffSent && p.rx.Count() >= kXoffLevel) {
        SendFlowChar(p, kXoff);
        p.xoffSent = true;
      } else if (p.xoffSent && p.rx.Count() <= kXonLevel) {
        SendFlowChar(p, kXon);
        p.xoffSent = false;
      }
    }
  }
  while (!p.txHeld && !p.tx.Empty() && conn.Room() > 0) {
    std::uint16_t n = 0;
    const std::uint8_t* bytes = p.tx.Contiguous(n);
    std::size_t taken = conn.Write(bytes, n);
    if (taken == 0) break;
    p.tx.Pop(static_cast<std::uint16_t>(taken));
  }
}

// Keeps the line's write descriptor in the waits exactly while it has
// output the system has not taken, and wakes the wait when a paced line
// may send its next bytes.
void UpdateWriteWake(Port& p) {
  int pace = p.line->PaceWaitMs();
  if (pace >= 0) platform::WakeWithin(pace);
  int want = (p.Carrier() && p.line->Pending() > 0) ? p.line->WriteFd() : -1;
  if (want == p.writeWakeFd) return;
  if (p.writeWakeFd >= 0) platform::RemoveWriteWakeFd(p.writeWakeFd);
  if (want >= 0) platform::AddWriteWakeFd(want);
  p.writeWakeFd = want;
}

// The buffers and the system: output handed over, input taken in.
void PumpLine(Port& p) {
  p.statusKnown = false;
  if (!p.lineOpen || !p.line) return;
  StepLine(p);
  p.line->SetProgramHolding(!p.rx.Empty());
  // What the line's queue had no room for is still here: more output
  // follows what the pump sends.
  p.line->SetOutputFollows(!p.tx.Empty() && !p.txHeld);
  p.line->Pump();
  StepLine(p);
  UpdateWriteWake(p);
  p.pumped = true;
  p.callsSincePump = 0;
}

// At a call: bytes moved between the buffers and the connection; the
// system pumped as well when the line was never pumped, when the
// connection's queue cannot take the service's output, or at every
// kCallsPerPump-th call.
void ServeAtCall(Port& p) {
  if (!p.pumped || ++p.callsSincePump >= kCallsPerPump) {
    PumpLine(p);
    return;
  }
  StepLine(p);
  if (!p.tx.Empty() && !p.txHeld && p.Carrier()) PumpLine(p);
}

// After bytes went into the transmit buffer: on to the connection, and
// the system pumped only when the connection's queue had no room for them.
void ServeAfterWrite(Port& p) {
  StepLine(p);
  if (!p.tx.Empty() && !p.txHeld && p.Carrier()) PumpLine(p);
}

// One step of a wait: until the line is readable (or writable), at most
// ms. With a test clock the clock is moved on instead.
void WaitStep(Port& p, bool forWrite, int ms) {
  if (!UsingSystemClock()) {
    platform::GetClock().Delay(ms);
    return;
  }
  int fd = -1;
  if (p.Carrier()) fd = forWrite ? p.line->WriteFd() : p.line->WakeFd();
  if (fd >= 0) {
    pollfd pfd{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    ::poll(&pfd, 1, ms);
  } else {
    ::poll(nullptr, 0, ms);
  }
}

// Waits, pumping the line, until ready() holds, the carrier is gone or
// the wait limit has passed. True when ready() held.
template <typename Ready>
bool WaitFor(Port& p, bool forWrite, Ready ready) {
  platform::Clock& clock = platform::GetClock();
  std::int64_t end = clock.MonotonicMs() + FOSSIL_WAIT_LIMIT_MS;
  for (;;) {
    PumpLine(p);
    if (ready()) return true;
    if (!p.Carrier()) return false;
    std::int64_t left = end - clock.MonotonicMs();
    if (left <= 0) return false;
    WaitStep(p, forWrite, static_cast<int>(std::min<std::int64_t>(left, kWaitStepMs)));
  }
}

// The status from the buffers, the carrier and (asked only when the
// transmit buffer is empty) what the connection still holds.
std::uint16_t StatusOf(const Port& p, bool carrier) {
  std::uint16_t s = FOSSIL_STATUS_ALWAYS;
  if (carrier) s |= FOSSIL_STATUS_CARRIER;
  if (!p.rx.Empty()) s |= FOSSIL_STATUS_DATA_READY;
  if (p.tx.Empty()) {
    s |= FOSSIL_STATUS_ROOM;
    if (!carrier || p.line->Pending() == 0) s |= FOSSIL_STATUS_EMPTY;
  } else if (p.tx.Room() > 0) {
    s |= FOSSIL_STATUS_ROOM;
  }
  return s;
}

std::uint16_t Status(const Port& p) {
  return StatusOf(p, p.Carrier());
}

// Hangs the line up: what the service still holds goes to the
// connection first, which gives its queue a bounded time on Close.
void HangUp(Port& p) {
  p.statusKnown = false;
  if (!p.lineOpen) return;
  StepLine(p);
  if (p.writeWakeFd >= 0) platform::RemoveWriteWakeFd(p.writeWakeFd);
  p.writeWakeFd = -1;
  p.line->Close();
  p.lineOpen = false;
  p.rx.Clear();
  p.tx.Clear();
  p.txHeld = false;
  p.xoffSent = false;
}

void ChainHook() {
  Service& s = Svc();
  if (s.hookChained) return;
  s.previousHook = platform::SetWaitHook(PumpFossilService);
  s.hookChained = true;
}

// Takes the hook out of the chain unless another was chained on top of it
// since; then it stays in, passing calls on to the one below.
void UnchainHook() {
  Service& s = Svc();
  if (!s.hookChained) return;
  platform::WaitHook current = platform::SetWaitHook(s.previousHook);
  if (current != PumpFossilService) {
    platform::SetWaitHook(current);
    return;
  }
  s.hookChained = false;
  s.previousHook = nullptr;
}

Service::~Service() {
  // The program is ending: what the service holds goes to the connection,
  // whose Close gives its queue (a goodbye text) a bounded time.
  for (Port& p : ports) {
    if (p.lineOpen) {
      StepLine(p);
      if (p.writeWakeFd >= 0) platform::RemoveWriteWakeFd(p.writeWakeFd);
      p.writeWakeFd = -1;
      p.line->Close();
      p.lineOpen = false;
    }
  }
}

// --- The functions ------------------------------------------------------------------------

void SetLine(Port& p, Registers& r) {
  p.lineByte = r.AL();
  if (p.line) p.line->SetLineSpeed(FossilCodeSpeed(static_cast<std::uint8_t>(p.lineByte >> 5)));
  ServeAtCall(p);
  r.ax = Status(p);
}

void TransmitWait(Port& p, Registers& r) {
  std::uint8_t ch = r.AL();
  ServeAtCall(p);
  auto room = [&] { return p.Carrier() && p.tx.Room() > 0; };
  bool ok = p.Carrier() && (room() || WaitFor(p, true, room));
  if (ok) {
    p.tx.Push(ch);
    StepLine(p);
  }
  r.ax = static_cast<std::uint16_t>(Status(p) | (ok ? 0 : FOSSIL_STATUS_TIMEOUT));
}

void ReceiveWait(Port& p, Registers& r) {
  ServeAtCall(p);
  if (p.rx.Empty() && !WaitFor(p, false, [&] { return !p.rx.Empty(); })) {
    r.ax = FOSSIL_RECEIVE_TIMEOUT;
    return;
  }
  std::uint8_t ch = p.rx.Front();
  p.rx.Pop();
  StepLine(p);  // room again: more may come in
  r.ax = static_cast<std::uint16_t>((Status(p) & 0xFF00) | ch);
}

void Initialise(int index, Port& p, Registers& r) {
  if (!p.line) {
    p.line = line::ConnectionForCom(index + 1);
    if (!p.line) return;
  }
  if (!p.lineOpen) {
    if (!p.line->Open()) return;  // no answer: the caller sees no FOSSIL
    p.lineOpen = true;
    p.rx.Clear();
    p.tx.Clear();
    p.txHeld = false;
    p.xoffSent = false;
    p.flow = 0;
    p.lineByte = LineByteFor(p.line->InitialBaud());
    p.pumped = false;
  }
  p.active = true;
  p.dtr = true;
  ChainHook();
  ServeAtCall(p);
  r.ax = FOSSIL_SIGNATURE;
  r.SetBL(FOSSIL_HIGHEST_FUNCTION);
  r.SetBH(FOSSIL_INTERFACE_REVISION);
}

void Deinitialise(Port& p) {
  StepLine(p);
  p.active = false;
  p.rx.Clear();
  p.flow = 0;
  p.txHeld = false;
  p.xoffSent = false;
}

void Dtr(Port& p, Registers& r) {
  if (r.AL() & 0x01) {
    p.dtr = true;
    return;
  }
  p.dtr = false;
  HangUp(p);
}

void PurgeInput(Port& p) {
  StepLine(p);
  p.rx.Clear();
  if (p.Carrier()) {
    std::uint8_t sink[256];
    while (p.line->Available() > 0 && p.line->Read(sink, sizeof sink) > 0) {
    }
  }
}

void TransmitNoWait(Port& p, Registers& r) {
  ServeAtCall(p);
  if (!p.Carrier() || p.tx.Room() == 0) {
    r.ax = 0;
    return;
  }
  p.tx.Push(r.AL());
  StepLine(p);
  r.ax = 1;
}

// The status answer last given holds while no other function ran, no pump
// ran and the line is as it was (its moves, or its stamp and queue, as
// they were): serving the line would move no byte, and the answer would be
// the same. Short of the next pump: that call pumps as every
// kCallsPerPump-th call does. A line that keeps its moves is asked with
// two loads, no call.
bool AnswerStillHolds(const Port& p) {
  if (!p.statusKnown || p.callsSincePump + 1 >= kCallsPerPump) return false;
  const line::Connection& line = *p.line;
  if (line.KeepsMoves()) return line.Moves() == p.knownMoves;
  return line.ChangeStamp() == p.knownStamp && line.Pending() == p.knownPending;
}

// AnswerStillHolds for a line that keeps its moves, with no call; false
// for the others (AnswerStillHolds then asks them).
[[gnu::always_inline]] inline bool MovesAsKnown(const Port& p) {
  return p.statusKnown && p.callsSincePump + 1 < kCallsPerPump && p.line->KeepsMoves() &&
         p.line->Moves() == p.knownMoves;
}

// What the line is as an answer is given, for AnswerStillHolds.
void RememberLine(Port& p) {
  const line::Connection& line = *p.line;
  if (line.KeepsMoves()) {
    p.knownMoves = line.Moves();
  } else {
    p.knownStamp = line.ChangeStamp();
    p.knownPending = line.Pending();
  }
}

void RememberAnswer(Port& p, std::uint16_t status) {
  if (!p.lineOpen || !p.line || !p.pumped || !p.active) return;
  p.statusKnown = true;
  p.knownStatus = status;
  RememberLine(p);
}

// The status after a 19h whose bytes all went to the line from an empty
// transmit buffer, no pump having run: Status worked out for an empty
// transmit buffer, the queue read once.
std::uint16_t StatusAfterDirectWrite(const Port& p) {
  const bool carrier = p.Carrier();
  std::uint16_t status = FOSSIL_STATUS_ALWAYS | FOSSIL_STATUS_ROOM;
  if (carrier) status |= FOSSIL_STATUS_CARRIER;
  if (!p.rx.Empty()) status |= FOSSIL_STATUS_DATA_READY;
  if (!carrier || p.line->Pending() == 0) status |= FOSSIL_STATUS_EMPTY;
  return status;
}

// What a 19h's line had no room for, into the transmit buffer, which then
// moves on as after any write.
void BufferRest(Port& p, const std::uint8_t* from, std::size_t n) {
  p.tx.PushBlock(from, static_cast<std::uint16_t>(n));
  ServeAfterWrite(p);
}

// A run of bytes in one call: the same bytes, in the same order, as that
// many 0Bh calls that all found room.
// settled: the last 03h answer still held when the call came (see
// AnswerStillHolds); serving the line would then move no byte, and the
// call only counts towards the next pump.
void WriteBlock(Port& p, Registers& r, bool settled) {
  if (settled) {
    ++p.callsSincePump;
  } else {
    ServeAtCall(p);
  }
  std::size_t room = 0;
  const std::uint8_t* from = ResolveFar(r.es, r.di, room);
  if (!p.Carrier() || from == nullptr) {
    r.ax = 0;
    return;
  }
  std::size_t n = std::min<std::size_t>({r.cx, room, p.tx.Room()});
  // With the transmit buffer empty and not held, the bytes that would go
  // through it to the connection at once go there straight from the
  // block; what the connection has no room for waits in the buffer.
  std::size_t direct = 0;
  if (p.tx.Empty() && !p.txHeld) {
    direct = p.line->Write(from, n);
    if (direct == n) {
      // Nothing is left to move (the buffer is empty, no pump ran): the
      // status as it now stands is the next 03h's answer.
      RememberAnswer(p, StatusAfterDirectWrite(p));
      r.ax = static_cast<std::uint16_t>(n);
      return;
    }
  }
  BufferRest(p, from + direct, n - direct);
  r.ax = static_cast<std::uint16_t>(n);
}

void FlowControl(Port& p, Registers& r) {
  std::uint8_t flow = r.AL() & (FOSSIL_FLOW_OBEY_XON | FOSSIL_FLOW_RTS_CTS | FOSSIL_FLOW_SEND_XON);
  if (!(flow & FOSSIL_FLOW_OBEY_XON)) p.txHeld = false;
  if (!(flow & FOSSIL_FLOW_SEND_XON) && p.xoffSent) {
    if (p.Carrier()) SendFlowChar(p, kXon);
    p.xoffSent = false;
  }
  p.flow = flow;
  StepLine(p);
}

// Function 03h. A call serves the line (ServeAtCall) and answers from the
// buffers. When the last answer still holds (AnswerStillHolds; a 19h whose
// bytes all went to the line leaves one too) it is given again, and the
// call still counts towards the next pump. A key wait makes several of
// these calls per pass, most of them for the carrier, and so does each
// piece of output.
void StatusCall(Port& p, Registers& r) {
  if (AnswerStillHolds(p)) {
    ++p.callsSincePump;
    r.ax = p.knownStatus;
    return;
  }
  ServeAtCall(p);
  r.ax = Status(p);
  RememberAnswer(p, r.ax);
}

void PutWord(std::uint8_t* block, int at, std::uint16_t v) {
  block[at] = static_cast<std::uint8_t>(v & 0xFF);
  block[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// The service's name, lent under a far pointer for the information block.
const FarBlock& IdentificationBlock() {
  static char text[] = "MurkVale Church INT 14h FOSSIL service";
  static const FarBlock block(text, sizeof text);
  return block;
}

void DriverInfo(Port& p, Registers& r) {
  ServeAtCall(p);
  std::uint8_t info[FOSSIL_INFO_SIZE] = {};
  PutWord(info, FOSSIL_INFO_SIZE_WORD, FOSSIL_INFO_SIZE);
  info[FOSSIL_INFO_INTERFACE] = FOSSIL_INTERFACE_REVISION;
  info[FOSSIL_INFO_REVISION] = FOSSIL_SERVICE_REVISION;
  const FarBlock& id = IdentificationBlock();
  PutWord(info, FOSSIL_INFO_ID_OFFSET, id.Offset());
  PutWord(info, FOSSIL_INFO_ID_SEGMENT, id.Segment());
  PutWord(info, FOSSIL_INFO_INPUT_SIZE, FOSSIL_BUFFER_SIZE);
  PutWord(info, FOSSIL_INFO_INPUT_FREE, p.rx.Room());
  PutWord(info, FOSSIL_INFO_OUTPUT_SIZE, FOSSIL_BUFFER_SIZE);
  PutWord(info, FOSSIL_INFO_OUTPUT_FREE, p.tx.Room());
  info[FOSSIL_INFO_SCREEN_WIDTH] = 80;
  info[FOSSIL_INFO_SCREEN_HEIGHT] = 25;
  info[FOSSIL_INFO_LINE] = p.lineByte;

  std::size_t room = 0;
  std::uint8_t* to = ResolveFar(r.es, r.di, room);
  std::size_t n = std::min<std::size_t>({r.cx, FOSSIL_INFO_SIZE, room});
  if (n > 0) std::memcpy(to, info, n);
  r.ax = static_cast<std::uint16_t>(n);
}

}  // namespace

std::int32_t FossilCodeSpeed(std::uint8_t code) {
  static constexpr std::int32_t kSpeeds[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};
  return kSpeeds[code & 7];
}

// --- Far pointers ---------------------------------------------------------------------------

FarBlock::FarBlock(void* data, std::size_t size) {
  if (data == nullptr) return;
  for (int i = 0; i < kFarBlocks; ++i) {
    if (farTable[i].data == nullptr) {
      farTable[i] = FarEntry{static_cast<std::uint8_t*>(data), std::min<std::size_t>(size, 0xFFFF)};
      segment_ = static_cast<std::uint16_t>(kFirstFarSegment + i);
      return;
    }
  }
}

void FarBlock::Repoint(void* data, std::size_t size) {
  if (segment_ == 0) return;
  // An entry's data is never nullptr while it is lent: that marks it free.
  static std::uint8_t none = 0;
  farTable[segment_ - kFirstFarSegment] =
      data == nullptr
          ? FarEntry{&none, 0}
          : FarEntry{static_cast<std::uint8_t*>(data), std::min<std::size_t>(size, 0xFFFF)};
}

FarBlock::~FarBlock() {
  if (segment_ != 0) farTable[segment_ - kFirstFarSegment] = FarEntry{};
}

std::uint8_t* ResolveFar(std::uint16_t segment, std::uint16_t offset, std::size_t& bytes) {
  bytes = 0;
  if (segment < kFirstFarSegment || segment >= kFirstFarSegment + kFarBlocks) return nullptr;
  const FarEntry& e = farTable[segment - kFirstFarSegment];
  if (e.data == nullptr || offset >= e.size) return nullptr;
  bytes = e.size - offset;
  return e.data + offset;
}

// --- The interrupt ---------------------------------------------------------------------------

namespace {
void Serve(Service& s, Registers& regs);
}  // namespace

void Int14(Registers& regs) {
  Service& s = Svc();
  if (s.handler != nullptr) {
    s.handler(regs);
  } else {
    Serve(s, regs);
  }
}

Int14Handler SetInt14Handler(Int14Handler handler) {
  Int14Handler old = Svc().handler;
  Svc().handler = handler;
  return old;
}

namespace {

// Every function but a status call whose last answer still holds.
[[gnu::noinline]] void ServeFunction(Registers& regs, int index, Port& p) {
  std::uint8_t function = regs.AH();
  // Whether the last status answer still held as this call came.
  const bool settled = function == 0x19 && AnswerStillHolds(p);
  if (function != 0x03) p.statusKnown = false;
  if (function == 0x04) {
    Initialise(index, p, regs);
    return;
  }
  if (!p.active) return;
  switch (function) {
    case 0x00: SetLine(p, regs); break;
    case 0x01: TransmitWait(p, regs); break;
    case 0x02: ReceiveWait(p, regs); break;
    case 0x03: StatusCall(p, regs); break;
    case 0x05: Deinitialise(p); break;
    case 0x06: Dtr(p, regs); break;
    case 0x09: p.tx.Clear(); break;
    case 0x0A: PurgeInput(p); break;
    case 0x0B: TransmitNoWait(p, regs); break;
    case 0x0F: FlowControl(p, regs); break;
    case 0x19: WriteBlock(p, regs, settled); break;
    case 0x1B: DriverInfo(p, regs); break;
    default: break;  // not offered: no answer
  }
}

}  // namespace

namespace {

// A write block made while the last status answer still holds
// (AnswerStillHolds), its transmit buffer empty and not held, on a line
// with carrier: its bytes go to the line as WriteBlock would hand them,
// with nothing to serve first, and the status after it is the next
// answer. It counts towards the next pump. False: the call was not
// answered here (WriteBlock answers it).
[[gnu::always_inline]] inline bool WriteSettled(Port& p, Registers& regs) {
  if (!AnswerStillHolds(p) || (p.knownStatus & FOSSIL_STATUS_CARRIER) == 0 || !p.tx.Empty() ||
      p.txHeld) {
    return false;
  }
  std::size_t room = 0;
  const std::uint8_t* from = ResolveFar(regs.es, regs.di, room);
  if (from == nullptr) return false;
  ++p.callsSincePump;
  const std::size_t n = std::min<std::size_t>({regs.cx, room, FOSSIL_BUFFER_SIZE});
  line::Connection& line = *p.line;
  const std::size_t direct = line.Write(from, n);
  regs.ax = static_cast<std::uint16_t>(n);
  if (direct != n) {
    p.statusKnown = false;
    BufferRest(p, from + direct, n - direct);
  } else if (!line.KeepsMoves()) {
    p.knownStatus = StatusAfterDirectWrite(p);
    RememberLine(p);
  } else {
    // A line that keeps its moves queues what Write took, with its carrier
    // as it was, until its next pump: the carrier as known, and the queue
    // not empty once it took a byte.
    if (n > 0) p.knownStatus = static_cast<std::uint16_t>(p.knownStatus & ~FOSSIL_STATUS_EMPTY);
    p.knownMoves = line.Moves();
  }
  return true;
}

// A write block: settled, or as any function.
[[gnu::noinline]] void ServeWrite(Registers& regs, int index, Port& p) {
  if (!WriteSettled(p, regs)) ServeFunction(regs, index, p);
}

// A call other than a write block and a status call on a line that keeps
// its moves, whose answer still holds.
[[gnu::noinline]] void ServeCall(Registers& regs, int index, Port& p) {
  if (regs.AH() == 0x03 && AnswerStillHolds(p)) {
    ++p.callsSincePump;
    regs.ax = p.knownStatus;
    return;
  }
  ServeFunction(regs, index, p);
}

// The call made most often (the kit's carrier check before each piece of
// output, and a key wait's) answered first, from the answer that still
// holds, as StatusCall would, with no call made.
[[gnu::always_inline]] inline void Serve(Service& s, Registers& regs) {
  if (regs.dx >= FOSSIL_PORTS) return;
  const int index = regs.dx;
  Port& p = s.ports[index];
  const std::uint8_t function = regs.AH();
  if (function == 0x03 && MovesAsKnown(p)) {
    ++p.callsSincePump;
    regs.ax = p.knownStatus;
    return;
  }
  if (function == 0x19) {
    ServeWrite(regs, index, p);
  } else {
    ServeCall(regs, index, p);
  }
}

}  // namespace

void FossilService(Registers& regs) {
  Serve(Svc(), regs);
}

void PumpFossilService() {
  Service& s = Svc();
  bool arrived = false;
  for (Port& p : s.ports) {
    if (!p.lineOpen) continue;
    std::uint16_t before = p.rx.Count();
    PumpLine(p);
    if (p.rx.Count() > before) arrived = true;
  }
  // What came in is in the service's buffers now, where no descriptor
  // shows it: the wait that ran this hook must not sleep.
  if (arrived) platform::WakeNow();
  if (s.previousHook) s.previousHook();
}

void ShutdownFossilService(int flushMs) {
  Service& s = Svc();
  platform::Clock& clock = platform::GetClock();
  std::int64_t end = clock.MonotonicMs() + flushMs;
  for (Port& p : s.ports) {
    while (p.Carrier() && (!p.tx.Empty() || p.line->Pending() > 0)) {
      PumpLine(p);
      if (p.tx.Empty() && p.line->Pending() == 0) break;
      std::int64_t left = end - clock.MonotonicMs();
      if (left <= 0) break;
      WaitStep(p, true, static_cast<int>(std::min<std::int64_t>(left, kWaitStepMs)));
    }
    HangUp(p);
    p.active = false;
  }
  UnchainHook();
}

void ResetFossilService() {
  Service& s = Svc();
  for (std::size_t i = 0; i < s.ports.size(); ++i) {
    Port& p = s.ports[i];
    if (p.lineOpen) {
      p.tx.Clear();
      HangUp(p);
    }
    s.SetUp(i);
  }
  UnchainHook();
  s.handler = nullptr;
}

line::Connection* FossilLine(int port) {
  if (port < 0 || port >= FOSSIL_PORTS) return nullptr;
  return Svc().ports[port].line.get();
}

// --- Test bench ---------------------------------------------------------------------------

FossilTestBench::FossilTestBench() {
  ResetFossilService();
  for (int i = 0; i < FOSSIL_PORTS; ++i) {
    made_[i] = std::make_unique<line::MemoryConnection>();
    callers_[i] = made_[i].get();
  }
  previousFactory_ =
      line::SetConnectionFactory([this](int comNumber) -> std::unique_ptr<line::Connection> {
        ++madeConnections;
        if (comNumber >= 1 && comNumber <= FOSSIL_PORTS && made_[comNumber - 1]) {
          return std::move(made_[comNumber - 1]);
        }
        return std::make_unique<line::MemoryConnection>();
      });
}

FossilTestBench::~FossilTestBench() {
  ResetFossilService();
  line::SetConnectionFactory(previousFactory_);
}

}  // namespace pc
