// delay_proxy: a far line on the loopback, for tests and benchmarks.
//
//   delay_proxy [--port P] [--delay MS] [--up MS] [--down MS] TARGET_PORT
//
// Listens on 127.0.0.1 (port P, or one the system picks), prints the port
// on the first line of standard output, takes one connection, connects it
// to 127.0.0.1:TARGET_PORT and passes the bytes both ways, each direction
// held back by its delay (--delay sets both; --up is what the connecting
// side sends, --down what it receives), in order: bytes read at time t are
// written at t + delay, never before bytes read earlier. When one side
// closes, what it sent still goes on at its time and then the other side's
// direction is closed; the proxy exits once both are. Exits 0 then, 2 on a
// usage or set-up error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "delay_proxy: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

// One direction: what was read from `from`, each chunk with the time it
// may be written to `to`.
struct Direction {
  int from = -1;
  int to = -1;
  std::int64_t delayMs = 0;
  struct Chunk {
    std::int64_t due;
    std::string bytes;
  };
  std::deque<Chunk> queue;
  bool readEnded = false;   // from has closed its side
  bool writeEnded = false;  // to has been told (shutdown)
  bool blocked = false;     // to takes no more for now

  void Read() {
    char buf[65536];
    ssize_t r = ::recv(from, buf, sizeof buf, 0);
    if (r > 0) {
      queue.push_back({NowMs() + delayMs, std::string(buf, static_cast<std::size_t>(r))});
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      readEnded = true;
    }
  }
  // Writes what is due, as far as the other side takes it.
  void Write() {
    const std::int64_t now = NowMs();
    blocked = false;
    while (!queue.empty() && queue.front().due <= now) {
      Chunk& c = queue.front();
      ssize_t w = ::send(to, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          blocked = true;
          return;
        }
        queue.clear();  // the other side is gone
        readEnded = true;
        break;
      }
      c.bytes.erase(0, static_cast<std::size_t>(w));
      if (!c.bytes.empty()) return;
      queue.pop_front();
    }
    if (readEnded && queue.empty() && !writeEnded) {
      ::shutdown(to, SHUT_WR);
      writeEnded = true;
    }
  }
  // Milliseconds until the next chunk is due; -1: none waits (or the
  // other side must take some first).
  int WaitMs() const {
    if (queue.empty() || blocked) return -1;
    return static_cast<int>(std::max<std::int64_t>(0, queue.front().due - NowMs()));
  }
};

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

int main(int argc, char** argv) {
  int listenPort = 0;
  std::int64_t up = 0, down = 0;
  int target = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> long {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "delay_proxy: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return std::strtol(argv[++i], nullptr, 10);
    };
    if (a == "--port") {
      listenPort = static_cast<int>(value());
    } else if (a == "--delay") {
      up = down = value();
    } else if (a == "--up") {
      up = value();
    } else if (a == "--down") {
      down = value();
    } else {
      target = std::atoi(a.c_str());
    }
  }
  if (target <= 0 || up < 0 || down < 0) {
    std::fprintf(stderr,
                 "usage: delay_proxy [--port P] [--delay MS] [--up MS] [--down MS] TARGET_PORT\n");
    return 2;
  }

  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) Fail("socket");
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(listenPort));
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("bind");
  if (::listen(ls, 1) != 0) Fail("listen");
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  int caller = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  if (caller < 0) Fail("accept");
  ::close(ls);
  int door = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sin_port = htons(static_cast<std::uint16_t>(target));
  if (::connect(door, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect");
  // Each chunk goes when it is due, not when the system sees fit.
  NoDelay(caller);
  NoDelay(door);

  Direction toDoor;
  toDoor.from = caller, toDoor.to = door, toDoor.delayMs = up;
  Direction toCaller;
  toCaller.from = door, toCaller.to = caller, toCaller.delayMs = down;
  while (!(toDoor.writeEnded && toCaller.writeEnded)) {
    pollfd p[2] = {{caller, 0, 0}, {door, 0, 0}};
    if (!toDoor.readEnded) p[0].events |= POLLIN;
    if (!toCaller.readEnded) p[1].events |= POLLIN;
    if (toCaller.blocked) p[0].events |= POLLOUT;
    if (toDoor.blocked) p[1].events |= POLLOUT;
    int wait = -1;
    for (const Direction* d : {&toDoor, &toCaller}) {
      int w = d->WaitMs();
      if (w >= 0 && (wait < 0 || w < wait)) wait = w;
    }
    if (wait < 0 && toDoor.readEnded && toCaller.readEnded) wait = 0;
    ::poll(p, 2, wait);
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) toDoor.Read();
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) toCaller.Read();
    toDoor.Write();
    toCaller.Write();
  }
  ::close(caller);
  ::close(door);
  return 0;
}
