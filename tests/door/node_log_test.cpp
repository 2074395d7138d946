#include "door/node_log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "comms/port_layer.h"
#include "comms/tick_timer.h"
#include "comms/uart_driver.h"
#include "comms/uart_registers.h"
#include "door/input.h"
#include "door/output.h"
#include "kit_fixture.h"
#include "pc/fossil_service.h"
#include "pc/serial_hardware.h"
#include "platform/display.h"
#include "platform/keyboard.h"

namespace door::testing {
namespace {

// Sets a variable, or unsets it for nullopt, for as long as the object lives; the destructor puts
// back the old value, or unsets the variable if it had none. The name is kept as a bare pointer,
// so it must outlive the object.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied before Set runs, since setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~EnvVar() { Set(old_); }

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// 2026-03-14 21:07:33, one hour east of UTC.
std::tm FixedTime() {
  std::tm t{};
  // Years count from 1900 and months from 0, so 126 and 2 give 2026-03; the 3600 seconds of
  // tm_gmtoff become the +01:00 in kStamp.
  t.tm_year = 126;
  t.tm_mon = 2;
  t.tm_mday = 14;
  t.tm_hour = 21;
  t.tm_min = 7;
  t.tm_sec = 33;
  t.tm_gmtoff = 3600;
  return t;
}
constexpr const char* kStamp = "2026-03-14T21:07:33+01:00 ";

class NodeLogTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    ResetNodeLog();
    SetNodeLogClock(FixedTime);
  }
  void TearDown() override {
    // The log is reset first, while the folder its file stands in still exists; the base class
    // then removes that folder.
    ResetNodeLog();
    KitTest::TearDown();
  }

  // A run of the program with the node log around it, as the program entry
  // has it: begin, the body through the exit chain, end with the code.
  int LoggedRun(const std::function<void()>& body) {
    NodeLogBegin();
    int code = Run(body);
    // The end line is written only after Run has returned, so messages from the exit chain, such
    // as the one about the async handler, still come before it.
    NodeLogEnd(code);
    return code;
  }

  // Splits the log at its newlines. The final check holds only if the text ends in one: for "a\nb"
  // the scan stops at 2 while the size is 3. A file that does not exist reads as empty and gives
  // no lines.
  std::vector<std::string> LogLines(const std::string& name = "node1.log") const {
    std::vector<std::string> lines;
    std::string text = ReadFile(name);
    std::size_t at = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', at)) {
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    EXPECT_EQ(at, text.size()) << "a line without its end";
    return lines;
  }
  // An empty log gives "", so the comparison fails cleanly instead of calling back() on an empty
  // vector.
  std::string EndLine(const std::string& name = "node1.log") const {
    std::vector<std::string> lines = LogLines(name);
    return lines.empty() ? "" : lines.back();
  }
  // A set, because directory iteration has no fixed order and two snapshots must compare equal
  // when the names are the same.
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }
};

TEST_F(NodeLogTest, ACarrierLossIsLoggedFromStartToEnd) {
  EnvVar log("MCHURCH_LOG", dir_ + "/node%n.log");
  DropLines d;
  d.first = "Gal\x82n";  // é in code page 437
  d.last = "A\x1b[2JB";  // a name that tries to clear the reader's screen
  auto& fake = Remote(d);
  int code = LoggedRun([&] {
    DoorStart();
    LoadPlayer();
    fake.QueueInput("xyzzy");
    // One call for each byte of "xyzzy", so the typed text really passes through the door before
    // the log is searched for it.
    for (int i = 0; i < 5; ++i) DoorGetKey();
    DoorWriteLn("Welcome, pilgrim.");
    fake.SetCarrier(false);
    DoorGetKey();
  });
  EXPECT_EQ(code, 0);
  std::string node = std::string(kStamp) + "node 1 ";
  std::vector<std::string> expected = {
      node + "start: caller Galén A←[2JB, UART on COM1",
      node + "message: Carrier Dropped, returning TO BBS.",
      node + "message: De-initializing Async Handler!",
      node + "end: carrier lost, exit code 0",
  };
  // The byte 82h arrives as é and the ESC as ←, its glyph in code page 437, so the name can be
  // read without acting on the reader's terminal.
  EXPECT_EQ(LogLines(), expected);
  // The hook that was there still saw every line, the empty ones too.
  EXPECT_TRUE(Said("Carrier Dropped, returning TO BBS."));
  EXPECT_TRUE(Said(""));
  // What the caller typed and what the door sent stay out of the log.
  std::string text = ReadFile("node1.log");
  EXPECT_EQ(text.find("xyzzy"), std::string::npos);
  EXPECT_EQ(text.find("pilgrim"), std::string::npos);
  // After the end the kit's messages are no longer logged.
  LocalWriteLn("later");
  EXPECT_EQ(ReadFile("node1.log"), text);
}

