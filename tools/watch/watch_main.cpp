// mchurch-watch: the sysop's watch over the running doors of a directory
// (the doors' MCHURCH_WATCH).
//
//   mchurch-watch DIR          lists the nodes; on a terminal the list
//                              follows them, and a node's number opens it
//   mchurch-watch DIR NODE     shows a node's screen in this terminal, the
//                              keys going to the door; Ctrl-] leaves
//   mchurch-watch --web [--address A] [--port P] [--web-root D] DIR
//                              every node in a browser page, on 127.0.0.1
//                              port 8437 unless told otherwise
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "listing.h"
#include "node_client.h"
#include "platform/watch_protocol.h"
#include "terminal_watch.h"
#include "web_server.h"

namespace {

// Shared by Usage, which prints it to stderr and gives exit code 2, and Help, which prints it to
// stdout and gives 0.
constexpr const char kUsage[] =
    "usage: mchurch-watch [--follow|--once] DIR\n"
    "                                    list the nodes (following them on a terminal)\n"
    "       mchurch-watch DIR NODE       watch a node here (Ctrl-] leaves)\n"
    "       mchurch-watch --message TEXT DIR NODE\n"
    "                                    a line for the node's caller (row 24)\n"
    "       mchurch-watch --web [--address A] [--port P] [--web-root D]\n"
    "                     [--keep-token | --token-file F] DIR\n"
    "                                    every node in a browser\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "\n"
      "DIR is the directory the doors were started with in MCHURCH_WATCH.\n"
      "  --follow      keep the list on the screen, redrawn as the nodes change;\n"
      "                a node's number and Enter watches it, Ctrl-] comes back\n"
      "                (the default when this is a terminal)\n"
      "  --once        print the list once and end (the default otherwise)\n"
      "  --message T   show T to the node's caller on row 24 at its next prompt,\n"
      "                without a chat; logged in the node log\n"
      "  --web         serve every node as a live terminal in a browser page; the\n"
      "                address printed at start holds the token every request needs\n"
      "  --address A   listen on A (127.0.0.1 by default)\n"
      "  --port P      listen on port P (8437 by default; 0: any free port)\n"
      "  --keep-token  keep the token for the next start, so that an open page\n"
      "                goes on after a restart (in $XDG_RUNTIME_DIR/mchurch-watch/,\n"
      "                else ~/.config/mchurch-watch/; a new token each start otherwise)\n"
      "  --token-file F  keep it in F instead\n"
      "  --web-root D  the page's files (else $MCHURCH_WATCH_WEB, watch-web/ beside\n"
      "                the program, ../share/mchurch/watch-web/)\n"
      "  -h, --help    this text\n"
      "  --version     the version\n"
      "See mchurch-watch(1).\n",
      stdout);
  return 0;
}

