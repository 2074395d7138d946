// What an idle door costs the machine: the built mchurch, its caller on a
// socket pair given as MCHURCH_COM1=fd:3 (silent, reading everything), left
// waiting for a while, through each driver:
//   menu      headless, at the entrance's menu
//   prompt    headless, at a line prompt (the hall's "I'll give...")
//   screen    at the entrance with a local screen (a pseudo-terminal)
//   watcher   headless at the entrance, MCHURCH_WATCH set, one watcher
//             connected and reading
// For each: the wake-ups a second (voluntary context switches from
// /proc/<pid>/status: each is one sleep in poll() that ended; preemptions,
// which load adds, are shown beside them and not counted), the
// CPU (the scheduler's count from /proc/<pid>/sched), the read calls that
// found nothing (read calls from /proc/<pid>/io: nobody types, so every
// one finds nothing) and, with a watcher, the frames it received. Then
// many headless doors at the entrance at once (255 by default, the
// drivers in turn): their CPU together, as a share of one core, and their
// wake-ups together.
//
// Run: build/bench/idle_bench [seconds] [--doors N] [--case NAME] [--raw]
// --case runs only the named case (through both drivers); --doors 0 leaves
// out the many doors.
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
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "church/demo_files.h"
#include "door/drop_file.h"
#include "platform/watch_protocol.h"

namespace {

using bench::Now;
using bench::ReadFile;

// A field "name: number" (or "name number") of a /proc file.
double ProcField(pid_t pid, const char* file, const char* name) {
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/" + file);
  std::size_t at = text.find(name);
  if (at == std::string::npos) return -1;
  at += std::strlen(name);
  while (at < text.size() && (text[at] == ':' || text[at] == ' ' || text[at] == '\t')) ++at;
  return std::atof(text.c_str() + at);
}

double CpuMs(pid_t pid) {
  return ProcField(pid, "sched", "se.sum_exec_runtime");
}
double Reads(pid_t pid) {
  return ProcField(pid, "io", "syscr");
}

// A demo directory whose drop file puts the caller on COM1 through the
// given driver.
bool MakeDoorDirectory(const std::string& dir, bool fossil) {
  std::filesystem::create_directories(dir);
  church::WriteDemoDirectory(dir, church::DemoOptions{}, church::DemoPlayers());
  door::DropInfo info = door::ParseDropFile(ReadFile(dir + "/INFO.1"));
  info.commPort = 1;
  info.baudRate = 38400;
  info.useFossil = fossil;
  return bench::WriteFile(dir + "/INFO.1", door::FormatDropFile(info));
}

int ConnectWatcher(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  char hello = static_cast<char>(platform::watch::kHelloWatch);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      send(fd, &hello, 1, MSG_NOSIGNAL) != 1) {
    close(fd);
    return -1;
  }
  return fd;
}

// A door under test and the descriptors whose output is read: its caller,
// its terminal (when it has one), a watcher (when one watches).
struct Door {
  pid_t pid = -1;
  int caller = -1;
  int terminal = -1;
  int watcher = -1;
  std::string received;  // the caller's, as plain text
  platform::watch::Reader frames;
  long framesSeen = 0;
};

// Reads whatever the door's descriptors hold, waiting up to ms for some.
void Drain(std::vector<Door*>& doors, int ms) {
  std::vector<pollfd> fds;
  std::vector<std::pair<Door*, int>> whose;
  for (Door* d : doors) {
    for (int fd : {d->caller, d->terminal, d->watcher}) {
      if (fd < 0) continue;
      fds.push_back(pollfd{fd, POLLIN, 0});
      whose.emplace_back(d, fd);
    }
  }
  if (poll(fds.data(), fds.size(), ms) <= 0) return;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
    Door& d = *whose[i].first;
    char buf[65536];
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n <= 0) continue;
    std::string_view got(buf, static_cast<std::size_t>(n));
    if (fds[i].fd == d.caller) {
      d.received += bench::PlainText(std::string(got));
    } else if (fds[i].fd == d.watcher) {
      d.frames.Feed(got);
      if (d.frames.TakeScreenChanged()) ++d.framesSeen;
    }
  }
}

// Waits (reading) until the caller has received text since from; false
// when it does not come within seconds.
bool WaitFor(Door& d, const std::string& text, std::size_t& from, double seconds) {
  std::vector<Door*> one{&d};
  double end = Now() + seconds;
  while (Now() < end) {
    std::size_t at = d.received.find(text, from);
    if (at != std::string::npos) {
      from = at + text.size();
      return true;
    }
    Drain(one, 50);
  }
  return false;
}

