/*
 * Checks how the 236-byte player record moves between PLAYER.DAT and the global playerRecord, and
 * how its fields map to fixed byte offsets. File tests build a file of known bytes, choose a
 * record through dropInfo.recordNumber, run LoadPlayer, SavePlayer or SavePlayerOnAbort under
 * platform::RunProgram, and compare the exit code and the whole file with what they expect. The
 * field tests work on a local PlayerRecord and need no file.
 */
#include "door/player_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "door/door_state.h"
#include "door/drop_file.h"
#include "platform/exit_chain.h"

namespace door {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory and freshly reset globals. The door state, drop information,
// loaded record and exit chain are shared by the whole process, so without the resets one test's
// record or path would leak into the next.
class PlayerRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/mchurch-player-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ResetDoorState();
    ResetDropInfo();
    ResetPlayerRecord();
    platform::ResetExitChain();
    // The door gets the path with a DOS backslash, while the helpers below reach the same file
    // with a slash.
    doorState.playerPath.Assign(dir_ + "\\PLAYER.DAT");
  }
  void TearDown() override {
    ResetPlayerRecord();
    ResetDropInfo();
    ResetDoorState();
    platform::ResetExitChain();
    fs::remove_all(dir_);
  }

  // A PLAYER.DAT of random bytes: whole records plus extra trailing bytes.
  // Bytes 155 and 170 of every record are non-zero.
  std::string MakeFile(int records, int extra = 0) {
    // The seed depends only on the two sizes, so equal arguments give equal bytes.
    // SaveOnAbortClearsTheTwoBytesLoadedOrNot relies on this when it makes its file a second time
    // and keeps its expected bytes.
    std::mt19937 rng(static_cast<unsigned>(records * 31 + extra));
    std::string data(static_cast<std::size_t>(records) * 236 + extra, '\0');
    for (char& c : data) c = static_cast<char>(rng() % 256);
    for (int r = 0; r < records; ++r) {
      // A random byte may happen to be 0, and then clearing it on abort would change nothing that
      // a test could see.
      data[r * 236 + 155] = '\x55';
      data[r * 236 + 170] = '\xAA';
    }
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the door opens it. Any earlier contents are replaced.
    std::ofstream(dir_ + "/PLAYER.DAT", std::ios::binary) << data;
    return data;
  }
  std::string FileBytes() {
    std::ifstream in(dir_ + "/PLAYER.DAT", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Records count from 0: k = 3 takes bytes 708 to 943.
  static std::string RecordOf(const std::string& file, int k) {
    return file.substr(static_cast<std::size_t>(k) * 236, 236);
  }
  static std::string BytesOf(const PlayerRecord& r) {
    return std::string(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
  }

  std::string dir_;
};

// Record 300 starts at byte 70800, beyond what 16 bits can count.
TEST_F(PlayerRecordTest, RecordsAreReadAndWrittenAtTheirOffsets) {
  for (int k : {0, 3, 300}) {
    // Two more than k leaves one record after the chosen one, so a write that runs too far shows
    // up in the file comparison.
    const std::string file = MakeFile(k + 2);
    ResetPlayerRecord();
    dropInfo.recordNumber = static_cast<std::uint16_t>(k);
    ASSERT_EQ(platform::RunProgram(LoadPlayer), 0) << k;
    EXPECT_TRUE(playerLoaded);
    EXPECT_EQ(BytesOf(playerRecord), RecordOf(file, k)) << k;

    // Saved unchanged, the file is unchanged; one field changed changes
    // exactly its four bytes, in record k only.
    ASSERT_EQ(platform::RunProgram(SavePlayer), 0) << k;
    EXPECT_EQ(FileBytes(), file) << k;
    // Four different non-zero bytes show the byte order, and let the expected text below be an
    // ordinary C string, which a zero byte would cut short.
    playerRecord.SetGold(0x01020304);
    ASSERT_EQ(platform::RunProgram(SavePlayer), 0) << k;
    std::string expected = file;
    // Gold lies at offset 109 of the record; for k = 3 that is byte 708 + 109 = 817 of the file.
    std::size_t at = k * 236 + 109;
    expected.replace(at, 4, "\x04\x03\x02\x01");
    EXPECT_EQ(FileBytes(), expected) << k;
    EXPECT_TRUE(playerLoaded);
  }
}

TEST_F(PlayerRecordTest, FieldViewsAreLittleEndianAtFixedOffsets) {
  PlayerRecord r;
  // Neighbouring bytes differ, so a write at a wrong offset is seen. The sum wraps to a byte:
  // index 64 holds 0x00.
  for (std::size_t i = 0; i < r.bytes.size(); ++i) r.bytes[i] = static_cast<std::uint8_t>(0xC0 + i);
  const PlayerRecord before = r;

  r.bytes[72] = 0xFE;  // -2
  r.bytes[72 + 1] = 0xFF;
  EXPECT_EQ(r.hitPoints(), -2);
  r.bytes[109] = 0x78;
  r.bytes[109 + 1] = 0x56;
  r.bytes[109 + 2] = 0x34;
  r.bytes[109 + 3] = 0x92;
  // The top bit of 0x92 is the sign, so this amount is negative.
  EXPECT_EQ(r.gold(), static_cast<std::int32_t>(0x92345678u));

  // Each setter writes its own bytes and nothing else.
  struct Field {
    const char* name;
    std::size_t offset, width;
    void (*set)(PlayerRecord&);
    // Widened to 64 bits so that one table serves fields of one, two and four bytes, signed ones
    // included.
    std::int64_t (*get)(const PlayerRecord&);
    std::int64_t value;
  } fields[] = {
      {"hitPoints", 72, 2, [](PlayerRecord& p) { p.SetHitPoints(-300); },
       [](const PlayerRecord& p) -> std::int64_t { return p.hitPoints(); }, -300},
      {"hitMax", 78, 2, [](PlayerRecord& p) { p.SetHitMax(32767); },
       [](const PlayerRecord& p) -> std::int64_t { return p.hitMax(); }, 32767},
      {"gold", 109, 4, [](PlayerRecord& p) { p.SetGold(-2000000000); },
       [](const PlayerRecord& p) -> std::int64_t { return p.gold(); }, -2000000000},
      {"bank", 113, 4, [](PlayerRecord& p) { p.SetBank(123456789); },
       [](const PlayerRecord& p) -> std::int64_t { return p.bank(); }, 123456789},
      {"defense", 117, 2, [](PlayerRecord& p) { p.SetDefense(-1); },
       [](const PlayerRecord& p) -> std::int64_t { return p.defense(); }, -1},
      {"strength", 119, 2, [](PlayerRecord& p) { p.SetStrength(4660); },
       [](const PlayerRecord& p) -> std::int64_t { return p.strength(); }, 4660},
      {"charm", 121, 2, [](PlayerRecord& p) { p.SetCharm(-32768); },
       [](const PlayerRecord& p) -> std::int64_t { return p.charm(); }, -32768},
      {"leaveResetWord", 125, 2, [](PlayerRecord& p) { p.SetLeaveResetWord(0); },
       [](const PlayerRecord& p) -> std::int64_t { return p.leaveResetWord(); }, 0},
      {"standing", 127, 2, [](PlayerRecord& p) { p.SetStanding(4); },
       [](const PlayerRecord& p) -> std::int64_t { return p.standing(); }, 4},
      {"fateMark", 154, 1, [](PlayerRecord& p) { p.SetFateMark(5); },
       [](const PlayerRecord& p) -> std::int64_t { return p.fateMark(); }, 5},
      {"abortResetA", 155, 1, [](PlayerRecord& p) { p.SetAbortResetA(0); },
       [](const PlayerRecord& p) -> std::int64_t { return p.abortResetA(); }, 0},
      {"experience", 158, 4, [](PlayerRecord& p) { p.SetExperience(70000); },
       [](const PlayerRecord& p) -> std::int64_t { return p.experience(); }, 70000},
      {"leaveResetSelector", 162, 1, [](PlayerRecord& p) { p.SetLeaveResetSelector(0); },
       [](const PlayerRecord& p) -> std::int64_t { return p.leaveResetSelector(); }, 0},
      {"leaveResetFlag", 163, 1, [](PlayerRecord& p) { p.SetLeaveResetFlag(0); },
       [](const PlayerRecord& p) -> std::int64_t { return p.leaveResetFlag(); }, 0},
      {"abortResetB", 170, 1, [](PlayerRecord& p) { p.SetAbortResetB(0); },
       [](const PlayerRecord& p) -> std::int64_t { return p.abortResetB(); }, 0},
  };
  for (const auto& f : fields) {
    // Each field starts from a fresh copy, so a stray write is blamed on the setter that made it.
    PlayerRecord p = before;
    f.set(p);
    EXPECT_EQ(f.get(p), f.value) << f.name;
    for (std::size_t i = 0; i < p.bytes.size(); ++i) {
      bool inField = i >= f.offset && i < f.offset + f.width;
      if (!inField) {
        EXPECT_EQ(p.bytes[i], before.bytes[i]) << f.name << " byte " << i;
      }
    }
    // Little-endian: the low byte first.
    auto u = static_cast<std::uint64_t>(f.value);
    // For -300, which is 0xFED4 in 16 bits, offset 72 must hold 0xD4.
    EXPECT_EQ(p.bytes[f.offset], static_cast<std::uint8_t>(u)) << f.name;
  }
  // 16-bit statistics wrap when added to.
  r.SetDefense(32767);
  // The sum is formed as an int, 32769, and the cast brings it back to 16 bits as 32769 - 65536 =
  // -32767.
  r.SetDefense(static_cast<std::int16_t>(r.defense() + 2));
  EXPECT_EQ(r.defense(), -32767);
}

TEST_F(PlayerRecordTest, ShortStringFieldsKeepTheBytesAfterTheText) {
  PlayerRecord r;
  for (std::size_t i = 0; i < r.bytes.size(); ++i) r.bytes[i] = static_cast<std::uint8_t>(i);
  // The first byte is the length, and the text follows it.
  r.bytes[0] = 5;
  EXPECT_EQ(r.name(), std::string_view("\x01\x02\x03\x04\x05", 5));

  PlayerRecord named = r;
  named.SetName("Bob");
  EXPECT_EQ(named.name(), "Bob");
  EXPECT_EQ(named.bytes[0], 3);
  // Byte 0 is the new length and 1 to 3 hold "Bob"; from byte 4 on, even the rest of the old name
  // must survive.
  for (std::size_t i = 0 + 4; i < r.bytes.size(); ++i) {
    ASSERT_EQ(named.bytes[i], r.bytes[i]) << i;
  }

  // Texts are cut to the field's room; a length byte beyond it reads as the room.
  named.SetWeaponName(std::string(40, 'W'));
  EXPECT_EQ(named.weaponName(), std::string(26, 'W'));
  EXPECT_EQ(named.bytes[109], r.bytes[109]);  // the next field
  named.bytes[0] = 200;
  // The name has bytes 1 to 71, right up to the hit points at 72, so a damaged length cannot make
  // it read into them.
  EXPECT_EQ(named.name().size(), 71u);
}

TEST_F(PlayerRecordTest, FailuresStopWithTheDosErrorNumber) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    int records, extra;  // PLAYER.DAT as made; records < 0: none
    // "ro" makes the file read-only. LoadPlayer must fail on it with 5 as well, so loading needs
    // write permission too.
    std::string setup;   // "dir": a directory in place of the file
    std::string path;    // empty: the standard one
    std::uint16_t record;
    int code;
  } cases[] = {
      {"missing file", -1, 0, "", "", 0, 2},
      {"missing directory", 4, 0, "", dir_ + "\\NODIR\\PLAYER.DAT", 0, 3},
      {"directory in place of the file", -1, 0, "dir", "", 0, 5},
      {"record equal to the count", 4, 0, "", "", 4, 100},
      {"record far past the end", 4, 0, "", "", 65535, 100},
      {"incomplete last record", 4, 100, "", "", 4, 100},
      {"read-only file", 4, 0, "ro", "", 0, 5},
  };
  for (const auto& c : cases) {
    if (c.setup == "ro" && root) {
      // Permission bits do not stop root; the directory case covers 5.
      std::printf("[ NOTE     ] read-only case skipped: running as root\n");
      continue;
    }
    // Clears away whatever the previous case left, be it a file or a directory; having nothing
    // there is no error.
    fs::remove_all(dir_ + "/PLAYER.DAT");
    std::string file;
    if (c.records >= 0) file = MakeFile(c.records, c.extra);
    if (c.setup == "dir") fs::create_directory(dir_ + "/PLAYER.DAT");
    if (c.setup == "ro") {
      ASSERT_EQ(::chmod((dir_ + "/PLAYER.DAT").c_str(), 0444), 0);
    }
    doorState.playerPath.Assign(c.path.empty() ? dir_ + "\\PLAYER.DAT" : c.path);
    dropInfo.recordNumber = c.record;

    // The three run in turn on the same file without rebuilding it. With the file missing, all
    // must end with 2, so none may create it on the way.
    for (auto op : {LoadPlayer, SavePlayer, SavePlayerOnAbort}) {
      ResetPlayerRecord();
      platform::ResetExitChain();
      EXPECT_EQ(platform::RunProgram(op), c.code) << c.what;
      EXPECT_FALSE(playerLoaded) << c.what;
      EXPECT_NE(platform::RuntimeErrorReport().find(std::to_string(c.code)), std::string::npos)
          << c.what << ": " << platform::RuntimeErrorReport();
      // The other setups leave a directory or no file, or one without write permission, so only
      // ordinary files are compared.
      if (c.records >= 0 && c.setup.empty()) {
        EXPECT_EQ(FileBytes(), file) << c.what;
      }
    }
  }
}

