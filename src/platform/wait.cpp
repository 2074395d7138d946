#include "platform/wait.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/clock.h"
#include "platform/display.h"
#include "platform/keyboard.h"

namespace platform {

namespace {
// The most a fake clock's WaitForInput moves it on.
constexpr int kFakeWaitStepMs = 1000;

std::vector<int> wakeFds;
std::vector<int> writeWakeFds;
WaitHook waitHook = nullptr;
bool wakeNow = false;
bool pollFollows = false;  // the hooks run just before a sleep in poll()
bool wokenByLine = false;  // the hooks run just after a line ended a sleep
int wakeWithinMs = -1;     // asked for by the hook of the wait in progress; -1: none

// The signal descriptor: a pipe whose write end the handlers write a byte
// to. Both ends non-blocking; a full pipe already says "wake up".
int signalRead = -1;
int signalWrite = -1;

bool UsingSystemClock() {
  return dynamic_cast<SystemClock*>(&GetClock()) != nullptr;
}

void DrainSignalPipe() {
  char sink[64];
  while (::read(signalRead, sink, sizeof sink) > 0) {
  }
}

// Runs the hook with the wake it may ask for cleared first; returns the
// timeout shortened to that wake.
int RunHook(int timeoutMs) {
  wakeWithinMs = -1;
  if (waitHook) waitHook();
  if (wakeWithinMs >= 0 && (timeoutMs < 0 || wakeWithinMs < timeoutMs)) timeoutMs = wakeWithinMs;
  return timeoutMs;
}

// Sleeps until input on the keyboard or a wake descriptor, a signal, the
// display taking output, or the timeout. With watchInput false it only
// sleeps (signals still cut the sleep short). True when a line's wake
// descriptor became readable.
bool PollFor(int timeoutMs, bool watchInput) {
  // Kept from wait to wait: a key's wake should not begin with a free.
  static std::vector<pollfd> fds;
  fds.clear();
  if (signalRead >= 0) fds.push_back(pollfd{signalRead, POLLIN, 0});
  int kb = -1;
  if (watchInput) {
    kb = GetKeyboard().WakeFd();
    if (kb >= 0) fds.push_back(pollfd{kb, POLLIN, 0});
    for (int fd : wakeFds) fds.push_back(pollfd{fd, POLLIN, 0});
    for (int fd : writeWakeFds) fds.push_back(pollfd{fd, POLLOUT, 0});
    if (Display* display = GetDisplay()) {
      int out = display->WriteWakeFd();
      if (out >= 0) fds.push_back(pollfd{out, POLLOUT, 0});
    }
  }
  int r = ::poll(fds.data(), fds.size(), timeoutMs);
  // EINTR (a signal) simply ends the wait early.
  if (signalRead >= 0 && !fds.empty() && fds[0].fd == signalRead && (fds[0].revents & POLLIN)) {
    DrainSignalPipe();
  }
  if (kb >= 0 && r >= 0) {
    for (const pollfd& p : fds) {
      if (p.fd != kb) continue;
      GetKeyboard().WakeFdPolled((p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0);
      break;
    }
  }
  if (r <= 0) return false;
  // An error on a line counts too: only the hooks' read after the wait
  // takes it (and the line's end) in, and the hooks before the sleep do
  // not read (PollFollows), so without them every wait would end at once.
  for (const pollfd& p : fds) {
    if ((p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
    if (std::find(wakeFds.begin(), wakeFds.end(), p.fd) != wakeFds.end()) return true;
  }
  return false;
}
}  // namespace

void WaitForInput(int timeoutMs) {
  wakeNow = false;
  // With the system clock the wait sleeps in poll() on the lines, which
  // then says whether they have anything: the hooks before it only hand
  // output on. A fake clock's wait does not look at descriptors.
  const bool sleeps = UsingSystemClock();
  pollFollows = sleeps;
  timeoutMs = RunHook(timeoutMs);
  pollFollows = false;
  RefreshDisplay();
  if (wakeNow) {
    wakeNow = false;
    return;
  }
  if (!sleeps) {
    // No descriptor can end a fake clock's wait early: what a test's line
    // or keyboard does happens at its pumps, so one wait moves the clock at
    // most a step on and the waiter looks again, as after a wake.
    GetClock().Delay(std::min(timeoutMs, kFakeWaitStepMs));
    return;
  }
  Keyboard& keyboard = GetKeyboard();
  if (keyboard.KeyPressed()) return;
  // A half-decoded key completes by time alone; wake for it.
  int pending = keyboard.PendingKeyMs();
  if (pending >= 0 && pending < timeoutMs) timeoutMs = pending;
  // A line woke the wait: the hooks take its bytes in now, so that the
  // caller's key is in the program's buffers when the wait returns.
  if (PollFor(timeoutMs, true)) {
    wokenByLine = true;
    RunHook(timeoutMs);
    wokenByLine = false;
  }
}

bool PollFollows() {
  return pollFollows;
}

bool WokenByLine() {
  return wokenByLine;
}

void PumpLines() {
  RunHook(0);
}

// The display refreshed, with a refresh hook's WakeWithin (a watcher's
// frame held back by its spacing) shortening the step.
static int RefreshWithin(int step) {
  wakeWithinMs = -1;
  RefreshDisplay();
  if (wakeWithinMs >= 0 && wakeWithinMs < step) step = wakeWithinMs;
  return step;
}

void Delay(int ms) {
  int step = RefreshWithin(RunHook(50));
  Clock& clock = GetClock();
  if (!UsingSystemClock()) {
    clock.Delay(ms);
    return;
  }
  // Sleep in short steps so the hook keeps the connections alive (and a
  // paced line sending at its speed), and the display (watchers too) gets
  // what the screen holds while the pause lasts.
  std::int64_t end = clock.MonotonicMs() + ms;
  for (;;) {
    std::int64_t left = end - clock.MonotonicMs();
    if (left <= 0) break;
    PollFor(static_cast<int>(std::min<std::int64_t>(left, step)), false);
    step = RefreshWithin(RunHook(50));
  }
}

void AddWakeFd(int fd) {
  if (std::find(wakeFds.begin(), wakeFds.end(), fd) == wakeFds.end()) wakeFds.push_back(fd);
}

void RemoveWakeFd(int fd) {
  wakeFds.erase(std::remove(wakeFds.begin(), wakeFds.end(), fd), wakeFds.end());
}

void AddWriteWakeFd(int fd) {
  if (std::find(writeWakeFds.begin(), writeWakeFds.end(), fd) == writeWakeFds.end()) {
    writeWakeFds.push_back(fd);
  }
}

void RemoveWriteWakeFd(int fd) {
  writeWakeFds.erase(std::remove(writeWakeFds.begin(), writeWakeFds.end(), fd), writeWakeFds.end());
}

void WakeNow() {
  wakeNow = true;
}

void WakeWithin(int ms) {
  if (ms < 0) ms = 0;
  if (wakeWithinMs < 0 || ms < wakeWithinMs) wakeWithinMs = ms;
}

void PrepareSignalWake() {
  if (signalRead >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
  signalRead = fds[0];
  signalWrite = fds[1];
}

void WakeFromSignal() {
  if (signalWrite < 0) return;
  int saved = errno;
  char one = 1;
  ssize_t r = ::write(signalWrite, &one, 1);
  (void)r;  // a full pipe wakes the wait just as well
  errno = saved;
}

WaitHook SetWaitHook(WaitHook hook) {
  WaitHook old = waitHook;
  waitHook = hook;
  return old;
}

}  // namespace platform