Door Start(const std::string& build, const std::string& dir, bool screen, bool watch) {
  Door d;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return d;
  // The hall's draw for G clear of the orc.
  std::vector<std::pair<std::string, std::string>> env = {
      {"MCHURCH_COM1", "fd:3"},
      {"MCHURCH_SEED", std::to_string(bench::SeedWithoutTheOrc(1, {40}))}};
  if (watch) env.emplace_back("MCHURCH_WATCH", dir + "-watch");
  std::vector<std::string> argv = {build + "/mchurch", "1", dir};
  if (screen) {
    d.pid = bench::SpawnOnTerminal(argv, dir, env, d.terminal, sv[1]);
  } else {
    d.pid = bench::Spawn(argv, dir, dir + "/door.out", env, sv[1]);
  }
  close(sv[1]);
  d.caller = sv[0];
  return d;
}

// Ends the doors: all are told first, then waited for (each takes a
// second to say goodbye on its screen).
void Stop(const std::vector<Door*>& doors) {
  for (Door* d : doors) {
    for (int fd : {d->caller, d->terminal, d->watcher}) {
      if (fd >= 0) close(fd);
    }
    if (d->pid > 0) kill(d->pid, SIGTERM);
  }
  for (Door* d : doors) {
    if (d->pid > 0) waitpid(d->pid, nullptr, 0);
  }
}

struct Figures {
  double wakeupsPerSecond = 0;
  double preemptionsPerSecond = 0;
  double cpuPercent = 0;
  double readsPerSecond = 0;
  double framesPerSecond = 0;
  bool ok = false;
};

// Measures the doors over seconds, reading their output all the while.
Figures Measure(std::vector<Door*>& doors, double seconds) {
  Figures f;
  Drain(doors, 500);  // what the last step drew; the doors go to sleep
  for (int i = 0; i < 10; ++i) Drain(doors, 50);
  for (Door* d : doors) d->framesSeen = 0;
  // Each door's own difference, summed: a difference of two sums of many
  // large counts can come out a hair below zero.
  struct Start {
    double cpu, switches, preemptions, reads;
  };
  std::vector<Start> before;
  for (Door* d : doors)
    before.push_back({CpuMs(d->pid), static_cast<double>(bench::Wakeups(d->pid)),
                      static_cast<double>(bench::Preemptions(d->pid)), Reads(d->pid)});
  double t0 = Now();
  while (Now() - t0 < seconds) Drain(doors, 200);
  double wall = Now() - t0;
  double cpu = 0, sw = 0, pre = 0, rd = 0;
  long frames = 0;
  f.ok = true;
  for (std::size_t i = 0; i < doors.size(); ++i) {
    Door* d = doors[i];
    cpu += CpuMs(d->pid) - before[i].cpu;
    sw += static_cast<double>(bench::Wakeups(d->pid)) - before[i].switches;
    pre += static_cast<double>(bench::Preemptions(d->pid)) - before[i].preemptions;
    rd += Reads(d->pid) - before[i].reads;
    frames += d->framesSeen;
    f.ok = f.ok && kill(d->pid, 0) == 0 && before[i].cpu >= 0;
  }
  f.wakeupsPerSecond = sw / wall;
  f.preemptionsPerSecond = pre / wall;
  f.cpuPercent = 100.0 * cpu / 1000.0 / wall;
  f.readsPerSecond = rd / wall;
  f.framesPerSecond = static_cast<double>(frames) / wall;
  return f;
}

struct Case {
  const char* name;
  bool screen, watch, prompt;
};

Figures RunCase(const std::string& build, const std::string& work, const Case& c, bool fossil,
                double seconds) {
  Figures f;
  std::string dir = work + "/" + c.name + (fossil ? "-fossil" : "-uart");
  if (!MakeDoorDirectory(dir, fossil)) return f;
  Door d = Start(build, dir, c.screen, c.watch);
  std::size_t from = 0;
  bool there = d.pid > 0 && WaitFor(d, "What will it be", from, 10);
  if (there && c.prompt) {
    send(d.caller, "E", 1, MSG_NOSIGNAL);
    there = WaitFor(d, "What will it be", from, 5);
    if (there) send(d.caller, "G", 1, MSG_NOSIGNAL);
    there = there && WaitFor(d, "I'll give...", from, 5);
  }
  if (there && c.watch) {
    d.watcher = ConnectWatcher(dir + "-watch/node-1.sock");
    there = d.watcher >= 0;
  }
  std::vector<Door*> one{&d};
  if (there) f = Measure(one, seconds);
  Stop(one);
  return f;
}

