#include "church/church_files.h"

#include <string>

#include "church/shared_files.h"
#include "platform/clock.h"
#include "platform/dos_files.h"
#include "platform/short_string.h"

namespace church {

namespace {

constexpr char kCtrlZ = 0x1A;
constexpr std::string_view kLineEnd = "\r\n";

bool IsBlankOrLineEnd(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string ReadOrStop(std::string_view name, std::size_t maxBytes) {
  std::string contents;
  if (int err = platform::ReadWholeFile(name, &contents, maxBytes)) platform::IoError(err, name);
  return contents;
}

std::int32_t ReadNumberOrStop(std::string_view name, std::size_t maxBytes) {
  std::int32_t value = 0;
  if (!ParseFileNumber(ReadOrStop(name, maxBytes), &value)) {
    platform::IoError(platform::kInvalidNumber, name);
  }
  return value;
}

void ReplaceOrStop(std::string_view name, std::string_view contents) {
  if (int err = ReplaceFileContents(name, contents)) platform::IoError(err, name);
}

void AppendOrStop(std::string_view name, std::string_view contents) {
  if (int err = AppendToFile(name, contents)) platform::IoError(err, name);
}

}  // namespace

// Reads the first blank-delimited token before any Ctrl-Z and ignores what follows, so a ledger
// yields its stamp although names come after it. Blank contents count as 0 and succeed; on failure
// *value is left as it was.
bool ParseFileNumber(std::string_view contents, std::int32_t* value) {
  std::size_t i = 0;
  std::size_t end = contents.find(kCtrlZ);
  if (end == std::string_view::npos) end = contents.size();
  while (i < end && IsBlankOrLineEnd(contents[i])) ++i;
  std::size_t tokenEnd = i;
  while (tokenEnd < end && !IsBlankOrLineEnd(contents[tokenEnd])) ++tokenEnd;
  std::string_view token = contents.substr(i, tokenEnd - i);
  if (token.empty()) {
    *value = 0;
    return true;
  }
  bool negative = false;
  if (token[0] == '+' || token[0] == '-') {
    negative = token[0] == '-';
    token.remove_prefix(1);
  }
  if (token.empty()) return false;
  // Accumulate the magnitude in 64 bits; -2147483648 is the one value whose
  // magnitude does not fit the positive side.
  std::int64_t magnitude = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    // Checked after each digit, so the 64-bit magnitude cannot overflow however long the token is.
    // 2147483648 passes here because "-2147483648" is valid; without the minus sign it is refused
    // below.
    if (magnitude > std::int64_t{2147483648}) return false;
  }
  std::int64_t v = negative ? -magnitude : magnitude;
  if (v > std::int64_t{2147483647}) return false;
  *value = static_cast<std::int32_t>(v);
  return true;
}

// Joins the parts without zero padding: 2023, 1, 11, 3 gives 20231113. The stamp serves to tell
// whether the day changed, not to order dates.
std::int32_t DateStampFor(int year, int month, int day, int weekday) {
  std::string digits =
      std::to_string(year) + std::to_string(month) + std::to_string(day) + std::to_string(weekday);
  std::int32_t stamp = 0;
  ParseFileNumber(digits, &stamp);
  return stamp;
}

// The stamp makes a round trip through a scratch file of fixed name, so the lock must cover it
// from creation to deletion.
std::int32_t MakeDateStamp() {
  SharedFilesLock lock;
  platform::DosDate today = platform::GetClock().Today();
  std::string line = std::to_string(today.year) + std::to_string(today.month) +
                     std::to_string(today.day) + std::to_string(today.weekday) +
                     std::string(kLineEnd);
  {
    platform::DosFile f;
    if (int err = f.Open(kDateFileName, platform::DosFile::Mode::kCreate)) {
      platform::IoError(err, kDateFileName);
    }
    // The scratch file lives only within this step: one that was made but
    // could not be written (a full disk) goes before the stop.
    int err = f.Write(line);
    // Close runs even after a failed write, and the write's error takes precedence over the
    // close's.
    if (int closeErr = f.Close(); err == platform::kDosOk) err = closeErr;
    if (err != platform::kDosOk) {
      (void)platform::DeleteDosFile(kDateFileName);
      platform::IoError(err, kDateFileName);
    }
  }
  std::string contents = ReadOrStop(kDateFileName, kDateFileMaxBytes);
  std::int32_t stamp = 0;
  // The result is kept until the scratch file is deleted, so an invalid number does not leave it
  // behind.
  bool ok = ParseFileNumber(contents, &stamp);
  if (int err = platform::DeleteDosFile(kDateFileName)) platform::IoError(err, kDateFileName);
  if (!ok) platform::IoError(platform::kInvalidNumber, kDateFileName);
  return stamp;
}

// An empty pot file reads as 0, which DailyCheck treats as due for a refill.
std::int32_t ReadPot() {
  SharedFilesLock lock;
  return ReadNumberOrStop(kPotFileName, kPotMaxBytes);
}

void WritePot(std::int32_t balance) {
  SharedFilesLock lock;
  ReplaceOrStop(kPotFileName, std::to_string(balance) + std::string(kLineEnd));
}

void RefillPot() {
  SharedFilesLock lock;
  // Written without a line end, unlike WritePot; the parser accepts both forms.
  ReplaceOrStop(kPotFileName, std::to_string(POT_REFILL));
}

std::int32_t ReadLedgerStamp() {
  SharedFilesLock lock;
  return ReadNumberOrStop(kLedgerFileName, kLedgerMaxBytes);
}

// Replaces the whole ledger, so the previous day's names go and those callers may enter again.
void StartLedger(std::int32_t stamp) {
  SharedFilesLock lock;
  ReplaceOrStop(kLedgerFileName, std::to_string(stamp) + std::string(kLineEnd));
}

namespace {

constexpr char kCaret = '^';
constexpr char kDel = 0x7F;
constexpr char kCtrlCaret = 0x1E;
// Ctrl-^'s form: its plain form, a caret and a caret, is a literal caret's.
constexpr std::string_view kCtrlCaretForm = "^^6";

bool IsControl(char c) {
  return static_cast<std::uint8_t>(c) < 0x20 || c == kDel;
}
// The characters a control character's form puts after its caret: '?' (for
// DEL) to '_' (for 1Fh), the caret itself among them (for Ctrl-^).
bool FollowsACaretInAForm(char c) {
  return c >= '?' && c <= '_';
}

}  // namespace

std::string LedgerName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == kCtrlCaret) {
      out += kCtrlCaretForm;
    } else if (IsControl(c)) {
      out += kCaret;
      out += static_cast<char>(static_cast<std::uint8_t>(c) ^ 0x40);
    } else if (c == kCaret) {
      // A literal caret is doubled only where it would read as a form's
      // caret: before a character a form puts after its caret, or before a
      // control character (whose form begins with a caret).
      const bool looksLikeAForm =
          i + 1 < name.size() && (IsControl(name[i + 1]) || FollowsACaretInAForm(name[i + 1]));
      out += kCaret;
      if (looksLikeAForm) out += kCaret;
    } else {
      out += c;
    }
  }
  return out;
}

