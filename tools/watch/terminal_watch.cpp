/*
 * Joins a node's watch socket to the local terminal in one loop. Bytes from the socket pass
 * through the protocol reader into a mirror screen that the terminal draws, and keys typed here go
 * back over the same socket. The loop ends on the leave key, on the end of the connection or on
 * bytes the reader rejects, and which of these it was picks the closing message and the exit code.
 */
#include "terminal_watch.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "node_client.h"
#include "platform/terminal.h"
#include "platform/text_screen.h"
#include "platform/watch_protocol.h"

namespace watchtool {

int WatchInTerminal(const std::string& directory, int node) {
  const std::string path = NodePath(directory, node);
  int fd = ConnectNode(path, static_cast<char>(platform::watch::kHelloWatch));
  if (fd < 0) {
    std::fprintf(stderr, "mchurch-watch: node %d is not running in %s (%s)\n", node,
                 directory.c_str(), std::strerror(errno));
    return 1;
  }
  platform::TextScreen mirror;
  platform::Terminal terminal(mirror);
  if (!terminal.Open()) {
    std::fprintf(stderr, "mchurch-watch: watching a node needs a terminal\n");
    ::close(fd);
    return 1;
  }
  // SIGTERM, SIGHUP and the like put the terminal back before they end us.
  platform::Terminal::InstallSignalRestore();

  platform::watch::Reader reader;
  enum class End { kLeft, kDoorEnded, kNotAWatchSocket } end = End::kLeft;
  bool running = true;
  while (running) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {terminal.WakeFd(), POLLIN, 0}};
    int timeout = terminal.PendingKeyMs();
    // A resize (SIGWINCH) ends the poll; the key check below redraws.
    ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
    // The array is built anew with revents at zero, so an interrupted poll skips the read. A
    // hangup still goes through recv, which hands over bytes already queued before it reports the
    // end.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (!reader.Feed(std::string_view(buf, static_cast<std::size_t>(n)))) {
          end = End::kNotAWatchSocket;
          running = false;
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        end = End::kDoorEnded;
        running = false;
      }
    }
    if (reader.TakeScreenChanged()) {
      reader.screen().ApplyTo(mirror);
      terminal.Refresh();
    }
    std::string keys;
    while (running && terminal.KeyPressed()) {
      std::uint8_t key = terminal.ReadKey();
      if (key == kLeaveKey) {
        running = false;
      } else if (key == 0) {
        // A zero byte announces an extended key. Its scan code is read here at once, so a scan
        // code equal to kLeaveKey does not leave the watch.
        keys += '\0';
        keys += static_cast<char>(terminal.ReadKey());  // the scan code
      } else {
        keys += static_cast<char>(key);
      }
    }
    // Keys typed ahead of the leave key in the same round are still sent.
    if (!keys.empty() && !SendKeys(fd, keys)) {
      end = End::kDoorEnded;
      running = false;
    }
  }
  // The terminal is closed before anything is printed, so the closing line does not land on the
  // mirrored screen.
  terminal.Close();
  platform::Terminal::RemoveSignalRestore();
  ::close(fd);
  switch (end) {
    case End::kLeft: std::printf("Left node %d; the door goes on.\n", node); return 0;
    case End::kDoorEnded: std::printf("Node %d has ended.\n", node); return 0;
    case End::kNotAWatchSocket:
      std::fprintf(stderr, "mchurch-watch: %s does not speak the watch protocol\n", path.c_str());
      return 1;
  }
  return 0;
}

}  // namespace watchtool
