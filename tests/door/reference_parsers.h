// Plain second implementations of the integer conversion and the drop-file
// line split, written differently from the kit's (library conversions, split
// at CR), for the randomized tests and the fuzz targets to compare against.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace door_reference {

// The integer conversion through strtoll / strtoull.
inline bool ParseInteger(std::string_view text, std::int32_t& value) {
  value = 0;
  std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return false;
  std::string rest(text.substr(start));
  bool negative = rest[0] == '-';
  std::string sign;
  if (rest[0] == '-' || rest[0] == '+') {
    sign = rest.substr(0, 1);
    rest.erase(0, 1);
  }
  bool hex = !rest.empty() && rest[0] == '$';
  if (hex) rest.erase(0, 1);
  const char* digits = hex ? "0123456789abcdefABCDEF" : "0123456789";
  if (rest.empty() || rest.find_first_not_of(digits) != std::string::npos) return false;
  errno = 0;
  if (hex) {
    unsigned long long u = std::strtoull(rest.c_str(), nullptr, 16);
    if (errno == ERANGE || u > 0xFFFFFFFFull) return false;
    auto bits = static_cast<std::uint32_t>(u);
    if (negative) bits = ~bits + 1u;
    value = static_cast<std::int32_t>(bits);
    return true;
  }
  long long v = std::strtoll((sign + rest).c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<std::int32_t>(v);
  return true;
}

// The fourteen lines of a drop file: cut at the first Ctrl-Z, split at every
// CR, an LF that starts a piece after a CR dropped, each cut to 255.
inline std::array<std::string, 14> DropFileLines(std::string_view bytes) {
  std::array<std::string, 14> lines;
  std::string_view s = bytes.substr(0, std::min(bytes.find('\x1A'), bytes.size()));
  std::size_t index = 0;
  bool afterCr = false;
  while (index < lines.size()) {
    std::size_t cr = s.find('\r');
    std::string_view piece = s.substr(0, cr);
    if (afterCr && !piece.empty() && piece[0] == '\n') piece.remove_prefix(1);
    lines[index++] = std::string(piece.substr(0, 255));
    if (cr == std::string_view::npos) break;
    s.remove_prefix(cr + 1);
    afterCr = true;
  }
  return lines;
}

}  // namespace door_reference
