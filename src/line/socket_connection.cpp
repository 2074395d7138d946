// Connections on sockets: a TCP connection made out to a caller side that
// listens (tcp:), one caller accepted on a listening socket (listen:), and
// a descriptor inherited from the BBS (fd:N), which may be a socket or a
// terminal.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "line/connection_kinds.h"
#include "line/stream_connection.h"
#include "line/system_io.h"

namespace line {

namespace {

// Resolves the setting's host and port; nullptr with the reason on failure.
addrinfo* Resolve(const ConnectionSpec& lineSpec, bool passive, std::string* reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* list = nullptr;
  std::string port = std::to_string(lineSpec.port);
  int gai = ::getaddrinfo(lineSpec.host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) {
    *reason = ::gai_strerror(gai);
    return nullptr;
  }
  return list;
}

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
    addrinfo* list = Resolve(LineSpec(), false, &reason);
    if (list == nullptr) return Fail(reason);
    std::int64_t deadline = SteadyMs() + std::max(0, LineSpec().connectTimeoutMs);
    int fd = -1;
    for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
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
    ::freeaddrinfo(list);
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
    addrinfo* list = Resolve(LineSpec(), true, reason);
    if (list == nullptr) return -1;
    *reason = "no address";
    int listener = -1;
    for (addrinfo* ai = list; ai && listener < 0; ai = ai->ai_next) {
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
    ::freeaddrinfo(list);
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
