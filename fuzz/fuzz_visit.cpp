// A whole visit, the door started and ended as the program entry does it,
// fed arbitrary bytes from a caller on COM1. Everything between the caller
// and the church is the real code: the kit, the driver the drop file names,
// the UART model or the FOSSIL service; only the line is in memory and the
// clock moves only when the door waits.
//
// The input: byte 0 chooses the driver (bit 0: FOSSIL), how many bytes the
// caller sends at once (bits 1-2: 1, 2, 4 or 16), the UART type (bits 3-4)
// and whose record the caller has (bits 5-7, modulo the players); byte 1 is
// the seed of the random draws; the rest is what the caller types. The
// caller sends its next bytes each time the door has waited, and hangs up
// once everything was sent and five seconds have passed on the door's clock
// since (MCHURCH_FUZZ_VISIT_ECHO=1 shows what the caller receives on
// standard error).
//
// After each visit: the exit chain has run to its end with exit code 0;
// PLAYER.DAT has its size, the other records are untouched and the caller's
// record differs only in the fields a visit may change, the two abort
// bytes cleared exactly when the visit was cut short; the gold of the
// caller, the bank and the poor pot add up to what they held before plus
// the day's refill (when the visit began the day's ledger) and the orc's
// bonus for each victory in the news (a line as only the church writes
// it, which nothing the caller types can make); MCHURCH.DAT is a date
// stamp and names (the caller's once at most) and MRKPOOR.POT one number;
// the news only grew, by whole lines that no typed byte breaks; the drop
// file has its fourteen lines; no other file has appeared.
//
// The visit runs in the game directory (the church's files are in the
// current directory); the target goes back to the directory it was started
// in after each input, so a corpus named by a relative path is found.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "church/church.h"
#include "church/church_files.h"
#include "church/demo_files.h"
#include "church/shared_files.h"
#include "comms/ansi_emulator.h"
#include "comms/fossil_driver.h"
#include "comms/port_layer.h"
#include "comms/uart_driver.h"
#include "door/door_run.h"
#include "door/drop_file.h"
#include "door/player_record.h"
#include "game_directory.h"
#include "line/connection.h"
#include "line/memory_connection.h"
#include "pc/cpu.h"
#include "pc/dos_services.h"
#include "pc/fossil_service.h"
#include "pc/interrupt_vectors.h"
#include "pc/serial_hardware.h"
#include "platform/clock.h"
#include "platform/exit_chain.h"
#include "platform/program_args.h"
#include "platform/text_screen.h"

namespace {

using fuzzing::Check;
using fuzzing::InTheGameDirectory;
using fuzzing::ReadFile;

constexpr std::size_t kMaxInput = 4096;
constexpr std::int64_t kHangUpAfterMs = 5000;
constexpr std::int32_t kOrcBonus = 1000000;

// The caller's side of the line: sends the input a piece at a time, each
// time the door's clock has moved since the last piece, then hangs up.
class FuzzCaller : public line::MemoryConnection {
 public:
  FuzzCaller(const std::uint8_t* data, std::size_t size, std::size_t piece)
      : data_(data), size_(size), piece_(piece) {}

