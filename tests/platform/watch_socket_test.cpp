#include "platform/watch_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/test_watcher.h"
#include "platform/text_screen.h"
#include "platform/watch_protocol.h"

namespace platform {
namespace {

using testing::TestWatcher;

class WatchSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/mchurch-watch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // Only named here, not made: Open has to create it, or a test puts something else in its place
    // first.
    dir_ = base_ + "/watch";
    oldClock_ = SetClock(&clock_);
    screen_.Reset();
  }
  void TearDown() override {
    // Closed while its clock and its directory still exist. The old clock must be back before
    // clock_ goes away with the fixture.
    offer_.Close();
    SetClock(oldClock_);
    std::filesystem::remove_all(base_);
  }
  void OpenOffer() {
    std::string why;
    ASSERT_EQ(offer_.Open(dir_, "node-1.sock", why), ScreenOffer::OpenResult::kOpen) << why;
  }
  std::string SocketPath() const { return dir_ + "/node-1.sock"; }
  // Lets time pass between frames and services the offer.
  void Step(int ms = 50) {
    // The clock moves first, so that what falls due within these milliseconds is handled by this
    // very call.
    clock_.AdvanceMs(ms);
    offer_.Service();
  }

  std::string base_, dir_;
  FakeClock clock_;
  TextScreen screen_;
  // Reads screen_ whenever it is serviced, so it is declared after it and destroyed before it.
  ScreenOffer offer_{screen_};

 private:
  Clock* oldClock_ = nullptr;
};

TEST_F(WatchSocketTest, TheSocketIsTheUsersAloneInADirectoryOnlyTheUserEnters) {
  OpenOffer();
  struct stat st {};
  // lstat, not stat: a link would show as a link instead of passing for its target.
  ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  offer_.Close();
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
}

