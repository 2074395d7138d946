// Moves of gold as one step: the journal a killed door leaves is finished
// by the next door that takes the lock, whatever point the kill came at;
// a journal cut short is dropped; and the caller's record keeps gold a
// finished move put there while the visit ran.
#include "church/gold_moves.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "church/church_files.h"
#include "church/shared_files.h"
#include "church_fixture.h"

namespace church::testing {
namespace {

class GoldMovesTest : public ChurchTest {
 public:
  // Sir Galen's gift of 250 from a pot of 500, as the journal says it.
  Journal Gift() const {
    Journal j;
    j.node = 3;
    j.playerFile = std::filesystem::canonical(dir_ + "/PLAYER.DAT").string();
    j.record = 0;
    j.goldBefore = 15000;
    j.bankBefore = 40000;
    j.goldAfter = 14750;
    j.bankAfter = 40000;
    j.hasPot = true;
    j.potBefore = 500;
    j.potAfter = 750;
    return j;
  }
  // His victory over the orc.
  Journal Prize() const {
    Journal j = Gift();
    j.hasPot = false;
    j.goldAfter = 1015000;
    j.hasNews = true;
    j.newsOffset = static_cast<std::int64_t>(ReadFile("LOGNOW.TXT").size());
    j.newsEntry = VictoryEntry();
    return j;
  }
  static std::string VictoryEntry() {
    return "  `$Sir Galen `4Killed`0 Ziver, the orc, in `4M`8urk`4V`8ale `4C`8hurch`0!!!\r\n" +
           std::string(NEWS_SEPARATOR) + "\r\n";
  }
  void SetGold(std::int32_t gold) {
    door::PlayerRecord r = Record(0);
    r.SetGold(gold);
    Put(r);
  }
  // Writes record 0 as another node would.
  void Put(const door::PlayerRecord& r) {
    std::string all = ReadFile("PLAYER.DAT");
    all.replace(0, door::kPlayerRecordSize,
                std::string(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size()));
    WriteFile("PLAYER.DAT", all);
  }
  // Takes the lock, as any door would, and gives it back.
  int TakeTheLock() {
    return platform::RunProgram([] { SharedFilesLock lock; });
  }
  static int Count(const std::string& s, const std::string& what) {
    int n = 0;
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(GoldMovesTest, AJournalCutShortOrDamagedIsRefused) {
  Install(0);
  Journal j = Prize();
  std::string whole = FormatJournal(j);
  Journal back;
  ASSERT_TRUE(ParseJournal(whole, &back));
  EXPECT_EQ(back.playerFile, j.playerFile);
  EXPECT_EQ(back.goldAfter, 1015000);
  EXPECT_EQ(back.newsEntry, VictoryEntry());
  EXPECT_EQ(back.node, 3);
  // Every length a kill could leave while the journal was written.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(ParseJournal(whole.substr(0, n), &back)) << n;
  }
  for (std::size_t at : {std::size_t{3}, whole.size() / 2, whole.size() - 3}) {
    std::string damaged = whole;
    damaged[at] ^= 1;
    EXPECT_FALSE(ParseJournal(damaged, &back)) << at;
  }
}

// Where the kill came decides what the files hold; the next lock's holder
// brings them to what the journal says, once, and drops the journal.
TEST_F(GoldMovesTest, TheNextDoorToTakeTheLockFinishesACutMove) {
  struct Case {
    const char* name;
    bool prize;
    std::int32_t goldOnDisk;
    std::string potOnDisk;
    bool newsHasEntry;
    bool cutJournal;
    std::int32_t goldAfter;
    std::string potAfter;
  } cases[] = {
      {"killed before the record", false, 15000, "500\r\n", false, false, 14750, "750\r\n"},
      {"killed before the pot", false, 14750, "500\r\n", false, false, 14750, "750\r\n"},
      {"killed before the journal went", false, 14750, "750\r\n", false, false, 14750, "750\r\n"},
      {"the record changed since", false, 12345, "500\r\n", false, false, 12345, "500\r\n"},
      {"killed writing the journal", false, 15000, "500\r\n", false, true, 15000, "500\r\n"},
      {"the prize, killed before the record", true, 15000, "500\r\n", false, false, 1015000,
       "500\r\n"},
      {"the prize, killed before the news", true, 1015000, "500\r\n", false, false, 1015000,
       "500\r\n"},
      {"the prize, killed before the journal went", true, 1015000, "500\r\n", true, false, 1015000,
       "500\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(0);
    WriteFile("MRKPOOR.POT", c.potOnDisk);
    SetGold(c.goldOnDisk);
    Journal j = c.prize ? Prize() : Gift();
    // Other nodes' news may follow the entry; it is found all the same.
    if (c.newsHasEntry)
      WriteFile("LOGNOW.TXT", ReadFile("LOGNOW.TXT") + VictoryEntry() + "other\r\n");
    std::string text = FormatJournal(j);
    WriteFile("MCHURCH.JNL", c.cutJournal ? text.substr(0, text.size() - 5) : text);

    EXPECT_EQ(TakeTheLock(), 0);
    EXPECT_FALSE(Exists("MCHURCH.JNL"));
    EXPECT_EQ(Record(0).gold(), c.goldAfter);
    EXPECT_EQ(Record(0).bank(), 40000);
    EXPECT_EQ(ReadFile("MRKPOOR.POT"), c.potAfter);
    if (c.prize) {
      EXPECT_EQ(Count(ReadFile("LOGNOW.TXT"), VictoryEntry()), 1);
    }
    // The rest of the record is as it was.
    door::PlayerRecord expected = before_;
    expected.SetGold(c.goldAfter);
    EXPECT_TRUE(SameBytes(Record(0), expected));
    // A second taking finds nothing more to do.
    EXPECT_EQ(TakeTheLock(), 0);
    EXPECT_EQ(Record(0).gold(), c.goldAfter);
  }
}

// The caller whose earlier visit was killed in the middle of a gift comes
// back before any other node took the lock: his record was read before the
// move was finished, and the end of this visit must not undo it.
TEST_F(GoldMovesTest, ACallersOwnCutMoveFinishedDuringHisVisitIsKept) {
  Install(0);
  WriteFile("MRKPOOR.POT", "500\r\n");
  WriteFile("MCHURCH.JNL", FormatJournal(Gift()));
  Keys("ET ");
  PlayToTheEnd();
  EXPECT_FALSE(Exists("MCHURCH.JNL"));
  EXPECT_EQ(After().gold(), 14750);
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), "750\r\n");
}

// Gold or bank that reaches the caller's record in the file while his
// visit runs (another node's move) is kept by the save at the end, added
// to what the visit did.
TEST_F(GoldMovesTest, GoldPutInTheRecordMeanwhileIsKeptAtTheEnd) {
  struct Case {
    const char* name;
    std::int32_t goldAdded, bankAdded;
  } cases[] = {{"gold", 500, 0}, {"bank", 0, 700}, {"gold and bank", 500, -700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    door::ResetDoorKit();
    returned_ = false;
    Install(0);
    WriteFile("MCHURCH.DAT", "20231113\r\n");
    WriteFile("MRKPOOR.POT", "500\r\n");
    bool changed = false;
    platform::SetRandomHook([&](std::int32_t n) {
      if (!changed) {
        changed = true;
        door::PlayerRecord r = Record(0);
        r.SetGold(r.gold() + c.goldAdded);
        r.SetBank(r.bank() + c.bankAdded);
        Put(r);
      }
      return draws_.Draw(n);
    });
    Keys("EG250\r T ");
    PlayToTheEnd();
    EXPECT_TRUE(changed);
    EXPECT_EQ(After().gold(), 15000 + c.goldAdded - 250);
    EXPECT_EQ(After().bank(), 40000 + c.bankAdded);
    EXPECT_EQ(ReadFile("MRKPOOR.POT"), "750\r\n");
  }
}

// Each move writes the record in place as it happens, with the pot: a door
// killed at the next key (here a child that ends at once there, without
// its shut-down) leaves both files holding the move.
TEST_F(GoldMovesTest, EachMoveReachesTheRecordAsItHappens) {
  // Keys as scripted; once they are used up the process ends on the spot.
  class KilledAtTheNextKey : public ScriptKeyboard {
   public:
    bool KeyPressed() override {
      if (left() == 0) _exit(42);
      return ScriptKeyboard::KeyPressed();
    }
  };
  struct Case {
    const char* name;
    std::string keys;
    std::int32_t draw;  // of the pot, for the theft
    std::int32_t gold;
    std::string pot;
  } cases[] = {
      {"a gift", "EG250\r", 0, 14750, "750\r\n"},
      {"a theft", "ER", 123, 15123, "377\r\n"},
      {"a candle", "ELL", 0, 5000, "10500\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(0);
    WriteFile("MCHURCH.DAT", "20231113\r\n");
    WriteFile("MRKPOOR.POT", "500\r\n");
    pid_t pid = fork();
    if (pid == 0) {
      KilledAtTheNextKey keys;
      keys.Keys(c.keys);
      platform::SetKeyboard(&keys);
      if (c.draw != 0) draws_.Serve(500, c.draw);
      platform::RunProgram([] {
        RunChurch();
        door::DoorEnd();
      });
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << status;
    EXPECT_EQ(Record(0).gold(), c.gold);
    EXPECT_EQ(ReadFile("MRKPOOR.POT"), c.pot);
    EXPECT_FALSE(Exists("MCHURCH.JNL"));
  }
}

}  // namespace
}  // namespace church::testing
