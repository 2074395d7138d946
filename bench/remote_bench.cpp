// Figures for a caller on a line, through each driver, on this machine:
//  - the time from a caller's key to the door's answer (median, 99th
//    percentile), for the local keyboard and for each driver, the caller
//    sending each key as soon as the last answer is in, and again with a
//    millisecond between keys;
//  - bytes per second from DoorWrite to the caller, beside floors that
//    send the same bytes: in 202-byte writes (a line each), in the sizes
//    the door's own sends to the line had in that run (counted here: the
//    bench stands in for send() on the door's descriptor), and in one
//    block (the limit); five rounds of these in turns, each figure the
//    median of its rounds (pin the bench with taskset for steadier ones);
//  - CPU used by a door idle at a key prompt with a caller connected;
//  - the floor: the first two measured on a loop that only reads and
//    writes the same kind of socket pair (RunFloor).
// The caller is a thread on the other end of a socket pair that the door
// gets as MCHURCH_COM1=fd:N; the door runs the real kit, driver, serial
// model and connection in the main thread.
//
// Run: build/bench/remote_bench [rounds] [megabytes] [idle-seconds] [--raw]
//        [--only local|uart|fossil|floor]   (one column, for a profiler)
// The rounds of the two drivers and the floor are taken in turns, in
// blocks, each block a door started and ended as a host starts it.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comms/port_layer.h"
#include "comms/uart_driver.h"
#include "door/door_run.h"
#include "door/door_state.h"
#include "door/input.h"
#include "door/output.h"
#include "door/player_record.h"
#include "pc/fossil_service.h"
#include "pc/serial_hardware.h"
#include "platform/exit_chain.h"
#include "platform/keyboard.h"
#include "platform/program_args.h"
#include "platform/terminal.h"
#include "platform/wait.h"

namespace {

// The blocks the key-to-answer rounds of each column are taken in.
constexpr int kLatencyBlocks = 10;
// The pause before each key in the paced rounds (half as many as the
// others).
constexpr int kKeyGapUs = 1000;
// The descriptor the door's end of the line is given.
constexpr int kDoorFd = 100;
// The rounds of timed bulk runs (each driver and its floors), in turns.
constexpr int kThroughputRuns = 5;

// What the door sends to its line, while counting is on: the size of each
// send, and the bytes when keepBytes is set. Keeping the bytes is the
// bench's own work in the door's thread (a copy of every byte), so a timed
// run keeps only the sizes, and the bytes come from a run before it that
// is not timed.
struct Sends {
  bool keepBytes = false;
  std::string bytes;
  std::vector<std::size_t> sizes;
};
Sends* gSends = nullptr;

}  // namespace

// The door sends to a socket line with send(): this one is linked in
// before the C library's, makes the same system call and, on the door's
// descriptor, keeps what went and the size of the send.
extern "C" ssize_t send(int fd, const void* data, std::size_t n, int flags) {
  const auto r = static_cast<ssize_t>(syscall(SYS_sendto, fd, data, n, flags, nullptr, 0));
  if (fd == kDoorFd && r > 0 && gSends != nullptr) {
    if (gSends->keepBytes) {
      gSends->bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(r));
    }
    gSends->sizes.push_back(static_cast<std::size_t>(r));
  }
  return r;
}

namespace {

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string MakeHostDir(bool remote, bool fossil) {
  char tmpl[] = "/tmp/mchurch-rbench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return {};
  std::string dir = tmpl;
  std::ofstream(dir + "/INFO.1", std::ios::binary)
      << "0\r\n3\r\nRIP NO\r\nFAIRY NO\r\n600\r\nBench\r\nBen\r\nChmark\r\n"
      << (remote ? "1" : "0") << "\r\n38400\r\n0\r\n"
      << (fossil ? "FOSSIL" : "INTERNAL") << "\r\n\r\nCLEAN MODE OFF\r\n";
  std::ofstream(dir + "/PLAYER.DAT", std::ios::binary) << std::string(236, '\0');
  return dir;
}

struct Figures {
  double medianMs = 0, p99Ms = 0, maxMs = 0, bytesPerSecond = 0, idleCpuPercent = 0;
  std::vector<double> latencies;  // ms, as measured