// Uses SurveyNodes' default wait of 2000 ms for each node in turn. A directory without nodes still
// gives one line and exit code 0.
int List(const std::string& directory) {
  for (const std::string& line :
       watchtool::ListingLines(watchtool::SurveyNodes(directory), directory)) {
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

// --- the list that follows -------------------------------------------------

termios savedModes;
// True while savedModes holds the modes to go back to and the list has the terminal; RestoreList
// and OnEndSignal do nothing to the terminal otherwise.
bool rawOn = false;
// Set by the signal handler and cleared by Follow after a redraw.
volatile sig_atomic_t resized = 0;
// Shows the cursor again and leaves the alternate screen, the reverse of what RawList writes.
constexpr char kLeaveList[] = "\x1b[?25h\x1b[?1049l";

// May be called twice: the second call finds rawOn false and returns. TCSAFLUSH drops input not
// yet read, so leftover keys do not reach the shell.
void RestoreList() {
  if (!rawOn) return;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedModes);
  ssize_t r = ::write(STDOUT_FILENO, kLeaveList, sizeof kLeaveList - 1);
  (void)r;
  rawOn = false;
}

// Uses only calls that are allowed in a signal handler. The signal is then raised again with its
// default action, so that the parent sees the program ended by it.
void OnEndSignal(int signal) {
  if (rawOn) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedModes);
    ssize_t r = ::write(STDOUT_FILENO, kLeaveList, sizeof kLeaveList - 1);
    (void)r;
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void OnResize(int) {
  resized = 1;
}

bool RawList() {
  if (::tcgetattr(STDIN_FILENO, &savedModes) != 0) return false;
  // Raw mode also turns off signal keys and output processing: Ctrl-C arrives in Follow as the
  // byte 0x03, and each line needs \r\n.
  termios raw = savedModes;
  ::cfmakeraw(&raw);
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return false;
  // Set before the alternate screen is entered, so that a signal from here on puts the modes back.
  rawOn = true;
  const char enter[] = "\x1b[?1049h\x1b[?25l";
  ssize_t r = ::write(STDOUT_FILENO, enter, sizeof enter - 1);
  (void)r;
  return true;
}

// Carries on after a partial write or a signal such as SIGWINCH. Any other error drops the rest
// without a report.
void WriteAll(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Cuts UTF-8 text to a number of columns.
std::string Cut(const std::string& s, int columns) {
  std::size_t n = 0, at = 0;
  for (; at < s.size(); ++at) {
    // Stops at the first byte of the character after the last one that fits, so no character is
    // split. For "aéb" and 2 columns, a and é raise n to 2, the second byte of é is passed without
    // counting, and b ends the loop: "aé" remains.
    if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80 &&
        n++ == static_cast<std::size_t>(columns)) {
      break;
    }
  }
  return s.substr(0, at);
}

// The list on a terminal, redrawn as the nodes change (looked at every
// second): a node's number and Enter watches that node, and leaving the
// watch with Ctrl-] comes back here; q, Ctrl-] or Ctrl-C here ends.
int Follow(const std::string& directory) {
  // Both ends are needed: keys are read from stdin and the picture goes to stdout.
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "mchurch-watch: --follow needs a terminal\n");
    return 1;
  }
  for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) ::signal(s, OnEndSignal);
  struct sigaction winch {};
  winch.sa_handler = OnResize;  // no SA_RESTART: the poll ends at once
  ::sigaction(SIGWINCH, &winch, nullptr);
  // The handlers are installed before this call, so there is no moment in raw mode without them.
  if (!RawList()) {
    std::fprintf(stderr, "mchurch-watch: the terminal cannot be set up\n");
    return 1;
  }
  // typed is the node number being entered, said the outcome of the last action, and shown the
  // last picture written, kept to spare needless redraws.
  std::string typed, said, shown;
  // m: a message for a node's caller, "N text" typed and sent with Enter.
  bool composing = false;
  std::string draft;
  std::vector<watchtool::NodeStatus> nodes;
  long long lastSurvey = -1;
  int code = 0;
  for (bool running = true; running;) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long nowMs = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
    // The loop also turns on every key, so the survey is held to once a second; -1 asks for one at
    // once.
    if (lastSurvey < 0 || nowMs - lastSurvey >= 1000) {
      // A shorter wait than List's, since keys are not read while the survey runs.
      nodes = watchtool::SurveyNodes(directory, 500);
      lastSurvey = nowMs;
    }
    winsize size{};
    // Used when the terminal does not tell its size.
    int columns = 80, rows = 24;
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
      columns = size.ws_col;
      rows = size.ws_row;
    }
    std::vector<std::string> lines = watchtool::ListingLines(nodes, directory);
    // The title and the space after it take 14 columns, which is why the rest of that line is cut
    // to columns - 14.
    std::string screen =
        "\x1b[H\x1b[2J\x1b[1mmchurch-watch\x1b[m " +
        Cut(directory + "  " + watchtool::ClockTime(std::time(nullptr)), columns - 14) + "\r\n\r\n";
    // Five rows are spoken for: the title and a blank line above, and a blank line, said and the
    // prompt below. With 24 rows, 19 lines of the listing fit, and what is left out comes from its
    // end.
    int room = rows - 5;
    for (const std::string& line : lines) {
      if (room-- <= 0) break;
      screen += Cut(line, columns) + "\r\n";
    }
    screen += "\r\n" + Cut(said, columns) + "\r\n";
    if (composing) {
      screen +=
          Cut("Message: the node's number, a space, the line (Enter sends, Esc drops): " + draft,
              columns);
    } else {
      screen +=
          Cut("Node to watch (Enter; Ctrl-] comes back here), m: a message, q to leave: " + typed,
              columns);
    }
    // A resize forces a redraw even if the text is the same, because the terminal may have moved
    // or lost what was shown.
    if (screen != shown || resized) {
      WriteAll(screen);
      shown = screen;
      resized = 0;
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // Sleeps until the next survey is due: 300 ms after the last one the wait is 1000 - 300 = 700
    // ms. A timeout or a signal starts the next turn, which updates the clock and the size.
    if (::poll(&p, 1, static_cast<int>(1000 - (nowMs - lastSurvey) % 1000)) <= 0) continue;
    char keys[64];
    ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;  // the terminal went away
    }
    // One read may bring several keys, typed fast or pasted, so each byte is handled in turn.
    for (ssize_t i = 0; i < n && running; ++i) {
      char k = keys[i];
      if (composing) {
        if (k == '\r' || k == '\n') {
          composing = false;
          // "12 hello" splits at index 2 into number "12" and text "hello". Only the first space
          // counts, so the text may contain others; without any space the draft is refused.
          std::size_t space = draft.find(' ');
          std::string number = draft.substr(0, space);
          if (space == std::string::npos || number.empty() || number.size() > 3 ||
              number.find_first_not_of("0123456789") != std::string::npos) {
            said = "A message is the node's number, a space and the line.";
          } else if (watchtool::SendMessage(
                         watchtool::NodePath(directory, std::atoi(number.c_str())),
                         draft.substr(space + 1))) {
            said = "Sent to node " + number + "'s caller.";
          } else {
            said = "Node " + number + " did not take the message (" + std::strerror(errno) + ").";
          }
          draft.clear();
        } else if (k == 0x1B) {
          composing = false;
          draft.clear();
          // The rest of the batch is dropped too, so that the tail of an escape sequence is not
          // taken for commands.
          break;
        } else if (k == 0x7F || k == 0x08) {
          // A whole UTF-8 character back.
          while (!draft.empty() && (static_cast<unsigned char>(draft.back()) & 0xC0) == 0x80) {
            // Continuation bytes go first and the start byte after them: for C3 A9 the loop
            // removes A9 and the next statement C3.
            draft.pop_back();
          }
          // On an empty draft the key does nothing.
          if (!draft.empty()) draft.pop_back();
        } else if (static_cast<unsigned char>(k) >= 0x20 &&
                   draft.size() < platform::watch::kMaxMessage + 4) {
          // The 4 extra bytes leave room for a three-digit number and the space. With a shorter
          // number the text may run past the limit, and MessageBytes cuts it.
          draft += k;
        }
        // While a message is written, no byte reaches the commands below, so q and digits are
        // plain text.
        continue;
      }
      if (k == 'm' || k == 'M') {
        composing = true;
        typed.clear();
        said.clear();
      } else if (k >= '0' && k <= '9') {
        // Three digits are the most that FindNodeFiles accepts in a file name; further ones are
        // ignored.
        if (typed.size() < 3) typed += k;
      } else if (k == 0x7F || k == 0x08) {
        if (!typed.empty()) typed.pop_back();
      } else if (k == '\r' || k == '\n') {
        if (typed.empty()) continue;
        int node = std::atoi(typed.c_str());
        typed.clear();
        said.clear();
        // The list gives the terminal back first, so that WatchInTerminal starts from the normal
        // modes and not from the list's raw ones.
        RestoreList();
        // The exit code is not needed here, since the reason for the end is in said and is shown
        // under the list.
        watchtool::WatchInTerminal(directory, node, true, &said);
        if (!RawList()) {
          running = false;
          code = 1;
        }
        // The alternate screen was left and entered again, so the picture must be written even if
        // its text is the same, and the nodes are asked anew.
        shown.clear();
        lastSurvey = -1;
        break;  // what was typed meanwhile went to the node
      } else if (k == 'q' || k == 'Q' || k == 0x1D || k == 0x03) {
        running = false;
      } else if (k == 0x1B) {
        typed.clear();
        break;  // an escape sequence (an arrow, a function key): ignored whole
      }
    }
  }
  // Does nothing if raw mode could not be taken up again after a watch.
  RestoreList();
  return code;
}

