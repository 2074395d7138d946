// make_demo DIR [--node N] [--minutes M] [--player K] [--drop-only]
//
// Writes a demo host directory for the church: PLAYER.DAT with a few
// players, INFO.<node> for a local run of one of them, the host's daily
// news LOGNOW.TXT, and the church's empty MCHURCH.DAT and MRKPOOR.POT.
// With --drop-only it writes only INFO.<node> again, so another visit can
// start with its full time while everything else stays as the last left it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "church/demo_files.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: make_demo DIR [--node N] [--minutes M] [--player K] [--drop-only]\n");
  return 2;
}

bool ParseNumber(const char* text, int* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*end != '\0' || v < -1000000 || v > 1000000) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  church::DemoOptions options;
  bool dropOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    int* target = nullptr;
    if (arg == "--node") {
      target = &options.node;
    } else if (arg == "--minutes") {
      target = &options.minutes;
    } else if (arg == "--player") {
      target = &options.player;
    } else if (arg == "--drop-only") {
      dropOnly = true;
      continue;
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "make_demo: unknown option %s\n", argv[i]);
      return Usage();
    } else if (dir.empty()) {
      dir = argv[i];
      continue;
    } else {
      return Usage();
    }
    if (i + 1 >= argc || !ParseNumber(argv[i + 1], target)) {
      std::fprintf(stderr, "make_demo: %s needs a number\n", argv[i]);
      return Usage();
    }
    ++i;
  }
  if (dir.empty()) return Usage();
  if (dropOnly) {
    const auto players = church::DemoPlayers();
    if (options.player < 0 || options.player >= static_cast<int>(players.size())) {
      std::fprintf(stderr, "make_demo: no demo player %d\n", options.player);
      return 2;
    }
    std::string path = dir + "/INFO." + std::to_string(options.node);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::string text =
        church::DemoDropFile(players[static_cast<std::size_t>(options.player)], options);
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
        std::fclose(f) != 0) {
      std::fprintf(stderr, "make_demo: cannot write %s\n", path.c_str());
      return 1;
    }
    return 0;
  }
  std::string err = church::WriteDemoDirectory(dir, options);
  if (!err.empty()) {
    std::fprintf(stderr, "make_demo: %s\n", err.c_str());
    return 1;
  }
  std::printf("Demo host directory written to %s (node %d, player %d, %d minutes)\n", dir.c_str(),
              options.node, options.player, options.minutes);
  return 0;
}