  // The median, 99th percentile and maximum of the latencies.
  void Summarise() {
    std::sort(latencies.begin(), latencies.end());
    if (latencies.empty()) return;
    medianMs = latencies[latencies.size() / 2];
    p99Ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    maxMs = latencies.back();
  }
};

// The caller's end: answers come back as "<n>", the bulk ends at "END".
void Caller(int fd, int rounds, int gapUs, std::vector<double>* latencies,
            std::atomic<long>* bulkBytes, double* bulkSeconds, std::atomic<bool>* idlePhase) {
  std::string buffer;
  char chunk[65536];
  auto readUntil = [&](const std::string& marker) {
    while (buffer.find(marker) == std::string::npos) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    buffer.erase(0, buffer.find(marker) + marker.size());
    return true;
  };
  readUntil("READY");
  for (int i = 0; i < rounds; ++i) {
    // A typist's pause before the key, if any: the door is waiting in its
    // sleep by then, not still in the passes after its last answer.
    if (gapUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(gapUs));
    char key = 'k';
    double t0 = Now();
    if (write(fd, &key, 1) != 1) return;
    if (!readUntil("<" + std::to_string(i) + ">")) return;
    latencies->push_back((Now() - t0) * 1000.0);
  }
  // Bulk: count bytes until the end marker (which may have come with the
  // last answer already).
  double start = 0;
  long total = 0;
  std::string tail = buffer;
  buffer.clear();
  while (tail.find("END") == std::string::npos) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    if (start == 0) start = Now();
    total += n;
    tail.append(chunk, static_cast<std::size_t>(n));
    if (tail.size() > 16) tail.erase(0, tail.size() - 16);
  }
  *bulkSeconds = Now() - start;
  bulkBytes->store(total);
  idlePhase->store(true);
  // Idle: say nothing until the door asks for the key that ends it.
  readUntil("IDLE");
  readUntil("WAKE");
  char key = 'q';
  if (write(fd, &key, 1) != 1) return;
  while (read(fd, chunk, sizeof chunk) > 0) {
  }
}

// sends, when given, gets the door's sends to the line from its start
// until the caller has read the bulk's end.
Figures RunRemote(bool fossil, int rounds, int megabytes, double idleSeconds, int gapUs = 0,
                  Sends* sends = nullptr) {
  Figures f;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return f;
  // The door's end goes to the same number in every run (the kit takes
  // MCHURCH_COM1 in once); the door closes it when it hangs up.
  if (dup2(sv[0], kDoorFd) != kDoorFd) return f;
  close(sv[0]);
  door::ResetDoorKit();
  std::string dir = MakeHostDir(true, fossil);
  setenv("MCHURCH_COM1", ("fd:" + std::to_string(kDoorFd)).c_str(), 1);
  platform::SetProgramArgs({"mchurch", "1", dir});
  comms::UartRegisterInterruptRoutines();
  comms::CommsInit();
  pc::InstallSerialHardware(pc::kDefaultUartType);

  std::vector<double> latencies;
  std::atomic<long> bulkBytes{0};
  std::atomic<bool> idlePhase{false};
  double bulkSeconds = 0;
  gSends = sends;
  std::thread caller(Caller, sv[1], rounds, gapUs, &latencies, &bulkBytes, &bulkSeconds,
                     &idlePhase);

  platform::RunProgram([&] {
    door::DoorStart();
    door::LoadPlayer();
    door::doorState.moreEnabled = false;
    door::DoorWrite("READY");
    for (int i = 0; i < rounds; ++i) {
      door::DoorGetKey();
      door::DoorWrite("<" + std::to_string(i) + ">");
    }
    std::string line(200, 'x');
    line += "\r\n";
    long target = static_cast<long>(megabytes) * 1000 * 1000;
    for (long sent = 0; sent < target; sent += static_cast<long>(line.size())) {
      door::DoorWrite(line);
    }
    door::DoorWrite("END");
    while (!idlePhase.load()) platform::Delay(1);
    gSends = nullptr;
    door::DoorWrite("IDLE");
    if (idleSeconds > 0) {
      double cpu0 = CpuSeconds(), t0 = Now();
      // The caller says nothing for idleSeconds; the wake marker goes out
      // from a timed wait the kit makes anyway (the clock ticking).
      double end = t0 + idleSeconds;
      while (Now() < end) door::GiveUpTimeSlice();
      double cpu = CpuSeconds() - cpu0, wall = Now() - t0;
      f.idleCpuPercent = 100.0 * cpu / wall;
    }
    door::DoorWrite("WAKE");
    door::DoorGetKey();
    door::DoorEnd();
  });
  // The FOSSIL keeps its line open after the door's de-initialisation, as
  // a FOSSIL does, until the program ends: here the next run comes first.
  // Its wait hook came last, so it goes first; its ports are forgotten,
  // so that the next run's door opens a new line as a new process would.
  if (fossil) {
    pc::ShutdownFossilService(1000);
    pc::ResetFossilService();
  }
  pc::RemoveSerialHardware(1000);
  caller.join();
  close(sv[1]);
  std::filesystem::remove_all(dir);

  f.latencies = std::move(latencies);
  f.Summarise();
  if (bulkSeconds > 0) f.bytesPerSecond = static_cast<double>(bulkBytes.load()) / bulkSeconds;
  return f;
}

