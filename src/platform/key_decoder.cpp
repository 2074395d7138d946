#include "platform/key_decoder.h"

#include <algorithm>

#include "platform/cp437.h"
#include "platform/keyboard.h"

namespace platform {

namespace {
constexpr std::uint8_t kNul = 0x00, kBs = 0x08, kLf = 0x0A, kCr = 0x0D, kEsc = 0x1B, kDel = 0x7F;
// The PC gives Ctrl-@ (a NUL) as the extended key 0, 03h; a bare 0 would
// read as the start of an extended key.
constexpr std::uint8_t kScanCtrlAt = 0x03;

// ESC [ n ~ (and the rxvt finals ^ $ @ for the same keys with a modifier).
std::uint8_t TildeKey(int n) {
  switch (n) {
    case 1: return kScanHome;  // Linux console, VT220 Find
    case 2: return kScanIns;
    case 3: return kScanDel;
    case 4: return kScanEnd;  // Linux console, VT220 Select
    case 5: return kScanPgUp;
    case 6: return kScanPgDn;
    case 7: return kScanHome;  // rxvt
    case 8: return kScanEnd;   // rxvt
    case 11: return kScanF1;   // VT220, rxvt
    case 12: return kScanF2;
    case 13: return kScanF3;
    case 14: return kScanF4;
    case 15: return kScanF5;  // also xterm
    case 17: return kScanF6;
    case 18: return kScanF7;
    case 19: return kScanF8;
    case 20: return kScanF9;
    case 21: return kScanF10;
    default: return 0;
  }
}

// The final letter of ESC [ x, ESC O x and ESC [ 1 ; m x.
std::uint8_t LetterKey(std::uint8_t final) {
  switch (final) {
    case 'A':
    case 'a': return kScanUp;  // lower case: rxvt with Shift or Ctrl
    case 'B':
    case 'b': return kScanDown;
    case 'C':
    case 'c': return kScanRight;
    case 'D':
    case 'd': return kScanLeft;
    case 'H': return kScanHome;
    case 'F': return kScanEnd;
    case 'P': return kScanF1;
    case 'Q': return kScanF2;
    case 'R': return kScanF3;
    case 'S': return kScanF4;
    default: return 0;
  }
}
}  // namespace

void KeyDecoder::Feed(std::string_view bytes) {
  for (char c : bytes) Feed(static_cast<std::uint8_t>(c));
}

void KeyDecoder::Feed(const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) Feed(bytes[i]);
}

void KeyDecoder::Feed(std::uint8_t b) {
  idleMs_ = 0;
  switch (state_) {
    case State::kGround: Ground(b); break;
    case State::kEscape:
      if (b == '[') {
        StartSequence(State::kCsi);
      } else if (b == 'O') {
        StartSequence(State::kSs3);
      } else {
        // Escape followed by another key: both were keys of their own.
        state_ = State::kGround;
        Emit(kEsc);
        Ground(b);
      }
      break;
    case State::kCsi: CsiByte(b); break;
    case State::kSs3: Ss3Byte(b); break;
    case State::kLinuxFn:
      state_ = State::kGround;
      if (b >= 'A' && b <= 'E') {
        EmitExtended(static_cast<std::uint8_t>(kScanF1 + (b - 'A')));
      } else if (b < 0x40 || b > 0x7E) {
        Ground(b);  // not a final byte: the sequence is broken off
      }
      break;
    case State::kUtf8: Utf8Byte(b); break;
  }
}

