// The server side of a telnet line, one byte at a time: negotiates character
// mode with the client (we echo, go-ahead suppressed both ways, binary both
// ways where the client agrees), answers and removes the client's option
// traffic and subnegotiations, and gives back only the caller's data bytes.
//
// Options follow the usual rules for avoiding negotiation loops: a request
// is answered only when it changes the option's state, and an answer to one
// of our own requests is taken without a reply. Everything besides ECHO and
// SUPPRESS-GO-AHEAD on our side and SUPPRESS-GO-AHEAD and BINARY on both is
// refused (and TERMINAL-TYPE and NAWS on the client's once AskTerminal has
// asked for them).
//
// From the client, IAC IAC is one FFh data byte, and CR NUL and CR LF become
// CR. The CR is delivered at once (the key takes effect without waiting for
// the byte after it); the NUL or LF that follows is dropped. This folding is
// kept in binary mode too: clients still send CR LF or CR NUL for Enter
// there, and a door reads keys, not files.
//
// Other commands (NOP, GA, AYT, BRK, IP, ...) are dropped. Fixed buffers
// only, no allocation, so it can be fed any bytes at all.
//
// AskTerminal asks the client for its terminal types (TERMINAL-TYPE) and its
// window size (NAWS). A client that agrees is sent SEND, and again after
// every new type it names, until it repeats one (it has offered them all and
// starts over), refuses the option, or kMaxTypes have come; a type is kept
// to kMaxTypeLength bytes. Its window size is kept as it last gave it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace line {

namespace telnet {
constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kGa = 249;
constexpr std::uint8_t kNop = 241;
constexpr std::uint8_t kSe = 240;

constexpr std::uint8_t kOptBinary = 0;
constexpr std::uint8_t kOptEcho = 1;
constexpr std::uint8_t kOptSga = 3;
constexpr std::uint8_t kOptTerminalType = 24;
constexpr std::uint8_t kOptWindowSize = 31;
constexpr std::uint8_t kTypeIs = 0;
constexpr std::uint8_t kTypeSend = 1;
}  // namespace telnet

class TelnetFilter {
 public:
  // Room for answers between two ClearReplies calls. Every fed byte adds at
  // most one answer of six bytes, Begin adds five three-byte requests,
  // AskTerminal two.
  static constexpr std::size_t kReplyCapacity = 48;
  static constexpr std::size_t kMaxTypes = 8;
  static constexpr std::size_t kMaxTypeLength = 40;

  TelnetFilter() { Reset(); }

  // Forgets all option state (a new line).
  void Reset();
  // Puts our opening requests into the answers: WILL ECHO, WILL SGA, DO SGA,
  // WILL BINARY, DO BINARY.
  void Begin();
  // Puts DO TERMINAL-TYPE and DO NAWS into the answers.
  void AskTerminal();

  // Takes one byte from the client. Returns true with *data set when it is
  // (or completes) a data byte for the program.
  bool Feed(std::uint8_t byte, std::uint8_t* data);

  // The terminal types named so far, and whether the client has offered all
  // it will (or refused the option).
  std::size_t TerminalTypeCount() const { return typeCount_; }
  const char* TerminalType(std::size_t i) const { return types_[i]; }
  bool TerminalTypesComplete() const { return typesComplete_; }
  // The client has answered AskTerminal's request for its types (agreed or
  // refused).
  bool TerminalTypeAnswered() const { return typeAnswered_; }
  // The window's size as the client last gave it; 0 when it has not.
  int WindowWidth() const { return width_; }
  int WindowHeight() const { return height_; }

  // The answers waiting for the client: whole commands only.
  const std::uint8_t* Replies() const { return replies_; }
  std::size_t ReplyLength() const { return replyLength_; }
  void ClearReplies() { replyLength_ = 0; }
  // Answers that did not fit because ClearReplies was not called in time.
  std::size_t DroppedReplies() const { return dropped_; }

  // Option state: on our side (we WILL) and on the client's (it WILL).
  bool LocalEnabled(std::uint8_t option) const { return us_[option] == kYes; }
  bool RemoteEnabled(std::uint8_t option) const { return him_[option] == kYes; }

  // Encodes one byte for the client: IAC is doubled. Returns the count (1 or
  // 2) written to out.
  static std::size_t Encode(std::uint8_t byte, std::uint8_t out[2]);

 private:
  enum OptionState : std::uint8_t { kNo, kYes, kWantNo, kWantYes };
  enum class State : std::uint8_t { kData, kIac, kOption, kSb, kSbIac };

  void AskLocal(std::uint8_t option);
  void AskRemote(std::uint8_t option);
  void Command(std::uint8_t verb, std::uint8_t option);
  void Reply(std::uint8_t verb, std::uint8_t option);
  void RequestType();
  void Subnegotiation();
  void RemoteNowOn(std::uint8_t option);
  static bool AcceptLocal(std::uint8_t option);
  bool AcceptRemote(std::uint8_t option) const;

  State state_ = State::kData;
  std::uint8_t verb_ = 0;     // WILL/WONT/DO/DONT waiting for its option
  bool afterCr_ = false;      // the last data byte was CR: drop a NUL or LF
  OptionState us_[256] = {};  // options on our side
  OptionState him_[256] = {};
  std::uint8_t replies_[kReplyCapacity] = {};
  std::size_t replyLength_ = 0;
  std::size_t dropped_ = 0;
  bool askedTerminal_ = false;
  std::uint8_t sb_[kMaxTypeLength + 2] = {};  // a subnegotiation's first bytes
  std::size_t sbLength_ = 0;
  char types_[kMaxTypes][kMaxTypeLength + 1] = {};
  std::size_t typeCount_ = 0;
  bool typesComplete_ = false;
  bool typeAnswered_ = false;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace line
