// The guard over the files nodes share: one lock across processes, files
// replaced in one step, appends in one piece; and several nodes at once
// giving to the pot and entering the ledger, losing nothing.
#include "church/shared_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <set>

#include "church/church_files.h"
#include "church_fixture.h"

namespace church::testing {
namespace {

// The machine's clock on the visits' day: processes contending for the
// lock wait in real time.
class RealTimeOnTheTestDay : public platform::SystemClock {
 public:
  platform::DosDate Today() override { return kJan11; }
};

// Runs the body in a child process and returns its exit status (or -1 when
// it did not exit normally). A stop in the child exits with its code.
template <typename Body>
pid_t Spawn(Body&& body) {
  pid_t pid = fork();
  if (pid == 0) {
    static RealTimeOnTheTestDay clock;
    platform::SetClock(&clock);
    int code = 0;
    try {
      code = platform::RunProgram(body);
    } catch (...) {
      code = 99;
    }
    _exit(code);
  }
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when another process could take the lock file's write lock now.
bool LockIsFree(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    _exit(fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
  }
  return Reap(pid) == 0;
}

std::set<std::string> DirectoryNames(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

class SharedFilesTest : public ChurchTest {};

TEST_F(SharedFilesTest, TheLockExcludesOtherProcessesAndNests) {
  std::string lockPath = dir_ + "/MCHURCH.LCK";
  EXPECT_EQ(platform::RunProgram([&] {
              EXPECT_FALSE(SharedFilesLock::Held());
              {
                SharedFilesLock outer;
                EXPECT_TRUE(SharedFilesLock::Held());
                EXPECT_FALSE(LockIsFree(lockPath));
                {
                  SharedFilesLock inner;
                  EXPECT_FALSE(LockIsFree(lockPath));
                }
                // The inner one going does not let others in.
                EXPECT_TRUE(SharedFilesLock::Held());
                EXPECT_FALSE(LockIsFree(lockPath));
              }
              EXPECT_FALSE(SharedFilesLock::Held());
              EXPECT_TRUE(LockIsFree(lockPath));
            }),
            0);
  EXPECT_TRUE(Exists("MCHURCH.LCK"));
  EXPECT_EQ(ReadFile("MCHURCH.LCK"), "");
}

TEST_F(SharedFilesTest, AStopInsideALockedSequenceReleasesTheLock) {
  std::string lockPath = dir_ + "/MCHURCH.LCK";
  EXPECT_EQ(platform::RunProgram([] {
              SharedFilesLock lock;
              ReadPot();  // no pot file: stops with 2
            }),
            2);
  EXPECT_FALSE(SharedFilesLock::Held());
  EXPECT_TRUE(LockIsFree(lockPath));
}

TEST_F(SharedFilesTest, ReplaceKeepsTheNameAsFoundAndItsModeAndLeavesNoTemporaryFile) {
  WriteFile("mrkpoor.pot", "5\r\n");
  ASSERT_EQ(chmod((dir_ + "/mrkpoor.pot").c_str(), 0640), 0);
  EXPECT_EQ(ReplaceFileContents("MRKPOOR.POT", "6\r\n"), 0);
  EXPECT_EQ(ReadFile("mrkpoor.pot"), "6\r\n");
  EXPECT_EQ(DirectoryNames(dir_), (std::set<std::string>{"mrkpoor.pot"}));
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/mrkpoor.pot").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(SharedFilesTest, ReplaceCreatesAMissingFileAndFollowsALink) {
  EXPECT_EQ(ReplaceFileContents("NEW.DAT", "x"), 0);
  EXPECT_EQ(ReadFile("NEW.DAT"), "x");

  std::filesystem::create_directory(dir_ + "/real");
  WriteFile("real/MCHURCH.DAT", "old");
  std::filesystem::create_symlink("real/MCHURCH.DAT", dir_ + "/MCHURCH.DAT");
  EXPECT_EQ(ReplaceFileContents("MCHURCH.DAT", "new"), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/MCHURCH.DAT"));
  EXPECT_EQ(ReadFile("real/MCHURCH.DAT"), "new");
}

TEST_F(SharedFilesTest, AFailedReplaceLeavesTheOldFileAlone) {
  std::filesystem::create_directory(dir_ + "/MCHURCH.DAT");
  EXPECT_EQ(ReplaceFileContents("MCHURCH.DAT", "x"), 5);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/MCHURCH.DAT"));
  EXPECT_EQ(DirectoryNames(dir_), (std::set<std::string>{"MCHURCH.DAT"}));

  // A directory that does not exist.
  EXPECT_EQ(ReplaceFileContents("NOWHERE/POT", "x"), 3);
}

TEST_F(SharedFilesTest, APrivateFileGetsANewNameOfLettersAndDigitsAndMode0600) {
  mode_t mask = umask(0);
  std::set<std::string> made;
  for (int i = 0; i < 3; ++i) {
    std::string path = dir_ + "/.POT.XXXXXX";
    int fd = CreatePrivateFile(path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(write(fd, "x", 1), 1);  // open for writing
    close(fd);
    std::string name = path.substr(dir_.size() + 1);
    ASSERT_EQ(name.size(), 11u);
    EXPECT_EQ(name.substr(0, 5), ".POT.");
    EXPECT_TRUE(std::all_of(name.begin() + 5, name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c));
    })) << name;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    made.insert(name);
  }
  umask(mask);
  EXPECT_EQ(made.size(), 3u);
  EXPECT_EQ(DirectoryNames(dir_), made);
}

TEST_F(SharedFilesTest, APrivateFileNeedsItsTemplateAndItsDirectory) {
  struct Case {
    std::string path;
    int error;
  } cases[] = {
      {dir_ + "/.POT.XXXXX", EINVAL},  // five X's
      {dir_ + "/.POT.XXXXXX.tmp", EINVAL},
      {dir_ + "/NOWHERE/.POT.XXXXXX", ENOENT},
  };
  for (Case& c : cases) {
    errno = 0;
    EXPECT_EQ(CreatePrivateFile(c.path), -1) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
  EXPECT_TRUE(DirectoryNames(dir_).empty());
}

TEST_F(SharedFilesTest, AppendNeedsTheFileAndAddsAtItsEnd) {
  EXPECT_EQ(AppendToFile("LOGNOW.TXT", "a\r\n"), 2);
  EXPECT_FALSE(Exists("LOGNOW.TXT"));
  WriteFile("lognow.txt", "old\r\n");
  EXPECT_EQ(AppendToFile("LOGNOW.TXT", "a\r\n"), 0);
  EXPECT_EQ(AppendToFile("LOGNOW.TXT", "b\r\n"), 0);
  EXPECT_EQ(ReadFile("lognow.txt"), "old\r\na\r\nb\r\n");
}

TEST_F(SharedFilesTest, NodesUpdatingThePotAndLedgerAtOnceLoseNothing) {
  WriteFile("MRKPOOR.POT", "0\r\n");
  WriteFile("MCHURCH.DAT", "1\r\n");
  WriteFile("LOGNOW.TXT", "");
  constexpr int kNodes = 8;
  constexpr int kRounds = 60;
  std::vector<pid_t> pids;
  for (int node = 0; node < kNodes; ++node) {
    pids.push_back(Spawn([node] {
      for (int i = 0; i < kRounds; ++i) {
        {
          SharedFilesLock lock;
          WritePot(ReadPot() + node + 1);
        }
        std::string name = "node" + std::to_string(node) + "-" + std::to_string(i);
        {
          SharedFilesLock lock;
          if (!LedgerHasName(name)) AddToLedger(name);
        }
        AppendNewsLines({name, "second line of " + name});
      }
    }));
  }
  for (pid_t pid : pids) EXPECT_EQ(Reap(pid), 0);

  EXPECT_EQ(ReadFile("MRKPOOR.POT"), std::to_string(kRounds * kNodes * (kNodes + 1) / 2) + "\r\n");
  std::string ledger = ReadFile("MCHURCH.DAT");
  std::string news = ReadFile("LOGNOW.TXT");
  for (int node = 0; node < kNodes; ++node) {
    for (int i = 0; i < kRounds; ++i) {
      std::string name = "node" + std::to_string(node) + "-" + std::to_string(i);
      EXPECT_NE(ledger.find("\r\n" + name + "\r\n"), std::string::npos) << name;
      // An entry's two lines stay together.
      EXPECT_NE(news.find(name + "\r\nsecond line of " + name + "\r\n"), std::string::npos) << name;
    }
  }
  EXPECT_EQ(std::count(ledger.begin(), ledger.end(), '\n'), 1 + kNodes * kRounds);
  EXPECT_EQ(DirectoryNames(dir_),
            (std::set<std::string>{"LOGNOW.TXT", "MCHURCH.DAT", "MCHURCH.LCK", "MRKPOOR.POT"}));
}

// Nodes appending at once to a news file with the DOS end-of-file mark:
// one of them takes the mark's place, the others follow; no entry is
// written over. Marks alone at the end are gone; a mark with more behind
// it stays, with all of that, after every entry.
TEST_F(SharedFilesTest, NodesAppendingAtOnceToAFileEndingInTheMarkLoseNothing) {
  const std::string old = "old news\r\n";
  const struct {
    std::string ending;
    std::string kept;
  } endings[] = {{"\x1a\x1a", ""}, {"\x1a\r\n", "\x1a\r\n"}, {"\x1aold\r\n", "\x1aold\r\n"}};
  for (const auto& e : endings) {
    SCOPED_TRACE(::testing::PrintToString(e.ending));
    WriteFile("LOGNOW.TXT", old + e.ending);
    constexpr int kNodes = 8;
    constexpr int kRounds = 20;
    std::vector<pid_t> pids;
    for (int node = 0; node < kNodes; ++node) {
      pids.push_back(Spawn([node] {
        for (int i = 0; i < kRounds; ++i) {
          AppendNewsLines({"node" + std::to_string(node) + "-" + std::to_string(i)});
        }
      }));
    }
    for (pid_t pid : pids) EXPECT_EQ(Reap(pid), 0);
    std::string news = ReadFile("LOGNOW.TXT");
    EXPECT_EQ(news.substr(0, old.size()), old);
    ASSERT_GE(news.size(), e.kept.size());
    EXPECT_EQ(news.substr(news.size() - e.kept.size()), e.kept);
    std::string entries = news.substr(0, news.size() - e.kept.size());
    EXPECT_EQ(entries.find('\x1a'), std::string::npos);
    for (int node = 0; node < kNodes; ++node) {
      for (int i = 0; i < kRounds; ++i) {
        std::string line = "\r\nnode" + std::to_string(node) + "-" + std::to_string(i) + "\r\n";
        EXPECT_NE(entries.find(line), std::string::npos) << line;
      }
    }
    EXPECT_EQ(std::count(entries.begin(), entries.end(), '\n'), 1 + kNodes * kRounds);
  }
}

// A disk that fills while the entry goes in at the mark: the entry is
// taken back and the file is as it was, its marks and what followed them
// included.
TEST_F(SharedFilesTest, ACutAppendOverTheMarkPutsTheFileBack) {
  for (const std::string& ending :
       {std::string("\x1a\x1a"), std::string("\x1a\r\n"), "\x1a" + std::string(100000, 'h')}) {
    SCOPED_TRACE(ending.size());
    const std::string before = "old news\r\n" + ending;
    WriteFile("LOGNOW.TXT", before);
    pid_t pid = fork();
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl {};
      rl.rlim_cur = rl.rlim_max = before.size() + 4;
      ::setrlimit(RLIMIT_FSIZE, &rl);
      _exit(AppendToFile("LOGNOW.TXT", "a longer entry\r\n"));
    }
    EXPECT_EQ(Reap(pid), 101);
    EXPECT_EQ(ReadFile("LOGNOW.TXT"), before);
  }
}

// A door killed in the middle of an append at the mark (here by the size
// limit's signal, at its first write past the limit): what a reader sees,
// the text up to the first mark, is as it was, and the next append puts
// its entry right there.
TEST_F(SharedFilesTest, AnAppendAtTheMarkKilledHalfWayLeavesTheTextWhole) {
  for (const std::string& ending :
       {std::string("\x1a\x1a"), std::string("\x1a\r\n"), "\x1a" + std::string(100000, 'h')}) {
    SCOPED_TRACE(ending.size());
    const std::string text = "old news\r\n";
    WriteFile("LOGNOW.TXT", text + ending);
    pid_t pid = fork();
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_DFL);
      struct rlimit rl {};
      rl.rlim_cur = rl.rlim_max = text.size() + ending.size() + 4;
      ::setrlimit(RLIMIT_FSIZE, &rl);
      _exit(AppendToFile("LOGNOW.TXT", "a longer entry\r\n"));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    std::string news = ReadFile("LOGNOW.TXT");
    EXPECT_EQ(news.substr(0, news.find('\x1a')), text);
    EXPECT_EQ(AppendOffset("LOGNOW.TXT"), static_cast<std::int64_t>(text.size()));
    EXPECT_EQ(platform::RunProgram([] { AppendNewsLines({"entry"}); }), 0);
    news = ReadFile("LOGNOW.TXT");
    EXPECT_EQ(news.substr(0, news.find('\x1a')), text + "entry\r\n");
  }
}

TEST_F(SharedFilesTest, WholeVisitsAtOnceGiveEveryGiftAndListEveryName) {
  constexpr int kNodes = 6;
  constexpr int kGifts = 15;
  players_.clear();
  for (int i = 0; i < kNodes; ++i) {
    DemoPlayer p = DemoPlayers()[0];
    p.name = "Pilgrim " + std::to_string(i);
    p.displayName = p.name;
    p.gold = 1000;
    players_.push_back(p);
  }
  Install(0);
  // Each node's drop file names its own record.
  for (int i = 0; i < kNodes; ++i) {
    DemoOptions options;
    options.node = i + 1;
    options.player = i;
    WriteFile("INFO." + std::to_string(i + 1), DemoDropFile(players_[i], options));
  }
  std::vector<pid_t> pids;
  for (int i = 0; i < kNodes; ++i) {
    pids.push_back(Spawn([this, i] {
      platform::SetProgramArgs(std::vector<std::string>{"mchurch", std::to_string(i + 1), dir_});
      Keys("E");
      for (int g = 0; g < kGifts; ++g) Keys("G" + std::to_string(i + 1) + "\r ");
      Keys("T ");
      RunChurch();
      door::DoorEnd();
      if (keys_.left() != 0) platform::Halt(98);
    }));
  }
  for (pid_t pid : pids) EXPECT_EQ(Reap(pid), 0);

  int given = 0;
  for (int i = 0; i < kNodes; ++i) given += (i + 1) * kGifts;
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), std::to_string(10000 + given) + "\r\n");
  std::string ledger = ReadFile("MCHURCH.DAT");
  EXPECT_EQ(ledger.substr(0, 10), "20231113\r\n");
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_NE(ledger.find("\r\nPilgrim " + std::to_string(i) + "\r\n"), std::string::npos);
    EXPECT_EQ(Record(i).gold(), 1000 - (i + 1) * kGifts);
  }
  EXPECT_EQ(std::count(ledger.begin(), ledger.end(), '\n'), 1 + kNodes);
}

