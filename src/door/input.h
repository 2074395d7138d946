// Key input from the caller and the local keyboard at once, the three
// watchdogs (time limit, inactivity, carrier) with the routines that end
// the visit, the sysop's status line and clock on row 25, and the sysop's
// function keys.
#pragma once

#include <csignal>
#include <cstdint>

namespace door {

// The next key from the caller or the local keyboard. Function keys are
// carried out inside and never returned; after a chat the read gives 3.
std::uint8_t DoorGetKey();
// "Press any key to continue.", wait, erase the prompt.
void PressAnyKey();
// The polling loop under DoorGetKey; sets keyFromRemote and keyEndedChat.
void WaitForKey(std::uint8_t& key);
// True when a character was taken from the caller.
bool DoorPollRemote(std::uint8_t& ch);
// Reads one local keystroke; function keys are carried out and give 0
// (or 3 after a chat).
void ReadLocalKey(std::uint8_t& key);
void SysopFunctionKey(int number, std::uint8_t& key);
// Moves the time limit by that many seconds, either way.
void AdjustTimeLeft(std::int32_t seconds);
// The time limit is checked at the held tick (comms::HeldTicks): the
// callers read the clock before, at a bounded rate.
void UpdateStatusLine();
// The same, for a caller that has just read the carrier (and found it)
// with nothing run since: that reading is this one's too, so the port is
// not asked again. The hang-up signal is still looked at.
void UpdateStatusLineCarrierRead();
void UpdateStatusClock();
// As UpdateStatusClock, at the held tick instead of a clock read: for the
// checks made for every character.
void UpdateStatusClockHeld();
// Sets the tick deadline (comms::SetTickDeadlineIn) to the held tick at
// which the nearer of the time limit and (remote) the inactivity timer
// runs out; for callers that found neither run out at the held tick.
void SetWatchdogDeadline();
// True when UpdateStatusClock, with its skip count run out, would find the
// clock's text already worked out for this tick count (and the timer as it
// is): nothing to do.
bool StatusClockCurrent(std::int32_t now);
// How long an idle wait may block, in milliseconds: until the time limit
// or (remote) the inactivity timer runs out, or the status clock's text
// next changes where a screen shows it (the sysop's terminal, a watcher
// while one is connected); a minute at most.
int IdleWaitMs();

// Waits up to ms milliseconds while the visit is held up by something
// other than the caller (another node holding the shared files): the
// status clock goes on, carrier loss, SIGTERM, SIGHUP and the time limit
// end the visit as at a key prompt, and the sysop's function keys act. The
// caller's keys stay queued for the next reads, and so do the plain keys
// typed at the local keyboard (in local mode, the caller's). Before
// DoorStart and after DoorEnd it only waits.
void DoorWaitAside(int ms);

[[noreturn]] void KickOff();
[[noreturn]] void TimeLimitExceeded();
[[noreturn]] void CarrierDropped();
[[noreturn]] void KeyboardTimeout();

// SIGTERM, SIGHUP, SIGINT or SIGQUIT arrived: the visit ends as a carrier
// loss would (record saved, drop file written back, exit code 0).
bool HangupRequested();
// Which of them came first; 0 when none did.
int HangupSignal();
// Installs the handlers for those four (each also wakes the wait in
// progress) and ignores SIGPIPE and SIGXFSZ, so a lost line or a full disk
// shows as an error, not a kill.
void InstallHangupSignals();
// Forgets a hang-up signal and any held keys of either side (for tests).
void ClearHangupRequest();
// How long an ESC from the caller is held for the rest of a sequence that
// may follow (see door/caller_keys.h); set from the line's round trip.
void SetCallerKeyHold(int ms);
// For tests and the signal handler: as if the signal (SIGHUP unless given)
// had arrived.
void RequestHangup(int sig = SIGHUP);

// For a wait that is not a key read (room on the line): the sysop's F1,
// F7, F8 and F10 act at once; other keys are kept for the next key read
// (F2 too: a chat needs the caller to read).
void ServeSysopKeysWhileWaiting();

}  // namespace door
