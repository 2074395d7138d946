// mchurch-watch --web: every running node of a directory as a live
// terminal in a browser page, served on a local address. Access needs the
// secret token printed at start; a request without it is refused.
#pragma once

#include <string>
#include <vector>

namespace watchtool {

struct WebOptions {
  std::string directory;  // the doors' MCHURCH_WATCH directory
  std::string address = "127.0.0.1";
  int port = 8437;  // 0: one the system picks
  // Where the page's files may be, in the order looked at: the first that
  // holds them all is served.
  std::vector<std::string> webRoots;
  // Where the token is kept from one start to the next; empty: a new token
  // every start.
  std::string tokenFile;
};

// Where --keep-token keeps the token: the user's runtime directory
// ($XDG_RUNTIME_DIR/mchurch-watch/web-token), else the config directory
// ($XDG_CONFIG_HOME or ~/.config, mchurch-watch/web-token).
std::string DefaultTokenFile();

// Serves until SIGINT or SIGTERM; returns the program's exit code.
int ServeWeb(const WebOptions& options);

}  // namespace watchtool
