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
// Descriptors that end a WaitForInput when they become writable (a line
// with output waiting for the system to take it). Register one only while
// there is output pending: an idle socket is always writable.
void AddWriteWakeFd(int fd);
void RemoveWriteWakeFd(int fd);
// Called by a wait hook that took input in (bytes from a line now in the
// program's buffers): the WaitForInput that ran the hook returns at once
// instead of sleeping on descriptors that have already been read dry.
void WakeNow();

// Runs before every wait and at least every few milliseconds during a Delay
// (the connections are pumped there). nullptr for none.
using WaitHook = void (*)();
WaitHook SetWaitHook(WaitHook hook);

}  // namespace platform
