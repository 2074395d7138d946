// Waiting without spinning. A DOS program spins while it waits for a key;
// here every wait blocks in poll() on the keyboard and the registered
// descriptors (connections) until input may have arrived or a time passes.
// With a fake clock installed, a wait just moves the fake clock on.
#pragma once

namespace platform {

// Blocks until the keyboard or a registered descriptor is readable, or
// timeoutMs milliseconds pass. The display is refreshed first.
void WaitForInput(int timeoutMs);

// Waits ms milliseconds, with the display refreshed first. Input does not
// end the wait, but the hooks below still run while it lasts.
void Delay(int ms);

// Descriptors that end a WaitForInput when they become readable.
void AddWakeFd(int fd);
void RemoveWakeFd(int fd);

// Runs before every wait and at least every few milliseconds during a Delay
// (the connections are pumped there). nullptr for none.
using WaitHook = void (*)();
WaitHook SetWaitHook(WaitHook hook);

}  // namespace platform
