// Moves of gold as one step: the journal a killed door leaves is finished
// by the next door that takes the lock, whatever point the kill came at;
// a journal cut short is dropped; and the caller's record keeps gold a
// finished move put there while the visit ran.
#include "church/gold_moves.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "church/church_files.h"
#include "church/shared_files.h"
#include "church_fixture.h"
#include "door/local_screen.h"

namespace church::testing {
namespace {

class GoldMovesTest : public ChurchTest {
 public:
  // Sir Galen's gift of 250 from a pot of 500, as the journal says it.
  Journal Gift() const {
    Journal j;
    j.node = 3;
    j.name = std::string(Record(0).name());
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
  void SetGold(std::int32_t gold) { SetGoldAndBank(gold, Record(0).bank()); }
  void SetGoldAndBank(std::int32_t gold, std::int32_t bank) {
    door::PlayerRecord r = Record(0);
    r.SetGold(gold);
    r.SetBank(bank);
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
    AsIfTheDoorStarted();
    return platform::RunProgram([] { SharedFilesLock lock; });
  }
  // The journals set aside in the directory, by name.
  std::map<std::string, std::string> SetAside() const {
    std::map<std::string, std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("MCHURCH.JNL.")) found[name] = ReadFile(name);
    }
    return found;
  }
  // A journal's text as a door would end it, for texts written here by
  // hand: its check line, the FNV-1a hash of all before it.
  static std::string WithCheckLine(const std::string& body) {
    std::uint32_t h = 2166136261u;
    for (char c : body) {
      h ^= static_cast<std::uint8_t>(c);
      h *= 16777619u;
    }
    char check[16];
    std::snprintf(check, sizeof check, "%08x", h);
    return body + "check " + check + "\r\n";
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
  EXPECT_EQ(back.name, "Sir Galen");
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
    bool earlierVictory = false;  // the same victory told in the news before the mark
    // When set, the news ended in this text and a DOS end-of-file mark when
    // the journal was written (its mark counting the mark), and the entry
    // went in the mark's place.
    const char* beforeMark = nullptr;
    bool setAside = false;  // not finished: renamed for the sysop
  } cases[] = {
      {"killed before the record", false, 15000, "500\r\n", false, false, 14750, "750\r\n"},
      {"killed before the pot", false, 14750, "500\r\n", false, false, 14750, "750\r\n"},
      {"killed before the journal went", false, 14750, "750\r\n", false, false, 14750, "750\r\n"},
      {"the record changed since", false, 12345, "500\r\n", false, false, 12345, "500\r\n", false,
       nullptr, true},
      {"killed writing the journal", false, 15000, "500\r\n", false, true, 15000, "500\r\n"},
      {"the prize, killed before the record", true, 15000, "500\r\n", false, false, 1015000,
       "500\r\n"},
      {"the prize, killed before the news", true, 1015000, "500\r\n", false, false, 1015000,
       "500\r\n"},
      {"the prize, killed before the journal went", true, 1015000, "500\r\n", true, false, 1015000,
       "500\r\n"},
      // The mark is the news's end: what lies before it is older news, the
      // same words of an earlier victory included, and this one is told.
      {"the prize at the news's end, an identical victory before it", true, 15000, "500\r\n", false,
       false, 1015000, "500\r\n", true},
      {"the prize told in the place of an end-of-file mark", true, 1015000, "500\r\n", false, false,
       1015000, "500\r\n", false, ""},
      // There the entry does not begin a line of its own.
      {"the prize told in the place of a mark after a line not ended", true, 1015000, "500\r\n",
       false, false, 1015000, "500\r\n", false, "an older line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [old, text] : SetAside()) std::filesystem::remove(dir_ + "/" + old);
    Install(0);
    WriteFile("MRKPOOR.POT", c.potOnDisk);
    SetGold(c.goldOnDisk);
    if (c.earlierVictory) WriteFile("LOGNOW.TXT", ReadFile("LOGNOW.TXT") + VictoryEntry());
    if (c.beforeMark) {
      WriteFile("LOGNOW.TXT", ReadFile("LOGNOW.TXT") + c.beforeMark + "\x1a");
    }
    Journal j = c.prize ? Prize() : Gift();
    if (c.beforeMark) {
      std::string news = ReadFile("LOGNOW.TXT");
      WriteFile("LOGNOW.TXT", news.substr(0, news.size() - 1) + VictoryEntry());
    }
    // Other nodes' news may follow the entry; it is found all the same.
    if (c.newsHasEntry)
      WriteFile("LOGNOW.TXT", ReadFile("LOGNOW.TXT") + VictoryEntry() + "other\r\n");
    std::string text = FormatJournal(j);
    WriteFile("MCHURCH.JNL", c.cutJournal ? text.substr(0, text.size() - 5) : text);

    EXPECT_EQ(TakeTheLock(), 0);
    EXPECT_FALSE(Exists("MCHURCH.JNL"));
    EXPECT_EQ(SetAside().size(), c.setAside ? 1u : 0u);
    EXPECT_EQ(Record(0).gold(), c.goldAfter);
    EXPECT_EQ(Record(0).bank(), 40000);
    EXPECT_EQ(ReadFile("MRKPOOR.POT"), c.potAfter);
    if (c.prize) {
      EXPECT_EQ(Count(ReadFile("LOGNOW.TXT"), VictoryEntry()), c.earlierVictory ? 2 : 1);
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
      // A theft that takes nothing moves no gold: the record, which holds
      // the confession's hit points only in memory, is not written early.
      {"a theft of nothing after a confession", "ECI ate the last bread\r xR", 0, 15000, "500\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(0);
    WriteFile("MCHURCH.DAT", "20231113\r\n");
    WriteFile("MRKPOOR.POT", "500\r\n");
    const std::int16_t hitPoints = Record(0).hitPoints();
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
    EXPECT_EQ(Record(0).hitPoints(), hitPoints);
    EXPECT_EQ(ReadFile("MRKPOOR.POT"), c.pot);
    EXPECT_FALSE(Exists("MCHURCH.JNL"));
  }
}

// Texts a journal may hold that no door of this kind wrote: each is
// refused, and none makes the reading fail on an offset or a number it
// takes from the text.
TEST_F(GoldMovesTest, AJournalNoDoorWroteIsRefusedWithoutFailing) {
  const std::string title = "MCHURCH.JNL 2\r\n";
  const std::string record = "record 0 15000 40000 14750 40000\r\n";
  const std::string name = "name 5369722047616c656e\r\n";      // Sir Galen
  const std::string path = "file 2f6574632f706173737764\r\n";  // /etc/passwd
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"its check line one byte in", "Xcheck 00000000\r\n"},
      {"an empty line", WithCheckLine(title + "\r\n" + record + name)},
      {"a record number past 32 bits",
       WithCheckLine(title + "record 4294967296 15000 40000 14750 40000\r\n" + name)},
      {"a news offset below zero", WithCheckLine(title + record + name + "news -5 41\r\n")},
      {"a node number past 32 bits", WithCheckLine(title + "node 99999999999\r\n" + record + name)},
      {"no caller's name", WithCheckLine(title + record)},
      {"a path to a player file", WithCheckLine(title + record + name + path)},
      {"a name of an odd number of hex digits", WithCheckLine(title + record + "name 536\r\n")},
      {"an empty name", WithCheckLine(title + record + "name \r\n")},
  };
  Journal j;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool parsed = true;
    EXPECT_NO_THROW(parsed = ParseJournal(c.text, &j));
    EXPECT_FALSE(parsed);
  }
  // An older door's journal is read, its path kept nowhere; it names no
  // caller.
  ASSERT_TRUE(ParseJournal(WithCheckLine("MCHURCH.JNL 1\r\nnode 3\r\n" + record + path), &j));
  EXPECT_EQ(j.name, "");
  EXPECT_EQ(j.goldAfter, 14750);
}

// A journal whose move the files cannot have come from (it is stale, or
// damaged, or written by someone else in the door's name) is set aside for
// the sysop, renamed with the time it was found, and reported; nothing it
// describes is written, and the next lock finds nothing to do.
TEST_F(GoldMovesTest, AJournalThatDisagreesWithTheFilesIsSetAsideUnfinished) {
  struct Case {
    const char* name;
    std::function<std::string(GoldMovesTest&)> arrange;  // the files; gives the journal
    std::string about;                                   // what the report is about
    std::string why;
  } cases[] = {
      {"the bank moved after the journal was written",
       [](GoldMovesTest& t) {
         t.SetGoldAndBank(15000, 40500);
         return FormatJournal(t.Gift());
       },
       "A move of gold cut short on node 3",
       "record 0 holds neither the gold and bank the move began with nor those it ends with"},
      {"another node changed the pot since",
       [](GoldMovesTest& t) {
         t.SetGold(14750);
         t.WriteFile("MRKPOOR.POT", "600\r\n");
         return FormatJournal(t.Gift());
       },
       "A move of gold cut short on node 3",
       "the poor pot holds neither its balance before the move nor after it"},
      {"the pot at the move's end, the record at its start",
       [](GoldMovesTest& t) {
         t.WriteFile("MRKPOOR.POT", "750\r\n");
         return FormatJournal(t.Gift());
       },
       "A move of gold cut short on node 3",
       "the poor pot holds the move's new balance but the record does not"},
      {"a pot that holds no number",
       [](GoldMovesTest& t) {
         t.WriteFile("MRKPOOR.POT", "plenty\r\n");
         return FormatJournal(t.Gift());
       },
       "A move of gold cut short on node 3", "the poor pot could not be read"},
      {"a record beyond PLAYER.DAT's end",
       [](GoldMovesTest& t) {
         Journal j = t.Gift();
         j.record = static_cast<std::uint32_t>(t.players_.size());
         return FormatJournal(j);
       },
       "A move of gold cut short on node 3",
       "record " + std::to_string(DemoPlayers().size()) + " is not in PLAYER.DAT"},
      // Right check line, right caller, the record at its start: the door's
      // own user (no other may write the journal) could still have made it.
      {"a move that makes gold",
       [](GoldMovesTest& t) {
         Journal j = t.Gift();
         j.goldAfter = 2000000000;
         return FormatJournal(j);
       },
       "A move of gold cut short on node 3", "the move it describes is none a door makes"},
      {"another caller's record",
       [](GoldMovesTest& t) {
         Journal j = t.Gift();
         j.name = "Wren";
         return FormatJournal(j);
       },
       "A move of gold cut short on node 3", "record 0 is not the journal's caller's"},
      {"an older door's journal naming a file outside the church",
       [](GoldMovesTest& t) {
         t.WriteFile("outside", std::string(1000, '\0'));
         std::string hex;
         for (unsigned char c : t.dir_ + "/outside") {
           char two[3];
           std::snprintf(two, sizeof two, "%02x", c);
           hex += two;
         }
         return WithCheckLine("MCHURCH.JNL 1\r\nnode 3\r\nrecord 0 0 0 2000000000 0\r\nfile " +
                              hex + "\r\n");
       },
       "A move of gold cut short on node 3",
       "its journal, an older door's, does not name the caller"},
      {"a text in no form of this door's",
       [](GoldMovesTest&) { return WithCheckLine("MCHURCH.JNL 2\r\ngrant 1000000\r\n"); },
       "MCHURCH.JNL", "it is not a journal of this door's"},
      {"the prize, its place beyond the news's end",
       [](GoldMovesTest& t) {
         Journal j = t.Prize();
         j.newsOffset += 10;
         return FormatJournal(j);
       },
       "A move of gold cut short on node 3", "its place in the news lies beyond the news's end"},
      // The entry's bytes one byte after the mark, on no line of their own.
      {"the prize, its entry where no move puts it",
       [](GoldMovesTest& t) {
         t.WriteFile("LOGNOW.TXT", "X" + VictoryEntry());
         t.SetGold(1015000);
         Journal j = t.Prize();
         j.newsOffset = 0;
         return FormatJournal(j);
       },
       "A move of gold cut short on node 3",
       "the news holds its entry where the move could not have put it"},
      {"the prize told, the record without it",
       [](GoldMovesTest& t) {
         Journal j = t.Prize();
         t.WriteFile("LOGNOW.TXT", t.ReadFile("LOGNOW.TXT") + VictoryEntry());
         return FormatJournal(j);
       },
       "A move of gold cut short on node 3",
       "the news tells of the move but the record does not hold it"},
  };
  const std::regex stamped("MCHURCH\\.JNL\\.20230111-[0-9]{6}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [old, text] : SetAside()) std::filesystem::remove(dir_ + "/" + old);
    Install(0);
    WriteFile("MRKPOOR.POT", "500\r\n");
    const std::string journal = c.arrange(*this);
    WriteFile("MCHURCH.JNL", journal);
    std::map<std::string, std::string> files;
    for (const char* f : {"PLAYER.DAT", "MRKPOOR.POT", "LOGNOW.TXT", "outside"}) {
      files[f] = ReadFile(f);
    }

    LocalLines().clear();
    door::SetLocalMessageHook(KeepLocalLine);
    EXPECT_EQ(TakeTheLock(), 0);
    EXPECT_EQ(TakeTheLock(), 0);  // the second finds nothing to do
    door::SetLocalMessageHook(nullptr);

    for (const auto& [f, bytes] : files) EXPECT_EQ(ReadFile(f), bytes) << f;
    EXPECT_FALSE(Exists("MCHURCH.JNL"));
    std::map<std::string, std::string> aside = SetAside();
    ASSERT_EQ(aside.size(), 1u);
    const auto& [kept, text] = *aside.begin();
    EXPECT_TRUE(std::regex_match(kept, stamped)) << kept;
    EXPECT_EQ(text, journal);
    ASSERT_EQ(LocalLines().size(), 1u);
    EXPECT_EQ(LocalLines()[0],
              c.about + " was set aside, unfinished, as " + kept + ": " + c.why + ".");
  }
}

TEST_F(GoldMovesTest, JournalsSetAsideInTheSameSecondKeepEachItsName) {
  Install(0);
  std::set<std::string> journals;
  for (int node = 1; node <= 3; ++node) {
    Journal j = Gift();
    j.node = node;
    j.name = "Wren";  // not the record's caller
    journals.insert(FormatJournal(j));
    WriteFile("MCHURCH.JNL", FormatJournal(j));
    EXPECT_EQ(TakeTheLock(), 0);
  }
  std::set<std::string> kept;
  for (const auto& [name, text] : SetAside()) kept.insert(text);
  EXPECT_EQ(kept, journals);
}

// A journal that is not the church's own, in a directory other users may
// write, whatever it says: never read for a move, left as it is for the
// sysop and told once; the visit goes on, and a move of gold that needs the
// journal is dropped as when the lock is busy, with nothing moved.
TEST_F(GoldMovesTest, AJournalThatIsNotTheChurchsOwnIsLeftAndMovesWaitForIt) {
  const std::string me = std::to_string(geteuid());
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(GoldMovesTest&, const std::string& path, const std::string& journal)> plant;
    std::string what;  // why it is refused, with its owner and mode
  } cases[] = {
      {"another user's, with a right check line", true,
       [](GoldMovesTest& t, const std::string& path, const std::string& journal) {
         t.WriteFile("MCHURCH.JNL", journal);
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         ASSERT_EQ(chmod(path.c_str(), 0644), 0);
       },
       "owned by another user (uid 65534, mode 0644)"},
      {"this user's, writable by everyone", false,
       [](GoldMovesTest& t, const std::string& path, const std::string& journal) {
         t.WriteFile("MCHURCH.JNL", journal);
         ASSERT_EQ(chmod(path.c_str(), 0666), 0);
       },
       "writable by other users (uid " + me + ", mode 0666)"},
      {"this user's, writable by the group where the pot is not", false,
       [](GoldMovesTest& t, const std::string& path, const std::string& journal) {
         ASSERT_EQ(chmod((t.dir_ + "/MRKPOOR.POT").c_str(), 0644), 0);
         t.WriteFile("MCHURCH.JNL", journal);
         ASSERT_EQ(chmod(path.c_str(), 0660), 0);
       },
       "writable by other users (uid " + me + ", mode 0660)"},
      {"a link of this user's to a journal elsewhere", false,
       [](GoldMovesTest& t, const std::string& path, const std::string& journal) {
         t.WriteFile("elsewhere", journal);
         std::filesystem::create_symlink(t.dir_ + "/elsewhere", path);
       },
       "a symbolic link (uid " + me + ", mode 0777)"},
      {"a FIFO", false,
       [](GoldMovesTest&, const std::string& path, const std::string&) {
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         ASSERT_EQ(chmod(path.c_str(), 0600), 0);
       },
       "a FIFO (uid " + me + ", mode 0600)"},
      {"a directory", false,
       [](GoldMovesTest&, const std::string& path, const std::string&) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         ASSERT_EQ(chmod(path.c_str(), 0700), 0);
       },
       "a directory (uid " + me + ", mode 0700)"},
  };
  // What the planted thing is: its kind, owner, mode and bytes.
  auto describe = [](const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return std::string("gone");
    std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      d += " " + ss.str();
    }
    return d;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) {
      std::fprintf(stderr, "NOTE: %s: giving a file away needs root; not run\n", c.name);
      continue;
    }
    const std::string path = dir_ + "/MCHURCH.JNL";
    std::filesystem::remove_all(path);
    Install(0);
    door::ResetDoorKit();
    platform::ResetExitChain();
    keys_.shots.clear();
    returned_ = false;
    WriteFile("MCHURCH.DAT", "20231113\r\n");
    WriteFile("MRKPOOR.POT", "500\r\n");
    // Were it finished, the gift would leave him 14750.
    c.plant(*this, path, FormatJournal(Gift()));
    const std::string planted = describe(path);

    LocalLines().clear();
    door::SetLocalMessageHook(KeepLocalLine);
    Keys("EG250\r");
    Keys(" ", "dropped");
    Keys("T ");
    PlayToTheEnd();
    door::SetLocalMessageHook(nullptr);

    EXPECT_EQ(describe(path), planted);
    EXPECT_EQ(After().gold(), 15000);
    EXPECT_EQ(After().bank(), 40000);
    EXPECT_EQ(ReadFile("MRKPOOR.POT"), "500\r\n");
    EXPECT_EQ(ReadFile("MCHURCH.DAT"), "20231113\r\nSir Galen\r\n") << "the visit did not go on";
    EXPECT_TRUE(
        At("dropped").Shows("  The church's books are in use on another node and could not"))
        << At("dropped").Text();
    const std::string refused = "MCHURCH.JNL refused: " + c.what;
    int told = 0;
    for (const std::string& l : LocalLines()) {
      told += l == refused + ": it is left as it is; moves of gold are dropped while it is there.";
    }
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(SaidLocally(refused + ": the caller's step was dropped."));
    std::filesystem::remove_all(path);
  }
}

}  // namespace
}  // namespace church::testing
