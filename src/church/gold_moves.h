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
// A journal is data found in a shared directory, never an instruction. It
// names no file: the record it speaks of is in the PLAYER.DAT this door
// was started with. It is used only when it is the church's own
// (OpenWorkingFile); one that is not is left as it is for the sysop and
// reported, and a move that would need the journal meanwhile is dropped
// like a step the lock was not had for. Before a byte is written, what it
// says is checked against the files: the record is in PLAYER.DAT and holds
// the journal's caller, with the gold and bank the move began or ended
// with; the move is one a door makes (gold only changes hands, or the
// orc's prize is paid with its news); the pot holds its balance before or
// after; the news entry's place
// lies within the news, and the entry is there only where the move would
// have put it; and the files stand at a point the move's order of writes
// can reach. A journal that fails is set aside, renamed
// MCHURCH.JNL.<YYYYMMDD-HHMMSS> for the sysop, and reported; nothing it
// describes is written. Recovery reads every offset and length from the
// files as data: it never stops the visit for what a journal or the news
// holds.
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

// What a victory over the orc pays.
inline constexpr std::int32_t ORC_BONUS = 1000000;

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
// removed; nothing when there is none. One that is not the church's own is
// left and reported (once in a run), one that fails a check set aside and
// reported, on the local screen and in the node log. The shared lock must
// be held (SharedFilesLock calls this as it takes the lock). Stops with
// the I/O error report only when a file cannot be written, or PLAYER.DAT
// not opened.
void FinishCutMove();

// What the journal holds, for the door that finishes it and for tests.
struct Journal {
  int node = 0;
  std::string name;  // the caller's name, as the record holds it
  std::uint32_t record = 0;
  std::int32_t goldBefore = 0, bankBefore = 0, goldAfter = 0, bankAfter = 0;
  bool hasPot = false;
  std::int32_t potBefore = 0, potAfter = 0;
  bool hasNews = false;
  std::int64_t newsOffset = 0;  // the news file's size when the move began
  std::string newsEntry;
};
std::string FormatJournal(const Journal& j);
// True when the text ends in its check line and the line is right: the
// journal was written to its end and has not been changed since.
bool JournalComplete(std::string_view text);
// False for a journal cut short or damaged, or one not in this form.
bool ParseJournal(std::string_view text, Journal* j);

}  // namespace church
