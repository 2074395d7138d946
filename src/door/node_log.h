// The node log: what happened on a node, for the sysop of a node that may
// have no local screen at all.
//
// With MCHURCH_LOG=<path> (every "%n" in it stands for the node number, so
// /var/log/mchurch-%n.log gives each node its own file) one line is
// appended per event:
//   2026-03-14T21:07:33+01:00 node 1 start: caller Galen Ashford, UART on COM1, fd 3 raw
//   2026-03-14T21:07:33+01:00 node 1 terminal: UTF-8 (probe: the cursor moved 1 column)
//     after 4 ms, round trip 1 ms, terminal types XTERM-256COLOR, window 80x25
//   2026-03-14T21:09:02+01:00 node 1 message: Carrier Dropped, returning TO BBS.
//   2026-03-14T21:09:03+01:00 node 1 end: carrier lost (the line hung up), exit code 0
// The time is local time with its offset from UTC. Events: the start of
// the visit (caller, driver, port and line, or "local"), followed on a
// telnet or ",term=auto" line by what the caller's terminal was taken to
// speak and why, the terminal types and window size a telnet client gave,
// how long finding out took and the line's round trip as measured then
// (and a later line when late answers corrected the choice); every message
// the kit writes to the local screen only, empty lines aside ("LineError"
// with what it was, "LineError (overrun)", once for each kind in a burst
// of them less than a second apart); the end, with its
// way out (normal, time limit, carrier lost, keyboard timeout, kicked off,
// error N, or "stopped before the visit began" for a stop during start-up
// such as a missing drop file) and the exit code. Text is shown as the
// local screen shows it: code page 437 as UTF-8, so no byte of a name or a
// message can break a line or reach the reader's terminal as a control.
//
// Each line is one write() to the file opened with O_APPEND, opened and
// closed for that line (a log rotated away is followed at once): lines of
// nodes sharing a file never interleave. A line the system takes only in
// part (a full disk) is not completed, for the same reason.
//
// The log never holds what the caller types: it sees only the kit's own
// messages, the drop file's name of the caller and the line's description.
//
// Without MCHURCH_LOG nothing goes to a file. A headless node (no local
// terminal) then writes the kit's local-only messages, in the same form, to
// standard error, unless standard error is the caller's line: the port in
// use (or, before the drop file has said which, any configured port) is
// stdio, or an inherited descriptor or device that is the same open file
// or terminal as descriptor 2. Nor does it write there once descriptor 2
// is no longer the file it was at the start (a door started with it closed
// may have opened one of its own files as descriptor 2).
#pragma once

#include <ctime>
#include <functional>
#include <string_view>

namespace door {

// Reads MCHURCH_LOG, notes which ports' lines are standard error, and
// hooks the kit's local messages (the hook that was installed still gets
// every line). Called once by the program entry before the door starts.
void NodeLogBegin();
// The visit has begun (the drop file read, the port open): logs the start.
void NodeLogStart();
// Late answers from the caller's terminal corrected the choice made at the
// start: logged as a terminal line with the new choice and its reason.
void NodeLogTerminalCorrected();
// The sysop sent the caller back to the BBS.
void NodeLogKickedOff();
// A message for the sysop that the local screen does not show (a bad
// setting found before the screen is up): logged as a message line, and
// written to standard error as "mchurch: TEXT" unless standard error is
// the caller's line.
void NodeLogNotice(std::string_view text);
// The local screen has just shown this message, and it belongs on standard
// error too (a line that could not be made): written there as above,
// unless a headless node without a log file put it there already; while a
// local terminal shows the screen the write waits for the end.
void NodeLogAlsoOnStderr(std::string_view text);
// Standard error is the caller's line (stdio, or an fd:N or device that is
// the same file or terminal), or, before the drop file has said which port
// is in use, the line of any configured port: nothing meant for the sysop
// is written there.
bool StderrIsCallersLine();
// The program ends with this exit code: logs the end and its way out,
// tells of trouble writing the log that had to wait for the local terminal
// to close, and takes the hook out again.
void NodeLogEnd(int exitCode);

// The local time the lines are stamped with (tm_gmtoff included). Tests
// install their own; an empty function puts the system's back.
using NodeLogClock = std::function<std::tm()>;
void SetNodeLogClock(NodeLogClock clock);

// Forgets everything (for tests): the hook back as it was before
// NodeLogBegin, the clock back to the system's.
void ResetNodeLog();

}  // namespace door
