#include "door/drop_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "door/door_state.h"
#include "door/reference_parsers.h"
#include "platform/clock.h"
#include "platform/dos_files.h"
#include "platform/exit_chain.h"
#include "platform/text_screen.h"

namespace door {
namespace {

namespace fs = std::filesystem;

constexpr char kMessage[] = "The INFO.* file was ** NOT ** found!!!";

// Lines joined with CR LF after each.
std::string Lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// The fourteen lines of a typical file, so a case can change one of them.
std::vector<std::string> TypicalLines() {
  return {"12",    "1", "RIP YES", "FAIRY YES", "59",     "Sir Robin", "Robin",
          "Brave", "2", "38400",   "7",         "FOSSIL", "ONLINE",    "CLEAN MODE ON"};
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// The lines of a written file, split at CR LF.
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

class DropFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mchurch-drop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ResetDoorState();
    ResetDropInfo();
    platform::ResetExitChain();
    platform::Screen().Reset();
    oldClock_ = platform::SetClock(&clock_);
    doorState.infoPath.Assign(dir_ + "\\INFO.1");
  }
  void TearDown() override {
    platform::SetClock(oldClock_);
    platform::ResetExitChain();
    ResetDropInfo();
    ResetDoorState();
    fs::remove_all(dir_);
  }

