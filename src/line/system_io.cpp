/*
 * Wraps the clock, polling, signal, terminal speed and scheduler calls in small functions. WaitFd
 * measures its deadlines on the clock SteadyMs reads, so callers must build them from SteadyMs
 * too. ShortSlice is the one part that keeps state between calls: Begin records the thread whose
 * slice it shortened, and End has an effect only while that record is set.
 */
#include "line/system_io.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

namespace line {

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

short WaitFd(int fd, short events, std::int64_t deadlineMs) {
  for (;;) {
    int timeout = -1;
    if (deadlineMs >= 0) {
      // Worked out again on every pass, so a signal that interrupts poll does not lengthen the
      // total wait. A deadline already past gives 0, and poll then still looks once without
      // blocking.
      std::int64_t left = deadlineMs - SteadyMs();
      if (left < 0) left = 0;
      // The cap keeps a far deadline within int before the cast.
      timeout = static_cast<int>(std::min<std::int64_t>(left, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return p.revents;
    if (r == 0) return 0;
    // A failure of poll itself is reported as POLLERR, so callers see it as an event and not as a
    // timeout.
    if (errno != EINTR) return POLLERR;
  }
}

std::string Errno(int err) {
  return std::strerror(err);
}

bool IsSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  // SO_TYPE can be read only from a socket, so a pipe, a terminal or a closed descriptor gives
  // false.
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

void IgnoreSigpipe() {
  struct sigaction old {};
  // A handler installed earlier stays in place; only the default action is replaced.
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
  // The table ascends, so the last entry not above baud wins: 14400 gives B9600. Anything below 50
  // gives B50.
  speed_t code = B50;
  for (const Speed& s : kSpeeds) {
    if (s.baud <= baud) code = s.code;
  }
  return code;
}

namespace {

// The kernel's scheduling attributes (sched_setattr(2)); the C library has
// no declaration of them. For the fair policies, runtime is the slice.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;
  std::uint64_t deadline;
  std::uint64_t period;
};

constexpr std::uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK

bool GetAttr(pid_t thread, SchedAttr& attr) {
  attr = SchedAttr{};
  return ::syscall(SYS_sched_getattr, thread, &attr, sizeof attr, 0) == 0;
}

// Sets the slice of a thread under a fair policy, keeping its policy,
// nice value and reset-on-fork flag; runtime 0 is the kernel's default.
bool SetSlice(pid_t thread, std::uint64_t runtime) {
  SchedAttr attr;
  // The current attributes are read first because sched_setattr replaces them as a whole; the nice
  // value would otherwise be lost.
  if (!GetAttr(thread, attr)) return false;
  if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) return false;
  attr.size = sizeof attr;
  attr.flags &= kResetOnFork;
  attr.runtime = runtime;
  attr.deadline = attr.period = 0;
  return ::syscall(SYS_sched_setattr, thread, &attr, 0) == 0;
}

}  // namespace

bool ShortSlice::Begin() {
  if (Held()) return true;
  pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  if (!SetSlice(self, kSliceNs)) return false;
  thread_ = self;
  return true;
}

void ShortSlice::End() {
  if (!Held()) return;
  // The stored thread id is used, not the calling thread's. The record is cleared whether or not
  // the kernel accepts the request.
  SetSlice(thread_, 0);
  thread_ = 0;
}

std::string HostPort(const std::string& host, int port) {
  // A colon marks an IPv6 address: "::1" and 23 give "[::1]:23".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace line
