// Figures for the door's waits on a line, for each driver, with the built
// door as a process on a terminal of its own and its caller on the other
// end of a socket pair (MCHURCH_COM1=fd:3):
//  - a caller who stops reading: the CPU the door uses once its output has
//    filled the line (the door waiting for room), and the time from the
//    sysop's F10 to the door's end in that state;
//  - ",pace": the bytes a second a caller receives in steady output at 300,
//    9600 and 115200 baud, the slowest and the fastest 2 s, as a share of
//    the line's speed.
//
// Run: build/bench/line_waits_bench [seconds] [--raw]
//   seconds: how long the stalled door's CPU, and each paced line, are
//   measured (4 by default).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "church/demo_files.h"
#include "door/drop_file.h"

namespace {

constexpr double kWaitLimitSeconds = 20;

// A demo game directory whose drop file puts the caller on COM1.
std::string MakeDir(bool fossil) {
  char tmpl[] = "/tmp/mchurch-waits-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return {};
  std::string dir = tmpl;
  church::WriteDemoDirectory(dir, church::DemoOptions{}, church::DemoPlayers());
  door::DropInfo info = door::ParseDropFile(bench::ReadFile(dir + "/INFO.1"));
  info.commPort = 1;
  info.useFossil = fossil;
  bench::WriteFile(dir + "/INFO.1", door::FormatDropFile(info));
  return dir;
}

std::int64_t CpuNs(pid_t pid) {
  std::string stat = bench::ReadFile("/proc/" + std::to_string(pid) + "/schedstat");
  return std::atoll(stat.c_str());
}

// Reads and drops what the door draws on its terminal, so that the
// terminal never holds the door up.
class TerminalSink {
 public:
  explicit TerminalSink(int master) : master_(master), thread_([this] { Run(); }) {}
  ~TerminalSink() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    char buf[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0 && read(master_, buf, sizeof buf) <= 0) return;
    }
  }
  int master_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads from fd until text has come (or the time limit); false if not.
