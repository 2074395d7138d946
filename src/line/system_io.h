// Small helpers over the system calls the connections make.
#pragma once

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

}  // namespace line
