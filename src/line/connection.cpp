// The system connections: a TCP socket (connected out or accepted), an
// inherited descriptor, standard input and output, or a terminal device.
// All of them move bytes the same way: non-blocking reads into an incoming
// buffer, writes from an outgoing queue, both done in Pump; only the way the
// line is opened, and put back when it closes, differs.
//
// Hanging up: Close ends the line. A socket or device is closed; an
// inherited descriptor (fd:N) is closed too, since closing is what hanging
// up means for it, and it cannot be opened again afterwards; standard input
// and output are put back as they were (flags, terminal mode) and stay open.
#include "line/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "line/telnet.h"
#include "line/utf8_line.h"
#include "platform/clock.h"
#include "platform/wait.h"

namespace line {

namespace {

constexpr std::int32_t kMinBaud = 50;
constexpr std::int32_t kMaxBaud = 115200;
constexpr std::size_t kQueueSize = 64 * 1024;
// How long Close goes on sending what is still queued to a caller who is
// there.
constexpr int kCloseDrainMs = 1000;

// ---------------------------------------------------------------- parsing

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A decimal number of digits only, within [min, max].
bool ParseNumber(std::string_view text, long min, long max, long* out) {
  if (text.empty() || text.size() > 9) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

bool SetError(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

bool ParsePort(std::string_view text, int* port, std::string* error) {
  long value = 0;
  if (!ParseNumber(text, 1, 65535, &value)) {
    return SetError(error, "port '" + std::string(text) + "' is not a number 1..65535");
  }
  *port = static_cast<int>(value);
  return true;
}

// "HOST:PORT" or "[IPV6]:PORT" into its host and port.
bool ParseHostPort(std::string_view text, std::string* host, int* port, std::string* error) {
  std::string_view hostPart;
  std::string_view portPart;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return SetError(error, "'" + std::string(text) + "' is not [HOST]:PORT");
    }
    hostPart = text.substr(1, close - 1);
    portPart = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return SetError(error, "'" + std::string(text) + "' is not HOST:PORT");
    }
    hostPart = text.substr(0, colon);
    portPart = text.substr(colon + 1);
  }
  if (hostPart.empty()) return SetError(error, "'" + std::string(text) + "' has no host");
  if (!ParsePort(portPart, port, error)) return false;
  *host = std::string(hostPart);
  return true;
}

std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// ---------------------------------------------------------------- buffers

// A fixed ring of bytes.
class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity) : data_(capacity) {}

  std::size_t Size() const { return size_; }
  std::size_t Room() const { return data_.size() - size_; }
  std::size_t Capacity() const { return data_.size(); }
  void Clear() { head_ = size_ = 0; }

  void Push(std::uint8_t byte) {
    data_[(head_ + size_) % data_.size()] = byte;
    ++size_;
  }
  std::size_t Pop(std::uint8_t* out, std::size_t n) {
    std::size_t k = std::min(n, size_);
    for (std::size_t i = 0; i < k; ++i) out[i] = data_[(head_ + i) % data_.size()];
    Drop(k);
    return k;
  }
  // The oldest bytes that lie in one piece.
  const std::uint8_t* Front(std::size_t* n) const {
    *n = std::min(size_, data_.size() - head_);
    return data_.data() + head_;
  }
  void Drop(std::size_t n) {
    n = std::min(n, size_);
    head_ = (head_ + n) % data_.size();
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// ---------------------------------------------------------------- system helpers

bool IsSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

// A write to a closed pipe or terminal must come back as EPIPE, not end the
// program; sockets use MSG_NOSIGNAL instead.
void IgnoreSigpipe() {
  struct sigaction old {};
  if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
    std::signal(SIGPIPE, SIG_IGN);
  }
}

