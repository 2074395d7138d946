// The terminal choice as the door makes it at its start, through the UART
// driver and the PC model, on a real ",term=auto" line (a socket pair) and
// with the fake clock: the choice comes before the start-up box, the box
// goes out as the choice says, the node log and the help line say why.
#include "door/terminal_choice.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "comms/uart_driver.h"
#include "door/door_run.h"
#include "door/input.h"
#include "door/node_log.h"
#include "door/output.h"
#include "kit_fixture.h"
#include "line/connection.h"
#include "pc/cpu.h"
#include "pc/interrupt_vectors.h"
#include "pc/serial_hardware.h"
#include "platform/wait.h"

namespace door::testing {
namespace {

class TerminalChoiceTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    std::string error;
    ASSERT_TRUE(
        line::ParseConnectionSpec("fd:" + std::to_string(fds_[0]) + ",term=auto", spec_, &error))
        << error;
    previous_ = line::SetConnectionFactory(
        [this](int) -> std::unique_ptr<line::Connection> { return line::MakeConnection(spec_); });
    comms::UartRegisterInterruptRoutines();
    comms::CommsInit();
    pc::ResetInterruptVectors();
    pc::InstallSerialHardware(pc::kDefaultUartType);
    pc::EnableInterrupts();
    DropLines d;
    d.port = "1";
    WriteDrop(d);
    ResetNodeLog();
  }
  void TearDown() override {
    ResetNodeLog();
    pc::RemoveSerialHardware(0);
    line::SetConnectionFactory(previous_);
    pc::ResetInterruptVectors();
    pc::EnableInterrupts();
    ::close(fds_[1]);
    KitTest::TearDown();
  }
  // What the caller's side has received so far.
  std::string Received() {
    std::string got;
    char buf[4096];
    ssize_t r;
    while ((r = ::recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, r);
    return got;
  }
  // The door starts, with its log; returns what the caller received.
  std::string Start() {
    ::setenv("MCHURCH_LOG", (dir_ + "/node.log").c_str(), 1);
    NodeLogBegin();
    std::string got;
    Run([&] {
      DoorStart();
      got = Received();
      DoorEnd();
    });
    NodeLogEnd(0);
    ::unsetenv("MCHURCH_LOG");
    return got;
  }

  int fds_[2] = {-1, -1};
  line::ConnectionSpec spec_;
  line::ConnectionFactory previous_;
};

const std::string kProbe = "\x1b[6n\xC3\xA9\x1b[6n";

TEST_F(TerminalChoiceTest, AUtf8TerminalGetsTheBoxInUtf8) {
  std::string answers = "\x1b[4;1R\x1b[4;2R";
  ASSERT_EQ(::write(fds_[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
  std::string got = Start();
  ASSERT_EQ(got.substr(0, kProbe.size()), kProbe);
  std::size_t box = got.find("\xE2\x94\x8C\xE2\x94\x80");  // U+250C U+2500
  EXPECT_NE(box, std::string::npos) << "the box's corner in UTF-8";
  EXPECT_EQ(got.find('\xDA'), std::string::npos) << "no code page 437 byte";
  EXPECT_LT(got.find("\x1b[4;1H\x1b[K"), box) << "the probe erased before the box";
  EXPECT_EQ(TerminalHelpText(), "UTF-8 probe");
  std::string log = ReadFile("node.log");
  EXPECT_NE(log.find("node 1 terminal: UTF-8 (probe: the cursor moved 1 column)"),
            std::string::npos)
      << log;
}

TEST_F(TerminalChoiceTest, ATerminalThatNeverAnswersGetsCodePage437AfterTheBound) {
  std::string got = Start();
  ASSERT_EQ(got.substr(0, kProbe.size() + 6), kProbe + "\b\b  \b\b");
  EXPECT_NE(got.find("\xDA\xC4\xC4"), std::string::npos) << "the box in code page 437";
  EXPECT_EQ(TerminalHelpText(), "CP437 no answer");
  std::string log = ReadFile("node.log");
  EXPECT_NE(log.find("node 1 terminal: code page 437 (probe: no answer in 3000 ms) after 3000 ms"),
            std::string::npos)
      << log;
}

// A caller whose drop file asks for plain text is never sent the probe (a
// dumb terminal would show it): code page 437, said so in the log.
TEST_F(TerminalChoiceTest, APlainTextCallerIsNeverProbed) {
  DropLines d;
  d.port = "1";
  d.graphics = "1";
  WriteDrop(d);
  std::string got = Start();
  EXPECT_EQ(got.find("\x1b[6n"), std::string::npos) << "no cursor request";
  EXPECT_EQ(got.find("\xC3\xA9"), std::string::npos) << "no probe character";
  EXPECT_EQ(TerminalHelpText(), "CP437 plain");
  std::string log = ReadFile("node.log");
  EXPECT_NE(log.find("node 1 terminal: code page 437 (plain text, not probed) after 0 ms"),
            std::string::npos)
      << log;
}

// Answers that come after the bound still correct the choice before the
// next screen: the key typed after them is read, the log tells of the
// correction, and what the door writes next goes out in UTF-8.
TEST_F(TerminalChoiceTest, LateAnswersCorrectTheChoiceBeforeTheNextScreen) {
  ::setenv("MCHURCH_LOG", (dir_ + "/node.log").c_str(), 1);
  NodeLogBegin();
  std::string after;
  Run([&] {
    DoorStart();
    EXPECT_EQ(TerminalHelpText(), "CP437 no answer");
    Received();
    std::string late = "\x1b[4;1R\x1b[4;2Rx";
    ASSERT_EQ(::write(fds_[1], late.data(), late.size()), static_cast<ssize_t>(late.size()));
    EXPECT_EQ(DoorGetKey(), 'x') << "the answers taken out, the key kept";
    DoorWrite("\xC4");
    platform::PumpLines();
    after = Received();
    DoorEnd();
  });
  NodeLogEnd(0);
  ::unsetenv("MCHURCH_LOG");
  EXPECT_EQ(after, "\xE2\x94\x80") << "the next screen in UTF-8";
  EXPECT_EQ(TerminalHelpText(), "UTF-8 probe");
  std::string log = ReadFile("node.log");
  EXPECT_NE(log.find("node 1 terminal: corrected to UTF-8 (probe: the cursor moved 1 column, "
                     "late) after "),
            std::string::npos)
      << log;
}

// The help line on row 25 never runs into the clock at column 70, in any
// combination of multitasker, graphics label, driver and terminal choice:
// the choice's why gives way first, then its separator.
TEST_F(TerminalChoiceTest, TheHelpLineFitsBesideTheClockInEveryCombination) {
  struct Case {
    bool dv, os2, win;
    std::uint8_t graphics;
    const char* driver;
  };
  std::vector<Case> cases;
  for (int m = 0; m < 4; ++m) {
    for (std::uint8_t g : {1, 3}) {
      for (const char* driver : {"UART", "Fossil"}) {
        cases.push_back({m == 1, m == 2, m == 3, g, driver});
      }
    }
  }
  std::vector<std::string> rows;
  Run([&] {
    DoorStart();  // no answer to the probe: "CP437 no answer"
    for (const Case& c : cases) {
      doorState.underDesqview = c.dv;
      doorState.underOs2 = c.os2;
      doorState.underWindows = c.win;
      dropInfo.graphicsMode = c.graphics;
      doorState.driverName = c.driver;
      doorState.statusMode = 1;
      keys_.PushExtended(platform::kScanF1);  // the help line
      keys_.Push("x");
      DoorGetKey();
      rows.push_back(platform::Screen().RowText(25));
    }
    DoorEnd();
  });
  ASSERT_EQ(TerminalHelpText(), "CP437 no answer");
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Case& c = cases[i];
    std::string want = "F1 Help \x10";
    want += "F2 Chat \x10";
    want += "F7 +2 \x10";
    want += "F8 -2 \x10";
    want += "F10 Kick Off";
    if (c.dv) want += "\x10";
    if (c.dv) want += "DV ";
    if (c.os2) want += "\x10";
    if (c.os2) want += "OS/2 ";
    if (c.win) want += "\x10";
    if (c.win) want += "WIN ";
    want += "\x10";
    want += c.graphics == 1 ? ".ASC " : ".ANS ";
    want += "\x10";
    want += c.driver;
    want += " ";
    const std::string& row = rows[i];
    SCOPED_TRACE(row);
    ASSERT_EQ(row.rfind(want, 0), 0u);
    // What is left before the clock's column.
    std::string terminal = row.substr(want.size(), 69 - want.size());
    while (!terminal.empty() && terminal.back() == ' ') terminal.pop_back();
    // Whole, or shortened where it has to be: never cut.
    const std::string whole = std::string(1, '\x10') + "CP437 no answer";
    const std::string word = std::string(1, '\x10') + "CP437";
    const bool shortened = terminal == word || terminal == "CP437";
    EXPECT_TRUE(terminal == whole || (shortened && want.size() + whole.size() > 69))
        << "'" << terminal << "'";
  }
}

}  // namespace
}  // namespace door::testing
