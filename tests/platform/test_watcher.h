// A watcher's end of a node's watch socket, for tests: connects, says
// hello, sends keys and reads the door's messages with the protocol's own
// reader, never waiting.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/watch_protocol.h"

namespace platform::testing {

class TestWatcher {
 public:
  explicit TestWatcher(const std::string& path, char hello = watch::kHelloWatch) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (connected_ && hello != 0) Send(std::string(1, hello));
  }
  ~TestWatcher() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  void Send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads what is there without waiting; false once the door closed.
  bool Drain() {
    std::uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received_ += static_cast<std::size_t>(n);
        EXPECT_TRUE(reader_.Feed(buf, static_cast<std::size_t>(n)));
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  // Makes the socket's receive buffer small, so a watcher that does not
  // read fills up soon.
  void ShrinkReceiveBuffer() {
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  watch::Reader& reader() { return reader_; }
  std::size_t received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  watch::Reader reader_;
  std::size_t received_ = 0;
};

}  // namespace platform::testing
