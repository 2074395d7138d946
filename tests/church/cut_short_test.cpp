// Visits cut short at the pause after an outcome: no key comes, and the
// visit ends there, either because the caller's last minute runs out or
// because the caller hangs up. The outcome's changes were made as the
// caller was told of them, so the record the kit saves on the way out holds
// them (with the watchdog's two bytes cleared), and the outcome's news
// entry is in the news.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <utility>

#include "church/shared_files.h"
#include "church_fixture.h"

namespace church::testing {
namespace {

const std::string kSeparator = "`." + std::string(32, ' ') + "`2-`0=`2-`0=`2-`0=`2-";
const std::string kToday = "20231113\r\n";  // the ledger's stamp for the test day

struct CutVisit {
  const char* name;
  std::int16_t hitPoints;                                    // Sir Galen's before the visit
  std::string keys;                                          // every key up to the outcome's pause
  std::vector<std::pair<std::int32_t, std::int32_t>> draws;  // range, value
  std::string shown;  // on the screen at the pause, besides the prompt
  std::string news;   // the entry's lines before the separator
  std::function<void(door::PlayerRecord&)> change;  // the outcome's changes
  std::string pot;                                  // the pot after (500 before)
  std::string ledger;                               // the ledger after
};

// The orc's blows as the fixture serves them: the caller's damage, then
// (when the orc lives) his hammer.
std::vector<std::pair<std::int32_t, std::int32_t>> Blows(int surviving, std::int32_t hammer,
                                                         std::int32_t last) {
  std::vector<std::pair<std::int32_t, std::int32_t>> d;
  for (int i = 0; i < surviving; ++i) {
    d.push_back({60000, 59999});
    d.push_back({500, hammer});
  }
  d.push_back({60000, last});
  return d;
}

const std::string kDeathNews =
    "  `$Sir Galen `0got `4killed`0 by Ziver, the Orc, in `4M`8urk`4V`8ale `4C`8hurch`0!!!\r\n";

const std::vector<CutVisit>& AllCutVisits() {
  static const std::vector<CutVisit> all = {
      // The orc's blow takes 10 hit points to -1: marked dead and told at
      // once, before the pause of that blow.
      {"DeathAtTheBlowsPause",
       10,
       "FA ",
       {{60000, 0}, {500, 11}},
       "  Orc hit's you with his hammer for 11 hit points!",
       kDeathNews,
       [](door::PlayerRecord& r) {
         r.SetHitPoints(-1);
         r.SetFateMark(5);
       },
       "500\r\n",
       kToday},
      // The same death, cut at the defeat screen's pause a key later.
      {"DeathAtTheDefeatsPause",
       10,
       "FA  ",
       {{60000, 0}, {500, 11}},
       "  killed you!!!  What a loser you are!!  Maybe you should of",
       kDeathNews,
       [](door::PlayerRecord& r) {
         r.SetHitPoints(-1);
         r.SetFateMark(5);
       },
       "500\r\n",
       kToday},
      // Three blows of 59999 and a fourth: the orc is below zero. Met at
      // the entrance, so the ledger is not touched.
      {"Victory", 140, "FA  A  A  A ", Blows(3, 0, 59999), "  bonus of 1,000,000 gold pieces!",
       "  `$Sir Galen `4Killed`0 Ziver, the orc, in `4M`8urk`4V`8ale `4C`8hurch`0!!!\r\n",
       [](door::PlayerRecord& r) {
         r.SetGold(r.gold() + 1000000);
         r.SetHitPoints(r.hitMax());
       },
       "500\r\n", kToday},
      {"Theft",
       140,
       "ER",
       {{500, 123}},
       "  You come up with 123 gold pieces!",
       "  `$Sir Galen `0stole money from the poor pot in `4M`8urk`4V`8ale `4C`8hurch`0!\r\n",
       [](door::PlayerRecord& r) { r.SetGold(r.gold() + 123); },
       "377\r\n",
       kToday + "Sir Galen\r\n"},
      {"Confession",
       140,
       "ECmy sins\r",
       {},
       "  \"Go in peace, you will feel much better now!\"",
       "  Sir Galen`2 confessed to the priest in MurkVale Church...`@\r\n    my sins\r\n",
       [](door::PlayerRecord& r) { r.SetHitPoints(r.hitMax()); },
       "500\r\n",
       kToday + "Sir Galen\r\n"},
  };
  return all;
}

enum class Cut { kLastMinute, kHangUp };

class CutShortVisit : public ChurchTest,
                      public ::testing::WithParamInterface<std::tuple<int, Cut>> {};

TEST_P(CutShortVisit, SavesTheOutcomesRecordAndTellsItsNews) {
  const CutVisit& c = AllCutVisits()[static_cast<std::size_t>(std::get<0>(GetParam()))];
  const Cut cut = std::get<1>(GetParam());
  players_[0].hitPoints = c.hitPoints;
  Install(0, cut == Cut::kLastMinute ? 1 : 60);
  WriteFile("MCHURCH.DAT", kToday);
  WriteFile("MRKPOOR.POT", "500\r\n");
  Keys(c.keys);
  for (const auto& [range, value] : c.draws) draws_.Serve(range, value);
  keys_.hangUpAtEnd = cut == Cut::kHangUp;

  EXPECT_EQ(Play(), 0);
  EXPECT_FALSE(returned_) << "the visit returned instead of being cut short";
  EXPECT_EQ(keys_.left(), 0u);
  EXPECT_TRUE(draws_.queued.empty()) << "draws not made";
  const Shot& pause = At("keys used up");
  EXPECT_TRUE(pause.Shows(c.shown)) << pause.Text();
  EXPECT_TRUE(pause.Shows("Press any key to continue.")) << pause.Text();

  EXPECT_EQ(News(), c.news + kSeparator + "\r\n");
  EXPECT_TRUE(SameBytes(After(), Expected([&](door::PlayerRecord& r) {
                          c.change(r);
                          r.SetAbortResetA(0);
                          r.SetAbortResetB(0);
                        })))
      << "gold " << After().gold() << ", hit points " << After().hitPoints() << ", fate mark "
      << int{After().fateMark()} << ", offsets 155/170 " << int{After().abortResetA()} << "/"
      << int{After().abortResetB()};
  EXPECT_EQ(ReadFile("MRKPOOR.POT"), c.pot);
  EXPECT_EQ(ReadFile("MCHURCH.DAT"), c.ledger);
  EXPECT_FALSE(Exists("MCHURCH.JNL"));
}

INSTANTIATE_TEST_SUITE_P(
    Church, CutShortVisit,
    ::testing::Combine(::testing::Range(0, static_cast<int>(AllCutVisits().size())),
                       ::testing::Values(Cut::kLastMinute, Cut::kHangUp)),
    [](const ::testing::TestParamInfo<std::tuple<int, Cut>>& param) {
      return std::string(AllCutVisits()[static_cast<std::size_t>(std::get<0>(param.param))].name) +
             (std::get<1>(param.param) == Cut::kLastMinute ? "_LastMinute" : "_HangUp");
    });

// The script's keys, passed on; once the last one is read, a write past
// the file size limit kills the process, as a SIGKILL at that write would
// (the door itself ignores the limit's signal, to report a full disk).
class KeysThenKillAtTheLimit : public platform::Keyboard {
 public:
  KeysThenKillAtTheLimit(ScriptKeyboard& keys, rlim_t limit) : keys_(keys), limit_(limit) {}
  bool KeyPressed() override { return keys_.KeyPressed(); }
  std::uint8_t ReadKey() override {
    std::uint8_t key = keys_.ReadKey();
    if (keys_.left() == 0) {
      std::signal(SIGXFSZ, SIG_DFL);
      struct rlimit rl {};
      rl.rlim_cur = rl.rlim_max = limit_;
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    return key;
  }

 private:
  ScriptKeyboard& keys_;
  rlim_t limit_;
};

// The orc's prize cut by a kill at its news, in a news file that a DOS
// program left with its end-of-file mark: the door is killed at its first
// write to the news, after the record took the prize and the journal was
// left. Either the kill came before the entry went in, or the
// entry went in as the door was about to put it (the killed door's own
// append, done here) and the kill came before the journal went. The next
// door to take the lock finds the entry where it was written, or writes it
// there: the victory is told once, the prize given once.
TEST_F(ChurchTest, AnOrcPrizeCutAtItsNewsIsToldOnceWhateverEndsTheNews) {
  const std::string victory =
      "  `$Sir Galen `4Killed`0 Ziver, the orc, in `4M`8urk`4V`8ale `4C`8hurch`0!!!\r\n" +
      kSeparator + "\r\n";
  // The news is larger than the size limit, the journal and the record's
  // place in PLAYER.DAT are within it: the first write to the news kills.
  const std::string news = std::string(kDemoNewsHeader) + std::string(8000, 'n') + "\r\n";
  constexpr rlim_t kSizeLimit = 4096;
  const struct {
    std::string ending;
    std::string kept;  // what stays after the entry
  } endings[] = {{"", ""}, {"\x1a", ""}, {"\x1a\x1a", ""}, {"\x1a\r\n", "\x1a\r\n"}};
  for (const auto& e : endings) {
    for (bool entryWritten : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(e.ending) +
                   (entryWritten ? ", killed after the entry" : ", killed before the entry"));
      players_[0].hitPoints = 140;
      Install(0);
      WriteFile("LOGNOW.TXT", news + e.ending);
      const std::int32_t gold = before_.gold();
      keys_ = ScriptKeyboard();
      Keys("FA  A  A  A ");
      for (const auto& [range, value] : Blows(3, 0, 59999)) draws_.Serve(range, value);
      pid_t pid = fork();
      if (pid == 0) {
        KeysThenKillAtTheLimit keys(keys_, kSizeLimit);
        platform::SetKeyboard(&keys);
        Play();
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
          << "the door was not cut at the news (status " << status << ")";
      draws_ = Draws();
      ASSERT_TRUE(Exists("MCHURCH.JNL"));
      EXPECT_EQ(After().gold(), gold + 1000000);
      EXPECT_EQ(ReadFile("LOGNOW.TXT"), news + e.ending);
      // The news as the door's append leaves it (the entry where the mark
      // stood), written here without the lock, whose taking would finish
      // the move first.
      if (entryWritten) WriteFile("LOGNOW.TXT", news + victory + e.kept);

      // The next door, started for this PLAYER.DAT, takes the lock.
      AsIfTheDoorStarted();
      EXPECT_EQ(platform::RunProgram([] { SharedFilesLock lock; }), 0);
      EXPECT_FALSE(Exists("MCHURCH.JNL"));
      EXPECT_EQ(ReadFile("LOGNOW.TXT"), news + victory + e.kept);
      EXPECT_EQ(After().gold(), gold + 1000000);
    }
  }
}

}  // namespace
}  // namespace church::testing
