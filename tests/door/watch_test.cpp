#include "door/watch.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "comms/tick_timer.h"
#include "door/door_state.h"
#include "door/input.h"
#include "door/kit_fixture.h"
#include "door/output.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "platform/test_watcher.h"
#include "platform/wait.h"
#include "platform/watch_protocol.h"

namespace door::testing {
namespace {

using platform::testing::TestWatcher;

class WatchTest : public KitTest {
 protected:
  // The base set-up goes first because it provides dir_. The watch directory is only named here:
  // WatchBegin makes it, unless a test has made its own beforehand.
  void SetUp() override {
    KitTest::SetUp();
    watchDir_ = dir_ + "/watch";
    ::setenv("MCHURCH_WATCH", watchDir_.c_str(), 1);
  }
  void TearDown() override {
    // This also runs after a test that has already ended its watch or never got one, so WatchEnd
    // has to bear being called with nothing on.
    WatchEnd();
    ::unsetenv("MCHURCH_WATCH");
    KitTest::TearDown();
  }
  std::string SocketPath() const { return watchDir_ + "/node-1.sock"; }
  // Lets the door serve its watchers, as a wait does.
  void Serve(int ms = 100) {
    clock_.AdvanceMs(ms);
    platform::RefreshDisplay();
  }
  std::string watchDir_;
};

TEST_F(WatchTest, TheNodesSocketIsThereOnlyWhileTheWatchIsOn) {
  WatchBegin();
  ASSERT_NE(WatchOffer(), nullptr);
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link to a socket elsewhere would not pass for
  // the node's socket.
  ASSERT_EQ(::lstat(SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  WatchEnd();
  EXPECT_EQ(WatchOffer(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(SocketPath())));

  ::unsetenv("MCHURCH_WATCH");
  WatchBegin();
  EXPECT_EQ(WatchOffer(), nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(watchDir_));
}

TEST_F(WatchTest, AnUnsafeDirectoryIsToldAndTheDoorRunsUnwatched) {
  ASSERT_EQ(::mkdir(watchDir_.c_str(), 0777), 0);
  // The mode given to mkdir is cut down by the umask (0777 under 022 becomes 0755), so chmod sets
  // the open mode outright.
  ASSERT_EQ(::chmod(watchDir_.c_str(), 0777), 0);
  WatchBegin();
  EXPECT_EQ(WatchOffer(), nullptr);
  ASSERT_EQ(LocalMessages().size(), 1u);
  EXPECT_NE(LocalMessages()[0].find("is open to other users"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
}

TEST_F(WatchTest, F7FromAWatcherGivesTwoMinutesAsTheLocalKeyDoes) {
  WriteDrop(DropLines{});
  WatchBegin();
  TestWatcher watcher(SocketPath());
  std::int32_t before = 0, after = 0;
  std::uint8_t key = 0;
  int code = Visit([&] {
    before = comms::TimerRemainingSeconds(doorState.timeLimitTimer);
    // The length is given because the key starts with a zero byte, which would end a plain
    // literal. Zero and 0x41 are F7 as an extended key; the x after it gives DoorGetKey something
    // to return.
    watcher.Send(std::string("\0\x41", 2) + "x");
    key = DoorGetKey();
    after = comms::TimerRemainingSeconds(doorState.timeLimitTimer);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(key, 'x');  // F7 was carried out, not returned
  // Two minutes are 120 seconds, less at most one that may tick away between the two readings.
  EXPECT_GE(after - before, 119);
  EXPECT_LE(after - before, 120);
}

TEST_F(WatchTest, F10FromAWatcherSendsTheCallerBackWithTheRecordSaved) {
  auto& fake = Remote();
  WatchBegin();
  TestWatcher watcher(SocketPath());
  int code = Run([&] {
    DoorStart();
    LoadPlayer();
    playerRecord.SetGold(4321);
    watcher.Send(std::string("\0\x44", 2));
    DoorGetKey();
  });
  EXPECT_EQ(code, 0);
  EXPECT_NE(fake.sent.find("\r\nReturning TO BBS, please stAND-by....\r\n"), std::string::npos);
  PlayerRecord saved;
  // Nothing in the test saves the player, so 4321 can reach this record only through the way out
  // that F10 takes.
  std::string bytes = Record(1);
  std::copy(bytes.begin(), bytes.end(), saved.bytes.begin());
  EXPECT_EQ(saved.gold(), 4321);
}

TEST_F(WatchTest, AWatcherSeesTheStatusLineAndTheDescriptionOfTheNode) {
  Remote();
  WatchBegin();
  WatchPlace("the hall");
  TestWatcher watcher(SocketPath());
  std::string left;
  Visit([&] {
    DoorWriteLn("In the hall");
    keys_.Push("q");
    DoorGetKey();
    Serve(1000);
    ASSERT_TRUE(watcher.Drain());
    // Read with the clock unmoved since Serve, so it matches what the watcher was sent; 3605
    // seconds would read 60:05.
    std::int32_t s = comms::TimerRemainingSeconds(doorState.timeLimitTimer);
    left = std::to_string(s / 60) + ":" + (s % 60 < 10 ? "0" : "") + std::to_string(s % 60);
  });
  ASSERT_TRUE(watcher.reader().hasScreen());
  platform::TextScreen mirror;
  watcher.reader().screen().ApplyTo(mirror);
  EXPECT_NE(mirror.RowText(25).find("Testy McTest"), std::string::npos);
  EXPECT_NE(mirror.RowText(25).find("Node 1 38400"), std::string::npos);
  const auto& info = watcher.reader().info();
  EXPECT_EQ(info.at("node"), "1");
  EXPECT_EQ(info.at("caller"), "Testy McTest");
  EXPECT_EQ(info.at("driver"), "UART");
  EXPECT_EQ(info.at("line"), "COM1");  // the fake driver has no connection to name
  EXPECT_EQ(info.at("place"), "the hall");
  EXPECT_EQ(info.at("left"), left);
}

// What a sysop reads first about a node: how long since the caller's last
// key, whether a chat is open and how many watch (a listing is no watcher).
TEST_F(WatchTest, TheDescriptionTellsTheIdleTimeTheChatAndHowManyWatch) {
  Remote();
  WatchBegin();
  TestWatcher first(SocketPath()), second(SocketPath());
  std::map<std::string, std::string> idle, chatting, listed;
  Visit([&] {
    keys_.Push("q");
    DoorGetKey();
    Serve(75000);
    ASSERT_TRUE(first.Drain());
    idle = first.reader().info();
    doorState.inChat = true;
    Serve(1000);
    ASSERT_TRUE(second.Drain());
    chatting = second.reader().info();
    TestWatcher lister(SocketPath(), platform::watch::kHelloList);
    Serve(100);
    Serve(100);
    lister.Drain();
    listed = lister.reader().info();
    doorState.inChat = false;
  });
  EXPECT_EQ(idle["state"], "running");
  EXPECT_EQ(idle["idle"], "1:15");
  EXPECT_EQ(idle["chat"], "");
  EXPECT_EQ(idle["watchers"], "2");
  EXPECT_EQ(idle["address"], "");  // the fake driver's line is no TCP line
  EXPECT_EQ(chatting["idle"], "1:16");
  EXPECT_EQ(chatting["chat"], "open");
  EXPECT_EQ(listed["watchers"], "2");
}

// Beside the socket, a record that outlives a door killed outright: who
// the caller is, where, and where the node log is; gone with the socket.
TEST_F(WatchTest, TheNodesRecordTellsWhoAndWhereAndGoesWithTheSocket) {
  ::setenv("MCHURCH_LOG", (dir_ + "/node-%n.log").c_str(), 1);
  Remote();
  WatchBegin();
  const std::string record = watchDir_ + "/node-1.door";
  std::string during;
  Visit([&] {
    WatchPlace("the hall");
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    during = text.str();
  });
  ::unsetenv("MCHURCH_LOG");
  struct stat st {};
  ASSERT_EQ(::lstat(record.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(during, "node=1\npid=" + std::to_string(::getpid()) +
                        "\ncaller=Testy McTest\nplace=the hall\nlog=" + dir_ + "/node-1.log\n");
  WatchEnd();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(record)));
}

// A pause must not freeze the watch: what was drawn just before it, held
// back by the frame spacing, reaches the watcher while the pause lasts.
TEST_F(WatchTest, WhatTheScreenHoldsReachesTheWatcherDuringAPause) {
  WatchBegin();
  TestWatcher watcher(SocketPath());
  Serve();
  ASSERT_TRUE(watcher.Drain());
  ASSERT_TRUE(watcher.reader().hasScreen());
  platform::SystemClock real;
  platform::Clock* fake = platform::SetClock(&real);
  platform::TextScreen& screen = platform::Screen();
  screen.GotoXY(1, 3);
  screen.Write("before the pause");
  platform::RefreshDisplay();  // a frame now, so the next one must wait
  screen.GotoXY(1, 4);
  screen.Write("during the pause");
  platform::Delay(300);
  platform::SetClock(fake);
  ASSERT_TRUE(watcher.Drain());
  platform::TextScreen mirror;
  watcher.reader().screen().ApplyTo(mirror);
  EXPECT_EQ(mirror.RowText(3).substr(0, 16), "before the pause");
  EXPECT_EQ(mirror.RowText(4).substr(0, 16), "during the pause");
}

// The sysop's one-line message reaches the caller on row 24 at the next key
// wait, without a chat and without moving the caller's cursor; keys around
// it are still keys.
TEST_F(WatchTest, ASysopsMessageShowsOnRow24AtTheNextKeyWait) {
  auto& fake = Remote();
  WatchBegin();
  TestWatcher watcher(SocketPath());
  std::string beforeMessage;
  std::uint8_t key = 0;
  int cursorX = 0, cursorY = 0, wasX = 0, wasY = 0;
  std::string row24;
  Visit([&] {
    DoorWrite("Your choice: ");
    beforeMessage = fake.sent;
    wasX = platform::Screen().WhereX();
    wasY = platform::Screen().WhereY();
    // A message between two keys, with a control byte in it that must not
    // reach the caller as one.
    watcher.Send(std::string("\0\xFF", 2) + "Closing in 5 min\x1b[2J, save now" +
                 std::string(1, '\0') + "q");
    key = DoorGetKey();
    cursorX = platform::Screen().WhereX();
    cursorY = platform::Screen().WhereY();
    row24 = platform::Screen().RowText(24);
  });
  EXPECT_EQ(key, 'q');
  const std::string after = fake.sent.substr(beforeMessage.size());
  const std::size_t at = after.find("\x1b[24;1f");
  ASSERT_NE(at, std::string::npos) << after;
  EXPECT_NE(after.find(" Closing in 5 min [2J, save now", at), std::string::npos) << after;
  EXPECT_EQ(after.find("\x1b[2J"), std::string::npos) << "the message's escape reached the caller";
  // The cursor back after "Your choice: " for the caller and locally.
  EXPECT_NE(after.find("\x1b[" + std::to_string(wasY) + ";" + std::to_string(wasX) + "f", at),
            std::string::npos)
      << after;
  EXPECT_EQ(cursorX, wasX);
  EXPECT_EQ(cursorY, wasY);
  EXPECT_EQ(row24.substr(0, 32), " Closing in 5 min [2J, save now ");
}

TEST_F(WatchTest, AStalledWatcherNeverHoldsUpTheCallersOutput) {
  auto& fake = Remote();
  WatchBegin();
  WatchOffer()->settings().frameIntervalMs = 0;
  TestWatcher stalled(SocketPath());
  stalled.ShrinkReceiveBuffer();
  std::string line(70, 'g');
  const int lines = 3000;
  int code = Visit([&] {
    doorState.moreEnabled = false;
    for (int i = 0; i < lines; ++i) {
      line[i % 70] = static_cast<char>('A' + i % 26);
      DoorWriteLn(line);
      clock_.AdvanceMs(5);  // time passes as the lines go out
    }
  });
  EXPECT_EQ(code, 0);
  // Every line reached the caller, and the watcher was let go.
  std::size_t count = 0;
  for (std::size_t at = fake.sent.find("\r\n"); at != std::string::npos;
       at = fake.sent.find("\r\n", at + 2)) {
    ++count;
  }
  // At least, not exactly, because the door's own texts end lines too.
  EXPECT_GE(count, static_cast<std::size_t>(lines));
  EXPECT_EQ(WatchOffer()->droppedCount(), 1u);
}

}  // namespace
}  // namespace door::testing
