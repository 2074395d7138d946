// mchurch-watch DIR NODE: one node's screen in this terminal, the keys
// typed here going to the door as its local keys.
#pragma once

#include <string>

namespace watchtool {

// The key that leaves the watch: Ctrl-] (as telnet's escape), which the
// door never needs.
constexpr unsigned char kLeaveKey = 0x1D;

// Watches until the sysop leaves or the door ends; the terminal is put back
// on every way out. Returns the program's exit code.
int WatchInTerminal(const std::string& directory, int node);

}  // namespace watchtool
