#include "church/gold_moves.h"

#include <fcntl.h>
#include <stdlib.h>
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
#include "door/output.h"
#include "platform/dos_files.h"

namespace church {

namespace {

constexpr std::string_view kJournalTitle = "MCHURCH.JNL 1";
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

// PLAYER.DAT as an absolute path of this system, so that the door that
// finishes a move finds it whatever its own directory.
std::string AbsolutePlayerFile() {
  std::string path = platform::MapDosPath(door::doorState.playerPath.view());
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    path = real;
    std::free(real);
  } else if (!path.empty() && path[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  }
  return path;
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
std::int32_t GetLe32(const char* at) {
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i)
    u |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(at[i])) << (8 * i);
  return static_cast<std::int32_t>(u);
}

enum class RecordState { kBefore, kAfter, kChangedSince };

// Brings the journal's record to its new gold and bank where it still has
// the old ones. Stops on a file error.
RecordState FinishRecord(const Journal& j) {
  int fd = -1;
  std::string file = j.playerFile;
  int err = platform::OpenRegularFile(file, O_RDWR, 0, &fd);
  if (err == platform::kFileNotFound || err == platform::kPathNotFound) {
    // Another machine sharing the game directory may have it mounted
    // elsewhere: this door's own PLAYER.DAT is the same file.
    std::string own = platform::MapDosPath(door::doorState.playerPath.view());
    if (!own.empty() && own != file) {
      file = own;
      err = platform::OpenRegularFile(file, O_RDWR, 0, &fd);
    }
  }
  if (err != platform::kDosOk) platform::IoError(err, file);
  off_t at = static_cast<off_t>(j.record) * static_cast<off_t>(door::kPlayerRecordSize) +
             static_cast<off_t>(door::player_offsets::kGold);
  char bytes[kGoldAndBankBytes];
  ssize_t got = ::pread(fd, bytes, sizeof bytes, at);
  if (got != static_cast<ssize_t>(sizeof bytes)) {
    ::close(fd);
    platform::IoError(platform::kDiskReadError, file);
  }
  std::int32_t gold = GetLe32(bytes), bank = GetLe32(bytes + 4);
  RecordState state = RecordState::kChangedSince;
  if (gold == j.goldAfter && bank == j.bankAfter) {
    state = RecordState::kAfter;
  } else if (gold == j.goldBefore && bank == j.bankBefore) {
    state = RecordState::kBefore;
    PutLe32(bytes, j.goldAfter);
    PutLe32(bytes + 4, j.bankAfter);
    if (::pwrite(fd, bytes, sizeof bytes, at) != static_cast<ssize_t>(sizeof bytes) ||
        (::fsync(fd) != 0 && errno != EINVAL)) {
      ::close(fd);
      platform::IoError(platform::kDiskWriteError, file);
    }
  }
  ::close(fd);
  return state;
}

// True when the news holds the entry as a whole, at the journal's mark or
// on a line that begins after it.
bool NewsHolds(const Journal& j) {
  platform::DosFile f;
  if (int err = f.Open(kNewsFileName, platform::DosFile::Mode::kRead)) {
    platform::IoError(err, kNewsFileName);
  }
  std::int64_t size = 0;
  (void)f.Size(&size);
  std::int64_t from = j.newsOffset <= size ? j.newsOffset : 0;  // a news file begun anew
  std::string region(static_cast<std::size_t>(std::min<std::int64_t>(
                         size - from, static_cast<std::int64_t>(kNewsSearchBytes))),
                     '\0');
  std::size_t got = 0;
  if (f.Seek(from) != platform::kDosOk || f.Read(region.data(), region.size(), &got) != 0) {
    platform::IoError(platform::kDiskReadError, kNewsFileName);
  }
  region.resize(got);
  for (std::size_t at = region.find(j.newsEntry); at != std::string::npos;
       at = region.find(j.newsEntry, at + 1)) {
    if (at == 0 || region.compare(at - 2, 2, kLineEnd) == 0) return true;
  }
  return false;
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
  line("file " + Hex(j.playerFile));
  if (j.hasPot) line("pot " + std::to_string(j.potBefore) + " " + std::to_string(j.potAfter));
  if (j.hasNews) line("news " + std::to_string(j.newsOffset) + " " + Hex(j.newsEntry));
  char check[16];
  std::snprintf(check, sizeof check, "%08x", Fnv1a(t));
  line("check " + std::string(check));
  return t;
}

bool ParseJournal(std::string_view text, Journal* j) {
  *j = Journal{};
  std::size_t checkAt = text.rfind("check ");
  if (checkAt == std::string_view::npos ||
      (checkAt > 0 && text.compare(checkAt - 2, 2, kLineEnd) != 0)) {
    return false;
  }
  char check[16];
  std::snprintf(check, sizeof check, "%08x", Fnv1a(text.substr(0, checkAt)));
  if (text.substr(checkAt) != "check " + std::string(check) + std::string(kLineEnd)) return false;

  std::string_view body = text.substr(0, checkAt);
  bool title = false, record = false, file = false;
  while (!body.empty()) {
    std::size_t end = body.find(kLineEnd);
    if (end == std::string_view::npos) return false;
    std::string_view line = body.substr(0, end);
    body.remove_prefix(end + 2);
    if (!title) {
      if (line != kJournalTitle) return false;
      title = true;
      continue;
    }
    std::vector<std::string_view> w = Words(line);
    std::int64_t n = 0;
    if (w[0] == "node" && w.size() == 2 && Number(w[1], &n)) {
      j->node = static_cast<int>(n);
    } else if (w[0] == "record" && w.size() == 6 && Number(w[1], &n) && n >= 0 &&
               Number32(w[2], &j->goldBefore) && Number32(w[3], &j->bankBefore) &&
               Number32(w[4], &j->goldAfter) && Number32(w[5], &j->bankAfter)) {
      j->record = static_cast<std::uint32_t>(n);
      record = true;
    } else if (w[0] == "file" && w.size() == 2 && Unhex(w[1], &j->playerFile) &&
               !j->playerFile.empty()) {
      file = true;
    } else if (w[0] == "pot" && w.size() == 3 && Number32(w[1], &j->potBefore) &&
               Number32(w[2], &j->potAfter)) {
      j->hasPot = true;
    } else if (w[0] == "news" && w.size() == 3 && Number(w[1], &j->newsOffset) &&
               Unhex(w[2], &j->newsEntry) && !j->newsEntry.empty()) {
      j->hasNews = true;
    } else {
      return false;
    }
  }
  return title && record && file;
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
  j.playerFile = AbsolutePlayerFile();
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

  if (int err = WriteDurably(kJournalFileName, FormatJournal(j))) {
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
  std::string text;
  int err = platform::ReadWholeFile(kJournalFileName, &text, kJournalMaxBytes);
  if (err == platform::kFileNotFound) return;
  if (err != platform::kDosOk) platform::IoError(err, kJournalFileName);
  Journal j;
  if (!ParseJournal(text, &j)) {
    // Cut short while it was written: nothing else had been written yet.
    RemoveJournal();
    return;
  }
  RecordState record = FinishRecord(j);
  if (record != RecordState::kChangedSince) {
    if (j.hasPot && ReadPot() == j.potBefore) WritePot(j.potAfter);
    if (j.hasNews && !NewsHolds(j)) {
      if (int e = AppendToFile(kNewsFileName, j.newsEntry)) platform::IoError(e, kNewsFileName);
    }
  }
  RemoveJournal();
  std::string who = "node " + std::to_string(j.node);
  door::LocalWriteLn(record == RecordState::kChangedSince
                         ? "A move of gold cut short on " + who +
                               " was dropped: its player's record has changed since."
                         : "A move of gold cut short on " + who + " was finished.");
}

}  // namespace church
