// Feeds arbitrary caller bytes to the caller's key decoder. The first two
// bytes choose the hold and a gap shorter than it; the rest are the line.
// Invariants: fed in one block and fed a byte every gap, the decoder gives
// the same keys; those keys are what a scan of the whole input by the
// grammar gives (every byte outside a sequence as it came, every whole
// sequence one key, a sequence cut short or broken off nothing), so no byte
// of a sequence ever comes out as a letter, a digit or a CR; a lone ESC
// at the end is a key once the hold has run out; nothing is held after it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "door/caller_keys.h"

namespace {

using door::CallerInput;
using door::CallerKey;
using door::CallerKeyDecoder;

constexpr std::uint8_t kEsc = 0x1B;
constexpr int kSequence = -1;  // a whole sequence, in the lists below

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void TakeAll(CallerKeyDecoder& d, std::vector<int>& out) {
  CallerInput key;
  while (d.TakeKey(key)) {
    Check(key.sequence == CallerKey::kNone || key.byte == 0, "a sequence key with a byte");
    out.push_back(key.sequence == CallerKey::kNone ? key.byte : kSequence);
  }
}

std::vector<int> Decode(const std::uint8_t* p, std::size_t n, int holdMs, int gapMs) {
  CallerKeyDecoder d;
  d.SetHoldMs(holdMs);
  std::vector<int> out;
  std::int64_t t = 0;
  for (std::size_t i = 0; i < n; ++i) {
    d.Feed(p[i], t);
    TakeAll(d, out);
    t += gapMs;
  }
  d.Tick(t + holdMs);
  TakeAll(d, out);
  Check(!d.Holding(), "held after the hold ran out");
  Check(d.Dropped() == 0, "keys dropped though they were taken at once");
  return out;
}

bool Final(std::uint8_t b) {
  return b >= 0x40 && b <= 0x7E;
}
bool Inside(std::uint8_t b) {
  return b >= 0x20 && b <= 0x3F;
}

// The grammar, read over the whole input with look-ahead instead of a
// state machine: what the keys must be.
std::vector<int> Scan(const std::uint8_t* p, std::size_t n) {
  std::vector<int> out;
  std::size_t i = 0;
  while (i < n) {
    if (p[i] != kEsc) {
      out.push_back(p[i++]);
      continue;
    }
    if (i + 1 == n) {  // a lone ESC at the end
      out.push_back(kEsc);
      break;
    }
    const std::uint8_t introducer = p[i + 1];
    if (introducer != '[' && introducer != 'O') {
      out.push_back(kEsc);  // ESC and then another key
      ++i;
      continue;
    }
    std::size_t j = i + 2;
    if (introducer == '[' && j < n && p[j] == '[') {  // ESC [ [ x
      ++j;
      if (j == n) break;  // cut short
      if (Final(p[j])) {
        out.push_back(kSequence);
        ++j;
      }
      i = j;  // broken off: the byte is read afresh
      continue;
    }
    bool parameters = false, odd = false, ended = false;
    for (; j < n; ++j) {
      const std::uint8_t b = p[j];
      if (introducer == '[' && b == '$' && parameters && !odd) {
        ended = true;
        break;
      }
      if (Inside(b)) {
        if ((b >= '0' && b <= '9') || b == ';') {
          parameters = true;
        } else {
          odd = true;
        }
        continue;
      }
      ended = Final(b);
      break;
    }
    if (j == n) break;  // cut short at the end
    if (ended) {
      out.push_back(kSequence);
      ++j;
    }
    i = j;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int hold = CallerKeyDecoder::kMinHoldMs + data[0] % 200;
  const int gap = data[1] % hold;  // shorter than the hold
  const std::uint8_t* line = data + 2;
  const std::size_t n = size - 2;

  const std::vector<int> block = Decode(line, n, hold, 0);
  Check(block == Decode(line, n, hold, gap), "byte by byte and in one block differ");
  Check(block == Scan(line, n), "the keys are not what the grammar gives");
  return 0;
}