// Where the page's files may be: the setting, the build tree beside this
// program, and an installed share directory.
std::vector<std::string> WebRoots(const std::string& given) {
  // The order is from the most explicit place to the most general: the option, the environment,
  // beside the program, the share directory.
  std::vector<std::string> roots;
  if (!given.empty()) roots.push_back(given);
  if (const char* env = std::getenv("MCHURCH_WATCH_WEB"); env != nullptr && *env != '\0') {
    roots.push_back(env);
  }
  std::error_code ec;
  // The real path of the running program, with links resolved. For /usr/bin/mchurch-watch the two
  // places are /usr/bin/watch-web and /usr/share/mchurch/watch-web. If it cannot be found, both
  // are left out.
  std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
  if (!ec) {
    roots.push_back((self.parent_path() / "watch-web").string());
    roots.push_back((self.parent_path().parent_path() / "share/mchurch/watch-web").string());
  }
  return roots;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool web = false;
  bool message = false;
  std::string messageText;
  int follow = -1;  // -1: when this is a terminal
  watchtool::WebOptions options;
  std::string webRoot;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it again. It is taken even if it begins with a dash.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    if (a == "--web") {
      web = true;
    } else if (a == "--message") {
      if (!value(messageText)) return Usage();
      message = true;
    } else if (a == "--follow") {
      follow = 1;
    } else if (a == "--once") {
      follow = 0;
    } else if (a == "--address") {
      if (!value(options.address)) return Usage();
    } else if (a == "--port") {
      std::string p;
      // Digits only, so a sign is refused; 65535 passes and 65536 does not.
      if (!value(p) || p.empty() || p.find_first_not_of("0123456789") != std::string::npos ||
          std::atoi(p.c_str()) > 65535) {
        return Usage();
      }
      options.port = std::atoi(p.c_str());
    } else if (a == "--keep-token") {
      // Writes the same field as --token-file, so the later of the two options wins.
      options.tokenFile = watchtool::DefaultTokenFile();
    } else if (a == "--token-file") {
      if (!value(options.tokenFile) || options.tokenFile.empty()) return Usage();
    } else if (a == "--web-root") {
      if (!value(webRoot)) return Usage();
    } else if (a == "-h" || a == "--help") {
      // Help and version act as soon as they are met; arguments after them are not looked at.
      return Help();
    } else if (a == "--version") {
      std::printf("mchurch-watch %s\n", MCHURCH_VERSION);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      rest.push_back(a);
    }
  }
  // --web is decided first and takes exactly one directory.
  if (web) {
    if (rest.size() != 1) return Usage();
    options.directory = rest[0];
    options.webRoots = WebRoots(webRoot);
    return watchtool::ServeWeb(options);
  }
  if (rest.size() == 1) {
    // At a terminal the sysop wants the board as it is now and goes on
    // looking; a script (output to a file or a pipe) wants one listing.
    if (follow < 0) follow = ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO) ? 1 : 0;
    return follow ? Follow(rest[0]) : List(rest[0]);
  }
  if (rest.size() == 2) {
    const std::string& n = rest[1];
    // The same rule as for file names: one to three digits, so atoi cannot fail here.
    if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos) {
      return Usage();
    }
    if (message) {
      if (!watchtool::SendMessage(watchtool::NodePath(rest[0], std::atoi(n.c_str())),
                                  messageText)) {
        std::fprintf(stderr, "mchurch-watch: node %s is not running in %s (%s)\n", n.c_str(),
                     rest[0].c_str(), std::strerror(errno));
        return 1;
      }
      return 0;
    }
    return watchtool::WatchInTerminal(rest[0], std::atoi(n.c_str()));
  }
  return Usage();
}