// The floor: the same caller on the same kind of socket pair, answered by
// a loop that does nothing but read and write the descriptor the door
// would get, with the same write sizes (one answer per key, 202-byte
// lines). What the door costs beyond the line is its figure against this.
// Given a door's sends instead (a run without keys), it sends the same
// bytes in the same sizes, or all of them in one block when oneBlock is
// set.
Figures RunFloor(int rounds, int megabytes, int gapUs = 0, const Sends* sends = nullptr,
                 bool oneBlock = false) {
  Figures f;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return f;
  std::vector<double> latencies;
  std::atomic<long> bulkBytes{0};
  std::atomic<bool> idlePhase{false};
  double bulkSeconds = 0;
  std::string line(200, 'x');
  line += "\r\n";
  const long target = static_cast<long>(megabytes) * 1000 * 1000;
  std::thread caller(Caller, sv[1], rounds, gapUs, &latencies, &bulkBytes, &bulkSeconds,
                     &idlePhase);
  const int fd = sv[0];
  auto sendBytes = [fd](const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = write(fd, data + done, size - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  auto send = [&](const std::string& text) { return sendBytes(text.data(), text.size()); };
  auto key = [fd] {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, -1) == 1 && read(fd, &c, 1) == 1;
  };
  if (sends != nullptr && !oneBlock) {
    std::size_t at = 0;
    for (std::size_t n : sends->sizes) {
      if (!sendBytes(sends->bytes.data() + at, n)) break;
      at += n;
    }
  } else if (sends != nullptr) {
    send(sends->bytes);
  } else {
    send("READY");
    for (int i = 0; i < rounds; ++i) {
      if (!key()) break;
      send("<" + std::to_string(i) + ">");
    }
    for (long sent = 0; sent < target; sent += static_cast<long>(line.size())) send(line);
    send("END");
  }
  while (!idlePhase.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  send("IDLE");
  send("WAKE");
  key();
  shutdown(fd, SHUT_RDWR);
  caller.join();
  close(sv[0]);
  close(sv[1]);
  f.latencies = std::move(latencies);
  f.Summarise();
  if (bulkSeconds > 0) f.bytesPerSecond = static_cast<double>(bulkBytes.load()) / bulkSeconds;
  return f;
}

// The local keyboard: keys into a pipe that the terminal reads, the answer
// timed when the kit has taken the key and written its answer.
Figures RunLocal(int rounds) {
  Figures f;
  int keysPipe[2], screenPipe[2];
  if (pipe(keysPipe) != 0 || pipe(screenPipe) != 0) return f;
  fcntl(screenPipe[0], F_SETFL, O_NONBLOCK);
  door::ResetDoorKit();
  std::string dir = MakeHostDir(false, false);
  platform::SetProgramArgs({"mchurch", "1", dir});
  comms::CommsInit();
  platform::Terminal terminal;
  terminal.Attach(keysPipe[0], screenPipe[1]);
  platform::Keyboard* oldKeyboard = platform::SetKeyboard(&terminal);
  std::vector<double> latencies;
  platform::RunProgram([&] {
    door::DoorStart();
    door::LoadPlayer();
    for (int i = 0; i < rounds; ++i) {
      double t0 = 0;
      std::thread typist([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        t0 = Now();
        char key = 'k';
        if (write(keysPipe[1], &key, 1) != 1) return;
      });
      door::DoorGetKey();
      door::DoorWrite("<answer>");
      double t1 = Now();
      typist.join();  // t0 is written before the key, read after the join
      latencies.push_back((t1 - t0) * 1000.0);
      char drain[4096];
      while (read(screenPipe[0], drain, sizeof drain) > 0) {
      }
    }
    door::DoorEnd();
  });
  platform::SetKeyboard(oldKeyboard);
  terminal.Close();
  std::filesystem::remove_all(dir);
  f.latencies = std::move(latencies);
  f.Summarise();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // --raw prints the figures as "name column value" lines for bench/figures.sh.
  bool raw = false;
  std::string only;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--raw") {
      raw = true;
    } else if (std::string(argv[i]) == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      args.push_back(argv[i]);
    }
  }
  int rounds = args.size() > 0 ? std::atoi(args[0].c_str()) : 500;
  int megabytes = args.size() > 1 ? std::atoi(args[1].c_str()) : 20;
  double idleSeconds = args.size() > 2 ? std::atof(args[2].c_str()) : 5;
  auto wanted = [&](const char* column) { return only.empty() || only == column; };
  Figures local, uart, fossil, floor;
  if (wanted("local")) local = RunLocal(rounds);
  // The keys of the door and of the floor are answered in turns, a block
  // of rounds at a time, and the times pooled: from one run to the next
  // the floor's own figure moves by half on a busy machine (where the
  // scheduler puts the two ends), and the ratio of two runs apart would
  // show that rather than the door. Once with each key sent as soon as the
  // answer to the last one is in, once with a millisecond between keys
  // (still far faster than anyone types).
  auto takeTurns = [&](int keys, int gapUs, Figures& u, Figures& f, Figures& fl) {
    const int blocks = std::max(1, std::min(keys, kLatencyBlocks));
    auto pool = [](Figures& into, Figures block) {
      into.latencies.insert(into.latencies.end(), block.latencies.begin(), block.latencies.end());
    };
    for (int b = 0; b < blocks; ++b) {
      const int n = keys / blocks + (b < keys % blocks ? 1 : 0);
      for (int k = 0; k < 3; ++k) {
        switch ((b + k) % 3) {  // the order turns with each block
          case 0:
            if (wanted("floor")) pool(fl, RunFloor(n, 0, gapUs));
            break;
          case 1:
            if (wanted("uart")) pool(u, RunRemote(false, n, 0, 0, gapUs));
            break;
          default:
            if (wanted("fossil")) pool(f, RunRemote(true, n, 0, 0, gapUs));
            break;
        }
      }
    }
    u.Summarise();
    f.Summarise();
    fl.Summarise();
  };
  takeTurns(rounds, 0, uart, fossil, floor);
  Figures uartPaced, fossilPaced, floorPaced;
  takeTurns(rounds / 2, kKeyGapUs, uartPaced, fossilPaced, floorPaced);
  // Bytes per second and the idle door, one run each (the latencies are
  // summarised already).
  auto throughput = [&](Figures& f, Figures run) {
    f.bytesPerSecond = run.bytesPerSecond;
    f.idleCpuPercent = run.idleCpuPercent;
  };
  // Each driver's timed run is followed by a floor that sends the same
  // bytes in the sizes that run's sends had; then the floor of 202-byte
  // writes and the one of a single block. kThroughputRuns rounds of these
  // in turns, each figure the median of its runs (a single run's rate moves
  // much with where the scheduler puts the two ends); the idle door is
  // measured in the first round only.
  Sends uartSends, fossilSends;  // the last timed runs' sizes, the bytes kept
  Figures uartSized, fossilSized, oneBlock;
  std::vector<double> rates[6];
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // The door's bytes, from a run of each driver that is not timed.
  Sends uartBytes, fossilBytes;
  uartBytes.keepBytes = fossilBytes.keepBytes = true;
  if (wanted("uart") || wanted("floor")) RunRemote(false, 0, megabytes, 0, 0, &uartBytes);
  if (wanted("fossil")) RunRemote(true, 0, megabytes, 0, 0, &fossilBytes);
  // A timed run of a driver, its sizes with the kept bytes (the same in
  // every run: the sizes may differ, never the bytes).
  auto timed = [&](bool viaFossil, bool idle, const Sends& kept, Sends& sends) {
    sends = Sends{};
    sends.sizes.reserve(kept.sizes.size() * 2 + 1024);
    Figures f = RunRemote(viaFossil, 0, megabytes, idle ? idleSeconds : 0, 0, &sends);
    std::size_t total = 0;
    for (std::size_t n : sends.sizes) total += n;
    if (total != kept.bytes.size()) {
      std::fprintf(stderr, "remote_bench: the door sent %zu bytes, the run before it %zu\n", total,
                   kept.bytes.size());
      sends.sizes.clear();
    }
    sends.bytes = kept.bytes;
    return f;
  };
  for (int run = 0; run < kThroughputRuns; ++run) {
    if (wanted("uart")) {
      Figures f = timed(false, run == 0, uartBytes, uartSends);
      if (run == 0) throughput(uart, f);
      rates[0].push_back(f.bytesPerSecond);
      rates[1].push_back(RunFloor(0, megabytes, 0, &uartSends).bytesPerSecond);
    }
    if (wanted("fossil")) {
      Figures f = timed(true, run == 0, fossilBytes, fossilSends);
      if (run == 0) throughput(fossil, f);
      rates[2].push_back(f.bytesPerSecond);
      rates[3].push_back(RunFloor(0, megabytes, 0, &fossilSends).bytesPerSecond);
    }
    if (wanted("floor")) {
      rates[4].push_back(RunFloor(0, megabytes).bytesPerSecond);
      if (!uartBytes.sizes.empty()) {
        rates[5].push_back(RunFloor(0, megabytes, 0, &uartBytes, true).bytesPerSecond);
      }
    }
  }
  uart.bytesPerSecond = median(rates[0]);
  uartSized.bytesPerSecond = median(rates[1]);
  fossil.bytesPerSecond = median(rates[2]);
  fossilSized.bytesPerSecond = median(rates[3]);
  floor.bytesPerSecond = median(rates[4]);
  oneBlock.bytesPerSecond = median(rates[5]);
  auto meanSize = [](const Sends& sends) {
    std::size_t total = 0;
    for (std::size_t n : sends.sizes) total += n;
    return sends.sizes.empty()
               ? 0.0
               : static_cast<double>(total) / static_cast<double>(sends.sizes.size());
  };
  if (raw) {
    const std::pair<const char*, const Figures*> columns[] = {
        {"local", &local}, {"uart", &uart}, {"fossil", &fossil}, {"floor", &floor}};
    for (const auto& [name, f] : columns) {
      std::printf("latency_median_ms %s %.4f\n", name, f->medianMs);
      std::printf("latency_p99_ms %s %.4f\n", name, f->p99Ms);
      std::printf("latency_max_ms %s %.4f\n", name, f->maxMs);
    }
    const std::pair<const char*, const Figures*> paced[] = {
        {"uart", &uartPaced}, {"fossil", &fossilPaced}, {"floor", &floorPaced}};
    for (const auto& [name, f] : paced) {
      std::printf("latency_paced_median_ms %s %.4f\n", name, f->medianMs);
      std::printf("latency_paced_p99_ms %s %.4f\n", name, f->p99Ms);
    }
    for (const auto& [name, f] : columns) {
      if (f == &local) continue;
      std::printf("caller_mb_per_s %s %.3f\n", name, f->bytesPerSecond / 1e6);
      if (f == &floor) continue;
      std::printf("idle_percent %s %.4f\n", name, f->idleCpuPercent);
    }
    std::printf("caller_mb_per_s floor_uart_sizes %.3f\n", uartSized.bytesPerSecond / 1e6);
    std::printf("caller_mb_per_s floor_fossil_sizes %.3f\n", fossilSized.bytesPerSecond / 1e6);
    std::printf("caller_mb_per_s floor_one_block %.3f\n", oneBlock.bytesPerSecond / 1e6);
    std::printf("caller_sends uart %zu\n", uartSends.sizes.size());
    std::printf("caller_sends fossil %zu\n", fossilSends.sizes.size());
    std::printf("caller_send_bytes uart %.0f\n", meanSize(uartSends));
    std::printf("caller_send_bytes fossil %.0f\n", meanSize(fossilSends));
    return 0;
  }
  std::printf("| figure | local | UART driver | FOSSIL driver | target |\n");
  std::printf("|---|---|---|---|---|\n");
  std::printf("| key to answer, median | %.3f ms | %.3f ms | %.3f ms | < 1 ms |\n", local.medianMs,
              uart.medianMs, fossil.medianMs);
  std::printf("| key to answer, 99th percentile | %.3f ms | %.3f ms | %.3f ms | |\n", local.p99Ms,
              uart.p99Ms, fossil.p99Ms);
  std::printf("| DoorWrite to the caller | | %.2f MB/s | %.2f MB/s | floor %.2f MB/s |\n",
              uart.bytesPerSecond / 1e6, fossil.bytesPerSecond / 1e6, floor.bytesPerSecond / 1e6);
  std::printf(
      "| floor in the door's send sizes (sends, mean bytes) | | %.2f MB/s (%zu, %.0f) | %.2f MB/s "
      "(%zu, %.0f) | one block %.2f MB/s |\n",
      uartSized.bytesPerSecond / 1e6, uartSends.sizes.size(), meanSize(uartSends),
      fossilSized.bytesPerSecond / 1e6, fossilSends.sizes.size(), meanSize(fossilSends),
      oneBlock.bytesPerSecond / 1e6);
  std::printf("| key to answer, median, floor | | | | %.3f ms |\n", floor.medianMs);
  std::printf(
      "| idle CPU at a prompt, caller connected | | %.3f%% | %.3f%% | < 0.5%% of a core |\n",
      uart.idleCpuPercent, fossil.idleCpuPercent);
  return 0;
}
