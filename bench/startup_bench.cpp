// The built door as a host game starts it, at the local keyboard and
// through each driver: the time from starting the process to the entrance's
// prompt reaching the caller (or the sysop's terminal),
// less the 500 ms the start-up banner waits on purpose; and the peak memory
// (largest resident set) of a door doing a whole visit: entering, a gift,
// a candle and a prayer, leaving.
//
// The bench is the caller: it listens on 127.0.0.1 and starts mchurch with
// MCHURCH_COM1=tcp:127.0.0.1:PORT, headless, in a fresh demo directory for
// each run. For a local visit it is the sysop instead, on the other side of
// a pseudo-terminal that is the door's terminal.
//
// Run: build/bench/startup_bench [runs] [--build DIR] [--raw]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "church/demo_files.h"
#include "door/drop_file.h"

namespace {

constexpr double kBannerWaitSeconds = 0.5;
constexpr double kWaitLimitSeconds = 20;

struct Run {
  bool ok = false;
  double startupSeconds = 0;  // to the entrance's prompt, less the banner's wait
  long maxRssKb = 0;
  std::string error;
};

// The caller's side of the line, on the accepted socket.
class Line {
 public:
  explicit Line(int fd) : fd_(fd) {}
  ~Line() { close(fd_); }
  // Reads until text arrives (since the last wait); false on a hang-up or
  // after the wait limit.
  bool WaitFor(const std::string& text) {
    double end = bench::Now() + kWaitLimitSeconds;
    for (;;) {
      std::size_t at = bench::PlainText(received_).find(text);
      if (at != std::string::npos) {
        received_.clear();
        return true;
      }
      if (bench::Now() > end || !ReadSome(100)) return false;
    }
  }
  bool Send(const std::string& bytes) {
    return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  void Drain() {
    double end = bench::Now() + kWaitLimitSeconds;
    while (bench::Now() < end && ReadSome(100)) {
    }
  }

 private:
  bool ReadSome(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string received_;
};

enum class Mode { kLocal, kUart, kFossil };

Run OneRun(const std::string& build, Mode mode, std::uint64_t seed) {
  Run run;
  char tmpl[] = "/tmp/mchurch-startup-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return run;
  std::string dir = tmpl;
  std::vector<church::DemoPlayer> players = church::DemoPlayers();
  church::WriteDemoDirectory(dir, church::DemoOptions{}, players);
  door::DropInfo info = door::ParseDropFile(bench::ReadFile(dir + "/INFO.1"));
  if (mode != Mode::kLocal) {
    info.commPort = 1;
    info.baudRate = 38400;
  }
  info.useFossil = mode == Mode::kFossil;
  bench::WriteFile(dir + "/INFO.1", door::FormatDropFile(info));

  const std::string seedText = std::to_string(seed);
  double t0 = 0;
  pid_t door = -1;
  int fd = -1;
  if (mode == Mode::kLocal) {
    t0 = bench::Now();
    door = bench::SpawnOnTerminal({build + "/mchurch", "1", dir}, dir,
                                  {{"TERM", "xterm-256color"}, {"MCHURCH_SEED", seedText}}, fd);
  } else {
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      run.error = "cannot listen";
      close(ls);
      return run;
    }
    std::string lineSpec = "tcp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    t0 = bench::Now();
    door = bench::Spawn({build + "/mchurch", "1", dir}, dir, dir + "/door.out",
                        {{"MCHURCH_COM1", lineSpec}, {"MCHURCH_SEED", seedText}});
    pollfd lp{ls, POLLIN, 0};
    if (poll(&lp, 1, static_cast<int>(kWaitLimitSeconds * 1000)) > 0) {
      fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      int one = 1;
      if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    close(ls);
  }
  bool visited = false;
  if (door > 0 && fd >= 0) {
    Line line(fd);
    if (line.WaitFor("What will it be")) {
      run.startupSeconds = bench::Now() - t0 - kBannerWaitSeconds;
      visited = line.Send("E") && line.WaitFor("What will it be") && line.Send("G") &&
                line.WaitFor("I'll give...") && line.Send("250\r") && line.WaitFor("Thank you.") &&
                line.Send("x") && line.WaitFor("What will it be") && line.Send("L") &&
                line.WaitFor("What will it be") && line.Send("L") &&
                line.WaitFor("What will it be") && line.Send("2\r") &&
                line.WaitFor("Defense points.") && line.Send("x") &&
                line.WaitFor("What will it be") && line.Send("T") &&
                line.WaitFor("Back to town you go!!") && line.Send("x");
      line.Drain();
    }
  }
  int status = 0;
  rusage ru{};
  double end = bench::Now() + kWaitLimitSeconds;
  while (door > 0 && wait4(door, &status, WNOHANG, &ru) == 0) {
    if (bench::Now() > end) {
      kill(door, SIGKILL);
      wait4(door, &status, 0, &ru);
      break;
    }
    usleep(2000);
  }
  run.maxRssKb = ru.ru_maxrss;
  if (!visited) {
    run.error = "the visit did not go as scripted: " + bench::ReadFile(dir + "/door.out");
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.error = "the door did not end with 0: " + bench::ReadFile(dir + "/door.out");
  } else {
    run.ok = true;
  }
  std::filesystem::remove_all(dir);
  return run;
}

struct Figures {
  double medianMs = 0, maxMs = 0;
  long maxRssKb = 0;
  int failed = 0;
};

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kLocal: return "local";
    case Mode::kUart: return "uart";
    case Mode::kFossil: return "fossil";
  }
  return "";
}

Figures RunMode(const std::string& build, Mode mode, int runs, std::uint64_t seed) {
  Figures f;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    Run r = OneRun(build, mode, seed);
    if (!r.ok) {
      std::fprintf(stderr, "startup_bench (%s): %s\n", ModeName(mode), r.error.c_str());
      ++f.failed;
      continue;
    }
    ms.push_back(r.startupSeconds * 1000);
    f.maxRssKb = std::max(f.maxRssKb, r.maxRssKb);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    f.medianMs = ms[ms.size() / 2];
    f.maxMs = ms.back();
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  bool raw = false;
  std::string build = bench::BuildDirectory();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--raw") {
      raw = true;
    } else if (a == "--build" && i + 1 < argc) {
      build = argv[++i];
    } else if (std::atoi(a.c_str()) > 0) {
      runs = std::atoi(a.c_str());
    } else {
      std::fprintf(stderr, "usage: startup_bench [runs] [--build DIR] [--raw]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  // The visit's draws: the hall's for G, L and T, the prayer's after L.
  std::uint64_t seed = bench::SeedWithoutTheOrc(1, {40, 40, 1080, 40});
  const Mode modes[] = {Mode::kLocal, Mode::kUart, Mode::kFossil};
  Figures figures[3];
  int failed = 0;
  for (int m = 0; m < 3; ++m) {
    figures[m] = RunMode(build, modes[m], runs, seed);
    failed += figures[m].failed;
  }
  if (raw) {
    for (int m = 0; m < 3; ++m) {
      const char* name = ModeName(modes[m]);
      std::printf("startup_median_ms %s %.2f\n", name, figures[m].medianMs);
      std::printf("startup_max_ms %s %.2f\n", name, figures[m].maxMs);
      std::printf("peak_rss_kb %s %ld\n", name, figures[m].maxRssKb);
    }
  } else {
    const Figures &local = figures[0], &uart = figures[1], &fossil = figures[2];
    std::printf(
        "| figure | local | UART driver | FOSSIL driver | target |\n|---|---|---|---|---|\n");
    std::printf(
        "| start-up to the entrance, beyond the banner's 500 ms (median of %d) | %.1f ms "
        "| %.1f ms | %.1f ms | < 20 ms |\n",
        runs, local.medianMs, uart.medianMs, fossil.medianMs);
    std::printf("| the same, slowest run | %.1f ms | %.1f ms | %.1f ms | |\n", local.maxMs,
                uart.maxMs, fossil.maxMs);
    std::printf(
        "| peak memory of a door doing a visit (largest resident set) | %.1f MB | %.1f MB "
        "| %.1f MB | < 8 MB |\n",
        static_cast<double>(local.maxRssKb) / 1024, static_cast<double>(uart.maxRssKb) / 1024,
        static_cast<double>(fossil.maxRssKb) / 1024);
  }
  return failed == 0 ? 0 : 1;
}
