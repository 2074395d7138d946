// mchurch-watch: the sysop's watch over the running doors of a directory
// (the doors' MCHURCH_WATCH).
//
//   mchurch-watch DIR          lists the running nodes
//   mchurch-watch DIR NODE     shows a node's screen in this terminal, the
//                              keys going to the door; Ctrl-] leaves
//   mchurch-watch --web [--address A] [--port P] [--web-root D] DIR
//                              every node in a browser page, on 127.0.0.1
//                              port 8437 unless told otherwise
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "node_client.h"
#include "terminal_watch.h"
#include "web_server.h"

namespace {

constexpr const char kUsage[] =
    "usage: mchurch-watch DIR            list the running nodes\n"
    "       mchurch-watch DIR NODE       watch a node here (Ctrl-] leaves)\n"
    "       mchurch-watch --web [--address A] [--port P] [--web-root D] DIR\n"
    "                                    every node in a browser\n";

// Returns 2 so that callers can pass it on as the exit code, apart from the 1 used when a watch or
// the server cannot start.
int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "\n"
      "DIR is the directory the doors were started with in MCHURCH_WATCH.\n"
      "  --web         serve every node as a live terminal in a browser page; the\n"
      "                address printed at start holds the token every request needs\n"
      "  --address A   listen on A (127.0.0.1 by default)\n"
      "  --port P      listen on port P (8437 by default; 0: any free port)\n"
      "  --web-root D  the page's files (else $MCHURCH_WATCH_WEB, watch-web/ beside\n"
      "                the program, ../share/mchurch/watch-web/)\n"
      "  -h, --help    this text\n"
      "  --version     the version\n"
      "See mchurch-watch(1).\n",
      stdout);
  return 0;
}

// A missing field becomes an empty string, so a node that leaves something out still fills its
// cell and the columns stay in line.
std::string Field(const std::map<std::string, std::string>& info, const char* name) {
  auto it = info.find(name);
  return it == info.end() ? std::string() : it->second;
}

// Display width of UTF-8 text (each character one column).
std::size_t Width(const std::string& s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. An é stored as C3 A9
  // counts once: C3 & C0 is C0, while A9 & C0 is 80.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

int List(const std::string& directory) {
  std::vector<std::vector<std::string>> rows;
  for (const watchtool::NodeSocket& n : watchtool::FindNodes(directory)) {
    std::map<std::string, std::string> info;
    if (!watchtool::DescribeNode(n.path, 2000, info)) continue;  // a dead door's socket
    rows.push_back({std::to_string(n.node), Field(info, "caller"), Field(info, "driver"),
                    Field(info, "line"), Field(info, "left"), Field(info, "place")});
  }
  if (rows.empty()) {
    std::printf("No node is running in %s.\n", directory.c_str());
    return 0;
  }
  // The heading goes in only after the check for no rows, and before the measuring, so its words
  // count towards the column widths too.
  rows.insert(rows.begin(), {"NODE", "CALLER", "DRIVER", "LINE", "LEFT", "PLACE"});
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], Width(r[i]));
  }
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // Pads to the widest cell plus two blanks: under NODE, four wide, a "3" gets 4 - 1 + 2 = 5.
      // The last column gets none, so lines do not end in blanks.
      if (i + 1 < r.size()) line += std::string(widths[i] - Width(r[i]) + 2, ' ');
    }
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

// Where the page's files may be: the setting, the build tree beside this
// program, and an installed share directory.
std::vector<std::string> WebRoots(const std::string& given) {
  // The order is the order of preference. A directory given on the command line comes first but
  // does not rule out the others, which are still tried when it lacks a file. An empty environment
  // variable counts as unset.
  std::vector<std::string> roots;
  if (!given.empty()) roots.push_back(given);
  if (const char* env = std::getenv("MCHURCH_WATCH_WEB"); env != nullptr && *env != '\0') {
    roots.push_back(env);
  }
  std::error_code ec;
  // Resolves the link to the running program. For /opt/x/bin/mchurch-watch the two places are
  // /opt/x/bin/watch-web and /opt/x/share/mchurch/watch-web; if it cannot be resolved, both are
  // left out.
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
  watchtool::WebOptions options;
  std::string webRoot;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the argument after the option and moves i past it, so the loop does not read it again
    // as an option or a directory. It fails when the option is the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    if (a == "--web") {
      web = true;
    } else if (a == "--address") {
      if (!value(options.address)) return Usage();
    } else if (a == "--port") {
      std::string p;
      // The digit test comes before atoi, which would otherwise accept a sign or ignore trailing
      // letters. Port 0 passes.
      if (!value(p) || p.empty() || p.find_first_not_of("0123456789") != std::string::npos ||
          std::atoi(p.c_str()) > 65535) {
        return Usage();
      }
      options.port = std::atoi(p.c_str());
    } else if (a == "--web-root") {
      if (!value(webRoot)) return Usage();
    } else if (a == "-h" || a == "--help") {
      return Help();
    } else if (a == "--version") {
      std::printf("mchurch-watch %s\n", MCHURCH_VERSION);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      // A directory whose name starts with a dash ends here too; it can be given as ./-name.
      return Usage();
    } else {
      rest.push_back(a);
    }
  }
  if (web) {
    // The directory count is judged after the loop, so options may stand before or after DIR.
    if (rest.size() != 1) return Usage();
    options.directory = rest[0];
    options.webRoots = WebRoots(webRoot);
    return watchtool::ServeWeb(options);
  }
  if (rest.size() == 1) return List(rest[0]);
  if (rest.size() == 2) {
    const std::string& n = rest[1];
    // At most three digits keeps atoi within 0 to 999; "007" means node 7.
    if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos) {
      return Usage();
    }
    return watchtool::WatchInTerminal(rest[0], std::atoi(n.c_str()));
  }
  return Usage();
}
