/*
 * Runs watch messages through a round trip: AppendScreen and AppendChanges write them as bytes, a
 * Reader takes the bytes, and its copy is compared with the ScreenImage they came from. Changes
 * only make sense on top of a whole screen, so the streams meant to succeed send one first. The
 * last test feeds bytes that must be refused and checks that the refusal lasts.
 */
#include "platform/watch_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/random.h"

namespace platform::watch {
namespace {

// The space after \x10 also ends the escape: a 'C' right behind it would be taken as another hex
// digit.
ScreenImage Sample() {
  TextScreen screen;
  screen.SetAttr(0x4F);
  screen.Write("MurkVale \x10 Church");
  screen.WriteCell(70, 25, '5', 0x5E);
  screen.SetCursorShape(6, 7);
  return ScreenImage::Of(screen);
}

TEST(WatchProtocol, BytesInPiecesOfAnySizeGiveTheSameScreen) {
  ScreenImage first = Sample();
  ScreenImage second = first;
  // The first cell, the last and one in the middle, so a wrong offset at either end of the screen
  // shows.
  second.at(1, 1) = Cell{'X', 0x07};
  second.at(80, 25) = Cell{0xDB, 0x8C};
  second.at(40, 12) = Cell{0xC4, 0x02};
  second.cursorColumn = 9;
  second.cursorRow = 3;
  std::string stream;
  AppendMessage(kInfo, InfoPayload({{"node", "2"}, {"place", "the hall"}}), stream);
  AppendScreen(first, stream);
  AppendChanges(first, second, stream);

  // Pieces of one byte cut every header and payload; the last size feeds the stream whole. substr
  // shortens the final piece by itself.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(piece);
    Reader reader;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(reader.Feed(std::string_view(stream).substr(at, piece)));
    }
    EXPECT_TRUE(reader.hasScreen());
    EXPECT_EQ(reader.screen(), second);
    EXPECT_EQ(reader.info().at("place"), "the hall");
    EXPECT_TRUE(reader.TakeScreenChanged());
    // Taking the flag clears it, so one change is reported once.
    EXPECT_FALSE(reader.TakeScreenChanged());
  }
}

TEST(WatchProtocol, ChangesCarryOnlyWhatChanged) {
  ScreenImage before = Sample();
  std::string none;
  AppendChanges(before, before, none);
  EXPECT_TRUE(none.empty());

  ScreenImage after = before;
  after.at(70, 25) = Cell{'4', 0x5E};
  std::string one;
  AppendChanges(before, after, one);
  // The header, one run of one cell.
  EXPECT_EQ(one.size(), kMessageHeaderSize + kScreenHeaderSize + 3 + 2);
}

TEST(WatchProtocol, RandomChangesRoundTrip) {
  SetRandomSeed(15);
  ScreenImage shown = Sample();
  Reader reader;
  std::string stream;
  AppendScreen(shown, stream);
  ASSERT_TRUE(reader.Feed(stream));
  for (int round = 0; round < 200; ++round) {
    ScreenImage next = shown;
    // Few or no changes are fine: with none the stream stays empty, and Feed must accept that too.
    int changes = Random(60);
    for (int i = 0; i < changes; ++i) {
      next.at(1 + Random(80), 1 + Random(25)) =
          Cell{static_cast<std::uint8_t>(Random(256)), static_cast<std::uint8_t>(Random(256))};
    }
    stream.clear();
    AppendChanges(shown, next, stream);
    ASSERT_TRUE(reader.Feed(stream));
    ASSERT_EQ(reader.screen(), next);
    // The same reader goes on through all rounds, so each set of changes is laid on the result of
    // those before.
    shown = next;
  }
}

TEST(WatchProtocol, AStreamThatIsNotTheProtocolIsRefused) {
  std::string screen;
  AppendScreen(Sample(), screen);
  std::string change;
  ScreenImage other = Sample();
  other.at(2, 2) = Cell{'y', 7};
  AppendChanges(Sample(), other, change);
  std::string badRun = change;
  badRun[kMessageHeaderSize + kScreenHeaderSize] = 26;  // row 26

  // The lone change is well formed and fails only for want of a screen. The last case sends a good
  // screen first, so that just the run's row is at fault.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"an unknown type", std::string("Z\0\0\0\0", 5)},
      {"a length past the limit", std::string("I\xff\xff\xff\x7f", 5)},
      {"a screen cut short", std::string("S\x05\0\0\0") + "abcde"},
      {"changes before any screen", change},
      {"a run off the screen", screen + badRun},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A failed reader stays failed, so each case needs its own.
    Reader reader;
    EXPECT_FALSE(reader.Feed(c.bytes));
    EXPECT_TRUE(reader.failed());
    EXPECT_FALSE(reader.Feed(screen));  // and takes nothing more
  }
}

}  // namespace
}  // namespace platform::watch
