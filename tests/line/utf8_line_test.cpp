#include "line/utf8_line.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "line/connection.h"
#include "line/telnet.h"
#include "platform/cp437.h"

namespace line {
namespace {

std::string Encode(Utf8LineEncoder& e, std::string_view door) {
  std::string out;
  for (char c : door) {
    std::uint8_t buf[Utf8LineEncoder::kMaxOutput];
    std::size_t n = e.Feed(static_cast<std::uint8_t>(c), buf);
    EXPECT_GE(n, 1u);
    out.append(reinterpret_cast<char*>(buf), n);
  }
  return out;
}
std::string Encode(std::string_view door) {
  Utf8LineEncoder e;
  return Encode(e, door);
}

std::string Decode(Utf8LineDecoder& d, std::string_view caller) {
  std::string out;
  for (char c : caller) {
    std::uint8_t buf[Utf8LineDecoder::kMaxOutput];
    std::size_t n = d.Feed(static_cast<std::uint8_t>(c), buf);
    out.append(reinterpret_cast<char*>(buf), n);
  }
  return out;
}
std::string Decode(std::string_view caller) {
  Utf8LineDecoder d;
  return Decode(d, caller);
}

// What a caller on a UTF-8 line receives for the door's form feed.
const std::string kClear = "\x1b[2J\x1b[H";

// ------------------------------------------------------------ the table both ways

TEST(Utf8Line, EveryByteGoesOutAsItsGlyphAndComesBack) {
  std::string all;
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    auto byte = static_cast<std::uint8_t>(b);
    std::string door(1, static_cast<char>(byte));
    all += door;
    std::string sent = Encode(door);
    if (b == 0x0C) {
      EXPECT_EQ(sent, kClear);  // the form feed: the clear below
      continue;
    }
    if (b < 0x80) {
      EXPECT_EQ(sent, door);  // ASCII and the other control characters as they are
    } else {
      EXPECT_EQ(sent, platform::Cp437Glyph(byte));
      EXPECT_GE(sent.size(), 2u);
      EXPECT_EQ(platform::Utf8CodepointToCp437(platform::Cp437ToUnicode(byte)), b);
    }
    EXPECT_EQ(Decode(sent), door);
  }
  // All 256 in one stream (ESC among them), back as they were, the form
  // feed as its clear.
  std::string sent = Encode(all);
  std::string back = all;
  back.replace(0x0C, 1, kClear);
  EXPECT_EQ(Decode(sent), back);
}

TEST(Utf8Line, GlyphsOnTheWire) {
  const struct {
    const char* door;
    const char* caller;
  } cases[] = {
      {"\xDA\xC4\xBF", "┌─┐"}, {"\xB3 \xC0\xD9", "│ └┘"},
      {"\xAF", "»"},           {"Caf\x82", "Café"},
      {"\xE1\xFF", "ß\u00A0"}, {"\r\n\b\x07\x10\x7F", "\r\n\b\x07\x10\x7F"},  // controls untouched
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.door), c.caller) << c.door;
    EXPECT_EQ(Decode(c.caller), c.door) << c.caller;
  }
}

// ------------------------------------------------------------ escape sequences

TEST(Utf8Line, EscapeSequencesPassUntouchedAndTheirEndIsKnown) {
  const struct {
    const char* door;
    const char* caller;
    bool inEscape;  // after the last byte
  } cases[] = {
      {"\x1b[0;31m\xC4", "\x1b[0;31m─", false},
      {"\x1b[1;22f", "\x1b[1;22f", false},
      {"\x1b[2", "\x1b[2", true},                 // the final byte has not come yet
      {"\x1b[?25", "\x1b[?25", true},             // private parameters
      {"\x1b[1\r;2H", "\x1b[1\r;2H", false},      // a control inside is carried out in place
      {"\x1b[1\x18", "\x1b[1\x18", false},        // CAN cancels
      {"\x1b[1\x1b[2J", "\x1b[1\x1b[2J", false},  // ESC starts anew
      {"\x1b[\xC4", "\x1b[─", false},             // 80h-FFh belongs to no sequence: text
      {"\x1b"
       "7",
       "\x1b"
       "7",
       false},  // a two-byte escape
      {"\x1b\x1b", "\x1b\x1b", true},
      {"\x1b\xDA", "\x1b┌", false},  // a lone ESC: the byte after it is text
      {"\x1b\r", "\x1b\r", false},
  };
  for (const auto& c : cases) {
    Utf8LineEncoder e;
    EXPECT_EQ(Encode(e, c.door), c.caller) << c.door;
    EXPECT_EQ(e.InEscape(), c.inEscape) << c.door;
  }
}

