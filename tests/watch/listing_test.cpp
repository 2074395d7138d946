/*
 * Checks the node listing in two stages: turning node states into text, and finding those states
 * on disk. The listing test builds NodeStatus values by hand, passes them to ListingLines, cuts
 * the text back into named cells with Columns and compares whole rows. The survey tests put real
 * socket files and door records into a fresh temporary directory, call SurveyNodes on it, then
 * check both the nodes returned and which files remain. File modes and whether the recorded pid is
 * alive decide the outcome there, so the helpers set both explicitly.
 */
#include "listing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace watchtool {
namespace {

// The listing's rows as columns, cut where the heading's names begin.
std::vector<std::map<std::string, std::string>> Columns(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::size_t>> heads;
  const std::string& heading = lines.at(0);
  // A space ends a name, so a heading must be a single word. In "NODE  CALLER", NODE starts at 0
  // and ends at 4, and CALLER starts at 6. After the last name, at becomes npos, which ends the
  // loop.
  for (std::size_t at = 0; at < heading.size();) {
    std::size_t end = heading.find(' ', at);
    if (end == std::string::npos) end = heading.size();
    heads.emplace_back(heading.substr(at, end - at), at);
    at = heading.find_first_not_of(' ', end);
  }
  std::vector<std::map<std::string, std::string>> rows;
  // The first empty line ends the table, which keeps the notes printed below it from being read as
  // rows.
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    std::map<std::string, std::string> row;
    for (std::size_t h = 0; h < heads.size(); ++h) {
      std::size_t from = heads[h].second;
      // The last column has no right edge: npos minus from is still larger than any line, and
      // substr stops at the line's end.
      std::size_t to = h + 1 < heads.size() ? heads[h + 1].second : std::string::npos;
      // substr throws when it starts past the end, so a line that stops short of this column
      // yields an empty cell instead.
      std::string cell = from < lines[i].size() ? lines[i].substr(from, to - from) : "";
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
      row[heads[h].first] = cell;
    }
    rows.push_back(row);
  }
  return rows;
}

// Takes info by value because it adds the node number to its own copy; the number then agrees in
// the field and in the map.
NodeStatus Running(int node, std::map<std::string, std::string> info) {
  NodeStatus n;
  n.node = node;
  info["node"] = std::to_string(node);
  n.info = std::move(info);
  return n;
}

TEST(ListingTest, TheColumnsASysopReadsFirst) {
  // The stopped node carries its last known place and log path. The place is expected in the note
  // under the table, while the PLACE column tells when the node was last seen.
  NodeStatus stopped;
  stopped.node = 5;
  stopped.stopped = true;
  stopped.info = {{"caller", "Orrin Vale"}, {"place", "the hall"}, {"log", "/var/log/mc-5.log"}};
  stopped.lastSeen = std::time(nullptr) - 30;
  const std::vector<NodeStatus> nodes = {
      Running(1, {{"caller", ""},
                  {"state", "waiting"},
                  {"place", "waiting for a caller"},
                  {"left", "0:42"},
                  {"idle", ""},
                  {"driver", "UART"},
                  {"line", "COM1, listen 127.0.0.1:2323 telnet"},
                  {"watchers", "0"}}),
      Running(2, {{"caller", "Galen Ashford"},
                  {"state", "running"},
                  {"place", "the hall"},
                  {"left", "41:07"},
                  {"idle", "0:03"},
                  {"chat", "open"},
                  {"watchers", "1"},
                  {"driver", "UART"},
                  {"line", "COM1, tcp 127.0.0.1:2323 telnet"},
                  {"address", "203.0.113.7:51234"}}),
      Running(3, {{"caller", "Mira Vell"},
                  {"state", "running"},
                  {"place", "the entrance"},
                  {"left", "12:00"},
                  {"idle", "2:45"},
                  {"watchers", "2"},
                  {"driver", "Fossil"},
                  {"line", "COM1, fd 3 raw"}}),
      stopped,
  };
  const std::vector<std::string> lines = ListingLines(nodes, "/w");
  const auto rows = Columns(lines);
  struct Case {
    const char* what;
    std::map<std::string, std::string> row;
  };
  // Paired with nodes by position, so both lists must keep the same order. Node 1's watcher count
  // of "0" is expected as an empty cell.
  const Case cases[] = {
      {"a node waiting on listen: shows the wait's time, no idle time",
       {{"NODE", "1"},
        {"CALLER", ""},
        {"PLACE", "waiting for a caller"},
        {"LEFT", "0:42"},
        {"IDLE", ""},
        {"CHAT", ""},
        {"WATCHERS", ""},
        {"LINE", "UART COM1, listen 127.0.0.1:2323 telnet"}}},
      {"a chat open, one watcher, a TCP caller's address first on the line",
       {{"NODE", "2"},
        {"CALLER", "Galen Ashford"},
        {"PLACE", "the hall"},
        {"LEFT", "41:07"},
        {"IDLE", "0:03"},
        {"CHAT", "open"},
        {"WATCHERS", "1"},
        {"LINE", "from 203.0.113.7:51234, UART COM1, tcp 127.0.0.1:2323 telnet"}}},
      {"an idle caller with two watchers",
       {{"NODE", "3"},
        {"CALLER", "Mira Vell"},
        {"PLACE", "the entrance"},
        {"LEFT", "12:00"},
        {"IDLE", "2:45"},
        {"CHAT", ""},
        {"WATCHERS", "2"},
        {"LINE", "Fossil COM1, fd 3 raw"}}},
      {"a stopped node: its caller and since when, nothing that only a living door knows",
       {{"NODE", "5"},
        {"CALLER", "Orrin Vale"},
        {"PLACE", "stopped (last seen " + ClockTime(stopped.lastSeen) + ")"},
        {"LEFT", ""},
        {"IDLE", ""},
        {"CHAT", ""},
        {"WATCHERS", ""},
        {"LINE", ""}}},
  };
  // Must be an ASSERT: the loop below indexes cases by row and would run past its end if there
  // were extra rows.
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Whole maps are compared, so an added, missing or renamed column fails here too.
    EXPECT_EQ(rows[i], cases[i].row) << cases[i].what;
  }
  // Below the table, where to look for the stopped node.
  EXPECT_EQ(lines.back(), "Node 5's door ended without closing (killed?) in the hall about " +
                              ClockTime(stopped.lastSeen) +
                              "; see its node log /var/log/mc-5.log.");
  EXPECT_EQ(ListingLines({}, "/w"), std::vector<std::string>{"No node is running in /w."});
}

