// The demo host directory, written directly and by the make_demo tool.
#include "church/demo_files.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "church_fixture.h"
#include "door/drop_file.h"

namespace church::testing {
namespace {

// Checks a generated host directory by reading its files back as raw bytes and through the
// drop-file parser. One test calls the writer directly, one feeds it options it must refuse, and
// one runs the built command-line tool through a shell. All work in the fixture's temporary
// folder, in subdirectories of their own, so the fixture's Install is not needed.
class DemoFilesTest : public ChurchTest {};

TEST_F(DemoFilesTest, TheDirectoryHoldsPlayersOfEveryKindAndTheModulesFiles) {
  DemoOptions options;
  ASSERT_EQ(WriteDemoDirectory(dir_ + "/host", options), "");
  std::string base = "host/";
  std::vector<DemoPlayer> players = DemoPlayers();
  // Stops the test on a wrong size, because the loop below indexes the file by record number times
  // record size without checking bounds.
  ASSERT_EQ(ReadFile(base + "PLAYER.DAT").size(), players.size() * door::kPlayerRecordSize);

  bool penniless = false, standingFour = false, rich = false;
  for (std::size_t k = 0; k < players.size(); ++k) {
    // No PLAYER.DAT lies directly in dir_ here, so this only supplies a record object; the inner
    // loop then fills its bytes from record k under host/.
    door::PlayerRecord r = Record(0);
    std::string all = ReadFile(base + "PLAYER.DAT");
    for (std::size_t i = 0; i < door::kPlayerRecordSize; ++i) {
      r.bytes[i] = static_cast<std::uint8_t>(all[k * door::kPlayerRecordSize + i]);
    }
    EXPECT_EQ(r.name(), players[k].name);
    EXPECT_EQ(r.weaponName(), players[k].weaponName);
    EXPECT_GT(r.hitMax(), 0);
    EXPECT_EQ(r.fateMark(), 0);
    penniless |= r.gold() == 0 && r.bank() == 0;
    standingFour |= r.standing() == 4;
    rich |= r.gold() >= 1000000;
  }
  EXPECT_TRUE(penniless);
  EXPECT_TRUE(standingFour);
  EXPECT_TRUE(rich);

  door::DropInfo info = door::ParseDropFile(ReadFile(base + "INFO.1"));
  EXPECT_EQ(info.recordNumber, 0);
  EXPECT_EQ(info.commPort, 0);
  EXPECT_EQ(info.minutesLeft, 60);
  EXPECT_EQ(info.displayName, players[0].displayName);
  EXPECT_EQ(ReadFile(base + "LOGNOW.TXT"), kDemoNewsHeader);
  EXPECT_TRUE(Exists(base + "MCHURCH.DAT"));
  EXPECT_EQ(ReadFile(base + "MCHURCH.DAT"), "");
  EXPECT_TRUE(Exists(base + "MRKPOOR.POT"));
  EXPECT_EQ(ReadFile(base + "MRKPOOR.POT"), "");
}

TEST_F(DemoFilesTest, BadOptionsAreRefused) {
  DemoOptions options;
  options.player = 5;
  EXPECT_NE(WriteDemoDirectory(dir_ + "/host", options), "");
  // Back to a valid player, so that the node number is the only reason left for a refusal.
  options.player = 0;
  options.node = 256;
  EXPECT_NE(WriteDemoDirectory(dir_ + "/host", options), "");
  // A plain file stands where a parent directory is needed, so the path below it cannot be
  // created.
  WriteFile("file", "x");
  EXPECT_NE(WriteDemoDirectory(dir_ + "/file/host", DemoOptions()), "");
}

// Runs the built tool; returns its exit status.
int RunTool(const std::string& args, std::string* output) {
  // Must be set before the call, since a null pointer cannot become a std::string; the test skips
  // itself first.
  const char* build = std::getenv("MCHURCH_BUILD_DIR");
  // Error output is merged in so that callers can search usage and error messages too.
  std::string command = std::string(build) + "/make_demo " + args + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[256];
  output->clear();
  while (std::fgets(buf, sizeof buf, p) != nullptr) *output += buf;
  int status = pclose(p);
  // A tool ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DemoFilesTest, TheToolWritesTheDirectoryForTheNodeAndPlayerAsked) {
  if (std::getenv("MCHURCH_BUILD_DIR") == nullptr) GTEST_SKIP() << "MCHURCH_BUILD_DIR not set";
  std::string out;
  ASSERT_EQ(RunTool(dir_ + "/demo --node 3 --minutes 5 --player 2", &out), 0) << out;
  // The node number becomes the drop file's extension, and player 2 its record number.
  door::DropInfo info = door::ParseDropFile(ReadFile("demo/INFO.3"));
  EXPECT_EQ(info.recordNumber, 2);
  EXPECT_EQ(info.minutesLeft, 5);
  EXPECT_FALSE(Exists("demo/INFO.1"));
  EXPECT_TRUE(Exists("demo/PLAYER.DAT"));

  EXPECT_NE(RunTool("", &out), 0);
  EXPECT_NE(out.find("usage"), std::string::npos);
  EXPECT_NE(RunTool(dir_ + "/demo --player", &out), 0);
  EXPECT_NE(RunTool(dir_ + "/demo --player 99", &out), 0);
  // RunTool clears the output on each run, so this sees only the message about player 99.
  EXPECT_NE(out.find("player"), std::string::npos);
  EXPECT_NE(RunTool(dir_ + "/demo --colour 1", &out), 0);
}

}  // namespace
}  // namespace church::testing
