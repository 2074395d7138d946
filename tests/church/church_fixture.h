// A church visit on fakes: a host directory made by the demo writer in a
// temporary folder that is also the current directory, a clock that moves
// only when told (and by every wait), a keyboard that plays a script one key
// at a time and keeps the screen as it was when chosen keys were read, and
// random draws served from a queue.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "church/church.h"
#include "church/demo_files.h"
#include "comms/ansi_emulator.h"
#include "comms/port_layer.h"
#include "door/door_run.h"
#include "door/door_state.h"
#include "door/input.h"
#include "door/player_record.h"
#include "pc/dos_services.h"
#include "platform/clock.h"
#include "platform/exit_chain.h"
#include "platform/keyboard.h"
#include "platform/program_args.h"
#include "platform/random.h"
#include "platform/text_screen.h"

namespace church::testing {

// The 25 rows of the local screen at one moment.
struct Shot {
  std::vector<std::vector<platform::Cell>> rows;  // rows[0] is row 1

  static Shot Take() {
    Shot s;
    for (int r = 1; r <= 25; ++r) {
      std::vector<platform::Cell> row;
      for (int c = 1; c <= 80; ++c) row.push_back(platform::Screen().CellAt(c, r));
      s.rows.push_back(row);
    }
    return s;
  }
  std::string Row(int row) const {
    std::string t;
    for (const platform::Cell& c : rows[row - 1]) t += static_cast<char>(c.ch);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  }
  std::string Text() const {
    std::string t;
    for (int r = 1; r <= 25; ++r) t += Row(r) + "\n";
    return t;
  }
  bool Shows(const std::string& text) const { return Text().find(text) != std::string::npos; }
};

// Keys as a slow typist gives them: after each key the keyboard reports
// nothing waiting until it is asked once more, so no key is read ahead
// (the 0 of an extended key is followed at once by its scan code).
class ScriptKeyboard : public platform::Keyboard {
 public:
  // Queues keys. With a label, the screen as it is when the first of them
  // is read is kept under that label.
  void Keys(std::string_view bytes, const std::string& label = "") {
    std::size_t first = keys_.size();
    for (char c : bytes) keys_.push_back({static_cast<std::uint8_t>(c), ""});
    if (!label.empty() && first < keys_.size()) keys_[first].second = label;
  }
  // Queues a sysop function key (1 to 10).
  void FunctionKey(int n) {
    keys_.push_back({0, ""});
    keys_.push_back({static_cast<std::uint8_t>(platform::kScanF1 + n - 1), ""});
  }
  // Queues keys that are not offered before the screen shows the text (for
  // a door that reads keys ahead while it waits for something else).
  void KeysOnceShown(const std::string& text, std::string_view bytes,
                     const std::string& label = "") {
    std::size_t first = keys_.size();
    Keys(bytes, label);
    if (first < keys_.size()) shownBefore_[first + taken_] = text;
  }

  bool KeyPressed() override {
    if (keys_.empty()) {
      if (!shots.contains("keys used up")) shots["keys used up"] = Shot::Take();
      if (hangUpAtEnd && !shots.contains("hang-up")) {
        shots["hang-up"] = Shot::Take();
        door::RequestHangup();
      }
      return false;
    }
    if (gap_) {
      gap_ = false;
      return false;
    }
    auto condition = shownBefore_.find(taken_);
    if (condition != shownBefore_.end()) {
      if (!Shot::Take().Shows(condition->second)) return false;
      shownBefore_.erase(condition);
    }
    return true;
  }
  std::uint8_t ReadKey() override {
    if (keys_.empty()) return 0;
    auto [key, label] = keys_.front();
    keys_.pop_front();
    ++taken_;
    if (!label.empty()) {
      shots[label] = Shot::Take();
      if (auto act = actions.find(label); act != actions.end()) act->second();
    }
    gap_ = key != 0;
    return key;
  }
  std::size_t left() const { return keys_.size(); }

  // The screens kept under their labels; once every key is read, the
  // screen as it is when the door first looks for another is kept as
  // "keys used up".
  std::map<std::string, Shot> shots;
  // What the test does as a labelled key is read, once its screen is kept
  // (another process taking or giving back a lock, say).
  std::map<std::string, std::function<void()>> actions;
  // Once every key is read, the caller hangs up (the line's carrier goes,
  // as a SIGHUP tells it); the screen is kept as "hang-up".
  bool hangUpAtEnd = false;

 private:
  std::deque<std::pair<std::uint8_t, std::string>> keys_;
  bool gap_ = false;
  std::size_t taken_ = 0;                           // keys read so far
  std::map<std::size_t, std::string> shownBefore_;  // key number -> text it waits for
};

// Random draws for a test: queued answers are served to draws of the same
// range in order; any other draw gives 0. Every range asked is kept.
struct Draws {
  std::deque<std::pair<std::int32_t, std::int32_t>> queued;  // range, value
  std::vector<std::int32_t> asked;

