// What the sysop's watch costs an idle door: the built mchurch, headless,
// a local visit waiting at the entrance, measured for a while in four
// cases: the watch off (no MCHURCH_WATCH), the watch on with nobody
// watching, one watcher and two watchers connected and reading. For each:
// the CPU the door used (the scheduler's own count from /proc/<pid>/sched)
// and its wake-ups (voluntary context switches from /proc/<pid>/status:
// the sleeps that ended, preemptions not counted), both per second; with
// watchers also the frames and bytes the first received. Then what the
// watch program itself costs while nothing happens, with four such doors:
// mchurch-watch --web (no page open) and the terminal's following list (on
// a pseudo-terminal), each measured the same way, with the four doors'
// wake-ups meanwhile.
//
// Run: build/bench/watch_bench [seconds] [--raw]
// --raw prints the figures as "name case value" lines for bench/figures.sh.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "platform/watch_protocol.h"

namespace {

using bench::Now;
using bench::ReadFile;

double ProcessCpuMs(pid_t pid) {
  std::string sched = ReadFile("/proc/" + std::to_string(pid) + "/sched");
  std::size_t at = sched.find("se.sum_exec_runtime");
  if (at == std::string::npos) return -1;
  at = sched.find(':', at);
  return std::atof(sched.c_str() + at + 1);
}

int ConnectWatcher(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  char hello = static_cast<char>(platform::watch::kHelloWatch);
  if (send(fd, &hello, 1, MSG_NOSIGNAL) != 1) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Figures {
  double cpuPercent = 0;
  double wakeupsPerSecond = 0;
  double framesPerSecond = 0;
  double bytesPerSecond = 0;
  bool ok = false;
};

// One case: a door of its own in a fresh demo directory.
Figures Measure(const std::string& build, const std::string& work, const char* name, bool watch,
                int watchers, double seconds) {
  Figures f;
  std::string dir = work + "/" + name;
  std::string watchDir = work + "/" + name + "-watch";
  pid_t demo = bench::Spawn({build + "/make_demo", dir}, work, work + "/make_demo.out", {});
  int status = 0;
  waitpid(demo, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return f;
  std::vector<std::pair<std::string, std::string>> env;
  if (watch) env.emplace_back("MCHURCH_WATCH", watchDir);
  pid_t door = bench::Spawn({build + "/mchurch", "1", dir}, dir, dir + "/door.out", env);
  // The entrance comes after the start-up box's half second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int fd = -1, second = -1;
  if (watchers > 0) {
    fd = ConnectWatcher(watchDir + "/node-1.sock");
    if (watchers > 1) second = ConnectWatcher(watchDir + "/node-1.sock");
    if (fd < 0 || (watchers > 1 && second < 0)) {
      kill(door, SIGTERM);
      waitpid(door, nullptr, 0);
      return f;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the whole screen
  }
  // The second watcher reads too, so that it is never dropped as stalled.
  auto readSecond = [&] {
    char sink[65536];
    while (second >= 0 && recv(second, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  };
  platform::watch::Reader reader;
  long frames = 0, bytes = 0;
  auto readWatcher = [&](int timeoutMs) {
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
      return;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    bytes += n;
    reader.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
    if (reader.TakeScreenChanged()) ++frames;
  };
  readWatcher(0);
  frames = bytes = 0;
  double cpu0 = ProcessCpuMs(door), t0 = Now();
  long sw0 = bench::Wakeups(door);
  while (Now() - t0 < seconds) {
    readWatcher(100);
    readSecond();
  }
  double cpu = ProcessCpuMs(door) - cpu0, wall = Now() - t0;
  long sw = bench::Wakeups(door) - sw0;
  f.ok = cpu0 >= 0 && kill(door, 0) == 0;
  f.cpuPercent = 100.0 * cpu / 1000.0 / wall;
  f.wakeupsPerSecond = static_cast<double>(sw) / wall;
  f.framesPerSecond = static_cast<double>(frames) / wall;
  f.bytesPerSecond = static_cast<double>(bytes) / wall;
  if (fd >= 0) close(fd);
  if (second >= 0) close(second);
  kill(door, SIGTERM);
  waitpid(door, &status, 0);
  f.ok = f.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (watch && std::filesystem::exists(watchDir + "/node-1.sock")) f.ok = false;
  return f;
}

struct ToolFigures {
  double cpuPercent = 0;
  double wakeupsPerSecond = 0;
  double doorWakeupsPerSecond = 0;  // each of the four doors, on average
  bool ok = false;
};

// mchurch-watch (the arguments given) beside four idle doors, while nothing
// happens; onTerminal: on a pseudo-terminal, its output read and dropped.
ToolFigures MeasureTool(const std::string& build, const std::string& work, const char* name,
                        const std::vector<std::string>& args, bool onTerminal, double seconds) {
  ToolFigures f;
  std::string base = work + "/" + name;
  std::string watchDir = base + "-watch";
  std::filesystem::create_directories(base);
  std::vector<pid_t> doors;
  for (int node = 1; node <= 4; ++node) {
    std::string dir = base + "/node" + std::to_string(node);
    pid_t demo = bench::Spawn({build + "/make_demo", dir, "--node", std::to_string(node)}, work,
                              work + "/make_demo.out", {});
    int status = 0;
    waitpid(demo, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return f;
    doors.push_back(bench::Spawn({build + "/mchurch", std::to_string(node), dir}, dir,
                                 dir + "/door.out", {{"MCHURCH_WATCH", watchDir}}));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::vector<std::string> argv = {build + "/mchurch-watch"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(watchDir);
  int master = -1;
  pid_t tool = onTerminal ? bench::SpawnOnTerminal(argv, work, {{"TERM", "xterm"}}, master)
                          : bench::Spawn(argv, work, base + "-tool.out", {});
  auto drain = [&](int ms) {
    if (master < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return;
    }
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, ms) > 0) {
      char sink[65536];
      ssize_t n = read(master, sink, sizeof sink);
      (void)n;
    }
  };
  double start = Now();
  while (Now() - start < 2.0) drain(100);  // its first look at the nodes
  double cpu0 = ProcessCpuMs(tool), t0 = Now();
  long sw0 = bench::Wakeups(tool);
  std::vector<long> doorSw0;
  for (pid_t d : doors) doorSw0.push_back(bench::Wakeups(d));
  while (Now() - t0 < seconds) drain(100);
  double cpu = ProcessCpuMs(tool) - cpu0, wall = Now() - t0;
  long sw = bench::Wakeups(tool) - sw0;
  long doorSw = 0;
  for (std::size_t i = 0; i < doors.size(); ++i) doorSw += bench::Wakeups(doors[i]) - doorSw0[i];
  f.ok = cpu0 >= 0 && kill(tool, 0) == 0;
  f.cpuPercent = 100.0 * cpu / 1000.0 / wall;
  f.wakeupsPerSecond = static_cast<double>(sw) / wall;
  f.doorWakeupsPerSecond = static_cast<double>(doorSw) / wall / static_cast<double>(doors.size());
  kill(tool, SIGTERM);
  waitpid(tool, nullptr, 0);
  if (master >= 0) close(master);
  for (pid_t d : doors) {
    kill(d, SIGTERM);
    waitpid(d, nullptr, 0);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  bool raw = false;
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--raw") {
      raw = true;
    } else {
      seconds = std::atof(argv[i]);
    }
  }
  std::string build = bench::BuildDirectory();
  char tmpl[] = "/tmp/mchurch-watch-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string work = tmpl;

  struct Case {
    const char* name;
    const char* label;
    bool watch;
    int watchers;
  };
  const Case cases[] = {
      {"off", "watch off", false, 0},
      {"unwatched", "watch on, nobody watching", true, 0},
      {"watched", "watch on, one watcher", true, 1},
      {"watched2", "watch on, two watchers", true, 2},
  };
  int code = 0;
  std::vector<Figures> figures;
  for (const Case& c : cases) {
    Figures f = Measure(build, work, c.name, c.watch, c.watchers, seconds);
    if (!f.ok) {
      std::fprintf(stderr, "watch_bench: the %s run failed\n", c.label);
      code = 1;
    }
    figures.push_back(f);
  }
  struct ToolCase {
    const char* name;
    const char* label;
    std::vector<std::string> args;
    bool onTerminal;
  };
  const ToolCase tools[] = {
      {"web", "mchurch-watch --web, no page open", {"--web", "--port", "0"}, false},
      {"list", "mchurch-watch DIR, the following list on a terminal", {"--follow"}, true},
  };
  std::vector<ToolFigures> toolFigures;
  for (const ToolCase& t : tools) {
    ToolFigures f = MeasureTool(build, work, t.name, t.args, t.onTerminal, seconds);
    if (!f.ok) {
      std::fprintf(stderr, "watch_bench: the %s run failed\n", t.label);
      code = 1;
    }
    toolFigures.push_back(f);
  }
  std::filesystem::remove_all(work);
  if (raw) {
    for (std::size_t i = 0; i < figures.size(); ++i) {
      std::printf("watch_idle_percent %s %.4f\n", cases[i].name, figures[i].cpuPercent);
      std::printf("watch_wakeups_per_s %s %.2f\n", cases[i].name, figures[i].wakeupsPerSecond);
    }
    std::printf("watch_frames_per_s watched %.2f\n", figures[2].framesPerSecond);
    std::printf("watch_bytes_per_s watched %.0f\n", figures[2].bytesPerSecond);
    for (std::size_t i = 0; i < toolFigures.size(); ++i) {
      std::printf("watch_tool_percent %s %.4f\n", tools[i].name, toolFigures[i].cpuPercent);
      std::printf("watch_tool_wakeups_per_s %s %.2f\n", tools[i].name,
                  toolFigures[i].wakeupsPerSecond);
      std::printf("watch_tool_door_wakeups_per_s %s %.2f\n", tools[i].name,
                  toolFigures[i].doorWakeupsPerSecond);
    }
    return code;
  }
  std::printf("An idle door at the entrance, %.0f s each:\n\n", seconds);
  std::printf("| case | CPU | wake-ups |\n|---|---|---|\n");
  for (std::size_t i = 0; i < figures.size(); ++i) {
    std::printf("| %s | %.3f%% of a core | %.2f /s |\n", cases[i].label, figures[i].cpuPercent,
                figures[i].wakeupsPerSecond);
  }
  std::printf("\nThe watcher received %.2f frames/s, %.0f bytes/s.\n", figures[2].framesPerSecond,
              figures[2].bytesPerSecond);
  std::printf("\nThe watch program beside four idle doors, %.0f s each:\n\n", seconds);
  std::printf("| case | its CPU | its wake-ups | each door's wake-ups |\n|---|---|---|---|\n");
  for (std::size_t i = 0; i < toolFigures.size(); ++i) {
    std::printf("| %s | %.3f%% of a core | %.2f /s | %.2f /s |\n", tools[i].label,
                toolFigures[i].cpuPercent, toolFigures[i].wakeupsPerSecond,
                toolFigures[i].doorWakeupsPerSecond);
  }
  return code;
}
