// Files that fail in the middle of a visit: a new day stopped before it was
// wholly begun, and writes cut short by a full disk (a file size limit in a
// child process, so a write fails as it would on a full disk). Each stops
// with the runtime's error number and leaves every file whole.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "church/church_files.h"
#include "church_fixture.h"

namespace church::testing {
namespace {

class FileFaultsTest : public ChurchTest {
 public:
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

  // Plays the visit in a child process whose files may not grow past
  // limit bytes; returns its exit code and keeps its error reports.
  int PlayWithSizeLimit(rlim_t limit) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // As the program does: a write past the limit fails instead of
      // killing the process.
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl {};
      rl.rlim_cur = rl.rlim_max = limit;
      ::setrlimit(RLIMIT_FSIZE, &rl);
      int code = Play();
      const std::string& report = platform::RuntimeErrorReport();
      (void)!::write(fds[1], report.data(), report.size());
      ::_exit(code);
    }
    ::close(fds[1]);
    reports_.clear();
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      reports_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  std::string reports_;
};

// A pot that cannot be read on a new day stops the visit before the
// ledger takes today's stamp; once the pot is mended, the next visit
// begins the day properly, refill included. (Were the stamp written
// first, the day would count as begun and its pot would stay empty.)
TEST_F(FileFaultsTest, ANewDayStoppedBeforeItsRefillIsBegunAgainByTheNextVisit) {
  Install(0);
  WriteFile("MCHURCH.DAT", "20231124\r\nWren\r\n");  // another day's
  std::filesystem::remove(dir_ + "/MRKPOOR.POT");
  std::filesystem::create_directory(dir_ + "/MRKPOOR.POT");
  Keys("E");
  EXPECT_EQ(Play(), 5);
  EXPECT_EQ(platform::RuntimeErrorReport(), "Runtime error 5: File access denied (MRKPOOR.POT)");
  EXPECT_EQ(ReadFile("MCHURCH.DAT"), "20231124\r\nWren\r\n");

  std::filesystem::remove(dir_ + "/MRKPOOR.POT");
  WriteFile("MRKPOOR.POT", "0\r\n");
  NextVisit();
  Keys("ET ");
  PlayToTheEnd();
  EXPECT_EQ(ReadFile("MCHURCH.DAT"), "20231113\r\nSir Galen\r\n");
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), "10000");
}

// Writes cut short by the size limit, each in a file the visit changes.
struct FullDisk {
  const char* name;
  std::function<void(FileFaultsTest&)> arrange;
  std::string keys;
  rlim_t limit;
  const char* report;  // the first report: the cause
};

class WritesCutShort : public FileFaultsTest, public ::testing::WithParamInterface<int> {};

const std::vector<FullDisk>& AllFullDisks() {
  static const std::vector<FullDisk> all = {
      // Record 4 lies at bytes 944 to 1179: its save stops after 76 bytes,
      // past the hit points the confession restored, short of the gold
      // given. Every other file is far smaller.
      {"the record's save",
       [](FileFaultsTest& t) {
         t.players_[4].hitPoints = 10;
         t.Install(4);
       },
       "ECsins\r G40\r T ", 1020, "Runtime error 101: Disk write error (%DIR%/PLAYER.DAT)"},
      // Today's ledger three bytes short of the limit: the caller's name
      // would go in cut.
      {"a name added to the ledger",
       [](FileFaultsTest& t) {
         t.Install(0);
         t.WriteFile("MCHURCH.DAT", "20231113\r\n" + std::string(990, 'w') + "\r\n");
       },
       "E", 1005, "Runtime error 101: Disk write error (MCHURCH.DAT)"},
      // The news near the limit: the confession would go in half.
      {"a confession in the news",
       [](FileFaultsTest& t) {
         t.Install(0);
         t.WriteFile("LOGNOW.TXT", std::string(1200, 'n'));
       },
       "ECsins\r", 1250, "Runtime error 101: Disk write error (LOGNOW.TXT)"},
      // Nothing may grow: the scratch file is made but cannot be written.
      {"the scratch file", [](FileFaultsTest& t) { t.Install(0); }, "E", 0,
       "Runtime error 101: Disk write error (DDD.DAT)"},
      // The news fails, and at the end so does the drop file (a long host
      // status line makes it larger than the record): the kit's stop for
      // the drop file must not turn the error into a success.
      {"the news, then the drop file",
       [](FileFaultsTest& t) {
         t.Install(0);
         std::string drop = t.ReadFile("INFO.1");
         std::size_t at = 0;
         for (int line = 1; line < 13; ++line) at = drop.find("\r\n", at) + 2;
         drop.replace(at, drop.find("\r\n", at) - at, std::string(255, 's'));
         t.WriteFile("INFO.1", drop);
         t.WriteFile("LOGNOW.TXT", std::string(400, 'n'));
       },
       "ECsins\r", 300, "Runtime error 101: Disk write error (LOGNOW.TXT)"},
  };
  return all;
}

TEST_P(WritesCutShort, StopWithErrorOneHundredOneAndLeaveEveryFileWhole) {
  const FullDisk& c = AllFullDisks()[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(c.name);
  c.arrange(*this);
  const std::vector<std::string> names = {"PLAYER.DAT", "INFO.1", "MCHURCH.DAT", "MRKPOOR.POT",
                                          "LOGNOW.TXT"};
  std::map<std::string, std::string> before;
  for (const auto& n : names) before[n] = ReadFile(n);
  Keys(c.keys);

  EXPECT_EQ(PlayWithSizeLimit(c.limit), 101);
  std::string report = c.report;
  if (auto at = report.find("%DIR%"); at != std::string::npos) report.replace(at, 5, dir_);
  EXPECT_EQ(reports_.substr(0, reports_.find('\n')), report) << reports_;

  // Every file either as it was or, where it fits under the limit, as the
  // visit rightly changed it in whole: nothing is half-written.
  for (const auto& n : names) {
    std::string now = ReadFile(n);
    if (now == before[n]) continue;
    std::int32_t pot = 0;
    if (n == "INFO.1") {
      EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 14) << now;
    } else if (n == "MCHURCH.DAT") {
      EXPECT_TRUE(now.size() >= 2 && now.substr(now.size() - 2) == "\r\n") << now;
    } else if (n == "MRKPOOR.POT") {
      EXPECT_TRUE(!now.empty() && ParseFileNumber(now, &pot)) << now;
    } else if (n == "LOGNOW.TXT") {
      std::string end = std::string(NEWS_SEPARATOR) + "\r\n";
      EXPECT_TRUE(now.starts_with(before[n]) && now.ends_with(end)) << now;
    } else {
      ADD_FAILURE() << n << " changed:\n" << now.substr(0, 300);
    }
  }
  EXPECT_FALSE(Exists("DDD.DAT"));
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_NE(e.path().filename().string()[0], '.') << "temporary file left: " << e.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Church, WritesCutShort, ::testing::Range(0, 5));

}  // namespace
}  // namespace church::testing
