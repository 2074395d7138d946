// The integer conversion on arbitrary text, checked against a second
// implementation built on the C library's strtoll and strtoull.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../tests/door/reference_parsers.h"
#include "door/number_conversion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::int32_t got = 1, want = 2;
  bool ok = door::ParseInteger(text, got);
  bool refOk = door_reference::ParseInteger(text, want);
  if (ok != refOk || got != want) std::abort();
  if (!ok && got != 0) std::abort();
  return 0;
}
