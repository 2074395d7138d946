#include "door/line_input.h"

#include <string>

#include "door/door_state.h"
#include "door/input.h"
#include "door/number_conversion.h"
#include "door/output.h"

namespace door {

namespace {
constexpr std::uint8_t kBackspace = 0x08;
constexpr std::uint8_t kTab = 0x09;
constexpr std::uint8_t kEnter = 0x0D;
}  // namespace

std::uint8_t GetPrintableKey() {
  std::uint8_t c = DoorGetKey();
  bool kept = c == 0 || c == kBackspace || c == kTab || c == kEnter || (c >= 0x20 && c <= 0x7E);
  return kept ? c : static_cast<std::uint8_t>('.');
}

void DoorReadLine(platform::String255& text) {
  doorState.lineCount = 1;
  text.Clear();
  std::uint8_t c = 0;
  do {
    c = GetPrintableKey();
    if (c != kBackspace && c != kEnter) {
      text += static_cast<char>(c);  // past 255 characters nothing is stored
      DoorWrite(std::string(1, static_cast<char>(c)));
    }
    if (c == kBackspace && !text.empty()) {
      text.PopBack();
      DoorWrite("\b \b");
    }
  } while (c != kEnter);
  DoorWriteLn("");
}

void DoorReadInt(std::int16_t& n) {
  platform::String255 text;
  DoorReadLine(text);
  std::int32_t value = 0;
  bool ok = ParseInteger(text, value);
  n = (ok && value >= -32768 && value <= 32767) ? static_cast<std::int16_t>(value) : 0;
}

void DoorReadLong(std::int32_t& n) {
  platform::String255 text;
  DoorReadLine(text);
  std::int32_t value = 0;
  n = ParseInteger(text, value) ? value : 0;
}

}  // namespace door
