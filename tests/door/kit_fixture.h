// A door run on fakes: a clock that moves only when told (and by every
// wait), a key queue for the local keyboard, the text screen, a host
// directory in a temporary folder, and optionally a fake port driver that
// records what the caller would receive.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "comms/ansi_emulator.h"
#include "comms/fake_port_driver.h"
#include "comms/port_layer.h"
#include "door/door_run.h"
#include "door/door_state.h"
#include "door/drop_file.h"
#include "door/local_screen.h"
#include "door/player_record.h"
#include "pc/dos_services.h"
#include "platform/clock.h"
#include "platform/exit_chain.h"
#include "platform/keyboard.h"
#include "platform/program_args.h"
#include "platform/text_screen.h"

namespace door::testing {

constexpr int kRecordSize = 236;

// The 14 lines of a drop file, as a host game would write them.
struct DropLines {
  std::string record = "1";
  std::string graphics = "3";
  std::string rip = "RIP NO";
  std::string fairy = "FAIRY NO";
  std::string minutes = "60";
  std::string display = "Sir Test";
  std::string first = "Testy";
  std::string last = "McTest";
  std::string port = "0";
  std::string baud = "38400";
  std::string reserved = "0";
  std::string fossil = "INTERNAL";
  std::string status = "NORMAL";
  std::string clean = "CLEAN MODE OFF";

  std::string Text() const {
    std::string t;
    for (const std::string* l : {&record, &graphics, &rip, &fairy, &minutes, &display, &first,
                                 &last, &port, &baud, &reserved, &fossil, &status, &clean}) {
      t += *l + "\r\n";
    }
    return t;
  }
};

// Every line the kit wrote to the local screen only, in order.
inline std::vector<std::string>& LocalMessages() {
  static std::vector<std::string> lines;
  return lines;
}
inline void CaptureLocalMessage(std::string_view line) {
  LocalMessages().emplace_back(line);
}

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mchurch-kit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    platform::ResetExitChain();
    pc::ResetServices();
    platform::Screen().Reset();
    clock_.SetTicks(12 * 3600 * 182 / 10);  // about noon
    oldClock_ = platform::SetClock(&clock_);
    oldKeyboard_ = platform::SetKeyboard(&keys_);
    comms::ResetPortLayer();
    comms::AnsiInit();
    ResetDoorKit();
    LocalMessages().clear();
    localMessageHook = CaptureLocalMessage;
    // Three records, each byte set to its offset's low byte, so that any
    // byte the kit changes by mistake shows.
    std::string players;
    for (int r = 0; r < 3; ++r) {
      for (int i = 0; i < kRecordSize; ++i) players += static_cast<char>((i + r) & 0xFF);
    }
    WriteFile("PLAYER.DAT", players);
    Args({"1", dir_});
  }

  void TearDown() override {
    localMessageHook = nullptr;
    fake_.reset();
    ResetDoorKit();
    comms::ResetPortLayer();
    platform::SetClock(oldClock_);
    platform::SetKeyboard(oldKeyboard_);
    platform::ResetExitChain();
    pc::ResetServices();
    std::filesystem::remove_all(dir_);
  }

  void Args(std::vector<std::string> args) {
    args.insert(args.begin(), "mchurch");
    platform::SetProgramArgs(args);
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
  void WriteDrop(const DropLines& d, const std::string& name = "INFO.1") {
    WriteFile(name, d.Text());
  }
  // A remote run through the fake driver on COM1.
  comms::testing::FakePortDriver& Remote(DropLines d = {}) {
    d.port = "1";
    WriteDrop(d);
    fake_.reset();  // one fake at a time: the old one gives the table back first
    fake_ = std::make_unique<comms::testing::FakePortDriver>();
    // Whichever driver the drop file asks for, the kit gets the fake.
    auto installFake = [] { comms::testing::FakePortDriver::Active()->Install(); };
    driverInstallers = {installFake, installFake};
    return *fake_;
  }
  // Runs a body as the program entry does (stops go through the exit
  // chain) and returns the exit code.
  template <typename Body>
  int Run(Body&& body) {
    return platform::RunProgram(body);
  }
  // A whole visit: start, the body, the normal end.
  template <typename Body>
  int Visit(Body&& body) {
    return Run([&] {
      DoorStart();
      LoadPlayer();
      body();
      DoorEnd();
    });
  }
  // All text of rows 1 to 25 of the local screen, rows joined by '\n'.
  std::string ScreenText() const {
    std::string t;
    for (int row = 1; row <= 25; ++row) t += platform::Screen().RowText(row) + "\n";
    return t;
  }
  // Whether the kit wrote this line to the local screen.
  static bool Said(const std::string& line) {
    for (const auto& l : LocalMessages()) {
      if (l == line) return true;
    }
    return false;
  }
  bool ScreenShows(const std::string& text) const {
    return ScreenText().find(text) != std::string::npos;
  }
  std::string Record(int k) const {
    return ReadFile("PLAYER.DAT").substr(k * kRecordSize, kRecordSize);
  }

  std::string dir_;
  platform::FakeClock clock_;
  platform::QueueKeyboard keys_;
  std::unique_ptr<comms::testing::FakePortDriver> fake_;

 private:
  platform::Clock* oldClock_ = nullptr;
  platform::Keyboard* oldKeyboard_ = nullptr;
};

}  // namespace door::testing
