// Feeds arbitrary bytes through both directions of a UTF-8 line.
// Invariants, caller to door: each byte gives at most kMaxOutput bytes and
// at most three wait; the result is what the whole-text conversion gives
// for the bytes that are complete, except that a character whose byte is a
// control character gives '.'; a non-ASCII character never becomes a
// control character. Door to caller: each byte gives one to three bytes,
// a form feed the clear (ESC [ 2 J ESC [ H) or, inside a control sequence,
// itself; the result is well-formed UTF-8, and it reads back as the very
// bytes the door sent with each clear in place of its form feed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "line/utf8_line.h"
#include "platform/cp437.h"

namespace {

using line::Utf8LineDecoder;
using line::Utf8LineEncoder;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool IsControl(std::uint8_t b) {
  return b < 0x20 || b == 0x7F;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // Caller to door.
  Utf8LineDecoder in;
  std::string door;
  for (std::size_t i = 0; i < size; ++i) {
    std::uint8_t out[Utf8LineDecoder::kMaxOutput];
    std::size_t n = in.Feed(bytes[i], out);
    Check(n <= Utf8LineDecoder::kMaxOutput, "too many bytes for one");
    Check(in.PendingLength() <= 3, "more than a sequence pending");
    if (IsControl(bytes[i])) {
      Check(n >= 1 && out[n - 1] == bytes[i], "a control character was not passed on");
    }
    door.append(reinterpret_cast<const char*>(out), n);
  }
  std::string_view complete(reinterpret_cast<const char*>(bytes), size - in.PendingLength());
  std::string reference = platform::Utf8ToCp437(complete, '.');
  Check(door.size() == reference.size(), "not one byte per character or bad byte");
  std::size_t controlsIn = 0, controlsOut = 0;
  for (std::size_t i = 0; i < complete.size(); ++i) {
    controlsIn += IsControl(static_cast<std::uint8_t>(complete[i]));
  }
  for (std::size_t i = 0; i < door.size(); ++i) {
    auto got = static_cast<std::uint8_t>(door[i]);
    auto want = static_cast<std::uint8_t>(reference[i]);
    Check(got == want || (got == '.' && IsControl(want)), "differs from the whole-text conversion");
    controlsOut += IsControl(got);
  }
  Check(controlsIn == controlsOut, "a control character that was not sent as one");

  // Door to caller, and back.
  Utf8LineEncoder outgoing;
  std::string wire;
  std::string sent;  // the door's bytes, each clear in place of its form feed
  for (std::size_t i = 0; i < size; ++i) {
    std::uint8_t out[Utf8LineEncoder::kMaxOutput];
    std::size_t n = outgoing.Feed(bytes[i], out);
    Check(n >= 1 && n <= Utf8LineEncoder::kMaxOutput, "a byte gave no output or too much");
    std::string_view given(reinterpret_cast<const char*>(out), n);
    if (bytes[i] == 0x0C) {
      Check(given == "\f" || given == "\x1b[2J\x1b[H",
            "a form feed gave neither itself nor the clear");
      sent += given;
    } else {
      Check((n == 1) == (bytes[i] < 0x80), "ASCII changed or an upper byte sent raw");
      sent += static_cast<char>(bytes[i]);
    }
    wire += given;
  }
  // Any malformed byte would read as '?' where the door had sent an upper
  // byte.
  Check(platform::Utf8ToCp437(wire, '?') == sent, "malformed UTF-8 sent");
  Utf8LineDecoder back;
  std::string again;
  for (char c : wire) {
    std::uint8_t out[Utf8LineDecoder::kMaxOutput];
    std::size_t n = back.Feed(static_cast<std::uint8_t>(c), out);
    again.append(reinterpret_cast<const char*>(out), n);
  }
  Check(back.PendingLength() == 0, "a sequence left unfinished");
  Check(again == sent, "the bytes did not come back");
  return 0;
}
