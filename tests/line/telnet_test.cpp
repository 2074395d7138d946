/*
 * Feeds byte sequences to TelnetFilter and checks three results: the data bytes it passes on, the
 * reply bytes it queues, and the option, terminal type and window size state it keeps. Most tests
 * build a fresh filter, call Begin so its opening requests are outstanding, clear the queued
 * bytes, and then run the input through FeedAll. The tables hold fixed cases with exact expected
 * bytes. The later tests connect two filters to each other, fill the reply buffer, and compare
 * random traffic with a simple model of the expected data.
 */
#include "line/telnet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace line {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace telnet;

// TTYPE and NAWS are refused until AskTerminal has been called, so the tests that leave that call
// out use them as options the filter does not support.
constexpr std::uint8_t kTtype = 24;
constexpr std::uint8_t kNaws = 31;
constexpr std::uint8_t kAyt = 246;

// Data and replies are collected apart, so a test sees the order within each but not how the two
// were interleaved.
struct FeedResult {
  Bytes data;
  Bytes replies;
};

FeedResult FeedAll(TelnetFilter& f, const Bytes& in) {
  FeedResult r;
  for (std::uint8_t b : in) {
    std::uint8_t d = 0;
    if (f.Feed(b, &d)) r.data.push_back(d);
    // The reply bytes must be copied before ClearReplies empties the queue. Draining after each
    // input byte also keeps long inputs from reaching the reply capacity, so no reply is dropped
    // here.
    r.replies.insert(r.replies.end(), f.Replies(), f.Replies() + f.ReplyLength());
    f.ClearReplies();
  }
  return r;
}

// A string made from a literal ends at the first NUL, which is why table rows containing a zero
// byte list their bytes one by one.
Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

TEST(TelnetFilter, BeginAsksForCharacterModeOnce) {
  TelnetFilter f;
  f.Begin();
  Bytes sent(f.Replies(), f.Replies() + f.ReplyLength());
  EXPECT_EQ(sent, (Bytes{kIac, kWill, kOptEcho, kIac, kWill, kOptSga, kIac, kDo, kOptSga, kIac,
                         kWill, kOptBinary, kIac, kDo, kOptBinary}));
  // Clearing discards the queued bytes but not the record of what was asked, so the second Begin
  // has nothing to send.
  f.ClearReplies();
  f.Begin();  // already asked: nothing new
  EXPECT_EQ(f.ReplyLength(), 0u);
}

// Data and commands from a client, on a filter that has sent its opening
// requests; the client's answers to those are in some of the cases.
TEST(TelnetFilter, FilterTable) {
  struct Case {
    const char* name;
    Bytes in;
    Bytes data;
    Bytes replies;
  };
  // A CR is passed on at once and only a NUL or LF right after it is swallowed: CR CR LF gives two
  // CRs, while an FFh data byte in between lets the LF through. In the echo row, DONT answers our
  // WILL and is quiet, the first DO is a new request and gets WILL, and the repeated DO changes
  // nothing and gets no reply.
  const std::vector<Case> cases = {
      {"plain text", Text("abc"), Text("abc"), {}},
      {"IAC IAC is one FFh", {'a', kIac, kIac, 'b'}, {'a', 0xFF, 'b'}, {}},
      {"NOP, GA and AYT dropped", {'a', kIac, kNop, kIac, kGa, kIac, kAyt, 'b'}, Text("ab"), {}},
      {"stray SE and unknown command dropped", {kIac, kSe, kIac, 7, 'x'}, Text("x"), {}},
      {"CR NUL is CR", {'\r', 0, 'x'}, Text("\rx"), {}},
      {"CR LF is CR", Text("a\r\nb"), Text("a\rb"), {}},
      {"CR CR LF is two CRs", Text("\r\r\n"), Text("\r\r"), {}},
      {"lone LF and NUL are data", {'\n', 0}, {'\n', 0}, {}},
      {"CR then other byte", Text("\rq"), Text("\rq"), {}},
      {"command between CR and LF", {'\r', kIac, kNop, '\n', 'z'}, Text("\rz"), {}},
      {"IAC IAC after CR resets it", {'\r', kIac, kIac, '\n'}, {'\r', 0xFF, '\n'}, {}},
      {"subnegotiation removed",
       {'a', kIac, kSb, kTtype, 0, 'x', 't', kIac, kSe, 'b'},
       Text("ab"),
       {}},
      {"doubled IAC inside a subnegotiation",
       {kIac, kSb, kNaws, kIac, kIac, 5, kIac, kSe, 'c'},
       Text("c"),
       {}},
      {"unterminated subnegotiation ends at the next command",
       {kIac, kSb, kTtype, 'x', kIac, kNop, 'a'},
       Text("a"),
       {}},
      {"answers to our requests need no reply",
       {kIac, kDo, kOptEcho, kIac, kDo, kOptSga, kIac, kWill, kOptSga, kIac, kDo, kOptBinary, kIac,
        kWill, kOptBinary},
       {},
       {}},
      {"unknown options refused",
       {kIac, kDo, kTtype, kIac, kWill, kNaws},
       {},
       {kIac, kWont, kTtype, kIac, kDont, kNaws}},
      {"the client echoing is refused", {kIac, kWill, kOptEcho}, {}, {kIac, kDont, kOptEcho}},
      {"a refusal of ours is quiet, a second ask is answered again",
       {kIac, kDont, kOptEcho, kIac, kDo, kOptEcho, kIac, kDo, kOptEcho},
       {},
       {kIac, kWill, kOptEcho}},
      {"turning off an agreed option is acknowledged once",
       {kIac, kWill, kOptBinary, kIac, kWont, kOptBinary, kIac, kWont, kOptBinary},
       {},
       {kIac, kDont, kOptBinary}},
      {"options mixed with data",
       {'h', kIac, kDo, kTtype, 'i', kIac, kIac},
       {'h', 'i', 0xFF},
       {kIac, kWont, kTtype}},
  };
  for (const Case& c : cases) {
    TelnetFilter f;
    // Begin makes ECHO, SGA and BINARY pending, so the client's DO or WILL for them counts as an
    // answer. Clearing then keeps the opening requests out of the expected replies.
    f.Begin();
    f.ClearReplies();
    FeedResult r = FeedAll(f, c.in);
    EXPECT_EQ(r.data, c.data) << c.name;
    EXPECT_EQ(r.replies, c.replies) << c.name;
  }
}

