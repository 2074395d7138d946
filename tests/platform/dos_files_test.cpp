/*
 * Checks how DOS-style names, open modes and failures carry over to real files. The fixture gives
 * each test its own temporary directory, and the tests compare the DOS error number a call returns
 * with the expected one. A refused open or read also leaves a reason under the file's path, which
 * TakeFileRefusal hands out and IoError appends to the runtime error report. That report outlives
 * the program run that made it, so tests that stop a program call ResetExitChain before and after.
 */
#include "platform/dos_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    // A writable array, because mkdtemp puts the generated name over the X's in place.
    char tmpl[] = "/tmp/mchurch-dos-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes a symbolic link itself and does not follow it, so a link to /dev/zero costs
  // only the link.
  void TearDown() override { fs::remove_all(dir_); }
  // Creates missing parent directories and replaces any earlier content. The temporary stream
  // closes at the end of its statement, so the content is in the file before the test goes on.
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

// Needs a file system that tells case apart; otherwise both Touch calls would write one file. Byte
// order settles the last lookup: 'P' (0x50) sorts before 'p' (0x70), so POT.TXT comes before
// pot.txt.
TEST_F(DosFilesTest, ExactNameWinsOverACaseMatch) {
  Touch("pot.txt", "a");
  Touch("POT.TXT", "b");
  EXPECT_EQ(MapDosPath(dir_ + "/POT.TXT"), dir_ + "/POT.TXT");
  EXPECT_EQ(MapDosPath(dir_ + "/pot.txt"), dir_ + "/pot.txt");
  // Neither exact: the first in byte order, whatever the directory order.
  EXPECT_EQ(MapDosPath(dir_ + "/Pot.Txt"), dir_ + "/POT.TXT");
}

