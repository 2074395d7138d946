// The sysop's watch, the door's side: with MCHURCH_WATCH=<directory> the
// door offers its local screen (the 80 x 25 text screen with the status
// line) on a Unix socket <directory>/node-<N>.sock, N the node number of
// the command line, and takes the keys watchers send as local keys, so the
// sysop's function keys work from there as at the local keyboard. The
// mchurch-watch program shows it in a terminal or a browser. Without the
// variable nothing is offered and nothing runs.
//
// Watchers are also told what the node is doing, as "name=value" lines:
//   node    the node number
//   caller  the caller's name from the drop file (empty before it is read)
//   driver  UART or Fossil (empty before the door has started)
//   line    "local", or the COM port and what it is attached to
//   left    the caller's time left, minutes:seconds (while a listen: line
//           waits for its caller: the wait's time left, empty without one)
//   place   where the caller is (set by the program with WatchPlace;
//           "starting" until then; "waiting for a caller" on listen:)
//   state   starting, waiting (for a caller, on listen:) or running
//   idle    minutes:seconds since the caller's last key
//   chat    "open" while the sysop's chat is open
//   watchers  how many watch the screen now (listings not counted)
//   address the caller's address and port on a TCP line, else empty
//
// Beside the socket the door keeps node-<N>.door (mode 0600): its pid, the
// caller, the place and where its node log is, touched every few seconds
// and removed with the socket. A door killed outright leaves both; a watch
// that finds the socket refused shows the node as stopped from the record.
#pragma once

#include <string>
#include <string_view>

#include "platform/watch_socket.h"

namespace door {

// Offers the screen when MCHURCH_WATCH asks for it. A directory that is
// not this user's alone, or a node whose socket a live door holds, is told
// as a local message and the door runs unwatched. Called once by the
// program entry, after the local terminal and the node log are set up.
void WatchBegin();
// Sends the watchers the last screen, closes their connections and removes
// the socket. The program entry calls it on every way out.
void WatchEnd();
// Where the caller is now, in a few words ("the hall").
void WatchPlace(std::string_view place);
// Shows the caller the messages watchers sent (the sysop's one-line
// notes), each on row 24 over what is there, the cursor, colours and line
// count put back after; logged in the node log. Called where the door
// waits for a key, between what it writes.
void WatchShowMessages();

// The socket's and the record's names for a node.
std::string WatchSocketName(int node);
std::string WatchRecordName(int node);
// The offer while the watch is on (nullptr otherwise), for tests.
platform::ScreenOffer* WatchOffer();

}  // namespace door
