// A serial device or a pty, driven through termios: raw mode at the port's
// speed, carrier from DCD where the device reports the modem lines (a pty
// does not: its carrier is the other side being open), and DTR dropped to
// hang up when it is closed.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "line/connection_kinds.h"
#include "line/stream_connection.h"
#include "line/system_io.h"

namespace line {

namespace {

class DeviceConnection final : public StreamConnection {
 public:
  explicit DeviceConnection(const ConnectionSpec& lineSpec) : StreamConnection(lineSpec) {}

 private:
  bool OpenLine() override {
    int fd = ::open(LineSpec().path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(Errno(errno));
    Attach(fd, fd, true, false);
    if (::isatty(fd) && !MakeRaw(true)) return false;
    return true;
  }
  std::string DescribeLine() const override { return "device " + LineSpec().path; }
  void ApplyLineSpeed(std::int32_t baud) override {
    termios t{};
    if (::tcgetattr(InFd(), &t) == 0) {
      ::cfsetspeed(&t, SpeedFor(baud));
      ::tcsetattr(InFd(), TCSANOW, &t);
    }
  }
};

}  // namespace

std::unique_ptr<Connection> MakeDeviceConnection(const ConnectionSpec& lineSpec) {
  return std::make_unique<DeviceConnection>(lineSpec);
}

}  // namespace line