// What rewrites cut short by a kill leave: the next door to take the lock
// (here a new process) removes the church's temporary files and scratch
// file, and drop files' temporary files whose writer is gone; nothing else.
TEST_F(SharedFilesTest, TheLocksNextHolderRemovesWhatKilledRewritesLeft) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  Reap(gone);
  const std::string deadDrop = ".INFO.1." + std::to_string(gone) + ".4.tmp";
  const std::string freshDrop = ".INFO.2." + std::to_string(gone) + ".5.tmp";
  const std::string liveDrop = ".INFO.3." + std::to_string(getpid()) + ".6.tmp";
  for (const std::string& name : std::vector<std::string>{
           ".MRKPOOR.POT.AbC123", ".mchurch.dat.zz9ZZz", "DDD.DAT", ".MRKPOOR.POT.x1",
           ".other.AbC123", "MRKPOOR.POT", deadDrop, freshDrop, liveDrop}) {
    WriteFile(name, "left");
  }
  // The drop files' leftovers have not been touched for two minutes but the
  // fresh one.
  for (const std::string& name : {deadDrop, liveDrop}) {
    std::filesystem::last_write_time(
        dir_ + "/" + name, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2));
  }
  door::doorState.hostDirectory = dir_ + "/";
  EXPECT_EQ(Reap(Spawn([] { SharedFilesLock lock; })), 0);
  EXPECT_EQ(DirectoryNames(dir_),
            (std::set<std::string>{".MRKPOOR.POT.x1", ".other.AbC123", "MRKPOOR.POT", freshDrop,
                                   liveDrop, "MCHURCH.LCK"}));
}

