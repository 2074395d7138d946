// Connections on sockets: a TCP connection made out to a caller side that
// listens (tcp:), one caller accepted on a listening socket (listen:), and
// a descriptor inherited from the BBS (fd:N), which may be a socket or a
// terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "line/connection_kinds.h"
#include "line/stream_connection.h"
#include "line/system_io.h"

namespace line {

namespace {

// An IPv4 address written as four decimal numbers of 0 to 255 with no
// leading zeros ("127.0.0.1"), the one form in which every reader of
// addresses takes it alike; false for anything else ("127.1", "0x7f.1",
// "010.0.0.1" mean other things to other readers and go to the resolver).
bool ParseDottedQuad(std::string_view text, in_addr* address) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t start = i;
    unsigned part = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      part = part * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    if (i == start || part > 255 || (text[start] == '0' && i - start > 1)) return false;
    value = value << 8 | part;
    if (++parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  address->s_addr = htonl(value);
  return true;
}

// The addresses a setting's host and port name, in the order to try them.
// A numeric address ("127.0.0.1", "::1", as a line's setting mostly has
// it) is taken as it stands, one stream address as getaddrinfo would give
// it, without the resolver: its search (and for IPv4, inet_pton) takes a
// door through more of the C library than all the rest of a visit does.
// Any other host is resolved.
class Addresses {
 public:
  Addresses(const ConnectionSpec& lineSpec, bool passive, std::string* reason) {
    int flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    if (lineSpec.port >= 0 && lineSpec.port <= 65535) {
      auto port = htons(static_cast<std::uint16_t>(lineSpec.port));
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address_);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address_);
      if (ParseDottedQuad(lineSpec.host, &v4->sin_addr)) {
        v4->sin_family = AF_INET;
        v4->sin_port = port;
        Numeric(AF_INET, sizeof *v4, flags);
        return;
      }
      address_ = {};
      if (lineSpec.host.find(':') != std::string::npos &&
          ::inet_pton(AF_INET6, lineSpec.host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = port;
        Numeric(AF_INET6, sizeof *v6, flags);
        return;
      }
      address_ = {};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    std::string port = std::to_string(lineSpec.port);
    int gai = ::getaddrinfo(lineSpec.host.c_str(), port.c_str(), &hints, &resolved_);
    if (gai != 0) {
      resolved_ = nullptr;
      *reason = ::gai_strerror(gai);
    }
  }
  ~Addresses() {
    if (resolved_ != nullptr) ::freeaddrinfo(resolved_);
  }
  Addresses(const Addresses&) = delete;
  Addresses& operator=(const Addresses&) = delete;

  // The first address, nullptr when there is none (the reason given).
  const addrinfo* First() const {
    if (resolved_ != nullptr) return resolved_;
    return numeric_.ai_addr != nullptr ? &numeric_ : nullptr;
  }

 private:
  void Numeric(int family, std::size_t length, int flags) {
    numeric_.ai_flags = flags;
    numeric_.ai_family = family;
    numeric_.ai_socktype = SOCK_STREAM;
    numeric_.ai_protocol = IPPROTO_TCP;
    numeric_.ai_addrlen = static_cast<socklen_t>(length);
    numeric_.ai_addr = reinterpret_cast<sockaddr*>(&address_);
  }

  addrinfo* resolved_ = nullptr;
  addrinfo numeric_{};
  sockaddr_storage address_{};
};

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Connects a non-blocking socket to one address, waiting until the
// deadline; 0 or the error.
int ConnectBefore(int s, const addrinfo* ai, std::int64_t deadline) {
  if (::connect(s, ai->ai_addr, ai->ai_addrlen) == 0) return 0;
  int err = errno;
  if (err != EINPROGRESS) return err;
  if (WaitFd(s, POLLOUT, deadline) == 0) return ETIMEDOUT;
  socklen_t len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err;
}

class TcpConnection final : public StreamConnection {
 public:
  explicit TcpConnection(const ConnectionSpec& lineSpec) : StreamConnection(lineSpec) {}