bool ReadUntil(int fd, const std::string& text) {
  std::string got;
  double end = bench::Now() + kWaitLimitSeconds;
  char buf[4096];
  while (got.find(text) == std::string::npos && bench::Now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.find(text) != std::string::npos;
}

void Finish(pid_t pid, int master, const std::string& dir) {
  kill(pid, SIGKILL);  // only if it has not ended
  waitpid(pid, nullptr, 0);
  close(master);
  std::filesystem::remove_all(dir);
}

struct Stall {
  double cpuPercent = -1;
  double f10Ms = -1;
};

Stall RunStall(const std::string& build, bool fossil, double seconds) {
  Stall s;
  std::string dir = MakeDir(fossil);
  int sv[2];
  if (dir.empty() || socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return s;
  int small = 4096;  // the line fills within kilobytes
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  int master = -1;
  pid_t pid = bench::SpawnOnTerminal({build + "/mchurch", "1", dir}, dir,
                                     {{"MCHURCH_COM1", "fd:3"}}, master, sv[0]);
  close(sv[0]);
  if (pid < 0) return s;
  {
    TerminalSink sink(master);
    // Hundreds of entrance screens asked for, none of them read.
    if (ReadUntil(sv[1], "What will it be") &&
        write(sv[1], std::string(400, 'x').data(), 400) == 400) {
      // Answering the keys takes the processor until the line is full.
      for (int i = 0; i < 40; ++i) {
        std::int64_t a = CpuNs(pid);
        usleep(500000);
        if (CpuNs(pid) - a < 5000000) break;
      }
      std::int64_t cpu0 = CpuNs(pid);
      double t0 = bench::Now();
      usleep(static_cast<useconds_t>(seconds * 1e6));
      s.cpuPercent = 100.0 * static_cast<double>(CpuNs(pid) - cpu0) / 1e9 / (bench::Now() - t0);
      double f10 = bench::Now();
      if (write(master, "\x1b[21~", 5) == 5) {
        int status = 0;
        double end = f10 + kWaitLimitSeconds;
        while (waitpid(pid, &status, WNOHANG) == 0 && bench::Now() < end) usleep(1000);
        if (bench::Now() < end) s.f10Ms = (bench::Now() - f10) * 1000.0;
      }
    }
  }
  close(sv[1]);
  Finish(pid, master, dir);
  return s;
}

struct Pace {
  double lowPercent = -1;
  double highPercent = -1;
};

Pace RunPace(const std::string& build, bool fossil, int baud, double seconds) {
  Pace p;
  std::string dir = MakeDir(fossil);
  int sv[2];
  if (dir.empty() || socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return p;
  int master = -1;
  pid_t pid = bench::SpawnOnTerminal({build + "/mchurch", "1", dir}, dir,
                                     {{"MCHURCH_COM1", "fd:3,pace,baud=" + std::to_string(baud)}},
                                     master, sv[0]);
  close(sv[0]);
  if (pid < 0) return p;
  {
    TerminalSink sink(master);
    // Keys typed ahead: the entrance drawn again for each (some 700 bytes),
    // enough to keep the line busy for twice the time measured. The
    // measuring starts a second after the first byte, past the start-up
    // box's half-second pause, where a fast line runs dry.
    const double rate = baud / 10.0;  // bytes a second at 8N1
    const double settle = 1.0;
    std::size_t keys = static_cast<std::size_t>(rate * (seconds + settle) * 2 / 700) + 2;
    if (write(sv[1], std::string(keys, 'x').data(), keys) == static_cast<ssize_t>(keys)) {
      std::vector<std::pair<double, std::size_t>> chunks;
      char buf[4096];
      double first = -1;
      double end = bench::Now() + kWaitLimitSeconds;
      while (bench::Now() < end && (first < 0 || bench::Now() < first + settle + seconds)) {
        pollfd pfd{sv[1], POLLIN, 0};
        if (poll(&pfd, 1, 5) <= 0) continue;
        ssize_t n = read(sv[1], buf, sizeof buf);
        if (n <= 0) break;
        double t = bench::Now();
        if (first < 0) first = t;
        chunks.emplace_back(t, static_cast<std::size_t>(n));
      }
      double low = -1, high = -1;
      double from = first + settle;
      for (double t = from; first >= 0 && t + 2.0 <= from + seconds + 1e-9; t += 0.1) {
        std::size_t n = 0;
        for (const auto& c : chunks) {
          if (c.first >= t && c.first < t + 2.0) n += c.second;
        }
        double r = static_cast<double>(n) / 2.0;
        if (low < 0 || r < low) low = r;
        high = std::max(high, r);
      }
      if (low >= 0) {
        p.lowPercent = 100.0 * low / rate;
        p.highPercent = 100.0 * high / rate;
      }
    }
  }
  close(sv[1]);  // the caller hangs up
  Finish(pid, master, dir);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  bool raw = false;
  double seconds = 4;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--raw") {
      raw = true;
    } else {
      seconds = std::max(2.0, std::atof(a.c_str()));
    }
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string build = bench::BuildDirectory();
  const int speeds[] = {300, 9600, 115200};
  struct Column {
    const char* name;
    bool fossil;
    Stall stall;
    Pace pace[3];
  } columns[] = {{"uart", false, {}, {}}, {"fossil", true, {}, {}}};
  for (Column& c : columns) {
    c.stall = RunStall(build, c.fossil, seconds);
    for (int i = 0; i < 3; ++i) c.pace[i] = RunPace(build, c.fossil, speeds[i], seconds);
  }
  if (raw) {
    for (const Column& c : columns) {
      std::printf("stall_cpu_percent %s %.4f\n", c.name, c.stall.cpuPercent);
      std::printf("stall_f10_ms %s %.0f\n", c.name, c.stall.f10Ms);
      for (int i = 0; i < 3; ++i) {
        std::printf("pace_low_percent_%d %s %.1f\n", speeds[i], c.name, c.pace[i].lowPercent);
        std::printf("pace_high_percent_%d %s %.1f\n", speeds[i], c.name, c.pace[i].highPercent);
      }
    }
    return 0;
  }
  std::printf("| figure | UART driver | FOSSIL driver | target |\n");
  std::printf("|---|---|---|---|\n");
  std::printf(
      "| CPU of a door whose caller stopped reading | %.3f%% | %.3f%% | < 0.1%% of a core |\n",
      columns[0].stall.cpuPercent, columns[1].stall.cpuPercent);
  std::printf("| F10 to the door's end, caller not reading | %.0f ms | %.0f ms | |\n",
              columns[0].stall.f10Ms, columns[1].stall.f10Ms);
  for (int i = 0; i < 3; ++i) {
    std::printf(
        "| `,pace` at %d baud, slowest and fastest 2 s | %.1f-%.1f%% | %.1f-%.1f%% | "
        "within 10%% |\n",
        speeds[i], columns[0].pace[i].lowPercent, columns[0].pace[i].highPercent,
        columns[1].pace[i].lowPercent, columns[1].pace[i].highPercent);
  }
  return 0;
}
