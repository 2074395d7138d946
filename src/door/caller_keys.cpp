#include "door/caller_keys.h"

#include <algorithm>
#include <iterator>

namespace door {

namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint16_t kMaxParamValue = 9999;

// ESC [ n ~ and the rxvt forms with ^ $ @.
CallerKey TildeKey(int n) {
  switch (n) {
    case 1: return CallerKey::kHome;  // Linux console, VT220 Find
    case 2: return CallerKey::kInsert;
    case 3: return CallerKey::kDelete;
    case 4: return CallerKey::kEnd;  // Linux console, VT220 Select
    case 5: return CallerKey::kPageUp;
    case 6: return CallerKey::kPageDown;
    case 7: return CallerKey::kHome;  // rxvt
    case 8: return CallerKey::kEnd;   // rxvt
    case 11: return CallerKey::kF1;   // VT220, rxvt
    case 12: return CallerKey::kF2;
    case 13: return CallerKey::kF3;
    case 14: return CallerKey::kF4;
    case 15: return CallerKey::kF5;
    case 17: return CallerKey::kF6;
    case 18: return CallerKey::kF7;
    case 19: return CallerKey::kF8;
    case 20: return CallerKey::kF9;
    case 21: return CallerKey::kF10;
    case 23: return CallerKey::kF11;
    case 24: return CallerKey::kF12;
    default: return CallerKey::kOther;
  }
}

// The final letter of ESC [ x, ESC [ 1 ; m x and ESC O x.
CallerKey LetterKey(std::uint8_t final) {
  switch (final) {
    case 'A': return CallerKey::kUp;
    case 'B': return CallerKey::kDown;
    case 'C': return CallerKey::kRight;
    case 'D': return CallerKey::kLeft;
    case 'E': return CallerKey::kBegin;
    case 'F': return CallerKey::kEnd;
    case 'H': return CallerKey::kHome;
    case 'P': return CallerKey::kF1;
    case 'Q': return CallerKey::kF2;
    case 'R': return CallerKey::kF3;
    case 'S': return CallerKey::kF4;
    default: return CallerKey::kOther;
  }
}

bool IsFinal(std::uint8_t b) {
  return b >= 0x40 && b <= 0x7E;
}
// Parameter bytes (digits ; : < = > ?) and intermediates (space to /).
bool IsInside(std::uint8_t b) {
  return b >= 0x20 && b <= 0x3F;
}

}  // namespace

int CallerKeyDecoder::HoldForRoundTrip(std::int64_t roundTripMs) {
  if (roundTripMs < 0) return kMinHoldMs;
  return static_cast<int>(std::min<std::int64_t>(kMaxHoldMs, roundTripMs + kMinHoldMs));
}

void CallerKeyDecoder::SetHoldMs(int ms) {
  holdMs_ = std::clamp(ms, kMinHoldMs, kMaxHoldMs);
}

void CallerKeyDecoder::Feed(std::uint8_t byte, std::int64_t nowMs) {
  // A byte that comes after the hold ran out finds the ESC already a key.
  Tick(nowMs);
  lastByteMs_ = nowMs;
  switch (state_) {
    case State::kGround: Ground(byte, nowMs); break;
    case State::kEscape:
      if (byte == '[') {
        Start(State::kCsi);
      } else if (byte == 'O') {
        Start(State::kSs3);
      } else {
        // ESC and then another key, typed quickly: both are keys.
        state_ = State::kGround;
        Emit({kEsc, CallerKey::kNone});
        Ground(byte, nowMs);
      }
      break;
    case State::kCsi: CsiByte(byte, nowMs); break;
    case State::kSs3: Ss3Byte(byte, nowMs); break;
    case State::kLinuxFn:
      if (IsFinal(byte)) {
        state_ = State::kGround;
        Emit({0, byte >= 'A' && byte <= 'E'
                     ? static_cast<CallerKey>(static_cast<int>(CallerKey::kF1) + (byte - 'A'))
                     : CallerKey::kOther});
      } else {
        state_ = State::kGround;  // broken off: what was held is dropped
        Ground(byte, nowMs);
      }
      break;
  }
}

