// The floor of the whole-process benchmarks (caller_bench): a program that
// does nothing but what a door's line needs, on descriptor 3 as the door
// gets it (MCHURCH_COM1=fd:3), started the same way.
//
//   line_floor first           writes one byte and ends
//   line_floor answer BYTES    answers every byte it reads with BYTES bytes
//                              (in one write), until the line is closed
//
// Only POSIX calls: nothing the program could start up or carry that a
// door's line does not need.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kLineFd = 3;

bool WriteAll(const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t k = write(kLineFd, data, n);
    if (k <= 0) return false;
    data += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "first") == 0) return WriteAll("x", 1) ? 0 : 1;
  if (argc >= 3 && std::strcmp(argv[1], "answer") == 0) {
    const long size = std::atol(argv[2]);
    if (size <= 0 || size > 65536) return 2;
    static char answer[65536];
    std::memset(answer, 'x', static_cast<std::size_t>(size));
    char key[64];
    for (;;) {
      ssize_t n = read(kLineFd, key, sizeof key);
      if (n <= 0) return 0;
      for (ssize_t i = 0; i < n; ++i) {
        if (!WriteAll(answer, static_cast<std::size_t>(size))) return 0;
      }
    }
  }
  return 2;
}
