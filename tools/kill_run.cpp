// kill_run: doors killed at random points of their visits, many nodes at
// once in one game directory, and the gold counted after every run.
//
//   kill_run [--runs R] [--nodes N] [--kill-percent P] [--kill-window MS]
//            [--seed S] [--build DIR] [--keep] [--raw]
//
// Each run starts every node's door (the built mchurch, through the UART
// driver on odd nodes and FOSSIL on even ones) with a caller of this
// program's own on a loopback TCP line. A caller plays a visit of its own
// choosing from the seed: gifts, thefts, candles and prayers, the priest's
// help, confessions and fights with the orc (pressed for in the hall, or
// met by chance), then leaves; it answers whatever screen the door shows,
// so a visit the orc interrupts goes on. Meanwhile P% of the doors are sent
// SIGKILL at a random moment of the first MS milliseconds of their visit.
// When all have ended, one more door visits (enters and leaves), so that
// the lock is taken once more and whatever a kill left half done is
// finished.
//
// Then, after every run: the gold in every record (on hand and in the
// bank) plus the poor pot must equal what they held before the run, plus
// the day's refill (a run begins a new day; every third run with an empty
// pot), plus a million for every victory over the orc in the news,
// exactly. No journal, temporary file or scratch file may be left, and
// every door that was not killed must have ended with exit code 0.
//
// Prints what it did (runs, visits, kills, moves finished from a journal,
// prizes, gold made or lost); --raw prints "name value" lines. Exits 1 when
// a check fails. --build names the build directory with mchurch (the one
// this program is in by default); --keep leaves the run's files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench/bench_support.h"
#include "church/church_files.h"
#include "church/demo_files.h"
#include "door/drop_file.h"
#include "door/player_record.h"

namespace {

// The clock, files and the caller's bytes as text, as the benchmarks have them.
using bench::Now;
using bench::PlainText;
using bench::ReadFile;
using bench::WriteDropFile;
using bench::WriteFile;

constexpr std::int64_t kOrcBonus = 1000000;
constexpr double kVisitLimitSeconds = 120;

int failures = 0;
void Fail(const std::string& what) {
  std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  ++failures;
}

std::string CallerName(int node) {
  char name[32];
  std::snprintf(name, sizeof name, "Pilgrim %02d", node);
  return name;
}

std::vector<church::DemoPlayer> Players(int count) {
  std::vector<church::DemoPlayer> players;
  for (int node = 1; node <= count; ++node) {
    church::DemoPlayer p;
    p.name = p.displayName = CallerName(node);
    p.firstName = "Pilgrim";
    p.lastName = std::to_string(node);
    // Enough to win every fight with the orc: its blows take 499 at most.
    p.hitPoints = 30000;
    p.hitMax = 30000;
    p.weaponName = "Staff";
    p.gold = 20000 + 1000 * node;
    p.bank = 5000;
    p.defense = 30;
    p.strength = 30;
    p.charm = 5;
    p.standing = 2;
    p.experience = 1000;
    players.push_back(p);
  }
  return players;
}

// Gold on hand and in the bank of every record, as one sum.
std::int64_t GoldInRecords(const std::string& players) {
  std::int64_t sum = 0;
  for (std::size_t at = 0; at + door::kPlayerRecordSize <= players.size();
       at += door::kPlayerRecordSize) {
    door::PlayerRecord r;
    for (std::size_t i = 0; i < door::kPlayerRecordSize; ++i) {
      r.bytes[i] = static_cast<std::uint8_t>(players[at + i]);
    }
    sum += r.gold();
    sum += r.bank();
  }
  return sum;
}

std::int32_t Pot(const std::string& dir) {
  std::int32_t pot = 0;
  if (!church::ParseFileNumber(ReadFile(dir + "/MRKPOOR.POT"), &pot)) Fail("MRKPOOR.POT");
  return pot;
}

// Victories over the orc in the news: whole lines as the church writes
// them (a caller's confession is indented further and cannot be one).
int VictoriesInNews(const std::string& news) {
  int n = 0;
  std::size_t at = 0;
  while (at < news.size()) {
    std::size_t end = news.find("\r\n", at);
    if (end == std::string::npos) end = news.size();
    std::string_view line(news.data() + at, end - at);
    if (line.starts_with("  `$") &&
        line.ends_with(" `4Killed`0 Ziver, the orc, in `4M`8urk`4V`8ale `4C`8hurch`0!!!")) {
      ++n;
    }
    at = end + 2;
  }
  return n;
}

int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

long NumberAfter(const std::string& s, const std::string& text) {
  std::size_t at = s.rfind(text);
  if (at == std::string::npos) return -1;
  at += text.size();
  while (at < s.size() && s[at] == ' ') ++at;
  if (at >= s.size() || s[at] < '0' || s[at] > '9') return -1;
  return std::strtol(s.c_str() + at, nullptr, 10);
}

// --- the caller -----------------------------------------------------------

// A door's process as the caller and the run share it: a kill goes only to
// a process not yet reaped, so never to another that took its number.
struct DoorProcess {
  std::mutex m;
  pid_t pid = 0;
  bool reaped = false;

