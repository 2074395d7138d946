// The listing of a watch directory's nodes: what each door says of itself,
// and the nodes whose door was killed outright, told by the record it left
// (see door/watch.h).
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace watchtool {

struct NodeStatus {
  int node = 0;
  // Stopped: a socket or a record that no living door stands behind.
  bool stopped = false;
  // A running node's description; a stopped node's record (caller, place,
  // log).
  std::map<std::string, std::string> info;
  std::time_t lastSeen = 0;  // stopped: the record's last touch
};

// Every node of the directory, by number. A socket whose door is gone is
// removed (when it is this user's socket, mode 0600), its node listed as
// stopped while its record stays.
std::vector<NodeStatus> SurveyNodes(const std::string& directory, int timeoutMs = 2000);

// The stopped nodes alone, without asking any door (so never waiting): a
// record whose door is gone; the node's dead socket is removed as above.
std::vector<NodeStatus> StoppedNodes(const std::string& directory);

// The listing's lines: the heading, then a row per node, columns padded;
// then a line per stopped node with the hint where to look. No node: one
// line that says so.
std::vector<std::string> ListingLines(const std::vector<NodeStatus>& nodes,
                                      const std::string& directory);

// The clock time of a moment, HH:MM:SS local time.
std::string ClockTime(std::time_t when);

}  // namespace watchtool
