// The drop-file parse on arbitrary bytes: the reader's lines must match the
// split-based reference, feeding in pieces must give the same lines as one
// block, and the write-back of any parse must read back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/door/reference_parsers.h"
#include "door/drop_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  door::DropFileReader whole;
  whole.Feed(bytes);
  auto want = door_reference::DropFileLines(bytes);
  for (int i = 0; i < door::kDropFileLines; ++i) {
    if (whole.lines()[i].view() != want[i]) std::abort();
  }

  // Piece sizes from the data itself, 1 to 16.
  door::DropFileReader pieced;
  std::size_t at = 0;
  for (std::size_t k = 0; at < size && !pieced.done(); ++k) {
    std::size_t len = 1 + (size > 0 ? data[k % size] % 16 : 0);
    pieced.Feed(bytes.substr(at, len));
    at += len;
  }
  for (int i = 0; i < door::kDropFileLines; ++i) {
    if (pieced.lines()[i].view() != whole.lines()[i].view()) std::abort();
  }

  std::string written = door::FormatDropFile(door::ParseDropFile(bytes));
  if (door::FormatDropFile(door::ParseDropFile(written)) != written) std::abort();
  return 0;
}