Figures RunMany(const std::string& build, const std::string& work, int count, double seconds) {
  Figures f;
  std::vector<Door> doors(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::string dir = work + "/many-" + std::to_string(i);
    if (!MakeDoorDirectory(dir, i % 2 == 1)) return f;
    doors[static_cast<std::size_t>(i)] = Start(build, dir, false, false);
  }
  std::vector<Door*> all;
  for (Door& d : doors) all.push_back(&d);
  // All at the entrance first.
  double end = Now() + 60;
  bool there = false;
  while (!there && Now() < end) {
    Drain(all, 100);
    there = true;
    for (Door& d : doors) there = there && d.received.find("What will it be") != std::string::npos;
  }
  if (there) f = Measure(all, seconds);
  Stop(all);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  bool raw = false;
  double seconds = 10;
  int many = 255;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--raw") {
      raw = true;
    } else if (a == "--doors" && i + 1 < argc) {
      many = std::atoi(argv[++i]);
    } else if (a == "--case" && i + 1 < argc) {
      only = argv[++i];
    } else {
      seconds = std::atof(argv[i]);
    }
  }
  std::string build = bench::BuildDirectory();
  char tmpl[] = "/tmp/mchurch-idle-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string work = tmpl;

  const Case cases[] = {
      {"menu", false, false, false},
      {"prompt", false, false, true},
      {"screen", true, false, false},
      {"watcher", false, true, false},
  };
  int code = 0;
  struct Result {
    const Case* c;
    bool fossil;
    Figures f;
  };
  std::vector<Result> results;
  for (const Case& c : cases) {
    if (!only.empty() && only != c.name) continue;
    for (bool fossil : {false, true}) {
      Figures f = RunCase(build, work, c, fossil, seconds);
      if (!f.ok) {
        std::fprintf(stderr, "idle_bench: the %s run (%s) failed\n", c.name,
                     fossil ? "fossil" : "uart");
        code = 1;
      }
      results.push_back({&c, fossil, f});
    }
  }
  Figures all;
  if (many > 0) all = RunMany(build, work, many, seconds);
  if (many > 0 && !all.ok) {
    std::fprintf(stderr, "idle_bench: the run of %d doors failed\n", many);
    code = 1;
  }
  std::filesystem::remove_all(work);

  if (raw) {
    for (const Result& r : results) {
      const char* col = r.fossil ? "fossil" : "uart";
      std::printf("idle_wakeups_per_s_%s %s %.3f\n", r.c->name, col, r.f.wakeupsPerSecond);
      std::printf("idle_preemptions_per_s_%s %s %.3f\n", r.c->name, col, r.f.preemptionsPerSecond);
      std::printf("idle_cpu_percent_%s %s %.4f\n", r.c->name, col, r.f.cpuPercent);
      std::printf("idle_reads_per_s_%s %s %.3f\n", r.c->name, col, r.f.readsPerSecond);
      if (r.c->watch)
        std::printf("idle_frames_per_s_%s %s %.3f\n", r.c->name, col, r.f.framesPerSecond);
    }
    if (many > 0) {
      std::printf("idle_many_doors %d\n", many);
      std::printf("idle_many_cpu_percent %.4f\n", all.cpuPercent);
      std::printf("idle_many_wakeups_per_s %.2f\n", all.wakeupsPerSecond);
    }
    return code;
  }
  std::printf("An idle door, its caller silent, %.0f s each:\n\n", seconds);
  std::printf(
      "| case | driver | wake-ups | preemptions | CPU | reads | watcher's frames "
      "|\n|---|---|---|---|---|---|---|\n");
  for (const Result& r : results) {
    std::printf("| %s | %s | %.2f /s | %.2f /s | %.4f%% | %.2f /s | %.2f /s |\n", r.c->name,
                r.fossil ? "FOSSIL" : "UART", r.f.wakeupsPerSecond, r.f.preemptionsPerSecond,
                r.f.cpuPercent, r.f.readsPerSecond, r.f.framesPerSecond);
  }
  if (many > 0)
    std::printf(
        "\n%d headless doors at the entrance at once: %.3f%% of one core, %.2f wake-ups/s\n", many,
        all.cpuPercent, all.wakeupsPerSecond);
  return code;
}
