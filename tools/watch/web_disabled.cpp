// ServeWeb for a build without Boost (Beast and Asio): says so.
#include <cstdio>

#include "web_server.h"

namespace watchtool {

std::string DefaultTokenFile() {
  return "";
}

int ServeWeb(const WebOptions&) {
  std::fprintf(stderr,
               "mchurch-watch: this build has no web server (Boost was not found when it was "
               "built; Debian's libboost-dev brings it)\n");
  return 1;
}

}  // namespace watchtool
