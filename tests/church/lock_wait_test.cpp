// Waiting for the shared files' lock while another process holds it: the
// wait is bounded (then the step is dropped with a message and nothing
// changed), and the watchdogs and the sysop's keys still end the visit
// while it lasts. The holder is a real second process; the door's clock is
// the fixture's, which every wait moves on.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>

#include "church/church_files.h"
#include "church/shared_files.h"
#include "church_fixture.h"
#include "door/input.h"
#include "door/local_screen.h"

namespace church::testing {
namespace {

// A second process holding a lock of the given kind on a file until told to
// let go.
class LockHolder {
 public:
  LockHolder(const std::string& path, short type) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(release_), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release_[1]);
      int fd = open(path.c_str(), type == F_RDLCK ? O_RDONLY | O_CREAT : O_RDWR | O_CREAT, 0600);
      struct flock fl {};
      fl.l_type = type;
      fl.l_whence = SEEK_SET;
      char ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      char c;
      (void)!read(release_[0], &c, 1);  // until the test lets go (or ends)
      _exit(0);
    }
    close(ready[1]);
    close(release_[0]);
    char ok = 'n';
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    EXPECT_EQ(ok, 'y') << "the second process could not take the lock";
  }
  ~LockHolder() {
    close(release_[1]);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
};

class LockWaitTest : public ChurchTest {
 public:
  void SetUp() override {
    ChurchTest::SetUp();
    unsetenv("MCHURCH_LOCK_TIMEOUT_MS");
  }
  void TearDown() override {
    unsetenv("MCHURCH_LOCK_TIMEOUT_MS");
    ChurchTest::TearDown();
  }
  std::string LockPath() const { return dir_ + "/MCHURCH.LCK"; }
};

constexpr std::string_view kBusyLine =
    "  The church's books are in use on another node and could not";

TEST_F(LockWaitTest, TheWaitSettingIsMillisecondsOrTheDefault) {
  struct Case {
    const char* text;
    int ms;
  } cases[] = {
      {nullptr, 30000}, {"", 30000},    {"2500", 2500},      {"0", 0},
      {"-5", 30000},    {"1e3", 30000}, {"90000000", 30000}, {" 100", 30000},
  };
  for (const Case& c : cases) {
    if (c.text == nullptr) {
      unsetenv("MCHURCH_LOCK_TIMEOUT_MS");
    } else {
      setenv("MCHURCH_LOCK_TIMEOUT_MS", c.text, 1);
    }
    EXPECT_EQ(LockTimeoutMs(), c.ms) << (c.text ? c.text : "unset");
  }
}

// A read lock taken by some other process (a node stopped while it holds
// the lock acts the same): entering waits its bound, then the caller is
// told, nothing was written, and the visit goes on at the entrance.
TEST_F(LockWaitTest, ALockHeldElsewhereDropsTheStepAfterTheBoundWithNothingChanged) {
  Install(0);
  WriteFile("MCHURCH.DAT", "19990101\r\nOld Visitor\r\n");
  WriteFile("MRKPOOR.POT", "0\r\n");
  for (const auto& [type, bound] : {std::pair<short, int>{F_RDLCK, 30000}, {F_WRLCK, 2000}}) {
    SCOPED_TRACE(type == F_RDLCK ? "read lock" : "write lock");
    if (bound != 30000) setenv("MCHURCH_LOCK_TIMEOUT_MS", std::to_string(bound).c_str(), 1);
    door::ResetDoorKit();
    platform::ResetExitChain();
    LockHolder holder(LockPath(), type);
    std::int64_t start = clock_.MonotonicMs();
    LocalLines().clear();
    door::SetLocalMessageHook(KeepLocalLine);
    Keys("E");
    // The door reads local keys ahead while it waits: the rest are offered
    // once the message is up.
    keys_.KeysOnceShown(std::string(kBusyLine), " ", "busy");
    Keys("T", "entrance");
    Keys(" ");
    PlayToTheEnd();
    door::SetLocalMessageHook(nullptr);
    EXPECT_TRUE(At("busy").Shows(std::string(kBusyLine))) << At("busy").Text();
    // The sysop is told which process held the lock.
    EXPECT_TRUE(SaidLocally("MCHURCH.LCK was not had within " + std::to_string(bound) +
                            " ms (held by process " + std::to_string(holder.pid()) + ")"));
    EXPECT_TRUE(At("entrance").Shows("(E)nter MurkVale Church."));
    // The whole bound was waited, in steps, and no more than a step beyond.
    std::int64_t waited = clock_.MonotonicMs() - start;
    EXPECT_GE(waited, bound);
    EXPECT_LT(waited, bound + 3000);  // the banner's and the exit screen's own delays
    EXPECT_EQ(ReadFile("MCHURCH.DAT"), "19990101\r\nOld Visitor\r\n");
    EXPECT_EQ(ReadFile("MRKPOOR.POT"), "0\r\n");
    EXPECT_FALSE(Exists("DDD.DAT"));
  }
}