void KeyDecoder::Ground(std::uint8_t b) {
  bool lfOfCrLf = afterCr_ && b == kLf;
  afterCr_ = b == kCr;
  if (lfOfCrLf) return;
  switch (b) {
    case kEsc: state_ = State::kEscape; break;
    case kCr:
    case kLf: Emit(kCr); break;
    case kBs:
    case kDel: Emit(kBs); break;
    case kNul: EmitExtended(kScanCtrlAt); break;
    default:
      if (b < 0x80) {
        Emit(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        state_ = State::kUtf8, codepoint_ = b & 0x1F, least_ = 0x80, utf8Left_ = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        state_ = State::kUtf8, codepoint_ = b & 0x0F, least_ = 0x800, utf8Left_ = 2;
      } else if (b >= 0xF0 && b <= 0xF4) {
        state_ = State::kUtf8, codepoint_ = b & 0x07, least_ = 0x10000, utf8Left_ = 3;
      }
      // Any other byte above 7Fh cannot start a UTF-8 character: dropped.
      break;
  }
}

void KeyDecoder::StartSequence(State s) {
  state_ = s;
  params_.fill(0);
  paramCount_ = 0;
  unusable_ = false;
}

void KeyDecoder::CsiByte(std::uint8_t b) {
  if (b >= '0' && b <= '9') {
    if (paramCount_ == 0) paramCount_ = 1;
    std::uint16_t& p = params_[paramCount_ - 1];
    p = static_cast<std::uint16_t>(p * 10 + (b - '0'));
    if (p > kMaxParamValue) p = kMaxParamValue;
  } else if (b == ';') {
    if (paramCount_ == 0) paramCount_ = 1;  // an empty first parameter
    if (paramCount_ == kMaxParams) {
      unusable_ = true;
    } else {
      ++paramCount_;
    }
  } else if (b == '[' && paramCount_ == 0 && !unusable_) {
    state_ = State::kLinuxFn;
  } else if (b == '$' && paramCount_ > 0) {
    state_ = State::kGround;  // rxvt: ESC [ n $ is key n with Shift
    FinishCsi(b);
  } else if (b >= 0x20 && b <= 0x3F) {
    unusable_ = true;  // private markers (< = > ?), intermediates, ':'
  } else if (b >= 0x40 && b <= 0x7E) {
    state_ = State::kGround;
    FinishCsi(b);
  } else {
    state_ = State::kGround;  // a control or 8-bit byte breaks the sequence off
    Ground(b);
  }
}

void KeyDecoder::FinishCsi(std::uint8_t final) {
  if (unusable_) return;
  int first = paramCount_ > 0 ? params_[0] : 0;
  std::uint8_t scan = 0;
  switch (final) {
    case '~':
    case '^':  // rxvt: with Ctrl
    case '$':  // rxvt: with Shift
    case '@':  // rxvt: with Ctrl and Shift
      scan = TildeKey(first);
      break;
    default:
      // ESC [ A, and ESC [ 1 ; 5 A with a modifier (ignored). A first
      // parameter other than 1 is no key.
      if (first <= 1) scan = LetterKey(final);
      break;
  }
  if (scan != 0) EmitExtended(scan);
}

void KeyDecoder::Ss3Byte(std::uint8_t b) {
  if ((b >= '0' && b <= '9') || b == ';') {
    // ESC O 2 P, ESC O 1 ; 2 P: a modifier, ignored.
  } else if (b >= 0x40 && b <= 0x7E) {
    state_ = State::kGround;
    FinishSs3(b);
  } else {
    state_ = State::kGround;
    Ground(b);
  }
}

void KeyDecoder::FinishSs3(std::uint8_t final) {
  if (final == 'M') {
    Emit(kCr);  // Enter on the keypad in application mode
    return;
  }
  std::uint8_t scan = LetterKey(final);
  if (scan != 0) EmitExtended(scan);
}

void KeyDecoder::Utf8Byte(std::uint8_t b) {
  if ((b & 0xC0) != 0x80) {
    state_ = State::kGround;  // cut off: the partial character is dropped
    Ground(b);
    return;
  }
  codepoint_ = (codepoint_ << 6) | (b & 0x3F);
  if (--utf8Left_ > 0) return;
  state_ = State::kGround;
  if (codepoint_ < least_ || codepoint_ > 0x10FFFF ||
      (codepoint_ >= 0xD800 && codepoint_ <= 0xDFFF)) {
    return;  // overlong form or no character
  }
  int byte = Utf8CodepointToCp437(codepoint_);
  if (byte >= 0) Emit(static_cast<std::uint8_t>(byte));  // never 0: U+0000 is one byte
}

void KeyDecoder::TimePassed(int ms) {
  if (ms <= 0) return;
  idleMs_ = std::min(kEscTimeoutMs, idleMs_ + std::min(ms, kEscTimeoutMs));
  if (idleMs_ < kEscTimeoutMs) return;
  afterCr_ = false;  // an LF long after a CR is an Enter of its own
  if (state_ == State::kEscape) Emit(kEsc);
  state_ = State::kGround;  // anything else held was a cut-off sequence
}

void KeyDecoder::Emit(std::uint8_t key) {
  if (count_ == kQueueSize) {
    ++dropped_;
    return;
  }
  queue_[(head_ + count_) % kQueueSize] = key;
  ++count_;
}

void KeyDecoder::EmitExtended(std::uint8_t scan) {
  if (kQueueSize - count_ < 2) {
    ++dropped_;
    return;
  }
  Emit(0);
  Emit(scan);
}

std::uint8_t KeyDecoder::TakeKey() {
  if (count_ == 0) return 0;
  std::uint8_t k = queue_[head_];
  head_ = (head_ + 1) % kQueueSize;
  --count_;
  return k;
}

void KeyDecoder::Reset() {
  state_ = State::kGround;
  afterCr_ = false;
  idleMs_ = 0;
  head_ = count_ = dropped_ = 0;
}

}  // namespace platform
