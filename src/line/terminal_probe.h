// Finding out whether a caller's terminal speaks code page 437 or UTF-8,
// as a state machine fed the caller's bytes, what telnet learnt and the
// time; it does no I/O of its own, so every answer a terminal may give (or
// not give) can be played to it in a table.
//
// Everything that can be asked is asked at once, as the choice starts: on
// a telnet line the terminal types (TERMINAL-TYPE, cycled through by the
// telnet filter), and on an automatic line the probe: a cursor position
// request, a UTF-8 character (U+00E9, two bytes), another request. A UTF-8
// terminal moves one column, a code page 437 terminal two (it shows both
// bytes). A type that says which it speaks settles the choice alone the
// moment it comes; otherwise the choice waits until the client has given
// all its types (refused the option, repeated one, or reached the filter's
// limit, three round trips for a client with one type) and the probe is
// answered or waited for, and then the probe settles it. No
// answer, one answer, or answers that make no sense give code page 437,
// the bytes the door sent before this choice existed. Then the probe's
// character is erased (the cursor put back where the first answer said it
// was, the rest of the row cleared; without an answer, backspaces over the
// columns the chosen kind of terminal moved).
//
// The waits follow the line: its round trip is measured from the line
// itself (the client's first answer about TERMINAL-TYPE, each type after
// the request for it, the first cursor answer), and a step the client
// does not answer is waited for Patience(the slowest round trip seen) at
// most; before any round trip is known, up to kBoundMs. The whole choice
// never takes more than kBoundMs.
//
// A drop file that asks for plain text gets no probe (a dumb terminal would
// show the request): only a type can settle it, code page 437 otherwise. A
// line whose setting fixes the choice (",utf8", ",cp437", a raw line without
// ",term=auto") is settled by the setting; a telnet line still waits for
// the terminal types, for the node log.
//
// The caller's bytes during the wait: cursor position answers (ESC [ row ;
// col R, or garbled ones: ESC [, digits and semicolons, R) are taken out,
// the first two count (a garbled one as an answer that makes no sense),
// the rest are thrown away; every other byte is kept, in order, for the
// door (up to kKeepLimit; a flood beyond that is dropped). For kLateMs
// after the choice an answer that comes late is still taken out, so it
// never reaches the door as keys; when the choice was made without the
// probe's answers, two late ones that make sense correct it (Corrections
// counts that). Bytes that cannot be the start of an answer pass at once,
// and an ESC is held only while it may still be an answer (HoldMs).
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
  static constexpr std::int64_t kBoundMs = 3000;
  static constexpr std::int64_t kMinPatienceMs = 1000;
  static constexpr std::int64_t kSlackMs = 50;
  static constexpr std::int64_t kLateMs = 2000;
  static constexpr std::int64_t kMinHoldMs = 50;
  static constexpr std::int64_t kMaxHoldMs = 1000;
  static constexpr std::size_t kKeepLimit = 256;

  // The line's setting: automatic (",term=auto"), or fixed with utf8 as
  // given; telnet: terminal types may come; plainText: the caller asked
  // for plain text, never probed.
  struct Setting {
    bool automatic = false;
    bool utf8 = false;
    bool telnet = false;
    bool plainText = false;
  };

  // How long a step of a line whose slowest round trip is roundTripMs is
  // waited for: two round trips and kSlackMs, at least kMinPatienceMs (a
  // loaded machine's client may be slow to answer), at most kBoundMs.
  static std::int64_t Patience(std::int64_t roundTripMs);

  // Starts a choice at nowMs.
  void Start(const Setting& setting, std::int64_t nowMs);

  // The telnet client has answered the request for its terminal types
  // (agreed or refused): the line's first round trip.
  void TelnetAnswered(std::int64_t nowMs);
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
  // The line's round trip, as first measured, and the slowest seen; -1
  // before any was measured.
  std::int64_t RoundTripMs() const { return roundTrip_; }
  std::int64_t SlowestRoundTripMs() const { return slowest_; }
  // How long an ESC after the choice is held: the round trip and
  // kMinHoldMs more, within kMinHoldMs to kMaxHoldMs.
  std::int64_t HoldMs() const;
  // Times the choice was corrected by late answers (0 or 1), and the
  // milliseconds from Start to the correction.
  int Corrections() const { return corrections_; }
  std::int64_t CorrectedAfterMs() const { return correctedAt_ - startedAt_; }
  // After the choice: milliseconds until a held ESC is given to the door;
  // -1 when none is held.
  int HoldWaitMs(std::int64_t nowMs) const;
  bool Holding() const { return phase_ == Phase::kChosen && !held_.empty(); }
  // The probe was sent (and so erased).
  bool Probed() const { return probed_; }
  // Cursor position answers taken out, counted or not.
  std::size_t AnswersSeen() const { return answersSeen_; }

 private:
  enum class Phase { kIdle, kWaiting, kChosen };

  void Choose(bool utf8, std::string reason, std::int64_t nowMs);
  void SendProbe(std::int64_t nowMs);
  void Sample(std::int64_t ms);
  // What two answers say: whether they make sense, and then utf8 and why.
  bool Verdict(bool& utf8, std::string& reason) const;
  std::int64_t TypesDeadline() const;
  std::int64_t ProbeDeadline() const;
  // Chooses once everything asked is answered or waited for.
  void Settle(std::int64_t nowMs);
  void Keep(std::uint8_t byte);
  void ReleaseHeld();
  void Answer(int row, int column, std::int64_t nowMs);
  void Erase();

  Phase phase_ = Phase::kIdle;
  Setting setting_;
  std::int64_t startedAt_ = 0;
  std::int64_t chosenAt_ = 0;
  std::int64_t roundTrip_ = -1;
  std::int64_t slowest_ = -1;
  bool typesDone_ = true;
  bool telnetAnswered_ = false;
  std::size_t typesSeen_ = 0;
  std::int64_t typesLastAt_ = 0;  // the last request for a type went out
  bool probeDone_ = true;
  std::int64_t probeSentAt_ = 0;
  std::int64_t firstAnswerAt_ = 0;
  bool byProbeTimeout_ = false;  // chosen without the probe's two answers
  int corrections_ = 0;
  std::int64_t correctedAt_ = 0;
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
