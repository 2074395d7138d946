#include "line/terminal_probe.h"

#include <algorithm>

namespace line {

namespace {

constexpr char kEsc = 0x1B;
// The cursor position request, and the character the cursor's move is
// measured by: U+00E9, C3h A9h in UTF-8, two printable glyphs in code page
// 437 (and no byte of 80h-9Fh, which an eight-bit terminal might act on).
constexpr std::string_view kRequest = "\x1b[6n";
constexpr std::string_view kProbeCharacter = "\xC3\xA9";
// A row or column of an answer has at most this many digits, and an
// answer (garbled or not) at most this many parameter bytes.
constexpr std::size_t kMaxDigits = 4;
constexpr std::size_t kMaxParameters = 12;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The printable part of a type as the client gave it, for the log.
std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return out;
}

}  // namespace

TypeSays ClassifyTerminalType(std::string_view name) {
  std::string n = Upper(name);
  // MUD clients end their cycle with "MTTS <bits>": 4 is UTF-8.
  if (n.rfind("MTTS ", 0) == 0) {
    long bits = 0;
    std::size_t i = 5;
    for (; i < n.size() && i < 12 && n[i] >= '0' && n[i] <= '9'; ++i)
      bits = bits * 10 + (n[i] - '0');
    if (i == 5 || i != n.size()) return TypeSays::kNothing;
    return (bits & 4) ? TypeSays::kUtf8 : TypeSays::kNothing;
  }
  if (n.find("UTF-8") != std::string::npos || n.find("UTF8") != std::string::npos) {
    return TypeSays::kUtf8;
  }
  // The types only PC-glyph BBS terminals give. A plain "ANSI" says
  // nothing of the characters (a UTF-8 terminal run as TERM=ansi gives it):
  // the probe settles that one.
  static constexpr std::string_view kPcTypes[] = {"ANSI-BBS", "PCANSI", "SYNCTERM", "CP437"};
  for (std::string_view t : kPcTypes) {
    if (n == t) return TypeSays::kCp437;
  }
  if (n.find("CP437") != std::string::npos || n.find("IBM437") != std::string::npos) {
    return TypeSays::kCp437;
  }
  return TypeSays::kNothing;
}

std::int64_t TerminalProbe::Patience(std::int64_t roundTripMs) {
  return std::min(kBoundMs, std::max(kMinPatienceMs, 2 * roundTripMs + kSlackMs));
}

std::int64_t TerminalProbe::HoldMs() const {
  if (roundTrip_ < 0) return kMinHoldMs;
  return std::clamp(roundTrip_ + kMinHoldMs, kMinHoldMs, kMaxHoldMs);
}

void TerminalProbe::Start(const Setting& setting, std::int64_t nowMs) {
  *this = TerminalProbe();
  setting_ = setting;
  startedAt_ = nowMs;
  if (!setting.telnet && !setting.automatic) {
    Choose(setting.utf8, "the line's setting", nowMs);
    return;
  }
  phase_ = Phase::kWaiting;
  typesDone_ = !setting.telnet;
  typesLastAt_ = nowMs;
  if (setting.automatic && !setting.plainText) SendProbe(nowMs);
  Settle(nowMs);
}

void TerminalProbe::Sample(std::int64_t ms) {
  ms = std::max<std::int64_t>(0, ms);
  if (roundTrip_ < 0) roundTrip_ = ms;
  slowest_ = std::max(slowest_, ms);
}

void TerminalProbe::TelnetAnswered(std::int64_t nowMs) {
  if (telnetAnswered_ || phase_ == Phase::kIdle) return;
  telnetAnswered_ = true;
  Sample(nowMs - startedAt_);
  typesLastAt_ = nowMs;  // a client that agreed is asked for its first type now
}

void TerminalProbe::TerminalTypes(const std::vector<std::string>& names, bool complete,
                                  std::int64_t nowMs) {
  if (phase_ != Phase::kWaiting || typesDone_) return;
  if (names.size() > typesSeen_ || (complete && typesSeen_ > 0)) {
    // Each type answers the request sent when the one before it came, and
    // so does the repeated one that ends the cycle.
    Sample(nowMs - typesLastAt_);
    typesLastAt_ = nowMs;
    typesSeen_ = names.size();
  }
  if (setting_.automatic) {
    for (const std::string& name : names) {
      TypeSays says = ClassifyTerminalType(name);
      if (says != TypeSays::kNothing) {
        Choose(says == TypeSays::kUtf8, "terminal type " + Printable(name), nowMs);
        return;
      }
    }
  }
  if (complete) typesDone_ = true;
  Settle(nowMs);
}