TEST_F(WatchSocketTest, ADirectoryOthersCanEnterOrALinkIsRefused) {
  struct Case {
    const char* what;
    void (*make)(const std::string& base, const std::string& dir);
  };
  const Case cases[] = {
      {"group and others may enter",
       [](const std::string&, const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
         // mkdir's mode is cut by the umask: under 077 the directory would come out as 0700 and be
         // no test at all. chmod sets the bits regardless.
         ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
       }},
      {"a link to a directory",
       [](const std::string& b, const std::string& d) {
         // The target itself has the right mode, so only the link can be the reason for refusal.
         ASSERT_EQ(::mkdir((b + "/elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((b + "/elsewhere").c_str(), d.c_str()), 0);
       }},
      {"a plain file", [](const std::string&, const std::string& d) { std::ofstream(d) << "x"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before made; a link is removed itself, and its target stays.
    std::filesystem::remove_all(dir_);
    c.make(base_, dir_);
    std::string why;
    EXPECT_EQ(offer_.Open(dir_, "node-1.sock", why), ScreenOffer::OpenResult::kUnsafeDirectory);
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(offer_.isOpen());
    EXPECT_FALSE(std::filesystem::exists(base_ + "/elsewhere/node-1.sock"));
  }
}

TEST_F(WatchSocketTest, AStaleSocketIsReplacedAndALiveOneKept) {
  // A socket left by a door that was killed: bound, then its owner gone.
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  {
    // Closing a bound Unix socket does not remove its file, so what stays behind is a name nobody
    // answers.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // One byte less than the array, which began as zeros, keeps the path terminated.
    std::strncpy(a.sun_path, SocketPath().c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::is_socket(SocketPath()));
  OpenOffer();
  TestWatcher w(SocketPath());
  EXPECT_TRUE(w.connected());
  Step();
  EXPECT_EQ(offer_.watcherCount(), 1u);

  // A second door of the same node leaves the live one alone.
  ScreenOffer second(screen_);
  std::string why;
  EXPECT_EQ(second.Open(dir_, "node-1.sock", why), ScreenOffer::OpenResult::kInUse);
  // Closing an offer that never got the socket must not remove the file, which belongs to the
  // first.
  second.Close();
  EXPECT_TRUE(std::filesystem::is_socket(SocketPath()));
  TestWatcher again(SocketPath());
  EXPECT_TRUE(again.connected());
}

TEST_F(WatchSocketTest, ALinkPlantedInTheSocketsPlaceIsRemovedNotFollowed) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  std::string target = base_ + "/victim";
  std::ofstream(target) << "keep me";
  ASSERT_EQ(::symlink(target.c_str(), SocketPath().c_str()), 0);
  OpenOffer();
  // symlink_status looks at the name itself; is_socket on the plain path would also accept a link
  // leading to a socket.
  EXPECT_TRUE(std::filesystem::is_socket(std::filesystem::symlink_status(SocketPath())));
  std::ifstream in(target);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST_F(WatchSocketTest, AWatcherConnectingMidwayGetsTheWholeScreenThenTheChanges) {
  OpenOffer();
  screen_.SetAttr(0x1E);
  screen_.Write("Before anyone watched");
  screen_.WriteCell(80, 25, 0x10, 0x5E);
  Step();
  TestWatcher w(SocketPath());
  Step();
  ASSERT_TRUE(w.Drain());
  ASSERT_TRUE(w.reader().hasScreen());
  EXPECT_EQ(w.reader().screen(), watch::ScreenImage::Of(screen_));

  // Then only what changes, and the watcher's copy follows.
  std::size_t before = w.received();
  screen_.GotoXY(1, 10);
  screen_.Write("later");
  Step();
  ASSERT_TRUE(w.Drain());
  EXPECT_EQ(w.reader().screen(), watch::ScreenImage::Of(screen_));
  // Five changed cells hold 10 bytes besides the headers, against 4000 for all 80 x 25 cells, so a
  // screen sent whole would show here.
  EXPECT_LT(w.received() - before, 100u);

  // A mirror drawn from it shows the same cells.
  TextScreen mirror;
  w.reader().screen().ApplyTo(mirror);
  EXPECT_EQ(mirror.RowText(1).substr(0, 21), "Before anyone watched");
  EXPECT_EQ(mirror.CellAt(80, 25), (Cell{0x10, 0x5E}));
  EXPECT_EQ(mirror.cursorRow(), 10);
}

TEST_F(WatchSocketTest, FramesComeNoFasterThanTheFrameInterval) {
  OpenOffer();
  TestWatcher w(SocketPath());
  Step();
  ASSERT_TRUE(w.Drain());
  // Ten changes within one frame interval go out as one frame, when due.
  std::size_t before = w.received();
  // The clock moves 10 ms in all, so the test relies on a frame interval longer than that.
  for (int i = 0; i < 10; ++i) {
    screen_.Write("x");
    clock_.AdvanceMs(1);
    offer_.Service();
  }
  ASSERT_TRUE(w.Drain());
  EXPECT_EQ(w.received(), before);
  int due = offer_.MsUntilDue();
  EXPECT_GT(due, 0);
  EXPECT_LE(due, offer_.settings().frameIntervalMs);
  // Moves the clock exactly as far as MsUntilDue said, so a frame that came even 1 ms later than
  // promised would fail the test.
  Step(due);
  ASSERT_TRUE(w.Drain());
  EXPECT_GT(w.received(), before);
  EXPECT_EQ(w.reader().screen(), watch::ScreenImage::Of(screen_));
  // Nothing changed since: nothing waits.
  EXPECT_EQ(offer_.MsUntilDue(), -1);
}

TEST_F(WatchSocketTest, AWatcherThatStopsReadingIsDroppedAndNeverWaitedFor) {
  OpenOffer();
  // With no interval to wait out, each Step can send a frame, and the stalled watcher's backlog
  // grows quickly.
  offer_.settings().frameIntervalMs = 0;
  TestWatcher stalled(SocketPath());
  stalled.ShrinkReceiveBuffer();
  TestWatcher reading(SocketPath());
  Step();
  ASSERT_EQ(offer_.watcherCount(), 2u);
  // A screen that changes all over, every step, far more than the stalled
  // watcher's socket holds: Service never blocks on it.
  for (int i = 0; i < 400 && offer_.watcherCount() == 2; ++i) {
    for (int row = 1; row <= 25; ++row) {
      for (int col = 1; col <= 80; ++col) {
        // Each step moves every letter on by one and changes the attribute, so no cell equals the
        // one sent before and each frame carries the full screen.
        screen_.WriteCell(col, row, static_cast<std::uint8_t>('A' + (i + col) % 26),
                          static_cast<std::uint8_t>(i));
      }
    }
    Step(10);
    // Read at every step, so that this watcher never falls behind and only the other can be
    // dropped.
    ASSERT_TRUE(reading.Drain());
  }
  EXPECT_EQ(offer_.watcherCount(), 1u);
  EXPECT_EQ(offer_.droppedCount(), 1u);
  // The one that reads has kept up all along.
  EXPECT_EQ(reading.reader().screen(), watch::ScreenImage::Of(screen_));
  // The dropped one finds its connection closed once it reads again.
  bool open = true;
  // What was already in its socket is read first, and the end of the connection shows only after
  // that; hence the repeated calls.
  for (int i = 0; i < 1000 && open; ++i) open = stalled.Drain();
  EXPECT_FALSE(open);
}

TEST_F(WatchSocketTest, AListingGetsTheDescriptionAndIsClosed) {
  OpenOffer();
  offer_.describe = [] {
    return std::map<std::string, std::string>{{"node", "1"}, {"caller", "Galen Ashford"}};
  };
  TestWatcher lister(SocketPath(), watch::kHelloList);
  Step();
  Step();
  EXPECT_FALSE(lister.Drain());  // closed by the door
  EXPECT_FALSE(lister.reader().hasScreen());
  // The info that came before the close is still there to read.
  EXPECT_EQ(lister.reader().info().at("caller"), "Galen Ashford");
  EXPECT_EQ(offer_.watcherCount(), 0u);
}

TEST_F(WatchSocketTest, SomethingThatIsNoWatcherIsLetGo) {
  OpenOffer();
  TestWatcher stranger(SocketPath(), 'G');  // "GET / HTTP/1.1", say
  TestWatcher silent(SocketPath(), 0);
  Step();
  EXPECT_FALSE(stranger.Drain());
  // A wrong first byte ends a connection at once, but one that has said nothing still counts until
  // helloMs has passed.
  EXPECT_EQ(offer_.watcherCount(), 1u);
  Step(offer_.settings().helloMs);
  EXPECT_FALSE(silent.Drain());
  EXPECT_EQ(offer_.watcherCount(), 0u);
}

// A watcher left waiting in the socket's queue keeps it readable, so every
// wait of the door would end at once: when the door is out of descriptors,
// the watcher is taken and let go, and once there is room again the next
// one is served.
TEST_F(WatchSocketTest, AWatcherComingWhenTheDoorHasNoDescriptorLeftIsLetGoNotLeftWaiting) {
  OpenOffer();
  // (Once before, so that nothing the sanitizers check for the first time
  // needs a descriptor while there is none.)
  Step();
  TestWatcher early(SocketPath());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  {
    // Every descriptor up to a low limit taken.
    int top = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(top, 0);
    fillers.push_back(top);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(top + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
  }
  Step();
  Step();
  const bool earlyStillOpen = early.Drain();
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(earlyStillOpen) << "the watcher was left in the queue";
  EXPECT_EQ(offer_.watcherCount(), 0u);

  TestWatcher later(SocketPath());
  Step();
  Step();
  EXPECT_TRUE(later.Drain());
  EXPECT_TRUE(later.reader().hasScreen());
  EXPECT_EQ(offer_.watcherCount(), 1u);
}

// Keys travel as the keyboard gives them: a plain key is one byte, an extended key a 0 followed by
// its scan code.
TEST_F(WatchSocketTest, WatchersKeysJoinTheLocalKeysWithoutSplittingAnExtendedKey) {
  OpenOffer();
  QueueKeyboard local;
  WatchKeyboard keyboard(local, offer_);
  TestWatcher w(SocketPath());
  // F7, then 'a', sent in pieces that cut F7 between its 0 and scan code.
  w.Send(std::string("\0", 1));
  Step();
  // A lone 0 is half a key. Were it reported now, the reader would take whatever came next,
  // perhaps a local key, for its scan code.
  EXPECT_FALSE(keyboard.KeyPressed());
  // Written in two parts because 'a' is a hex digit and would otherwise be drawn into the \x41
  // escape.
  w.Send(std::string("\x41", 1) + "a");
  Step();
  // A local extended key typed meanwhile.
  local.PushExtended(kScanF10);
  std::string got;
  while (keyboard.KeyPressed()) got += static_cast<char>(keyboard.ReadKey());
  // The local F10 (0, 0x44) comes out first although F7 arrived earlier, then F7 (0, 0x41) and
  // 'a', each pair unbroken.
  EXPECT_EQ(got, std::string("\0\x44\0\x41"
                             "a",
                             5));
  // With both sources empty, ReadKey returns 0.
  EXPECT_EQ(keyboard.ReadKey(), 0);
}

TEST_F(WatchSocketTest, AnExtendedKeyHalfReadKeepsItsSource) {
  OpenOffer();
  QueueKeyboard local;
  WatchKeyboard keyboard(local, offer_);
  TestWatcher w(SocketPath());
  w.Send(std::string("\0\x3C", 2));  // F2 from the watcher
  Step();
  // Only the 0 is taken here, which ties the next read to the watcher. Local keys otherwise go
  // first, so without that tie 'z' would be read as the scan code.
  ASSERT_EQ(keyboard.ReadKey(), 0);
  // A local key arriving between the 0 and its scan code waits its turn.
  local.Push("z");
  ASSERT_TRUE(keyboard.KeyPressed());
  EXPECT_EQ(keyboard.ReadKey(), 0x3C);
  EXPECT_EQ(keyboard.ReadKey(), 'z');
}

}  // namespace
}  // namespace platform