TEST(TelnetFilter, OptionStateFollowsTheClient) {
  TelnetFilter f;
  f.Begin();
  f.ClearReplies();
  EXPECT_FALSE(f.LocalEnabled(kOptEcho));  // asked, not yet agreed
  // DO and WILL complete two of the pending requests, and DONT turns down the third. Remote echo
  // was never requested, so it stays off.
  FeedAll(f, {kIac, kDo, kOptEcho, kIac, kWill, kOptBinary, kIac, kDont, kOptSga});
  EXPECT_TRUE(f.LocalEnabled(kOptEcho));
  EXPECT_TRUE(f.RemoteEnabled(kOptBinary));
  EXPECT_FALSE(f.LocalEnabled(kOptSga));
  EXPECT_FALSE(f.RemoteEnabled(kOptEcho));
  f.Reset();
  EXPECT_FALSE(f.LocalEnabled(kOptEcho));
  EXPECT_FALSE(f.RemoteEnabled(kOptBinary));
}

// Two sides that both follow the rules settle after a few exchanges, even
// though both want to echo and both refuse the other's echo.
TEST(TelnetFilter, TwoSidesSettleWithoutLooping) {
  TelnetFilter a, b;
  a.Begin();
  b.Begin();
  Bytes toB(a.Replies(), a.Replies() + a.ReplyLength());
  Bytes toA(b.Replies(), b.Replies() + b.ReplyLength());
  a.ClearReplies();
  b.ClearReplies();
  int rounds = 0;
  // The limit of ten rounds turns an endless exchange of replies into a failed check instead of a
  // hang.
  while ((!toA.empty() || !toB.empty()) && rounds < 10) {
    // Both sides are fed what was queued before this round, and toA and toB are replaced only
    // afterwards, so the messages cross as on a real line. In the first round each side's WILL
    // ECHO draws a DONT; in the second that DONT needs no answer.
    FeedResult ra = FeedAll(a, toA);
    FeedResult rb = FeedAll(b, toB);
    EXPECT_TRUE(ra.data.empty());
    EXPECT_TRUE(rb.data.empty());
    toB = ra.replies;
    toA = rb.replies;
    ++rounds;
  }
  EXPECT_LE(rounds, 3);
  EXPECT_TRUE(toA.empty() && toB.empty());
  for (TelnetFilter* side : {&a, &b}) {
    EXPECT_FALSE(side->LocalEnabled(kOptEcho));
    EXPECT_TRUE(side->LocalEnabled(kOptSga));
    EXPECT_TRUE(side->RemoteEnabled(kOptSga));
    EXPECT_TRUE(side->LocalEnabled(kOptBinary));
    EXPECT_TRUE(side->RemoteEnabled(kOptBinary));
  }
}

