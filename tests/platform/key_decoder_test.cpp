#include "platform/key_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/keyboard.h"

namespace platform {
namespace {

std::string Keys(KeyDecoder& d) {
  std::string keys;
  while (d.HasKey()) keys += static_cast<char>(d.TakeKey());
  return keys;
}

std::string Ext(std::uint8_t scan) {
  return std::string(1, '\0') + static_cast<char>(scan);
}

struct Case {
  const char* name;
  std::string input;
  std::string keys;
};

// What each sequence gives, fed in one block, byte by byte, and after the
// quiet time (which must not change a finished sequence).
TEST(KeyDecoder, SequencesGiveThePcKeys) {
  const Case cases[] = {
      {"plain bytes", "aZ9~ ", "aZ9~ "},
      {"Ctrl-C is a byte, not a signal", "\x03", "\x03"},
      {"CR is Enter", "\r", "\r"},
      {"LF alone is Enter", "\n", "\r"},
      {"CR LF is one Enter", "\r\n", "\r"},
      {"CR CR LF is two", "\r\r\n", "\r\r"},
      {"LF LF is two", "\n\n", "\r\r"},
      {"Backspace", "\x08", "\x08"},
      {"DEL is Backspace", "\x7F", "\x08"},
      {"NUL is Ctrl-@ as the PC gives it", std::string(1, '\0'), Ext(0x03)},
      // xterm
      {"xterm F1", "\x1bOP", Ext(kScanF1)},
      {"xterm F2", "\x1bOQ", Ext(kScanF2)},
      {"xterm F3", "\x1bOR", Ext(kScanF3)},
      {"xterm F4", "\x1bOS", Ext(kScanF4)},
      {"xterm F5", "\x1b[15~", Ext(kScanF5)},
      {"xterm F6", "\x1b[17~", Ext(kScanF6)},
      {"xterm F7", "\x1b[18~", Ext(kScanF7)},
      {"xterm F8", "\x1b[19~", Ext(kScanF8)},
      {"xterm F9", "\x1b[20~", Ext(kScanF9)},
      {"xterm F10", "\x1b[21~", Ext(kScanF10)},
      {"xterm Shift-F1", "\x1b[1;2P", Ext(kScanF1)},
      {"old xterm Shift-F4", "\x1bO2S", Ext(kScanF4)},
      {"Ctrl-F5", "\x1b[15;5~", Ext(kScanF5)},
      {"up", "\x1b[A", Ext(kScanUp)},
      {"down", "\x1b[B", Ext(kScanDown)},
      {"right", "\x1b[C", Ext(kScanRight)},
      {"left", "\x1b[D", Ext(kScanLeft)},
      {"application up", "\x1bOA", Ext(kScanUp)},
      {"application left", "\x1bOD", Ext(kScanLeft)},
      {"Ctrl-right", "\x1b[1;5C", Ext(kScanRight)},
      {"home", "\x1b[H", Ext(kScanHome)},
      {"end", "\x1b[F", Ext(kScanEnd)},
      {"application home", "\x1bOH", Ext(kScanHome)},
      {"Shift-end", "\x1b[1;2F", Ext(kScanEnd)},
      {"insert", "\x1b[2~", Ext(kScanIns)},
      {"delete", "\x1b[3~", Ext(kScanDel)},
      {"page up", "\x1b[5~", Ext(kScanPgUp)},
      {"page down", "\x1b[6~", Ext(kScanPgDn)},
      {"Ctrl-delete", "\x1b[3;5~", Ext(kScanDel)},
      {"keypad Enter", "\x1bOM", "\r"},
      // VT220 and rxvt
      {"VT220 F1", "\x1b[11~", Ext(kScanF1)},
      {"VT220 F2", "\x1b[12~", Ext(kScanF2)},
      {"VT220 F3", "\x1b[13~", Ext(kScanF3)},
      {"VT220 F4", "\x1b[14~", Ext(kScanF4)},
      {"Linux console home", "\x1b[1~", Ext(kScanHome)},
      {"Linux console end", "\x1b[4~", Ext(kScanEnd)},
      {"rxvt home", "\x1b[7~", Ext(kScanHome)},
      {"rxvt end", "\x1b[8~", Ext(kScanEnd)},
      {"rxvt Ctrl-F2", "\x1b[12^", Ext(kScanF2)},
      {"rxvt Shift-F3", "\x1b[13$", Ext(kScanF3)},
      {"rxvt Ctrl-Shift-end", "\x1b[8@", Ext(kScanEnd)},
      {"rxvt Shift-up", "\x1b[a", Ext(kScanUp)},
      {"rxvt Ctrl-left", "\x1bOd", Ext(kScanLeft)},
      // Linux console
      {"console F1", "\x1b[[A", Ext(kScanF1)},
      {"console F2", "\x1b[[B", Ext(kScanF2)},
      {"console F3", "\x1b[[C", Ext(kScanF3)},
      {"console F4", "\x1b[[D", Ext(kScanF4)},
      {"console F5", "\x1b[[E", Ext(kScanF5)},
      // Unknown sequences are swallowed whole.
      {"F11", "\x1b[23~", ""},
      {"F12 with modifier", "\x1b[24;2~", ""},
      {"Shift-Tab", "\x1b[Z", ""},
      {"keypad 5", "\x1b[E", ""},
      {"focus in", "\x1b[I", ""},
      {"device attributes report", "\x1b[?62;22c", ""},
      {"SGR mouse report", "\x1b[<0;12;5M", ""},
      {"bracketed paste start", "\x1b[200~", ""},
      {"arrow with a count", "\x1b[2A", ""},
      {"unknown SS3", "\x1bOz", ""},
      {"unknown console key", "\x1b[[Z", ""},
      {"too many parameters", "\x1b[1;1;1;1;1A", ""},
      {"huge parameter", "\x1b[99999999999~", ""},
      {"a key between unknown sequences", "\x1b[Zx\x1b[23~", "x"},
      // Escape followed by something that is no sequence: two keys.
      {"Escape then a letter", "\x1bx", "\x1bx"},
      {"Escape Escape then a sequence", "\x1b\x1b[A", "\x1b" + Ext(kScanUp)},
      {"Escape then Enter", "\x1b\r", "\x1b\r"},
      {"Escape then NUL", std::string("\x1b\0", 2), "\x1b" + Ext(0x03)},
      // A control byte breaks a sequence off and counts as a key.
      {"sequence broken off by CR", "\x1b[1\r", "\r"},
      {"sequence broken off by Escape", "\x1b[1\x1b[B", Ext(kScanDown)},
      // UTF-8 characters come as their code page 437 byte.
      {"e acute", "\xC3\xA9", "\x82"},
      {"box corner", "\xE2\x94\x8C", "\xDA"},
      {"pound and text",
       "\xC2\xA3"
       "5",
       "\x9C"
       "5"},
      {"no code page 437 byte", "\xE2\x82\xAC!", "!"},
      {"four-byte character", "\xF0\x9F\x98\x80.", "."},
      {"stray continuation byte",
       "\x80"
       "a",
       "a"},
      {"overlong slash",
       "\xC0\xAF"
       "b",
       "b"},
      {"overlong three-byte",
       "\xE0\x80\xAF"
       "b",
       "b"},
      {"surrogate",
       "\xED\xA0\x80"
       "c",
       "c"},
      {"cut off by a plain byte",
       "\xE2\x94"
       "d",
       "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyDecoder block;
    block.Feed(c.input);
    block.TimePassed(KeyDecoder::kEscTimeoutMs);
    EXPECT_EQ(Keys(block), c.keys);
    EXPECT_FALSE(block.Pending());

    KeyDecoder bytewise;
    std::string keys;
    for (char ch : c.input) {
      bytewise.Feed(static_cast<std::uint8_t>(ch));
      keys += Keys(bytewise);
    }
    bytewise.TimePassed(KeyDecoder::kEscTimeoutMs);
    keys += Keys(bytewise);
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(KeyDecoder, ALoneEscapeIsAKeyOnlyAfterTheQuietTime) {
  KeyDecoder d;
  d.Feed("\x1b");
  EXPECT_FALSE(d.HasKey());
  EXPECT_TRUE(d.Pending());
  d.TimePassed(KeyDecoder::kEscTimeoutMs - 1);
  EXPECT_FALSE(d.HasKey());
  d.TimePassed(1);
  EXPECT_EQ(Keys(d), "\x1b");
  EXPECT_FALSE(d.Pending());

  // A sequence split across reads, each part well within the quiet time,
  // is still one key; the time counts from the last byte.
  d.Feed("\x1b");
  d.TimePassed(KeyDecoder::kEscTimeoutMs - 10);
  d.Feed("[");
  d.TimePassed(KeyDecoder::kEscTimeoutMs - 10);
  d.Feed("1");
  d.TimePassed(KeyDecoder::kEscTimeoutMs - 10);
  d.Feed("5~");
  EXPECT_EQ(Keys(d), Ext(kScanF5));

  // A sequence cut off for good is dropped, not turned into text; what
  // comes next decodes normally.
  d.Feed("\x1b[1");
  d.TimePassed(KeyDecoder::kEscTimeoutMs);
  EXPECT_FALSE(d.HasKey());
  EXPECT_FALSE(d.Pending());
  d.Feed("5~q");
  EXPECT_EQ(Keys(d), "5~q");

  // Escape then the rest of a sequence after the quiet time: the Escape
  // was a key, the rest is text.
  d.Feed("\x1b");
  d.TimePassed(KeyDecoder::kEscTimeoutMs * 4);
  d.Feed("[A");
  EXPECT_EQ(Keys(d), "\x1b[A");

  // A CR and, much later, an LF are two Enters.
  d.Feed("\r");
  d.TimePassed(KeyDecoder::kEscTimeoutMs);
  d.Feed("\n");
  EXPECT_EQ(Keys(d), "\r\r");
}

TEST(KeyDecoder, AFullQueueDropsWholeKeys) {
  KeyDecoder d;
  std::string fill(KeyDecoder::kQueueSize - 1, 'a');
  d.Feed(fill);
  EXPECT_EQ(d.Room(), 1u);
  d.Feed("\x1bOP");  // needs two bytes: dropped whole
  d.Feed("b");       // fits
  d.Feed("c");       // does not
  EXPECT_EQ(d.dropped(), 2u);
  EXPECT_EQ(Keys(d), fill + "b");
  EXPECT_EQ(d.Room(), KeyDecoder::kQueueSize);
  d.Feed("\x1bOP");
  EXPECT_EQ(Keys(d), Ext(kScanF1));
  EXPECT_EQ(d.TakeKey(), 0);
}

// The queue is a ring: keys keep their order across its wrap.
TEST(KeyDecoder, KeysKeepTheirOrderAcrossTheQueueWrap) {
  KeyDecoder d;
  std::string all, got;
  for (int round = 0; round < 7; ++round) {
    for (int i = 0; i < 100; ++i) {
      char ch = static_cast<char>('A' + (round * 100 + i) % 26);
      all += ch;
      d.Feed(static_cast<std::uint8_t>(ch));
    }
    for (int i = 0; i < 80; ++i) got += static_cast<char>(d.TakeKey());
  }
  got += Keys(d);
  EXPECT_EQ(got, all);
  EXPECT_EQ(d.dropped(), 0u);
}

}  // namespace
}  // namespace platform
