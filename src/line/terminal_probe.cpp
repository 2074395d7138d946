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
  // The types ANSI-BBS terminals give: PC glyphs, form feed clears.
  static constexpr std::string_view kPcTypes[] = {"ANSI", "ANSI-BBS", "PCANSI", "SYNCTERM",
                                                  "CP437"};
  for (std::string_view t : kPcTypes) {
    if (n == t) return TypeSays::kCp437;
  }
  if (n.find("CP437") != std::string::npos || n.find("IBM437") != std::string::npos) {
    return TypeSays::kCp437;
  }
  return TypeSays::kNothing;
}

void TerminalProbe::Start(const Setting& setting, std::int64_t nowMs) {
  *this = TerminalProbe();
  setting_ = setting;
  startedAt_ = nowMs;
  if (setting.telnet) {
    phase_ = Phase::kTypes;
    deadline_ = nowMs + kTypeWaitMs;
  } else if (setting.automatic) {
    SendProbe(nowMs);
  } else {
    Choose(setting.utf8, "the line's setting", nowMs);
  }
}

void TerminalProbe::TerminalTypes(const std::vector<std::string>& names, bool complete,
                                  std::int64_t nowMs) {
  if (phase_ != Phase::kTypes) return;
  if (!setting_.automatic) {
    if (complete) Choose(setting_.utf8, "the line's setting", nowMs);
    return;
  }
  for (const std::string& name : names) {
    TypeSays says = ClassifyTerminalType(name);
    if (says != TypeSays::kNothing) {
      Choose(says == TypeSays::kUtf8, "terminal type " + Printable(name), nowMs);
      return;
    }
  }
  if (complete) SendProbe(nowMs);
}

void TerminalProbe::SendProbe(std::int64_t nowMs) {
  phase_ = Phase::kProbe;
  probed_ = true;
  deadline_ = nowMs + kAnswerWaitMs;
  out_ += kRequest;
  out_ += kProbeCharacter;
  out_ += kRequest;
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
    out_ += "\b\b  \b\b";
  }
}

void TerminalProbe::Decide(std::int64_t nowMs) {
  if (answers_ < 2) {
    Choose(false,
           answers_ == 0 ? "probe: no answer in " + std::to_string(kAnswerWaitMs) + " ms"
                         : "probe: one answer only",
           nowMs);
    return;
  }
  int moved = column_[1] - column_[0];
  bool garbled = row_[0] < 0 || row_[1] < 0 || column_[0] < 0 || column_[1] < 0;
  if (garbled || row_[1] != row_[0] || moved < 1 || moved > 3) {
    Choose(false, "probe: the answers made no sense", nowMs);
  } else if (moved == 1) {
    Choose(true, "probe: the cursor moved 1 column", nowMs);
  } else {
    Choose(false, "probe: the cursor moved " + std::to_string(moved) + " columns", nowMs);
  }
}

void TerminalProbe::Answer(int row, int column, std::int64_t nowMs) {
  ++answersSeen_;
  if (phase_ != Phase::kProbe || answers_ >= 2) return;  // late, or one too many
  row_[answers_] = row;
  column_[answers_] = column;
  ++answers_;
  if (answers_ == 2) Decide(nowMs);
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
    case Phase::kTypes:
      if (nowMs >= deadline_) {
        if (setting_.automatic) {
          SendProbe(nowMs);
        } else {
          Choose(setting_.utf8, "the line's setting", nowMs);
        }
      }
      return;
    case Phase::kProbe:
      if (nowMs >= deadline_) Decide(nowMs);
      return;
    case Phase::kChosen:
      if (!held_.empty() && nowMs - heldAt_ >= kHoldMs) ReleaseHeld();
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
    case Phase::kTypes:
    case Phase::kProbe: due = deadline_; break;
    case Phase::kChosen:
      due = held_.empty() ? lateUntil_ : std::min(lateUntil_, heldAt_ + kHoldMs);
      break;
  }
  return static_cast<int>(std::max<std::int64_t>(0, due - nowMs));
}

int TerminalProbe::HoldWaitMs(std::int64_t nowMs) const {
  if (!Holding()) return -1;
  return static_cast<int>(std::max<std::int64_t>(0, heldAt_ + kHoldMs - nowMs));
}

}  // namespace line