  void WriteFile(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  std::string ReadFile(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::set<std::string> DirNames() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
  // Writes INFO.1 and reads it as start-up does; the exit code.
  int Read(const std::string& content) {
    WriteFile("INFO.1", content);
    return platform::RunProgram(ReadDropFile);
  }
  // Writes dropInfo back; the exit code.
  int WriteBack() { return platform::RunProgram(WriteDropFile); }
  // Reads content and writes it back; what the file holds afterwards.
  std::string RoundTrip(const std::string& content) {
    EXPECT_EQ(Read(content), 0);
    EXPECT_EQ(WriteBack(), 0);
    return ReadFile("INFO.1");
  }
  bool ScreenShows(const std::string& text) {
    for (int row = 1; row <= platform::TextScreen::kRows; ++row) {
      if (platform::Screen().RowText(row).find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string dir_;
  platform::FakeClock clock_;
  platform::Clock* oldClock_ = nullptr;
};

TEST_F(DropFileTest, TypicalFilesReadIntoTheFieldsAndWriteBackByteForByte) {
  const std::string file = Join(TypicalLines());
  ASSERT_EQ(Read(file), 0);
  EXPECT_EQ(dropInfo.recordNumber, 12);
  EXPECT_EQ(dropInfo.graphicsMode, 1);
  EXPECT_TRUE(dropInfo.ripEnabled);
  EXPECT_TRUE(dropInfo.fairyEnabled);
  EXPECT_EQ(dropInfo.minutesLeft, 59);
  EXPECT_EQ(dropInfo.displayName, "Sir Robin");
  EXPECT_EQ(dropInfo.firstName, "Robin");
  EXPECT_EQ(dropInfo.lastName, "Brave");
  EXPECT_EQ(dropInfo.commPort, 2);
  EXPECT_EQ(dropInfo.baudRate, 38400);
  EXPECT_EQ(dropInfo.reservedNumber, 7);
  EXPECT_TRUE(dropInfo.useFossil);
  EXPECT_EQ(dropInfo.hostStatus, "ONLINE");
  EXPECT_TRUE(dropInfo.cleanMode);
  ASSERT_EQ(WriteBack(), 0);
  EXPECT_EQ(ReadFile("INFO.1"), file);

  // The other keyword of each flag, a negative number and empty texts.
  const std::string other = Lines({"65535", "3", "RIP NO", "FAIRY NO", "-30", "", "", "", "0", "-1",
                                   "2147483647", "INTERNAL", "", "CLEAN MODE OFF"});
  EXPECT_EQ(RoundTrip(other), other);
  EXPECT_FALSE(dropInfo.useFossil);
  EXPECT_EQ(dropInfo.baudRate, -1);
}

// One line of the typical file replaced; the line as the write-back gives it.
TEST_F(DropFileTest, NumberAndFlagLinesAreNormalisedOnWriteBack) {
  struct Case {
    int line;  // 1-based
    std::string text, written;
  } cases[] = {
      {1, " 12", "12"},
      {1, "12a", "0"},
      {1, "12 ", "0"},
      {1, "$1F", "31"},
      {1, "+7", "7"},
      {1, "-1", "65535"},  // low 16 bits, unchecked
      {1, "65536", "0"},
      {1, "70000", "4464"},
      {1, "", "0"},
      {2, "0", "0"},
      {2, "7", "7"},
      {2, "-1", "255"},
      {5, "$FFFFFFFF", "-1"},
      {5, "2147483648", "0"},
      {9, "256", "0"},  // low 8 bits
      {9, "257", "1"},
      {10, "-2147483648", "-2147483648"},
      {11, "007", "7"},
      {3, "rip yes", "RIP NO"},
      {3, "RIP YES ", "RIP NO"},
      {3, " RIP YES", "RIP NO"},
      {3, "", "RIP NO"},
      {4, "Fairy Yes", "FAIRY NO"},
      {4, "FAIRY YES", "FAIRY YES"},
      {12, "fossil", "INTERNAL"},
      {12, "FOSSIL ", "INTERNAL"},
      {12, "INTERNAL", "INTERNAL"},
      {14, "CLEAN MODE ON ", "CLEAN MODE OFF"},
      {14, "clean mode on", "CLEAN MODE OFF"},
      // Texts are kept as read, blanks and a lone LF included.
      {6, "  spaced  name ", "  spaced  name "},
      {13, "up\ndown", "up\ndown"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = TypicalLines();
    lines[c.line - 1] = c.text;
    std::vector<std::string> expected = TypicalLines();
    expected[c.line - 1] = c.written;
    EXPECT_EQ(RoundTrip(Join(lines)), Join(expected))
        << "line " << c.line << " \"" << c.text << '"';
  }
  // The truncation seen in the fields, not only in the text.
  ASSERT_EQ(Read(Lines({"-1", "3", "", "", "0", "", "", "", "256"})), 0);
  EXPECT_EQ(dropInfo.recordNumber, 65535);
  EXPECT_EQ(dropInfo.commPort, 0);
}

TEST_F(DropFileTest, MissingAndExtraLinesAndCtrlZ) {
  std::vector<std::string> typical = TypicalLines();

  // 13 lines: line 14 is empty, so the flag is false and the write-back adds it.
  std::vector<std::string> thirteen(typical.begin(), typical.begin() + 13);
  std::vector<std::string> expected = typical;
  expected[13] = "CLEAN MODE OFF";
  EXPECT_EQ(RoundTrip(Join(thirteen)), Join(expected));
  EXPECT_FALSE(dropInfo.cleanMode);

  // 20 lines: the six extra ones are not read and are gone afterwards.
  std::vector<std::string> twenty = typical;
  for (int i = 15; i <= 20; ++i) twenty.push_back("EXTRA " + std::to_string(i));
  EXPECT_EQ(RoundTrip(Join(twenty)), Join(typical));

  // Ctrl-Z after line 10 ends the file: lines 11 to 14 are empty.
  std::vector<std::string> ten(typical.begin(), typical.begin() + 10);
  expected = ten;
  for (const char* l : {"0", "INTERNAL", "", "CLEAN MODE OFF"}) expected.push_back(l);
  EXPECT_EQ(RoundTrip(Join(ten) + "\x1A" + "7\r\nFOSSIL\r\nONLINE\r\nCLEAN MODE ON\r\n"),
            Join(expected));
  EXPECT_FALSE(dropInfo.useFossil);

  // Ctrl-Z inside a line keeps what came before it on that line.
  ASSERT_EQ(Read(Lines({"1", "3", "", "", "0"}) + "Sir\x1A Robin\r\nRobin\r\n"), 0);
  EXPECT_EQ(dropInfo.displayName, "Sir");
  EXPECT_EQ(dropInfo.firstName, "");

  // An empty file: every line empty, so even graphicsMode reads 0.
  ASSERT_EQ(Read(""), 0);
  EXPECT_EQ(dropInfo.graphicsMode, 0);
  EXPECT_EQ(FormatDropFile(dropInfo), Lines({"0", "0", "RIP NO", "FAIRY NO", "0", "", "", "", "0",
                                             "0", "0", "INTERNAL", "", "CLEAN MODE OFF"}));
}

TEST_F(DropFileTest, LineEndsAndLongLines) {
  // LF alone does not end a line: an LF-only file is one line.
  ASSERT_EQ(Read("5\n3\nRIP YES\nFAIRY YES\n10\nName\n"), 0);
  EXPECT_EQ(dropInfo.recordNumber, 0);  // "5\n3\n..." is not a number
  EXPECT_FALSE(dropInfo.ripEnabled);
  EXPECT_EQ(dropInfo.displayName, "");
  EXPECT_EQ(dropInfo.graphicsMode, 0);

  // CR alone ends a line; only one LF right after a CR is skipped.
  ASSERT_EQ(Read("5\r3\r\r\nFAIRY YES\r\n\n10\r\n"), 0);
  EXPECT_EQ(dropInfo.recordNumber, 5);
  EXPECT_EQ(dropInfo.graphicsMode, 3);
  EXPECT_FALSE(dropInfo.ripEnabled);  // line 3 was the empty one
  EXPECT_TRUE(dropInfo.fairyEnabled);
  EXPECT_EQ(dropInfo.minutesLeft, 0);  // line 5 is "\n10", not a number

  // A 300-character line 6 keeps its first 255; the rest of it is skipped,
  // and line 7 is read from the next line.
  std::string longName;
  for (int i = 0; i < 300; ++i) longName += static_cast<char>('A' + i % 26);
  std::vector<std::string> lines = TypicalLines();
  lines[5] = longName;
  std::vector<std::string> expected = TypicalLines();
  expected[5] = longName.substr(0, 255);
  EXPECT_EQ(RoundTrip(Join(lines)), Join(expected));
  EXPECT_EQ(dropInfo.displayName.size(), 255u);
  EXPECT_EQ(dropInfo.firstName, "Robin");
}

// The file is read no further than kDropFileMaxBytes: fourteen lines that
// end within it are a drop file, however long one of them is (a line ends
// at its CR, so the LF after the last may lie beyond); a line end one byte
// further and the file is refused, named, and kept as it was.
TEST_F(DropFileTest, LinesEndingAtTheBoundAreReadAndOneByteMoreIsRefused) {
  struct Case {
    std::size_t size;
    bool read;
  } cases[] = {
      {kDropFileMaxBytes, true},
      {kDropFileMaxBytes + 1, true},
      {kDropFileMaxBytes + 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    platform::ResetExitChain();
    ResetDropInfo();
    std::vector<std::string> lines = TypicalLines();
    lines[5] = std::string(c.size - (Join(lines).size() - lines[5].size()), 'N');
    const std::string text = Join(lines);
    ASSERT_EQ(text.size(), c.size);
    int code = Read(text);
    if (c.read) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(dropInfo.displayName.size(), 255u);
      EXPECT_TRUE(dropInfo.cleanMode);  // the fourteenth line was read
      continue;
    }
    EXPECT_EQ(code, platform::kDiskReadError);
    EXPECT_EQ(platform::RuntimeErrorReport(),
              "Runtime error 100: " + std::string(platform::DosErrorText(100)) + " (" + dir_ +
                  "\\INFO.1): its 14 lines do not end within 65536 bytes");
    EXPECT_FALSE(dropInfo.cleanMode);
    EXPECT_EQ(WriteBack(), 0);
    EXPECT_TRUE(ReadFile("INFO.1") == text) << "the refused file was written over";
  }
}

TEST_F(DropFileTest, UnreadableFileStopsWithTheMessageAndChangesNothing) {
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"missing file", dir_ + "\\INFO.1"},
      {"missing directory", dir_ + "\\NODIR\\INFO.1"},
      {"directory in place of the file", dir_ + "\\ADIR"},
  };
  fs::create_directory(dir_ + "/ADIR");
  for (const auto& c : cases) {
    platform::Screen().Reset();
    platform::ResetExitChain();
    ResetDropInfo();
    dropInfo.baudRate = 1234;
    doorState.infoPath.Assign(c.path);
    std::int64_t before = clock_.delayedMs();
    EXPECT_EQ(platform::RunProgram(ReadDropFile), 0) << c.what;
    EXPECT_TRUE(ScreenShows(kMessage)) << c.what;
    EXPECT_EQ(clock_.delayedMs() - before, 1500) << c.what;
    EXPECT_EQ(dropInfo.baudRate, 1234) << c.what;
  }
}

// The shut-down that runs on the way out of a missing drop file writes one
// with the initial values.
void WriteBackAtExit() {
  WriteDropFile();
}

TEST_F(DropFileTest, MissingFileIsWrittenWithInitialValuesByTheExitChain) {
  int code = platform::RunProgram([] {
    platform::SetExitHandler(WriteBackAtExit);
    ReadDropFile();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(ScreenShows(kMessage));
  EXPECT_EQ(ReadFile("INFO.1"), Lines({"0", "3", "RIP NO", "FAIRY NO", "0", "", "", "", "0", "0",
                                       "0", "INTERNAL", "", "CLEAN MODE OFF"}));
}

// A directory that is not there is as missing as the file: the shut-down
// tries the write-back all the same, which fails and is reported as the
// path it could not find (another 1.5 seconds), and nothing is made.
TEST_F(DropFileTest, AMissingDirectoryIsAMissingFileWhoseWriteBackFails) {
  doorState.infoPath.Assign(dir_ + "\\NODIR\\INFO.1");
  std::int64_t before = clock_.delayedMs();
  int code = platform::RunProgram([] {
    platform::SetExitHandler(WriteBackAtExit);
    ReadDropFile();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(ScreenShows(kMessage));
  EXPECT_EQ(clock_.delayedMs() - before, 2 * 1500);
  EXPECT_EQ(platform::RuntimeErrorReport(),
            "Runtime error 3: Path not found (" + dir_ + "\\NODIR\\INFO.1)");
  EXPECT_TRUE(DirNames().empty());
}

// A drop file that cannot be written back is reported as what it is, the
// file and its DOS error in the runtime's report, on the local screen for
// the pause and among the run's reports; the stop is the kit's own (exit
// code 0), and nothing is left behind.
TEST_F(DropFileTest, FailedWriteStopsWithTheFilesReportAndLeavesNoStrayFile) {
  fs::create_directory(dir_ + "/INFO.7");
  WriteFile("keep.txt", "x");
  struct Case {
    const char* what;
    std::string path;
    std::string report;
  } cases[] = {
      {"missing directory", dir_ + "\\NODIR\\INFO.1",
       "Runtime error 3: Path not found (" + dir_ + "\\NODIR\\INFO.1)"},
      {"directory in place of the file", dir_ + "\\INFO.7",
       "Runtime error 5: File access denied (" + dir_ + "\\INFO.7)"},
  };
  for (const auto& c : cases) {
    platform::Screen().Reset();
    platform::ResetExitChain();
    doorState.infoPath.Assign(c.path);
    std::int64_t before = clock_.delayedMs();
    EXPECT_EQ(WriteBack(), 0) << c.what;
    EXPECT_TRUE(ScreenShows(c.report)) << c.what;
    EXPECT_FALSE(ScreenShows(kMessage)) << c.what;
    EXPECT_EQ(platform::RuntimeErrorReport(), c.report) << c.what;
    EXPECT_EQ(clock_.delayedMs() - before, 1500) << c.what;
    EXPECT_EQ(DirNames(), (std::set<std::string>{"INFO.7", "keep.txt"})) << c.what;
    EXPECT_TRUE(fs::is_empty(dir_ + "/INFO.7")) << c.what;
  }
}

// A write that fails half-way (here: a file-size limit, as a full disk) leaves
// the host's old file as it was, not a part of the new one, and says so.
TEST_F(DropFileTest, WriteFailingHalfWayLeavesTheOldFileWhole) {
  const std::string old = Join(TypicalLines());
  WriteFile("INFO.1", old);
  ASSERT_EQ(platform::RunProgram(ReadDropFile), 0);
  dropInfo.displayName.Assign(std::string(200, 'N'));

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 64;
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int code = WriteBack();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldSignal);

  EXPECT_EQ(code, 0);
  const std::string report = "Runtime error 101: Disk write error (" + dir_ + "\\INFO.1)";
  EXPECT_TRUE(ScreenShows(report));
  EXPECT_EQ(platform::RuntimeErrorReport(), report);
  EXPECT_EQ(ReadFile("INFO.1"), old);
  EXPECT_EQ(DirNames(), std::set<std::string>{"INFO.1"});
}

TEST_F(DropFileTest, RewriteKeepsTheNameAsFoundAndItsPermissions) {
  WriteFile("info.1", Join(TypicalLines()));
  ASSERT_EQ(::chmod((dir_ + "/info.1").c_str(), 0640), 0);
  ASSERT_EQ(platform::RunProgram(ReadDropFile), 0);
  dropInfo.minutesLeft = 3;
  ASSERT_EQ(WriteBack(), 0);

  std::vector<std::string> expected = TypicalLines();
  expected[4] = "3";
  EXPECT_EQ(DirNames(), std::set<std::string>{"info.1"});
  EXPECT_EQ(ReadFile("info.1"), Join(expected));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/info.1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Random byte strings, rich in the bytes that steer the reader, against the
// split-based reference; fed whole and in random pieces. The write-back of
// any parse reads back to the same record.
TEST(DropFileRandomTest, ReaderAgreesWithTheReferenceAndWriteBackIsStable) {
  std::mt19937 rng(7);
  const std::string pieces[] = {"\r",
                                "\n",
                                "\r\n",
                                "\x1A",
                                "1",
                                "-",
                                "$F",
                                " ",
                                "RIP YES",
                                "FOSSIL",
                                "CLEAN MODE ON",
                                "x",
                                std::string(1, '\0'),
                                std::string(120, 'L')};
  for (int round = 0; round < 5000; ++round) {
    std::string bytes;
    int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) bytes += pieces[rng() % std::size(pieces)];
    if (round % 10 == 0) {
      for (int i = 0; i < 40; ++i) bytes += static_cast<char>(rng() % 256);
    }

    DropFileReader whole;
    whole.Feed(bytes);
    auto want = door_reference::DropFileLines(bytes);
    for (int i = 0; i < kDropFileLines; ++i) {
      ASSERT_EQ(whole.lines()[i].str(), want[i]) << "round " << round << " line " << i + 1;
    }

    DropFileReader pieced;
    std::size_t at = 0;
    while (at < bytes.size() && !pieced.done()) {
      std::size_t len = 1 + rng() % 17;
      pieced.Feed(std::string_view(bytes).substr(at, len));
      at += len;
    }
    for (int i = 0; i < kDropFileLines; ++i) {
      ASSERT_EQ(pieced.lines()[i], whole.lines()[i].view()) << "round " << round;
    }

    std::string written = FormatDropFile(ParseDropFile(bytes));
    ASSERT_EQ(SplitCrLf(written).size(), 14u);
    ASSERT_EQ(FormatDropFile(ParseDropFile(written)), written) << "round " << round;
  }
}

}  // namespace
}  // namespace door
