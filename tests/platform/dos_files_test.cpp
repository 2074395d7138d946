#include "platform/dos_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/exit_chain.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class DosFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mchurch-dos-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Touch(const std::string& rel, const std::string& content = "") {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel) << content;
  }
  std::string dir_;
};

TEST_F(DosFilesTest, PathTextIsMappedAndNamesMatchWithoutCase) {
  Touch("Game/Player.dat");
  struct Case {
    std::string dos, posix;
  } cases[] = {
      {"C:" + dir_ + "\\GAME\\PLAYER.DAT", dir_ + "/Game/Player.dat"},
      {dir_ + "\\game\\player.DAT", dir_ + "/Game/Player.dat"},
      {dir_ + "/Game/Player.dat", dir_ + "/Game/Player.dat"},
      // A new file keeps its name as given, in the matched directory.
      {dir_ + "\\GAME\\INFO.1", dir_ + "/Game/INFO.1"},
      {"", ""},
      {"c:", ""},
      {"INFO.1", "INFO.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(MapDosPath(c.dos), c.posix) << c.dos;
}

TEST_F(DosFilesTest, ExactNameWinsOverACaseMatch) {
  Touch("pot.txt", "a");
  Touch("POT.TXT", "b");
  EXPECT_EQ(MapDosPath(dir_ + "/POT.TXT"), dir_ + "/POT.TXT");
  EXPECT_EQ(MapDosPath(dir_ + "/pot.txt"), dir_ + "/pot.txt");
  // Neither exact: the first in byte order, whatever the directory order.
  EXPECT_EQ(MapDosPath(dir_ + "/Pot.Txt"), dir_ + "/POT.TXT");
}

TEST_F(DosFilesTest, FailuresGiveDosErrorNumbers) {
  Touch("file.dat", "0123456789");
  fs::create_directories(dir_ + "/adir");
  DosFile f;
  EXPECT_EQ(f.Open(dir_ + "/missing.dat", DosFile::Mode::kRead), kFileNotFound);
  EXPECT_EQ(f.Open(dir_ + "/nodir/x.dat", DosFile::Mode::kRead), kPathNotFound);
  EXPECT_EQ(f.Open(dir_ + "/nodir/x.dat", DosFile::Mode::kCreate), kPathNotFound);
  EXPECT_EQ(f.Open(dir_ + "/file.dat/x", DosFile::Mode::kRead), kPathNotFound);
  EXPECT_EQ(f.Open(dir_ + "/adir", DosFile::Mode::kRead), kAccessDenied);
  EXPECT_EQ(f.Open(dir_ + "/adir", DosFile::Mode::kReadWrite), kAccessDenied);

  ASSERT_EQ(f.Open(dir_ + "/FILE.DAT", DosFile::Mode::kRead), kDosOk);
  char buf[8];
  ASSERT_EQ(f.Seek(6), kDosOk);
  EXPECT_EQ(f.ReadExact(buf, 8), kDiskReadError);  // only 4 bytes left
  EXPECT_EQ(f.Write("x"), kAccessDenied);          // opened for reading
  EXPECT_EQ(f.Close(), kDosOk);
  EXPECT_EQ(f.Close(), kFileNotOpen);
  EXPECT_EQ(DeleteDosFile(dir_ + "/missing.dat"), kFileNotFound);
}

TEST_F(DosFilesTest, AFullDiskIsAWriteError) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  DosFile f;
  ASSERT_EQ(f.Open("/dev/full", DosFile::Mode::kAppend), kDosOk);
  EXPECT_EQ(f.Write("some text\r\n"), kDiskWriteError);
}

TEST_F(DosFilesTest, IoErrorStopsWithTheNumberAndAReportNamingTheFile) {
  ResetExitChain();
  int code = RunProgram([] { IoError(kFileNotFound, "C:\\GAME\\PLAYER.DAT"); });
  EXPECT_EQ(code, 2);
  EXPECT_EQ(RuntimeErrorReport(), "Runtime error 2: File not found (C:\\GAME\\PLAYER.DAT)");
  ResetExitChain();
}

}  // namespace
}  // namespace platform