  void Pump() override {
    MemoryConnection::Pump();
    // What reached the caller is not kept; MCHURCH_FUZZ_VISIT_ECHO=1 shows
    // it on standard error, to follow an input's visit.
    if (echo_) std::fwrite(toCaller.data(), 1, toCaller.size(), stderr);
    toCaller.clear();
    if (!Carrier()) return;
    std::int64_t now = platform::GetClock().MonotonicMs();
    if (!fromCaller.empty() || now == lastSentAt_) return;
    if (at_ < size_) {
      std::size_t n = size_ - at_ < piece_ ? size_ - at_ : piece_;
      fromCaller.append(reinterpret_cast<const char*>(data_ + at_), n);
      at_ += n;
      lastSentAt_ = now;
    } else if (now - lastSentAt_ >= kHangUpAfterMs) {
      HangUp();
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t piece_;
  std::size_t at_ = 0;
  std::int64_t lastSentAt_ = -1;
  bool echo_ = std::getenv("MCHURCH_FUZZ_VISIT_ECHO") != nullptr;
};

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  Check(static_cast<bool>(out), "restoring a file");
}

// The game directory, made once; its files as they were made.
struct GameDir {
  std::string dir;
  std::vector<church::DemoPlayer> players = church::DemoPlayers();
  std::map<std::string, std::string> files;
};

GameDir& Game() {
  static GameDir* game = [] {
    auto* g = new GameDir;
    // A memory file system where there is one: the church flushes each
    // rewrite to the disk.
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/mchurch-fuzz-visit-XXXXXX";
    Check(mkdtemp(tmpl.data()) != nullptr, "temporary directory");
    g->dir = tmpl;
    Check(church::WriteDemoDirectory(g->dir, church::DemoOptions{}, g->players).empty(),
          "demo directory");
    for (const auto& entry : std::filesystem::directory_iterator(g->dir)) {
      g->files[entry.path().filename().string()] = ReadFile(entry.path().string());
    }
    std::atexit([] { std::filesystem::remove_all(Game().dir); });
    return g;
  }();
  return *game;
}

// The drop file for a remote caller on COM1 with the given record.
std::string RemoteDropFile(const church::DemoPlayer& player, int record, bool fossil) {
  church::DemoOptions options;
  options.player = record;
  door::DropInfo info = door::ParseDropFile(church::DemoDropFile(player, options));
  info.commPort = 1;
  info.baudRate = 38400;
  info.useFossil = fossil;
  return door::FormatDropFile(info);
}

// The fields of a record a visit may change, as byte ranges.
bool VisitMayChange(std::size_t at) {
  namespace o = door::player_offsets;
  const std::pair<std::size_t, std::size_t> fields[] = {
      {o::kHitPoints, 2},   {o::kGold, 4},       {o::kBank, 4},           {o::kDefense, 2},
      {o::kStrength, 2},    {o::kCharm, 2},      {o::kLeaveResetWord, 2}, {o::kFateMark, 1},
      {o::kAbortResetA, 1}, {o::kExperience, 4}, {o::kLeaveResetFlag, 1}, {o::kAbortResetB, 1},
  };
  for (const auto& [first, n] : fields) {
    if (at >= first && at < first + n) return true;
  }
  return false;
}

door::PlayerRecord RecordAt(const std::string& all, std::size_t k) {
  door::PlayerRecord r;
  for (std::size_t i = 0; i < door::kPlayerRecordSize; ++i) {
    r.bytes[i] = static_cast<std::uint8_t>(all[k * door::kPlayerRecordSize + i]);
  }
  return r;
}

// The lines of a file, each of which must end in CR LF.
std::vector<std::string> CrLfLines(const std::string& text, const char* what) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    Check(end != std::string::npos, what);
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void CheckFiles(const GameDir& game, std::size_t record, bool entered, bool returned) {
  const std::string& playersBefore = game.files.at("PLAYER.DAT");
  std::string players = ReadFile("PLAYER.DAT");
  Check(players.size() == playersBefore.size(), "PLAYER.DAT keeps its size");
  for (std::size_t k = 0; k < game.players.size(); ++k) {
    door::PlayerRecord before = RecordAt(playersBefore, k), after = RecordAt(players, k);
    for (std::size_t i = 0; i < door::kPlayerRecordSize; ++i) {
      if (k != record) {
        Check(before.bytes[i] == after.bytes[i], "another player's record changed");
      } else if (!VisitMayChange(i)) {
        Check(before.bytes[i] == after.bytes[i], "a field no visit changes was changed");
      }
    }
  }

  // The ledger: empty, or the date stamp and then one name a line.
  std::vector<std::string> ledger = CrLfLines(ReadFile("MCHURCH.DAT"), "MCHURCH.DAT line end");
  std::string name(RecordAt(players, record).name());
  int listed = 0;
  for (std::size_t i = 0; i < ledger.size(); ++i) {
    if (i == 0) {
      Check(AllDigits(ledger[0]), "MCHURCH.DAT starts with the date stamp");
    } else {
      listed += ledger[i] == church::LedgerName(name);
    }
  }
  Check(listed == (entered ? 1 : 0), "the caller's name in the ledger once");

  // The pot: empty until the day's refill, then one number. The refill
  // (the bare number, with no line end) comes exactly with the day's
  // ledger. A visit that never entered (the orc met through F at the
  // entrance) has neither, yet a move of gold after the fight (a candle)
  // writes the pot as every move does, with its line end.
  std::string pot = ReadFile("MRKPOOR.POT");
  std::int32_t balance = 0;
  Check(church::ParseFileNumber(pot, &balance), "MRKPOOR.POT holds a number");
  if (entered) {
    Check(!pot.empty(), "the day's ledger began without the day's refill");
  } else {
    Check(pot.empty() || pot.ends_with("\r\n"), "the day's refill without the day's ledger");
  }
  if (!pot.empty() && pot != "10000") {
    std::vector<std::string> lines = CrLfLines(pot, "MRKPOOR.POT line end");
    Check(lines.size() == 1, "MRKPOOR.POT is one line");
  }

  // Gold is neither made nor lost, but by the refill and the orc's bonus:
  // one for each victory line in the news, whole lines as the church
  // writes them (a confession's lines are indented further, so no typed
  // text can pass for one).
  door::PlayerRecord before = RecordAt(playersBefore, record), after = RecordAt(players, record);
  std::string news = ReadFile("LOGNOW.TXT");
  const std::string victory =
      "  `$" + name + " `4Killed`0 Ziver, the orc, in `4M`8urk`4V`8ale `4C`8hurch`0!!!";
  std::int64_t victories = 0;
  for (const std::string& line : CrLfLines(news, "LOGNOW.TXT line end"))
    victories += line == victory;
  std::int64_t held = std::int64_t{before.gold()} + before.bank() +
                      (entered ? church::POT_REFILL : 0) + victories * kOrcBonus;
  std::int64_t now = std::int64_t{after.gold()} + after.bank() + balance;
  Check(held == now, "gold made or lost");

  // A visit cut short (the caller gone, the time used up, no key for too
  // long) is saved with the two abort bytes cleared; one that ended through
  // the church keeps them.
  if (returned) {
    Check(
        after.abortResetA() == before.abortResetA() && after.abortResetB() == before.abortResetB(),
        "abort bytes changed on a normal end");
  } else {
    Check(after.abortResetA() == 0 && after.abortResetB() == 0, "abort bytes kept on a stop");
  }

  // The news: what was there, then whole lines; nothing the caller typed
  // breaks a line or ends the file early.
  Check(news.compare(0, game.files.at("LOGNOW.TXT").size(), game.files.at("LOGNOW.TXT")) == 0,
        "the news kept what it held");
  for (const std::string& line : CrLfLines(news, "LOGNOW.TXT line end")) {
    Check(line.size() <= 255, "a news line longer than 255 characters");
    Check(line.find_first_of("\r\n\x1a") == std::string::npos,
          "a line break or Ctrl-Z in the news");
  }

  Check(ReadFile("INFO.1").size() > 0, "the drop file written back");
  std::vector<std::string> drop = CrLfLines(ReadFile("INFO.1"), "drop file line end");
  Check(drop.size() == door::kDropFileLines, "the drop file has 14 lines");

  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    std::string f = entry.path().filename().string();
    Check(game.files.count(f) == 1 || f == "MCHURCH.LCK", "a file the visit should not make");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  GameDir& game = Game();
  InTheGameDirectory here(game.dir);
  const std::uint8_t mode = data[0];
  const bool fossil = (mode & 1) != 0;
  const std::size_t pieces[] = {1, 2, 4, 16};
  const std::size_t piece = pieces[(mode >> 1) & 3];
  const pc::UartType uartTypes[] = {pc::UartType::k16550A, pc::UartType::k16550,
                                    pc::UartType::k16450, pc::UartType::k8250B};
  const pc::UartType uartType = uartTypes[(mode >> 3) & 3];
  const std::size_t record = (mode >> 5) % game.players.size();

  // The directory as it was made, the caller at the chosen record.
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    if (game.files.count(entry.path().filename().string()) == 0) {
      std::filesystem::remove(entry.path());
    }
  }
  for (const auto& [name, bytes] : game.files) WriteFile(name, bytes);
  WriteFile("INFO.1", RemoteDropFile(game.players[record], static_cast<int>(record), fossil));
  const std::string seed = std::to_string(data[1]);
  setenv("MCHURCH_SEED", seed.c_str(), 1);

