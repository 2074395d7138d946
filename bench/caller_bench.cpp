// Figures of the built door as a whole process on a socket pair
// (MCHURCH_COM1=fd:3), through each driver, each beside a floor program
// started the same way (line_floor) on the same kind of line:
//  - a church screen redrawn per key: the caller sends a key at the
//    entrance that is none of its choices, so the entrance is drawn again,
//    and reads the whole screen; bytes per second over the rounds. The
//    floor answers each key with as many bytes as the door's screen has,
//    in one write.
//  - the same screens with the keys typed ahead: the caller sends a whole
//    paste of keys at once (20,000 by default) and reads until every one
//    has been answered; bytes per second from the first key sent to the
//    last screen read. A run that loses a key (a screen too few) fails.
//  - start to first byte: from starting the process (fork and exec, as a
//    host starts a door: headless, the line as descriptor 3) to the first
//    byte readable at the caller's end; median of the starts.
//
// Run: build/bench/caller_bench [rounds] [starts] [--build DIR] [--raw]
//        [--typed-ahead KEYS]
//        [--screens-only uart|fossil]   (one driver's screens, for a profiler)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "church/demo_files.h"
#include "door/drop_file.h"

namespace {

constexpr int kWaitLimitMs = 20000;
// The blocks the screen rounds of each column are taken in.
constexpr int kScreenBlocks = 5;
// The blocks of keys typed ahead, each a process of each column.
constexpr int kTypedAheadBlocks = 3;

enum class Mode { kUart, kFossil, kFloor };

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kUart: return "uart";
    case Mode::kFossil: return "fossil";
    case Mode::kFloor: return "floor";
  }
  return "";
}

// A fresh demo directory whose drop file puts the caller on COM1 through
// the given driver.
std::string MakeDoorDirectory(bool fossil) {
  char tmpl[] = "/tmp/mchurch-cbench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return {};
  std::string dir = tmpl;
  church::WriteDemoDirectory(dir, church::DemoOptions{}, church::DemoPlayers());
  door::DropInfo info = door::ParseDropFile(bench::ReadFile(dir + "/INFO.1"));
  info.commPort = 1;
  info.baudRate = 38400;
  info.useFossil = fossil;
  bench::WriteFile(dir + "/INFO.1", door::FormatDropFile(info));
  return dir;
}

// The process under test, started on one end of a socket pair; the
// caller keeps the other.
struct Started {
  pid_t pid = -1;
  int caller = -1;
  std::string dir;
};

Started Start(const std::string& build, Mode mode, const std::vector<std::string>& floorArgs,
              double* startedAt = nullptr) {
  Started s;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return s;
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
  if (mode == Mode::kFloor) {
    char tmpl[] = "/tmp/mchurch-cbench-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) s.dir = tmpl;
    argv = {build + "/bench/line_floor"};
    argv.insert(argv.end(), floorArgs.begin(), floorArgs.end());
  } else {
    s.dir = MakeDoorDirectory(mode == Mode::kFossil);
    argv = {build + "/mchurch", "1", s.dir};
    env = {{"MCHURCH_COM1", "fd:3"}, {"MCHURCH_SEED", "1"}};
  }
  if (startedAt != nullptr) *startedAt = bench::Now();
  s.pid = bench::Spawn(argv, s.dir, s.dir + "/process.out", env, sv[1]);
  close(sv[1]);
  s.caller = sv[0];
  return s;
}

// Ends the process: at once, or (gently) by hanging up and giving it a
// few seconds to end on its own first, as a profiler needs.
void Stop(Started& s, bool gently = false) {
  if (s.caller >= 0) close(s.caller);
  if (s.pid > 0) {
    int status = 0;
    double end = bench::Now() + 5;
    while (gently && waitpid(s.pid, &status, WNOHANG) == 0 && bench::Now() < end) usleep(10000);
    if (!gently || bench::Now() >= end) {
      kill(s.pid, SIGKILL);
      waitpid(s.pid, &status, 0);
    }
  }
  if (!s.dir.empty()) std::filesystem::remove_all(s.dir);
}

