#include "platform/wait.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "platform/clock.h"
#include "platform/keyboard.h"

namespace platform {
namespace {

void WakeOnSignal(int) {
  WakeFromSignal();
}

// A signal that lands just before a wait begins (after the program looked
// at its flags) must still end that wait: the signal descriptor holds it.
TEST(Wait, ASignalJustBeforeTheWaitEndsIt) {
  NoKeyboard keyboard;
  Keyboard* oldKeyboard = SetKeyboard(&keyboard);
  PrepareSignalWake();
  struct sigaction sa {};
  sa.sa_handler = WakeOnSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  std::raise(SIGUSR1);
  auto start = std::chrono::steady_clock::now();
  WaitForInput(30000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // bounded
  // Read dry: the next wait sleeps its time again.
  start = std::chrono::steady_clock::now();
  WaitForInput(100);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
  ::sigaction(SIGUSR1, &old, nullptr);
  SetKeyboard(oldKeyboard);
}

int hookRuns = 0;
void CountingHook() {
  ++hookRuns;
}

// A line whose descriptor reports only an error (here the write end of a
// pipe whose reader is gone) still gets the hooks run after the wait, so
// that its read finds the error and the line ends: the hooks before the
// sleep do not read, and without this every wait would end at once.
TEST(Wait, ALineReportingOnlyAnErrorGetsTheHooksAfterTheWait) {
  NoKeyboard keyboard;
  Keyboard* oldKeyboard = SetKeyboard(&keyboard);
  WaitHook previous = SetWaitHook(CountingHook);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  AddWakeFd(fds[1]);
  hookRuns = 0;
  WaitForInput(5000);
  EXPECT_EQ(hookRuns, 2) << "once before the sleep, once after it";
  RemoveWakeFd(fds[1]);
  ::close(fds[1]);
  SetWaitHook(previous);
  SetKeyboard(oldKeyboard);
}

int askedWake = -1;
void HookAskingForAWake() {
  if (askedWake >= 0) WakeWithin(askedWake);
}

// A wait hook with something due (a paced line's next bytes) shortens the
// wait to that; the shortest wake asked for counts, and only for that wait.
TEST(Wait, AHookCanAskForAnEarlierWake) {
  FakeClock clock;
  Clock* oldClock = SetClock(&clock);
  WaitHook previous = SetWaitHook(HookAskingForAWake);
  askedWake = 7;
  WaitForInput(1000);
  EXPECT_EQ(clock.MonotonicMs(), 7);
  askedWake = 5000;  // later than the wait's own time: the wait's time counts
  WaitForInput(1000);
  EXPECT_EQ(clock.MonotonicMs(), 1007);
  askedWake = -1;  // nothing asked: the wait's own time again
  WaitForInput(300);
  EXPECT_EQ(clock.MonotonicMs(), 1307);
  SetWaitHook(previous);
  SetClock(oldClock);
}

}  // namespace
}  // namespace platform