  platform::FakeClock clock;
  clock.SetTicks(12 * 3600 * 182 / 10);  // about noon
  clock.SetDate(platform::DosDate{2023, 1, 11, 3});
  platform::Clock* oldClock = platform::SetClock(&clock);

  platform::ResetExitChain();
  pc::ResetServices();
  platform::Screen().Reset();
  pc::ResetInterruptVectors();
  comms::ResetPortLayer();
  comms::ResetUartDriver();
  comms::ResetFossilDriver();
  comms::AnsiInit();
  door::ResetDoorKit();

  line::SetConnectionFactory([&](int comNumber) -> std::unique_ptr<line::Connection> {
    if (comNumber == 1) return std::make_unique<FuzzCaller>(data + 2, size - 2, piece);
    auto none = std::make_unique<line::MemoryConnection>();
    none->openSucceeds = false;
    return none;
  });
  // The program entry's start-up.
  comms::UartRegisterInterruptRoutines();
  comms::CommsInit();
  pc::InstallSerialHardware(uartType);
  pc::EnableInterrupts();
  platform::SetProgramArgs(std::vector<std::string>{"mchurch", "1", game.dir});

  bool returned = false;
  int code = platform::RunProgram([&returned] {
    church::RunChurch();
    returned = true;
    door::DoorEnd();
  });
  Check(code == 0, "exit code 0");
  Check(platform::CurrentExitHandler() == nullptr, "the exit chain ran to its end");
  Check(platform::RuntimeErrorReport().empty(), "no runtime error");
  Check(!church::SharedFilesLock::Held(), "the shared files' lock given back");

  // Taken down in the reverse order of their wait hooks: the FOSSIL
  // service chained its hook on top of the serial hardware's.
  pc::ResetFossilService();
  pc::RemoveSerialHardware(0);
  line::SetConnectionFactory(nullptr);
  platform::SetClock(oldClock);
  comms::ResetPortLayer();
  door::ResetDoorKit();

  bool entered = !ReadFile("MCHURCH.DAT").empty();
  CheckFiles(game, record, entered, returned);
  return 0;
}