speed_t SpeedFor(std::int32_t baud) {
  struct Speed {
    std::int32_t baud;
    speed_t code;
  };
  static constexpr Speed kSpeeds[] = {
      {50, B50},       {75, B75},        {110, B110},   {134, B134},     {150, B150},
      {200, B200},     {300, B300},      {600, B600},   {1200, B1200},   {1800, B1800},
      {2400, B2400},   {4800, B4800},    {9600, B9600}, {19200, B19200}, {38400, B38400},
      {57600, B57600}, {115200, B115200}};
  // The fastest standard speed not above the one asked for.
  speed_t code = B50;
  for (const Speed& s : kSpeeds) {
    if (s.baud <= baud) code = s.code;
  }
  return code;
}

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits for events on fd until deadlineMs (steady clock; negative: no
// deadline). Returns the revents, 0 on timeout.
short WaitFd(int fd, short events, std::int64_t deadlineMs) {
  for (;;) {
    int timeout = -1;
    if (deadlineMs >= 0) {
      std::int64_t left = deadlineMs - SteadyMs();
      if (left < 0) left = 0;
      timeout = static_cast<int>(std::min<std::int64_t>(left, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return p.revents;
    if (r == 0) return 0;
    if (errno != EINTR) return POLLERR;
  }
}

std::string Errno(int err) {
  return std::strerror(err);
}

// ---------------------------------------------------------------- the connection

class SystemConnection final : public Connection {
 public:
  explicit SystemConnection(const ConnectionSpec& lineSpec)
      : spec_(lineSpec), in_(kQueueSize), out_(kQueueSize), lineSpeed_(lineSpec.baud) {}
  ~SystemConnection() override { Close(); }

  bool Open() override;
  void Close() override;
  bool Carrier() const override { return carrier_; }
  void Pump() override;
  std::size_t Read(std::uint8_t* buffer, std::size_t n) override { return in_.Pop(buffer, n); }
  std::size_t Available() const override { return in_.Size(); }
  std::size_t Write(const std::uint8_t* buffer, std::size_t n) override;
  std::size_t Pending() const override { return carrier_ ? out_.Size() : 0; }
  std::size_t Room() const override { return carrier_ ? out_.Room() : out_.Capacity(); }
  void SetLineSpeed(std::int32_t baud) override;
  std::int32_t InitialBaud() const override { return spec_.baud; }
  int WakeFd() const override { return carrier_ ? inFd_ : -1; }
  int WriteFd() const override;
  std::string Describe() const override;
  std::string LastError() const override { return error_; }

 private:
  bool OpenTcp();
  bool OpenListen();
  bool OpenFd();
  bool OpenStdio();
  bool OpenDevice();
  // Records why the open failed, releases what it had taken; returns false.
  bool Fail(std::string reason);
  // Puts the terminal on inFd_ into raw mode, keeping what it was. A device
  // we open also gets its speed and DCD-controlled carrier.
  bool MakeRaw(bool device);
  void Release();

  void Lose(std::string reason);
  void Flush(bool paced);
  void Fill();
  void Take(const std::uint8_t* bytes, std::size_t n);
  void QueueReplies();
  void CheckCarrierDetect();
  std::size_t PaceAllowance();
  std::int64_t PaceBudgetAt(std::int64_t nowMs) const;

  ConnectionSpec spec_;
  ByteRing in_;
  ByteRing out_;
  TelnetFilter telnet_;
  Utf8LineEncoder utf8Out_;
  Utf8LineDecoder utf8In_;
  std::int32_t lineSpeed_;

  int inFd_ = -1;
  int outFd_ = -1;
  bool ownsFd_ = false;       // Close closes inFd_
  bool outIsSocket_ = false;  // send with MSG_NOSIGNAL
  bool termiosSaved_ = false;
  termios savedTermios_{};
  int savedInFlags_ = -1;  // descriptor flags to put back (fd, stdio)
  int savedOutFlags_ = -1;
  bool reportsDcd_ = false;
  bool fdUsed_ = false;  // fd:N was closed once: the number is no longer ours

  bool open_ = false;
  bool carrier_ = false;
  bool wakeRegistered_ = false;
  std::int64_t paceBudget_ = 0;  // thousandths of a byte that may go out now
  std::int64_t paceLastMs_ = 0;
  std::string error_;
};

bool SystemConnection::Open() {
  if (open_) Close();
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
  bool ok = false;
  switch (spec_.kind) {
    case ConnectionSpec::Kind::kTcp: ok = OpenTcp(); break;
    case ConnectionSpec::Kind::kListen: ok = OpenListen(); break;
    case ConnectionSpec::Kind::kFd: ok = OpenFd(); break;
    case ConnectionSpec::Kind::kStdio: ok = OpenStdio(); break;
    case ConnectionSpec::Kind::kDevice: ok = OpenDevice(); break;
  }
  if (!ok) return false;
  if (!outIsSocket_) IgnoreSigpipe();
  open_ = true;
  carrier_ = true;
  lineSpeed_ = spec_.baud;
  paceBudget_ = 1000;  // the first byte may go at once
  paceLastMs_ = platform::GetClock().MonotonicMs();
  platform::AddWakeFd(inFd_);
  wakeRegistered_ = true;
  if (reportsDcd_) CheckCarrierDetect();
  if (carrier_ && spec_.telnet) {
    telnet_.Begin();
    QueueReplies();
    Flush(false);
  }
  return true;
}

bool SystemConnection::Fail(std::string reason) {
  error_ = Describe() + ": " + reason;
  Release();
  return false;
}

bool SystemConnection::OpenTcp() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string port = std::to_string(spec_.port);
  int gai = ::getaddrinfo(spec_.host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) return Fail(::gai_strerror(gai));
  std::int64_t deadline = SteadyMs() + std::max(0, spec_.connectTimeoutMs);
  std::string reason = "no address";
  int fd = -1;
  for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
    int s =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      reason = Errno(errno);
      continue;
    }
    int err = 0;
    if (::connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        short ev = WaitFd(s, POLLOUT, deadline);
        if (ev == 0) {
          err = ETIMEDOUT;
        } else {
          socklen_t len = sizeof err;
          if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
    }
    if (err == 0) {
      fd = s;
    } else {
      reason = Errno(err);
      ::close(s);
    }
  }
  ::freeaddrinfo(list);
  if (fd < 0) return Fail(reason);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  inFd_ = outFd_ = fd;
  ownsFd_ = true;
  outIsSocket_ = true;
  return true;
}

bool SystemConnection::OpenListen() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string port = std::to_string(spec_.port);
  int gai = ::getaddrinfo(spec_.host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) return Fail(::gai_strerror(gai));
  std::string reason = "no address";
  int listener = -1;
  for (addrinfo* ai = list; ai && listener < 0; ai = ai->ai_next) {
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      reason = Errno(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(s, 1) != 0) {
      reason = Errno(errno);
      ::close(s);
      continue;
    }
    listener = s;
  }
  ::freeaddrinfo(list);
  if (listener < 0) return Fail(reason);
  std::int64_t deadline = spec_.listenTimeoutMs < 0 ? -1 : SteadyMs() + spec_.listenTimeoutMs;
  short ev = WaitFd(listener, POLLIN, deadline);
  int fd = -1;
  int err = 0;
  if (ev & POLLIN) {
    fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) err = errno;
  }
  ::close(listener);  // one caller only
  if (fd < 0) {
    if (ev == 0) {
      return Fail("no caller within " + std::to_string(spec_.listenTimeoutMs) + " ms");
    }
    return Fail(err ? Errno(err) : "the listening socket failed");
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  inFd_ = outFd_ = fd;
  ownsFd_ = true;
  outIsSocket_ = true;
  return true;
}

bool SystemConnection::OpenFd() {
  if (fdUsed_) return Fail("already hung up; an inherited line cannot be opened again");
  int flags = ::fcntl(spec_.fd, F_GETFL);
  if (flags < 0) return Fail("not an open descriptor");
  inFd_ = outFd_ = spec_.fd;
  ownsFd_ = true;
  outIsSocket_ = IsSocket(spec_.fd);
  savedInFlags_ = flags;
  if (::fcntl(spec_.fd, F_SETFL, flags | O_NONBLOCK) != 0) return Fail(Errno(errno));
  if (::isatty(spec_.fd) && !MakeRaw(false)) return false;
  return true;
}

bool SystemConnection::OpenStdio() {
  int inFlags = ::fcntl(STDIN_FILENO, F_GETFL);
  int outFlags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (inFlags < 0 || outFlags < 0) return Fail("standard input or output is closed");
  inFd_ = STDIN_FILENO;
  outFd_ = STDOUT_FILENO;
  ownsFd_ = false;
  outIsSocket_ = IsSocket(STDOUT_FILENO);
  // Both kept before either changes: they may be one open file.
  savedInFlags_ = inFlags;
  savedOutFlags_ = outFlags;
  ::fcntl(STDIN_FILENO, F_SETFL, inFlags | O_NONBLOCK);
  ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
  if (::isatty(STDIN_FILENO) && !MakeRaw(false)) return false;
  return true;
}

bool SystemConnection::OpenDevice() {
  int fd = ::open(spec_.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Errno(errno));
  inFd_ = outFd_ = fd;
  ownsFd_ = true;
  outIsSocket_ = false;
  if (::isatty(fd) && !MakeRaw(true)) return false;
  return true;
}

bool SystemConnection::MakeRaw(bool device) {
  termios t{};
  if (::tcgetattr(inFd_, &t) != 0) return Fail(Errno(errno));
  savedTermios_ = t;
  termiosSaved_ = true;
  ::cfmakeraw(&t);
  t.c_cflag |= CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (device) {
    // The UART driver does its own flow control; carrier detect decides
    // whether the caller is there, and closing drops DTR to hang up.
    t.c_cflag &= ~(CLOCAL | CRTSCTS);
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

void SystemConnection::Release() {
  if (wakeRegistered_) {
    platform::RemoveWakeFd(inFd_);
    wakeRegistered_ = false;
  }
  if (inFd_ >= 0 && termiosSaved_) {
    termios t = savedTermios_;
    if (spec_.kind == ConnectionSpec::Kind::kDevice) t.c_cflag |= HUPCL;
    ::tcsetattr(inFd_, TCSANOW, &t);
  }
  if (inFd_ >= 0 && savedInFlags_ >= 0) ::fcntl(inFd_, F_SETFL, savedInFlags_);
  if (outFd_ >= 0 && savedOutFlags_ >= 0) ::fcntl(outFd_, F_SETFL, savedOutFlags_);
  if (ownsFd_ && inFd_ >= 0) {
    ::close(inFd_);
    if (spec_.kind == ConnectionSpec::Kind::kFd) fdUsed_ = true;
  }
  inFd_ = outFd_ = -1;
  ownsFd_ = false;
  outIsSocket_ = false;
  termiosSaved_ = false;
  savedInFlags_ = savedOutFlags_ = -1;
  reportsDcd_ = false;
}

void SystemConnection::Close() {
  if (!open_) return;
  // Whatever is still queued goes out first (a kicked caller reads the
  // goodbye), for a bounded time and regardless of the pace.
  std::int64_t deadline = SteadyMs() + kCloseDrainMs;
  while (carrier_ && out_.Size() > 0) {
    Flush(false);
    if (!carrier_ || out_.Size() == 0) break;
    short ev = WaitFd(outFd_, POLLOUT, deadline);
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

void SystemConnection::Lose(std::string reason) {
  if (!carrier_) return;
  carrier_ = false;
  error_ = std::move(reason);
  out_.Clear();
  if (wakeRegistered_) {
    platform::RemoveWakeFd(inFd_);
    wakeRegistered_ = false;
  }
}

std::size_t SystemConnection::Write(const std::uint8_t* buffer, std::size_t n) {
  if (!carrier_) return n;  // a dead line swallows what is sent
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

void SystemConnection::Pump() {
  if (!carrier_) return;
  Flush(spec_.pace);
  if (!carrier_) return;
  std::size_t before = out_.Size();
  Fill();
  if (!carrier_) return;
  if (reportsDcd_) CheckCarrierDetect();
  if (carrier_ && out_.Size() > before) Flush(spec_.pace);  // telnet answers
}

std::int64_t SystemConnection::PaceBudgetAt(std::int64_t nowMs) const {
  std::int64_t rate = std::max<std::int64_t>(1, lineSpeed_ / 10);  // bytes a second
  std::int64_t elapsed = std::clamp<std::int64_t>(nowMs - paceLastMs_, 0, 1000000);
  // At most a tenth of a second's bytes (and at least one byte) at once.
  std::int64_t cap = std::max<std::int64_t>(1000, rate * 100);
  return std::min(cap, paceBudget_ + elapsed * rate);
}

std::size_t SystemConnection::PaceAllowance() {
  std::int64_t now = platform::GetClock().MonotonicMs();
  paceBudget_ = PaceBudgetAt(now);
  paceLastMs_ = now;
  return static_cast<std::size_t>(paceBudget_ / 1000);
}

void SystemConnection::Flush(bool paced) {
  if (out_.Size() == 0) return;
  std::size_t allowed = paced ? PaceAllowance() : out_.Size();
  while (allowed > 0 && out_.Size() > 0) {
    std::size_t n = 0;
    const std::uint8_t* p = out_.Front(&n);
    n = std::min(n, allowed);
    ssize_t r = outIsSocket_ ? ::send(outFd_, p, n, MSG_NOSIGNAL) : ::write(outFd_, p, n);
    if (r > 0) {
      out_.Drop(static_cast<std::size_t>(r));
      allowed -= static_cast<std::size_t>(r);
      if (paced) paceBudget_ -= static_cast<std::int64_t>(r) * 1000;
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
    return;
  }
}

void SystemConnection::Fill() {
  std::uint8_t buf[4096];
  // Every byte read gives at most this many for the program: only read
  // what is sure to fit.
  const std::size_t perByte = spec_.utf8 ? Utf8LineDecoder::kMaxOutput : 1;
  while (carrier_ && in_.Room() >= perByte) {
    std::size_t want = std::min(sizeof buf, in_.Room() / perByte);
    ssize_t r = ::read(inFd_, buf, want);
    if (r > 0) {
      Take(buf, static_cast<std::size_t>(r));
      if (static_cast<std::size_t>(r) < want) break;  // nothing more for now
      continue;
    }
    if (r == 0) {
      Lose("the caller hung up (end of file)");
      return;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    if (err == ECONNRESET) {
      Lose("the connection was reset");
    } else if (err == EIO) {
      Lose("the line hung up");
    } else {
      Lose("receiving failed: " + Errno(err));
    }
    return;
  }
  if (carrier_ && in_.Room() < perByte) {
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

void SystemConnection::Take(const std::uint8_t* bytes, std::size_t n) {
  if (!spec_.telnet && !spec_.utf8) {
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
    if (!spec_.utf8) {
      in_.Push(data);
      continue;
    }
    std::uint8_t decoded[Utf8LineDecoder::kMaxOutput];
    std::size_t k = utf8In_.Feed(data, decoded);
    for (std::size_t j = 0; j < k; ++j) in_.Push(decoded[j]);
  }
}

void SystemConnection::QueueReplies() {
  // Whole commands only; a caller who sends requests and never reads loses
  // the answers once the queue is full.
  const std::uint8_t* r = telnet_.Replies();
  for (std::size_t i = 0; i + 3 <= telnet_.ReplyLength() && out_.Room() >= 3; i += 3) {
    for (std::size_t j = 0; j < 3; ++j) out_.Push(r[i + j]);
  }
  telnet_.ClearReplies();
}

void SystemConnection::CheckCarrierDetect() {
  int bits = 0;
  if (::ioctl(inFd_, TIOCMGET, &bits) != 0) {
    if (errno == EIO) Lose("the line hung up");
    return;
  }
  if (!(bits & TIOCM_CD)) Lose("no carrier detect (DCD is low)");
}

void SystemConnection::SetLineSpeed(std::int32_t baud) {
  if (baud <= 0) return;
  lineSpeed_ = baud;
  if (open_ && termiosSaved_ && spec_.kind == ConnectionSpec::Kind::kDevice) {
    termios t{};
    if (::tcgetattr(inFd_, &t) == 0) {
      ::cfsetspeed(&t, SpeedFor(baud));
      ::tcsetattr(inFd_, TCSANOW, &t);
    }
  }
}

int SystemConnection::WriteFd() const {
  if (!carrier_ || out_.Size() == 0) return -1;
  if (spec_.pace && PaceBudgetAt(platform::GetClock().MonotonicMs()) < 1000) return -1;
  return outFd_;
}

std::string SystemConnection::Describe() const {
  if (!spec_.error.empty()) return "unusable connection (" + spec_.error + ")";
  std::string s;
  switch (spec_.kind) {
    case ConnectionSpec::Kind::kTcp: s = "tcp " + HostPort(spec_.host, spec_.port); break;
    case ConnectionSpec::Kind::kListen: s = "listen " + HostPort(spec_.host, spec_.port); break;
    case ConnectionSpec::Kind::kFd: s = "fd " + std::to_string(spec_.fd); break;
    case ConnectionSpec::Kind::kStdio: s = "stdio"; break;
    case ConnectionSpec::Kind::kDevice: s = "device " + spec_.path; break;
  }
  s += spec_.telnet ? " telnet" : " raw";
  if (spec_.baud != 38400) s += " baud=" + std::to_string(spec_.baud);
  if (spec_.pace) s += " pace";
  if (spec_.utf8) s += " utf8";
  return s;
}

ConnectionFactory& Factory() {
  static ConnectionFactory factory;
  return factory;
}

}  // namespace

bool ParseConnectionSpec(std::string_view text, ConnectionSpec& lineSpec, std::string* error) {
  ConnectionSpec result;
  text = Trim(text);
  std::size_t comma = text.find(',');
  std::string_view form = Trim(text.substr(0, comma));
  if (form.empty()) return SetError(error, "empty connection text");

  bool telnetDefault = false;
  if (form.front() == '/') {
    result.kind = ConnectionSpec::Kind::kDevice;
    result.path = std::string(form);
  } else {
    std::size_t colon = form.find(':');
    std::string prefix = Lower(form.substr(0, colon));
    std::string_view rest =
        colon == std::string_view::npos ? std::string_view{} : form.substr(colon + 1);
    if (prefix == "tcp" && colon != std::string_view::npos) {
      result.kind = ConnectionSpec::Kind::kTcp;
      if (!ParseHostPort(rest, &result.host, &result.port, error)) return false;
    } else if (prefix == "listen" && colon != std::string_view::npos) {
      result.kind = ConnectionSpec::Kind::kListen;
      telnetDefault = true;
      if (rest.find(':') == std::string_view::npos) {
        result.host = "127.0.0.1";
        if (!ParsePort(rest, &result.port, error)) return false;
      } else if (!ParseHostPort(rest, &result.host, &result.port, error)) {
        return false;
      }
    } else if (prefix == "fd" && colon != std::string_view::npos) {
      result.kind = ConnectionSpec::Kind::kFd;
      long fd = 0;
      if (!ParseNumber(rest, 0, 1 << 20, &fd)) {
        return SetError(error, "descriptor '" + std::string(rest) + "' is not a number");
      }
      result.fd = static_cast<int>(fd);
    } else if (prefix == "stdio" && colon == std::string_view::npos) {
      result.kind = ConnectionSpec::Kind::kStdio;
    } else {
      return SetError(error, "unknown connection '" + std::string(form) +
                                 "' (tcp:HOST:PORT, listen:[HOST:]PORT, fd:N, stdio or a /path)");
    }
  }

  bool sawTelnet = false, sawRaw = false, sawBaud = false, sawPace = false, sawUtf8 = false;
  while (comma != std::string_view::npos) {
    text.remove_prefix(comma + 1);
    comma = text.find(',');
    std::string_view raw = Trim(text.substr(0, comma));
    std::string option = Lower(raw);
    bool* seen = nullptr;
    if (option == "telnet") {
      seen = &sawTelnet;
    } else if (option == "raw") {
      seen = &sawRaw;
    } else if (option == "pace") {
      seen = &sawPace;
      result.pace = true;
    } else if (option == "utf8") {
      seen = &sawUtf8;
      result.utf8 = true;
    } else if (option.rfind("baud=", 0) == 0) {
      seen = &sawBaud;
      long baud = 0;
      if (!ParseNumber(std::string_view(option).substr(5), kMinBaud, kMaxBaud, &baud)) {
        return SetError(error, "'" + std::string(raw) + "': the speed is not a number " +
                                   std::to_string(kMinBaud) + ".." + std::to_string(kMaxBaud));
      }
      result.baud = static_cast<std::int32_t>(baud);
    } else if (option.empty()) {
      return SetError(error, "empty option after a comma");
    } else {
      return SetError(
          error, "unknown option '" + std::string(raw) + "' (telnet, raw, baud=N, pace or utf8)");
    }
    if (*seen) return SetError(error, "'" + std::string(raw) + "' given twice");
    *seen = true;
  }
  if (sawTelnet && sawRaw) return SetError(error, "both telnet and raw");
  result.telnet = sawTelnet || (telnetDefault && !sawRaw);
  lineSpec = std::move(result);
  return true;
}

ConnectionSpec ComConnectionSpec(int comNumber) {
  ConnectionSpec lineSpec;
  if (comNumber < 1 || comNumber > 8) {
    lineSpec.error = "COM" + std::to_string(comNumber) + " is not a port 1..8";
    return lineSpec;
  }
  std::string name = "MCHURCH_COM" + std::to_string(comNumber);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || Trim(value).empty()) {
    lineSpec.kind = ConnectionSpec::Kind::kDevice;
    lineSpec.path = "/dev/ttyS" + std::to_string(comNumber - 1);
    return lineSpec;
  }
  std::string why;
  if (!ParseConnectionSpec(value, lineSpec, &why)) {
    lineSpec = ConnectionSpec{};
    lineSpec.error = name + "='" + value + "': " + why;
    return lineSpec;
  }
  const char* wait = std::getenv("MCHURCH_LISTEN_TIMEOUT_MS");
  if (lineSpec.kind == ConnectionSpec::Kind::kListen && wait != nullptr && !Trim(wait).empty()) {
    long ms = 0;
    if (!ParseNumber(Trim(wait), 0, 999999999, &ms)) {
      lineSpec.error =
          std::string("MCHURCH_LISTEN_TIMEOUT_MS='") + wait + "': not a number of milliseconds";
    } else {
      lineSpec.listenTimeoutMs = static_cast<int>(ms);
    }
  }
  return lineSpec;
}

std::unique_ptr<Connection> MakeConnection(const ConnectionSpec& lineSpec) {
  return std::make_unique<SystemConnection>(lineSpec);
}

ConnectionFactory SetConnectionFactory(ConnectionFactory factory) {
  ConnectionFactory old = std::move(Factory());
  Factory() = std::move(factory);
  return old;
}

std::unique_ptr<Connection> ConnectionForCom(int comNumber) {
  if (Factory()) return Factory()(comNumber);
  return MakeConnection(ComConnectionSpec(comNumber));
}

}  // namespace line
