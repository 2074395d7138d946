// Finding out whether a caller's terminal speaks code page 437 or UTF-8,
// as a state machine fed the caller's bytes, what telnet learnt and the
// time; it does no I/O of its own, so every answer a terminal may give (or
// not give) can be played to it in a table.
//
// The order:
//   1. On a telnet line, the terminal types the client offers (TERMINAL-
//      TYPE, cycled through by the telnet filter) are waited for, up to
//      kTypeWaitMs; a type that says which it speaks settles it.
//   2. Otherwise the terminal is probed: a cursor position request, a UTF-8
//      character (U+00E9, two bytes), another request. A UTF-8 terminal
//      moves one column, a code page 437 terminal two (it shows both bytes).
//      The answers are waited for up to kAnswerWaitMs; no answer, one
//      answer, or answers that make no sense give code page 437, the bytes
//      the door sent before this choice existed. Then the probe's character
//      is erased (the cursor put back where the first answer said it was,
//      the rest of the row cleared; without an answer, backspaces over two
//      columns, which is what a terminal that shows the bytes moved).
//   3. A line whose setting fixes the choice (",utf8", ",cp437", a raw line
//      without ",term=auto") is settled at once by the setting; a telnet
//      line still waits for the terminal types, for the node log.
//
// The caller's bytes during the wait: cursor position answers (ESC [ row ;
// col R, or garbled ones: ESC [, digits and semicolons, R) are taken out,
// the first two count (a garbled one as an answer that makes no sense),
// the rest are thrown away; every other byte is kept, in order, for the door (up to
// kKeepLimit; a flood beyond that is dropped). For kLateMs after the choice
// an answer that comes late is still taken out, so it never reaches the
// door as keys; bytes that cannot be the start of one pass at once, and an
// ESC is held only while it may still be an answer (kHoldMs at most).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace line {

// What one terminal type says about the terminal's characters.
enum class TypeSays { kNothing, kCp437, kUtf8 };
TypeSays ClassifyTerminalType(std::string_view name);

class TerminalProbe {
 public:
  static constexpr std::int64_t kTypeWaitMs = 150;
  static constexpr std::int64_t kAnswerWaitMs = 300;
  static constexpr std::int64_t kLateMs = 2000;
  static constexpr std::int64_t kHoldMs = 50;
  static constexpr std::size_t kKeepLimit = 256;

  // The line's setting: automatic (",term=auto"), or fixed with utf8 as
  // given; telnet: terminal types may come.
  struct Setting {
    bool automatic = false;
    bool utf8 = false;
    bool telnet = false;
  };

  // Starts a choice at nowMs.
  void Start(const Setting& setting, std::int64_t nowMs);

  // The terminal types telnet has collected so far (in the order offered),
  // and whether the client has offered all it will (refused the option,
  // repeated a type, or reached the filter's limit).
  void TerminalTypes(const std::vector<std::string>& names, bool complete, std::int64_t nowMs);
  // A byte of data from the caller.
  void Feed(std::uint8_t byte, std::int64_t nowMs);
  // Time passed: deadlines are checked.
  void Tick(std::int64_t nowMs);

  // Bytes to send to the caller now (the probe, the erase), as data.
  std::string TakeOutput();
  // The caller's bytes for the door, released once the choice is made.
  std::string TakeKept();

  // The choice is made (Utf8 and Reason say what and why).
  bool Chosen() const { return phase_ == Phase::kChosen || phase_ == Phase::kIdle; }
  // Still taking bytes: before the choice, and for kLateMs after it.
  bool Filtering() const { return phase_ != Phase::kIdle; }
  bool Utf8() const { return utf8_; }
  const std::string& Reason() const { return reason_; }
  // Milliseconds from Start to the choice.
  std::int64_t WaitedMs() const { return chosenAt_ - startedAt_; }
  // Milliseconds until something is due (a deadline, a held ESC); -1: none.
  int WaitMs(std::int64_t nowMs) const;
  // After the choice: milliseconds until a held ESC is given to the door;
  // -1 when none is held.
  int HoldWaitMs(std::int64_t nowMs) const;
  bool Holding() const { return phase_ == Phase::kChosen && !held_.empty(); }
  // The probe was sent (and so erased).
  bool Probed() const { return probed_; }
  // Cursor position answers taken out, counted or not.
  std::size_t AnswersSeen() const { return answersSeen_; }

 private:
  enum class Phase { kIdle, kTypes, kProbe, kChosen };

  void Choose(bool utf8, std::string reason, std::int64_t nowMs);
  void SendProbe(std::int64_t nowMs);
  void Decide(std::int64_t nowMs);
  void Keep(std::uint8_t byte);
  void ReleaseHeld();
  void Answer(int row, int column, std::int64_t nowMs);
  void Erase();

  Phase phase_ = Phase::kIdle;
  Setting setting_;
  std::int64_t startedAt_ = 0;
  std::int64_t deadline_ = 0;  // of the phase
  std::int64_t chosenAt_ = 0;
  std::int64_t lateUntil_ = 0;
  bool utf8_ = false;
  bool probed_ = false;
  std::string reason_;
  std::string out_;
  std::string kept_;
  std::string held_;  // an ESC and what followed it, while it may be an answer
  std::int64_t heldAt_ = 0;
  int answers_ = 0;
  std::size_t answersSeen_ = 0;
  int row_[2] = {};
  int column_[2] = {};
};

}  // namespace line
