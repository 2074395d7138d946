// The caller's keys: the decoder played a table of what terminals send,
// each case fed in one block, byte by byte a little apart, and split in
// two reads; then the kit reading them at a key prompt, at an amount and
// in a line input, where a sequence does nothing at all.
#include "door/caller_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "door/door_state.h"
#include "door/input.h"
#include "door/line_input.h"
#include "kit_fixture.h"

namespace door::testing {
namespace {

using K = CallerKey;

// What the decoder gave, one entry per key: the byte as a string of one
// character, or the key's name in angle brackets.
std::string Name(K k) {
  static const char* const kNames[] = {"none",  "Up",  "Down", "Right", "Left", "Home", "End",
                                       "Begin", "Ins", "Del",  "PgUp",  "PgDn", "F1",   "F2",
                                       "F3",    "F4",  "F5",   "F6",    "F7",   "F8",   "F9",
                                       "F10",   "F11", "F12",  "other"};
  return std::string("<") + kNames[static_cast<int>(k)] + ">";
}

std::string Take(CallerKeyDecoder& d) {
  std::string out;
  CallerInput key;
  while (d.TakeKey(key)) {
    out +=
        key.sequence == K::kNone ? std::string(1, static_cast<char>(key.byte)) : Name(key.sequence);
  }
  return out;
}

// The three ways a case is fed: all at one instant; a byte every gapMs
// (gapMs below the hold: the bytes of one sequence typed or sent apart);
// in two reads, the second after gapMs. Then the hold runs out.
enum class Feeding { kBlock, kByteByByte, kSplit };

std::string Play(const std::string& bytes, Feeding how, int gapMs, int holdMs) {
  CallerKeyDecoder d;
  d.SetHoldMs(holdMs);
  std::int64_t t = 1000;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && (how == Feeding::kByteByByte || (how == Feeding::kSplit && i == bytes.size() / 2)))
      t += gapMs;
    d.Feed(static_cast<std::uint8_t>(bytes[i]), t);
  }
  std::string out = Take(d);
  d.Tick(t + holdMs);
  out += Take(d);
  EXPECT_FALSE(d.Holding()) << "held after the hold ran out";
  return out;
}