// Reads what is there (waiting up to the limit for the first byte); false
// on an end of file or the limit.
bool ReadSome(int fd, std::string& into) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kWaitLimitMs) != 1) return false;
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool EndsWithPrompt(const std::string& bytes) {
  return bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, " ?") == 0 &&
         bench::PlainText(bytes).find("What will it be") != std::string::npos;
}

// Reads up to and including the entrance's prompt.
bool ReadScreen(int fd, std::string& screen) {
  screen.clear();
  while (!EndsWithPrompt(screen)) {
    if (!ReadSome(fd, screen)) return false;
  }
  return true;
}

// rounds keys, each answered by a screen of size bytes; bytes per second,
// or 0 when an answer did not come whole.
double Exchange(int fd, int rounds, std::size_t size, bool checkPrompt) {
  std::string got;
  double t0 = bench::Now();
  for (int i = 0; i < rounds; ++i) {
    if (write(fd, "x", 1) != 1) return 0;
    got.clear();
    while (got.size() < size) {
      if (!ReadSome(fd, got)) return 0;
    }
    if (got.size() != size || (checkPrompt && !EndsWithPrompt(got))) return 0;
  }
  double seconds = bench::Now() - t0;
  return seconds > 0 ? static_cast<double>(size) * rounds / seconds : 0;
}

// keys sent at once (as fast as the line takes them, the answers read
// meanwhile), each answered by a screen of size bytes; bytes per second
// until the last answer is in, or 0 when one did not come.
double TypedAhead(int fd, int keys, std::size_t size, bool checkPrompt) {
  const std::string typed(static_cast<std::size_t>(keys), 'x');
  const std::size_t want = size * static_cast<std::size_t>(keys);
  std::size_t sent = 0, got = 0, prompts = 0;
  std::string tail;  // the end of what came, for a prompt split between reads
  char buf[65536];
  const double t0 = bench::Now();
  while (got < want) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < typed.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, kWaitLimitMs) != 1) return 0;
    if ((p.revents & POLLOUT) != 0) {
      ssize_t n = write(fd, typed.data() + sent, typed.size() - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if ((p.revents & (POLLIN | POLLHUP)) != 0) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return 0;
      got += static_cast<std::size_t>(n);
      if (checkPrompt) {
        tail.append(buf, static_cast<std::size_t>(n));
        for (std::size_t at = tail.find(" ?"); at != std::string::npos;
             at = tail.find(" ?", at + 2)) {
          ++prompts;
        }
        tail.erase(0, tail.size() > 1 ? tail.size() - 1 : 0);
      }
    }
  }
  const double seconds = bench::Now() - t0;
  if (got != want || (checkPrompt && prompts != static_cast<std::size_t>(keys))) return 0;
  return seconds > 0 ? static_cast<double>(want) / seconds : 0;
}

// The door's screen per key; size is set to the screen's bytes.
double DoorScreens(const std::string& build, Mode mode, int rounds, std::size_t& size) {
  Started s = Start(build, mode, {});
  double rate = 0;
  std::string screen;
  if (s.pid > 0 && ReadScreen(s.caller, screen)) {
    // The first redraw gives the size; the timed ones must match it.
    if (write(s.caller, "x", 1) == 1 && ReadScreen(s.caller, screen)) {
      size = screen.size();
      rate = Exchange(s.caller, rounds, size, true);
    }
  }
  if (rate == 0) {
    std::fprintf(stderr, "caller_bench (%s): the screens did not come: %s\n", ModeName(mode),
                 bench::ReadFile(s.dir + "/process.out").c_str());
  }
  Stop(s, true);
  return rate;
}

// The door's screens for keys typed ahead at the entrance.
double DoorTypedAhead(const std::string& build, Mode mode, int keys, std::size_t size) {
  Started s = Start(build, mode, {});
  double rate = 0;
  std::string screen;
  if (s.pid > 0 && ReadScreen(s.caller, screen)) rate = TypedAhead(s.caller, keys, size, true);
  if (rate == 0) {
    std::fprintf(stderr, "caller_bench (%s): the typed-ahead keys were not all answered: %s\n",
                 ModeName(mode), bench::ReadFile(s.dir + "/process.out").c_str());
  }
  Stop(s, true);
  return rate;
}