// Each case ends the run in a different way and checks the reason in the last log line. The bodies
// do not return a reason: the log has to learn it from how the door stopped.
TEST_F(NodeLogTest, EveryWayOutIsNamedWithTheExitCode) {
  EnvVar log("MCHURCH_LOG", dir_ + "/node%n.log");
  struct Case {
    const char* what;
    bool remote;
    std::function<void()> body;
    const char* end;
  } cases[] = {
      {"normal", false,
       [] {
         DoorStart();
         DoorEnd();
       },
       "end: normal, exit code 0"},
      {"time limit", false,
       [this] {
         DoorStart();
         // The drop file grants 60 minutes; at 61 the next write finds the time used up and ends
         // the run.
         clock_.AdvanceMs(61 * 60 * 1000);
         DoorWrite("x");
       },
       "end: time limit, exit code 0"},
      {"keyboard timeout", true,
       [this] {
         DoorStart();
         clock_.AdvanceMs(181 * 1000);
         DoorGetKey();
       },
       "end: keyboard timeout, exit code 0"},
      {"F10", false,
       [this] {
         DoorStart();
         keys_.PushExtended(platform::kScanF10);
         DoorGetKey();
       },
       "end: kicked off, exit code 0"},
      {"SIGHUP", true,
       [] {
         DoorStart();
         RequestHangup();
         DoorGetKey();
       },
       "end: carrier lost (SIGHUP), exit code 0"},
      {"SIGINT", true,
       [] {
         DoorStart();
         RequestHangup(SIGINT);
         DoorGetKey();
       },
       "end: carrier lost (SIGINT), exit code 0"},
      {"runtime error", false,
       [] {
         DoorStart();
         // An error with a text is logged with that text in brackets, while the bare Halt(7) of
         // the next case leaves just the number.
         platform::RunError(2, "Runtime error 2: File not found (MCHURCH.DAT)");
       },
       "end: error 2 (Runtime error 2: File not found (MCHURCH.DAT)), exit code 2"},
      {"a stop of the program's own", false,
       [] {
         DoorStart();
         platform::Halt(7);
       },
       "end: error 7, exit code 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old file goes first, so that the first and last lines read below belong to this case.
    std::filesystem::remove(dir_ + "/node1.log");
    ResetDoorKit();
    platform::ResetExitChain();
    if (c.remote) {
      Remote();
    } else {
      WriteDrop(DropLines{});
    }
    LoggedRun(c.body);
    std::vector<std::string> lines = LogLines();
    ASSERT_GE(lines.size(), 2u);
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // line differs between local and remote cases.
    EXPECT_EQ(lines.front().rfind(std::string(kStamp) + "node 1 start: caller Testy McTest, ", 0),
              0u)
        << lines.front();
    EXPECT_EQ(lines.back(), std::string(kStamp) + "node 1 " + c.end);
    // The hangup request is cleared here so that it cannot end the next case's run.
    ClearHangupRequest();
  }
  // A local visit is named as one.
  EXPECT_EQ(LogLines().front(), std::string(kStamp) + "node 1 start: caller Testy McTest, local");
}

// Every receive error shows "LineError" on the local screen; the log names
// what it was, once for each kind in a burst (errors less than a second
// apart), so a flood of lost bytes is one line, not hundreds.
TEST_F(NodeLogTest, ALineErrorIsNamedOncePerKindInABurst) {
  EnvVar log("MCHURCH_LOG", dir_ + "/node%n.log");
  auto& fake = Remote();
  struct Event {
    std::int64_t afterMs;  // since the one before
    std::uint16_t code;
    std::uint8_t lineStatus;
    const char* logged;  // nullptr: nothing
  };
  const Event events[] = {
      {0, comms::PORT_RX_OVERRUN, 0, "LineError (overrun)"},
      {200, comms::PORT_RX_OVERRUN, 0, nullptr},
      {900, comms::PORT_RX_FRAMING, 0, "LineError (framing)"},
      {900, comms::PORT_RX_OVERRUN, 0, nullptr},  // still the same burst
      {1001, comms::PORT_RX_OVERRUN, 0, "LineError (overrun)"},
      {1500, comms::PORT_RX_FRAMING, comms::uart_reg::LSR_BREAK, "LineError (break)"},
      {1500, comms::PORT_RX_PARITY, 0, "LineError (parity)"},
      {1500, comms::PORT_BUFFER_FULL, 0, "LineError (overrun of the receive buffer)"},
      {1500, comms::PORT_RX_FRAMING % 10000, 0, "LineError (framing)"},  // codes modulo 10000
      {1500, comms::PORT_FOSSIL_RX_ERROR, 0, "LineError (receive error reported by the FOSSIL)"},
  };
  std::vector<std::string> expected;
  std::string node = std::string(kStamp) + "node 1 ";
  expected.push_back(node + "start: caller Testy McTest, UART on COM1");
  int localShown = 0;
  LoggedRun([&] {
    DoorStart();
    LoadPlayer();
    for (const Event& e : events) {
      clock_.AdvanceMs(e.afterMs);
      doorState.doorPort->isUart = true;
      doorState.doorPort->lineStatus = e.lineStatus;
      fake.QueueInput("k");
      fake.FailNextGetChar(e.code);
      EXPECT_EQ(DoorGetKey(), 'k');
      if (e.logged) expected.push_back(node + "message: " + e.logged);
    }
    for (const auto& l : LocalMessages()) localShown += l == "LineError";
  });
  expected.push_back(node + "message: De-initializing Async Handler!");
  expected.push_back(node + "end: normal, exit code 0");
  EXPECT_EQ(LogLines(), expected);
  EXPECT_EQ(localShown, static_cast<int>(std::size(events)));  // the screen shows each
}

// A serial device's bytes come whether the door keeps up or not: through
// the kit's own UART driver, a caller flooding such a line faster than the
// door reads overruns the receive ring, the driver reports the lost bytes,
// and the log names the overrun once for the whole flood.
TEST_F(NodeLogTest, AFloodOnASerialDeviceIsReportedAsTheDriverReportsIt) {
  EnvVar log("MCHURCH_LOG", dir_ + "/node%n.log");
  comms::UartRegisterInterruptRoutines();
  comms::CommsInit();
  pc::SerialTestBench bench;
  DropLines d;
  d.port = "1";
  WriteDrop(d);
  line::MemoryConnection& caller = bench.Caller(1);
  caller.canWait = false;
  std::size_t keysRead = 0;
  LoggedRun([&] {
    DoorStart();
    LoadPlayer();
    caller.fromCaller = std::string(5000, 'x');
    for (int i = 0;
         i < 5000 && (!caller.fromCaller.empty() || comms::PortCharReady(doorState.doorPort));
         ++i) {
      DoorGetKey();
      ++keysRead;
      DoorWrite("an answer to the key");  // each character a point where more bytes come in
    }
  });
  EXPECT_LT(keysRead, 5000u);  // bytes were lost
  std::vector<std::string> lines = LogLines();
  const std::string overrun =
      std::string(kStamp) + "node 1 message: LineError (overrun of the receive buffer)";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), overrun), 1) << ReadFile("node1.log");
  int shown = 0;
  for (const auto& l : LocalMessages()) shown += l == "LineError";
  EXPECT_GE(shown, 1);
}