  void Serve(std::int32_t range, std::int32_t value) { queued.push_back({range, value}); }
  std::int32_t Draw(std::int32_t n) {
    asked.push_back(n);
    if (!queued.empty() && queued.front().first == n) {
      std::int32_t v = queued.front().second;
      queued.pop_front();
      return v;
    }
    return 0;
  }
  int Count(std::int32_t n) const {
    int c = 0;
    for (std::int32_t a : asked) c += a == n;
    return c;
  }
};

// Today's date for the visits, unless a test sets another: a Wednesday.
constexpr platform::DosDate kJan11 = {2023, 1, 11, 3};
constexpr platform::DosDate kNov1 = {2023, 11, 1, 3};
constexpr platform::DosDate kJan12 = {2023, 1, 12, 4};
constexpr std::int32_t kStamp1113 = 20231113;  // both 11 January and 1 November 2023
constexpr std::int32_t kStampJan12 = 20231124;

class ChurchTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/mchurch-church-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);

    platform::ResetExitChain();
    pc::ResetServices();
    platform::Screen().Reset();
    clock_.SetTicks(12 * 3600 * 182 / 10);  // about noon
    clock_.SetDate(kJan11);
    oldClock_ = platform::SetClock(&clock_);
    oldKeyboard_ = platform::SetKeyboard(&keys_);
    comms::ResetPortLayer();
    comms::AnsiInit();
    door::ResetDoorKit();
    platform::SetRandomHook([this](std::int32_t n) { return draws_.Draw(n); });

    players_ = DemoPlayers();
    platform::SetProgramArgs(std::vector<std::string>{"mchurch", "1", dir_});
  }

  void TearDown() override {
    door::ResetDoorKit();
    comms::ResetPortLayer();
    platform::SetRandomHook(nullptr);
    platform::SetClock(oldClock_);
    platform::SetKeyboard(oldKeyboard_);
    platform::ResetExitChain();
    pc::ResetServices();
    ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
    std::filesystem::remove_all(dir_);
  }

  // Writes the host directory with players_ and the caller at record k.
  void Install(int k = 0, int minutes = 60) {
    DemoOptions options;
    options.player = k;
    options.minutes = minutes;
    caller_ = k;
    ASSERT_EQ(WriteDemoDirectory(dir_, options, players_), "");
    before_ = Record(k);
  }

  // What the door's start-up gives the lock's holder when a test takes the
  // lock without a visit: the player file it finishes a cut move in.
  void AsIfTheDoorStarted() { door::doorState.playerPath = dir_ + "/PLAYER.DAT"; }

  // Queues keys; with a label, the screen shown when the first of them is
  // read is kept under it.
  void Keys(std::string_view bytes, const std::string& label = "") { keys_.Keys(bytes, label); }

  // Plays the visit as the program entry does; returns the exit code. The
  // screen is kept as it was when the church returned.
  int Play() {
    int code = platform::RunProgram([this] {
      RunChurch();
      finalShot_ = Shot::Take();
      returned_ = true;
      door::DoorEnd();
    });
    return code;
  }

  // Makes the kit ready for another visit in the same directory, with the
  // files as the last one left them.
  void NextVisit() {
    door::ResetDoorKit();
    comms::ResetPortLayer();
    comms::AnsiInit();
    platform::ResetExitChain();
    platform::Screen().Reset();
    keys_.shots.clear();
    returned_ = false;
  }

  // A visit that must end through one of the church's ways out with every
  // key used.
  void PlayToTheEnd() {
    EXPECT_EQ(Play(), 0);
    EXPECT_TRUE(returned_) << "the visit stopped instead of returning";
    EXPECT_EQ(keys_.left(), 0u) << "keys left over";
    EXPECT_TRUE(draws_.queued.empty()) << "draws not made";
  }

  const Shot& At(const std::string& label) {
    auto it = keys_.shots.find(label);
    if (it == keys_.shots.end()) {
      ADD_FAILURE() << "no screen kept as " << label;
      static Shot none = Shot::Take();
      return none;
    }
    return it->second;
  }

  void WriteFile(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  std::string ReadFile(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir_ + "/" + name); }
  door::PlayerRecord Record(int k) const {
    std::string all = ReadFile("PLAYER.DAT");
    door::PlayerRecord r;
    std::size_t at = static_cast<std::size_t>(k) * door::kPlayerRecordSize;
    if (all.size() >= at + door::kPlayerRecordSize) {
      for (std::size_t i = 0; i < door::kPlayerRecordSize; ++i) {
        r.bytes[i] = static_cast<std::uint8_t>(all[at + i]);
      }
    }
    return r;
  }
  door::PlayerRecord After() const { return Record(caller_); }
  // The news appended during the visit.
  std::string News() const {
    return ReadFile("LOGNOW.TXT").substr(std::string(kDemoNewsHeader).size());
  }
  // The record as it was, with the changes a test expects applied.
  template <typename Change>
  door::PlayerRecord Expected(Change&& change) const {
    door::PlayerRecord r = before_;
    change(r);
    return r;
  }

  std::string dir_;
  platform::FakeClock clock_;
  ScriptKeyboard keys_;
  Draws draws_;
  std::vector<DemoPlayer> players_;
  int caller_ = 0;
  door::PlayerRecord before_;
  Shot finalShot_;
  bool returned_ = false;

 private:
  std::string oldCwd_;
  platform::Clock* oldClock_ = nullptr;
  platform::Keyboard* oldKeyboard_ = nullptr;
};

inline bool SameBytes(const door::PlayerRecord& a, const door::PlayerRecord& b) {
  return a.bytes == b.bytes;
}

// The kit's messages for the sysop (the local screen's and the node log's
// lines), kept while KeepLocalLine is the local message hook.
inline std::vector<std::string>& LocalLines() {
  static std::vector<std::string> lines;
  return lines;
}
inline void KeepLocalLine(std::string_view line) {
  LocalLines().emplace_back(line);
}
inline bool SaidLocally(const std::string& text) {
  for (const std::string& l : LocalLines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace church::testing
