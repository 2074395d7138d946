// Figures of the built door as a whole process on a socket pair
// (MCHURCH_COM1=fd:3), through each driver, each beside a floor program
// started the same way (line_floor) on the same kind of line:
//  - a church screen redrawn per key: the caller sends a key at the
//    entrance that is none of its choices, so the entrance is drawn again,
//    and reads the whole screen; bytes per second over the rounds. The
//    floor answers each key with as many bytes as the door's screen has,
//    in one write. Then again with the keys typed ahead: a block of keys
//    sent at once (as a caller holding a key or pasting sends them) and
//    the screens read as they come, bytes per second from the keys to the
//    last byte, the median of the blocks; the floor gets the same keys
//    the same way.
//  - start to first byte: from starting the process (fork and exec, as a
//    host starts a door: headless, the line as descriptor 3) to the first
//    byte readable at the caller's end; median of the starts.
//
// Run: build/bench/caller_bench [rounds] [starts] [--build DIR] [--raw]
//        [--typed-ahead KEYS]          (keys sent at once per block; 2000,
//                                        any number: every one is answered)
//        [--terminal] [--watcher]       (the doors with a local screen, a
//                                        pseudo-terminal read as it comes,
//                                        and with one watcher connected)
//        [--screens-only uart|fossil]   (one driver's screens, for a profiler;
//                                        typed ahead when --typed-ahead
//                                        comes before it)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "church/demo_files.h"
#include "door/drop_file.h"
#include "platform/watch_protocol.h"

namespace {

constexpr int kWaitLimitMs = 20000;
// The blocks the screen rounds of each column are taken in.
constexpr int kScreenBlocks = 5;
// The blocks of keys typed ahead for each column: more of them, as a block
// is short and its rate, the floor's above all, moves with where the
// scheduler puts the two ends; the figure is the median block's.
constexpr int kTypedBlocks = 15;
// How long the line stays quiet before the typed-ahead answers count as
// all in (a key the door never saw is answered by nothing).
constexpr int kQuietMs = 1000;

enum class Mode { kUart, kFossil, kFloor };

// The doors run with a local screen (a pseudo-terminal) and with one
// watcher connected, when asked; both are read as they come, by a thread
// of their own, and what they receive is thrown away.
bool gTerminal = false;
bool gWatcher = false;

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
  int terminal = -1;  // the local screen's other side
  int watcher = -1;
  std::atomic<bool> stop{false};
  std::thread reader;  // reads the terminal and the watcher
};

// A watcher of the door's node 1 in watchDir, once its socket is there.
int ConnectWatcher(const std::string& watchDir) {
  const std::string path = watchDir + "/node-1.sock";
  for (double end = bench::Now() + 5; bench::Now() < end; usleep(10000)) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char hello = static_cast<char>(platform::watch::kHelloWatch);
      if (send(fd, &hello, 1, MSG_NOSIGNAL) == 1) return fd;
    }
    close(fd);
  }
  return -1;
}

// Reads the terminal and the watcher (those there are) until told to stop.
void ReadSideLines(Started* s) {
  char buf[65536];
  while (!s->stop.load()) {
    pollfd p[2] = {{s->terminal, POLLIN, 0}, {s->watcher, POLLIN, 0}};
    if (poll(p, 2, 50) <= 0) continue;
    for (const pollfd& q : p) {
      if (q.fd >= 0 && (q.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (read(q.fd, buf, sizeof buf) <= 0) return;
      }
    }
  }
}

void Start(Started& s, const std::string& build, Mode mode,
           const std::vector<std::string>& floorArgs, double* startedAt = nullptr) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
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
    if (gWatcher) env.emplace_back("MCHURCH_WATCH", s.dir + "/watch");
  }
  if (startedAt != nullptr) *startedAt = bench::Now();
  if (mode != Mode::kFloor && gTerminal) {
    s.pid = bench::SpawnOnTerminal(argv, s.dir, env, s.terminal, sv[1]);
  } else {
    s.pid = bench::Spawn(argv, s.dir, s.dir + "/process.out", env, sv[1]);
  }
  close(sv[1]);
  s.caller = sv[0];
  if (s.pid > 0 && mode != Mode::kFloor && gWatcher) s.watcher = ConnectWatcher(s.dir + "/watch");
  if (s.terminal >= 0 || s.watcher >= 0) s.reader = std::thread(ReadSideLines, &s);
}