// A clear screen: terminals of today ignore the form feed that ANSI-BBS
// terminals take as a clear, so a UTF-8 line sends the erase and the home
// instead, wherever the door's clear stands between other bytes; inside a
// control sequence the form feed is left alone, so no sequence changes.
TEST(Utf8Line, AFormFeedGoesOutAsEraseAndHome) {
  const struct {
    const char* door;
    std::string caller;
    bool inEscape;
  } cases[] = {
      {"\x0C", kClear, false},
      {"\x1b[0;31m\x0C\xC4", "\x1b[0;31m" + kClear + "─", false},
      {"ab\x0C\x0C", "ab" + kClear + kClear, false},
      {"\x1b\x0C", "\x1b" + kClear, false},  // a lone ESC before it
      {"\x1b[1\x0C"
       "2J",
       "\x1b[1\x0C"
       "2J",
       false},  // inside a sequence: as it is
      {"\x0C\x1b[1;1f", kClear + "\x1b[1;1f", false},
  };
  for (const auto& c : cases) {
    Utf8LineEncoder e;
    EXPECT_EQ(Encode(e, c.door), c.caller) << c.door;
    EXPECT_EQ(e.InEscape(), c.inEscape) << c.door;
  }
}

// ------------------------------------------------------------ what the caller sends

TEST(Utf8Line, CallerCharactersAndMalformedBytes) {
  const struct {
    const char* caller;
    const char* door;
  } cases[] = {
      {"\xC3\xA9", "\x82"},                      // é
      {"\xCE\xB2", "\xE1"},                      // Greek beta: the sharp s
      {"\xE2\x82\xAC", "."},                     // the euro sign has no byte
      {"\xF0\x9F\x98\x80", "."},                 // nor does an emoji: one character, one dot
      {"\xC2\x80", "."},                         // U+0080, a C1 control
      {"\xE2\x99\xAA", "."},                     // ♪ is 0Dh's glyph, but must not be Enter
      {"\xE2\x86\x90", "."},                     // ← would be ESC
      {"\xE2\x8C\x82", "."},                     // ⌂ would be DEL
      {"\r\n\x1b\x7f\x03", "\r\n\x1b\x7f\x03"},  // controls as themselves
      {"\x80", "."},                             // a stray continuation byte
      {"\xC0\xAF", ".."},                        // C0h and C1h start only overlong forms
      {"\xE0\x80\xAF", "..."},                   // overlong
      {"\xED\xA0\x80", "..."},                   // a surrogate
      {"\xF4\x90\x80\x80", "...."},              // above U+10FFFF
      {"\xF5\xFF", ".."},                        // leads no character has
      {"\xE2\x94"
       "A",
       "..A"},                        // cut off: each pending byte, then the byte itself
      {"\xE2\xE2\x94\x80", ".\xC4"},  // cut off by a new lead
      {"\xF0\x9F\x98x", "...x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.caller), c.door) << c.caller;
  }
}

TEST(Utf8Line, ASequenceSplitAcrossReadsIsCompletedOnTheNext) {
  // Every way of cutting a text in two gives what it gives whole, and the
  // decoder holds exactly the bytes of the cut sequence meanwhile.
  const std::string text = "A┌─😀é\xE2\x94x";
  const std::string whole = Decode(text);
  ASSERT_EQ(whole, "A\xDA\xC4.\x82..x");
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Utf8LineDecoder d;
    std::string first = Decode(d, std::string_view(text).substr(0, cut));
    std::string second = Decode(d, std::string_view(text).substr(cut));
    EXPECT_EQ(first + second, whole) << cut;
  }
  Utf8LineDecoder d;
  EXPECT_EQ(Decode(d, "\xF0\x9F"), "");
  EXPECT_EQ(d.PendingLength(), 2u);
  EXPECT_EQ(Decode(d, "\x98"), "");
  EXPECT_EQ(Decode(d, "\x80"), ".");
  EXPECT_EQ(d.PendingLength(), 0u);
  Decode(d, "\xE2");
  d.Reset();  // a new line forgets the pending byte
  EXPECT_EQ(Decode(d, "\x94"), ".");
}

// ------------------------------------------------------------ on a connection

