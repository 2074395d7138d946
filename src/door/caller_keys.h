// The keys of the caller's terminal, decoded once, where the kit takes a
// byte from the port (after the line's telnet and UTF-8 decoding). A
// terminal sends its cursor, editing and function keys as escape
// sequences; read byte by byte, ESC O R (F3) would be the letters O and R
// and ESC [ C (Right) a [ and a C. Here each sequence becomes one key of
// its own, which the church has no use for: it acts on nothing, is echoed
// nowhere and redraws no menu. Every other byte is a key as it came, 08h,
// 7Fh and CR included.
//
// The forms known (each with or without a modifier parameter, ESC [ 1 ; 5 C,
// ESC [ 3 ; 2 ~, ESC O 2 P):
//   ESC [ A..D, H, F, E          arrows, Home, End, the keypad's middle
//   ESC O A..D, H, F, P..S       the same in application mode, F1-F4
//   ESC [ n ~                    Home Ins Del End PgUp PgDn, F1-F12 (11-24)
//   ESC [ n ^ / $ / @            the same with Ctrl, Shift, both (rxvt)
//   ESC [ [ A..E                 F1-F5 of a Linux console
// Any other complete sequence (CSI parameters and a final byte, SS3 and a
// final byte) is a key too, of no known name: its bytes never surface.
//
// A lone ESC (the key that ends a chat) and the start of a sequence begin
// with the same byte; time tells them apart. An ESC is held until the next
// byte or until the hold runs out; then it is the key 1Bh. A sequence cut
// short (ESC [ 1 ; and then nothing) is dropped when the hold runs out
// after its last byte. The hold is set by the owner from the line's round
// trip (a telnet client may keep the rest of a sequence back until the
// first byte's acknowledgement is in) and bounded: kMinHoldMs to kMaxHoldMs.
//
// The decoder has no clock: the owner gives the time with every byte and
// with Tick, so a table of cases can step it. Fixed storage, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace door {

// The named keys a caller's sequence can be.
enum class CallerKey : std::uint8_t {
  kNone,
  kUp,
  kDown,
  kRight,
  kLeft,
  kHome,
  kEnd,
  kBegin,  // the keypad's 5
  kInsert,
  kDelete,
  kPageUp,
  kPageDown,
  kF1,
  kF2,
  kF3,
  kF4,
  kF5,
  kF6,
  kF7,
  kF8,
  kF9,
  kF10,
  kF11,
  kF12,
  kOther,  // a whole sequence of no name known here
};

// One key from the caller: a byte as it came (sequence kNone), or a
// sequence (byte 0).
struct CallerInput {
  std::uint8_t byte = 0;
  CallerKey sequence = CallerKey::kNone;
};

class CallerKeyDecoder {
 public:
  static constexpr int kMinHoldMs = 50;
  static constexpr int kMaxHoldMs = 1000;
  static constexpr std::size_t kQueueSize = 64;

  // The hold for a line whose round trip is roundTripMs (negative: not
  // known): the round trip and kMinHoldMs more, within the bounds.
  static int HoldForRoundTrip(std::int64_t roundTripMs);
  void SetHoldMs(int ms);
  int HoldMs() const { return holdMs_; }

  void Feed(std::uint8_t byte, std::int64_t nowMs);
  // Time passed: a held ESC whose hold ran out becomes a key, a sequence cut
  // short is dropped.
  void Tick(std::int64_t nowMs);
  // Milliseconds until Tick has something to do; -1 when nothing is held.
  int WaitMs(std::int64_t nowMs) const;
  // Bytes of an ESC or an unfinished sequence are held.
  bool Holding() const { return state_ != State::kGround; }

  bool HasKey() const { return count_ > 0; }
  // The next key; false when there is none.
  bool TakeKey(CallerInput& key);
  // Keys that did not fit in the queue (the oldest are kept).
  std::size_t Dropped() const { return dropped_; }

  void Reset();

 private:
  enum class State : std::uint8_t {
    kGround,   // between keys
    kEscape,   // ESC seen
    kCsi,      // ESC [ and parameters
    kSs3,      // ESC O and parameters
    kLinuxFn,  // ESC [ [
  };
  static constexpr int kMaxParams = 4;

  void Ground(std::uint8_t byte, std::int64_t nowMs);
  void Start(State state);
  void CsiByte(std::uint8_t byte, std::int64_t nowMs);
  void Ss3Byte(std::uint8_t byte, std::int64_t nowMs);
  void FinishCsi(std::uint8_t final);
  void Emit(CallerInput key);

  State state_ = State::kGround;
  std::int64_t lastByteMs_ = 0;
  int holdMs_ = kMinHoldMs;
  // The parameters of the sequence being read (each stops growing at 9999;
  // beyond kMaxParams they are not kept).
  std::uint16_t params_[kMaxParams] = {};
  int paramCount_ = 0;
  bool odd_ = false;  // private markers or intermediates: no name known

  CallerInput queue_[kQueueSize] = {};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace door