TEST(CallerKeys, WhatTerminalsSendTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string keys;
  };
  const Case cases[] = {
      // The keys the church understands pass exactly as they are.
      {"letters, digits, Enter, both Backspaces", "aZ3\r\x08\x7F \n\t", "aZ3\r\x08\x7F \n\t"},
      {"bytes above 7Fh and a NUL", std::string("\x80\xFF\0x", 4), std::string("\x80\xFF\0x", 4)},
      // Cursor keys, normal and application mode.
      {"arrows, CSI", "\x1b[A\x1b[B\x1b[C\x1b[D", "<Up><Down><Right><Left>"},
      {"arrows, SS3", "\x1bOA\x1bOB\x1bOC\x1bOD", "<Up><Down><Right><Left>"},
      {"Home and End, xterm", "\x1b[H\x1b[F\x1bOH\x1bOF", "<Home><End><Home><End>"},
      {"Home and End, VT220 and Linux console", "\x1b[1~\x1b[4~", "<Home><End>"},
      {"Home and End, rxvt", "\x1b[7~\x1b[8~", "<Home><End>"},
      {"keypad 5", "\x1b[E", "<Begin>"},
      {"Insert, Delete, PgUp, PgDn", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~", "<Ins><Del><PgUp><PgDn>"},
      // Function keys in their common forms.
      {"F1-F4, SS3", "\x1bOP\x1bOQ\x1bOR\x1bOS", "<F1><F2><F3><F4>"},
      {"F1-F5, VT220", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~", "<F1><F2><F3><F4><F5>"},
      {"F6-F12", "\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
       "<F6><F7><F8><F9><F10><F11><F12>"},
      {"F1-F5, Linux console", "\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E", "<F1><F2><F3><F4><F5>"},
      // Modifiers.
      {"Ctrl-Right, Shift-Up, Alt-End", "\x1b[1;5C\x1b[1;2A\x1b[1;3F", "<Right><Up><End>"},
      {"Shift-Delete, Ctrl-PgUp", "\x1b[3;2~\x1b[5;5~", "<Del><PgUp>"},
      {"Shift-F1 as xterm and as an old xterm", "\x1b[1;2P\x1bO2P", "<F1><F1>"},
      {"Ctrl-F5, Shift-F12", "\x1b[15;5~\x1b[24;2~", "<F5><F12>"},
      {"rxvt Shift, Ctrl, both", "\x1b[2$\x1b[3^\x1b[5@", "<Ins><Del><PgUp>"},
      // Sequences of no name here: whole, and no byte of them surfaces.
      {"Shift-Tab, keypad Enter, a mode report", "\x1b[Z\x1bOM\x1b[?1;2c", "<other><other><other>"},
      {"a tilde number no key has", "\x1b[99~\x1b[~", "<other><other>"},
      {"parameters beyond what is kept: the first names it", "\x1b[1;2;3;4;5;6;7A", "<Up>"},
      {"a huge parameter", "\x1b[123456789012~x", "<other>x"},
      // Keys around and between sequences.
      {"letters either side of F3", "g\x1bORg", "g<F3>g"},
      {"CR right after Right", "\x1b[C\r", "<Right>\r"},
      {"ESC followed by a letter typed quickly: both keys", "\x1bx", "\x1bx"},
      {"ESC followed by a digit: both keys",
       "\x1b"
       "5",
       "\x1b"
       "5"},
      {"two ESCs: the first a key, the second held, then a key", "\x1b\x1b", "\x1b\x1b"},
      {"ESC and then a sequence", "\x1b\x1b[A", "\x1b<Up>"},
      // Cut short, and broken off.
      {"a lone ESC at the end of the input", "\x1b", "\x1b"},
      {"CSI cut short at the end of the input", "\x1b[1;", ""},
      {"SS3 cut short", "\x1bO", ""},
      {"Linux console cut short", "\x1b[[", ""},
      {"a CR breaks a sequence off and is read", "\x1b[1\rk", "\rk"},
      {"an ESC breaks a sequence off and starts one", "\x1b[1\x1b[B", "<Down>"},
      {"a byte above 7Eh breaks a sequence off", "\x1b[\x80z", "\x80z"},
  };
  const int hold = CallerKeyDecoder::kMinHoldMs;
  for (const Case& c : cases) {
    EXPECT_EQ(Play(c.bytes, Feeding::kBlock, 0, hold), c.keys) << c.name << ", in one block";
    EXPECT_EQ(Play(c.bytes, Feeding::kByteByByte, hold - 1, hold), c.keys)
        << c.name << ", a byte every " << hold - 1 << " ms";
    EXPECT_EQ(Play(c.bytes, Feeding::kSplit, hold - 1, hold), c.keys) << c.name << ", in two reads";
    // A far line's hold waits for the rest of a sequence that long.
    EXPECT_EQ(Play(c.bytes, Feeding::kSplit, 400, 450), c.keys)
        << c.name << ", in two reads 400 ms apart on a far line";
  }
}

// What time decides: the caller typed ESC and then the rest slowly, so it
// is ESC and keys of their own; a cut-off sequence goes at the hold.
TEST(CallerKeys, TheHoldTellsALoneEscapeFromASequence) {
  struct Case {
    const char* name;
    std::string first, second;  // the second part comes gapMs later
    int gapMs;
    std::string keys;
  };
  const int hold = CallerKeyDecoder::kMinHoldMs;
  const Case cases[] = {
      {"ESC, then O R after the hold: an ESC and two letters", "\x1b", "OR", hold, "\x1bOR"},
      {"ESC, then [ C just inside the hold: Right", "\x1b", "[C", hold - 1, "<Right>"},
      {"ESC [ cut off, then C after the hold: dropped, C a letter", "\x1b[", "C", hold, "C"},
      {"ESC 1 after the hold", "\x1b", "1", hold,
       "\x1b"
       "1"},
  };
  for (const Case& c : cases) {
    CallerKeyDecoder d;
    for (char ch : c.first) d.Feed(static_cast<std::uint8_t>(ch), 0);
    EXPECT_EQ(d.WaitMs(0), hold) << c.name;
    EXPECT_EQ(d.WaitMs(hold - 10), 10) << c.name;
    for (char ch : c.second) d.Feed(static_cast<std::uint8_t>(ch), c.gapMs);
    d.Tick(c.gapMs + hold);
    EXPECT_EQ(Take(d), c.keys) << c.name;
    EXPECT_EQ(d.WaitMs(c.gapMs + hold), -1) << c.name;
  }
}

TEST(CallerKeys, TheHoldFollowsTheRoundTripWithinItsBounds) {
  struct Case {
    std::int64_t roundTrip;
    int hold;
  };
  const Case cases[] = {{-1, CallerKeyDecoder::kMinHoldMs},
                        {0, CallerKeyDecoder::kMinHoldMs},
                        {300, 300 + CallerKeyDecoder::kMinHoldMs},
                        {5000, CallerKeyDecoder::kMaxHoldMs}};
  for (const Case& c : cases) {
    EXPECT_EQ(CallerKeyDecoder::HoldForRoundTrip(c.roundTrip), c.hold) << c.roundTrip;
  }
  CallerKeyDecoder d;
  d.SetHoldMs(1);
  EXPECT_EQ(d.HoldMs(), CallerKeyDecoder::kMinHoldMs);
  d.SetHoldMs(100000);
  EXPECT_EQ(d.HoldMs(), CallerKeyDecoder::kMaxHoldMs);
}

// A flood of keys between two reads: the oldest are kept, the rest counted.
TEST(CallerKeys, AFullQueueKeepsTheOldest) {
  CallerKeyDecoder d;
  for (std::size_t i = 0; i < CallerKeyDecoder::kQueueSize + 5; ++i) d.Feed('a' + i % 26, 0);
  EXPECT_EQ(d.Dropped(), 5u);
  std::string keys = Take(d);
  ASSERT_EQ(keys.size(), CallerKeyDecoder::kQueueSize);
  EXPECT_EQ(keys.substr(0, 3), "abc");
}

class CallerKeysKitTest : public KitTest {};

// The sequences of the table at the kit's three readers. At a key prompt a
// sequence is no key: the read returns the key after it and nothing goes
// to the caller (no echo; a menu would have nothing to redraw for). At an
// amount and in a line input it adds nothing to the text and echoes
// nothing; a lone ESC is still a key there, shown as the filter shows it.
TEST_F(CallerKeysKitTest, ASequenceDoesNothingAtAPromptAnAmountOrALine) {
  const std::vector<std::string> sequences = {
      "\x1b[C",  "\x1bOR",    "\x1b[F",    "\x1b[A",  "\x1b[1~",    "\x1b[4~",
      "\x1b[5~", "\x1b[6~",   "\x1b[2~",   "\x1b[3~", "\x1b[21~",   "\x1b[24~",
      "\x1bOP",  "\x1b[1;5D", "\x1b[3;2~", "\x1b[[A", "\x1b[15;5~", "\x1b[Z"};
  Remote();
  Run([&] {
    DoorStart();
    for (const std::string& seq : sequences) {
      fake_->sent.clear();
      fake_->QueueInput(seq + "t");
      EXPECT_EQ(DoorGetKey(), 't') << "at a prompt: " << seq.substr(1);
      EXPECT_TRUE(doorState.keyFromRemote);
      EXPECT_EQ(fake_->sent, "") << "at a prompt: " << seq.substr(1);

      fake_->sent.clear();
      fake_->QueueInput("3" + seq + "0\r");
      std::int32_t amount = -1;
      DoorReadLong(amount);
      EXPECT_EQ(amount, 30) << "at an amount: " << seq.substr(1);
      EXPECT_EQ(fake_->sent, "30\r\n") << "at an amount: " << seq.substr(1);

      fake_->sent.clear();
      fake_->QueueInput("a" + seq + "b" + seq + seq +
                        "\x7F"
                        "c\r");
      platform::String255 text;
      DoorReadLine(text);
      EXPECT_EQ(text.str(), "ac") << "in a line: " << seq.substr(1);
      EXPECT_EQ(fake_->sent, "ab\b \bc\r\n") << "in a line: " << seq.substr(1);
    }
    // A lone ESC: a key at the prompt once its hold has run out, and in a
    // line input the filter's dot; ESC and a letter typed quickly: both.
    fake_->QueueInput("\x1b");
    EXPECT_EQ(DoorGetKey(), 0x1B);
    fake_->QueueInput("\x1bq");
    EXPECT_EQ(DoorGetKey(), 0x1B);
    EXPECT_EQ(DoorGetKey(), 'q');
    fake_->sent.clear();
    fake_->QueueInput("\x1b\r");
    platform::String255 text;
    DoorReadLine(text);
    EXPECT_EQ(text.str(), ".");
    platform::Halt(0);
  });
}

// A sequence is the caller at work: it restarts the inactivity timer as
// any key does.
TEST_F(CallerKeysKitTest, ASequenceCountsAsTheCallerTyping) {
  Remote();
  Run([&] {
    DoorStart();
    clock_.AdvanceMs(100 * 1000);
    const std::int32_t before = comms::TimerRemainingSeconds(doorState.inactivityTimer);
    fake_->QueueInput("\x1b[Bk");
    EXPECT_EQ(DoorGetKey(), 'k');
    EXPECT_GT(comms::TimerRemainingSeconds(doorState.inactivityTimer), before + 90);
    platform::Halt(0);
  });
}

}  // namespace
}  // namespace door::testing
