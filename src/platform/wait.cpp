#include "platform/wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/clock.h"
#include "platform/display.h"
#include "platform/keyboard.h"

namespace platform {

namespace {
std::vector<int> wakeFds;
std::vector<int> writeWakeFds;
WaitHook waitHook = nullptr;
bool wakeNow = false;

bool UsingSystemClock() {
  return dynamic_cast<SystemClock*>(&GetClock()) != nullptr;
}

// Sleeps until input on the keyboard or a wake descriptor, or the timeout.
// With watchInput false it only sleeps.
void PollFor(int timeoutMs, bool watchInput) {
  std::vector<pollfd> fds;
  if (watchInput) {
    fds.reserve(wakeFds.size() + 1);
    int kb = GetKeyboard().WakeFd();
    if (kb >= 0) fds.push_back(pollfd{kb, POLLIN, 0});
    for (int fd : wakeFds) fds.push_back(pollfd{fd, POLLIN, 0});
    for (int fd : writeWakeFds) fds.push_back(pollfd{fd, POLLOUT, 0});
  }
  int r = ::poll(fds.data(), fds.size(), timeoutMs);
  (void)r;  // EINTR (a signal) simply ends the wait early
}
}  // namespace

void WaitForInput(int timeoutMs) {
  wakeNow = false;
  if (waitHook) waitHook();
  RefreshDisplay();
  if (wakeNow) {
    wakeNow = false;
    return;
  }
  if (!UsingSystemClock()) {
    GetClock().Delay(timeoutMs);
    return;
  }
  Keyboard& keyboard = GetKeyboard();
  if (keyboard.KeyPressed()) return;
  // A half-decoded key completes by time alone; wake for it.
  int pending = keyboard.PendingKeyMs();
  if (pending >= 0 && pending < timeoutMs) timeoutMs = pending;
  PollFor(timeoutMs, true);
}

void Delay(int ms) {
  if (waitHook) waitHook();
  RefreshDisplay();
  Clock& clock = GetClock();
  if (!UsingSystemClock()) {
    clock.Delay(ms);
    return;
  }
  // Sleep in short steps so the hook keeps the connections alive.
  std::int64_t end = clock.MonotonicMs() + ms;
  for (;;) {
    std::int64_t left = end - clock.MonotonicMs();
    if (left <= 0) break;
    PollFor(static_cast<int>(std::min<std::int64_t>(left, 50)), false);
    if (waitHook) waitHook();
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

WaitHook SetWaitHook(WaitHook hook) {
  WaitHook old = waitHook;
  waitHook = hook;
  return old;
}

}  // namespace platform