// A candle dropped for the lock was not paid for: the caller's one try is
// still his, and the next L lights it once the other process has let go.
TEST_F(LockWaitTest, ACandleDroppedForTheLockLeavesTheTry) {
  Install(0);
  WriteFile("MCHURCH.DAT", "20231113\r\n");
  WriteFile("MRKPOOR.POT", "100\r\n");
  setenv("MCHURCH_LOCK_TIMEOUT_MS", "1000", 1);
  std::optional<LockHolder> holder;
  keys_.actions["light"] = [&] { holder.emplace(LockPath(), F_RDLCK); };
  keys_.actions["busy"] = [&] { holder.reset(); };
  Keys("EL");
  Keys("L", "light");
  keys_.KeysOnceShown(std::string(kBusyLine), " ", "busy");
  Keys("L", "again");
  Keys("1\r");
  draws_.Serve(10, 3);
  Keys(" T ");
  PlayToTheEnd();
  EXPECT_TRUE(At("busy").Shows(std::string(kBusyLine))) << At("busy").Text();
  EXPECT_TRUE(At("again").Shows("(L)ight a Candle")) << At("again").Text();
  EXPECT_FALSE(holder.has_value());
  EXPECT_EQ(After().gold(), 5000);
  EXPECT_EQ(After().charm(), before_.charm() + 3);
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), "10100\r\n");
}

// While the visit waits for the lock, each of these ends it as it would at
// a key prompt, with the record saved; none waits out the bound.
TEST_F(LockWaitTest, TheWatchdogsAndTheSysopsKeysEndAVisitThatWaits) {
  // A clock that delivers a hang-up signal once a second has passed.
  class HangupClock : public platform::FakeClock {
   public:
    void Delay(int ms) override {
      FakeClock::Delay(ms);
      if (armedAt >= 0 && MonotonicMs() - armedAt > 1000) door::RequestHangup();
    }
    std::int64_t armedAt = -1;
  };
  struct Case {
    const char* name;
    int minutes;
    bool sysopKicks;
    bool hangup;
    std::string message;
    bool abortBytes;  // the watchdog's save clears offsets 155 and 170
  } cases[] = {
      {"F10", 60, true, false, "", false},
      {"SIGHUP or SIGTERM", 60, false, true, "Carrier Dropped, returning TO BBS.", true},
      {"the time limit", 1, false, false, "(*** Time limit exceeded ***)", true},
  };
  setenv("MCHURCH_LOCK_TIMEOUT_MS", "600000", 1);  // far beyond every case
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(0, c.minutes);
    door::ResetDoorKit();
    platform::ResetExitChain();
    HangupClock clock;
    clock.SetTicks(12 * 3600 * 182 / 10);
    clock.SetDate(kJan11);
    platform::Clock* old = platform::SetClock(&clock);
    LockHolder holder(LockPath(), F_RDLCK);
    Keys("E");
    if (c.sysopKicks) keys_.FunctionKey(10);
    clock.armedAt = c.hangup ? clock.MonotonicMs() : -1;
    returned_ = false;
    LocalLines().clear();
    door::SetLocalMessageHook(KeepLocalLine);
    std::int64_t start = clock.MonotonicMs();
    EXPECT_EQ(Play(), 0);
    door::SetLocalMessageHook(nullptr);
    platform::SetClock(old);
    EXPECT_FALSE(returned_);
    EXPECT_LT(clock.MonotonicMs() - start, 600000) << "waited the whole bound";
    if (!c.message.empty()) {
      EXPECT_TRUE(SaidLocally(c.message));
    }
    door::PlayerRecord expected = before_;
    if (c.abortBytes) {
      expected.SetAbortResetA(0);
      expected.SetAbortResetB(0);
    }
    EXPECT_TRUE(SameBytes(After(), expected));
    EXPECT_EQ(ReadFile("MCHURCH.DAT"), "");
    EXPECT_EQ(keys_.left(), 0u);
    door::ClearHangupRequest();
  }
}