TEST_F(NodeLogTest, AStopBeforeTheVisitBeganHasNoStartLine) {
  EnvVar log("MCHURCH_LOG", dir_ + "/node%n.log");
  // No drop file.
  int code = LoggedRun([] { DoorStart(); });
  // The missing drop file stops the door with code 0, so only the wording of the end line tells
  // this from a normal visit. Node 1 comes from the program arguments set in SetUp.
  EXPECT_EQ(code, 0);
  std::vector<std::string> expected = {
      std::string(kStamp) + "node 1 message: The INFO.* file was ** NOT ** found!!!",
      std::string(kStamp) + "node 1 message: De-initializing Async Handler!",
      std::string(kStamp) + "node 1 end: stopped before the visit began, exit code 0",
  };
  EXPECT_EQ(LogLines(), expected);
}

TEST_F(NodeLogTest, ThePathTakesTheNodeAsTypedAndTheOffsetItsSign) {
  EnvVar log("MCHURCH_LOG", dir_ + "/%n/mchurch-%n.log");
  // The folder is made beforehand because the log does not create it: a path through a missing
  // folder is reported as an error in a later test. The node stays "01" in both places, not 1.
  std::filesystem::create_directory(dir_ + "/01");
  SetNodeLogClock([] {
    std::tm t = FixedTime();
    // Minus 12600 seconds, which must come out as -03:30: the sign applies to hours and minutes
    // together.
    t.tm_gmtoff = -(3 * 3600 + 30 * 60);
    return t;
  });
  WriteDrop(DropLines{}, "INFO.01");
  Args({"01", dir_});
  LoggedRun([] {
    DoorStart();
    DoorEnd();
  });
  EXPECT_EQ(EndLine("01/mchurch-01.log"),
            "2026-03-14T21:07:33-03:30 node 01 end: normal, exit code 0");
}