void TerminalProbe::SendProbe(std::int64_t nowMs) {
  probed_ = true;
  probeDone_ = false;
  probeSentAt_ = nowMs;
  out_ += kRequest;
  out_ += kProbeCharacter;
  out_ += kRequest;
}

std::int64_t TerminalProbe::TypesDeadline() const {
  if (slowest_ < 0) return startedAt_ + kBoundMs;
  return typesLastAt_ + Patience(slowest_);
}

std::int64_t TerminalProbe::ProbeDeadline() const {
  if (answers_ > 0) return firstAnswerAt_ + Patience(slowest_);
  if (slowest_ < 0) return startedAt_ + kBoundMs;
  return probeSentAt_ + Patience(slowest_);
}

void TerminalProbe::Settle(std::int64_t nowMs) {
  if (phase_ != Phase::kWaiting) return;
  const bool overdue = nowMs >= startedAt_ + kBoundMs;
  if (!typesDone_ && (overdue || nowMs >= TypesDeadline())) typesDone_ = true;
  if (!probeDone_ && (overdue || nowMs >= ProbeDeadline())) probeDone_ = true;
  if (!typesDone_ || !probeDone_) return;
  if (!setting_.automatic) {
    Choose(setting_.utf8, "the line's setting", nowMs);
  } else if (!probed_) {
    Choose(false, "plain text, not probed", nowMs);
  } else if (answers_ < 2) {
    // The wait as it was set (the line's patience or the bound), not as the
    // clock was read when it ran out.
    const std::int64_t waited = std::min(ProbeDeadline(), startedAt_ + kBoundMs) - probeSentAt_;
    byProbeTimeout_ = true;
    Choose(false,
           answers_ == 0 ? "probe: no answer in " + std::to_string(waited) + " ms"
                         : "probe: one answer only",
           nowMs);
  } else {
    bool utf8 = false;
    std::string reason;
    Verdict(utf8, reason);
    Choose(utf8, reason, nowMs);
  }
}

bool TerminalProbe::Verdict(bool& utf8, std::string& reason) const {
  int moved = column_[1] - column_[0];
  bool garbled = row_[0] < 0 || row_[1] < 0 || column_[0] < 0 || column_[1] < 0;
  utf8 = false;
  if (garbled || row_[1] != row_[0] || moved < 1 || moved > 3) {
    reason = "probe: the answers made no sense";
    return false;
  }
  utf8 = moved == 1;
  reason = moved == 1 ? "probe: the cursor moved 1 column"
                      : "probe: the cursor moved " + std::to_string(moved) + " columns";
  return true;
}

void TerminalProbe::Choose(bool utf8, std::string reason, std::int64_t nowMs) {
  utf8_ = utf8;
  reason_ = std::move(reason);
  chosenAt_ = nowMs;
  if (probed_) {
    Erase();
    phase_ = Phase::kChosen;
    lateUntil_ = nowMs + kLateMs;
  } else {
    ReleaseHeld();
    phase_ = Phase::kIdle;
  }
}

void TerminalProbe::Erase() {
  if (answers_ > 0 && row_[0] >= 1 && row_[0] <= 255 && column_[0] >= 1 && column_[0] <= 255) {
    out_ += "\x1b[" + std::to_string(row_[0]) + ";" + std::to_string(column_[0]) + "H\x1b[K";
  } else {
    out_ += utf8_ ? "\b \b" : "\b\b  \b\b";
  }
}

