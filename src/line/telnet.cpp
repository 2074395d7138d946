/*
 * Runs a byte-at-a-time state machine that splits the client's stream into data bytes and telnet
 * commands. Feed drives it: a completed option command goes to Command, which updates the two
 * per-option state tables, and a completed subnegotiation goes to Subnegotiation, which stores
 * terminal types and the window size. Whatever must be sent back is appended to one fixed reply
 * buffer, which the caller has to send and clear; a reply that does not fit is counted and left
 * out whole. Parser state lives in members, so a command may be split across any number of reads.
 */
#include "line/telnet.h"

#include <algorithm>
#include <cstring>

namespace line {

using namespace telnet;

void TelnetFilter::Reset() {
  state_ = State::kData;
  verb_ = 0;
  afterCr_ = false;
  // The name buffers are not wiped here: setting typeCount_ to 0 is enough, since each slot is
  // overwritten in full before it is counted again.
  for (auto& s : us_) s = kNo;
  for (auto& s : him_) s = kNo;
  replyLength_ = 0;
  dropped_ = 0;
  askedTerminal_ = false;
  sbLength_ = 0;
  typeCount_ = 0;
  typesComplete_ = false;
  typeAnswered_ = false;
  width_ = height_ = 0;
}

void TelnetFilter::Begin() {
  AskLocal(kOptEcho);
  AskLocal(kOptSga);
  AskRemote(kOptSga);
  AskLocal(kOptBinary);
  AskRemote(kOptBinary);
}

void TelnetFilter::AskTerminal() {
  if (askedTerminal_) return;
  askedTerminal_ = true;
  AskRemote(kOptTerminalType);
  AskRemote(kOptWindowSize);
}

void TelnetFilter::RequestType() {
  const std::uint8_t send[6] = {kIac, kSb, kOptTerminalType, kTypeSend, kIac, kSe};
  // Six bytes go in together or not at all, so the buffer never holds half a command: at length 42
  // the request still fits, at 43 it is dropped.
  if (kReplyCapacity - replyLength_ < sizeof send) {
    ++dropped_;
    return;
  }
  for (std::uint8_t b : send) replies_[replyLength_++] = b;
}

// The client has just turned an option on.
void TelnetFilter::RemoteNowOn(std::uint8_t option) {
  // Only the first request is sent from here; the later ones follow from each new name in
  // Subnegotiation.
  if (option == kOptTerminalType && askedTerminal_ && typeCount_ == 0 && !typesComplete_) {
    RequestType();
  }
}

void TelnetFilter::Subnegotiation() {
  if (sbLength_ == 0) return;
  // Requiring two bytes also keeps sbLength_ - 2 below from wrapping around.
  if (sb_[0] == kOptTerminalType && sbLength_ >= 2 && sb_[1] == kTypeIs &&
      him_[kOptTerminalType] == kYes && !typesComplete_) {
    char name[kMaxTypeLength + 1] = {};
    // sb_ keeps 42 bytes, so a 50-byte name arrives here as 40; the zeroed array is one longer,
    // which leaves the terminator strcmp needs.
    std::size_t n = std::min(sbLength_ - 2, kMaxTypeLength);
    for (std::size_t i = 0; i < n; ++i) name[i] = static_cast<char>(sb_[2 + i]);
    for (std::size_t t = 0; t < typeCount_; ++t) {
      if (std::strcmp(types_[t], name) == 0) {
        typesComplete_ = true;  // it starts over: all are known
        return;
      }
    }
    // The index stays in range because the eighth name sets typesComplete_, and the test above
    // then turns further names away.
    std::memcpy(types_[typeCount_++], name, sizeof name);
    if (typeCount_ == kMaxTypes) {
      typesComplete_ = true;
    } else {
      RequestType();
    }
  } else if (sb_[0] == kOptWindowSize && sbLength_ == 5) {
    // Both sizes are 16 bits, high byte first: 0, 80, 0, 24 gives 80 by 24.
    width_ = sb_[1] << 8 | sb_[2];
    height_ = sb_[3] << 8 | sb_[4];
  }
}

// Our own requests go out only for options that are off and not yet asked
// for, so a second Begin does not start a new round.
void TelnetFilter::AskLocal(std::uint8_t option) {
  if (us_[option] != kNo) return;
  us_[option] = kWantYes;
  Reply(kWill, option);
}

void TelnetFilter::AskRemote(std::uint8_t option) {
  if (him_[option] != kNo) return;
  him_[option] = kWantYes;
  Reply(kDo, option);
}

bool TelnetFilter::AcceptLocal(std::uint8_t option) {
  return option == kOptEcho || option == kOptSga || option == kOptBinary;
}

bool TelnetFilter::AcceptRemote(std::uint8_t option) const {
  // The client echoing too would double every key; it is refused.
  if (option == kOptTerminalType || option == kOptWindowSize) return askedTerminal_;
  return option == kOptSga || option == kOptBinary;
}

void TelnetFilter::Reply(std::uint8_t verb, std::uint8_t option) {
  if (kReplyCapacity - replyLength_ < 3) {
    ++dropped_;
    return;
  }
  replies_[replyLength_++] = kIac;
  replies_[replyLength_++] = verb;
  replies_[replyLength_++] = option;
}

void TelnetFilter::Command(std::uint8_t verb, std::uint8_t option) {
  // Noted before the switch, so that a refusal counts as an answer as much as an agreement does.
  if (option == kOptTerminalType && askedTerminal_ && (verb == kWill || verb == kWont)) {
    typeAnswered_ = true;
  }
  switch (verb) {
    case kWill:
      switch (him_[option]) {
        case kNo:
          if (AcceptRemote(option)) {
            him_[option] = kYes;
            Reply(kDo, option);
            RemoteNowOn(option);
          } else {
            Reply(kDont, option);
          }
          break;
        case kYes: break;
        case kWantNo: him_[option] = kNo; break;  // it answered our DONT wrongly
        // Our DO is already out, so this is its answer and gets no reply; replying could start a
        // loop.
        case kWantYes:
          him_[option] = kYes;
          RemoteNowOn(option);
          break;
      }
      break;
    case kWont:
      switch (him_[option]) {
        case kNo: break;
        case kYes:
          him_[option] = kNo;
          Reply(kDont, option);
          break;
        case kWantNo:
        case kWantYes: him_[option] = kNo; break;
      }
      // No names will follow a refusal, so whoever waits for the list need not wait longer.
      if (option == kOptTerminalType && askedTerminal_) typesComplete_ = true;
      break;
    case kDo:
      switch (us_[option]) {
        case kNo:
          if (AcceptLocal(option)) {
            us_[option] = kYes;
            Reply(kWill, option);
          } else {
            Reply(kWont, option);
          }
          break;
        case kYes: break;
        case kWantNo: us_[option] = kNo; break;
        case kWantYes: us_[option] = kYes; break;
      }
      break;
    case kDont:
      switch (us_[option]) {
        case kNo: break;
        case kYes:
          us_[option] = kNo;
          Reply(kWont, option);
          break;
        case kWantNo:
        case kWantYes: us_[option] = kNo; break;
      }
      break;
    default: break;
  }
}

bool TelnetFilter::Feed(std::uint8_t byte, std::uint8_t* data) {
  switch (state_) {
    case State::kData:
      if (byte == kIac) {
        state_ = State::kIac;
        return false;
      }
      // Only one byte is swallowed per CR: after CR LF NUL, the NUL is delivered as data. Commands
      // between CR and LF leave afterCr_ set, so the LF is still dropped.
      if (afterCr_ && (byte == 0 || byte == '\n')) {
        afterCr_ = false;
        return false;
      }
      afterCr_ = byte == '\r';
      *data = byte;
      return true;
    case State::kIac:
      state_ = State::kData;
      if (byte == kIac) {
        afterCr_ = false;
        *data = kIac;
        return true;
      }
      if (byte == kWill || byte == kWont || byte == kDo || byte == kDont) {
        verb_ = byte;
        state_ = State::kOption;
      } else if (byte == kSb) {
        state_ = State::kSb;
        sbLength_ = 0;
      }
      // Any other command (NOP, GA, AYT, BRK, a stray SE) is dropped.
      return false;
    case State::kOption:
      state_ = State::kData;
      Command(verb_, byte);
      return false;
    case State::kSb:
      if (byte == kIac) {
        state_ = State::kSbIac;
      } else if (sbLength_ < sizeof sb_) {
        sb_[sbLength_++] = byte;
      }
      return false;
    case State::kSbIac:
      if (byte == kSe) {
        state_ = State::kData;
        Subnegotiation();
      } else if (byte == kIac) {
        state_ = State::kSb;  // a doubled FFh inside the subnegotiation
        if (sbLength_ < sizeof sb_) sb_[sbLength_++] = kIac;
      } else {
        // An unterminated subnegotiation: end it and take this IAC as the
        // start of a command.
        state_ = State::kIac;
        // Recurses only once: the byte is not IAC, and the kIac state handles it without coming
        // back here.
        return Feed(byte, data);
      }
      return false;
  }
  return false;
}

std::size_t TelnetFilter::Encode(std::uint8_t byte, std::uint8_t out[2]) {
  out[0] = byte;
  if (byte != kIac) return 1;
  out[1] = kIac;
  return 2;
}

}  // namespace line
