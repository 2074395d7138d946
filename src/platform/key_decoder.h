// Turns the bytes a terminal sends for keys into the key bytes a PC
// keyboard gives: plain bytes as they are, Enter as 0Dh, Backspace as 08h,
// Escape as 1Bh, and the function, cursor and editing keys as 0 followed by
// the PC scan code. Knows the sequences of xterm (ESC O P, ESC [ 1 5 ~,
// ESC [ 1 ; 5 A with the modifier ignored), VT220 and rxvt (ESC [ 1 1 ~,
// ESC [ 7 ~) and the Linux console (ESC [ [ A). Sequences it does not know
// are swallowed whole. UTF-8 characters come out as their code page 437
// byte (dropped when there is none).
//
// A lone Escape and the start of a sequence begin with the same byte; they
// are told apart by time: when no byte follows within kEscTimeoutMs the
// Escape is a key of its own. The decoder has no clock: its owner says how
// much time passed with TimePassed, so tests can step it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

class KeyDecoder {
 public:
  static constexpr int kEscTimeoutMs = 50;
  // Key bytes held until read. One input byte yields at most
  // kMaxBytesPerInput key bytes (a held Escape and the next key).
  static constexpr std::size_t kQueueSize = 256;
  static constexpr std::size_t kMaxBytesPerInput = 3;

  void Feed(std::uint8_t byte);
  void Feed(std::string_view bytes);
  void Feed(const std::uint8_t* bytes, std::size_t n);

  // ms milliseconds passed since the last Feed or TimePassed. Once the
  // input has been quiet for kEscTimeoutMs, a held Escape becomes the key
  // 1Bh and a cut-off sequence is dropped.
  void TimePassed(int ms);

  // Bytes of an unfinished sequence are held (waiting for more or the timeout).
  bool Pending() const { return state_ != State::kGround; }

  bool HasKey() const { return count_ > 0; }
  // The next key byte; 0 when there is none.
  std::uint8_t TakeKey();
  // Free key bytes in the queue. When the queue is full, further keys are
  // dropped whole (an extended key never loses its scan code) and counted.
  std::size_t Room() const { return kQueueSize - count_; }
  std::size_t dropped() const { return dropped_; }

  void Reset();

 private:
  enum class State {
    kGround,   // between keys
    kEscape,   // ESC seen
    kCsi,      // ESC [
    kSs3,      // ESC O
    kLinuxFn,  // ESC [ [ (Linux console F1-F5)
    kUtf8,     // inside a multi-byte UTF-8 character
  };
  static constexpr int kMaxParams = 4;
  static constexpr std::uint16_t kMaxParamValue = 9999;

  void Ground(std::uint8_t b);
  void CsiByte(std::uint8_t b);
  void Ss3Byte(std::uint8_t b);
  void Utf8Byte(std::uint8_t b);
  void FinishCsi(std::uint8_t final);
  void FinishSs3(std::uint8_t final);
  void StartSequence(State s);
  void Emit(std::uint8_t key);
  void EmitExtended(std::uint8_t scan);

  State state_ = State::kGround;
  bool afterCr_ = false;  // the last key was a CR: an LF right after it is part of it
  int idleMs_ = 0;

  // Parameters of the sequence being read. Numbers stop growing at
  // kMaxParamValue; a sequence with more than kMaxParams parameters, or
  // with private or intermediate bytes, is swallowed when it ends.
  std::array<std::uint16_t, kMaxParams> params_{};
  int paramCount_ = 0;
  bool unusable_ = false;

  // The UTF-8 character being read.
  char32_t codepoint_ = 0;
  char32_t least_ = 0;
  int utf8Left_ = 0;

  std::array<std::uint8_t, kQueueSize> queue_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace platform
