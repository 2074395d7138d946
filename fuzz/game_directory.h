// What the fuzz targets that play in a game directory share: the check
// that stops the run with what was broken, reading a file whole, and
// running in the game directory for one input.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace fuzzing {

// The directory the target was started in, while an input runs in the
// game directory (else -1).
inline int startingDirectory = -1;

// Stops the run with what was broken, back in the starting directory, so
// that the input is written where the fuzzer was told to keep it.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    if (startingDirectory >= 0) (void)!fchdir(startingDirectory);
    std::abort();
  }
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs in the game directory and comes back to where the target was
// started, however the input's run ends, so that a corpus named by a
// relative path is found.
class InTheGameDirectory {
 public:
  explicit InTheGameDirectory(const std::string& dir) {
    back_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Check(back_ >= 0, "the starting directory");
    startingDirectory = back_;
    Check(chdir(dir.c_str()) == 0, "into the game directory");
  }
  ~InTheGameDirectory() {
    Check(fchdir(back_) == 0, "back to the starting directory");
    startingDirectory = -1;
    close(back_);
  }
  InTheGameDirectory(const InTheGameDirectory&) = delete;
  InTheGameDirectory& operator=(const InTheGameDirectory&) = delete;

 private:
  int back_ = -1;
};

}  // namespace fuzzing
