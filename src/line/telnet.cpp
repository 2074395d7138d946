#include "line/telnet.h"

namespace line {

using namespace telnet;

void TelnetFilter::Reset() {
  state_ = State::kData;
  verb_ = 0;
  afterCr_ = false;
  for (auto& s : us_) s = kNo;
  for (auto& s : him_) s = kNo;
  replyLength_ = 0;
  dropped_ = 0;
}

void TelnetFilter::Begin() {
  AskLocal(kOptEcho);
  AskLocal(kOptSga);
  AskRemote(kOptSga);
  AskLocal(kOptBinary);
  AskRemote(kOptBinary);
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

bool TelnetFilter::AcceptRemote(std::uint8_t option) {
  // The client echoing too would double every key; it is refused.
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
  switch (verb) {
    case kWill:
      switch (him_[option]) {
        case kNo:
          if (AcceptRemote(option)) {
            him_[option] = kYes;
            Reply(kDo, option);
          } else {
            Reply(kDont, option);
          }
          break;
        case kYes: break;
        case kWantNo: him_[option] = kNo; break;  // it answered our DONT wrongly
        case kWantYes: him_[option] = kYes; break;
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
      }
      // Any other command (NOP, GA, AYT, BRK, a stray SE) is dropped.
      return false;
    case State::kOption:
      state_ = State::kData;
      Command(verb_, byte);
      return false;
    case State::kSb:
      if (byte == kIac) state_ = State::kSbIac;
      return false;
    case State::kSbIac:
      if (byte == kSe) {
        state_ = State::kData;
      } else if (byte == kIac) {
        state_ = State::kSb;  // a doubled FFh inside the subnegotiation
      } else {
        // An unterminated subnegotiation: end it and take this IAC as the
        // start of a command.
        state_ = State::kIac;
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
