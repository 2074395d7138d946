// What the benchmarks and test tools that run the built door as a process
// share: the clock, files, a node's drop file, starting a program headless
// or on a terminal of its own, the caller's bytes as text, and seeds that
// keep the orc away from a scripted visit.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "church/demo_files.h"
#include "door/drop_file.h"
#include "platform/random.h"

namespace bench {

inline double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A count of /proc/<pid>/status (its main thread's); -1 when the process
// is gone.
inline long StatusCount(pid_t pid, const std::string& name) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::atol(status.c_str() + at + name.size() + 2);
}
// The times a process has gone to sleep and been woken: its voluntary
// context switches (the door has no thread but the main one). The
// involuntary ones are preemptions, which a loaded machine adds and which
// wake nothing.
inline long Wakeups(pid_t pid) {
  return StatusCount(pid, "voluntary_ctxt_switches");
}
// The times it was preempted (shown beside the wake-ups: what the load of
// the machine did to it).
inline long Preemptions(pid_t pid) {
  return StatusCount(pid, "nonvoluntary_ctxt_switches");
}

inline bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

// INFO.<node>: the node's caller at record node - 1, on COM1, through the
// UART driver on odd nodes and FOSSIL on even ones.
inline bool WriteDropFile(const std::string& dir, int node, const church::DemoPlayer& player) {
  church::DemoOptions options;
  options.node = node;
  options.player = node - 1;
  door::DropInfo info = door::ParseDropFile(church::DemoDropFile(player, options));
  info.recordNumber = static_cast<std::uint16_t>(node - 1);
  info.commPort = 1;
  info.baudRate = 38400;
  info.useFossil = node % 2 == 0;
  return WriteFile(dir + "/INFO." + std::to_string(node), door::FormatDropFile(info));
}

// The build directory this benchmark belongs to (the one above bench/).
inline std::string BuildDirectory() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
}

// What a started program is given, made before the fork: the child of a
// process with other threads may only make calls that take no lock (a
// malloc there can wait for ever on a lock another thread held at the
// fork), so it finds its arguments and environment ready.
class ExecImage {
 public:
  ExecImage(const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::string>>& env)
      : args_(argv) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& [n, v] : env) replaced = replaced || n == name;
      if (!replaced) vars_.push_back(entry);
    }
    for (const auto& [name, value] : env) vars_.push_back(name + "=" + value);
    for (std::string& a : args_) argp_.push_back(a.data());
    argp_.push_back(nullptr);
    for (std::string& v : vars_) envp_.push_back(v.data());
    envp_.push_back(nullptr);
  }
  // In the child: does not return.
  [[noreturn]] void Exec() const {
    execve(argp_[0], argp_.data(), envp_.data());
    _exit(127);
  }

 private:
  std::vector<std::string> args_, vars_;
  std::vector<char*> argp_, envp_;
};

// Starts a program in dir as a host game starts a headless door: standard
// input from /dev/null, standard output and error into a file, a session of
// its own (no terminal), the given variables added to the environment.
// lineFd, when not -1, is given to the program as descriptor 3 (for
// MCHURCH_COM1=fd:3).
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& dir,
                   const std::string& output,
                   const std::vector<std::pair<std::string, std::string>>& env, int lineFd = -1) {
  const ExecImage image(argv, env);
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (chdir(dir.c_str()) != 0) _exit(127);
  int in = open("/dev/null", O_RDONLY);
  int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) _exit(127);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  if (lineFd == 3) {
    fcntl(3, F_SETFD, 0);  // inherited across exec
  } else if (lineFd >= 0 && dup2(lineFd, 3) != 3) {
    _exit(127);
  }
  setsid();
  image.Exec();
}

// Starts a program on a new pseudo-terminal, 80 by 25, as its controlling
// terminal and its standard input, output and error; returns the pid and
// the terminal's other side in master. lineFd, when not -1, is given to the
// program as descriptor 3 (for MCHURCH_COM1=fd:3).
inline pid_t SpawnOnTerminal(const std::vector<std::string>& argv, const std::string& dir,
                             const std::vector<std::pair<std::string, std::string>>& env,
                             int& master, int lineFd = -1) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  std::string slave = ptsname(master);
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  const ExecImage image(argv, env);
  pid_t pid = fork();
  if (pid != 0) return pid;
  setsid();
  int fd = open(slave.c_str(), O_RDWR);  // the session's controlling terminal
  if (fd < 0 || chdir(dir.c_str()) != 0) _exit(127);
  ioctl(fd, TIOCSWINSZ, &size);
  dup2(fd, 0);
  dup2(fd, 1);
  dup2(fd, 2);
  if (lineFd == 3) {
    fcntl(3, F_SETFD, 0);  // inherited across exec
  } else if (lineFd >= 0 && dup2(lineFd, 3) != 3) {
    _exit(127);
  }
  image.Exec();
}

inline double CpuSeconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The caller's bytes as text: ANSI sequences and form feeds taken out.
inline std::string PlainText(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      i += 2;
      while (i < bytes.size() && !(bytes[i] >= '@' && bytes[i] <= '~')) ++i;
      continue;
    }
    if (c == '\f') continue;
    out += c;
  }
  return out;
}

// A seed from `from` on whose draws keep the orc away from a scripted
// visit. draws lists the visit's draws in order: 40 for a key in the hall
// (the orc comes on 17), any other number for a draw of that size, and 0
// for the theft's draw of up to the pot's balance, which may (rarely) take
// a second number from the generator; both cases must be clear.
inline std::uint64_t SeedWithoutTheOrc(std::uint64_t from, const std::vector<std::int32_t>& draws) {
  constexpr std::int32_t kHallDraw = 40, kEventRoll = 17;
  for (std::uint64_t seed = from;; ++seed) {
    bool clear = true;
    for (int theftNumbers = 1; theftNumbers <= 2 && clear; ++theftNumbers) {
      platform::SetRandomSeed(seed);
      for (std::int32_t n : draws) {
        if (n == 0) {
          for (int i = 0; i < theftNumbers; ++i) platform::Random(2);  // one number each
        } else if (platform::Random(n) == kEventRoll && n == kHallDraw) {
          clear = false;
        }
      }
    }
    if (clear) return seed;
  }
}

}  // namespace bench