// Ends the process: at once, or (gently) by hanging up and giving it a
// few seconds to end on its own first, as a profiler needs.
void Stop(Started& s, bool gently = false) {
  if (s.caller >= 0) close(s.caller);
  if (s.reader.joinable()) {
    s.stop.store(true);
    s.reader.join();
  }
  if (s.watcher >= 0) close(s.watcher);
  if (s.pid > 0) {
    int status = 0;
    double end = bench::Now() + 5;
    while (gently && waitpid(s.pid, &status, WNOHANG) == 0 && bench::Now() < end) usleep(10000);
    if (!gently || bench::Now() >= end) {
      kill(s.pid, SIGKILL);
      waitpid(s.pid, &status, 0);
    }
  }
  if (s.terminal >= 0) close(s.terminal);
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

// keys sent at once, as fast as the line takes them (a paste larger than
// the socket's buffer waits in the caller's write while the answers are
// read), each to be answered by a screen of size bytes; the bytes that came
// over the seconds from the first key to the last of them (0 when nothing
// came or the answers do not end as a screen does). answered is set to the
// whole screens' worth of bytes that came.
double TypedAhead(int fd, int keys, std::size_t size, bool checkPrompt, long& answered) {
  const std::string typed(static_cast<std::size_t>(keys), 'x');
  std::string got;
  std::size_t sent = 0;
  answered = 0;
  double t0 = bench::Now(), last = t0;
  const long all = static_cast<long>(keys) * static_cast<long>(size);
  char buf[65536];
  while (answered < all) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < typed.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, kQuietMs) != 1) break;
    if ((p.revents & POLLOUT) != 0) {
      ssize_t n = write(fd, typed.data() + sent, typed.size() - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    last = bench::Now();
    // Only the tail is kept: the prompt check needs the last screen.
    got.append(buf, static_cast<std::size_t>(n));
    answered += n;
    if (got.size() > 2 * size) got.erase(0, got.size() - 2 * size);
  }
  const long bytes = answered;
  answered /= static_cast<long>(size);
  if (bytes == 0 || bytes % static_cast<long>(size) != 0 || (checkPrompt && !EndsWithPrompt(got))) {
    return 0;
  }
  return last > t0 ? static_cast<double>(bytes) / (last - t0) : 0;
}

// The door's screen per key, or (typed > 0) typed keys sent at once; size
// is set to the screen's bytes, answered to the screens that came.
double DoorScreens(const std::string& build, Mode mode, int rounds, std::size_t& size,
                   int typed = 0, long* answered = nullptr) {
  Started s;
  Start(s, build, mode, {});
  double rate = 0;
  std::string screen;
  if (s.pid > 0 && ReadScreen(s.caller, screen)) {
    // The first redraw gives the size; the timed ones must match it.
    if (write(s.caller, "x", 1) == 1 && ReadScreen(s.caller, screen)) {
      size = screen.size();
      long got = 0;
      rate = typed > 0 ? TypedAhead(s.caller, typed, size, true, got)
                       : Exchange(s.caller, rounds, size, true);
      if (answered != nullptr) *answered = got;
    }
  }
  if (rate == 0) {
    std::fprintf(stderr, "caller_bench (%s): the screens did not come: %s\n", ModeName(mode),
                 bench::ReadFile(s.dir + "/process.out").c_str());
  }
  Stop(s, true);
  return rate;
}