void TerminalProbe::Answer(int row, int column, std::int64_t nowMs) {
  ++answersSeen_;
  if (phase_ == Phase::kIdle || !probed_ || answers_ >= 2) return;  // one too many
  if (answers_ == 0) {
    firstAnswerAt_ = nowMs;
    Sample(nowMs - probeSentAt_);
  }
  row_[answers_] = row;
  column_[answers_] = column;
  ++answers_;
  if (answers_ < 2) return;
  if (phase_ == Phase::kWaiting) {
    probeDone_ = true;
    Settle(nowMs);
    return;
  }
  // Late, after a choice made without them: answers that make sense correct
  // it (the line switches before anything more is sent).
  bool utf8 = false;
  std::string reason;
  if (byProbeTimeout_ && corrections_ == 0 && Verdict(utf8, reason)) {
    byProbeTimeout_ = false;
    utf8_ = utf8;
    reason_ = reason + ", late";
    ++corrections_;
    correctedAt_ = nowMs;
  }
}

void TerminalProbe::Keep(std::uint8_t byte) {
  if (kept_.size() < kKeepLimit) kept_ += static_cast<char>(byte);
}

void TerminalProbe::ReleaseHeld() {
  for (char c : held_) Keep(static_cast<std::uint8_t>(c));
  held_.clear();
}

void TerminalProbe::Feed(std::uint8_t byte, std::int64_t nowMs) {
  if (phase_ == Phase::kIdle) {
    Keep(byte);
    return;
  }
  if (held_.empty()) {
    if (byte == kEsc) {
      held_ += kEsc;
      heldAt_ = nowMs;
    } else {
      Keep(byte);
    }
    return;
  }
  // held_ is ESC, or ESC [ and parameter bytes (digits and ';'): what a
  // cursor position answer starts with. An R ends it: ESC [ row ; col R is
  // an answer, any other parameters a garbled one.
  bool parameter = (byte >= '0' && byte <= '9') || byte == ';';
  bool fits = false;
  if (held_.size() == 1) {
    fits = byte == '[';
  } else if (byte == 'R') {
    std::string_view p = std::string_view(held_).substr(2);
    held_.clear();
    std::size_t semicolon = p.find(';');
    std::string_view rowText = p.substr(0, semicolon);
    std::string_view columnText =
        semicolon == std::string_view::npos ? std::string_view{} : p.substr(semicolon + 1);
    auto number = [](std::string_view t) {
      if (t.empty() || t.size() > kMaxDigits || t.find(';') != std::string_view::npos) return -1;
      int n = 0;
      for (char c : t) n = n * 10 + (c - '0');
      return n;
    };
    Answer(number(rowText), number(columnText), nowMs);
    return;
  } else {
    fits = parameter && held_.size() < 2 + kMaxParameters;
  }
  if (fits) {
    held_ += static_cast<char>(byte);
    return;
  }
  // Not an answer after all: what was held is the caller's, and this byte
  // is read afresh (it may be an ESC starting one).
  ReleaseHeld();
  Feed(byte, nowMs);
}

void TerminalProbe::Tick(std::int64_t nowMs) {
  switch (phase_) {
    case Phase::kIdle: return;
    case Phase::kWaiting: Settle(nowMs); return;
    case Phase::kChosen:
      if (!held_.empty() && nowMs - heldAt_ >= HoldMs()) ReleaseHeld();
      if (nowMs >= lateUntil_) {
        ReleaseHeld();
        phase_ = Phase::kIdle;
      }
      return;
  }
}

std::string TerminalProbe::TakeOutput() {
  std::string out;
  out.swap(out_);
  return out;
}

std::string TerminalProbe::TakeKept() {
  if (!Chosen()) return {};
  std::string kept;
  kept.swap(kept_);
  return kept;
}

int TerminalProbe::WaitMs(std::int64_t nowMs) const {
  std::int64_t due = -1;
  switch (phase_) {
    case Phase::kIdle: return -1;
    case Phase::kWaiting:
      due = startedAt_ + kBoundMs;
      if (!typesDone_) due = std::min(due, TypesDeadline());
      if (!probeDone_) due = std::min(due, ProbeDeadline());
      break;
    case Phase::kChosen:
      due = held_.empty() ? lateUntil_ : std::min(lateUntil_, heldAt_ + HoldMs());
      break;
  }
  return static_cast<int>(std::max<std::int64_t>(0, due - nowMs));
}

int TerminalProbe::HoldWaitMs(std::int64_t nowMs) const {
  if (!Holding()) return -1;
  return static_cast<int>(std::max<std::int64_t>(0, heldAt_ + HoldMs() - nowMs));
}

}  // namespace line