  void Kill() {
    std::lock_guard<std::mutex> hold(m);
    if (pid > 0 && !reaped) kill(pid, SIGKILL);
  }
  // waitpid without blocking; true once the process has ended.
  bool Reap(int* status) {
    std::lock_guard<std::mutex> hold(m);
    if (reaped) return true;
    if (waitpid(pid, status, WNOHANG) != pid) return false;
    reaped = true;
    return true;
  }
};

// One node's caller: listens, takes the door's connection and answers each
// screen once the door has gone quiet on a prompt.
class Caller {
 public:
  // With killAfterMove > 0 the caller kills the door killDelayUs after the
  // key that sets off that move of gold (counting from 1: an amount given
  // or asked for, a theft, a candle, a blow at the orc).
  Caller(std::uint64_t seed, std::vector<char> plan, DoorProcess* door, int killAfterMove,
         int killDelayUs)
      : rng_(seed),
        plan_(std::move(plan)),
        door_(door),
        killAfterMove_(killAfterMove),
        killDelayUs_(killDelayUs) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 1) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      Fail("a caller could not listen");
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Caller() {
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
  }
  int port() const { return port_; }
  void Start() {
    thread_ = std::thread([this] { Play(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // The door is gone: a caller still waiting for its call stops waiting.
  void Abandon() {
    if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
  }
  const std::string& plain() const { return plain_; }
  bool finished() const { return finished_; }

 private:
  void Play() {
    pollfd lp{listen_, POLLIN, 0};
    if (poll(&lp, 1, 20000) <= 0) return;  // the door never called (killed early)
    int fd = accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string raw;
    double started = Now();
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, 25);
      if (r > 0) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;  // the door hung up, ended or was killed
        raw.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (Now() - started > kVisitLimitSeconds) break;
      // Quiet: the door waits. Answer the last prompt not answered yet.
      plain_ = PlainText(raw);
      std::string fresh = plain_.substr(acted_);
      std::string answer = Answer(fresh);
      if (answer.empty()) continue;
      acted_ = plain_.size();
      if (write(fd, answer.data(), answer.size()) < 0) break;
      if (SetsOffAMove(fresh, answer) && ++moves_ == killAfterMove_) {
        std::this_thread::sleep_for(std::chrono::microseconds(killDelayUs_));
        door_->Kill();
      }
    }
    plain_ = PlainText(raw);
    finished_ = plain_.find("Back to town you go!!") != std::string::npos ||
                plain_.find("much too evil") != std::string::npos;
    close(fd);
  }

  static bool SetsOffAMove(const std::string& fresh, const std::string& answer) {
    if (answer.ends_with("\r")) {
      return fresh.find("I'll give...") != std::string::npos ||
             fresh.find("I want...") != std::string::npos;
    }
    if (answer == "R") return fresh.find("(S)tep upto the altar") != std::string::npos;
    if (answer == "L") return fresh.find("(L)ight a Candle") != std::string::npos;
    // The key after a blow: the orc may be dead, and the prize comes next.
    return answer == "x" && fresh.find("You hit Orc") != std::string::npos;
  }

  std::string Answer(const std::string& fresh) {
    static const char* kPrompts[] = {"Press any key to continue.", "What will it be",
                                     "I'll give...", "I want...", "Please, Tell me your sins."};
    std::size_t best = std::string::npos;
    std::string prompt;
    for (const char* p : kPrompts) {
      std::size_t at = fresh.rfind(p);
      if (at != std::string::npos && (best == std::string::npos || at > best)) {
        best = at;
        prompt = p;
      }
    }
    if (prompt.empty()) return {};
    if (prompt == "Press any key to continue.") return "x";
    if (prompt == "I'll give...") {
      long have = NumberAfter(fresh, "You have");
      long most = std::clamp(have, 1L, 3000L);
      return std::to_string(1 + static_cast<long>(rng_() % static_cast<unsigned long>(most))) +
             "\r";
    }
    if (prompt == "I want...") return std::to_string(1 + rng_() % 200) + "\r";
    if (prompt == "Please, Tell me your sins.") return "I kept the best bread\r";
    // "What will it be": which menu is it?
    if (fresh.find("(E)nter") != std::string::npos) return entered_++ == 0 ? "E" : "T";
    if (fresh.find("you like me to pray for?") != std::string::npos) {
      return std::to_string(1 + rng_() % 5) + "\r";
    }
    if (fresh.find("(A)ttack") != std::string::npos) return "A";
    if (fresh.find("(L)ight a Candle") != std::string::npos) {
      if (candle_) {
        candle_ = false;
        return "L";
      }
      return "N";
    }
    if (fresh.find("(A)sk the priest") != std::string::npos) return "A";
    if (fresh.find("(W)ithdraw") != std::string::npos) return "A";
    if (fresh.find("(S)tep upto the altar") != std::string::npos) {
      if (next_ >= plan_.size()) return "T";
      char step = plan_[next_++];
      if (step == 'L') candle_ = true;
      return std::string(1, step);
    }
    return "x";
  }

  std::mt19937_64 rng_;
  std::vector<char> plan_;
  DoorProcess* door_;
  int killAfterMove_;
  int killDelayUs_;
  int moves_ = 0;
  std::size_t next_ = 0;
  bool candle_ = false;
  int entered_ = 0;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string plain_;
  std::size_t acted_ = 0;
  bool finished_ = false;
};

// A visit's hall steps: G gift, R theft, L candle, S the priest, C a
// confession, F the orc.
std::vector<char> PlanFor(std::mt19937_64& rng) {
  static const char kSteps[] = {'G', 'G', 'R', 'L', 'S', 'C', 'F', 'G', 'L', 'R'};
  std::vector<char> plan;
  int steps = 2 + static_cast<int>(rng() % 6);
  for (int i = 0; i < steps; ++i) plan.push_back(kSteps[rng() % sizeof kSteps]);
  return plan;
}

pid_t StartDoor(const std::string& build, const std::string& dir, int node, int port,
                std::uint64_t seed, const std::string& output) {
  return bench::Spawn({build + "/mchurch", std::to_string(node), dir}, dir, output,
                      {{"MCHURCH_COM1", "tcp:127.0.0.1:" + std::to_string(port)},
                       {"MCHURCH_SEED", std::to_string(seed)}});
}

struct Figures {
  int runs = 0;
  int visits = 0;
  int kills = 0;
  int finishedMoves = 0;
  int prizes = 0;
  int prizesTold = 0;
  int refills = 0;
  std::int64_t goldOff = 0;  // made or lost, summed over the runs without regard to sign
};

// A drop file's temporary (.INFO.<node>.<pid>.<n>.tmp) that a killed door
// left: the next door removes it only once it is a minute old, since a
// writer on another machine sharing the directory could still own it.
bool YoungDropFileTemporary(const std::filesystem::directory_entry& e) {
  std::string name = e.path().filename().string();
  if (name.rfind(".INFO.", 0) != 0 || !name.ends_with(".tmp")) return false;
  std::error_code ec;
  auto age = std::filesystem::file_time_type::clock::now() - e.last_write_time(ec);
  return !ec && age < std::chrono::seconds(60);
}

// Leftovers no run may leave once a door has taken the lock after it.
void CheckNothingLeft(const std::string& dir, const std::string& what) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (YoungDropFileTemporary(e)) continue;
    if (name == "MCHURCH.JNL" || name == "DDD.DAT" || (!name.empty() && name[0] == '.')) {
      Fail(what + ": " + name + " left");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10, nodes = 12, killPercent = 50, killWindowMs = 3000;
  std::uint64_t seed = 1;
  bool keep = false, raw = false;
  std::string build =
      std::filesystem::canonical("/proc/self/exe").parent_path().string();  // tools are at the top
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (a == name && i + 1 < argc) return argv[++i];
      return nullptr;
    };
    if (const char* v = value("--runs")) {
      runs = std::atoi(v);
    } else if (const char* n = value("--nodes")) {
      nodes = std::atoi(n);
    } else if (const char* p = value("--kill-percent")) {
      killPercent = std::atoi(p);
    } else if (const char* w = value("--kill-window")) {
      killWindowMs = std::atoi(w);
    } else if (const char* s = value("--seed")) {
      seed = std::strtoull(s, nullptr, 10);
    } else if (const char* b = value("--build")) {
      build = b;
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--raw") {
      raw = true;
    } else {
      std::fprintf(stderr,
                   "usage: kill_run [--runs R] [--nodes N] [--kill-percent P] [--kill-window MS] "
                   "[--seed S] [--build DIR] [--keep] [--raw]\n");
      return 2;
    }
  }
  if (runs < 1 || nodes < 1 || nodes > 254 || killPercent < 0 || killPercent > 100 ||
      killWindowMs < 1) {
    std::fprintf(stderr, "kill_run: 1 or more runs, 1 to 254 nodes, a percent, a window\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/mchurch-kill-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 2;
  const std::string work = tmpl;
  const std::string dir = work + "/game";
  // The nodes' players, and one more for the visit that follows each run.
  const int inspector = nodes + 1;
  std::vector<church::DemoPlayer> players = Players(inspector);
  players.back().gold = 0;
  players.back().bank = 0;
  if (std::string err = church::WriteDemoDirectory(dir, church::DemoOptions{}, players);
      !err.empty()) {
    std::fprintf(stderr, "kill_run: %s\n", err.c_str());
    return 2;
  }
  std::mt19937_64 rng(seed);
  Figures fig;
  double t0 = Now();

  for (int run = 1; run <= runs; ++run) {
    const std::string what = "run " + std::to_string(run);
    // A new day for everyone; every third one begins with an empty pot.
    WriteFile(dir + "/MCHURCH.DAT", "19990101\r\n");
    if (run % 3 == 1) WriteFile(dir + "/MRKPOOR.POT", "0\r\n");
    for (int n = 1; n <= inspector; ++n) {
      WriteDropFile(dir, n, players[static_cast<std::size_t>(n - 1)]);
    }
    const std::int32_t potBefore = Pot(dir);
    const std::int64_t before = GoldInRecords(ReadFile(dir + "/PLAYER.DAT")) + potBefore;
    const int victoriesBefore = VictoriesInNews(ReadFile(dir + "/LOGNOW.TXT"));

    // Every node at once, some to be killed: half of those at a moment of
    // their visit, half just after the key that sets off one of its moves.
    std::vector<std::unique_ptr<Caller>> callers;
    std::vector<std::unique_ptr<DoorProcess>> doors;
    std::vector<double> killAt;
    double start = Now();
    for (int n = 1; n <= nodes; ++n) {
      doors.push_back(std::make_unique<DoorProcess>());
      bool kill = static_cast<int>(rng() % 100) < killPercent;
      bool atAMove = kill && rng() % 2 == 0;
      int move = atAMove ? 1 + static_cast<int>(rng() % 3) : 0;
      int delayUs = static_cast<int>(rng() % 6000);
      killAt.push_back(kill && !atAMove ? start + static_cast<double>(rng() % killWindowMs) / 1000
                                        : -1);
      auto caller =
          std::make_unique<Caller>(rng(), PlanFor(rng), doors.back().get(), move, delayUs);
      std::string out = work + "/door." + std::to_string(n) + ".out";
      {
        std::lock_guard<std::mutex> hold(doors.back()->m);
        doors.back()->pid = StartDoor(build, dir, n, caller->port(), rng() % 100000, out);
      }
      caller->Start();
      callers.push_back(std::move(caller));
    }
    std::vector<int> status(doors.size(), 0);
    std::vector<bool> ended(doors.size(), false);
    std::vector<bool> overdue(doors.size(), false);  // killed for taking too long
    for (std::size_t left = doors.size(); left > 0;) {
      double now = Now();
      for (std::size_t i = 0; i < doors.size(); ++i) {
        if (ended[i]) continue;
        if (doors[i]->Reap(&status[i])) {
          ended[i] = true;
          --left;
        } else if (killAt[i] > 0 && now >= killAt[i]) {
          doors[i]->Kill();
          killAt[i] = -1;
        } else if (now - start > kVisitLimitSeconds && !overdue[i]) {
          overdue[i] = true;  // said once; reaped at a later pass
          doors[i]->Kill();
          Fail(what + ": door " + std::to_string(i + 1) + " did not end");
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& c : callers) {
      c->Abandon();
      c->Join();
    }

    std::string doorsSaid;
    for (std::size_t i = 0; i < doors.size(); ++i) {
      int st = status[i];
      std::string out = ReadFile(work + "/door." + std::to_string(i + 1) + ".out");
      doorsSaid += out;
      ++fig.visits;
      fig.prizesTold +=
          Count(callers[i]->plain(), "You have defeated the two and a half headed orc!");
      if (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) {
        ++fig.kills;
      } else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        Fail(what + ": door " + std::to_string(i + 1) + " ended with status " + std::to_string(st) +
             ": " + out);
      } else if (!callers[i]->finished()) {
        Fail(what + ": caller " + std::to_string(i + 1) + " did not see the visit end: " +
             callers[i]->plain().substr(
                 callers[i]->plain().size() > 600 ? callers[i]->plain().size() - 600 : 0));
      }
    }

    // One more door takes the lock: whatever a kill left half done is
    // finished before the gold is counted.
    {
      DoorProcess door;
      Caller caller(rng(), {}, &door, 0, 0);
      std::string out = work + "/door." + std::to_string(inspector) + ".out";
      door.pid = StartDoor(build, dir, inspector, caller.port(), rng() % 100000, out);
      caller.Start();
      int st = 0;
      waitpid(door.pid, &st, 0);
      caller.Abandon();
      caller.Join();
      doorsSaid += ReadFile(out);
      fig.prizesTold += Count(caller.plain(), "You have defeated the two and a half headed orc!");
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        Fail(what + ": the visit after the run ended with status " + std::to_string(st) + ": " +
             ReadFile(out));
      }
    }

    const int victories = VictoriesInNews(ReadFile(dir + "/LOGNOW.TXT")) - victoriesBefore;
    const std::int64_t refill = potBefore <= 0 ? church::POT_REFILL - std::int64_t{potBefore} : 0;
    const std::int64_t after = GoldInRecords(ReadFile(dir + "/PLAYER.DAT")) + Pot(dir);
    const std::int64_t expected = before + refill + kOrcBonus * victories;
    if (after != expected) {
      Fail(what + ": gold in the records and the pot " + std::to_string(after) + ", expected " +
           std::to_string(expected) + " (" + std::to_string(after - expected) + ")");
    }
    fig.goldOff += after > expected ? after - expected : expected - after;
    fig.finishedMoves += Count(doorsSaid, "A move of gold cut short on node");
    fig.prizes += victories;
    fig.refills += refill != 0;
    ++fig.runs;
    if (std::string::size_type bad = doorsSaid.find("Runtime error"); bad != std::string::npos) {
      Fail(what + ": " + doorsSaid.substr(bad, doorsSaid.find('\n', bad) - bad));
    }
    CheckNothingLeft(dir, what);
  }
  double seconds = Now() - t0;

  if (raw) {
    std::printf("kill_runs %d\n", fig.runs);
    std::printf("kill_nodes %d\n", nodes);
    std::printf("kill_visits %d\n", fig.visits);
    std::printf("kill_kills %d\n", fig.kills);
    std::printf("kill_finished_moves %d\n", fig.finishedMoves);
    std::printf("kill_prizes %d\n", fig.prizes);
    std::printf("kill_refills %d\n", fig.refills);
    std::printf("kill_gold_off %lld\n", static_cast<long long>(fig.goldOff));
    std::printf("kill_seconds %.1f\n", seconds);
    std::printf("kill_failures %d\n", failures);
  } else {
    std::printf(
        "%d runs of %d nodes at once in %.0f s: %d visits, %d doors killed (%d moves of gold cut "
        "short and finished by the next door), %d victories over the orc (%d seen by callers), %d "
        "refills; gold made or lost: %lld\n",
        fig.runs, nodes, seconds, fig.visits, fig.kills, fig.finishedMoves, fig.prizes,
        fig.prizesTold, fig.refills, static_cast<long long>(fig.goldOff));
    std::printf("%s\n", failures == 0 ? "all checks passed" : "CHECKS FAILED");
  }
  if (keep || failures > 0) {
    std::fprintf(stderr, "kill_run: the run's files are in %s\n", work.c_str());
  } else {
    std::filesystem::remove_all(work);
  }
  return failures == 0 ? 0 : 1;
}
