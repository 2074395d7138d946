#include "line/stream_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "line/system_io.h"
#include "platform/clock.h"
#include "platform/wait.h"

namespace line {

namespace {

constexpr std::size_t kQueueSize = 64 * 1024;
// How long Close goes on sending what is still queued to a caller who is
// there, and how long it waits for a caller who takes nothing.
constexpr int kCloseDrainMs = 1000;
constexpr int kCloseStallMs = 250;
// A paced line is woken when this many milliseconds' worth of bytes may go.
constexpr std::int64_t kPaceBatchMs = 4;
// The most bytes the terminal probe holds back while they may start a
// cursor position answer: ESC [ and twelve digits and semicolons.
constexpr std::size_t kProbeHeldMost = 14;

}  // namespace

StreamConnection::StreamConnection(const ConnectionSpec& lineSpec)
    : spec_(lineSpec), in_(kQueueSize), out_(kQueueSize), lineSpeed_(lineSpec.baud) {
  KeepMoves();
}

// ---------------------------------------------------------------- open and close

bool StreamConnection::Open() {
  if (open_) Close();
  Changed();
  error_.clear();
  if (!spec_.error.empty()) {
    error_ = spec_.error;
    return false;
  }
  in_.Clear();
  out_.Clear();
  telnet_.Reset();
  utf8Out_.Reset();
  utf8In_.Reset();
  probe_ = TerminalProbe();
  terminalBegun_ = terminalApplied_ = false;
  probeFed_ = 0;
  lineSpeed_ = spec_.baud;
  if (!OpenLine()) return false;
  open_ = true;
  if (waiting_) {
    platform::AddWakeFd(waitFd_);  // a caller knocking wakes the waits
    return true;
  }
  StartLine();
  return true;
}

// The line is there (opened, or its caller taken in): carrier, the waits,
// the short slice, the pace's start, and the telnet opening.
void StreamConnection::StartLine() {
  if (!outIsSocket_) IgnoreSigpipe();
  carrier_ = true;
  systemDry_ = false;
  paceBudget_ = 1000;  // the first byte may go at once
  paceLastMs_ = platform::GetClock().MonotonicMs();
  platform::AddWakeFd(inFd_);
  wakeRegistered_ = true;
  slice_.Begin();
  if (reportsDcd_) CheckCarrierDetect();
  if (carrier_ && spec_.telnet) {
    telnet_.Begin();
    QueueReplies();
    Flush(false);
  }
}

void StreamConnection::AwaitCaller(int fd, std::int64_t deadlineMs, std::string noCallerReason) {
  waiting_ = true;
  waitFd_ = fd;
  waitDeadline_ = deadlineMs;
  noCallerReason_ = std::move(noCallerReason);
}

void StreamConnection::StopWaiting() {
  if (!waiting_) return;
  platform::RemoveWakeFd(waitFd_);
  ::close(waitFd_);
  waitFd_ = -1;
  waiting_ = false;
}

void StreamConnection::PumpWait() {
  pollfd p{waitFd_, POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  if (r > 0 && (p.revents & POLLIN)) {
    if (TakeCaller(waitFd_)) {
      StopWaiting();  // one caller only
      StartLine();
      return;
    }
    if (!error_.empty()) {  // TakeCaller failed for good
      StopWaiting();
      return;
    }
  } else if (r > 0 && (p.revents & (POLLERR | POLLNVAL))) {
    error_ = Describe() + ": the listening socket failed";
    StopWaiting();
    return;
  }
  if (waitDeadline_ >= 0 && SteadyMs() >= waitDeadline_) {
    error_ = Describe() + ": " + noCallerReason_;
    StopWaiting();
  }
}

std::int64_t StreamConnection::WaitLeftMs() const {
  if (!waiting_ || waitDeadline_ < 0) return -1;
  return std::max<std::int64_t>(0, waitDeadline_ - SteadyMs());
}

void StreamConnection::Attach(int inFd, int outFd, bool owned, bool socket) {
  inFd_ = inFd;
  outFd_ = outFd;
  ownsFd_ = owned;
  outIsSocket_ = socket;
}

void StreamConnection::KeepFlags(int inFlags, int outFlags) {
  savedInFlags_ = inFlags;
  savedOutFlags_ = outFlags;
}

bool StreamConnection::Fail(std::string reason) {
  error_ = Describe() + ": " + reason;
  Release();
  if (waiting_) StopWaiting();
  return false;
}

bool StreamConnection::MakeRaw(bool device) {
  termios t{};
  if (::tcgetattr(inFd_, &t) != 0) return Fail(Errno(errno));
  savedTermios_ = t;
  termiosSaved_ = true;
  hangUpOnClose_ = device;
  ::cfmakeraw(&t);
  t.c_cflag |= CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (device) {
    // Carrier detect decides whether the caller is there, and closing
    // drops DTR to hang up. Flow control is the UART driver's (the
    // device's RTS is the UART's), unless the setting gives it to the
    // system: then the system holds the modem with RTS when its buffer is
    // full and sends only while CTS is on.
    t.c_cflag &= ~(CLOCAL | CRTSCTS);
    if (spec_.rtscts) t.c_cflag |= CRTSCTS;
    t.c_cflag |= HUPCL;
    ::cfsetspeed(&t, SpeedFor(spec_.baud));
  }
  if (::tcsetattr(inFd_, TCSANOW, &t) != 0) return Fail(Errno(errno));
  if (device) {
    int bits = 0;
    // A pty does not report modem lines: its carrier is the other side
    // being open, seen as end of file or EIO.
    reportsDcd_ = ::ioctl(inFd_, TIOCMGET, &bits) == 0;
  }
  return true;
}

void StreamConnection::Release() {
  slice_.End();
  if (wakeRegistered_) {
    platform::RemoveWakeFd(inFd_);
    wakeRegistered_ = false;
  }
  if (inFd_ >= 0 && termiosSaved_) {
    termios t = savedTermios_;
    if (hangUpOnClose_) t.c_cflag |= HUPCL;
    ::tcsetattr(inFd_, TCSANOW, &t);
  }
  if (inFd_ >= 0 && savedInFlags_ >= 0) ::fcntl(inFd_, F_SETFL, savedInFlags_);
  if (outFd_ >= 0 && savedOutFlags_ >= 0) ::fcntl(outFd_, F_SETFL, savedOutFlags_);
  if (ownsFd_ && inFd_ >= 0) ::close(inFd_);
  inFd_ = outFd_ = -1;
  ownsFd_ = false;
  outIsSocket_ = false;
  termiosSaved_ = false;
  hangUpOnClose_ = false;
  savedInFlags_ = savedOutFlags_ = -1;
  reportsDcd_ = false;
}

void StreamConnection::Close() {
  if (!open_) return;
  Changed();
  StopWaiting();
  // Whatever is still queued goes out first (a kicked caller reads the
  // goodbye), for a bounded time. A paced line sends nothing faster than
  // its pace: its rest had its time in the door's drain, which waits for
  // this queue too, and what that left at its bound is dropped.
  if (spec_.pace) out_.Clear();
  std::int64_t deadline = SteadyMs() + kCloseDrainMs;
  while (carrier_ && out_.Size() > 0) {
    Flush(false);
    if (!carrier_ || out_.Size() == 0) break;
    // A caller who stopped reading is not waited for the whole time.
    short ev = WaitFd(outFd_, POLLOUT, std::min(deadline, SteadyMs() + kCloseStallMs));
    if (ev == 0) break;
    if (ev & (POLLERR | POLLHUP | POLLNVAL)) break;
  }
  if (outIsSocket_ && ownsFd_) {
    // Unread input at close makes the system reset the connection, which
    // may throw away the last output on the caller's side: read it away,
    // then end our direction properly.
    std::uint8_t sink[4096];
    while (::recv(inFd_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::shutdown(inFd_, SHUT_WR);
  }
  Release();
  open_ = false;
  carrier_ = false;
  in_.Clear();
  out_.Clear();
}

void StreamConnection::Lose(std::string reason) {
  if (!carrier_) return;
  Changed();
  carrier_ = false;
  error_ = std::move(reason);
  out_.Clear();
  if (wakeRegistered_) {
    platform::RemoveWakeFd(inFd_);
    wakeRegistered_ = false;
  }
}

// ---------------------------------------------------------------- bytes out

std::size_t StreamConnection::Write(const std::uint8_t* buffer, std::size_t n) {
  if (!carrier_) return n;  // a dead line swallows what is sent
  Moved();                  // the queue may grow: Pending and Room change
  // Bytes as they are: one copy into the queue.
  if (!spec_.utf8 && !spec_.telnet) return out_.PushBlock(buffer, n);
  return WriteEncoded(buffer, n);
}

[[gnu::noinline]] std::size_t StreamConnection::WriteEncoded(const std::uint8_t* buffer,
                                                             std::size_t n) {
  if (!spec_.utf8) {
    // On a telnet line the bytes are copied into the queue in runs, each
    // stopping before an IAC, which goes doubled (both bytes or none).
    std::size_t i = 0;
    while (i < n) {
      const void* iac = std::memchr(buffer + i, telnet::kIac, n - i);
      std::size_t run =
          iac ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(iac) - (buffer + i))
              : n - i;
      std::size_t took = out_.PushBlock(buffer + i, run);
      i += took;
      if (took < run || i == n) break;
      std::uint8_t encoded[2];
      std::size_t k = TelnetFilter::Encode(buffer[i], encoded);
      if (out_.Room() < k) break;
      out_.PushBlock(encoded, k);
      ++i;
    }
    return i;
  }
  std::size_t i = 0;
  for (; i < n; ++i) {
    // The door's byte, as UTF-8 where asked; the encoder's state moves on
    // only once the byte is taken.
    std::uint8_t text[Utf8LineEncoder::kMaxOutput] = {buffer[i]};
    std::size_t t = 1;
    Utf8LineEncoder next = utf8Out_;
    if (spec_.utf8) t = next.Feed(buffer[i], text);
    std::uint8_t encoded[2 * Utf8LineEncoder::kMaxOutput];
    std::size_t k = 0;
    for (std::size_t j = 0; j < t; ++j) {
      if (spec_.telnet) {
        k += TelnetFilter::Encode(text[j], encoded + k);
      } else {
        encoded[k++] = text[j];
      }
    }
    if (out_.Room() < k) break;
    for (std::size_t j = 0; j < k; ++j) out_.Push(encoded[j]);
    utf8Out_ = next;
  }
  return i;
}

void StreamConnection::Pump() {
  // Whatever the pump does (bytes in, output handed on, the carrier lost,
  // a caller taken in) is a change for whoever follows the line.
  Changed();
  if (waiting_) PumpWait();
  if (!carrier_) return;
  FollowReadRoom();  // the program may have read since: room again
  const bool sent = Flush(spec_.pace);
  if (!carrier_) return;
  std::size_t before = out_.Size();
  const std::size_t had = in_.Size();
  Fill(sent);
  if (!carrier_) return;
  // What was just sent is often read on this same processor (by the host's
  // telnet server, a terminal, the other end of a socket), and its reader
  // would wait there until this program next sleeps. Unless a sleep follows,
  // the reader has answered already, the program holds the caller's next
  // bytes (keys typed ahead: it goes on with them, no answer is awaited) or
  // has more output at once (nobody answers half a screen), the processor
  // goes to it now, and what it answers (the caller's next key) is read at
  // once.
  if (sent && in_.Size() == had && !ProgramHolding() && !OutputFollows() &&
      !platform::PollFollows()) {
    sched_yield();
    Fill(false);
    if (!carrier_) return;
  }
  if (reportsDcd_) CheckCarrierDetect();
  if (carrier_ && terminalBegun_ && probe_.Filtering()) StepTerminal();
  if (carrier_ && out_.Size() > before) Flush(spec_.pace);  // telnet answers, the probe
  FollowReadRoom();
}

void StreamConnection::FollowReadRoom() {
  if (!carrier_) return;
  const std::size_t perByte = spec_.utf8 ? Utf8LineDecoder::kMaxOutput : 1;
  const bool room = in_.Room() >= perByte && !(probe_.Filtering() && ProbeReadLimit() == 0);
  if (room == wakeRegistered_) return;
  if (room) {
    platform::AddWakeFd(inFd_);
  } else {
    platform::RemoveWakeFd(inFd_);
  }
  wakeRegistered_ = room;
}

std::int64_t StreamConnection::PaceBudgetAt(std::int64_t nowMs) const {
  std::int64_t rate = std::max<std::int64_t>(1, lineSpeed_ / 10);  // bytes a second
  std::int64_t elapsed = std::clamp<std::int64_t>(nowMs - paceLastMs_, 0, 1000000);
  // At most a tenth of a second's bytes (and at least one byte) at once.
  std::int64_t cap = std::max<std::int64_t>(1000, rate * 100);
  return std::min(cap, paceBudget_ + elapsed * rate);
}

std::size_t StreamConnection::PaceAllowance() {
  std::int64_t now = platform::GetClock().MonotonicMs();
  paceBudget_ = PaceBudgetAt(now);
  paceLastMs_ = now;
  return static_cast<std::size_t>(paceBudget_ / 1000);
}

bool StreamConnection::Flush(bool paced) {
  if (out_.Size() == 0) return false;
  std::size_t allowed = paced ? PaceAllowance() : out_.Size();
  bool sent = false;
  while (allowed > 0 && out_.Size() > 0) {
    std::size_t n = 0;
    const std::uint8_t* p = out_.Front(&n);
    n = std::min(n, allowed);
    ssize_t r = outIsSocket_ ? ::send(outFd_, p, n, MSG_NOSIGNAL) : ::write(outFd_, p, n);
    if (r > 0) {
      out_.Drop(static_cast<std::size_t>(r));
      allowed -= static_cast<std::size_t>(r);
      if (paced) paceBudget_ -= static_cast<std::int64_t>(r) * 1000;
      sent = true;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (r == 0) break;
    int err = errno;
    if (err == EPIPE || err == ECONNRESET || err == EIO) {
      Lose("the caller hung up (" + Errno(err) + ")");
    } else {
      Lose("sending failed: " + Errno(err));
    }
    return sent;
  }
  return sent;
}

int StreamConnection::WriteFd() const {
  if (!carrier_ || out_.Size() == 0) return -1;
  if (spec_.pace && PaceBudgetAt(platform::GetClock().MonotonicMs()) < 1000) return -1;
  return outFd_;
}

int StreamConnection::PaceWaitMs() const {
  // An ESC the caller typed just after the terminal choice is held while it
  // may still start a late probe answer: the waits wake to give it over.
  // (The clock is read only when something is held: this runs at every pump.)
  int held =
      carrier_ && probe_.Holding() ? probe_.HoldWaitMs(platform::GetClock().MonotonicMs()) : -1;
  int paced = PacedOutputWaitMs();
  if (held < 0) return paced;
  return paced < 0 ? held : std::min(held, paced);
}

int StreamConnection::PacedOutputWaitMs() const {
  if (!spec_.pace || !carrier_ || out_.Size() == 0) return -1;
  std::int64_t rate = std::max<std::int64_t>(1, lineSpeed_ / 10);  // bytes a second
  std::int64_t budget = PaceBudgetAt(platform::GetClock().MonotonicMs());
  // A byte may go now: what holds it is the system taking it (WriteFd).
  if (budget >= 1000) return -1;
  // Wake when a few milliseconds' worth may go (at least one byte): on a
  // fast line that spares a wake per byte, and it stays well inside the
  // tenth of a second the budget can hold, so no time is lost.
  std::int64_t batch =
      std::min<std::int64_t>({std::max<std::int64_t>(1000, rate * kPaceBatchMs),
                              static_cast<std::int64_t>(out_.Size()) * 1000, rate * 100});
  batch = std::max<std::int64_t>(batch, 1000);
  return static_cast<int>((batch - budget + rate - 1) / rate);  // rate thousandths a ms
}

// ---------------------------------------------------------------- bytes in

void StreamConnection::Fill(bool sent) {
  // Just before a sleep on the line's descriptor the sleep asks instead,
  // and the pump after it reads what it found.
  if (platform::PollFollows()) return;
  // A pump that has just handed output to the system, while the program
  // still has bytes of the caller's to take (here or in its own buffers)
  // and the last read found the system empty, does not read again: a
  // caller who typed ahead then costs no read that finds nothing per
  // screen. What comes meanwhile waits in the system; a hang-up shows at
  // the sends (a closed line refuses them), and at the next pump that sends
  // nothing, or once the program has taken what it had. A sleep that the
  // line's descriptor ended is always read after (its bytes or its hang-up
  // must be taken then, or the next sleep would end at once).
  const bool readNow = !sent || !systemDry_ || (in_.Size() == 0 && !ProgramHolding()) ||
                       probe_.Filtering() || platform::WokenByLine();
  std::uint8_t buf[4096];
  // Every byte read gives at most this many for the program: only read
  // what is sure to fit.
  const std::size_t perByte = spec_.utf8 ? Utf8LineDecoder::kMaxOutput : 1;
  while (readNow && carrier_ && in_.Room() >= perByte) {
    std::size_t want = std::min(sizeof buf, in_.Room() / perByte);
    // What the probe filters it keeps until the choice is made: no more is
    // read than it can keep, and the rest waits in the system.
    const bool probing = probe_.Filtering();
    if (probing) want = std::min(want, ProbeReadLimit());
    if (want == 0) break;
    ssize_t r = ::read(inFd_, buf, want);
    systemDry_ = r > 0 && static_cast<std::size_t>(r) < want;
    if (r > 0) {
      Take(buf, static_cast<std::size_t>(r));
      if (probing) {
        probeFed_ += static_cast<std::size_t>(r);
        TakeKept();
      }
      if (static_cast<std::size_t>(r) < want) break;  // nothing more for now
      continue;
    }
    if (r == 0) {
      Lose("the caller hung up (end of file)");
      return;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      systemDry_ = true;
      break;
    }
    if (err == ECONNRESET) {
      Lose("the connection was reset");
    } else if (err == EIO) {
      Lose("the line hung up");
    } else {
      Lose("receiving failed: " + Errno(err));
    }
    return;
  }
  if (carrier_ && (in_.Room() < perByte || (probe_.Filtering() && ProbeReadLimit() == 0))) {
    // Not reading while the program catches up; a hang-up still shows.
    short events = POLLIN;
#ifdef POLLRDHUP
    events |= POLLRDHUP;
#endif
    pollfd p{inFd_, events, 0};
    if (::poll(&p, 1, 0) > 0) {
      short gone = POLLHUP | POLLERR;
#ifdef POLLRDHUP
      gone |= POLLRDHUP;
#endif
      if (p.revents & gone) Lose("the caller hung up");
    }
  }
}

void StreamConnection::Take(const std::uint8_t* bytes, std::size_t n) {
  const bool probing = probe_.Filtering();
  const std::int64_t now = probing ? platform::GetClock().MonotonicMs() : 0;
  if (!spec_.telnet && !spec_.utf8 && !probing) {
    for (std::size_t i = 0; i < n; ++i) in_.Push(bytes[i]);
    return;
  }
  // Telnet first (option traffic out, one data byte at most), then the
  // UTF-8 decoding of the data. Fill read no more than there is room for.
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t data = bytes[i];
    bool isData = true;
    if (spec_.telnet) {
      isData = telnet_.Feed(bytes[i], &data);
      if (telnet_.ReplyLength() > 0) QueueReplies();
    }
    if (!isData) continue;
    if (probing) {  // the probe's answers taken out, the rest kept for later
      probe_.Feed(data, now);
      continue;
    }
    if (!spec_.utf8) {
      in_.Push(data);
      continue;
    }
    std::uint8_t decoded[Utf8LineDecoder::kMaxOutput];
    std::size_t k = utf8In_.Feed(data, decoded);
    for (std::size_t j = 0; j < k; ++j) in_.Push(decoded[j]);
  }
}

void StreamConnection::QueueReplies() {
  // Whole commands only: the answers go together or not at all; a caller
  // who sends requests and never reads loses them once the queue is full.
  const std::uint8_t* r = telnet_.Replies();
  if (out_.Room() >= telnet_.ReplyLength()) {
    for (std::size_t i = 0; i < telnet_.ReplyLength(); ++i) out_.Push(r[i]);
  }
  telnet_.ClearReplies();
}

// ---------------------------------------------------------------- the caller's terminal

void StreamConnection::BeginTerminalChoice(bool plainText) {
  if (!carrier_ || terminalBegun_) return;
  Changed();
  terminalBegun_ = true;
  if (spec_.telnet) {
    telnet_.AskTerminal();
    QueueReplies();
  }
  probe_.Start({spec_.termAuto, spec_.utf8, spec_.telnet, plainText},
               platform::GetClock().MonotonicMs());
  StepTerminal();
  Flush(false);
}

// Moves the choice on: what telnet learnt and the time go to the probe, its
// bytes go out (as they are: the line is not yet translated), the choice
// goes on the line once made, and the caller's bytes it kept come in.
void StreamConnection::StepTerminal() {
  std::int64_t now = platform::GetClock().MonotonicMs();
  if (spec_.telnet && !probe_.Chosen()) {
    if (telnet_.TerminalTypeAnswered()) probe_.TelnetAnswered(now);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < telnet_.TerminalTypeCount(); ++i) {
      names.emplace_back(telnet_.TerminalType(i));
    }
    probe_.TerminalTypes(names, telnet_.TerminalTypesComplete(), now);
  }
  probe_.Tick(now);
  for (char c : probe_.TakeOutput()) {
    std::uint8_t encoded[2];
    std::size_t k = spec_.telnet ? TelnetFilter::Encode(static_cast<std::uint8_t>(c), encoded)
                                 : (encoded[0] = static_cast<std::uint8_t>(c), 1);
    if (out_.Room() < k) break;
    for (std::size_t j = 0; j < k; ++j) out_.Push(encoded[j]);
  }
  if (probe_.Chosen() && !terminalApplied_) {
    terminalApplied_ = true;
    SetUtf8(probe_.Utf8());
  } else if (terminalApplied_ && probe_.Utf8() != spec_.utf8) {
    SetUtf8(probe_.Utf8());  // corrected by late answers, before more is sent
  }
  TakeKept();
}

void StreamConnection::TakeKept() {
  if (!probe_.Chosen()) return;
  // Fill read no more than the queue has room for, decoded.
  for (char c : probe_.TakeKept()) {
    std::uint8_t data = static_cast<std::uint8_t>(c);
    if (!spec_.utf8) {
      if (in_.Room() > 0) in_.Push(data);
      continue;
    }
    std::uint8_t decoded[Utf8LineDecoder::kMaxOutput];
    std::size_t k = utf8In_.Feed(data, decoded);
    for (std::size_t j = 0; j < k && in_.Room() > 0; ++j) in_.Push(decoded[j]);
  }
  // What it still holds (an ESC that may start an answer) is kept later.
  probeFed_ = probe_.Holding() ? kProbeHeldMost : 0;
}

std::size_t StreamConnection::ProbeReadLimit() const {
  const std::size_t perByte = spec_.utf8 ? Utf8LineDecoder::kMaxOutput : 1;
  const std::size_t keep = TerminalProbe::kKeepLimit;
  const std::size_t queue = in_.Room() / perByte;
  const std::size_t most = std::min(keep, queue);
  return probeFed_ < most ? most - probeFed_ : 0;
}

bool StreamConnection::TerminalChoosing() const {
  return carrier_ && terminalBegun_ && !probe_.Chosen();
}

int StreamConnection::TerminalWaitMs() const {
  if (!TerminalChoosing()) return -1;
  return probe_.WaitMs(platform::GetClock().MonotonicMs());
}

Connection::TerminalReport StreamConnection::Terminal() const {
  TerminalReport report;
  report.utf8 = spec_.utf8;
  report.reason = terminalBegun_ ? probe_.Reason() : "the line's setting";
  for (std::size_t i = 0; i < telnet_.TerminalTypeCount(); ++i) {
    if (i > 0) report.types += ", ";
    for (const char* p = telnet_.TerminalType(i); *p; ++p) {
      report.types += (*p >= 0x20 && *p < 0x7F) ? *p : '?';
    }
  }
  report.width = telnet_.WindowWidth();
  report.height = telnet_.WindowHeight();
  report.waitedMs = terminalBegun_ && probe_.Chosen() ? probe_.WaitedMs() : 0;
  report.found = terminalBegun_ && (spec_.telnet || spec_.termAuto);
  if (terminalBegun_) {
    report.roundTripMs = probe_.RoundTripMs();
    report.slowestRoundTripMs = probe_.SlowestRoundTripMs();
    report.corrections = probe_.Corrections();
    report.correctedAfterMs = probe_.CorrectedAfterMs();
  }
  return report;
}

void StreamConnection::SetUtf8(bool on) {
  if (spec_.utf8 == on) return;
  Changed();
  spec_.utf8 = on;
  utf8Out_.Reset();
  utf8In_.Reset();
}

// ---------------------------------------------------------------- the line's state

void StreamConnection::CheckCarrierDetect() {
  int bits = 0;
  if (::ioctl(inFd_, TIOCMGET, &bits) != 0) {
    if (errno == EIO) Lose("the line hung up");
    return;
  }
  if (!(bits & TIOCM_CD)) Lose("no carrier detect (DCD is low)");
}

void StreamConnection::SetModemOutputs(bool dtr, bool rts) {
  // Only a device with modem lines has the pins; under ",rtscts" RTS is
  // the system's.
  if (!open_ || !reportsDcd_) return;
  int set = 0, clear = 0;
  (dtr ? set : clear) |= TIOCM_DTR;
  if (!spec_.rtscts) (rts ? set : clear) |= TIOCM_RTS;
  if (set != 0) ::ioctl(inFd_, TIOCMBIS, &set);
  if (clear != 0) ::ioctl(inFd_, TIOCMBIC, &clear);
}

void StreamConnection::SetLineSpeed(std::int32_t baud) {
  if (baud <= 0) return;
  lineSpeed_ = baud;
  if (open_ && termiosSaved_) ApplyLineSpeed(baud);
}

std::string StreamConnection::Describe() const {
  if (!spec_.error.empty()) return "unusable connection (" + spec_.error + ")";
  std::string s = DescribeLine();
  s += spec_.telnet ? " telnet" : " raw";
  if (spec_.baud != 38400) s += " baud=" + std::to_string(spec_.baud);
  if (spec_.pace) s += " pace";
  if (spec_.rtscts) s += " rtscts";
  if (spec_.utf8) s += " utf8";
  if (spec_.cp437) s += " cp437";
  if (spec_.termAuto && !spec_.telnet) s += " term=auto";
  return s;
}

}  // namespace line
