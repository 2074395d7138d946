/*
 * Runs the checks of a door's setup against real files in a fresh directory under /tmp, and
 * compares the line each check leaves in the report with an expected status and a piece of its
 * text. The checks share one HostCheck, which they read and also change: the player file check
 * stores its record count there, the drop file check a flag, and the node check can empty the node
 * text. The tables therefore put the fields they judge back before each case and start it with an
 * empty report.
 */
#include "door/setup_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "door/player_record.h"

namespace door {
namespace {

namespace fs = std::filesystem;

// A host game directory of its own for each test: PLAYER.DAT with five
// records and a drop file INFO.1 for record 0, 60 minutes, COM1.
class SetupCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
    char name[] = "/tmp/mchurch-setup-check-XXXXXX";
    // A failure here leaves SetUp at once; going on with an empty dir_ would write the files into
    // the current directory.
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    Write("PLAYER.DAT", std::string(5 * kPlayerRecordSize, '\0'));
    Write("INFO.1", DropFile(TypicalLines()));
    host_.hostDirectory = dir_.string() + "\\";
    host_.nodeText = "1";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<std::string> TypicalLines() {
    return {"0",       "3", "RIP NO", "FAIRY NO", "60",       "Sir Galen", "Galen",
            "Ashford", "1", "38400",  "0",        "INTERNAL", "ONLINE",    "CLEAN MODE OFF"};
  }
  static std::string DropFile(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\r\n";
    return out;
  }
  // Opening the file truncates it, so each case replaces the one before. The temporary stream
  // closes at the end of the statement, so the bytes are in the file before a check reads it.
  void Write(const std::string& file, const std::string& bytes) {
    std::ofstream(dir_ / file, std::ios::binary) << bytes;
  }

  // The one line an item got.
  const CheckLine* LineFor(std::string_view item) const {
    // The first match wins, so a line left from an earlier check of the same item would hide the
    // new one. The pointer is into report_ and must be fetched again after report_ is replaced.
    for (const CheckLine& line : report_.lines()) {
      if (line.item == item) return &line;
    }
    return nullptr;
  }