struct Pair {
  Pair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
  ~Pair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  std::unique_ptr<Connection> Line(const std::string& options) {
    ConnectionSpec lineSpec;
    std::string error;
    EXPECT_TRUE(ParseConnectionSpec("fd:" + std::to_string(fds[0]) + options, lineSpec, &error))
        << error;
    auto c = MakeConnection(lineSpec);
    EXPECT_TRUE(c->Open()) << c->LastError();
    fds[0] = -1;  // the connection closes it
    return c;
  }
  void Send(const std::string& s) const {
    ASSERT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // What arrived for the caller within a short while.
  std::string Received(Connection& c) const {
    c.Pump();
    std::string got;
    char buf[4096];
    pollfd p{fds[1], POLLIN, 0};
    while (::poll(&p, 1, 50) > 0) {
      ssize_t r = ::read(fds[1], buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
  int fds[2] = {-1, -1};
};

std::string Write(Connection& c, const std::string& door) {
  std::size_t n = c.Write(reinterpret_cast<const std::uint8_t*>(door.data()), door.size());
  return door.substr(0, n);
}

// Pumps until n bytes are there for the door (or a second passes).
std::string Read(Connection& c, std::size_t n) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  c.Pump();
  while (c.Available() < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c.Pump();
  }
  std::string out(c.Available(), '\0');
  c.Read(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  return out;
}

TEST(Utf8Line, TheOptionIsParsedAndNamed) {
  ConnectionSpec lineSpec;
  std::string error;
  ASSERT_TRUE(ParseConnectionSpec("listen:2323,UTF8,pace", lineSpec, &error)) << error;
  EXPECT_TRUE(lineSpec.utf8);
  EXPECT_TRUE(lineSpec.telnet);
  EXPECT_EQ(MakeConnection(lineSpec)->Describe(), "listen 127.0.0.1:2323 telnet pace utf8");
  ASSERT_TRUE(ParseConnectionSpec("stdio", lineSpec, &error));
  EXPECT_FALSE(lineSpec.utf8);
  EXPECT_FALSE(ParseConnectionSpec("stdio,utf8,utf8", lineSpec, &error));
  EXPECT_NE(error.find("given twice"), std::string::npos) << error;
  EXPECT_FALSE(ParseConnectionSpec("stdio,utf-8", lineSpec, &error));
  EXPECT_NE(error.find("utf8"), std::string::npos) << error;  // the options are listed
}

TEST(Utf8Line, WithoutTheOptionTheLineIsByteTransparent) {
  Pair p;
  auto c = p.Line("");
  Write(*c, "\xDA\xC4\xBF\x0C");
  EXPECT_EQ(p.Received(*c), "\xDA\xC4\xBF\x0C");  // a CP437 terminal clears on the form feed
  p.Send("\xC3\xA9");
  EXPECT_EQ(Read(*c, 2), "\xC3\xA9");
}

TEST(Utf8Line, ARawLineTranslatesBothWays) {
  Pair p;
  auto c = p.Line(",utf8");
  EXPECT_EQ(Write(*c, "\x1b[0;30;41m\xDA\xC4\xBF\r\n"), "\x1b[0;30;41m\xDA\xC4\xBF\r\n");
  EXPECT_EQ(p.Received(*c), "\x1b[0;30;41m┌─┐\r\n");
  // é split across two reads: nothing for the door until it is whole.
  p.Send("e\xC3");
  EXPECT_EQ(Read(*c, 1), "e");
  p.Send("\xA9\xFF");
  EXPECT_EQ(Read(*c, 2), "\x82.");
}

// The clear as each caller receives it, raw and through telnet: the form
// feed on a CP437 line, the erase and home on a UTF-8 one.
TEST(Utf8Line, AClearReachesEachCallerAsItsTerminalNeedsIt) {
  const std::string door = "\x1b[0;37;40m\x0C\x1b[1;33mMurkVale";
  const struct {
    const char* options;
    std::string caller;
  } cases[] = {
      {"", door},
      {",telnet", door},
      {",utf8", "\x1b[0;37;40m" + kClear + "\x1b[1;33mMurkVale"},
      {",telnet,utf8", "\x1b[0;37;40m" + kClear + "\x1b[1;33mMurkVale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    Pair p;
    auto line = p.Line(c.options);
    if (std::string(c.options).find("telnet") != std::string::npos) p.Received(*line);
    EXPECT_EQ(Write(*line, door), door);
    EXPECT_EQ(p.Received(*line), c.caller);
  }
}

TEST(Utf8Line, AFullQueueNeverTakesHalfAClear) {
  Pair p;
  auto c = p.Line(",utf8");
  std::string fill(c->Room() - 6, 'a');
  ASSERT_EQ(Write(*c, fill).size(), fill.size());
  EXPECT_EQ(Write(*c, "\x0C").size(), 0u);  // six bytes of room: the clear needs seven
  EXPECT_EQ(c->Pending(), fill.size());
}

TEST(Utf8Line, TelnetIsUndoneBeforeDecodingAndDoneAfterEncoding) {
  using namespace telnet;
  Pair p;
  auto c = p.Line(",telnet,utf8");
  p.Received(*c);  // the opening requests
  // FFh is a no-break space: as UTF-8 it has no IAC to double.
  Write(*c, "\xFF\xC4");
  EXPECT_EQ(p.Received(*c), "\u00A0─");
  // A telnet command inside a UTF-8 sequence is taken out first; IAC IAC is
  // the data byte FFh, which starts no UTF-8 character.
  p.Send(std::string("\xE2") + char(kIac) + char(kNop) + "\x94\x80" + char(kIac) + char(kIac));
  EXPECT_EQ(Read(*c, 2), "\xC4.");
  // CR NUL is still one CR.
  p.Send(std::string("\r") + '\0' + "\xCE\xB2");
  EXPECT_EQ(Read(*c, 2), "\r\xE1");
}

TEST(Utf8Line, AFullQueueNeverTakesHalfAGlyph) {
  Pair p;
  auto c = p.Line(",utf8");
  // Each ─ needs three bytes of queue: the queue takes whole glyphs only,
  // and says so in the count.
  std::string box(c->Room(), '\xC4');
  std::size_t taken = Write(*c, box).size();
  EXPECT_EQ(taken, box.size() / 3);
  EXPECT_LT(c->Room(), 3u);
  EXPECT_EQ(c->Pending(), taken * 3);
  EXPECT_EQ(Write(*c, "\xC4").size(), 0u);
  EXPECT_EQ(Write(*c, std::string(c->Room(), 'a')).size(), box.size() % 3);  // ASCII still fits
}

TEST(Utf8Line, AFloodOfBrokenSequencesLosesNothing) {
  // Three pending bytes cut off by an ASCII byte give four bytes at once:
  // the incoming buffer never overflows, and every byte is accounted for.
  Pair p;
  auto c = p.Line(",utf8");
  std::string unit = "\xF0\x9F\x98x";
  std::string sent;
  for (int i = 0; i < 40000; ++i) sent += unit;
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < sent.size()) {
      ssize_t r = ::write(p.fds[1], sent.data() + at, sent.size() - at);
      if (r <= 0) break;
      at += static_cast<std::size_t>(r);
    }
  });
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < sent.size() && std::chrono::steady_clock::now() < end) {
    c->Pump();
    std::uint8_t buf[1000];
    got.append(reinterpret_cast<char*>(buf), c->Read(buf, sizeof buf));
  }
  writer.join();
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_EQ(got.find_first_not_of(".x"), std::string::npos);
  EXPECT_EQ(got.substr(0, 8), "...x...x");
}

// What a line says it is sure to take, Write takes whole, whatever the
// bytes: the ones that grow most on each kind of line (a clear as UTF-8,
// an IAC doubled, box glyphs), at every room left in the queue down to
// none. A serial model hands its gathered loads over on that promise.
TEST(Utf8Line, TheSureRoomIsTakenWholeWhateverTheBytes) {
  std::string worst;
  for (int i = 0; i < 4096; ++i) {
    static const char kGrowing[] = {'\x0C', '\xFF', '\xC4', '\xDB', 'a'};
    worst += kGrowing[i % 5];
  }
  for (const char* options : {"", ",telnet", ",utf8", ",telnet,utf8"}) {
    for (std::size_t left : {std::size_t{0}, std::size_t{1}, std::size_t{6}, std::size_t{13},
                             std::size_t{200}, std::size_t{5000}}) {
      SCOPED_TRACE(::testing::Message() << "options '" << options << "' room left " << left);
      Pair p;
      auto c = p.Line(options);
      ASSERT_GE(c->Room(), left);
      const std::string fill(c->Room() - left, 'a');
      ASSERT_EQ(Write(*c, fill).size(), fill.size());
      ASSERT_EQ(c->Room(), left);
      const std::size_t sure = c->SureRoom();
      EXPECT_LE(sure, c->Room());
      const std::string bytes = worst.substr(0, std::min(sure, worst.size()));
      EXPECT_EQ(Write(*c, bytes).size(), bytes.size());
      if (std::string(options).empty()) {
        EXPECT_EQ(sure, left);  // raw: the room itself
      }
    }
  }
}
}  // namespace
}  // namespace line
