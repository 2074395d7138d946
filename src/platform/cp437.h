// Code page 437, the PC's character set, and Unicode. Every one of the 256
// bytes has a glyph on the PC screen, the control bytes 01h-1Fh and 7Fh
// included (10h is a right-pointing triangle, 7Fh a house), so the table
// maps each byte to the character a PC shows for it. The reverse lookup
// also takes the C0 control characters as themselves and a few look-alike
// characters (Greek beta for the sharp s, micro sign and mu ...), so text
// typed on a Unicode terminal comes back as the bytes the PC would hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The Unicode character the PC shows for a byte. 00h gives U+0000.
char32_t Cp437ToUnicode(std::uint8_t byte);

// The byte's glyph as UTF-8, ready to write to a terminal. 00h, which the
// PC shows as an empty cell, gives a space. The view points into a static
// table and stays valid.
std::string_view Cp437Glyph(std::uint8_t byte);
std::string Cp437ToUtf8(std::uint8_t byte);

// The code page 437 byte for a Unicode character; -1 when it has none.
int Utf8CodepointToCp437(char32_t codepoint);

// A UTF-8 text as code page 437 bytes. A character without a byte, and each
// byte of a malformed sequence (a stray continuation byte, an overlong form,
// a surrogate, a cut-off sequence), gives `unknown`.
std::string Utf8ToCp437(std::string_view utf8, char unknown = '?');

// Code page 437 bytes as UTF-8 glyphs (00h as a space, like Cp437Glyph).
std::string Cp437StringToUtf8(std::string_view cp437);

}  // namespace platform
