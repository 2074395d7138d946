/*
 * Finds the node files of a directory and talks to the doors' Unix sockets. Connections start in
 * ConnectNode, which also sends the one-byte hello that says what the connection is for.
 * DescribeNode then feeds what arrives to a protocol reader until a description is complete, while
 * SendMessage writes one framed message and hangs up. Failures are reported through errno, so the
 * functions save it around close.
 */
#include "node_client.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/watch_protocol.h"

namespace watchtool {

std::vector<NodeSocket> FindNodeFiles(const std::string& directory, const std::string& suffix) {
  std::vector<NodeSocket> nodes;
  DIR* d = ::opendir(directory.c_str());
  if (d == nullptr) return nodes;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    const std::string prefix = "node-";
    if (name.size() <= prefix.size() + suffix.size() ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    // For "node-12.sock" the prefix and suffix take 5 characters each, which leaves 12 - 5 - 5 =
    // 2, the "12".
    std::string number = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (number.empty() || number.size() > 3 ||
        number.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    nodes.push_back(NodeSocket{std::atoi(number.c_str()), directory + "/" + name});
  }
  ::closedir(d);
  std::sort(nodes.begin(), nodes.end(),
            [](const NodeSocket& a, const NodeSocket& b) { return a.node < b.node; });
  return nodes;
}

std::vector<NodeSocket> FindNodes(const std::string& directory) {
  return FindNodeFiles(directory, ".sock");
}

std::string NodePath(const std::string& directory, int node) {
  return directory + "/node-" + std::to_string(node) + ".sock";
}

int ConnectNode(const std::string& path, char hello) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The test is >= because the closing NUL must fit in sun_path too.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !SendKeys(fd, std::string(1, hello))) {
    // close may overwrite errno, and callers tell a dead door from other failures by it.
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool SendKeys(int fd, const std::string& keys) {
  std::size_t done = 0;
  while (done < keys.size()) {
    // With MSG_NOSIGNAL a door that hung up gives an error here instead of a SIGPIPE that would
    // end the program. A send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd, keys.data() + done, keys.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string MessageBytes(std::string_view text) {
  // The leading 0 gives the message the same shape as an extended key, which is also sent as 0 and
  // a second byte; a closing 0 marks its end.
  std::string bytes(1, '\0');
  bytes += static_cast<char>(platform::watch::kMessageMark);
  std::string line;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // This also turns a 0 inside the text into a space, so that it cannot end the message early.
    line += (b < 0x20 || b == 0x7F) ? ' ' : c;
  }
  // Cut at a character's start, within what the door keeps.
  std::size_t end = std::min(line.size(), platform::watch::kMaxMessage);
  // line[end] is the first byte dropped. If the limit falls between C3 and A9 of one character,
  // end steps back from A9 to C3 and the whole character goes.
  while (end > 0 && end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) {
    --end;
  }
  bytes += line.substr(0, end);
  bytes += '\0';
  return bytes;
}

bool SendMessage(const std::string& path, std::string_view text) {
  int fd = ConnectNode(path, static_cast<char>(platform::watch::kHelloWatch));
  if (fd < 0) return false;
  // True means only that the bytes were handed over; no answer is awaited.
  bool sent = SendKeys(fd, MessageBytes(text));
  int error = errno;
  ::close(fd);
  errno = error;
  return sent;
}

bool DescribeNode(const std::string& path, int timeoutMs, std::map<std::string, std::string>& info,
                  int* error) {
  int fd = ConnectNode(path, static_cast<char>(platform::watch::kHelloList));
  // Set before the outcome is known, so it has a meaning only when false is returned. After a
  // successful connect, a hang-up or malformed data is reported as ETIMEDOUT as well.
  if (error != nullptr) *error = fd < 0 ? errno : ETIMEDOUT;
  if (fd < 0) return false;
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  platform::watch::Reader reader;
  bool got = false;
  while (!got) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, so signals do not lengthen
    // the wait.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !reader.Feed(std::string_view(buf, static_cast<std::size_t>(n)))) break;
    got = reader.TakeInfoChanged();
  }
  ::close(fd);
  // The caller's map is left untouched on failure.
  if (got) info = reader.info();
  return got;
}

}  // namespace watchtool
