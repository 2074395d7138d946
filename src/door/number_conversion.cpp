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

void AppendDecimal(std::string& out, std::int64_t value, int width, char pad) {
  char digits[20];
  std::size_t n = 0;
  // The magnitude as unsigned, so that the most negative value has one.
  std::uint64_t rest = value < 0 ? 0 - static_cast<std::uint64_t>(value) : value;
  do {
    digits[n++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  std::size_t used = n + (value < 0 ? 1 : 0);
  std::size_t fill = width > 0 && static_cast<std::size_t>(width) > used ? width - used : 0;
  if (pad != '0') out.append(fill, pad);
  if (value < 0) out += '-';
  if (pad == '0') out.append(fill, '0');
  while (n > 0) out += digits[--n];
}

void AppendHex(std::string& out, std::uint64_t value, int width) {
  char digits[16];
  std::size_t n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  if (width > 0 && static_cast<std::size_t>(width) > n) out.append(width - n, '0');
  while (n > 0) out += digits[--n];
}

}  // namespace door
