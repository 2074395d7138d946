/*
 * Builds the table of a directory's nodes from two sources: the answer each live socket gives, and
 * the name=value record on disk for a node whose door is gone. SurveyNodes asks the sockets one
 * after another, clears away dead ones, then adds what StoppedNodes finds in the records and sorts
 * by number. ListingLines only formats the result and touches no file. The pid in a record decides
 * whether a silent node counts as stopped, and a socket is deleted only after a connection to it
 * was refused.
 */
#include "listing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "node_client.h"
#include "platform/watch_protocol.h"

namespace watchtool {

namespace {

std::string Field(const std::map<std::string, std::string>& info, const char* name) {
  auto it = info.find(name);
  return it == info.end() ? std::string() : it->second;
}

// Display width of UTF-8 text (each character one column).
std::size_t Width(const std::string& s) {
  std::size_t n = 0;
  // A byte of the form 10xxxxxx continues a character and is not counted: an e with an acute
  // accent, bytes C3 A9, adds 1 for C3 and 0 for A9.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string RecordPath(const std::string& directory, int node) {
  return directory + "/node-" + std::to_string(node) + ".door";
}

// A node's record: name=value lines, read only when it is a regular file
// of this user's, not a link, and small.
bool ReadRecord(const std::string& path, std::map<std::string, std::string>& info,
                std::time_t& touched) {
  // O_NONBLOCK keeps the open from hanging on a FIFO of that name before fstat can tell what it
  // is.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  char text[4096];
  ssize_t n = -1;
  // The checks run on the open descriptor, not on the path, so they hold for the very file that is
  // read even if the name is replaced meanwhile. A file of 4096 bytes or more leaves n at -1 and
  // is refused.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      st.st_size < static_cast<off_t>(sizeof text)) {
    n = ::read(fd, text, sizeof text);
  }
  ::close(fd);
  if (n < 0) return false;
  touched = st.st_mtime;
  std::string_view all(text, static_cast<std::size_t>(n));
  while (!all.empty()) {
    std::size_t end = all.find('\n');
    std::string_view line = all.substr(0, end);
    std::size_t eq = line.find('=');
    // A line without = is skipped. Only the first = splits, so a value may contain more of them,
    // and a later line of the same name replaces the earlier one.
    if (eq != std::string_view::npos) {
      info[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  return true;
}

bool ProcessLives(const std::string& pid) {
  // At most nine digits, so that the number fits an int and atoi cannot overflow.
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9) {
    return false;
  }
  // Signal 0 delivers nothing and only asks whether the process exists; EPERM means that it does,
  // but that we may not signal it.
  return ::kill(std::atoi(pid.c_str()), 0) == 0 || errno == EPERM;
}

// Removes a socket no door listens on, when it is the kind a door makes:
// this user's, a socket, mode 0600.
void RemoveStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 0777) != 0600) {
    return;
  }
  ::unlink(path.c_str());
}

// Whether a socket is there and nobody listens on it (a Unix socket's
// connect answers at once).
bool ConnectRefused(const std::string& path) {
  int fd = ConnectNode(path, static_cast<char>(platform::watch::kHelloList));
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  // ConnectNode keeps the connect's errno across its own close, so it can be tested here. A
  // missing socket gives ENOENT and so counts as not refused.
  return errno == ECONNREFUSED;
}

// The node numbers of the directory's node-<N>.door records.
std::set<int> Records(const std::string& directory) {
  std::set<int> found;
  // node-07.door and node-7.door both yield 7 and fall together in the set; RecordPath then builds
  // the name without leading zeros.
  for (const NodeSocket& r : FindNodeFiles(directory, ".door")) found.insert(r.node);
  return found;
}

}  // namespace

