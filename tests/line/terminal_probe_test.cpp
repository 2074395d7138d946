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

// Each ESC[6n asks the terminal for its cursor position, and the two bytes between them are one
// UTF-8 character. The column of the second answer less that of the first is what was drawn: 5;1
// then 5;2 is one column, so UTF-8, while 1;1 then 1;3 is two, one glyph for each byte.
constexpr const char* kProbe = "\x1b[6n\xC3\xA9\x1b[6n";
// Expected where no cursor answer could be read by the time of the choice, so there is no position
// to go back to: two columns back, two blanks over them, two back again. With a readable answer
// the erase is a move to that position and ESC[K instead.
constexpr const char* kBackspaceErase = "\b\b  \b\b";

// One thing that happens in a given millisecond. The three helpers below each fill in one kind of
// event and leave the others empty, so Play can apply whatever is set.
struct Event {
  std::int64_t at;
  std::string bytes;               // from the caller
  // The whole list up to this moment, not just the newest name: a second type comes as
  // {"XTERM-256COLOR", "MTTS 141"}.
  std::vector<std::string> types;  // telnet's types so far (with complete)
  bool complete = false;
  // Needed because an empty list is an event too: Types(2, {}, true) is a client that refuses to
  // name its terminal, and the list alone would not tell it from plain bytes.
  bool hasTypes = false;
  bool answered = false;  // the client answered the request for its types
};

// The braces here and in the next two helpers fill Event by position, so a field added or moved in
// the struct must be followed in all three.
Event Bytes(std::int64_t at, std::string b) {
  return {at, std::move(b), {}, false, false, false};
}
Event Types(std::int64_t at, std::vector<std::string> names, bool complete) {
  return {at, "", std::move(names), complete, true, false};
}
Event Answered(std::int64_t at) {
  return {at, "", {}, false, false, true};
}

// What a whole playing gave. The choice's time is taken at the first choice, but utf8 and reason
// are read at the end, so a late correction shows in those two only.
struct Played {
  bool chosen = false;
  bool utf8 = false;
  std::string reason;
  // Stays -1 when no choice is ever made, a value no case expects.
  std::int64_t waited = -1;
  std::string sent;
  std::string kept;
};

