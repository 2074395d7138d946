// Small helpers over the system calls the connections make.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <string>

namespace line {

// The steady clock in milliseconds (for deadlines of system waits, which
// do not follow a test's fake clock).
std::int64_t SteadyMs();
// Waits for events on fd until deadlineMs (steady clock; negative: no
// deadline). Returns the revents, 0 on timeout.
short WaitFd(int fd, short events, std::int64_t deadlineMs);
std::string Errno(int err);
bool IsSocket(int fd);
// A write to a closed pipe or terminal must come back as EPIPE, not end the
// program; sockets use MSG_NOSIGNAL instead.
void IgnoreSigpipe();
// The fastest standard termios speed not above baud.
speed_t SpeedFor(std::int32_t baud);
// "host:port", with brackets around an IPv6 host.
std::string HostPort(const std::string& host, int port);

// While a caller is on the line, the thread that serves it asks the
// kernel's fair scheduler for a short time slice. The slice is a latency
// request: the scheduler then lets the thread run as soon as a key wakes
// it, instead of after whatever shares its processor (often the caller's
// own telnet server or terminal program) has used up a longer slice. A
// key's work here takes microseconds, well inside the short slice.
// The thread's nice value and policy stay as they are; a thread under
// another policy (real-time, SCHED_IDLE) is left alone, as is a kernel
// that takes no such request. End puts the kernel's default slice back.
class ShortSlice {
 public:
  ShortSlice() = default;
  ShortSlice(const ShortSlice&) = delete;
  ShortSlice& operator=(const ShortSlice&) = delete;
  ~ShortSlice() { End(); }

  // Asks for the short slice for the calling thread; false when it was not
  // asked for (another policy, no such system call).
  bool Begin();
  // Gives the thread that Begin asked for its default slice back.
  void End();
  bool Held() const { return thread_ != 0; }

  // What is asked for: the shortest slice the kernel grants.
  static constexpr std::uint64_t kSliceNs = 100 * 1000;

 private:
  pid_t thread_ = 0;
};

}  // namespace line
