// The kit's one text-to-integer conversion, used for the drop file's numbers,
// the node number on the command line, the column of a cursor colour code
// and the numbers a caller types; and the integer-to-text conversions of the
// clock on the status line, the node log's time stamps and the journal's
// check, written as printf writes them without taking the door through the
// C library's formatted output (64 KB more of it resident on a visit).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace door {

// Converts text to a signed 32-bit number:
//   - blanks (20h only) at the start are skipped;
//   - then an optional "+" or "-";
//   - then decimal digits, or "$" followed by hexadecimal digits (either case);
//   - the number must end the text: anything after it, a trailing blank
//     included, makes the text invalid, as do an empty text, a lone sign and
//     a lone "$".
// A decimal value must lie in the signed 32-bit range ("-2147483648" is
// valid, "2147483648" is not). A hexadecimal value may have any number of
// leading zeros but must fit in 32 bits; it fills them as they are, so
// "$FFFFFFFF" is -1. A sign before "$" applies to that 32-bit value and wraps
// like the processor's negation: "-$10" is -16, "-$FFFFFFFF" is 1 and
// "-$80000000" stays -2147483648.
// Returns true and the number, or false with value set to 0.
bool ParseInteger(std::string_view text, std::int32_t& value);

// Appends value in decimal at least width characters wide, as printf's
// "%0*d" writes it (pad '0': the sign, then zeros, then the digits) or its
// "%*d" (pad ' ': blanks, then the sign and the digits).
void AppendDecimal(std::string& out, std::int64_t value, int width, char pad = '0');

// Appends value in lowercase hexadecimal, zero-padded to width, as printf's
// "%0*x" writes it.
void AppendHex(std::string& out, std::uint64_t value, int width);

}  // namespace door
