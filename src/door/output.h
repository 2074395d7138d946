// Colour-coded output: every character the door shows goes through here,
// to the caller through the port layer and to the local screen through the
// local ANSI emulator. Texts carry colour codes, a backquote and one
// character; this is also where the watchdogs run during output.
#pragma once

#include <cstdint>
#include <string_view>

namespace door {

// Writes the text, interpreting colour codes; no line end. Texts are short
// strings: anything past 255 characters is cut.
void DoorWrite(std::string_view text);
// DoorWrite of the text with CR LF appended, then the line count and the
// "<More>" pause every 23 lines.
void DoorWriteLn(std::string_view text);
// A number in decimal, with a minus sign when negative.
void DoorWriteNumber(std::int32_t n);
// Clears the caller's screen (a form feed) and the local output area.
void DoorClearScreen();
// Clears from the cursor to the end of the line on both screens.
void DoorClearEol();
// Moves the cursor on both screens.
void DoorGotoXY(std::int16_t column, std::int16_t row);
void DoorSetForeground(std::int16_t colour);
void DoorSetBackground(std::int16_t colour);
void DoorSetColours(std::int16_t foreground, std::int16_t background);
// Sends one character and shows it locally, with the watchdog checks.
void DoorPutChar(std::uint8_t ch);
// "<More>": waits for any key, erases itself and clears the screen.
void MorePrompt();
// Colours of the local screen only.
void SetLocalForeground(std::int16_t colour);
void SetLocalBackground(std::int16_t colour);

// The SGR number sent for a foreground 0..15 (above 100: bold + n - 100)
// and for a background 0..7.
std::uint8_t AnsiForegroundNumber(int colour);
std::uint8_t AnsiBackgroundNumber(int colour);

}  // namespace door
