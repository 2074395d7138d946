// The recovery the next door runs as it takes the shared lock, on a game
// directory made from the input: a journal left behind, the news, the pot
// and PLAYER.DAT, whatever they hold.
//
// The input: byte 0 holds flags (bit 0: the journal gets its right check
// line appended, so that what follows the check is reached; bit 1: no pot
// file; bit 2: no news file; bit 3: the journal may be written by others).
// The rest is the journal, LOGNOW.TXT, MRKPOOR.POT and PLAYER.DAT, in that
// order, the first three each ended by a NUL byte; PLAYER.DAT takes all
// that is left. A part that is missing is an empty file.
//
// After the lock was taken and given back: no stop, no runtime error, and
// either nothing changed (the journal left as it was, set aside under a
// new name with its bytes, or removed when it was cut short) or the move
// was finished as the journal describes it rightly: its record was in
// PLAYER.DAT with the journal's caller and the gold and bank before or
// after the move, and now holds those after it, every other byte as it
// was; the pot held its balance before or after and now holds the one
// after; the board's gold (gold and bank of every whole record, and the
// pot) changed by exactly what was finished, and that is nothing but gold
// changing hands, or the orc's prize with its news (each field wrapping as
// it does); the news only grew by the entry, in the place of end-of-file
// marks that ended it, and the entry is found at or after the journal's
// mark once, where it was there at most once before. No other file is
// left in the directory.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "church/church_files.h"
#include "church/gold_moves.h"
#include "church/shared_files.h"
#include "door/door_run.h"
#include "door/door_state.h"
#include "door/player_record.h"
#include "game_directory.h"
#include "platform/clock.h"
#include "platform/exit_chain.h"
#include "platform/text_screen.h"

namespace {

using fuzzing::Check;
using fuzzing::InTheGameDirectory;
using fuzzing::ReadFile;

constexpr std::size_t kMaxInput = 64 * 1024;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  Check(static_cast<bool>(out), "writing a file of the game directory");
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The journal's check line, as a door writes it.
std::string CheckLine(const std::string& body) {
  std::uint32_t h = 2166136261u;
  for (char c : body) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619u;
  }
  char line[24];
  std::snprintf(line, sizeof line, "check %08x\r\n", h);
  return line;
}

std::int32_t Le32(const std::string& bytes, std::size_t at) {
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) {
    u |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + i])) << (8 * i);
  }
  return static_cast<std::int32_t>(u);
}

// The pot's balance, where the file holds a number (else 0, as nothing).
std::int64_t PotGold(bool exists, const std::string& text) {
  std::int32_t v = 0;
  return exists && church::ParseFileNumber(text, &v) ? v : 0;
}

// Gold and bank of every whole record, and the pot.
std::int64_t BoardGold(const std::string& players, std::int64_t pot) {
  std::int64_t sum = pot;
  for (std::size_t at = 0; at + door::kPlayerRecordSize <= players.size();
       at += door::kPlayerRecordSize) {
    sum += Le32(players, at + door::player_offsets::kGold);
    sum += Le32(players, at + door::player_offsets::kBank);
  }
  return sum;
}

// How often the entry is found ending past the mark (overlaps counted).
int FoundPastMark(const std::string& news, const std::string& entry, std::int64_t mark) {
  int n = 0;
  for (std::size_t at = news.find(entry); at != std::string::npos; at = news.find(entry, at + 1)) {
    n += static_cast<std::int64_t>(at + entry.size()) > mark;
  }
  return n;
}

// True when a proper beginning of the entry is also its end, so that two
// copies may overlap: no entry a door writes (whole lines, each beginning
// with blanks and ending in CR LF) is such a one, and for one the count
// below means nothing.
bool Overlaps(const std::string& entry) {
  std::vector<std::size_t> border(entry.size(), 0);
  for (std::size_t i = 1; i < entry.size(); ++i) {
    std::size_t k = border[i - 1];
    while (k > 0 && entry[i] != entry[k]) k = border[k - 1];
    if (entry[i] == entry[k]) ++k;
    border[i] = k;
  }
  return !entry.empty() && border.back() > 0;
}

// The news as an append leaves it: the entry where a reader stops, at the
// first DOS end-of-file mark; marks alone after it are replaced, anything
// else from the mark on is kept behind the entry.
std::string Appended(const std::string& news, const std::string& entry) {
  const std::size_t mark = news.find('\x1a');
  if (mark == std::string::npos) return news + entry;
  const std::string rest = news.substr(mark);
  const bool marksOnly = rest.find_first_not_of('\x1a') == std::string::npos;
  return news.substr(0, mark) + entry + (marksOnly ? std::string() : rest);
}

struct Dir {
  std::string path;
};

