// mchurch-watch DIR NODE: one node's screen in this terminal, the keys
// typed here going to the door as its local keys.
#pragma once

#include <string>

namespace watchtool {

// The key that leaves the watch: Ctrl-] (as telnet's escape), which the
// door never needs.
constexpr unsigned char kLeaveKey = 0x1D;

// A node's screen is this big; a smaller terminal is refused, never cropped.
constexpr int kNeedColumns = 80;
constexpr int kNeedRows = 25;

// Watches until the sysop leaves or the door ends; the terminal is put back
// on every way out. Returns the program's exit code. fromList: the sysop
// came from the following listing and goes back to it, so what ended the
// watch goes to *said instead of being printed.
int WatchInTerminal(const std::string& directory, int node, bool fromList = false,
                    std::string* said = nullptr);

}  // namespace watchtool
