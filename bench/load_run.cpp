// Many nodes at once on this machine, all in one game directory: each node
// is a door (the built mchurch) with a loopback caller of its own
// (tools/loopback_caller) on a TCP line, half of them through the UART
// driver and half through FOSSIL.
//
// The visit: every caller enters, gives gold to the poor, steals from the
// poor pot (the hidden R key in the hall), lights a candle and prays, and
// leaves. Afterwards every door and caller must have ended with exit code
// 0; the poor pot must hold exactly the day's refill plus what the callers
// were told went in (their gifts, 10000 a candle) less what they were told
// came out ("You come up with N gold pieces!"); the ledger must hold the
// day's stamp and every caller's name once; each caller's record must show
// the same sums; PLAYER.DAT must keep its size.
//
// Then the idle run: the same doors wait at the entrance, all at once, with
// their callers connected and silent, and the CPU they use meanwhile is
// read from /proc (the scheduler's own count where the kernel gives it,
// else the clock ticks of /proc/<pid>/stat).
//
// Each node's seed (MCHURCH_SEED) is chosen so that the orc does not turn
// up on the way: the visit is a script, and the orc would take it off it.
//
// Run: build/bench/load_run [--nodes N] [--idle-seconds S] [--build DIR]
//                           [--keep] [--raw]
// --build names the build directory with mchurch and loopback_caller (the
// one above this program by default); --keep leaves the run's files (the
// game directory, scripts, what each caller received);
// --raw prints the figures as "name value" lines. Exits 1 when a check
// fails.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "church/church_files.h"
#include "church/demo_files.h"
#include "door/drop_file.h"
#include "door/player_record.h"