Dir& Game() {
  static Dir* dir = [] {
    auto* d = new Dir;
    // A memory file system where there is one: every rewrite is flushed.
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/mchurch-fuzz-recovery-XXXXXX";
    Check(mkdtemp(tmpl.data()) != nullptr, "temporary directory");
    d->path = tmpl;
    std::atexit([] { std::filesystem::remove_all(Game().path); });
    return d;
  }();
  return *dir;
}

// The part of the input up to the next NUL (or its end), taken from it.
std::string TakePart(std::string_view* rest) {
  std::size_t end = rest->find('\0');
  std::string part(rest->substr(0, end));
  rest->remove_prefix(end == std::string_view::npos ? rest->size() : end + 1);
  return part;
}

// The checks of a finished move (see the top of this file).
void CheckFinished(const church::Journal& j, const std::string& playersBefore,
                   const std::string& playersAfter, bool potExists, const std::string& potBefore,
                   const std::string& potAfter, bool newsExists, const std::string& newsBefore,
                   const std::string& newsAfter) {
  namespace o = door::player_offsets;
  Check(!(j.hasPot && j.hasNews), "a move of both the pot and the news finished");
  Check(!j.name.empty(), "a journal naming no caller finished");
  const std::int64_t first = std::int64_t{j.record} * door::kPlayerRecordSize;
  Check(first + static_cast<std::int64_t>(door::kPlayerRecordSize) <=
            static_cast<std::int64_t>(playersBefore.size()),
        "a move finished for a record not in PLAYER.DAT");
  const auto at = static_cast<std::size_t>(first);
  door::PlayerRecord before;
  for (std::size_t i = 0; i < door::kPlayerRecordSize; ++i) {
    before.bytes[i] = static_cast<std::uint8_t>(playersBefore[at + i]);
  }
  Check(before.name() == j.name, "a move finished for another caller's record");
  const bool wasBefore = before.gold() == j.goldBefore && before.bank() == j.bankBefore;
  const bool wasAfter = before.gold() == j.goldAfter && before.bank() == j.bankAfter;
  Check(wasBefore || wasAfter, "a move finished on a record that had changed since");
  Check(playersAfter.size() == playersBefore.size(), "PLAYER.DAT keeps its size");
  for (std::size_t i = 0; i < playersBefore.size(); ++i) {
    bool gold = i >= at + o::kGold && i < at + o::kBank + 4;
    if (!gold) Check(playersAfter[i] == playersBefore[i], "a byte of PLAYER.DAT changed");
  }
  Check(Le32(playersAfter, at + o::kGold) == j.goldAfter &&
            Le32(playersAfter, at + o::kBank) == j.bankAfter,
        "the record does not hold the move's end");

  std::int64_t potChange = 0;
  if (j.hasPot) {
    std::int32_t was = 0, now = 0;
    Check(potExists && church::ParseFileNumber(potBefore, &was), "a move finished on no pot");
    Check(was == j.potBefore || was == j.potAfter, "a move finished on a pot changed since");
    Check(church::ParseFileNumber(potAfter, &now) && now == j.potAfter,
          "the pot does not hold the move's end");
    Check(was == j.potBefore || potAfter == potBefore, "a pot at the move's end rewritten");
    potChange = std::int64_t{now} - was;
  } else {
    Check(potAfter == potBefore, "the pot changed by a move that has none");
  }

  // The board's gold changed by what was finished, and that is a move a
  // door makes.
  const std::int64_t recordChange =
      (std::int64_t{j.goldAfter} - before.gold()) + (std::int64_t{j.bankAfter} - before.bank());
  const std::int64_t board = BoardGold(playersAfter, PotGold(potExists, potAfter)) -
                             BoardGold(playersBefore, PotGold(potExists, potBefore));
  Check(board == recordChange + potChange, "the board's gold changed by more than the move");
  auto wrapped = [](std::int32_t from, std::int32_t to) {
    return static_cast<std::uint32_t>(to) - static_cast<std::uint32_t>(from);
  };
  std::uint32_t whole = wrapped(j.goldBefore, j.goldAfter) + wrapped(j.bankBefore, j.bankAfter) +
                        (j.hasPot ? wrapped(j.potBefore, j.potAfter) : 0u);
  Check(whole == (j.hasNews ? static_cast<std::uint32_t>(church::ORC_BONUS) : 0u),
        "a move finished that makes or loses gold");

  if (!j.hasNews) {
    Check(newsAfter == newsBefore, "the news changed by a move that has none");
    return;
  }
  Check(newsExists, "a prize finished with no news");
  Check(j.newsOffset >= 0 && j.newsOffset <= static_cast<std::int64_t>(newsBefore.size()),
        "a prize finished whose mark lies beyond the news");
  Check(newsAfter == newsBefore || newsAfter == Appended(newsBefore, j.newsEntry),
        "the news changed but by the entry");
  if (Overlaps(j.newsEntry)) return;
  // Told once: the news left as it was only where the entry already stood
  // where the move could have put it (at the journal's mark, or at an
  // end-of-file mark before it, an old journal's mark counting the marks);
  // the entry added only where it did not stand past the journal's mark.
  const std::int64_t from = std::min<std::int64_t>(
      j.newsOffset,
      static_cast<std::int64_t>(std::min(newsBefore.find('\x1a'), newsBefore.size())));
  if (newsAfter == newsBefore) {
    Check(FoundPastMark(newsBefore, j.newsEntry, from - 1) >= 1,
          "a victory not told, the news left as it was");
  } else {
    Check(FoundPastMark(newsBefore, j.newsEntry, j.newsOffset) == 0, "a victory told again");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  Dir& game = Game();
  InTheGameDirectory here(game.path);
  const std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string journal = TakePart(&rest);
  std::string news = TakePart(&rest);
  std::string pot = TakePart(&rest);
  const std::string players(rest);
  if ((flags & 1) != 0) journal += CheckLine(journal);
  const bool potExists = (flags & 2) == 0;
  const bool newsExists = (flags & 4) == 0;
  if (!potExists) pot.clear();
  if (!newsExists) news.clear();
  const bool openJournal = (flags & 8) != 0;

  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    std::filesystem::remove_all(entry.path());
  }
  WriteFile("MCHURCH.JNL", journal);
  Check(chmod("MCHURCH.JNL", openJournal ? 0666 : 0600) == 0, "the journal's mode");
  if (newsExists) WriteFile("LOGNOW.TXT", news);
  if (potExists) WriteFile("MRKPOOR.POT", pot);
  WriteFile("PLAYER.DAT", players);

  platform::FakeClock clock;
  clock.SetTicks(12 * 3600 * 182 / 10);  // about noon
  clock.SetDate(platform::DosDate{2023, 1, 11, 3});
  platform::Clock* oldClock = platform::SetClock(&clock);
  platform::ResetExitChain();
  platform::Screen().Reset();
  door::ResetDoorKit();
  door::doorState.playerPath = game.path + "/PLAYER.DAT";

  int code = platform::RunProgram([] { church::SharedFilesLock lock; });
  Check(code == 0, "exit code 0");
  Check(platform::RuntimeErrorReport().empty(), "no runtime error");
  Check(!church::SharedFilesLock::Held(), "the shared files' lock given back");
  platform::SetClock(oldClock);
  door::ResetDoorKit();

  const std::string playersAfter = ReadFile("PLAYER.DAT");
  const std::string potAfter = potExists ? ReadFile("MRKPOOR.POT") : "";
  const std::string newsAfter = newsExists ? ReadFile("LOGNOW.TXT") : "";
  Check(potExists == Exists("MRKPOOR.POT"), "the pot made or removed");
  Check(newsExists == Exists("LOGNOW.TXT"), "the news made or removed");

  std::map<std::string, std::string> setAside;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    std::string f = entry.path().filename().string();
    if (f.starts_with("MCHURCH.JNL.")) {
      setAside[f] = ReadFile(f);
      continue;
    }
    Check(f == "MCHURCH.JNL" || f == "LOGNOW.TXT" || f == "MRKPOOR.POT" || f == "PLAYER.DAT" ||
              f == "MCHURCH.LCK",
          "a file recovery should not leave");
  }
  Check(setAside.size() <= 1, "a journal set aside twice");

  const bool unchanged = playersAfter == players && potAfter == pot && newsAfter == news;
  if (Exists("MCHURCH.JNL")) {
    Check(setAside.empty(), "a journal both left and set aside");
    Check(ReadFile("MCHURCH.JNL") == journal, "a journal left in place was changed");
    Check(unchanged, "files changed by a journal left in place");
    Check(openJournal, "a journal of the church's own left unfinished in place");
    return 0;
  }
  Check(!openJournal, "a journal others may write was used");
  if (!setAside.empty()) {
    Check(setAside.begin()->second == journal, "a journal set aside with other bytes");
    Check(unchanged, "files changed by a journal that was set aside");
    return 0;
  }
  church::Journal j;
  if (!church::ParseJournal(journal, &j)) {
    Check(!church::JournalComplete(journal), "a whole journal removed without being finished");
    Check(unchanged, "files changed by a journal cut short");
    return 0;
  }
  CheckFinished(j, players, playersAfter, potExists, pot, potAfter, newsExists, news, newsAfter);
  return 0;
}