TEST_F(LockWaitTest, TheLockFileIsClosedToOtherUsers) {
  Install(0);
  ASSERT_EQ(chmod((dir_ + "/MRKPOOR.POT").c_str(), 0664), 0);
  { SharedFilesLock lock; }
  struct stat st {};
  ASSERT_EQ(stat(LockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // One an earlier door made open to everyone is closed to them.
  std::filesystem::remove(LockPath());
  WriteFile("MCHURCH.LCK", "");
  ASSERT_EQ(chmod(LockPath().c_str(), 0666), 0);
  { SharedFilesLock lock; }
  ASSERT_EQ(stat(LockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// A lock file that is not the church's own, in a directory other users may
// write: refused as it is found and never held, so no other user can hold
// off the nodes with it. The step that wanted it is dropped as when the
// lock is busy; the sysop is told the file, its owner and mode; the file is
// left as it is, and the visit goes on.
TEST_F(LockWaitTest, ALockFileThatIsNotTheChurchsOwnDropsTheStepAndStaysAsItIs) {
  const std::string me = std::to_string(geteuid());
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string& path, const std::string& victim)> plant;
    std::string what;
  } cases[] = {
      {"another user's, mode 0644", true,
       [](const std::string& path, const std::string&) {
         std::ofstream(path) << "";
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         ASSERT_EQ(chmod(path.c_str(), 0644), 0);
       },
       "owned by another user (uid 65534, mode 0644)"},
      {"another user's link to a file of the victim's", true,
       [](const std::string& path, const std::string& victim) {
         std::filesystem::create_symlink(victim, path);
         ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
       },
       "a symbolic link (uid 65534, mode 0777)"},
      {"a link of this user's", false,
       [](const std::string& path, const std::string& victim) {
         std::filesystem::create_symlink(victim, path);
       },
       "a symbolic link (uid " + me + ", mode 0777)"},
      {"a FIFO", false,
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         ASSERT_EQ(chmod(path.c_str(), 0600), 0);
       },
       "a FIFO (uid " + me + ", mode 0600)"},
  };
  auto describe = [](const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return std::string("gone");
    return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
           std::to_string(st.st_size);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) {
      std::fprintf(stderr, "NOTE: %s: giving a file away needs root; not run\n", c.name);
      continue;
    }
    std::filesystem::remove(LockPath());
    Install(0);
    door::ResetDoorKit();
    platform::ResetExitChain();
    keys_.shots.clear();
    returned_ = false;
    WriteFile("MCHURCH.DAT", "19990101\r\nOld Visitor\r\n");
    WriteFile("MRKPOOR.POT", "0\r\n");
    WriteFile("victim", "the victim's\r\n");
    c.plant(LockPath(), dir_ + "/victim");
    const std::string planted = describe(LockPath());

    LocalLines().clear();
    door::SetLocalMessageHook(KeepLocalLine);
    Keys("E");
    Keys(" ", "busy");
    Keys("T", "entrance");
    Keys(" ");
    PlayToTheEnd();
    door::SetLocalMessageHook(nullptr);

    EXPECT_TRUE(At("busy").Shows(std::string(kBusyLine))) << At("busy").Text();
    EXPECT_TRUE(SaidLocally("MCHURCH.LCK refused: " + c.what + ": the caller's step was dropped."));
    EXPECT_TRUE(At("entrance").Shows("(E)nter MurkVale Church."));
    EXPECT_EQ(describe(LockPath()), planted);
    EXPECT_EQ(ReadFile("victim"), "the victim's\r\n");
    EXPECT_EQ(ReadFile("MCHURCH.DAT"), "19990101\r\nOld Visitor\r\n");
    EXPECT_EQ(ReadFile("MRKPOOR.POT"), "0\r\n");
    EXPECT_FALSE(Exists("DDD.DAT"));
  }
}

}  // namespace
}  // namespace church::testing
