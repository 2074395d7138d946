// A line to a caller whose terminal speaks UTF-8 rather than code page 437
// (the ",utf8" connection option): two small state machines, one for each
// direction, fed one byte at a time with fixed-size output, no allocation.
//
// Out (door to caller): the bytes 80h-FFh become the UTF-8 form of the
// glyph the PC shows for them (C4h is U+2500, AFh U+00BB). ASCII 20h-7Eh and
// the control characters 00h-1Fh and 7Fh go out as they are, so the
// terminal still acts on CR, LF, BS, BEL and ESC, except the form feed: the
// door's clear screen, which ANSI-BBS terminals carry out but the terminals
// of today (xterm and its kin, tmux, screen, the Linux console) ignore, goes
// out as ESC [ 2 J ESC [ H, erase the screen and home the cursor, which
// they all carry out (in the current background colour, as a form feed
// clears). The encoder follows escape sequences:
//   - ESC [ starts a control sequence; its parameter and intermediate bytes
//     (20h-3Fh) and its final byte (40h-7Eh) pass untouched, and the final
//     byte ends it. A control character inside passes and the sequence goes
//     on (terminals carry those out where they stand); CAN and SUB cancel
//     it; ESC starts a new escape.
//   - ESC followed by any other byte of 20h-7Eh is a two-byte escape (ESC 7,
//     ESC M, ESC c ...): the byte passes untouched and the escape is over.
//     ESC ESC keeps the escape open; another control character passes and
//     ends it.
//   - A form feed inside a control sequence passes as it is, so that no
//     sequence is changed; after a lone ESC it is the clear above.
//   - A byte 80h-FFh can be part of no escape sequence: where a sequence
//     expects its next byte, it ends the sequence and is text, translated
//     like any other. Sent raw it would be a broken UTF-8 sequence on the
//     caller's screen.
// Every byte that belongs to a sequence is ASCII, so no sequence is ever
// changed; the state says where one ends.
//
// In (caller to door): UTF-8 is decoded and each character that has a code
// page 437 byte becomes that byte; ASCII and the control characters come
// through as they are. A character without a byte becomes '.', and so does
// one whose only byte would be a control character (U+266A, the PC's glyph
// for 0Dh, must not act as Enter; U+2190 must not be ESC). A malformed
// sequence gives '.' for each of its bytes: a stray continuation byte, a
// lead byte that cannot start a character (C0h, C1h, F5h-FFh), a sequence
// cut off by a byte that does not continue it (the pending bytes each give
// '.', then that byte is read afresh), an overlong form, a surrogate, or a
// code point above U+10FFFF. A sequence split across reads waits for its
// remaining bytes; nothing is given for it until it is complete.
#pragma once

#include <cstddef>
#include <cstdint>

namespace line {

// Code page 437 to UTF-8, for the bytes the door sends.
class Utf8LineEncoder {
 public:
  // The most bytes one input byte gives: the clear for a form feed (the
  // glyphs of 80h-FFh all lie below U+10000 and take three at most).
  static constexpr std::size_t kMaxOutput = 7;

  // Takes one byte from the door and writes what goes to the caller into
  // out. Returns the count (1 to kMaxOutput).
  std::size_t Feed(std::uint8_t byte, std::uint8_t out[kMaxOutput]);
  // Back to plain text (a new line).
  void Reset() { state_ = State::kText; }
  bool InEscape() const { return state_ != State::kText; }

 private:
  enum class State : std::uint8_t { kText, kEscape, kControlSequence };
  State state_ = State::kText;
};

// UTF-8 to code page 437, for the bytes the caller sends.
class Utf8LineDecoder {
 public:
  // The most bytes one input byte gives: three pending bytes of a sequence
  // it cuts off, and itself.
  static constexpr std::size_t kMaxOutput = 4;
  static constexpr std::uint8_t kUnknown = '.';

  // Takes one byte from the caller and writes the door's bytes that are
  // complete now into out. Returns the count (0 to kMaxOutput).
  std::size_t Feed(std::uint8_t byte, std::uint8_t out[kMaxOutput]);
  // Bytes of an incomplete sequence held for the next read.
  std::size_t PendingLength() const { return pendingLength_; }
  // Forgets a pending sequence (a new line).
  void Reset() { pendingLength_ = expected_ = 0; }

 private:
  // Gives '.' for each pending byte.
  std::size_t Abandon(std::uint8_t* out);

  std::uint8_t pendingLength_ = 0;  // bytes of the sequence so far, lead included
  std::uint8_t expected_ = 0;       // its whole length
  std::uint8_t lead_ = 0;           // its first byte
  char32_t codepoint_ = 0;          // the bits gathered so far
};

}  // namespace line
