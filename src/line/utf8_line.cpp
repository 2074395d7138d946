#include "line/utf8_line.h"

#include <string_view>

#include "platform/cp437.h"

namespace line {

namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kCan = 0x18;  // cancels a sequence
constexpr std::uint8_t kSub = 0x1A;  // cancels a sequence
constexpr std::uint8_t kDel = 0x7F;
constexpr std::uint8_t kFormFeed = 0x0C;
// Erase the whole screen, then the cursor to the top left corner.
constexpr std::string_view kClearAndHome = "\x1b[2J\x1b[H";
static_assert(kClearAndHome.size() <= Utf8LineEncoder::kMaxOutput);

bool IsControl(std::uint8_t byte) {
  return byte < 0x20 || byte == kDel;
}

std::size_t One(std::uint8_t byte, std::uint8_t* out) {
  out[0] = byte;
  return 1;
}

}  // namespace

std::size_t Utf8LineEncoder::Feed(std::uint8_t byte, std::uint8_t out[kMaxOutput]) {
  switch (state_) {
    case State::kText: break;
    case State::kEscape:
      if (byte == '[') {  // CSI: a control sequence begins
        state_ = State::kControlSequence;
        return One(byte, out);
      }
      if (byte == kEsc) return One(byte, out);  // a new escape in place of this one
      if (byte == kFormFeed) {                  // the clear below; its own ESC ends the lone one
        state_ = State::kText;
        break;
      }
      if (byte < 0x80) {  // the second byte of a two-byte escape, or a control
        state_ = State::kText;
        return One(byte, out);
      }
      state_ = State::kText;  // not an escape after all: the byte is text
      break;
    case State::kControlSequence:
      if (byte == kEsc) {
        state_ = State::kEscape;
        return One(byte, out);
      }
      if (byte == kCan || byte == kSub) {
        state_ = State::kText;
        return One(byte, out);
      }
      if (IsControl(byte)) return One(byte, out);  // carried out within the sequence
      if (byte < 0x40) return One(byte, out);      // a parameter or intermediate byte
      if (byte < 0x7F) {                           // the final byte
        state_ = State::kText;
        return One(byte, out);
      }
      state_ = State::kText;  // 80h-FFh belongs to no sequence: text
      break;
  }
  if (byte == kEsc) {
    state_ = State::kEscape;
    return One(byte, out);
  }
  if (byte == kFormFeed) {
    for (std::size_t i = 0; i < kClearAndHome.size(); ++i) {
      out[i] = static_cast<std::uint8_t>(kClearAndHome[i]);
    }
    return kClearAndHome.size();
  }
  if (byte < 0x80) return One(byte, out);
  std::string_view glyph = platform::Cp437Glyph(byte);
  for (std::size_t i = 0; i < glyph.size(); ++i) out[i] = static_cast<std::uint8_t>(glyph[i]);
  return glyph.size();
}

std::size_t Utf8LineDecoder::Abandon(std::uint8_t* out) {
  std::size_t n = pendingLength_;
  for (std::size_t i = 0; i < n; ++i) out[i] = kUnknown;
  Reset();
  return n;
}

std::size_t Utf8LineDecoder::Feed(std::uint8_t byte, std::uint8_t out[kMaxOutput]) {
  std::size_t n = 0;
  if (pendingLength_ > 0) {
    // The second byte narrows what a lead byte may start: E0h and F0h
    // would otherwise allow overlong forms, EDh surrogates, F4h code points
    // above U+10FFFF.
    std::uint8_t low = 0x80, high = 0xBF;
    if (pendingLength_ == 1) {
      switch (lead_) {
        case 0xE0: low = 0xA0; break;
        case 0xED: high = 0x9F; break;
        case 0xF0: low = 0x90; break;
        case 0xF4: high = 0x8F; break;
        default: break;
      }
    }
    if (byte >= low && byte <= high) {
      codepoint_ = (codepoint_ << 6) | (byte & 0x3F);
      if (++pendingLength_ < expected_) return 0;
      int mapped = platform::Utf8CodepointToCp437(codepoint_);
      Reset();
      // Only ASCII bytes may give a control character.
      if (mapped < 0 || IsControl(static_cast<std::uint8_t>(mapped))) return One(kUnknown, out);
      return One(static_cast<std::uint8_t>(mapped), out);
    }
    n = Abandon(out);  // cut off: this byte starts afresh
  }
  if (byte < 0x80) {
    out[n] = byte;
    return n + 1;
  }
  if (byte >= 0xC2 && byte <= 0xDF) {
    expected_ = 2;
    codepoint_ = byte & 0x1F;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    expected_ = 3;
    codepoint_ = byte & 0x0F;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    expected_ = 4;
    codepoint_ = byte & 0x07;
  } else {
    out[n] = kUnknown;  // a continuation byte with no lead, or a lead no character has
    return n + 1;
  }
  lead_ = byte;
  pendingLength_ = 1;
  return n;
}

}  // namespace line