 private:
  bool OpenLine() override {
    std::string reason = "no address";
    Addresses list(LineSpec(), false, &reason);
    if (list.First() == nullptr) return Fail(reason);
    std::int64_t deadline = SteadyMs() + std::max(0, LineSpec().connectTimeoutMs);
    int fd = -1;
    for (const addrinfo* ai = list.First(); ai && fd < 0; ai = ai->ai_next) {
      int s =
          ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (s < 0) {
        reason = Errno(errno);
        continue;
      }
      int err = ConnectBefore(s, ai, deadline);
      if (err == 0) {
        fd = s;
      } else {
        reason = Errno(err);
        ::close(s);
      }
    }
    if (fd < 0) return Fail(reason);
    NoDelay(fd);
    Attach(fd, fd, true, true);
    return true;
  }
  std::string DescribeLine() const override {
    return "tcp " + HostPort(LineSpec().host, LineSpec().port);
  }
};

class ListenConnection final : public StreamConnection {
 public:
  explicit ListenConnection(const ConnectionSpec& lineSpec) : StreamConnection(lineSpec) {}

 private:
  // A socket listening on the setting's address, or -1 with the reason.
  int Listen(std::string* reason) {
    Addresses list(LineSpec(), true, reason);
    if (list.First() == nullptr) return -1;
    *reason = "no address";
    int listener = -1;
    for (const addrinfo* ai = list.First(); ai && listener < 0; ai = ai->ai_next) {
      int s =
          ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (s < 0) {
        *reason = Errno(errno);
        continue;
      }
      int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(s, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(s, 1) != 0) {
        *reason = Errno(errno);
        ::close(s);
        continue;
      }
      listener = s;
    }
    return listener;
  }

  bool OpenLine() override {
    std::string reason;
    int listener = Listen(&reason);
    if (listener < 0) return Fail(reason);
    // The caller is waited for by the program (Waiting), which answers its
    // own keys and signals meanwhile; Pump takes the caller in.
    int wait = LineSpec().listenTimeoutMs;
    std::int64_t deadline = wait < 0 ? -1 : SteadyMs() + wait;
    AwaitCaller(listener, deadline, "no caller within " + std::to_string(wait) + " ms");
    return true;
  }
  bool TakeCaller(int listener) override {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // Gone again before it was taken: go on waiting.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) return false;
      return Fail(Errno(err));
    }
    NoDelay(fd);
    Attach(fd, fd, true, true);
    return true;
  }
  std::string DescribeLine() const override {
    return "listen " + HostPort(LineSpec().host, LineSpec().port);
  }
};

class FdConnection final : public StreamConnection {
 public:
  explicit FdConnection(const ConnectionSpec& lineSpec) : StreamConnection(lineSpec) {}

 private:
  bool OpenLine() override {
    if (used_) return Fail("already hung up; an inherited line cannot be opened again");
    int fd = LineSpec().fd;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return Fail("not an open descriptor");
    // From here on a hang-up closes the descriptor: the number is no
    // longer ours to open again.
    Attach(fd, fd, true, IsSocket(fd));
    used_ = true;
    KeepFlags(flags, -1);
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Fail(Errno(errno));
    if (::isatty(fd) && !MakeRaw(false)) return false;
    return true;
  }
  std::string DescribeLine() const override { return "fd " + std::to_string(LineSpec().fd); }

  bool used_ = false;
};

}  // namespace

std::unique_ptr<Connection> MakeTcpConnection(const ConnectionSpec& lineSpec) {
  return std::make_unique<TcpConnection>(lineSpec);
}
std::unique_ptr<Connection> MakeListenConnection(const ConnectionSpec& lineSpec) {
  return std::make_unique<ListenConnection>(lineSpec);
}
std::unique_ptr<Connection> MakeFdConnection(const ConnectionSpec& lineSpec) {
  return std::make_unique<FdConnection>(lineSpec);
}

}  // namespace line