  fs::path dir_;
  HostCheck host_;
  SetupReport report_;
};

TEST_F(SetupCheckTest, PlayerFileSizes) {
  struct Case {
    std::size_t bytes;
    CheckStatus status;
    std::string says;
  };
  // With 236-byte records, 5 * 236 + 1 gives 1181 and 236 - 1 gives 235. Zero bytes divides evenly
  // too, yet has to be a fault.
  const Case cases[] = {
      {5 * kPlayerRecordSize, CheckStatus::kOk, ": 5 records"},
      {1 * kPlayerRecordSize, CheckStatus::kOk, ": 1 record"},
      {0, CheckStatus::kFault, "is 0 bytes, not a whole number of 236-byte records"},
      {5 * kPlayerRecordSize + 1, CheckStatus::kFault, "is 1181 bytes"},
      {kPlayerRecordSize - 1, CheckStatus::kFault, "is 235 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    report_ = SetupReport();
    // A faulty file must leave this -1 as it is; without the reset, the count from an earlier good
    // case would still stand.
    host_.playerRecords = -1;
    Write("PLAYER.DAT", std::string(c.bytes, 'x'));
    CheckPlayerFile(host_, report_);
    const CheckLine* line = LineFor("PLAYER.DAT");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->status, c.status);
    EXPECT_NE(line->text.find(c.says), std::string::npos) << line->text;
    EXPECT_EQ(host_.playerRecords, c.status == CheckStatus::kOk
                                       ? static_cast<std::int64_t>(c.bytes / kPlayerRecordSize)
                                       : -1);
  }
}

TEST_F(SetupCheckTest, DropFiles) {
  struct Case {
    const char* what;
    std::string bytes;
    CheckStatus status;
    std::string says;
  };
  std::vector<std::string> lines = TypicalLines();
  // Takes the line number as the messages count it, from 1, so with(9, "9") changes element 8. It
  // works on a copy, and the cases don't affect each other.
  auto with = [&lines](int line, std::string text) {
    std::vector<std::string> changed = lines;
    changed[static_cast<std::size_t>(line - 1)] = std::move(text);
    return DropFile(changed);
  };
  std::string whole = DropFile(lines);
  // Only CR LF ends a line: "0\n3\n" is one unended line, while an empty file has none. The Ctrl-Z
  // case holds 8 + 6 = 14 lines, so it would pass as complete if reading went on past the \x1a.
  // The last case is 65546 bytes without a line end, ten over the bound.
  const Case cases[] = {
      {"typical", whole, CheckStatus::kOk, "caller Sir Galen, record 0, 60 minutes, COM1"},
      {"last line without its CR LF", whole.substr(0, whole.size() - 2), CheckStatus::kOk,
       "60 minutes"},
      {"LF line ends only", "0\n3\n", CheckStatus::kFault, "has 1 line of 14"},
      {"cut after five lines", DropFile({"0", "3", "RIP NO", "FAIRY NO", "60"}),
       CheckStatus::kFault, "has 5 lines of 14"},
      {"Ctrl-Z after line 8",
       DropFile({"0", "3", "RIP NO", "FAIRY NO", "60", "A", "B", "C"}) + "\x1a" +
           DropFile({"1", "2", "3", "4", "5", "6"}),
       CheckStatus::kFault, "has 8 lines of 14"},
      {"empty", "", CheckStatus::kFault, "has 0 lines of 14"},
      {"port 9", with(9, "9"), CheckStatus::kFault, "names port 9 on line 9"},
      {"port 0", with(9, "0"), CheckStatus::kOk, "a visit at the local keyboard"},
      {"FOSSIL", with(12, "FOSSIL"), CheckStatus::kOk, "COM1 through the FOSSIL driver"},
      {"no minutes", with(5, "0"), CheckStatus::kFault, "gives the caller 0 minutes"},
      {"minutes not a number", with(5, "lots"), CheckStatus::kFault, "gives the caller 0 minutes"},
      {"record past the end", with(1, "5"), CheckStatus::kFault,
       "names record 5 on line 1, but PLAYER.DAT holds 5 records (0 to 4)"},
      {"last record", with(1, "4"), CheckStatus::kOk, "record 4"},
      {"no end within the bound", std::string(kDropFileMaxBytes + 10, 'x'), CheckStatus::kFault,
       "has no end to its lines within 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    report_ = SetupReport();
    // Five records make 4 the last valid number and 5 the first one past the end, the two edges
    // the table tries.
    host_.playerRecords = 5;
    host_.dropFileRead = false;
    Write("INFO.1", c.bytes);
    CheckDropFile(host_, report_);
    const CheckLine* line = LineFor("INFO.1");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->status, c.status) << line->text;
    EXPECT_NE(line->text.find(c.says), std::string::npos) << line->text;
    EXPECT_EQ(host_.dropFileRead, c.status == CheckStatus::kOk);
  }
}

TEST_F(SetupCheckTest, DropFileMissingOrNoFile) {
  fs::remove(dir_ / "INFO.1");
  CheckDropFile(host_, report_);
  ASSERT_NE(LineFor("INFO.1"), nullptr);
  EXPECT_EQ(LineFor("INFO.1")->status, CheckStatus::kFault);
  EXPECT_NE(LineFor("INFO.1")->text.find("is not there"), std::string::npos);

  // Without a new report, LineFor would return the "is not there" line again.
  report_ = SetupReport();
  // The file of this name was removed above, which leaves the name free for a directory.
  fs::create_directory(dir_ / "INFO.1");
  CheckDropFile(host_, report_);
  EXPECT_NE(LineFor("INFO.1")->text.find("is a directory, not a regular file"), std::string::npos)
      << LineFor("INFO.1")->text;
}

// A name matched without regard to case, as the door opens it.
TEST_F(SetupCheckTest, NamesMatchWithoutRegardToCase) {
  fs::rename(dir_ / "INFO.1", dir_ / "info.1");
  fs::rename(dir_ / "PLAYER.DAT", dir_ / "player.dat");
  // This check fills in the record count before the drop file, which names record 0, is looked at.
  CheckPlayerFile(host_, report_);
  CheckDropFile(host_, report_);
  EXPECT_EQ(report_.Faults(), 0) << report_.Text();
}

TEST_F(SetupCheckTest, NodeTexts) {
  struct Case {
    const char* text;
    CheckStatus status;
  };
  // The node number may be written in hexadecimal with a dollar sign: $FF is 255 and accepted, 256
  // is one too many.
  const Case cases[] = {{"1", CheckStatus::kOk},     {"01", CheckStatus::kOk},
                        {"$FF", CheckStatus::kOk},   {"256", CheckStatus::kFault},
                        {"-1", CheckStatus::kFault}, {"one", CheckStatus::kFault}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    report_ = SetupReport();
    // Set for every case, since a refused text is emptied by the check.
    host_.nodeText = c.text;
    CheckNodeText(host_, report_);
    ASSERT_NE(LineFor("node"), nullptr);
    EXPECT_EQ(LineFor("node")->status, c.status);
    // A node that is no number has no drop file to look at.
    EXPECT_EQ(host_.nodeText.empty(), c.status == CheckStatus::kFault);
  }
}

TEST_F(SetupCheckTest, ProbeLeavesNothingAndReportsAMissingDirectory) {
  std::string why;
  EXPECT_TRUE(ProbeDirectory(dir_.string(), &why)) << why;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    left.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order, so the names are sorted before the comparison; a
  // probe file left behind would show up as a third name.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"INFO.1", "PLAYER.DAT"}));
  EXPECT_FALSE(ProbeDirectory((dir_ / "nowhere").string(), &why));
  EXPECT_NE(why.find("cannot create a file there (No such file or directory)"), std::string::npos)
      << why;
}

}  // namespace
}  // namespace door