namespace {

using bench::CpuSeconds;
using bench::Now;
using bench::PlainText;
using bench::ReadFile;
using bench::Spawn;
using bench::WriteDropFile;
using bench::WriteFile;

constexpr std::int32_t kStartGold = 50000;
constexpr std::int32_t kStartBank = 1000;
constexpr std::int32_t kCandlePrice = 10000;
constexpr std::int16_t kLeaveDefenseBonus = 100;
constexpr double kDoorLimitSeconds = 180;

int failures = 0;
void Fail(const std::string& what) {
  std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  ++failures;
}

struct Ended {
  int code = -1;  // the exit code, or -1 when killed or still running
  long maxRssKb = 0;
  double cpuSeconds = 0;
};

// Waits for the processes, at most until the deadline; what still runs
// then is killed (each by its own pid) and counts as failed.
std::map<pid_t, Ended> WaitAll(const std::vector<pid_t>& pids, double deadline) {
  std::map<pid_t, Ended> ended;
  std::size_t left = pids.size();
  while (left > 0) {
    for (pid_t pid : pids) {
      if (ended.count(pid)) continue;
      int status = 0;
      rusage ru{};
      pid_t r = wait4(pid, &status, WNOHANG, &ru);
      if (r != pid) continue;
      Ended e;
      e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      e.maxRssKb = ru.ru_maxrss;
      e.cpuSeconds = CpuSeconds(ru);
      ended[pid] = e;
      --left;
    }
    if (left == 0) break;
    if (Now() > deadline) {
      for (pid_t pid : pids) {
        if (ended.count(pid)) continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ended[pid] = Ended{};
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ended;
}

// CPU time a running process has used so far, in seconds: the scheduler's
// sum (nanoseconds) where /proc/<pid>/sched shows it, else the ticks of
// /proc/<pid>/stat.
double ProcessCpuSeconds(pid_t pid) {
  std::string sched = ReadFile("/proc/" + std::to_string(pid) + "/sched");
  std::size_t at = sched.find("se.sum_exec_runtime");
  if (at != std::string::npos) {
    at = sched.find(':', at);
    if (at != std::string::npos) return std::atof(sched.c_str() + at + 1) / 1000.0;
  }
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(f.c_str());
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The number that follows the first occurrence of text; -1 when absent.
long NumberAfter(const std::string& s, const std::string& text) {
  std::size_t at = s.find(text);
  if (at == std::string::npos) return -1;
  at += text.size();
  while (at < s.size() && s[at] == ' ') ++at;
  if (at >= s.size() || s[at] < '0' || s[at] > '9') return -1;
  return std::strtol(s.c_str() + at, nullptr, 10);
}

int Count(const std::string& s, const std::string& text) {
  int n = 0;
  for (std::size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

std::string CallerName(int node) {
  char name[32];
  std::snprintf(name, sizeof name, "Caller %02d", node);
  return name;
}

std::vector<church::DemoPlayer> Players(int nodes) {
  std::vector<church::DemoPlayer> players;
  for (int node = 1; node <= nodes; ++node) {
    church::DemoPlayer p;
    p.name = p.displayName = CallerName(node);
    p.firstName = "Caller";
    p.lastName = std::to_string(node);
    p.hitPoints = 50;
    p.hitMax = 60;
    p.weaponName = "Club";
    p.gold = kStartGold;
    p.bank = kStartBank;
    p.defense = 30;
    p.strength = 30;
    p.charm = 5;
    p.leaveResetWord = 1;
    p.standing = 2;
    p.experience = 1000;
    p.leaveResetFlag = 1;
    players.push_back(p);
  }
  return players;
}

std::int32_t GiftOf(int node) {
  return 1000 + 37 * node;
}

std::string VisitScript(int node) {
  return "wait What will it be\nsend E\n"
         "wait What will it be\nsend G\n"
         "wait I'll give...\nsend " +
         std::to_string(GiftOf(node)) +
         "\\r\n"
         "wait Thank you.\nsend x\n"
         "wait What will it be\nsend R\n"
         "wait gold pieces!\nsend x\n"
         "wait What will it be\nsend L\n"
         "wait What will it be\nsend L\n"
         "wait What will it be\nsend 2\\r\n"
         "wait Defense points.\nsend x\n"
         "wait What will it be\nsend T\n"
         "wait Back to town you go!!\nsend x\n"
         "drain\n";
}

std::string IdleScript(int idleMs) {
  return "wait What will it be\nmark entrance\nsleep " + std::to_string(idleMs) +
         "\nsend T\nwait head back home.\nsend x\ndrain\n";
}

struct Node {
  int number = 0;
  pid_t caller = 0;
  pid_t door = 0;
  int callerPort = 0;
};

// Starts a caller for each node and, once it listens, the node's door.
std::vector<Node> StartNodes(const std::string& build, const std::string& dir,
                             const std::string& work, int nodes, const std::string& phase,
                             const std::vector<std::uint64_t>& seeds) {
  std::vector<Node> started;
  for (int n = 1; n <= nodes; ++n) {
    Node node;
    node.number = n;
    std::string base = work + "/" + phase + "." + std::to_string(n);
    node.caller = Spawn({build + "/loopback_caller", "--timeout", "120", "--record", base + ".rec",
                         base + ".script"},
                        work, base + ".caller", {});
    double until = Now() + 10;
    while (Now() < until) {
      std::string out = ReadFile(base + ".caller");
      if (out.find('\n') != std::string::npos) {
        node.callerPort = std::atoi(out.c_str());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (node.callerPort <= 0) {
      Fail("caller " + std::to_string(n) + " did not listen");
      kill(node.caller, SIGKILL);
      waitpid(node.caller, nullptr, 0);
      continue;
    }
    node.door = Spawn({build + "/mchurch", std::to_string(n), dir}, dir, base + ".door",
                      {{"MCHURCH_COM1", "tcp:127.0.0.1:" + std::to_string(node.callerPort)},
                       {"MCHURCH_SEED", std::to_string(seeds[static_cast<std::size_t>(n - 1)])}});
    started.push_back(node);
  }
  return started;
}

// Ends a phase: every door and caller has ended with 0.
std::map<pid_t, Ended> FinishNodes(const std::vector<Node>& nodes, const std::string& work,
                                   const std::string& phase) {
  std::vector<pid_t> pids;
  for (const Node& n : nodes) {
    pids.push_back(n.door);
    pids.push_back(n.caller);
  }
  std::map<pid_t, Ended> ended = WaitAll(pids, Now() + kDoorLimitSeconds);
  for (const Node& n : nodes) {
    std::string base = work + "/" + phase + "." + std::to_string(n.number);
    if (ended[n.door].code != 0) {
      Fail(phase + ": door " + std::to_string(n.number) + " ended with " +
           std::to_string(ended[n.door].code) + ": " + ReadFile(base + ".door"));
    }
    if (ended[n.caller].code != 0) {
      Fail(phase + ": caller " + std::to_string(n.number) + " ended with " +
           std::to_string(ended[n.caller].code) + ": " + ReadFile(base + ".caller"));
    }
  }
  return ended;
}

}  // namespace

int main(int argc, char** argv) {
  int nodes = 32;
  double idleSeconds = 10;
  bool keep = false, raw = false;
  double maxVisitSeconds = 0;  // 0: no bound
  std::string build = bench::BuildDirectory();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--nodes" && i + 1 < argc) {
      nodes = std::atoi(argv[++i]);
    } else if (a == "--idle-seconds" && i + 1 < argc) {
      idleSeconds = std::atof(argv[++i]);
    } else if (a == "--build" && i + 1 < argc) {
      build = argv[++i];
    } else if (a == "--max-visit-seconds" && i + 1 < argc) {
      maxVisitSeconds = std::atof(argv[++i]);
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--raw") {
      raw = true;
    } else {
      std::fprintf(stderr,
                   "usage: load_run [--nodes N] [--idle-seconds S] [--build DIR] "
                   "[--max-visit-seconds S] [--keep] [--raw]\n");
      return 2;
    }
  }
  if (nodes < 1 || nodes > 255 || idleSeconds < 0) {
    std::fprintf(stderr, "load_run: 1 to 255 nodes, idle seconds not negative\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/mchurch-load-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 2;
  std::string work = tmpl;
  std::string dir = work + "/game";
  std::vector<church::DemoPlayer> players = Players(nodes);
  church::DemoOptions options;
  if (std::string err = church::WriteDemoDirectory(dir, options, players); !err.empty()) {
    std::fprintf(stderr, "load_run: %s\n", err.c_str());
    return 2;
  }
  std::vector<std::uint64_t> seeds;
  for (int n = 1; n <= nodes; ++n) {
    if (!WriteDropFile(dir, n, players[static_cast<std::size_t>(n - 1)])) return 2;
    if (!WriteFile(work + "/visit." + std::to_string(n) + ".script", VisitScript(n))) return 2;
    // The hall's draws for G, R, L and T, the theft's after R, the prayer's
    // after L.
    seeds.push_back(
        bench::SeedWithoutTheOrc(static_cast<std::uint64_t>(n) * 1000, {40, 40, 0, 40, 1080, 40}));
  }
  const std::string playersBefore = ReadFile(dir + "/PLAYER.DAT");

  // --- the visit, on every node at once ---------------------------------------
  double t0 = Now();
  std::vector<Node> started = StartNodes(build, dir, work, nodes, "visit", seeds);
  std::map<pid_t, Ended> ended = FinishNodes(started, work, "visit");
  double visitSeconds = Now() - t0;
  // A bound far above a healthy run's time, that a driver which makes each
  // visit wait on the line (a wrong status bit, a lost wake-up) overruns.
  if (maxVisitSeconds > 0 && visitSeconds > maxVisitSeconds) {
    Fail("the visits took " + std::to_string(visitSeconds) + " s, more than the bound of " +
         std::to_string(maxVisitSeconds) + " s");
  }
  long maxRssKb = 0;
  for (const Node& n : started) maxRssKb = std::max(maxRssKb, ended[n.door].maxRssKb);

  // What each caller was told, and its record afterwards.
  std::int64_t gifts = 0, thefts = 0, candles = 0;
  std::string playersAfter = ReadFile(dir + "/PLAYER.DAT");
  if (playersAfter.size() != playersBefore.size()) Fail("PLAYER.DAT changed its size");
  for (int n = 1; n <= nodes; ++n) {
    std::string seen = PlainText(ReadFile(work + "/visit." + std::to_string(n) + ".rec"));
    std::string who = "node " + std::to_string(n) + ": ";
    long gift = NumberAfter(seen, "I'll give...");
    long theft = NumberAfter(seen, "You come up with");
    long defense = NumberAfter(seen, "I will grant you");
    int candlesLit = Count(seen, "You pay the 10,000 gold pieces and light a candle.");
    if (gift != GiftOf(n) || Count(seen, "Thank you.\"") != 1) Fail(who + "the gift was not taken");
    if (theft < 0) Fail(who + "no theft");
    if (candlesLit != 1 || defense < 0) Fail(who + "no candle");
    gifts += std::max(gift, 0L);
    thefts += std::max(theft, 0L);
    candles += candlesLit;
    if (playersAfter.size() < static_cast<std::size_t>(n) * door::kPlayerRecordSize) continue;
    door::PlayerRecord r;
    std::size_t at = static_cast<std::size_t>(n - 1) * door::kPlayerRecordSize;
    for (std::size_t i = 0; i < door::kPlayerRecordSize; ++i) {
      r.bytes[i] = static_cast<std::uint8_t>(playersAfter[at + i]);
    }
    std::int64_t wantGold = kStartGold - gift + theft - kCandlePrice * candlesLit;
    if (r.gold() != wantGold) {
      Fail(who + "gold " + std::to_string(r.gold()) + ", expected " + std::to_string(wantGold));
    }
    if (r.bank() != kStartBank) Fail(who + "the bank changed");
    if (r.defense() != 30 + kLeaveDefenseBonus + defense) Fail(who + "defense not raised");
    if (r.name() != CallerName(n)) Fail(who + "the name changed");
  }

  std::int32_t pot = 0;
  if (!church::ParseFileNumber(ReadFile(dir + "/MRKPOOR.POT"), &pot)) Fail("MRKPOOR.POT");
  std::int64_t wantPot = church::POT_REFILL + gifts - thefts + kCandlePrice * candles;
  if (pot != wantPot) {
    Fail("the poor pot holds " + std::to_string(pot) + ", the callers were told " +
         std::to_string(wantPot));
  }

  std::string ledger = ReadFile(dir + "/MCHURCH.DAT");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < ledger.size();) {
    std::size_t end = ledger.find("\r\n", at);
    if (end == std::string::npos) {
      Fail("a ledger line without CR LF");
      break;
    }
    lines.push_back(ledger.substr(at, end - at));
    at = end + 2;
  }
  if (lines.size() != static_cast<std::size_t>(nodes) + 1) {
    Fail("the ledger has " + std::to_string(lines.size()) + " lines");
  }
  if (lines.empty() || lines[0].find_first_not_of("0123456789") != std::string::npos) {
    Fail("the ledger does not start with the date stamp");
  }
  for (int n = 1; n <= nodes; ++n) {
    if (std::count(lines.begin(), lines.end(), CallerName(n)) != 1) {
      Fail("the ledger does not hold " + CallerName(n) + " once");
    }
  }
  std::string news = ReadFile(dir + "/LOGNOW.TXT");
  if (Count(news, "stole money from the poor pot") != nodes) Fail("a theft missing in the news");

  // --- the idle run: every door at the entrance, its caller silent ------------
  // Each caller stays silent from the moment it sees the entrance until
  // the last of them has seen it and the window has passed.
  const double marginSeconds = 3;
  const int silentMs = static_cast<int>((idleSeconds + marginSeconds) * 1000);
  for (int n = 1; n <= nodes; ++n) {
    WriteDropFile(dir, n, players[static_cast<std::size_t>(n - 1)]);
    WriteFile(work + "/idle." + std::to_string(n) + ".script", IdleScript(silentMs));
  }
  std::vector<Node> idle = StartNodes(build, dir, work, nodes, "idle", seeds);
  double allThere = Now() + 60, firstThere = 0;
  bool waiting = false;
  while (Now() < allThere) {
    int marked = 0;
    for (const Node& n : idle) {
      std::string out = ReadFile(work + "/idle." + std::to_string(n.number) + ".caller");
      marked += out.find("entrance") != std::string::npos;
    }
    if (marked > 0 && firstThere == 0) firstThere = Now();
    if (marked == static_cast<int>(idle.size())) {
      waiting = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!waiting) Fail("not every door reached the entrance");
  // A moment for the last screen to finish going out.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::map<int, double> cpu0;
  for (const Node& n : idle) cpu0[n.number] = ProcessCpuSeconds(n.door);
  double w0 = Now();
  std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
  double window = Now() - w0;
  double idleTotal = 0, idleUart = 0, idleFossil = 0;
  for (const Node& n : idle) {
    double used = ProcessCpuSeconds(n.door) - cpu0[n.number];
    idleTotal += used;
    (n.number % 2 == 0 ? idleFossil : idleUart) += used;
  }
  if (Now() > firstThere + silentMs / 1000.0) {
    Fail("the first caller spoke again before the idle window ended (start-up too slow)");
  }
  FinishNodes(idle, work, "idle");

  int uartNodes = (nodes + 1) / 2, fossilNodes = nodes / 2;
  double totalPercent = window > 0 ? 100.0 * idleTotal / window : 0;
  double uartPercent = window > 0 && uartNodes > 0 ? 100.0 * idleUart / window / uartNodes : 0;
  double fossilPercent =
      window > 0 && fossilNodes > 0 ? 100.0 * idleFossil / window / fossilNodes : 0;
  if (raw) {
    std::printf("load_nodes %d\n", nodes);
    std::printf("load_visit_seconds %.2f\n", visitSeconds);
    std::printf("load_idle_total_percent %.4f\n", totalPercent);
    std::printf("load_idle_uart_percent %.4f\n", uartPercent);
    std::printf("load_idle_fossil_percent %.4f\n", fossilPercent);
    std::printf("load_max_rss_kb %ld\n", maxRssKb);
    std::printf("load_failures %d\n", failures);
  } else {
    std::printf("%d nodes (%d UART, %d FOSSIL), one game directory\n", nodes, uartNodes,
                fossilNodes);
    std::printf("  visits: all done in %.2f s; %lld given, %lld stolen, %lld candles; pot %d\n",
                visitSeconds, static_cast<long long>(gifts), static_cast<long long>(thefts),
                static_cast<long long>(candles), pot);
    std::printf("  largest door: %.1f MB resident at most\n", static_cast<double>(maxRssKb) / 1024);
    std::printf(
        "  idle at the entrance for %.1f s: %.3f%% of a core together; per node %.4f%% "
        "(UART) and %.4f%% (FOSSIL)\n",
        window, totalPercent, uartPercent, fossilPercent);
    std::printf("%s\n", failures == 0 ? "all checks passed" : "CHECKS FAILED");
  }
  if (keep || failures > 0) {
    std::fprintf(stderr, "load_run: the run's files are in %s\n", work.c_str());
  } else {
    std::filesystem::remove_all(work);
  }
  return failures == 0 ? 0 : 1;
}