// Gives each test its own directory, filled with the files a door would leave there.
class SurveyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/mchurch-survey-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A socket nobody listens on any more, as a door killed outright leaves.
  void DeadSocket(int node, mode_t mode = 0600) {
    std::string path = dir_ + "/node-" + std::to_string(node) + ".sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copying one byte less than the field holds leaves the last zero of the cleared struct as
    // terminator.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Closing the descriptor afterwards does not remove the file bind made; connecting to it is
    // then refused.
    ASSERT_EQ(::listen(fd, 1), 0);
    ::close(fd);
    // The umask affects the mode bind gives the file, so the wanted mode is set outright.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  void Record(int node, const std::string& pid, mode_t mode = 0600) {
    std::string path = dir_ + "/node-" + std::to_string(node) + ".door";
    // The unnamed stream is destroyed at the end of this statement, so the record is written out
    // and closed before chmod.
    std::ofstream(path) << "node=" << node << "\npid=" << pid
                        << "\ncaller=Galen Ashford\nplace=the hall\nlog=\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  bool Exists(const std::string& name) const {
    // symlink_status looks at the name itself, so even a link pointing nowhere counts as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(dir_ + "/" + name));
  }
  std::string dir_;
};

// A pid that no process has: a child that has been waited for.
std::string DeadPid() {
  pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output the child inherited from the test process.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return std::to_string(child);
}

TEST_F(SurveyTest, ADoorKilledOutrightIsListedAsStoppedAndItsSocketRemoved) {
  DeadSocket(3);
  Record(3, DeadPid());
  auto nodes = SurveyNodes(dir_, 500);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].node, 3);
  EXPECT_TRUE(nodes[0].stopped);
  EXPECT_EQ(nodes[0].info["caller"], "Galen Ashford");
  EXPECT_FALSE(Exists("node-3.sock"));
  // Still stopped the next time: the record stays for the sysop.
  nodes = SurveyNodes(dir_, 500);
  // The socket is already gone by this second survey, so the result rests on the record alone.
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_TRUE(nodes[0].stopped);
}

TEST_F(SurveyTest, WhatADoorWouldNotHaveMadeIsLeftAlone) {
  DeadSocket(4, 0644);                    // not a door's socket: left where it is
  DeadSocket(6);                          // a door's socket, no record: removed, nothing listed
  // The test's own pid stands for a process certain to be running during the survey.
  Record(7, std::to_string(::getpid()));  // a door still alive (starting up)
  auto nodes = SurveyNodes(dir_, 500);
  EXPECT_TRUE(nodes.empty());
  EXPECT_TRUE(Exists("node-4.sock"));
  EXPECT_FALSE(Exists("node-6.sock"));
  EXPECT_TRUE(Exists("node-7.door"));
}

}  // namespace
}  // namespace watchtool