// The floor answering every key with size bytes, its caller's side run by
// measure (a rate, 0 when the answers did not come).
template <typename Measure>
double FloorRate(const std::string& build, std::size_t size, const char* failure, Measure measure) {
  Started s = Start(build, Mode::kFloor, {"answer", std::to_string(size)});
  double rate = s.pid > 0 ? measure(s.caller) : 0;
  if (rate == 0) std::fprintf(stderr, "caller_bench (floor): %s\n", failure);
  Stop(s);
  return rate;
}

double FloorTypedAhead(const std::string& build, int keys, std::size_t size) {
  return FloorRate(build, size, "typed-ahead keys not all answered",
                   [&](int fd) { return TypedAhead(fd, keys, size, false); });
}

double FloorScreens(const std::string& build, int rounds, std::size_t size) {
  return FloorRate(build, size, "no answers",
                   [&](int fd) { return Exchange(fd, rounds, size, false); });
}

// Median milliseconds from the start to the first byte at the caller, for
// the UART driver, the FOSSIL driver and the floor. The starts are taken in
// turns, one of each with the order turning, so that the machine's drift
// (a start's cost moves by half from one minute to the next here) reaches
// all three alike.
std::array<double, 3> FirstByteMs(const std::string& build, int starts) {
  const Mode modes[3] = {Mode::kUart, Mode::kFossil, Mode::kFloor};
  std::array<std::vector<double>, 3> ms;
  for (int i = 0; i < starts; ++i) {
    for (int k = 0; k < 3; ++k) {
      const int which = (i + k) % 3;
      double t0 = 0;
      Started s = Start(build, modes[which], {"first"}, &t0);
      pollfd p{s.caller, POLLIN, 0};
      if (s.pid > 0 && poll(&p, 1, kWaitLimitMs) == 1) {
        ms[which].push_back((bench::Now() - t0) * 1000);
      }
      Stop(s);
    }
  }
  std::array<double, 3> medians{};
  for (int k = 0; k < 3; ++k) {
    std::vector<double>& m = ms[k];
    if (m.size() != static_cast<std::size_t>(starts)) {
      std::fprintf(stderr, "caller_bench (%s): %zu of %d starts sent nothing\n", ModeName(modes[k]),
                   starts - m.size(), starts);
      continue;
    }
    std::sort(m.begin(), m.end());
    medians[k] = m[m.size() / 2];
  }
  return medians;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2000;
  int starts = 20;
  int typedAhead = 20000;
  bool raw = false;
  std::string build = bench::BuildDirectory();
  std::vector<int> numbers;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--raw") {
      raw = true;
    } else if (a == "--build" && i + 1 < argc) {
      build = argv[++i];
    } else if (a == "--typed-ahead" && i + 1 < argc) {
      typedAhead = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--screens-only" && i + 1 < argc) {
      std::string which = argv[++i];
      std::size_t size = 0;
      double rate = DoorScreens(build, which == "uart" ? Mode::kUart : Mode::kFossil,
                                numbers.empty() ? rounds : numbers[0], size);
      std::printf("screen_mb_per_s %s %.3f\n", which.c_str(), rate / 1e6);
      return rate > 0 ? 0 : 1;
    } else if (std::atoi(a.c_str()) > 0) {
      numbers.push_back(std::atoi(a.c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: caller_bench [rounds] [starts] [--build DIR] [--raw] "
                   "[--typed-ahead KEYS]\n");
      return 2;
    }
  }
  if (numbers.size() > 0) rounds = numbers[0];
  if (numbers.size() > 1) starts = numbers[1];
  signal(SIGPIPE, SIG_IGN);

  // The two drivers and the floor take their rounds in turns, a block (a
  // process) at a time, and each figure is its bytes over its seconds in
  // all: on a busy machine the floor's own rate moves by a third from one
  // run to the next, and a share taken from runs apart would show that.
  std::size_t uartSize = 0, fossilSize = 0;
  double bytes[3] = {}, seconds[3] = {};
  bool failed = false;
  const int blocks = std::max(1, std::min(rounds, kScreenBlocks));
  for (int b = 0; b < blocks && !failed; ++b) {
    const int n = rounds / blocks + (b < rounds % blocks ? 1 : 0);
    for (int k = 0; k < 3 && !failed; ++k) {
      const int which = (b + k) % 3;  // the order turns; the first block learns the size
      double rate = 0;
      std::size_t size = std::max(uartSize, fossilSize);
      if (which == 0) rate = DoorScreens(build, Mode::kUart, n, uartSize);
      if (which == 1) rate = DoorScreens(build, Mode::kFossil, n, fossilSize);
      if (which == 2) rate = size > 0 ? FloorScreens(build, n, size) : 0;
      if (which != 2) size = which == 0 ? uartSize : fossilSize;
      if (rate <= 0) {
        failed = true;
        break;
      }
      bytes[which] += static_cast<double>(size) * n;
      seconds[which] += static_cast<double>(size) * n / rate;
    }
  }
  auto rateOf = [&](int which) {
    return !failed && seconds[which] > 0 ? bytes[which] / seconds[which] : 0;
  };
  double uart = rateOf(0), fossil = rateOf(1), floor = rateOf(2);
  std::size_t size = std::max(uartSize, fossilSize);

  // The keys typed ahead, in turns as the screens are.
  double typedBytes[3] = {}, typedSeconds[3] = {};
  bool typedFailed = failed || size == 0;
  for (int b = 0; b < kTypedAheadBlocks && !typedFailed; ++b) {
    for (int k = 0; k < 3 && !typedFailed; ++k) {
      const int which = (b + k) % 3;
      double rate = which == 0   ? DoorTypedAhead(build, Mode::kUart, typedAhead, size)
                    : which == 1 ? DoorTypedAhead(build, Mode::kFossil, typedAhead, size)
                                 : FloorTypedAhead(build, typedAhead, size);
      if (rate <= 0) {
        typedFailed = true;
        break;
      }
      const double n = static_cast<double>(size) * typedAhead;
      typedBytes[which] += n;
      typedSeconds[which] += n / rate;
    }
  }
  auto typedRateOf = [&](int which) {
    return !typedFailed && typedSeconds[which] > 0 ? typedBytes[which] / typedSeconds[which] : 0;
  };
  const double typedUart = typedRateOf(0), typedFossil = typedRateOf(1),
               typedFloor = typedRateOf(2);
  const std::array<double, 3> first = FirstByteMs(build, starts);
  const double firstUart = first[0], firstFossil = first[1], firstFloor = first[2];
  bool ok = uart > 0 && fossil > 0 && floor > 0 && uartSize == fossilSize && firstUart > 0 &&
            firstFossil > 0 && firstFloor > 0 && typedUart > 0 && typedFossil > 0 && typedFloor > 0;
  if (raw) {
    std::printf("screen_bytes %zu\n", size);
    std::printf("screen_mb_per_s uart %.3f\n", uart / 1e6);
    std::printf("screen_mb_per_s fossil %.3f\n", fossil / 1e6);
    std::printf("screen_mb_per_s floor %.3f\n", floor / 1e6);
    std::printf("typed_ahead_keys %d\n", typedAhead);
    std::printf("typed_ahead_mb_per_s uart %.3f\n", typedUart / 1e6);
    std::printf("typed_ahead_mb_per_s fossil %.3f\n", typedFossil / 1e6);
    std::printf("typed_ahead_mb_per_s floor %.3f\n", typedFloor / 1e6);
    std::printf("first_byte_ms uart %.3f\n", firstUart);
    std::printf("first_byte_ms fossil %.3f\n", firstFossil);
    std::printf("first_byte_ms floor %.3f\n", firstFloor);
  } else {
    std::printf("| figure | UART driver | FOSSIL driver | floor |\n|---|---|---|---|\n");
    std::printf(
        "| a church screen (%zu bytes) redrawn per key | %.2f MB/s | %.2f MB/s | %.2f MB/s |\n",
        size, uart / 1e6, fossil / 1e6, floor / 1e6);
    std::printf(
        "| the same screens, %d keys typed ahead at once | %.2f MB/s | %.2f MB/s | %.2f MB/s |\n",
        typedAhead, typedUart / 1e6, typedFossil / 1e6, typedFloor / 1e6);
    std::printf(
        "| start to first byte at the caller (median of %d) | %.2f ms | %.2f ms | %.2f ms |\n",
        starts, firstUart, firstFossil, firstFloor);
  }
  return ok ? 0 : 1;
}
