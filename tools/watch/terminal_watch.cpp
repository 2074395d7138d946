/*
 * Mirrors one node's screen in the local terminal and passes typed keys to its door. Bytes from
 * the socket go through the protocol reader into a TextScreen that the terminal draws; keys take
 * the way back through SendKeys. One loop serves both directions and notes in end why it stopped.
 * The result is reported only after the terminal is closed, so that the text lands on the restored
 * screen.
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

namespace {

// (Each line short enough for the small terminal it is said on.)
std::string TooSmall(int columns, int rows) {
  return "mchurch-watch: this terminal is " + std::to_string(columns) + "x" + std::to_string(rows) +
         "; a node needs " + std::to_string(kNeedColumns) + "x" + std::to_string(kNeedRows) +
         "\n(its status line is row 25): make it larger";
}

}  // namespace

int WatchInTerminal(const std::string& directory, int node, bool fromList, std::string* said) {
  // said is filled only when fromList is set as well; otherwise the text is printed, errors to
  // stderr.
  auto tell = [&](bool error, const std::string& text) {
    if (fromList && said != nullptr) {
      *said = text;
    } else {
      std::fprintf(error ? stderr : stdout, "%s\n", text.c_str());
    }
  };
  const std::string path = NodePath(directory, node);
  int fd = ConnectNode(path, static_cast<char>(platform::watch::kHelloWatch));
  if (fd < 0) {
    tell(true, "mchurch-watch: node " + std::to_string(node) + " is not running in " + directory +
                   " (" + std::strerror(errno) + ")");
    return 1;
  }
  platform::TextScreen mirror;
  platform::Terminal terminal(mirror);
  if (!terminal.Open()) {
    tell(true, "mchurch-watch: watching a node needs a terminal");
    ::close(fd);
    return 1;
  }
  if (terminal.columns() < kNeedColumns || terminal.rows() < kNeedRows) {
    // The size is put into words while the terminal is still open, but told after Close.
    const std::string why = TooSmall(terminal.columns(), terminal.rows());
    terminal.Close();
    ::close(fd);
    tell(true, why);
    return 1;
  }
  // SIGTERM, SIGHUP and the like put the terminal back before they end us.
  platform::Terminal::InstallSignalRestore();

  platform::watch::Reader reader;
  enum class End { kLeft, kDoorEnded, kNotAWatchSocket, kTooSmall } end = End::kLeft;
  int smallColumns = 0, smallRows = 0;
  bool running = true;
  while (running) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {terminal.WakeFd(), POLLIN, 0}};
    // The terminal sets how long to wait, so that a key sequence still pending is settled even if
    // no further byte comes.
    int timeout = terminal.PendingKeyMs();
    // A resize (SIGWINCH) ends the poll; the key check below redraws.
    ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[16384];
      // MSG_DONTWAIT keeps the loop from blocking here; EAGAIN and EINTR just mean another turn,
      // while 0 means that the door closed its end.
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
    // This runs even when the door has just ended or sent bad data, so a change already taken in
    // is still drawn.
    if (reader.TakeScreenChanged()) {
      reader.screen().ApplyTo(mirror);
      terminal.Refresh();
    }
    std::string keys;
    // KeyPressed takes a resize in (and redraws), so it comes first.
    if (running) terminal.KeyPressed();
    // The size is noted here because the terminal is closed by the time the message is made.
    if (running && (terminal.columns() < kNeedColumns || terminal.rows() < kNeedRows)) {
      smallColumns = terminal.columns();
      smallRows = terminal.rows();
      end = End::kTooSmall;
      running = false;
    }
    while (running && terminal.KeyPressed()) {
      std::uint8_t key = terminal.ReadKey();
      // Ctrl-] itself is not sent, but keys read before it in the same turn still go to the door
      // below.
      if (key == kLeaveKey) {
        running = false;
      } else if (key == 0) {
        // An extended key is two bytes, 0 and a code, and both are queued together so that the
        // door gets the pair in order.
        keys += '\0';
        keys += static_cast<char>(terminal.ReadKey());  // the scan code
      } else {
        keys += static_cast<char>(key);
      }
    }
    if (!keys.empty() && !SendKeys(fd, keys)) {
      end = End::kDoorEnded;
      running = false;
    }
  }
  // The terminal is closed before the signal handlers are removed, so a signal arriving in between
  // still finds them in place.
  terminal.Close();
  platform::Terminal::RemoveSignalRestore();
  ::close(fd);
  const std::string n = std::to_string(node);
  switch (end) {
    case End::kLeft: tell(false, "Left node " + n + "; the door goes on."); return 0;
    case End::kDoorEnded: tell(false, "Node " + n + " has ended."); return 0;
    case End::kNotAWatchSocket:
      tell(true, "mchurch-watch: " + path + " does not speak the watch protocol");
      return 1;
    case End::kTooSmall: tell(true, TooSmall(smallColumns, smallRows)); return 1;
  }
  return 0;
}

}  // namespace watchtool
