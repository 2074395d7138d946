#include "church/gold_moves.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "church/church_files.h"
#include "church/shared_files.h"
#include "church/visit.h"
#include "door/door_run.h"
#include "door/door_state.h"
#include "door/drop_file.h"
#include "door/local_screen.h"
#include "door/number_conversion.h"
#include "door/output.h"
#include "platform/clock.h"
#include "platform/dos_files.h"

namespace church {

namespace {

constexpr std::string_view kJournalTitle = "MCHURCH.JNL 2";
// An older door's journal: it named PLAYER.DAT by its path and not the
// caller. It is still read, the path ignored (the player file is the one
// this door was started with), and fails the check of the caller's name,
// so it is set aside for the sysop rather than taken for a damaged one.
constexpr std::string_view kOlderJournalTitle = "MCHURCH.JNL 1";
constexpr std::string_view kLineEnd = "\r\n";
// A journal holds a few short lines and one news entry.
constexpr std::size_t kJournalMaxBytes = 64 * 1024;
// How far past the journal's mark the news is searched for its entry.
constexpr std::size_t kNewsSearchBytes = 1024 * 1024;

constexpr std::string_view kBooksNotWritten =
    "`#  The church's books could not be written, so nothing was changed.";
constexpr std::string_view kBooksLeftToFinish =
    "`#  The church's books could not be written; they will be set right.";

std::uint32_t Fnv1a(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (char c : bytes) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<std::uint8_t>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool Unhex(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out->clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// The space-separated words of a line.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    std::size_t space = line.find(' ');
    words.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return words;
}

bool Number(std::string_view word, std::int64_t* value) {
  std::int32_t small = 0;
  if (word.size() > 11) {
    // Offsets in the news may pass 32 bits.
    if (word.size() > 18) return false;
    std::int64_t v = 0;
    for (char c : word) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
  }
  if (word.empty() || !ParseFileNumber(word, &small)) return false;
  *value = small;
  return true;
}

bool Number32(std::string_view word, std::int32_t* value) {
  std::int64_t v = 0;
  if (!Number(word, &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<std::int32_t>(v);
  return true;
}

std::int64_t NewsSize() {
  // Where the entry will go, which is the file's size only when it has no
  // DOS end-of-file mark: the search for it starts there.
  std::int64_t at = AppendOffset(kNewsFileName);
  return at >= 0 ? at : 0;
}

void RemoveJournal() {
  std::string path = platform::MapDosPath(kJournalFileName);
  if (::unlink(path.c_str()) == 0) SyncDirectoryOf(path);
}

void TellCaller(std::string_view line) {
  door::DoorWriteLn("");
  door::DoorWriteLn(line);
  door::DoorWriteLn("");
}

// The record's gold and bank lie side by side: 8 bytes from the gold.
constexpr std::size_t kGoldAndBankBytes = 8;
static_assert(door::player_offsets::kBank == door::player_offsets::kGold + 4);

void PutLe32(char* at, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(u >> (8 * i));
}

// Where a journal's move stands in the files, found before anything is
// written; why it cannot stand anywhere, when it cannot.
struct MoveState {
  bool recordAfter = false;  // else the record holds the values before
  bool potAfter = false;     // else the pot holds its balance before (or there is none)
  bool newsTold = false;
  std::string failed;  // the check the journal failed; empty when it passed them all
};

enum class NewsFound { kTold, kNotTold, kMisplaced, kBeyondItsEnd, kUnreadable };

// Looks for the journal's entry in the news: told when it stands at the
// journal's mark or on a line that begins after it (other nodes' entries
// may have come between), or when it begins before the mark and runs past
// it (the mark was the news's end when the journal was written, so only
// an entry that took the place of DOS end-of-file marks before it can lie
// there); misplaced when its bytes are there but nowhere the move could
// have put them. Every offset is the file's own or checked against its
// size.
NewsFound FindNewsEntry(const Journal& j) {
  platform::DosFile f;
  std::int64_t size = 0;
  if (f.Open(kNewsFileName, platform::DosFile::Mode::kRead) != platform::kDosOk ||
      f.Size(&size) != platform::kDosOk) {
    return NewsFound::kUnreadable;
  }
  if (j.newsOffset < 0 || j.newsOffset > size) return NewsFound::kBeyondItsEnd;
  const std::int64_t from =
      j.newsOffset - std::min<std::int64_t>(j.newsOffset, std::ssize(j.newsEntry) - 1);
  std::string region(static_cast<std::size_t>(std::min<std::int64_t>(
                         size - from, static_cast<std::int64_t>(kNewsSearchBytes))),
                     '\0');
  std::size_t got = 0;
  if (f.Seek(from) != platform::kDosOk ||
      f.Read(region.data(), region.size(), &got) != platform::kDosOk) {
    return NewsFound::kUnreadable;
  }
  region.resize(got);
  const auto mark = static_cast<std::size_t>(j.newsOffset - from);
  bool seen = false;
  for (std::size_t at = region.find(j.newsEntry); at != std::string::npos;
       at = region.find(j.newsEntry, at + 1)) {
    if (at <= mark || (at >= kLineEnd.size() &&
                       region.compare(at - kLineEnd.size(), kLineEnd.size(), kLineEnd) == 0)) {
      return NewsFound::kTold;
    }
    seen = true;
  }
  return seen ? NewsFound::kMisplaced : NewsFound::kNotTold;
}

// The pot's balance, where the file holds one.
bool ReadPotBalance(std::int32_t* balance) {
  std::string text;
  return platform::ReadWholeFile(kPotFileName, &text, kPotMaxBytes) == platform::kDosOk &&
         ParseFileNumber(text, balance);
}

// Checks the journal against PLAYER.DAT (open on fd), the pot and the
// news, and finds where its move stands.
MoveState CheckAgainstFiles(const Journal& j, int fd) {
  MoveState m;
  // Gold changes hands between the record and the pot, or the prize is
  // paid with its news; each field wraps, so the sum is taken as they do.
  auto change = [](std::int32_t from, std::int32_t to) {
    return static_cast<std::uint32_t>(to) - static_cast<std::uint32_t>(from);
  };
  std::uint32_t moved = change(j.goldBefore, j.goldAfter) + change(j.bankBefore, j.bankAfter);
  if (j.hasPot) moved += change(j.potBefore, j.potAfter);
  if ((j.hasPot && j.hasNews) ||
      moved != (j.hasNews ? static_cast<std::uint32_t>(ORC_BONUS) : 0u)) {
    m.failed = "the move it describes is none a door makes";
    return m;
  }
  const std::string record = "record " + std::to_string(j.record);
  struct stat st {};
  const auto size = static_cast<std::int64_t>(door::kPlayerRecordSize);
  const std::int64_t first = std::int64_t{j.record} * size;
  if (::fstat(fd, &st) != 0 || first + size > static_cast<std::int64_t>(st.st_size)) {
    m.failed = record + " is not in PLAYER.DAT";
    return m;
  }
  door::PlayerRecord r;
  if (::pread(fd, r.bytes.data(), r.bytes.size(), static_cast<off_t>(first)) !=
      static_cast<ssize_t>(r.bytes.size())) {
    m.failed = record + " could not be read";
    return m;
  }
  if (j.name.empty() || r.name() != j.name) {
    m.failed = record + " is not the journal's caller's";
    return m;
  }
  if (r.gold() == j.goldAfter && r.bank() == j.bankAfter) {
    m.recordAfter = true;
  } else if (r.gold() != j.goldBefore || r.bank() != j.bankBefore) {
    m.failed =
        record + " holds neither the gold and bank the move began with nor those it ends with";
    return m;
  }
  if (j.hasPot) {
    std::int32_t pot = 0;
    if (!ReadPotBalance(&pot)) {
      m.failed = "the poor pot could not be read";
      return m;
    }
    if (pot != j.potBefore) {
      if (pot != j.potAfter) {
        m.failed = "the poor pot holds neither its balance before the move nor after it";
        return m;
      }
      m.potAfter = true;
    }
    // The record is written before the pot.
    if (m.potAfter && !m.recordAfter) {
      m.failed = "the poor pot holds the move's new balance but the record does not";
      return m;
    }
  }
  if (j.hasNews) {
    switch (FindNewsEntry(j)) {
      case NewsFound::kTold: m.newsTold = true; break;
      case NewsFound::kNotTold: break;
      case NewsFound::kMisplaced:
        m.failed = "the news holds its entry where the move could not have put it";
        return m;
      case NewsFound::kBeyondItsEnd:
        m.failed = "its place in the news lies beyond the news's end";
        return m;
      case NewsFound::kUnreadable: m.failed = "the news could not be read"; return m;
    }
    // The record is written before the news.
    if (m.newsTold && !m.recordAfter) {
      m.failed = "the news tells of the move but the record does not hold it";
      return m;
    }
  }
  return m;
}

// Brings the record to the journal's gold and bank. Stops on a file error.
void FinishRecord(const Journal& j, int fd, const std::string& file) {
  char bytes[kGoldAndBankBytes];
  PutLe32(bytes, j.goldAfter);
  PutLe32(bytes + 4, j.bankAfter);
  off_t at = static_cast<off_t>(j.record) * static_cast<off_t>(door::kPlayerRecordSize) +
             static_cast<off_t>(door::player_offsets::kGold);
  if (::pwrite(fd, bytes, sizeof bytes, at) != static_cast<ssize_t>(sizeof bytes) ||
      (::fsync(fd) != 0 && errno != EINVAL)) {
    ::close(fd);
    platform::IoError(platform::kDiskWriteError, file);
  }
}

// The name a journal is set aside under: the time it was found, with a
// number after it when that name is taken.
std::string SetAsideName(const std::string& path, int n) {
  platform::Clock& clock = platform::GetClock();
  platform::DosDate d = clock.Today();
  std::int64_t seconds =
      std::int64_t{clock.Ticks()} * 86400 / platform::kTicksPerDay;  // since midnight
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, ".%04d%02d%02d-%02d%02d%02d", d.year, d.month, d.day,
                static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60));
  std::string name = path + stamp;
  if (n > 0) name += "-" + std::to_string(n + 1);
  return name;
}

// Renames the journal for the sysop, never over another file. Returns the
// new name, or empty when it could not be renamed.
std::string SetAside() {
  std::string path = platform::MapDosPath(kJournalFileName);
  for (int n = 0; n < 100; ++n) {
    std::string to = SetAsideName(path, n);
    int r = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the exclusive rename: looked for first.
      struct stat st {};
      if (::lstat(to.c_str(), &st) == 0) continue;
      r = ::rename(path.c_str(), to.c_str());
    }
    if (r == 0) {
      SyncDirectoryOf(path);
      return to;
    }
    if (errno != EEXIST) break;
  }
  return {};
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A journal that failed a check (why): set aside and reported.
void SetAsideAndTell(std::string_view about, const std::string& why) {
  std::string to = SetAside();
  if (to.empty()) {
    door::LocalWriteLn(std::string(about) + " could not be set aside (" + why +
                       "); it is left as it is, unfinished.");
    return;
  }
  door::LocalWriteLn(std::string(about) + " was set aside, unfinished, as " + BaseName(to) + ": " +
                     why + ".");
}

// Reads the journal from its descriptor; false when it is larger than a
// journal can be, or cannot be read.
bool ReadJournal(int fd, std::string* text) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (text->size() + static_cast<std::size_t>(n) > kJournalMaxBytes) return false;
    text->append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string FormatJournal(const Journal& j) {
  std::string t;
  auto line = [&t](const std::string& text) {
    t += text;
    t += kLineEnd;
  };
  line(std::string(kJournalTitle));
  line("node " + std::to_string(j.node));
  line("record " + std::to_string(j.record) + " " + std::to_string(j.goldBefore) + " " +
       std::to_string(j.bankBefore) + " " + std::to_string(j.goldAfter) + " " +
       std::to_string(j.bankAfter));
  line("name " + Hex(j.name));
  if (j.hasPot) line("pot " + std::to_string(j.potBefore) + " " + std::to_string(j.potAfter));
  if (j.hasNews) line("news " + std::to_string(j.newsOffset) + " " + Hex(j.newsEntry));
  std::string check = "check ";
  door::AppendHex(check, Fnv1a(t), 8);
  line(check);
  return t;
}

bool JournalComplete(std::string_view text) {
  std::size_t checkAt = text.rfind("check ");
  if (checkAt == std::string_view::npos ||
      (checkAt > 0 && (checkAt < kLineEnd.size() ||
                       text.compare(checkAt - kLineEnd.size(), kLineEnd.size(), kLineEnd) != 0))) {
    return false;
  }
  std::string check = "check ";
  door::AppendHex(check, Fnv1a(text.substr(0, checkAt)), 8);
  return text.substr(checkAt) == check + std::string(kLineEnd);
}

bool ParseJournal(std::string_view text, Journal* j) {
  *j = Journal{};
  if (!JournalComplete(text)) return false;
  std::string_view body = text.substr(0, text.rfind("check "));
  bool title = false, older = false, record = false, name = false;
  while (!body.empty()) {
    std::size_t end = body.find(kLineEnd);
    if (end == std::string_view::npos) return false;
    std::string_view line = body.substr(0, end);
    body.remove_prefix(end + kLineEnd.size());
    if (!title) {
      older = line == kOlderJournalTitle;
      if (line != kJournalTitle && !older) return false;
      title = true;
      continue;
    }
    std::vector<std::string_view> w = Words(line);
    std::int64_t n = 0;
    std::string ignored;
    if (w.empty()) {
      return false;
    } else if (w[0] == "node" && w.size() == 2 && Number(w[1], &n) && n >= 0 && n <= INT32_MAX) {
      j->node = static_cast<int>(n);
    } else if (w[0] == "record" && w.size() == 6 && Number(w[1], &n) && n >= 0 && n <= UINT32_MAX &&
               Number32(w[2], &j->goldBefore) && Number32(w[3], &j->bankBefore) &&
               Number32(w[4], &j->goldAfter) && Number32(w[5], &j->bankAfter)) {
      j->record = static_cast<std::uint32_t>(n);
      record = true;
    } else if (!older && w[0] == "name" && w.size() == 2 && Unhex(w[1], &j->name) &&
               !j->name.empty()) {
      name = true;
    } else if (older && w[0] == "file" && w.size() == 2 && Unhex(w[1], &ignored)) {
      // The path an older door wrote; never opened.
    } else if (w[0] == "pot" && w.size() == 3 && Number32(w[1], &j->potBefore) &&
               Number32(w[2], &j->potAfter)) {
      j->hasPot = true;
    } else if (w[0] == "news" && w.size() == 3 && Number(w[1], &j->newsOffset) &&
               j->newsOffset >= 0 && Unhex(w[2], &j->newsEntry) && !j->newsEntry.empty()) {
      j->hasNews = true;
    } else {
      return false;
    }
  }
  return title && record && (name || older);
}

GoldMove::GoldMove() {
  if (int err = door::RereadPlayerRecord(&stored_)) {
    platform::IoError(err, door::PathAsTyped(door::doorState.playerPath.view()));
  }
  before_ = door::playerRecord;
}

void GoldMove::CommitWithPot(std::int32_t potBefore, std::int32_t potAfter) {
  Commit(potBefore, potAfter, {});
}

void GoldMove::CommitWithNews(std::string_view entry) {
  Commit(std::nullopt, 0, entry);
}

void GoldMove::Commit(std::optional<std::int32_t> potBefore, std::int32_t potAfter,
                      std::string_view entry) {
  const door::PlayerRecord& now = door::playerRecord;
  std::string potText = std::to_string(potAfter) + std::string(kLineEnd);
  if (now.gold() == stored_.gold() && now.bank() == stored_.bank()) {
    // No gold reaches or leaves the record (a theft that took nothing):
    // the pot, or the news, is all there is to write.
    if (potBefore) {
      if (int err = ReplaceFileContents(kPotFileName, potText))
        platform::IoError(err, kPotFileName);
    }
    if (!entry.empty()) {
      if (int err = AppendToFile(kNewsFileName, entry)) platform::IoError(err, kNewsFileName);
    }
    return;
  }

  Journal j;
  j.node = door::doorState.nodeNumber;
  j.name = std::string(stored_.name());
  j.record = door::dropInfo.recordNumber;
  j.goldBefore = stored_.gold();
  j.bankBefore = stored_.bank();
  j.goldAfter = now.gold();
  j.bankAfter = now.bank();
  j.hasPot = potBefore.has_value();
  j.potBefore = potBefore.value_or(0);
  j.potAfter = potAfter;
  j.hasNews = !entry.empty();
  j.newsOffset = j.hasNews ? NewsSize() : 0;
  j.newsEntry = std::string(entry);

  std::string refused;
  if (int err = WriteDurably(kJournalFileName, FormatJournal(j), &refused)) {
    if (!refused.empty()) {
      // A journal that is not the church's own sits in its place, left for
      // the sysop: nothing was written, and the step is dropped as when
      // the lock is not had.
      door::playerRecord = before_;
      throw SharedFilesBusy{0, 0, refused};
    }
    Fail(err, kJournalFileName, false);
  }
  if (int err = door::WritePlayerRecord())
    Fail(err, door::PathAsTyped(door::doorState.playerPath.view()), false);
  if (j.hasPot) {
    if (int err = ReplaceFileContents(kPotFileName, potText)) Fail(err, kPotFileName, true);
  }
  if (j.hasNews) {
    if (int err = AppendToFile(kNewsFileName, entry)) {
      // The prize is the caller's once the record has it: news that cannot
      // be told (the host's file missing, a full disk) stops the visit with
      // the prize kept, as a visit that won and then lost its line keeps it.
      RemoveJournal();
      platform::IoError(err, kNewsFileName);
    }
  }
  RemoveJournal();
}

void GoldMove::Fail(int error, std::string_view file, bool undoRecord) {
  // The report names the file that failed; a refusal noted for it (a link
  // not followed) is taken now, before the undoing writes forget it.
  std::string why = platform::TakeFileRefusal(platform::MapDosPath(file));
  door::PlayerRecord moved = door::playerRecord;
  door::playerRecord = before_;
  bool undone = !undoRecord || door::WritePlayerRecord() == platform::kDosOk;
  if (undone) {
    RemoveJournal();
  } else {
    // The record keeps the move and the journal stays: the next door to
    // take the lock finishes it, and the end of this visit must agree.
    door::playerRecord = moved;
  }
  TellCaller(undone ? kBooksNotWritten : kBooksLeftToFinish);
  CallerToldOfFiles();
  platform::IoError(error, file, why);
}

void FinishCutMove() {
  int jfd = -1;
  std::string refused;
  int err = OpenWorkingFile(kJournalFileName, WorkingFile::kJournal, O_RDONLY, &jfd, &refused);
  if (err == platform::kFileNotFound) return;
  if (err != platform::kDosOk) {
    // Left for the sysop, and told once in a run: every step of the visit
    // takes the lock and would find it again.
    static std::string told;
    std::string why = refused.empty() ? std::string(kJournalFileName) + " could not be read (" +
                                            platform::DosErrorText(err) + ")"
                                      : refused;
    if (why != told) {
      told = why;
      door::LocalWriteLn(why +
                         ": it is left as it is; moves of gold are dropped while it is there.");
    }
    return;
  }
  std::string text;
  bool read = ReadJournal(jfd, &text);
  ::close(jfd);
  if (read && !JournalComplete(text)) {
    // Cut short while it was written: nothing else had been written yet.
    RemoveJournal();
    return;
  }
  Journal j;
  if (!read || !ParseJournal(text, &j)) {
    SetAsideAndTell(kJournalFileName, "it is not a journal of this door's");
    return;
  }
  const std::string who = "A move of gold cut short on node " + std::to_string(j.node);
  if (j.name.empty()) {
    SetAsideAndTell(who, "its journal, an older door's, does not name the caller");
    return;
  }

  const std::string file = platform::MapDosPath(door::doorState.playerPath.view());
  int fd = -1;
  if (int e = platform::OpenRegularFile(file, O_RDWR, 0, &fd)) {
    platform::IoError(e, door::PathAsTyped(door::doorState.playerPath.view()));
  }
  MoveState m = CheckAgainstFiles(j, fd);
  if (!m.failed.empty()) {
    ::close(fd);
    SetAsideAndTell(who, m.failed);
    return;
  }
  if (!m.recordAfter) FinishRecord(j, fd, file);
  ::close(fd);
  if (j.hasPot && !m.potAfter) WritePot(j.potAfter);
  if (j.hasNews && !m.newsTold) {
    if (int e = AppendToFile(kNewsFileName, j.newsEntry)) platform::IoError(e, kNewsFileName);
  }
  RemoveJournal();
  door::LocalWriteLn(who + " was finished.");
}

}  // namespace church