TEST_F(PlayerRecordTest, SaveOnAbortClearsTheTwoBytesLoadedOrNot) {
  const std::string file = MakeFile(3);
  dropInfo.recordNumber = 2;
  std::string expected = file;
  // Record 2 starts at byte 472, so the two cleared bytes are 627 and 642 of the file.
  expected[2 * 236 + 155] = 0;
  expected[2 * 236 + 170] = 0;

  // Before the church loaded the record: loaded, cleared, saved.
  ASSERT_EQ(platform::RunProgram(SavePlayerOnAbort), 0);
  EXPECT_TRUE(playerLoaded);
  EXPECT_EQ(FileBytes(), expected);

  // After loading: the church's changes go out with the two bytes cleared.
  MakeFile(3);
  // Forgets the copy loaded by the first half, so that the next load takes its bytes from the
  // rebuilt file.
  ResetPlayerRecord();
  ASSERT_EQ(platform::RunProgram(LoadPlayer), 0);
  playerRecord.SetHitPoints(-7);
  ASSERT_EQ(platform::RunProgram(SavePlayerOnAbort), 0);
  // -7 is 0xFFF9, stored low byte first at 472 + 72 = 544. The two cleared bytes are still in the
  // expected text from above.
  expected.replace(2 * 236 + 72, 2, "\xF9\xFF");
  EXPECT_EQ(FileBytes(), expected);
}

}  // namespace
}  // namespace door
