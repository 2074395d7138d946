// The watch protocol both ways, from arbitrary bytes.
// What a door sends a watcher (Reader): read in pieces of any size it gives
// what it gives read at once (the same failure, screen and description);
// what it holds, sent again (AppendScreen, InfoPayload), reads back the
// same; and the changes from the screen it holds to any other screen
// (AppendChanges) take a reader there exactly. What a watcher sends a door
// (KeyReader): every key whole, no extended key with the message mark for
// its scan code, no message longer than kMaxMessage or holding a 0, never
// more out than came in; and the keys and messages it read, sent again,
// read back as the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/watch_protocol.h"

namespace {

namespace watch = platform::watch;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

struct Event {
  watch::KeyReader::Got got;
  std::uint8_t key;
  std::string message;
  bool operator==(const Event&) const = default;
};

std::vector<Event> ReadKeys(const std::uint8_t* bytes, std::size_t size) {
  watch::KeyReader reader;
  std::vector<Event> events;
  for (std::size_t i = 0; i < size; ++i) {
    auto got = reader.Feed(bytes[i]);
    if (got == watch::KeyReader::Got::kNothing) continue;
    events.push_back({got, reader.key(),
                      got == watch::KeyReader::Got::kMessage ? reader.message() : std::string()});
  }
  return events;
}

std::map<std::string, std::string> Sent(const std::map<std::string, std::string>& info) {
  // The payload turns line ends in values into spaces.
  std::map<std::string, std::string> out;
  for (auto [name, value] : info) {
    for (char& c : value) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    out[name] = value;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = data[0] % 61 + 1;
  const std::uint8_t* bytes = data + 1;
  const std::size_t n = size - 1;

  // --- door to watcher --------------------------------------------------------
  watch::Reader whole, pieces;
  const bool wholeOk = whole.Feed(bytes, n);
  bool piecesOk = true;
  for (std::size_t at = 0; at < n; at += piece) {
    piecesOk = pieces.Feed(bytes + at, std::min(piece, n - at)) && piecesOk;
  }
  Check(wholeOk == piecesOk && whole.failed() == pieces.failed(), "pieces fail otherwise");
  Check(whole.hasScreen() == pieces.hasScreen(), "pieces give a screen otherwise");
  if (wholeOk) {
    Check(!whole.hasScreen() || whole.screen() == pieces.screen(), "pieces give another screen");
    Check(whole.info() == pieces.info(), "pieces give another description");
    std::string again;
    if (whole.hasScreen()) watch::AppendScreen(whole.screen(), again);
    watch::AppendMessage(watch::kInfo, watch::InfoPayload(whole.info()), again);
    watch::Reader back;
    Check(back.Feed(again), "what the reader holds does not read back");
    Check(!whole.hasScreen() || back.screen() == whole.screen(), "the screen reads back otherwise");
    Check(back.info() == Sent(whole.info()), "the description reads back otherwise");
  }
  // Any screen from the one the reader holds (or a blank one).
  watch::ScreenImage before = wholeOk && whole.hasScreen() ? whole.screen() : watch::ScreenImage{};
  watch::ScreenImage now = before;
  now.width = (data[0] & 0x80) ? 40 : 80;
  for (std::size_t i = 0; i < n; ++i) {
    platform::Cell& c = now.cells[(i * 131 + bytes[i]) % watch::kCells];
    (i % 2 ? c.attr : c.ch) = bytes[i];
    if (i < 4)
      (i == 0   ? now.cursorColumn
       : i == 1 ? now.cursorRow
       : i == 2 ? now.cursorStart
                : now.cursorEnd) = bytes[i];
  }
  std::string sent;
  watch::AppendScreen(before, sent);
  watch::AppendChanges(before, now, sent);
  watch::Reader follows;
  Check(follows.Feed(sent), "the changes do not read");
  Check(follows.screen() == now, "the changes lead elsewhere");

  // --- watcher to door --------------------------------------------------------
  const std::vector<Event> events = ReadKeys(bytes, n);
  std::string resent;
  std::size_t out = 0;
  for (const Event& e : events) {
    switch (e.got) {
      case watch::KeyReader::Got::kKey:
        Check(e.key != 0, "a 0 given as a key of its own");
        resent += static_cast<char>(e.key);
        ++out;
        break;
      case watch::KeyReader::Got::kExtendedKey:
        Check(e.key != watch::kMessageMark, "the message mark given as a scan code");
        resent += '\0';
        resent += static_cast<char>(e.key);
        out += 2;
        break;
      case watch::KeyReader::Got::kMessage:
        Check(e.message.size() <= watch::kMaxMessage, "a message past its bound");
        Check(e.message.find('\0') == std::string::npos, "a 0 inside a message");
        resent += '\0';
        resent += static_cast<char>(watch::kMessageMark);
        resent += e.message;
        resent += '\0';
        out += e.message.size() + 3;
        break;
      case watch::KeyReader::Got::kNothing: break;
    }
  }
  Check(out <= n, "more read than came");
  Check(ReadKeys(reinterpret_cast<const std::uint8_t*>(resent.data()), resent.size()) == events,
        "the keys and messages read back otherwise");
  return 0;
}
