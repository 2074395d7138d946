// Moves of gold between the caller and the poor pot (a gift, a theft, a
// candle, the priest's help), and the orc's prize: each is one step under
// the shared lock that changes the caller's record in PLAYER.DAT together
// with the pot (or, for the prize, the news), or changes neither.
//
// The step: a short journal, MCHURCH.JNL beside the church's files, says
// what the files will hold and is flushed to the disk first; then the
// record is written in place, as the end of the visit writes it; then the
// pot is rewritten (or the news entry appended); then the journal goes. A
// door killed on the way leaves the journal behind, and the next door to
// take the lock (SharedFilesLock) finishes the move from it before it does
// anything else, so the move is whole either way. A journal cut short while
// it was being written (its check line missing or wrong) means nothing
// else was written yet; it is removed.
//
// A write that fails puts back what was already written (the record, in
// place, which needs no new room on the disk), removes the journal, tells
// the caller, and stops with the runtime's I/O error report for the file.
// The one exception is the prize's news: once the record holds the prize,
// news that cannot be written stops the visit with the prize kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "door/player_record.h"

namespace church {

inline constexpr std::string_view kJournalFileName = "MCHURCH.JNL";

class GoldMove {
 public:
  // Begins a move; the shared lock must be held. The caller's record is
  // read as PLAYER.DAT holds it now (gold and bank changed there meanwhile
  // are taken into the record in memory, door::RereadPlayerRecord), and the
  // record in memory is kept as it is, to be put back if the move fails.
  GoldMove();

  // Ends a move between the caller and the pot: the record as it now is in
  // memory and the pot's new balance potAfter (it held potBefore) reach
  // their files together.
  void CommitWithPot(std::int32_t potBefore, std::int32_t potAfter);
  // Ends the orc's prize: the record as it now is in memory and the news
  // entry (whole lines, each with its CR LF) reach their files together.
  void CommitWithNews(std::string_view entry);

 private:
  void Commit(std::optional<std::int32_t> potBefore, std::int32_t potAfter, std::string_view entry);
  [[noreturn]] void Fail(int error, std::string_view file, bool undoRecord);

  door::PlayerRecord stored_;  // the record as the file held it at the start
  door::PlayerRecord before_;  // the record in memory at the start
};

// What a journal left by a killed door says, carried out, and the journal
// removed; nothing when there is none. The shared lock must be held
// (SharedFilesLock calls this as it takes the lock). Stops with the I/O
// error report when a file cannot be written.
void FinishCutMove();

// What the journal holds, for the door that finishes it and for tests.
struct Journal {
  int node = 0;
  std::string playerFile;  // PLAYER.DAT as a path of this system
  std::uint32_t record = 0;
  std::int32_t goldBefore = 0, bankBefore = 0, goldAfter = 0, bankAfter = 0;
  bool hasPot = false;
  std::int32_t potBefore = 0, potAfter = 0;
  bool hasNews = false;
  std::int64_t newsOffset = 0;  // the news file's size when the move began
  std::string newsEntry;
};
std::string FormatJournal(const Journal& j);
// False for a journal cut short or damaged.
bool ParseJournal(std::string_view text, Journal* j);

}  // namespace church
