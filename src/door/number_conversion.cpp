#include "door/number_conversion.h"

namespace door {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseInteger(std::string_view text, std::int32_t& value) {
  value = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && text[i] == ' ') ++i;

  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }

  if (i < n && text[i] == '$') {
    ++i;
    if (i == n) return false;
    std::uint32_t bits = 0;
    for (; i < n; ++i) {
      int d = HexDigit(text[i]);
      if (d < 0) return false;
      if (bits > 0x0FFFFFFFu) return false;  // one more digit needs more than 32 bits
      bits = (bits << 4) | static_cast<std::uint32_t>(d);
    }
    if (negative) bits = 0u - bits;  // modular: the 32-bit negation
    value = static_cast<std::int32_t>(bits);
    return true;
  }

  if (i == n) return false;
  // Accumulated as a magnitude in 64 bits; the loop stops before it can leave
  // the 32-bit range by more than one digit, so it never overflows.
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t magnitude = 0;
  for (; i < n; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) return false;
  }
  value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  return true;
}

}  // namespace door