// Runs a fresh probe from time 0 on a made-up clock, one step for each millisecond, so nothing
// sleeps and the waits come out exact. The default end lies well past the 3000 ms bound, leaving
// room for late answers and for bytes typed after the choice.
Played Play(TerminalProbe::Setting setting, const std::vector<Event>& events,
            std::int64_t until = 6000) {
  TerminalProbe p;
  Played r;
  p.Start(setting, 0);
  for (std::int64_t t = 0; t <= until; ++t) {
    // The full list is searched in each step, so events need not be sorted by time. Those of the
    // same millisecond are applied in list order, and an event later than until is never played.
    for (const Event& e : events) {
      if (e.at != t) continue;
      if (e.answered) p.TelnetAnswered(t);
      if (e.hasTypes) p.TerminalTypes(e.types, e.complete, t);
      // The cast keeps bytes from 80h up from turning negative where char is signed. All bytes of
      // an event arrive in the same millisecond.
      for (char c : e.bytes) p.Feed(static_cast<std::uint8_t>(c), t);
    }
    // Comes after the events, so an answer that arrives in the very millisecond a wait runs out is
    // seen before the clock is.
    p.Tick(t);
    // Both outputs are drained in each step and added up, so sent holds the probe and its erase,
    // and kept also holds what passes through after the choice.
    r.sent += p.TakeOutput();
    r.kept += p.TakeKept();
    // Only the first choice sets the time. In the late-answer case waited stays at kMinPatienceMs
    // although the answers of 1400 and 1401 ms change the result.
    if (p.Chosen() && !r.chosen) {
      r.chosen = true;
      r.waited = p.WaitedMs();
    }
  }
  r.utf8 = p.Utf8();
  r.reason = p.Reason();
  // Checked for every case played: by the last step the probe must have stopped looking for late
  // answers. A failure is reported, but the results still go back for comparison.
  EXPECT_FALSE(p.Filtering()) << "still taking bytes long after the choice";
  return r;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TerminalProbe, ChoiceTable) {
  // The fields by position: automatic choice, UTF-8 as the fixed choice, telnet line, and plain
  // text where a fourth is given. The second matters in the fixed settings, where false means code
  // page 437.
  const TerminalProbe::Setting telnetAuto{true, false, true};
  const TerminalProbe::Setting rawAuto{true, false, false};
  const TerminalProbe::Setting telnetUtf8{false, true, true};
  const TerminalProbe::Setting rawCp437{false, false, false};
  // With plain text nothing may be sent to the caller, so these cases expect an empty sent even
  // where the choice is automatic.
  const TerminalProbe::Setting telnetPlain{true, false, true, true};
  const TerminalProbe::Setting rawPlain{true, false, false, true};
  // A std::string, because the table joins it to literals with +, which two char pointers do not
  // allow.
  const std::string probe = kProbe;
  const std::int64_t bound = TerminalProbe::kBoundMs;
  struct Case {
    const char* name;
    TerminalProbe::Setting setting;
    std::vector<Event> events;
    bool utf8;
    // Code page 437 is both something the probe finds and the fallback when it learns nothing, so
    // the result alone would not show which path was taken. The reason does.
    const char* reason;
    // When the probe decides on a telnet line, this is the later of the second answer and the end
    // of the types: answers at 41 and types complete at 60 give 60, types at 3 and answers up to
    // 12 give 12. A type that settles the matter does not wait for the cycle's end or for the
    // answers.
    std::int64_t waited;
    std::string sent;
    // The caller's own bytes in order, with the cursor answers taken out.
    std::string kept;
  };
  // To read a case, take the one with typed keys: a at 1, types done at 3, b and an arrow key at
  // 20, the first answer 2;1 at 30, c at 31, the second answer 2;2 at 32. One column moved, so
  // UTF-8 at 32 ms, and the erase goes to row 2, column 1. The arrow begins with ESC[ as an answer
  // does, yet it must be kept; d at 500 follows after the choice.
  const std::vector<Case> cases = {
      {"a BBS terminal's type settles it; the probe sent beside the request is erased",
       telnetAuto,
       {Types(4, {"ANSI-BBS"}, false)},
       false,
       "terminal type ANSI-BBS",
       4,
       probe + kBackspaceErase,
       ""},
      {"MTTS with the UTF-8 bit, at the end of the cycle: one column erased",
       telnetAuto,
       {Types(3, {"XTERM-256COLOR"}, false), Types(6, {"XTERM-256COLOR", "MTTS 141"}, true)},
       true,
       "terminal type MTTS 141",
       6,
       probe + "\b \b",
       ""},
      {"a type that says nothing: the probe, one column moved",
       telnetAuto,
       {Types(3, {"TMUX-256COLOR"}, true), Bytes(10, "\x1b[5;1R"), Bytes(12, "\x1b[5;2R")},
       true,
       "probe: the cursor moved 1 column",
       12,
       probe + "\x1b[5;1H\x1b[K",
       ""},
      {"ANSI says nothing of the characters: a UTF-8 terminal found by the probe",
       telnetAuto,
       {Answered(20), Types(40, {"ANSI"}, false), Bytes(41, "\x1b[1;1R\x1b[1;2R"),
        Types(60, {"ANSI"}, true)},
       true,
       "probe: the cursor moved 1 column",
       60,
       probe + "\x1b[1;1H\x1b[K",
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
      {"a far line: types and answers as they come, three round trips",
       telnetAuto,
       {Answered(400), Bytes(401, "\x1b[2;5R\x1b[2;6R"), Types(800, {"XTERM"}, false),
        Types(1200, {"XTERM"}, true)},
       true,
       "probe: the cursor moved 1 column",
       1200,
       probe + "\x1b[2;5H\x1b[K",
       ""},
      {"answers first: the choice waits for the last type",
       telnetAuto,
       {Answered(10), Bytes(11, "\x1b[2;5R\x1b[2;6R"), Types(20, {"XTERM"}, false),
        Types(30, {"XTERM"}, true)},
       true,
       "probe: the cursor moved 1 column",
       30,
       probe + "\x1b[2;5H\x1b[K",
       ""},
      {"answers that make no sense wait for the types, and a type settles it",
       telnetAuto,
       {Answered(10), Bytes(11, "\x1b[2;5R\x1b[3;6R"), Types(20, {"XTERM"}, false),
        Types(30, {"XTERM", "MTTS 141"}, false)},
       true,
       "terminal type MTTS 141",
       30,
       probe + "\x1b[2;5H\x1b[K",
       ""},
      {"answers that make no sense and types that say nothing: once the types are in",
       telnetAuto,
       {Answered(10), Bytes(11, "\x1b[2;5R\x1b[3;6R"), Types(20, {"XTERM"}, false),
        Types(30, {"XTERM"}, true)},
       false,
       "probe: the answers made no sense",
       30,
       probe + "\x1b[2;5H\x1b[K",
       ""},
      {"the client refuses the type and the terminal never answers: waited for as the line says",
       telnetAuto,
       {Answered(2), Types(2, {}, true)},
       false,
       "probe: no answer in 1000 ms",
       TerminalProbe::kMinPatienceMs,
       probe + kBackspaceErase,
       ""},
      {"the client agreed but sends no type: the waits follow its round trip",
       telnetAuto,
       {Answered(600)},
       false,
       "probe: no answer in 1250 ms",
       600 + TerminalProbe::Patience(600),
       probe + kBackspaceErase,
       ""},
      {"no telnet and no answer at all: the bound, nothing more",
       telnetAuto,
       {},
       false,
       "probe: no answer in 3000 ms",
       bound,
       probe + kBackspaceErase,
       ""},
      {"a late answer that makes sense corrects a choice made without answers",
       telnetAuto,
       {Answered(2), Types(2, {}, true), Bytes(1400, "\x1b[5;1R"), Bytes(1401, "\x1b[5;2R")},
       true,
       "probe: the cursor moved 1 column, late",
       TerminalProbe::kMinPatienceMs,
       probe + kBackspaceErase,
       ""},
      {"late answers after a type settled it: taken out, not kept, no new choice",
       telnetAuto,
       {Types(4, {"ANSI-BBS"}, false), Bytes(400, "\x1b[5;1R"), Bytes(401, "\x1b[5;2R")},
       false,
       "terminal type ANSI-BBS",
       4,
       probe + kBackspaceErase,
       ""},
      {"late answers that make no sense: taken out, no new choice",
       telnetAuto,
       {Answered(2), Types(2, {}, true), Bytes(1400, "\x1b[5;1R"), Bytes(1401, "\x1b[6;2R")},
       false,
       "probe: no answer in 1000 ms",
       TerminalProbe::kMinPatienceMs,
       probe + kBackspaceErase,
       ""},
      {"one answer only: the second waited for as the first's round trip says",
       rawAuto,
       {Bytes(20, "\x1b[3;1R")},
       false,
       "probe: one answer only",
       20 + TerminalProbe::kMinPatienceMs,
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
       "probe: no answer in 3000 ms",
       bound,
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
      {"plain text: a type may settle it, and nothing is sent",
       telnetPlain,
       {Types(4, {"ANSI-BBS"}, false)},
       false,
       "terminal type ANSI-BBS",
       4,
       "",
       ""},
      {"plain text, a type that says nothing: code page 437 once the types are in, no probe",
       telnetPlain,
       {Answered(2), Bytes(3, "q"), Types(4, {"XTERM"}, true)},
       false,
       "plain text, not probed",
       4,
       "",
       "q"},
      {"plain text on a raw automatic line: at once, no probe",
       rawPlain,
       {Bytes(5, "k")},
       false,
       "plain text, not probed",
       0,
       "",
       "k"},
      {"a fixed setting wins over the type, and no probe",
       telnetUtf8,
       {Types(4, {"ANSI-BBS"}, true)},
       true,
       "the line's setting",
       4,
       "",
       ""},
      {"a fixed setting on telnet waits for the types as the line says",
       telnetUtf8,
       {Answered(5)},
       true,
       "the line's setting",
       5 + TerminalProbe::kMinPatienceMs,
       "",
       ""},
      {"a fixed setting on a line that never answers telnet: the bound",
       telnetUtf8,
       {},
       true,
       "the line's setting",
       bound,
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
    // Compared to the exact millisecond, so a wait that starts or ends one step off fails here.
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
  EXPECT_EQ(p.TakeKept(), "");
  // The time still left, not the time passed: 5 ms of the bound are already used.
  EXPECT_EQ(p.WaitMs(5), TerminalProbe::kBoundMs - 5) << "no round trip known yet";
  // Going through a std::string leaves out the literal's closing zero byte, which would otherwise
  // be fed as if the caller had sent it. The second answer makes the choice inside Feed, with no
  // Tick after it.
  for (char c : std::string("\x1b[1;1R\x1b[1;2R")) p.Feed(static_cast<std::uint8_t>(c), 6);
  EXPECT_TRUE(p.Chosen());
  EXPECT_EQ(p.TakeKept(), "y");
}

// After the choice a lone ESC (the caller's Escape key) is held only as
// long as it might be a late answer's start: kMinHoldMs on a line whose
// round trip is not known, the round trip and that much more on one whose
// is, never more than kMaxHoldMs.
TEST(TerminalProbe, ALoneEscapeAfterTheChoiceIsHeldAsTheLineSays) {
  struct Case {
    const char* name;
    std::int64_t answerAt;  // the first cursor answer (-1: none)
    std::int64_t hold;
  };
  // The round trip is added to the minimum and the sum is capped: 3 and 700 stay below the cap,
  // 2000 reaches it.
  const Case cases[] = {
      {"no answer", -1, TerminalProbe::kMinHoldMs},
      {"a near line", 3, 3 + TerminalProbe::kMinHoldMs},
      {"a far line", 700, 700 + TerminalProbe::kMinHoldMs},
      {"beyond the bound", 2000, TerminalProbe::kMaxHoldMs},
  };
  for (const Case& c : cases) {
    TerminalProbe p;
    p.Start({true, false, false}, 0);
    // Two columns apart on a raw line, so the choice falls at answerAt itself with no types to
    // wait for, and answerAt is also the round trip.
    if (c.answerAt >= 0) {
      for (char ch : std::string("\x1b[1;1R\x1b[1;3R"))
        p.Feed(static_cast<std::uint8_t>(ch), c.answerAt);
    } else {
      // A single jump to the bound is enough to end the wait; the probe does not need a Tick for
      // each millisecond.
      p.Tick(TerminalProbe::kBoundMs);
    }
    // Stops the test here on failure, since the times below are counted from the choice.
    ASSERT_TRUE(p.Chosen()) << c.name;
    EXPECT_EQ(p.HoldMs(), c.hold) << c.name;
    // The start was at 0, so the time waited is also the clock time of the choice. ESC comes 1 ms
    // after it.
    const std::int64_t at = p.WaitedMs() + 1;
    p.Feed(0x1B, at);
    // The last millisecond of the hold must still give nothing, and the next one, at exactly the
    // hold's length, must release the byte.
    p.Tick(at + c.hold - 1);
    EXPECT_EQ(p.TakeKept(), "") << c.name;
    // Counted from when ESC came to the time passed in, whatever the last Tick was: 10 ms on, the
    // hold less 10 remains.
    EXPECT_EQ(p.HoldWaitMs(at + 10), static_cast<int>(c.hold) - 10) << c.name;
    p.Tick(at + c.hold);
    EXPECT_EQ(p.TakeKept(), "\x1b") << c.name;
    // With nothing held any more there is no time to wait for, which is -1 and not 0.
    EXPECT_EQ(p.HoldWaitMs(at + c.hold), -1) << c.name;
  }
}

// The line's round trip is measured from the line: the client's answer to
// the request for its types, each type after the request for it, the first
// cursor answer; the first is the round trip, the slowest is kept too.
TEST(TerminalProbe, TheRoundTripComesFromTheLine) {
  TerminalProbe p;
  // The start is not 0, so a value that is really a clock time cannot pass for a round trip.
  p.Start({true, false, true}, 100);
  EXPECT_EQ(p.RoundTripMs(), -1);
  // 160 less the start at 100 gives 60. Being the first measurement, it stays the round trip
  // through all that follows.
  p.TelnetAnswered(160);
  EXPECT_EQ(p.RoundTripMs(), 60);
  p.TerminalTypes({"XTERM"}, false, 250);  // 90 ms after the request went out
  EXPECT_EQ(p.SlowestRoundTripMs(), 90);
  p.TerminalTypes({"XTERM"}, true, 370);  // the repeat ends the cycle, 120 ms on
  EXPECT_EQ(p.SlowestRoundTripMs(), 120);
  EXPECT_FALSE(p.Chosen()) << "the probe is not answered";
  // Measured from the probe's sending at the start, not from the last telnet event: 400 - 100 =
  // 300, the slowest so far.
  for (char ch : std::string("\x1b[1;1R")) p.Feed(static_cast<std::uint8_t>(ch), 400);
  EXPECT_EQ(p.RoundTripMs(), 60);
  EXPECT_EQ(p.SlowestRoundTripMs(), 300);  // the cursor answer, 300 ms after the probe
  EXPECT_FALSE(p.Chosen()) << "one answer of two";
  for (char ch : std::string("\x1b[1;2R")) p.Feed(static_cast<std::uint8_t>(ch), 401);
  EXPECT_TRUE(p.Chosen());
  EXPECT_TRUE(p.Utf8());
  // From the start to the second answer: 401 - 100.
  EXPECT_EQ(p.WaitedMs(), 301);
}

TEST(TerminalProbe, WhatATypeSays) {
  struct Case {
    const char* name;
    TypeSays says;
  };
  // Letter case does not matter: ansi-bbs counts here as ANSI-BBS does in the table above. The
  // number after MTTS is a set of bits, of which 4 means UTF-8: 141 is 128+8+4+1 and has it, 137
  // is 128+8+1 and has not. Starting with ANSI is not enough to settle anything, as ANSIX shows.
  const Case cases[] = {
      {"ANSI", TypeSays::kNothing},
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