// A link another user planted in the church's directory: the door writes
// through none of them; its own user's links keep working.
TEST_F(SharedFilesTest, NoFileIsWrittenThroughALinkAnotherUserPlanted) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  WriteFile("victim", "the victim's\r\n");
  const std::string why = "a symbolic link owned by another user (uid 65534), not followed";
  // (A link in the lock file's place is refused without a stop: see
  // working_files_test.cpp.)
  for (const char* name : {"MRKPOOR.POT", "MCHURCH.DAT", "LOGNOW.TXT"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove(dir_ + "/" + name);  // the lock file an earlier case made
    std::filesystem::create_symlink(dir_ + "/victim", dir_ + "/" + name);
    ASSERT_EQ(lchown((dir_ + "/" + name).c_str(), 65534, 65534), 0);
    std::string report;
    int code = platform::RunProgram([name] {
      if (std::string(name) == "MRKPOOR.POT") WritePot(5);
      if (std::string(name) == "MCHURCH.DAT") AddToLedger("Wren");
      if (std::string(name) == "LOGNOW.TXT") AppendNewsLines({"news"});
    });
    EXPECT_EQ(code, 5);
    EXPECT_EQ(platform::RuntimeErrorReport(),
              "Runtime error 5: File access denied (" + std::string(name) + "): " + why);
    platform::ResetExitChain();
    EXPECT_EQ(ReadFile("victim"), "the victim's\r\n");
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/" + name));
    std::filesystem::remove(dir_ + "/" + name);
  }
  // The sysop's own link into the host game's directory.
  std::filesystem::create_directory(dir_ + "/game");
  WriteFile("game/LOGNOW.TXT", "");
  std::filesystem::create_symlink(dir_ + "/game/LOGNOW.TXT", dir_ + "/LOGNOW.TXT");
  EXPECT_EQ(platform::RunProgram([] { AppendNewsLines({"news"}); }), 0);
  EXPECT_EQ(ReadFile("game/LOGNOW.TXT"), "news\r\n");
}

}  // namespace
}  // namespace church::testing