double FloorScreens(const std::string& build, int rounds, std::size_t size, int typed = 0,
                    long* answered = nullptr) {
  Started s;
  Start(s, build, Mode::kFloor, {"answer", std::to_string(size)});
  long got = 0;
  double rate = s.pid <= 0  ? 0
                : typed > 0 ? TypedAhead(s.caller, typed, size, false, got)
                            : Exchange(s.caller, rounds, size, false);
  if (answered != nullptr) *answered = got;
  if (rate == 0) std::fprintf(stderr, "caller_bench (floor): no answers\n");
  Stop(s);
  return rate;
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
      Started s;
      Start(s, build, modes[which], {"first"}, &t0);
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
  int typed = 2000;
  bool raw = false;
  bool typedGiven = false;
  std::string build = bench::BuildDirectory();
  std::vector<int> numbers;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--raw") {
      raw = true;
    } else if (a == "--build" && i + 1 < argc) {
      build = argv[++i];
    } else if (a == "--terminal") {
      gTerminal = true;
    } else if (a == "--watcher") {
      gWatcher = true;
    } else if (a == "--typed-ahead" && i + 1 < argc) {
      typed = std::atoi(argv[++i]);
      typedGiven = true;
    } else if (a == "--screens-only" && i + 1 < argc) {
      std::string which = argv[++i];
      std::size_t size = 0;
      long answered = 0;
      double rate = DoorScreens(build, which == "uart" ? Mode::kUart : Mode::kFossil,
                                numbers.empty() ? rounds : numbers[0], size, typedGiven ? typed : 0,
                                &answered);
      std::printf("screen_mb_per_s %s %.3f\n", which.c_str(), rate / 1e6);
      if (typedGiven) std::printf("typed_screens %s %ld of %d\n", which.c_str(), answered, typed);
      return rate > 0 ? 0 : 1;
    } else if (std::atoi(a.c_str()) > 0) {
      numbers.push_back(std::atoi(a.c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: caller_bench [rounds] [starts] [--build DIR] [--raw] "
                   "[--typed-ahead KEYS] [--terminal] [--watcher] [--screens-only uart|fossil]\n");
      return 2;
    }
  }
  if (numbers.size() > 0) rounds = numbers[0];
  if (numbers.size() > 1) starts = numbers[1];
  if (typed <= 0) typed = 2000;
  signal(SIGPIPE, SIG_IGN);

  // The two drivers and the floor take their rounds in turns, a block (a
  // process) at a time, and each figure is its bytes over its seconds in
  // all: on a busy machine the floor's own rate moves by a third from one
  // run to the next, and a share taken from runs apart would show that.
  // Once a key at a time (each screen read whole before the next key), once
  // with typedKeys keys typed ahead in each block.
  std::size_t uartSize = 0, fossilSize = 0;
  bool failed = false;
  struct Turns {
    double rate[3] = {};
    long answered[3] = {};  // typed ahead: the screens that came
    int keys = 0;           // typed ahead: the keys sent to each column
  };
  auto takeTurns = [&](int typedKeys) {
    Turns t;
    double bytes[3] = {}, seconds[3] = {};
    std::vector<double> blockRates[3];
    const int blocks = typedKeys > 0 ? kTypedBlocks : std::max(1, std::min(rounds, kScreenBlocks));
    for (int b = 0; b < blocks && !failed; ++b) {
      const int n = typedKeys > 0 ? typedKeys : rounds / blocks + (b < rounds % blocks ? 1 : 0);
      for (int k = 0; k < 3 && !failed; ++k) {
        const int which = (b + k) % 3;  // the order turns; the first block learns the size
        double rate = 0;
        long answered = 0;
        std::size_t size = std::max(uartSize, fossilSize);
        if (which == 0) rate = DoorScreens(build, Mode::kUart, n, uartSize, typedKeys, &answered);
        if (which == 1) {
          rate = DoorScreens(build, Mode::kFossil, n, fossilSize, typedKeys, &answered);
        }
        if (which == 2) rate = size > 0 ? FloorScreens(build, n, size, typedKeys, &answered) : 0;
        if (which != 2) size = which == 0 ? uartSize : fossilSize;
        if (rate <= 0) {
          failed = true;
          break;
        }
        const double got = typedKeys > 0 ? static_cast<double>(answered) : n;
        bytes[which] += static_cast<double>(size) * got;
        seconds[which] += static_cast<double>(size) * got / rate;
        blockRates[which].push_back(rate);
        t.answered[which] += answered;
      }
      t.keys += typedKeys;
    }
    for (int which = 0; which < 3; ++which) {
      t.rate[which] = !failed && seconds[which] > 0 ? bytes[which] / seconds[which] : 0;
      // Typed ahead, a block is short and the floor's above all moves
      // with where the scheduler puts the two ends: the median block.
      std::vector<double>& r = blockRates[which];
      if (typedKeys > 0 && !failed && !r.empty()) {
        std::sort(r.begin(), r.end());
        t.rate[which] = r[r.size() / 2];
      }
    }
    return t;
  };
  const Turns perKey = takeTurns(0);
  const Turns ahead = takeTurns(typed);
  double uart = perKey.rate[0], fossil = perKey.rate[1], floor = perKey.rate[2];
  std::size_t size = std::max(uartSize, fossilSize);
  const std::array<double, 3> first = FirstByteMs(build, starts);
  const double firstUart = first[0], firstFossil = first[1], firstFloor = first[2];
  bool ok = uart > 0 && fossil > 0 && floor > 0 && ahead.rate[0] > 0 && ahead.rate[1] > 0 &&
            ahead.rate[2] > 0 && uartSize == fossilSize && firstUart > 0 && firstFossil > 0 &&
            firstFloor > 0;
  if (raw) {
    std::printf("screen_bytes %zu\n", size);
    std::printf("screen_mb_per_s uart %.3f\n", uart / 1e6);
    std::printf("screen_mb_per_s fossil %.3f\n", fossil / 1e6);
    std::printf("screen_mb_per_s floor %.3f\n", floor / 1e6);
    std::printf("typed_keys %d\n", typed);
    for (int which = 0; which < 3; ++which) {
      const char* name = ModeName(static_cast<Mode>(which));
      std::printf("typed_screen_mb_per_s %s %.3f\n", name, ahead.rate[which] / 1e6);
      std::printf(
          "typed_answered_percent %s %.2f\n", name,
          ahead.keys > 0 ? 100.0 * static_cast<double>(ahead.answered[which]) / ahead.keys : 0);
    }
    std::printf("first_byte_ms uart %.3f\n", firstUart);
    std::printf("first_byte_ms fossil %.3f\n", firstFossil);
    std::printf("first_byte_ms floor %.3f\n", firstFloor);
  } else {
    std::printf("| figure | UART driver | FOSSIL driver | floor |\n|---|---|---|---|\n");
    std::printf(
        "| a church screen (%zu bytes) redrawn per key | %.2f MB/s | %.2f MB/s | %.2f MB/s |\n",
        size, uart / 1e6, fossil / 1e6, floor / 1e6);
    std::printf(
        "| the same, %d keys typed ahead (screens answered) | %.2f MB/s (%ld) | %.2f MB/s (%ld) | "
        "%.2f MB/s (%ld) |\n",
        ahead.keys, ahead.rate[0] / 1e6, ahead.answered[0], ahead.rate[1] / 1e6, ahead.answered[1],
        ahead.rate[2] / 1e6, ahead.answered[2]);
    std::printf(
        "| start to first byte at the caller (median of %d) | %.2f ms | %.2f ms | %.2f ms |\n",
        starts, firstUart, firstFossil, firstFloor);
  }
  return ok ? 0 : 1;
}