bool LedgerHasName(std::string_view name) {
  SharedFilesLock lock;
  // The name is converted just as AddToLedger does it; otherwise one with control characters would
  // never match its own line.
  const std::string listed = LedgerName(name);
  std::string contents = ReadOrStop(kLedgerFileName, kLedgerMaxBytes);
  std::string_view rest(contents);
  if (auto z = rest.find(kCtrlZ); z != std::string_view::npos) rest = rest.substr(0, z);
  // A line ends at CR LF, a lone CR or a lone LF; a last line without an
  // end counts, an end at the very end of the file starts no new line.
  while (!rest.empty()) {
    std::size_t end = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, end);
    if (platform::String255(line).view() == listed) return true;
    if (end == std::string_view::npos) break;
    std::size_t next = end + 1;
    if (rest[end] == '\r' && next < rest.size() && rest[next] == '\n') ++next;
    rest.remove_prefix(next);
  }
  return false;
}

void AddToLedger(std::string_view name) {
  SharedFilesLock lock;
  AppendOrStop(kLedgerFileName, LedgerName(name) + std::string(kLineEnd));
}

std::string NewsEntry(std::initializer_list<std::string_view> lines) {
  std::string entry;
  for (std::string_view line : lines) {
    // The line goes through String255 before its CR LF is added, so the length limit cannot cost
    // it the line end.
    entry += platform::String255(line).view();
    entry += kLineEnd;
  }
  return entry;
}

void AppendNewsLines(std::initializer_list<std::string_view> lines) {
  AppendOrStop(kNewsFileName, NewsEntry(lines));
}

}  // namespace church
