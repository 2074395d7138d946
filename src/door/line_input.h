// Line and number input from the caller or the local keyboard, with echo
// and backspace.
#pragma once

#include <cstdint>

#include "platform/short_string.h"

namespace door {

// DoorGetKey with DEL (7Fh, what most terminals send for Backspace) given
// as BS, and every other character outside 0, BS, tab, Enter and 20h to 7Eh
// turned into ".".
std::uint8_t GetPrintableKey();
// One line, ended by Enter; at most 255 characters are kept.
void DoorReadLine(platform::String255& text);
// A line read as a signed 16-bit number; anything else gives 0, a number
// outside -32768..32767 included.
void DoorReadInt(std::int16_t& n);
// A line read as a signed 32-bit number; anything else gives 0.
void DoorReadLong(std::int32_t& n);

}  // namespace door
