// Figures for the door kit on this machine:
//  - CPU used per second by a local door waiting at a key prompt;
//  - characters per second through DoorWrite to the local screen.
// Run: build/bench/door_kit_bench [idle-seconds] [--raw]
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "comms/ansi_emulator.h"
#include "comms/port_layer.h"
#include "door/door_run.h"
#include "door/door_state.h"
#include "door/input.h"
#include "door/output.h"
#include "door/player_record.h"
#include "platform/exit_chain.h"
#include "platform/keyboard.h"
#include "platform/program_args.h"

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double WallSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A keyboard whose one key arrives after a given time, with a timer
// descriptor so the door's wait wakes for it as it would for a real key.
class TimedKeyboard : public platform::Keyboard {
 public:
  explicit TimedKeyboard(double seconds) {
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec its{};
    its.it_value.tv_sec = static_cast<time_t>(seconds);
    its.it_value.tv_nsec =
        static_cast<long>((seconds - static_cast<double>(its.it_value.tv_sec)) * 1e9);
    timerfd_settime(fd_, 0, &its, nullptr);
  }
  ~TimedKeyboard() override { close(fd_); }
  bool KeyPressed() override {
    if (taken_) return false;
    std::uint64_t n = 0;
    if (read(fd_, &n, sizeof n) == sizeof n) fired_ = true;
    return fired_;
  }
  std::uint8_t ReadKey() override {
    if (!KeyPressed()) return 0;
    taken_ = true;
    return 'x';
  }
  int WakeFd() const override { return taken_ ? -1 : fd_; }

 private:
  int fd_ = -1;
  bool fired_ = false;
  bool taken_ = false;
};

std::string MakeHostDir() {
  char tmpl[] = "/tmp/mchurch-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return {};
  std::string dir = tmpl;
  std::ofstream(dir + "/INFO.1", std::ios::binary)
      << "0\r\n3\r\nRIP NO\r\nFAIRY NO\r\n60\r\nBench\r\nBen\r\nChmark\r\n0\r\n0\r\n0\r\n"
         "INTERNAL\r\n\r\nCLEAN MODE OFF\r\n";
  std::ofstream(dir + "/PLAYER.DAT", std::ios::binary) << std::string(236, '\0');
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  // --raw prints the figures as "name column value" lines for bench/figures.sh.
  bool raw = false;
  double idleSeconds = 5.0;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--raw") {
      raw = true;
    } else {
      idleSeconds = std::atof(argv[i]);
    }
  }
  std::string dir = MakeHostDir();
  if (dir.empty()) return 1;
  platform::SetProgramArgs({"mchurch", "1", dir});
  comms::CommsInit();
  double idleCpuPercent = 0, charsPerSecond = 0;

  int code = platform::RunProgram([&] {
    door::DoorStart();
    door::LoadPlayer();

    // Idle at a key prompt.
    TimedKeyboard keyboard(idleSeconds);
    platform::Keyboard* old = platform::SetKeyboard(&keyboard);
    double cpu0 = CpuSeconds(), wall0 = WallSeconds();
    door::DoorGetKey();
    double cpu = CpuSeconds() - cpu0, wall = WallSeconds() - wall0;
    platform::SetKeyboard(old);
    idleCpuPercent = 100.0 * cpu / wall;

    // Output through DoorWrite to the local screen (no line ends, so the
    // "<More>" pause does not come; the screen wraps and scrolls).
    std::string text;
    for (int i = 0; i < 200; ++i) text += static_cast<char>('a' + i % 26);
    const int rounds = 50000;
    double t0 = WallSeconds();
    for (int i = 0; i < rounds; ++i) door::DoorWrite(text);
    double t = WallSeconds() - t0;
    charsPerSecond = static_cast<double>(rounds) * static_cast<double>(text.size()) / t;
    door::DoorEnd();
  });
  std::filesystem::remove_all(dir);
  if (raw) {
    std::printf("idle_percent local %.4f\n", idleCpuPercent);
    std::printf("local_mchars_per_s local %.2f\n", charsPerSecond / 1e6);
    return code;
  }
  std::printf("| figure | value | target |\n|---|---|---|\n");
  std::printf("| idle CPU at a key prompt, local | %.3f%% of a core | < 0.5%% |\n", idleCpuPercent);
  std::printf("| DoorWrite to the local screen | %.1f M chars/s | >= 5 M |\n",
              charsPerSecond / 1e6);
  return code;
}
