// Files that fail in the middle of a visit: a new day stopped before it was
// wholly begun, and writes cut short by a full disk (a file size limit in a
// child process, so a write fails as it would on a full disk). Each stops
// with the runtime's error number and leaves every file whole.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "church/church_files.h"
#include "church/gold_moves.h"
#include "church/shared_files.h"
#include "church_fixture.h"

namespace church::testing {
namespace {

class FileFaultsTest : public ChurchTest {
 public:
  // Plays the visit in a child process whose files may not grow past
  // limit bytes; returns its exit code and keeps its error reports.
  int PlayWithSizeLimit(rlim_t limit) {
    return RunWithSizeLimit(limit, [this] { return Play(); });
  }

  // Runs body (which returns an exit code) in a child process whose files
  // may not grow past limit bytes; returns that code and keeps the child's
  // error reports.
  int RunWithSizeLimit(rlim_t limit, const std::function<int()>& body) {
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
      int code = body();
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

// Rewrites of the pot and the ledger cut short by the size limit, each
// reached directly: the new contents are longer than the limit allows, so
// the write stops part way. The file keeps its old contents byte for byte
// (a rewrite in place would leave the new contents' first bytes), the stop
// names the file, and no temporary file is left.
struct CutRewrite {
  const char* name;
  const char* file;
  std::string old;  // the file before
  rlim_t limit;
  std::function<void(FileFaultsTest&)> arrange;
  std::function<void()> rewrite;  // under the size limit
};

TEST_F(FileFaultsTest, ARewriteCutShortLeavesTheOldFileWhole) {
  const CutRewrite cases[] = {
      {"the pot's rewrite", "MRKPOOR.POT", "500\r\n", 4, nullptr, [] { WritePot(-1234567890); }},
      {"a new day's refill of the pot", "MRKPOOR.POT", "0\r\n", 3, nullptr, [] { RefillPot(); }},
      {"a new day's ledger", "MCHURCH.DAT", "20231124\r\nWren\r\nTom\r\n", 5, nullptr,
       [] { StartLedger(kStamp1113); }},
      // A gift cut short by a kill after the record was written: the next
      // door to take the lock finds the journal and rewrites the pot to
      // what it says. The journal is only read, the record written in
      // place; the pot's new "750" and CR LF do not fit.
      {"the pot's rewrite that finishes a cut move", "MRKPOOR.POT", "500\r\n", 3,
       [](FileFaultsTest& t) {
         door::PlayerRecord r = t.Record(0);
         r.SetGold(14750);
         std::string all = t.ReadFile("PLAYER.DAT");
         all.replace(0, door::kPlayerRecordSize,
                     std::string(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size()));
         t.WriteFile("PLAYER.DAT", all);
         Journal j;
         j.node = 3;
         j.name = std::string(t.Record(0).name());
         j.goldBefore = 15000;
         j.bankBefore = j.bankAfter = 40000;
         j.goldAfter = 14750;
         j.hasPot = true;
         j.potBefore = 500;
         j.potAfter = 750;
         t.WriteFile("MCHURCH.JNL", FormatJournal(j));
         t.AsIfTheDoorStarted();
       },
       [] { SharedFilesLock lock; }},
  };
  for (const CutRewrite& c : cases) {
    SCOPED_TRACE(c.name);
    Install(0);
    NextVisit();
    WriteFile(c.file, c.old);
    if (c.arrange) c.arrange(*this);
    const std::string players = ReadFile("PLAYER.DAT");
    const std::string journal = ReadFile("MCHURCH.JNL");

    EXPECT_EQ(RunWithSizeLimit(c.limit, [&] { return platform::RunProgram(c.rewrite); }), 101);
    EXPECT_EQ(reports_.substr(0, reports_.find('\n')),
              "Runtime error 101: Disk write error (" + std::string(c.file) + ")");
    EXPECT_EQ(ReadFile(c.file), c.old);
    EXPECT_EQ(ReadFile("PLAYER.DAT"), players);
    // A move left to finish stays left, for the next door.
    EXPECT_EQ(ReadFile("MCHURCH.JNL"), journal);
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      EXPECT_NE(e.path().filename().string()[0], '.') << "temporary file left: " << e.path();
    }
    if (!journal.empty()) {
      // With room on the disk again, the next door finishes the move.
      NextVisit();
      AsIfTheDoorStarted();
      EXPECT_EQ(platform::RunProgram([] { SharedFilesLock lock; }), 0);
      EXPECT_EQ(ReadFile("MRKPOOR.POT"), "750\r\n");
      EXPECT_FALSE(Exists("MCHURCH.JNL"));
      std::filesystem::remove(dir_ + "/MCHURCH.JNL");
    }
  }
}

// A move of gold whose journal, record or pot cannot be written: the move
// is undone whole (no gold made or lost), the visit stops with the file's
// error and report, and nothing is left behind. Each kind of move, each
// write.
TEST_F(FileFaultsTest, AMoveOfGoldThatCannotBeWrittenChangesNothing) {
  struct Move {
    const char* name;
    std::string keys;
    std::int32_t theft;  // the draw of the pot for R, else 0
  } moves[] = {{"a gift", "EG250\r", 0}, {"a theft", "ER", 123}, {"a candle", "ELL", 0}};
  enum class Write { kJournal, kRecord, kPot };
  struct Fault {
    const char* name;
    Write write;
    int code;
    std::string report;  // %DIR% stands for the directory
  } faults[] = {
      {"the journal", Write::kJournal, 101, "Runtime error 101: Disk write error (MCHURCH.JNL)"},
      {"the record", Write::kRecord, 101, "Runtime error 101: Disk write error (%DIR%/PLAYER.DAT)"},
      {"the pot", Write::kPot, 5,
       "Runtime error 5: File access denied (MRKPOOR.POT): a symbolic link owned by another user "
       "(uid 65534), not followed"},
  };
  for (const Fault& f : faults) {
    if (f.write == Write::kPot && geteuid() != 0) {
      std::fprintf(stderr, "NOTE: the pot's case needs root (to give a link away); not run\n");
      continue;
    }
    for (const Move& m : moves) {
      SCOPED_TRACE(std::string(m.name) + ", " + f.name);
      // Wren at record 4 (bytes 944 to 1179): a size limit of 1000 lets the
      // journal be written and cuts the record's write short.
      players_ = DemoPlayers();
      players_[4].gold = 20000;
      Install(4);
      NextVisit();
      draws_ = Draws{};
      if (m.theft != 0) draws_.Serve(500, m.theft);
      WriteFile("MCHURCH.DAT", "20231113\r\nSomeone\r\n");
      WriteFile("MRKPOOR.POT", "500\r\n");
      if (f.write == Write::kPot) {
        // The pot reads through the link; the door will not write through it.
        std::filesystem::create_directory(dir_ + "/real");
        std::filesystem::rename(dir_ + "/MRKPOOR.POT", dir_ + "/real/MRKPOOR.POT");
        std::filesystem::create_symlink(dir_ + "/real/MRKPOOR.POT", dir_ + "/MRKPOOR.POT");
        ASSERT_EQ(lchown((dir_ + "/MRKPOOR.POT").c_str(), 65534, 65534), 0);
      }
      const std::string players = ReadFile("PLAYER.DAT");
      Keys(m.keys);

      // A limit of 64 bytes lets the day's ledger line in (25 bytes) and
      // cuts the journal's write short, before anything else is written.
      const bool limited = f.write != Write::kPot;
      int code = limited ? PlayWithSizeLimit(f.write == Write::kRecord ? 1000 : 64) : Play();
      std::string report = limited ? reports_ : platform::RuntimeErrorReport();
      std::string want = f.report;
      if (auto at = want.find("%DIR%"); at != std::string::npos) want.replace(at, 5, dir_);
      EXPECT_EQ(code, f.code);
      EXPECT_EQ(report.substr(0, report.find('\n')), want);
      EXPECT_EQ(ReadFile("PLAYER.DAT"), players) << "the record changed";
      EXPECT_EQ(ReadFile("MRKPOOR.POT"), "500\r\n");
      EXPECT_FALSE(Exists("MCHURCH.JNL"));
      for (const auto& e : std::filesystem::directory_iterator(dir_)) {
        EXPECT_NE(e.path().filename().string()[0], '.') << "temporary file left: " << e.path();
      }
      std::filesystem::remove_all(dir_ + "/real");
      std::filesystem::remove(dir_ + "/MRKPOOR.POT");
    }
  }
}

}  // namespace
}  // namespace church::testing
