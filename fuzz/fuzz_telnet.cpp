// Feeds arbitrary client bytes through the telnet filter. The first byte
// chooses whether the server's opening requests went out first and how
// often the answers are collected. Invariants: the answers are whole option
// commands (IAC, WILL/WONT/DO/DONT, option), never more than one per byte
// fed; an FFh data byte only comes from a doubled IAC; the data encoded for
// sending has every IAC doubled and reads back through a fresh filter as the
// same data (with CR NUL and CR LF folded once more).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "line/telnet.h"

namespace {

using line::TelnetFilter;
namespace telnet = line::telnet;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void CheckReplies(const TelnetFilter& f) {
  Check(f.ReplyLength() <= TelnetFilter::kReplyCapacity, "answers beyond their buffer");
  Check(f.ReplyLength() % 3 == 0, "an answer cut short");
  for (std::size_t i = 0; i < f.ReplyLength(); i += 3) {
    Check(f.Replies()[i] == telnet::kIac, "answer without IAC");
    std::uint8_t verb = f.Replies()[i + 1];
    Check(verb >= telnet::kWill && verb <= telnet::kDont, "answer that is not an option command");
  }
}

std::vector<std::uint8_t> Folded(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  bool afterCr = false;
  for (std::uint8_t b : data) {
    if (afterCr && (b == 0 || b == '\n')) {
      afterCr = false;
      continue;
    }
    afterCr = b == '\r';
    out.push_back(b);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t mode = bytes[0];
  ++bytes;
  --size;
  // Collect the answers after every byte, or only every few bytes so the
  // buffer fills and drops.
  std::size_t collectEvery = 1 + (mode >> 1) % 32;

  TelnetFilter f;
  if (mode & 1) {
    f.Begin();
    CheckReplies(f);
    f.ClearReplies();
  }
  std::vector<std::uint8_t> data;
  std::size_t iacs = 0;
  std::size_t sinceCollect = 0;
  for (std::size_t i = 0; i < size; ++i) {
    std::size_t before = f.ReplyLength();
    std::size_t droppedBefore = f.DroppedReplies();
    std::uint8_t d = 0;
    bool isData = f.Feed(bytes[i], &d);
    std::size_t added = f.ReplyLength() - before + 3 * (f.DroppedReplies() - droppedBefore);
    Check(added == 0 || added == 3, "more than one answer to one byte");
    if (bytes[i] == telnet::kIac) ++iacs;
    if (isData) {
      if (d == telnet::kIac) {
        Check(bytes[i] == telnet::kIac, "FFh data that was not sent as IAC");
        Check(iacs >= 2, "FFh data from a lone IAC");
        iacs -= 2;
      }
      data.push_back(d);
    }
    CheckReplies(f);
    if (++sinceCollect >= collectEvery) {
      f.ClearReplies();
      sinceCollect = 0;
    }
  }

  // Encode the data as the server sends it, then read it back.
  std::vector<std::uint8_t> wire;
  for (std::uint8_t b : data) {
    std::uint8_t out[2];
    std::size_t n = TelnetFilter::Encode(b, out);
    wire.insert(wire.end(), out, out + n);
  }
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] == telnet::kIac) {
      Check(i + 1 < wire.size() && wire[i + 1] == telnet::kIac, "a lone IAC sent");
      ++i;
    }
  }
  TelnetFilter back;
  std::vector<std::uint8_t> again;
  for (std::uint8_t b : wire) {
    std::uint8_t d = 0;
    if (back.Feed(b, &d)) again.push_back(d);
    Check(back.ReplyLength() == 0, "an answer to plain data");
  }
  Check(again == Folded(data), "data changed on its way back");
  return 0;
}
