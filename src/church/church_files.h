// The church's own files in the current directory (the date scratch file,
// the daily visitor ledger and the poor pot) and its entries in the host
// game's daily news. Every failure stops the program with the runtime's I/O
// error report for the file; a rewrite replaces the file in one step.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace church {

inline constexpr std::string_view kDateFileName = "DDD.DAT";
inline constexpr std::string_view kLedgerFileName = "MCHURCH.DAT";
inline constexpr std::string_view kPotFileName = "MRKPOOR.POT";
inline constexpr std::string_view kNewsFileName = "LOGNOW.TXT";

// What a new day puts into a pot found empty.
inline constexpr std::int32_t POT_REFILL = 10000;

// Line written under every news entry (55 characters).
inline constexpr std::string_view NEWS_SEPARATOR =
    "`.                                `2-`0=`2-`0=`2-`0=`2-";

// The first number of a text file's contents: blanks, tabs and line ends
// are skipped, then an optional sign and decimal digits up to the next
// blank or line end (Ctrl-Z ends the file). Nothing left gives 0. Returns
// false for anything that is not such a number, one too large for 32 bits
// included.
bool ParseFileNumber(std::string_view contents, std::int32_t* value);

// The date as one number: the decimal digits of year, month, day and
// weekday written one after the other (7 March 1995, a Tuesday, gives
// 1995372).
std::int32_t DateStampFor(int year, int month, int day, int weekday);

// Today's stamp, made by way of the scratch file DDD.DAT: written, read
// back and deleted, under the shared lock.
std::int32_t MakeDateStamp();

// The poor pot's balance (the file must exist).
std::int32_t ReadPot();
// Rewrites the pot with the balance and CR LF.
void WritePot(std::int32_t balance);
// The new day's refill: "10000", with no line end.
void RefillPot();

// The most each of the church's files is read to: a file larger than its
// bound (or a FIFO or device in its place) stops the program with the I/O
// error report naming it.
inline constexpr std::size_t kPotMaxBytes = 4096;
inline constexpr std::size_t kLedgerMaxBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kDateFileMaxBytes = 4096;

// The stamp on the ledger's first line (the file must exist; empty reads 0).
std::int32_t ReadLedgerStamp();
// Starts a new day's ledger: the stamp and CR LF, nothing else.
void StartLedger(std::int32_t stamp);
// A name as the ledger holds it, one line with no control character in
// it, so that no name can end the file early, break its line or hide the
// names after it; and one form for one name only:
// - a control character (0 to 31, and 127) is a caret and the character 64
//   places on ("^Z" for Ctrl-Z, "^M" for CR, "^?" for DEL), except Ctrl-^,
//   which is "^^6";
// - a literal caret is "^^" where the next character of the name is one a
//   control's form puts after its caret ('?' to '_', the caret among them)
//   or a control character; anywhere else (before any other character, at
//   the end) it is "^" as it is;
// - every other byte is as it is.
// Read from the left, a form gives its name back: a caret followed by a
// character outside '?' to '_' (or by nothing) is a literal caret; by one
// of them other than the caret, a control character; by a second caret, a
// literal caret when the third character is one of them, and Ctrl-^ when
// it is the '6' of its form. So two names never share a line.
//
// Ledgers written before the caret was escaped read the same for every
// name whose form was its own then: a name without control characters in
// which no caret stands before '?' to '_' is still written as it is, and a
// control character other than Ctrl-^ is still written as it was. What
// changed are the forms of names that had to share theirs with another
// name: one with a literal caret before '?' to '_' or before a control
// character (the line "^ZDan" was both "^ZDan" and Ctrl-Z "Dan"; it is now
// Ctrl-Z "Dan" only), and one with Ctrl-^. Such a name finds no line
// written for it before the change, so on the day of the change it may be
// let in once more.
std::string LedgerName(std::string_view name);
// True when some line of the ledger, its stamp line included, equals the
// name's ledger form exactly (each line cut to 255 characters first).
bool LedgerHasName(std::string_view name);
// Adds the name's ledger form and CR LF at the end of the ledger.
void AddToLedger(std::string_view name);

// The bytes of a news entry: each line, cut to 255 characters, followed by
// CR LF.
std::string NewsEntry(std::initializer_list<std::string_view> lines);
// Appends one entry to LOGNOW.TXT (which must exist), in one write.
void AppendNewsLines(std::initializer_list<std::string_view> lines);

}  // namespace church
