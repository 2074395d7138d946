// The choice of code page 437 or UTF-8 for a caller's terminal, played
// millisecond by millisecond: what telnet learnt, what the terminal (or the
// caller) sent and when, to the choice, its reason, how long it took, the
// bytes sent to the caller and the bytes kept for the door.
#include "line/terminal_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace line {
namespace {

// Asks for the cursor position, prints the two UTF-8 bytes of é, and asks again. A UTF-8 terminal
// draws one character and moves one column; a code page 437 terminal draws two and moves two.
constexpr const char* kProbe = "\x1b[6n\xC3\xA9\x1b[6n";
// The clean-up when no usable position came back: it steps back over two columns, blanks them and
// returns. With a position, the probe moves to the first reported place and clears to the end of
// the line.
constexpr const char* kBackspaceErase = "\b\b  \b\b";

// One thing that happens at a given millisecond: either bytes from the caller or a report of
// types, never both when built with the two helpers below.
struct Event {
  std::int64_t at;
  std::string bytes;               // from the caller
  std::vector<std::string> types;  // telnet's types so far (with complete)
  bool complete = false;
  // Needed because an empty list is a report too: with complete set it means the client refused to
  // name a type.
  bool hasTypes = false;
};

Event Bytes(std::int64_t at, std::string b) {
  return {at, std::move(b), {}, false, false};
}
// The names are the whole list so far, not just the new one, so a later report repeats the earlier
// names.
Event Types(std::int64_t at, std::vector<std::string> names, bool complete) {
  return {at, "", std::move(names), complete, true};
}

struct Played {
  bool chosen = false;
  bool utf8 = false;
  std::string reason;
  // Stays -1 if no choice is made, which no expected time can equal.
  std::int64_t waited = -1;
  std::string sent;
  std::string kept;
};

// Plays the events against a clock that starts at 0 and moves one millisecond at a time, so waits
// are exact and no real time passes. It runs on well past the choice to catch late answers and
// bytes still held.
Played Play(TerminalProbe::Setting setting, const std::vector<Event>& events,
            std::int64_t until = 3000) {
  TerminalProbe p;
  Played r;
  p.Start(setting, 0);
  for (std::int64_t t = 0; t <= until; ++t) {
    for (const Event& e : events) {
      if (e.at != t) continue;
      // Events of one millisecond are played in list order and before Tick, so an answer that
      // arrives just at a deadline is seen before the time runs out.
      if (e.hasTypes) p.TerminalTypes(e.types, e.complete, t);
      for (char c : e.bytes) p.Feed(static_cast<std::uint8_t>(c), t);
    }
    p.Tick(t);
    // Output and kept bytes are taken each millisecond and joined, so the checks cover their
    // content and order but not when they came out.
    r.sent += p.TakeOutput();
    r.kept += p.TakeKept();
    if (p.Chosen() && !r.chosen) {
      r.chosen = true;
      r.waited = p.WaitedMs();
    }
  }
  // Read at the end, not at the moment of choice, so a late answer that altered the result would
  // show.
  r.utf8 = p.Utf8();
  r.reason = p.Reason();
  EXPECT_FALSE(p.Filtering()) << "still taking bytes long after the choice";
  return r;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TerminalProbe, ChoiceTable) {
  // The values are, in order: choose automatically, the fixed choice of UTF-8 when not automatic,
  // and whether the line speaks telnet, which decides if there are types to wait for.
  const TerminalProbe::Setting telnetAuto{true, false, true};
  const TerminalProbe::Setting rawAuto{true, false, false};
  const TerminalProbe::Setting telnetUtf8{false, true, true};
  const TerminalProbe::Setting rawCp437{false, false, false};
  const std::string probe = kProbe;
  struct Case {
    const char* name;
    TerminalProbe::Setting setting;
    std::vector<Event> events;
    bool utf8;
    const char* reason;
    // Milliseconds from Start to the choice, including the wait for telnet's types.
    std::int64_t waited;
    std::string sent;
    std::string kept;
  };
  // With types complete at 2 ms and no usable name, the probe goes out then and its 300 ms end at
  // 302; a raw line probes at 0 and ends at 300. Answers at columns 1 and 3 of one row mean two
  // columns moved, so code page 437. A second answer decides at once, even a senseless one, while
  // a single answer waits out the time. An arrow key begins like an answer but ends differently,
  // so it is kept.
  const std::vector<Case> cases = {
      {"a BBS terminal's type settles it, no probe",
       telnetAuto,
       {Types(4, {"ANSI-BBS"}, false)},
       false,
       "terminal type ANSI-BBS",
       4,
       "",
       ""},
      {"MTTS with the UTF-8 bit, at the end of the cycle",
       telnetAuto,
       {Types(3, {"XTERM-256COLOR"}, false), Types(6, {"XTERM-256COLOR", "MTTS 141"}, true)},
       true,
       "terminal type MTTS 141",
       6,
       "",
       ""},
      {"a type that says nothing: the probe, one column moved",
       telnetAuto,
       {Types(3, {"TMUX-256COLOR"}, true), Bytes(10, "\x1b[5;1R"), Bytes(12, "\x1b[5;2R")},
       true,
       "probe: the cursor moved 1 column",
       12,
       probe + "\x1b[5;1H\x1b[K",
       ""},
      {"two columns: code page 437",
       telnetAuto,
       {Types(2, {"VT100"}, true), Bytes(9, "\x1b[1;1R\x1b[1;3R")},
       false,
       "probe: the cursor moved 2 columns",
       9,
       probe + "\x1b[1;1H\x1b[K",
       ""},
      {"three columns: code page 437",
       rawAuto,
       {Bytes(9, "\x1b[7;40R"), Bytes(11, "\x1b[7;43R")},
       false,
       "probe: the cursor moved 3 columns",
       11,
       probe + "\x1b[7;40H\x1b[K",
       ""},
      {"the client refuses the type, the terminal never answers",
       telnetAuto,
       {Types(2, {}, true)},
       false,
       "probe: no answer in 300 ms",
       302,
       probe + kBackspaceErase,
       ""},
      {"no telnet and no answer at all: both waits, nothing more",
       telnetAuto,
       {},
       false,
       "probe: no answer in 300 ms",
       TerminalProbe::kTypeWaitMs + TerminalProbe::kAnswerWaitMs,
       probe + kBackspaceErase,
       ""},
      {"a late answer: taken out, not kept, no new choice",
       rawAuto,
       {Bytes(400, "\x1b[5;1R"), Bytes(401, "\x1b[5;2R")},
       false,
       "probe: no answer in 300 ms",
       300,
       probe + kBackspaceErase,
       ""},
      {"one answer only",
       rawAuto,
       {Bytes(20, "\x1b[3;1R")},
       false,
       "probe: one answer only",
       300,
       probe + "\x1b[3;1H\x1b[K",
       ""},
      {"garbled answers: made no sense, taken out",
       rawAuto,
       {Bytes(20, "\x1b[5;R"), Bytes(21, "\x1b[;;;R")},
       false,
       "probe: the answers made no sense",
       21,
       probe + kBackspaceErase,
       ""},
      {"false answers (a different row): code page 437",
       rawAuto,
       {Bytes(20, "\x1b[5;1R\x1b[9;2R")},
       false,
       "probe: the answers made no sense",
       20,
       probe + "\x1b[5;1H\x1b[K",
       ""},
      {"a flood of answers: the first two count, the rest taken out",
       rawAuto,
       {Bytes(20, Repeat("\x1b[5;1R", 2000))},
       false,
       "probe: the answers made no sense",
       20,
       probe + "\x1b[5;1H\x1b[K",
       ""},
      {"a flood of noise: the wait is not lengthened, only so much is kept",
       rawAuto,
       {Bytes(20, std::string(100000, 'x'))},
       false,
       "probe: no answer in 300 ms",
       300,
       probe + kBackspaceErase,
       std::string(TerminalProbe::kKeepLimit, 'x')},
      {"keys typed during the wait are kept, in order, an arrow key too",
       telnetAuto,
       {Bytes(1, "a"), Types(3, {"XTERM"}, true), Bytes(20, "b\x1b[A"), Bytes(30, "\x1b[2;1R"),
        Bytes(31, "c"), Bytes(32, "\x1b[2;2R"), Bytes(500, "d")},
       true,
       "probe: the cursor moved 1 column",
       32,
       probe + "\x1b[2;1H\x1b[K",
       "ab\x1b[Acd"},
      {"a fixed setting wins over the type, and no probe",
       telnetUtf8,
       {Types(4, {"ANSI-BBS"}, true)},
       true,
       "the line's setting",
       4,
       "",
       ""},
      {"a fixed setting on telnet waits no longer than for the types",
       telnetUtf8,
       {},
       true,
       "the line's setting",
       TerminalProbe::kTypeWaitMs,
       "",
       ""},
      {"a raw line with its setting: at once",
       rawCp437,
       {Bytes(5, "k")},
       false,
       "the line's setting",
       0,
       "",
       "k"},
  };
  for (const Case& c : cases) {
    Played r = Play(c.setting, c.events);
    EXPECT_TRUE(r.chosen) << c.name;
    EXPECT_EQ(r.utf8, c.utf8) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(r.waited, c.waited) << c.name;
    EXPECT_EQ(r.sent, c.sent) << c.name;
    EXPECT_EQ(r.kept, c.kept) << c.name;
  }
}

// Nothing the caller sends is given to the door before the choice; what
// it typed comes all at once when the choice is made.
TEST(TerminalProbe, KeptBytesWaitForTheChoice) {
  TerminalProbe p;
  p.Start({true, false, false}, 0);
  p.Feed('y', 5);
  p.Tick(5);
  EXPECT_FALSE(p.Chosen());
  // The key is held, not lost: an empty result here only means that nothing may be handed on yet.
  EXPECT_EQ(p.TakeKept(), "");
  // The raw line was probed at 0, so 295 of the 300 ms remain; the typed key has not moved the
  // deadline.
  EXPECT_EQ(p.WaitMs(5), 295);
  // The last byte of the second answer makes the choice inside Feed, without a Tick.
  for (char c : std::string("\x1b[1;1R\x1b[1;2R")) p.Feed(static_cast<std::uint8_t>(c), 6);
  EXPECT_TRUE(p.Chosen());
  EXPECT_EQ(p.TakeKept(), "y");
}

// After the choice a lone ESC (the caller's Escape key) is held only as
// long as it might be a late answer's start.
TEST(TerminalProbe, ALoneEscapeAfterTheChoiceIsHeldBriefly) {
  TerminalProbe p;
  p.Start({true, false, false}, 0);
  // Lets the answer wait run out, so that the choice is made and the probe is only looking for
  // late answers.
  p.Tick(300);
  ASSERT_TRUE(p.Chosen());
  p.Feed(0x1B, 400);
  // One millisecond before the limit the ESC must still be held, as the rest of an answer could
  // follow.
  p.Tick(400 + TerminalProbe::kHoldMs - 1);
  EXPECT_EQ(p.TakeKept(), "");
  // Both waits are worked out from the time passed in, not from the last Tick, so asking about an
  // earlier moment gives the full hold, and ten milliseconds later ten less.
  EXPECT_EQ(p.WaitMs(400), static_cast<int>(TerminalProbe::kHoldMs));
  EXPECT_EQ(p.HoldWaitMs(410), static_cast<int>(TerminalProbe::kHoldMs) - 10);
  p.Tick(400 + TerminalProbe::kHoldMs);
  EXPECT_EQ(p.TakeKept(), "\x1b");
  // -1 stands for nothing held, as opposed to 0 for a hold that is due.
  EXPECT_EQ(p.HoldWaitMs(400 + TerminalProbe::kHoldMs), -1);
}

TEST(TerminalProbe, WhatATypeSays) {
  struct Case {
    const char* name;
    TypeSays says;
  };
  // The number after MTTS is a sum of bits, and the one worth 4 means UTF-8: 141 is 128 + 8 + 4 +
  // 1 and has it, 137 is 128 + 8 + 1 and has not. Letter case does not matter, and ANSI must be
  // the whole name, so ANSIX says nothing.
  const Case cases[] = {
      {"ANSI", TypeSays::kCp437},
      {"ansi-bbs", TypeSays::kCp437},
      {"PCANSI", TypeSays::kCp437},
      {"SyncTERM", TypeSays::kCp437},
      {"xterm-cp437", TypeSays::kCp437},
      {"XTERM-UTF-8", TypeSays::kUtf8},
      {"MTTS 137", TypeSays::kNothing},
      {"MTTS 141", TypeSays::kUtf8},
      {"MTTS 4", TypeSays::kUtf8},
      {"MTTS x", TypeSays::kNothing},
      {"XTERM-256COLOR", TypeSays::kNothing},
      {"VT100", TypeSays::kNothing},
      {"", TypeSays::kNothing},
      {"ANSIX", TypeSays::kNothing},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyTerminalType(c.name), c.says) << c.name;
}

}  // namespace
}  // namespace line