// A missing last name and a missing directory give different numbers, and a plain file used as a
// directory counts as a missing path. One DosFile serves throughout: a failed Open must leave it
// closed and ready for the next.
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
  // A file size limit of 0 makes every write fail as on a full disk; the
  // child that has it reports what Write gave.
  Touch("full.dat", "");
  // The limit is set in a child process so that it cannot break later writes of the test program.
  pid_t pid = fork();
  if (pid == 0) {
    // Exceeding the size limit raises SIGXFSZ, which kills the process by default. Ignored, it
    // lets the write fail with an error that Write can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {};
    setrlimit(RLIMIT_FSIZE, &rl);
    DosFile f;
    // The file already exists and is empty, so opening it to append needs no growth and only the
    // write meets the limit. _exit ends the child without running TearDown or flushing output
    // buffers copied from the parent. Code 1 means the open failed, 2 that Write gave another
    // result.
    if (f.Open(dir_ + "/full.dat", DosFile::Mode::kAppend) != kDosOk) _exit(1);
    _exit(f.Write("some text\r\n") == kDiskWriteError ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// What may stand where the door expects one of its files: only a regular
// file is used; anything else is refused at once with 5 (never waited on)
// and the report says what it was.
TEST_F(DosFilesTest, OnlyRegularFilesAreOpenedAndNothingElseIsWaitedOn) {
  // Nobody holds the other end of this FIFO, so a plain blocking open would hang the test, while
  // reading /dev/zero would never reach an end.
  ASSERT_EQ(mkfifo((dir_ + "/INFO.1").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir_ + "/MCHURCH.DAT").c_str()), 0);
  struct Case {
    const char* name;
    DosFile::Mode mode;
    const char* why;
  } cases[] = {
      {"INFO.1", DosFile::Mode::kRead, "not a regular file but a FIFO"},
      {"INFO.1", DosFile::Mode::kReadWrite, "not a regular file but a FIFO"},
      {"INFO.1", DosFile::Mode::kAppend, "not a regular file but a FIFO"},
      {"INFO.1", DosFile::Mode::kCreate, "not a regular file but a FIFO"},
      {"MCHURCH.DAT", DosFile::Mode::kRead, "not a regular file but a character device"},
      {"MCHURCH.DAT", DosFile::Mode::kReadWrite, "not a regular file but a character device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(static_cast<int>(c.mode)));
    DosFile f;
    EXPECT_EQ(f.Open(dir_ + "/" + c.name, c.mode), kAccessDenied);
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(TakeFileRefusal(dir_ + "/" + c.name), c.why);
  }
  // Starts non-empty to show that a refused read clears the caller's string.
  std::string contents = "x";
  EXPECT_EQ(ReadWholeFile(dir_ + "/MCHURCH.DAT", &contents, 1 << 20), kAccessDenied);
  EXPECT_EQ(contents, "");
  // lstat looks at the name itself; kCreate must not have put a regular file in the FIFO's place.
  struct stat st {};
  ASSERT_EQ(lstat((dir_ + "/INFO.1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
}

TEST_F(DosFilesTest, AFileLargerThanItsBoundIsARefusedRead) {
  // 5000 spaces plus "12\r\n" make 5004 bytes: over the bound of 4096, yet accepted at exactly
  // 5004, so the bound is inclusive.
  Touch("MRKPOOR.POT", std::string(5000, ' ') + "12\r\n");
  std::string contents;
  EXPECT_EQ(ReadWholeFile(dir_ + "/MRKPOOR.POT", &contents, 4096), kDiskReadError);
  EXPECT_EQ(contents, "");
  EXPECT_EQ(TakeFileRefusal(dir_ + "/MRKPOOR.POT"), "larger than 4096 bytes");
  EXPECT_EQ(ReadWholeFile(dir_ + "/MRKPOOR.POT", &contents, 5004), kDosOk);
  EXPECT_EQ(contents.size(), 5004u);
}

// A link planted by another user is never written through; the door's own
// user's (or root's) is, and any link may be read through.
TEST_F(DosFilesTest, WritesGoThroughNoLinkAnotherUserOwns) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  Touch("victim.txt", "the victim's");
  Touch("real/LOGNOW.TXT", "news\r\n");
  const std::string planted = dir_ + "/DDD.DAT", own = dir_ + "/LOGNOW.TXT";
  ASSERT_EQ(symlink((dir_ + "/victim.txt").c_str(), planted.c_str()), 0);
  // lchown changes the link and not its target, so the refusal depends on who owns the link.
  ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink((dir_ + "/real/LOGNOW.TXT").c_str(), own.c_str()), 0);

  const std::string why = "a symbolic link owned by another user (uid 65534), not followed";
  for (DosFile::Mode mode :
       {DosFile::Mode::kCreate, DosFile::Mode::kReadWrite, DosFile::Mode::kAppend}) {
    DosFile f;
    EXPECT_EQ(f.Open(planted, mode), kAccessDenied);
    EXPECT_EQ(TakeFileRefusal(planted), why);
  }
  EXPECT_EQ(ReplaceWholeFile(planted, "new"), kAccessDenied);
  EXPECT_EQ(TakeFileRefusal(planted), why);
  // kCreate and ReplaceWholeFile would have emptied or overwritten the target had they followed
  // the link.
  std::ifstream victim(dir_ + "/victim.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "the victim's");
  DosFile reader;
  EXPECT_EQ(reader.Open(planted, DosFile::Mode::kRead), kDosOk);

  DosFile news;
  ASSERT_EQ(news.Open(own, DosFile::Mode::kAppend), kDosOk);
  EXPECT_EQ(news.Write("more\r\n"), kDosOk);
  EXPECT_EQ(news.Close(), kDosOk);
  // The replacement must reach the target and leave the link standing, which the last two checks
  // confirm.
  EXPECT_EQ(ReplaceWholeFile(own, "fresh\r\n"), kDosOk);
  std::ifstream real(dir_ + "/real/LOGNOW.TXT");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(real), {}), "fresh\r\n");
  EXPECT_TRUE(fs::is_symlink(own));
}

TEST_F(DosFilesTest, TheReportOfAStopSaysWhyTheFileWasRefused) {
  ResetExitChain();
  // IoError ends the program body, and its error number comes back as RunProgram's exit code.
  int code = RunProgram([this] {
    NoteFileRefusal(dir_ + "/MRKPOOR.POT", "not a regular file but a FIFO");
    IoError(kAccessDenied, dir_ + "/MRKPOOR.POT");
  });
  EXPECT_EQ(code, 5);
  EXPECT_EQ(RuntimeErrorReport(), "Runtime error 5: File access denied (" + dir_ +
                                      "/MRKPOOR.POT): not a regular file but a FIFO");
  // A refusal noted for another file is not told as this one's.
  ResetExitChain();
  RunProgram([this] {
    NoteFileRefusal(dir_ + "/OTHER.DAT", "larger than 10 bytes");
    IoError(kDiskReadError, dir_ + "/MRKPOOR.POT");
  });
  EXPECT_EQ(RuntimeErrorReport(), "Runtime error 100: Disk read error (" + dir_ + "/MRKPOOR.POT)");
  ResetExitChain();
}

TEST_F(DosFilesTest, IoErrorStopsWithTheNumberAndAReportNamingTheFile) {
  ResetExitChain();
  // The report repeats the name as the caller gave it, drive letter and backslashes included, not
  // the mapped path.
  int code = RunProgram([] { IoError(kFileNotFound, "C:\\GAME\\PLAYER.DAT"); });
  EXPECT_EQ(code, 2);
  EXPECT_EQ(RuntimeErrorReport(), "Runtime error 2: File not found (C:\\GAME\\PLAYER.DAT)");
  ResetExitChain();
}

}  // namespace
}  // namespace platform