TEST_F(NodeLogTest, TheRealFossilDriverNamesItsLine) {
  EnvVar log("MCHURCH_LOG", dir_ + "/node%n.log");
  pc::FossilTestBench bench;
  DropLines d;
  d.port = "1";
  d.fossil = "FOSSIL";
  // The drop file is written directly instead of through Remote(), which would put the fake in
  // place whichever driver the file asks for.
  WriteDrop(d);
  LoggedRun([&] {
    DoorStart();
    bench.Caller(1).HangUp();
    DoorGetKey();
  });
  std::vector<std::string> lines = LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            std::string(kStamp) + "node 1 start: caller Testy McTest, Fossil on COM1, memory");
  EXPECT_EQ(lines.back(), std::string(kStamp) + "node 1 end: carrier lost, exit code 0");
}

// ------------------------------------------------------------ without MCHURCH_LOG

class NoDisplay : public platform::Display {
 public:
  // Draws nothing; what matters to the log is that a display is set at all, which stands for a
  // local terminal in use.
  void Refresh() override {}
};

TEST_F(NodeLogTest, WithoutTheVariableNoFileAndAHeadlessNodeUsesStandardError) {
  EnvVar log("MCHURCH_LOG", std::nullopt);
  struct Case {
    const char* what;
    std::optional<std::string> com1;
    bool display;
    bool toStderr;
  } cases[] = {
      {"headless, caller on a socket", std::string("tcp:127.0.0.1:23"), false, true},
      {"a local terminal shows them", std::string("tcp:127.0.0.1:23"), true, false},
      {"stdio is the caller's line", std::string("stdio"), false, false},
      {"descriptor 2 is the caller's line", std::string("fd:2"), false, false},
      {"a copy of descriptor 2", std::string("dup"), false, false},
      {"another descriptor", std::string("fd:0"), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetDoorKit();
    platform::ResetExitChain();
    auto& fake = Remote();
    NoDisplay screen;
    platform::Display* old = platform::SetDisplay(c.display ? &screen : nullptr);
    // Taken after Remote() has written the drop file, so any name that appears later was created
    // by the run.
    std::set<std::string> before = Files();
    ::testing::internal::CaptureStderr();
    int copy = -1;
    std::optional<std::string> com1 = c.com1;
    // "dup" is only a marker in the table: the number of the copy is known once dup() has
    // returned, so the real setting is built here.
    if (com1 == "dup") {
      copy = ::dup(2);  // made after the capture: the same open file as descriptor 2
      com1 = "fd:" + std::to_string(copy);
    }
    {
      EnvVar line("MCHURCH_COM1", com1);
      LoggedRun([&] {
        DoorStart();
        fake.SetCarrier(false);
        DoorGetKey();
      });
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    if (copy >= 0) ::close(copy);
    platform::SetDisplay(old);
    EXPECT_EQ(Files(), before);  // nothing written to a file
    if (c.toStderr) {
      // Only the messages go to standard error; the start and end lines are not expected there.
      EXPECT_EQ(err, std::string(kStamp) + "node 1 message: Carrier Dropped, returning TO BBS.\n" +
                         kStamp + "node 1 message: De-initializing Async Handler!\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(NodeLogTest, AClosedStandardErrorIsNeverWrittenThroughAnotherFile) {
  EnvVar log("MCHURCH_LOG", std::nullopt);
  Remote();
  int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ::close(2);
  // Begin must run while descriptor 2 is closed, and the file must be opened after it but before
  // the door starts. LoggedRun leaves no room for that, so its steps are written out here.
  NodeLogBegin();
  // The door opens a file of its own, which takes the free number 2.
  std::string path = dir_ + "/own.dat";
  int own = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  // open() returns the lowest free number, so the new file gets 2 as long as 0 and 1 are in use;
  // without that the test would prove nothing.
  ASSERT_EQ(own, 2);
  Run([] {
    DoorStart();
    DoorEnd();
  });
  NodeLogEnd(0);
  ::close(own);
  ::dup2(saved, 2);
  ::close(saved);
  // The message was produced, so the empty file below means it was held back, not that there was
  // nothing to write.
  EXPECT_TRUE(Said("De-initializing Async Handler!"));
  EXPECT_EQ(ReadFile("own.dat"), "");
}

TEST_F(NodeLogTest, ALogThatCannotBeOpenedIsReportedOnceOnStandardError) {
  EnvVar log("MCHURCH_LOG", dir_ + "/no/such/dir/node%n.log");
  const std::string report = "mchurch: cannot open the node log " + dir_ +
                             "/no/such/dir/node1.log: No such file or directory\n";
  for (bool display : {false, true}) {
    SCOPED_TRACE(display ? "with a local terminal" : "headless");
    ResetDoorKit();
    platform::ResetExitChain();
    Remote();
    NoDisplay screen;
    platform::Display* old = platform::SetDisplay(display ? &screen : nullptr);
    // Standard error goes to one file for the whole run (the log checks
    // that descriptor 2 stays the file it was at the start).
    std::string errPath = dir_ + "/stderr" + (display ? "1" : "0") + ".txt";
    // A file of the test's own is used instead of gtest's capture, because the output has to be
    // read once in mid-run and again after the end.
    int errFd = ::open(errPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(errFd, 0);
    // Flushed before descriptor 2 is switched, so that text still buffered goes to the old
    // standard error and not into the file under test.
    std::fflush(stderr);
    int savedErr = ::dup(2);
    ::dup2(errFd, 2);
    ::close(errFd);
    NodeLogBegin();
    Run([] {
      DoorStart();
      DoorEnd();
    });
    std::fflush(stderr);
    std::string during = ReadFile("stderr" + std::string(display ? "1" : "0") + ".txt");
    // The program entry takes the terminal away before the end line.
    platform::SetDisplay(old);
    NodeLogEnd(0);
    std::fflush(stderr);
    std::string all = ReadFile("stderr" + std::string(display ? "1" : "0") + ".txt");
    ::dup2(savedErr, 2);
    ::close(savedErr);
    // The file only grows, so what lies past the length read earlier was written after the
    // terminal was taken away.
    std::string atEnd = all.substr(during.size());
    // The start, a message and the end all failed; one report, on the
    // sysop's terminal only once it is no longer drawn on.
    EXPECT_EQ(during + atEnd, report);
    // Headless, the report comes during the run and nothing follows; with a display it is held
    // until NodeLogEnd.
    EXPECT_EQ(atEnd, display ? report : "");
  }
}

// A bad setting found before the screen is up, and a line that could not
// be made: the sysop reads them in the log and on standard error, except
// where standard error is the caller's line; while a local terminal shows
// the screen, standard error gets them once it is back.
TEST_F(NodeLogTest, MessagesForTheSysopFollowTheLogsRuleOnStandardError) {
  const std::string stamp = std::string(kStamp) + "node 1 message: ";
  struct Case {
    const char* what;
    const char* com1;
    bool log;
    bool display;
    std::string during;  // on standard error while the door runs
    std::string atEnd;   // and once the terminal is back
  } cases[] = {
      {"headless, no log", "tcp:127.0.0.1:23", false, false,
       "mchurch: bad setting\n" + stamp + "line failed\n", ""},
      {"headless, a log", "tcp:127.0.0.1:23", true, false,
       "mchurch: bad setting\nmchurch: line failed\n", ""},
      {"a local terminal, a log", "tcp:127.0.0.1:23", true, true, "",
       "mchurch: bad setting\nmchurch: line failed\n"},
      {"stdio is the caller's line", "stdio", true, false, "", ""},
      {"descriptor 2 is the caller's line", "fd:2", false, false, "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetNodeLog();
    SetNodeLogClock(FixedTime);
    std::filesystem::remove(dir_ + "/node1.log");
    EnvVar log("MCHURCH_LOG",
               c.log ? std::optional<std::string>(dir_ + "/node%n.log") : std::nullopt);
    EnvVar line("MCHURCH_COM1", std::string(c.com1));
    NoDisplay screen;
    platform::Display* old = platform::SetDisplay(c.display ? &screen : nullptr);
    // A new file for each case, stderr0.txt, stderr1.txt and so on, so no output carries over.
    std::string errName = "stderr" + std::to_string(n++) + ".txt";
    int errFd = ::open((dir_ + "/" + errName).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(errFd, 0);
    std::fflush(stderr);
    int savedErr = ::dup(2);
    ::dup2(errFd, 2);
    ::close(errFd);
    NodeLogBegin();
    NodeLogNotice("bad setting");
    LocalWriteLn("line failed");
    // Without a log the LocalWriteLn above has already reached standard error as a stamped
    // message, so this call must add nothing. With a log that message went to the file, and this
    // call supplies the "mchurch: line failed" line.
    NodeLogAlsoOnStderr("line failed");
    std::string during = ReadFile(errName);
    // The display is removed before NodeLogEnd, as at the real end of a run; text held back for
    // the terminal's sake can come out only then.
    platform::SetDisplay(old);
    NodeLogEnd(0);
    std::string all = ReadFile(errName);
    ::dup2(savedErr, 2);
    ::close(savedErr);
    EXPECT_EQ(during, c.during);
    EXPECT_EQ(all.substr(during.size()), c.atEnd);
    if (c.log) {
      std::vector<std::string> lines = LogLines();
      // The door is never started here, so there is no start line and the two messages are the
      // first lines. The size is asserted because they are read by index.
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[0], stamp + "bad setting");
      EXPECT_EQ(lines[1], stamp + "line failed");
    }
  }
}

}  // namespace
}  // namespace door::testing
