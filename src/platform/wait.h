// Waiting without spinning. A DOS program spins while it waits for a key;
// here every wait blocks in poll() on what it waits for plus the keyboard,
// the registered descriptors (connections), the sysop's terminal while it
// holds back output, and the signal descriptor, until one of them has
// something or a time passes. With a fake clock installed, a wait just
// moves the fake clock on (by a second at most: nothing else could end it).
#pragma once

namespace platform {

// Blocks until the keyboard or a registered descriptor is readable, a
// registered write descriptor is writable, a signal arrives (see
// WakeFromSignal), or timeoutMs milliseconds pass (less when a wait hook
// asked for an earlier wake with WakeWithin). The display is refreshed
// first.
void WaitForInput(int timeoutMs);

// Runs the wait hooks now, without waiting: output the program queued goes
// to the system, input that arrived comes in.
void PumpLines();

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
// Called by a wait hook that has something due at a time no descriptor
// shows (a paced line's next byte): the wait that ran the hook sleeps no
// longer than ms milliseconds. The shortest of the wakes asked for counts.
void WakeWithin(int ms);

// The signal descriptor: once PrepareSignalWake has run, a signal handler
// that calls WakeFromSignal (async-signal-safe) ends the WaitForInput in
// progress, or makes the next one return at once, so a signal that lands
// between a check and the poll is not slept through.
void PrepareSignalWake();
void WakeFromSignal();

// True while the hooks run just before a WaitForInput sleeps on the
// registered descriptors: a hook need not read one of them dry first, since
// the sleep ends at once when it has something and the hooks run again
// then. (A read that finds nothing costs as much as the sleep's check.)
bool PollFollows();

// True while the hooks run just after a sleep that a line's descriptor
// ended: what the descriptor has must be read now, or the next sleep would
// end at once again.
bool WokenByLine();

// Runs before every wait and at least every few milliseconds during a Delay
// (the connections are pumped there). nullptr for none.
using WaitHook = void (*)();
WaitHook SetWaitHook(WaitHook hook);

}  // namespace platform