void CallerKeyDecoder::Ground(std::uint8_t byte, std::int64_t /*nowMs*/) {
  if (byte == kEsc) {
    state_ = State::kEscape;
    return;
  }
  Emit({byte, CallerKey::kNone});
}

void CallerKeyDecoder::Start(State state) {
  state_ = state;
  std::fill(std::begin(params_), std::end(params_), std::uint16_t{0});
  paramCount_ = 0;
  odd_ = false;
}

void CallerKeyDecoder::CsiByte(std::uint8_t byte, std::int64_t nowMs) {
  if (byte >= '0' && byte <= '9') {
    if (paramCount_ == 0) paramCount_ = 1;
    if (paramCount_ <= kMaxParams) {
      std::uint16_t& p = params_[paramCount_ - 1];
      p = static_cast<std::uint16_t>(std::min<int>(kMaxParamValue, p * 10 + (byte - '0')));
    }
  } else if (byte == ';') {
    if (paramCount_ == 0) paramCount_ = 1;  // an empty first parameter
    if (paramCount_ <= kMaxParams) ++paramCount_;
  } else if (byte == '[' && paramCount_ == 0 && !odd_) {
    state_ = State::kLinuxFn;
  } else if (byte == '$' && paramCount_ > 0 && !odd_) {
    state_ = State::kGround;  // rxvt: ESC [ n $ is key n with Shift
    FinishCsi(byte);
  } else if (IsInside(byte)) {
    odd_ = true;  // private markers, intermediates, ':'
  } else if (IsFinal(byte)) {
    state_ = State::kGround;
    FinishCsi(byte);
  } else {
    // A control byte (an ESC too) or a byte above 7Eh breaks the sequence
    // off: what was held is dropped, the byte is read afresh.
    state_ = State::kGround;
    Ground(byte, nowMs);
  }
}

void CallerKeyDecoder::FinishCsi(std::uint8_t final) {
  CallerKey key = CallerKey::kOther;
  int first = paramCount_ > 0 ? params_[0] : 0;
  if (!odd_) {
    if (final == '~' || final == '^' || final == '$' || final == '@') {
      key = TildeKey(first);
    } else if (first <= 1) {
      key = LetterKey(final);  // the second parameter, if any, is a modifier
    }
  }
  Emit({0, key});
}

void CallerKeyDecoder::Ss3Byte(std::uint8_t byte, std::int64_t nowMs) {
  if (IsInside(byte)) {
    // ESC O 2 P, ESC O 1 ; 2 P: a modifier; anything else makes it odd.
    if (!((byte >= '0' && byte <= '9') || byte == ';')) odd_ = true;
  } else if (IsFinal(byte)) {
    state_ = State::kGround;
    Emit({0, odd_ ? CallerKey::kOther : LetterKey(byte)});
  } else {
    state_ = State::kGround;
    Ground(byte, nowMs);
  }
}

void CallerKeyDecoder::Tick(std::int64_t nowMs) {
  if (state_ == State::kGround || nowMs - lastByteMs_ < holdMs_) return;
  // Nothing followed in time: an ESC was a key of its own, a sequence was
  // cut short and is dropped.
  if (state_ == State::kEscape) Emit({kEsc, CallerKey::kNone});
  state_ = State::kGround;
}

int CallerKeyDecoder::WaitMs(std::int64_t nowMs) const {
  if (state_ == State::kGround) return -1;
  return static_cast<int>(std::max<std::int64_t>(0, lastByteMs_ + holdMs_ - nowMs));
}

void CallerKeyDecoder::Emit(CallerInput key) {
  if (count_ == kQueueSize) {
    ++dropped_;
    return;
  }
  queue_[(head_ + count_) % kQueueSize] = key;
  ++count_;
}

bool CallerKeyDecoder::TakeKey(CallerInput& key) {
  if (count_ == 0) return false;
  key = queue_[head_];
  head_ = (head_ + 1) % kQueueSize;
  --count_;
  return true;
}

void CallerKeyDecoder::Reset() {
  *this = CallerKeyDecoder();
}

}  // namespace door