std::string ClockTime(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

std::vector<NodeStatus> SurveyNodes(const std::string& directory, int timeoutMs) {
  std::vector<NodeStatus> nodes;
  std::set<int> seen;
  for (const NodeSocket& n : FindNodes(directory)) {
    NodeStatus status;
    status.node = n.node;
    int why = 0;
    if (DescribeNode(n.path, timeoutMs, status.info, &why)) {
      nodes.push_back(std::move(status));
      seen.insert(n.node);
      continue;
    }
    // Refused: nobody listens, the door is gone. (A door that is there but
    // slow to answer is left alone.)
    if (why != ECONNREFUSED) continue;
    std::map<std::string, std::string> record;
    std::time_t touched = 0;
    if (ReadRecord(RecordPath(directory, n.node), record, touched) &&
        ProcessLives(Field(record, "pid"))) {
      continue;  // its door still runs (its socket replaced by hand, say)
    }
    RemoveStaleSocket(n.path);
  }
  // A node that answered is not listed a second time as stopped, even if its record names a
  // process that is gone.
  for (NodeStatus& status : StoppedNodes(directory)) {
    if (!seen.count(status.node)) nodes.push_back(std::move(status));
  }
  std::sort(nodes.begin(), nodes.end(),
            [](const NodeStatus& a, const NodeStatus& b) { return a.node < b.node; });
  return nodes;
}

std::vector<NodeStatus> StoppedNodes(const std::string& directory) {
  std::vector<NodeStatus> nodes;
  for (int node : Records(directory)) {
    NodeStatus status;
    status.node = node;
    // A record that vanished since the scan, or that fails ReadRecord's checks, is passed over.
    if (!ReadRecord(RecordPath(directory, node), status.info, status.lastSeen)) continue;
    if (ProcessLives(Field(status.info, "pid"))) continue;  // a door running, or starting up
    status.stopped = true;
    const std::string socket = NodePath(directory, node);
    // The pid speaks for the record, not for the socket, so the socket is probed as well and stays
    // if somebody listens on it.
    if (ConnectRefused(socket)) RemoveStaleSocket(socket);
    nodes.push_back(std::move(status));
  }
  return nodes;
}

std::vector<std::string> ListingLines(const std::vector<NodeStatus>& nodes,
                                      const std::string& directory) {
  if (nodes.empty()) return {"No node is running in " + directory + "."};
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"NODE", "CALLER", "PLACE", "LEFT", "IDLE", "CHAT", "WATCHERS", "LINE"});
  std::vector<std::string> notes;
  for (const NodeStatus& n : nodes) {
    const auto& i = n.info;
    // The state of a stopped node goes in the PLACE column; the longer hint is held back in notes,
    // where it cannot widen the columns.
    if (n.stopped) {
      rows.push_back({std::to_string(n.node), Field(i, "caller"),
                      "stopped (last seen " + ClockTime(n.lastSeen) + ")", "", "", "", "", ""});
      std::string log = Field(i, "log");
      notes.push_back("Node " + std::to_string(n.node) +
                      "'s door ended without closing (killed?) " +
                      (Field(i, "place").empty() ? "" : "in " + Field(i, "place") + " ") +
                      "about " + ClockTime(n.lastSeen) + "; see its node log" +
                      (log.empty() ? " (standard error: no MCHURCH_LOG)" : " " + log) + ".");
      continue;
    }
    // Driver D and line L join as "D L"; with address A the cell reads "from A, D L". An empty
    // part brings no separator.
    std::string line = Field(i, "driver");
    if (!Field(i, "line").empty()) line += (line.empty() ? "" : " ") + Field(i, "line");
    std::string address = Field(i, "address");
    if (!address.empty()) line = "from " + address + (line.empty() ? "" : ", " + line);
    std::string watchers = Field(i, "watchers");
    if (watchers == "0") watchers.clear();
    rows.push_back({std::to_string(n.node), Field(i, "caller"), Field(i, "place"), Field(i, "left"),
                    Field(i, "idle"), Field(i, "chat"), watchers, line});
  }
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& r : rows) {
    for (std::size_t c = 0; c < r.size(); ++c) widths[c] = std::max(widths[c], Width(r[c]));
  }
  std::vector<std::string> lines;
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t c = 0; c < r.size(); ++c) {
      line += r[c];
      // Pads to the column's width plus a gap of two: under NODE, 4 wide, "12" gets 4 - 2 + 2 = 4
      // spaces. The count cannot go below 2, as widths holds the largest Width of the column.
      if (c + 1 < r.size()) line += std::string(widths[c] - Width(r[c]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  if (!notes.empty()) lines.push_back("");
  lines.insert(lines.end(), notes.begin(), notes.end());
  return lines;
}

}  // namespace watchtool