TEST(TelnetFilter, RepliesThatDoNotFitAreDroppedWhole) {
  TelnetFilter f;
  for (int i = 0; i < 40; ++i) {
    std::uint8_t d = 0;
    // Nothing is drained here, unlike in FeedAll, so the refusals pile up. Begin is left out so
    // that its requests do not take up room in the buffer.
    for (std::uint8_t b : {kIac, kDo, kTtype}) EXPECT_FALSE(f.Feed(b, &d));
  }
  // Forty refusals of three bytes make 120, so these checks hold only while the capacity is a
  // multiple of three and no more than 120.
  EXPECT_EQ(f.ReplyLength(), TelnetFilter::kReplyCapacity);
  EXPECT_EQ(f.ReplyLength() % 3, 0u);
  EXPECT_EQ(f.DroppedReplies(), 40 - TelnetFilter::kReplyCapacity / 3);
  for (std::size_t i = 0; i < f.ReplyLength(); i += 3) {
    EXPECT_EQ(Bytes(f.Replies() + i, f.Replies() + i + 3), (Bytes{kIac, kWont, kTtype}));
  }
}

TEST(TelnetFilter, EncodeDoublesIacOnly) {
  // Encode returns how many bytes it wrote, one or two, so the output needs room for two.
  std::uint8_t out[2] = {0, 0};
  EXPECT_EQ(TelnetFilter::Encode('a', out), 1u);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(TelnetFilter::Encode(0xFF, out), 2u);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xFF);
  // A CR goes out as a single byte; Encode adds no NUL or LF after it.
  EXPECT_EQ(TelnetFilter::Encode('\r', out), 1u);
}

// What the client meant as data, with CR NUL and CR LF folded to CR.
Bytes Folded(const Bytes& data) {
  Bytes out;
  bool afterCr = false;
  for (std::uint8_t b : data) {
    if (afterCr && (b == 0 || b == '\n')) {
      // One CR absorbs one byte at most: CR LF LF becomes CR LF.
      afterCr = false;
      continue;
    }
    afterCr = b == '\r';
    out.push_back(b);
  }
  return out;
}

// The terminal's types and window size, once asked for: a client that
// agrees is sent SEND until it repeats a type; the size is kept as last
// given; data around all of it comes through.
TEST(TelnetFilter, TerminalTypesAndWindowSize) {
  const Bytes send = {kIac, kSb, kTtype, kTypeSend, kIac, kSe};
  // The name is not escaped, so it must not contain FFh.
  auto is = [](const std::string& name) {
    Bytes b = {kIac, kSb, kTtype, kTypeIs};
    for (char ch : name) b.push_back(static_cast<std::uint8_t>(ch));
    b.push_back(kIac);
    b.push_back(kSe);
    return b;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) {
      for (std::uint8_t b : p) all.push_back(b);
    }
    return all;
  };
  struct Case {
    const char* name;
    Bytes in;
    Bytes replies;
    std::vector<std::string> types;
    bool complete;
    // Each size arrives as two bytes, high byte first, after doubled FFh has been reduced to one:
    // 1, 255 gives 256 + 255 = 511. Both stay 0 until a valid size has arrived.
    int width, height;
    bool answered = true;  // the client answered the request for its types
  };
  const Bytes will = {kIac, kWill, kTtype};
  // WILL brings the first SEND and each newly stored type another, until the list ends. In the
  // first row WILL, XTERM and MTTS 141 give three, and the repeated XTERM completes the list
  // without a reply. With nine types, WILL and T1 to T7 give eight; T8 fills the list and T9 is
  // not kept. A refusal also counts as complete and answered, with no types.
  const std::vector<Case> cases = {
      {"agrees, offers two types, starts over",
       cat({will, is("XTERM"), {'a'}, is("MTTS 141"), is("XTERM")}),
       cat({send, send, send}),
       {"XTERM", "MTTS 141"},
       true,
       0,
       0},
      {"repeats the last type",
       cat({will, is("VT100"), is("VT100")}),
       cat({send, send}),
       {"VT100"},
       true,
       0,
       0},
      {"refuses", {kIac, kWont, kTtype}, {}, {}, true, 0, 0},
      {"agrees and has not answered yet", will, send, {}, false, 0, 0},
      {"an answer never asked for is not taken", is("ANSI"), {}, {}, false, 0, 0, false},
      {"a type cut to its limit",
       cat({will, is(std::string(60, 'Z'))}),
       cat({send, send}),
       {std::string(TelnetFilter::kMaxTypeLength, 'Z')},
       false,
       0,
       0},
      {"a client offering types without end is stopped",
       cat({will, is("T1"), is("T2"), is("T3"), is("T4"), is("T5"), is("T6"), is("T7"), is("T8"),
            is("T9")}),
       cat({send, send, send, send, send, send, send, send}),
       {"T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8"},
       true,
       0,
       0},
      {"window size, then a new one with a doubled FFh",
       {kIac, kWill, kNaws, kIac,  kSb, kNaws, 0,    80, 0,  24,   kIac,
        kSe,  kIac,  kSb,   kNaws, 1,   kIac,  kIac, 0,  50, kIac, kSe},
       {},
       {},
       false,
       511,
       50,
       false},
      {"a window size of the wrong length is ignored",
       {kIac, kWill, kNaws, kIac, kSb, kNaws, 0, 80, 0, kIac, kSe},
       {},
       {},
       false,
       0,
       0,
       false},
  };
  for (const Case& c : cases) {
    TelnetFilter f;
    f.Begin();
    f.AskTerminal();
    Bytes asked(f.Replies(), f.Replies() + f.ReplyLength());
    // Only the last six bytes are compared, because Begin's requests stand before them in the same
    // queue.
    EXPECT_EQ(Bytes(asked.end() - 6, asked.end()), (Bytes{kIac, kDo, kTtype, kIac, kDo, kNaws}));
    f.ClearReplies();
    FeedResult r = FeedAll(f, c.in);
    EXPECT_EQ(r.replies, c.replies) << c.name;
    std::vector<std::string> types;
    for (std::size_t i = 0; i < f.TerminalTypeCount(); ++i) types.emplace_back(f.TerminalType(i));
    EXPECT_EQ(types, c.types) << c.name;
    EXPECT_EQ(f.TerminalTypesComplete(), c.complete) << c.name;
    EXPECT_EQ(f.WindowWidth(), c.width) << c.name;
    EXPECT_EQ(f.WindowHeight(), c.height) << c.name;
    EXPECT_EQ(f.TerminalTypeAnswered(), c.answered) << c.name;
  }
}

// Random data with random option traffic, commands and subnegotiations
// woven in: the data comes out as sent (folded), every answer is a whole
// three-byte option command, and there is never more than one per request.
TEST(TelnetFilter, RandomStreamKeepsTheData) {
  // The fixed seed and plain remainders give the same rounds on every run, so the round number in
  // a failure is enough to find it again.
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    // data is what the client means to send and wire is its encoded form with the other traffic
    // added; whatever is added to wire alone must leave no trace in the output.
    Bytes data, wire;
    std::size_t requests = 0;
    int n = static_cast<int>(rng() % 400);
    for (int i = 0; i < n; ++i) {
      switch (rng() % 8) {
        case 0: {  // an option command
          std::uint8_t verb = static_cast<std::uint8_t>(kWill + rng() % 4);
          // The option may be any byte, even FFh, and is not doubled: the byte after the verb is
          // always taken as the option.
          wire.insert(wire.end(), {kIac, verb, static_cast<std::uint8_t>(rng())});
          ++requests;
          break;
        }
        case 1: {  // a subnegotiation with escaped FFh inside
          wire.insert(wire.end(), {kIac, kSb});
          for (unsigned k = 1 + rng() % 6; k > 0; --k) {
            std::uint8_t b = static_cast<std::uint8_t>(rng());
            wire.push_back(b);
            if (b == kIac) wire.push_back(kIac);
          }
          wire.insert(wire.end(), {kIac, kSe});
          break;
        }
        case 2:  // a bare command
          // The remainder stops at 8 so that the command stays below SB, which would open a
          // subnegotiation and swallow the data after it.
          wire.insert(wire.end(), {kIac, static_cast<std::uint8_t>(kNop + rng() % 9)});
          break;
        case 3: {  // CR with what Enter may bring
          static const std::uint8_t kAfter[] = {0, '\n', 'x', '\r'};
          std::uint8_t next = kAfter[rng() % 4];
          // Both bytes go into data unfolded, since Folded later decides what remains. A CR as the
          // second byte may in turn absorb a NUL or LF from a later step.
          data.insert(data.end(), {'\r', next});
          wire.insert(wire.end(), {'\r', next});
          break;
        }
        default: {
          std::uint8_t b = static_cast<std::uint8_t>(rng());
          data.push_back(b);
          wire.push_back(b);
          if (b == kIac) wire.push_back(kIac);
        }
      }
    }
    TelnetFilter f;
    // Odd rounds start with requests outstanding and even rounds without, so the option commands
    // meet both starting states.
    if (round % 2) f.Begin();
    f.ClearReplies();
    FeedResult r = FeedAll(f, wire);
    ASSERT_EQ(r.data, Folded(data)) << "round " << round;
    ASSERT_EQ(r.replies.size() % 3, 0u);
    // AskTerminal is not called, so no SEND is expected and each reply must be the answer to one
    // generated option command.
    EXPECT_LE(r.replies.size() / 3, requests);
    for (std::size_t i = 0; i < r.replies.size(); i += 3) {
      EXPECT_EQ(r.replies[i], kIac);
      EXPECT_GE(r.replies[i + 1], kWill);
      EXPECT_LE(r.replies[i + 1], kDont);
    }
  }
}

}  // namespace
}  // namespace line
