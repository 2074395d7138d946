/*
 * Copies the command line into one shared list, which each later set replaces whole.
 */
#include "platform/program_args.h"

#include <utility>

namespace platform {

namespace {
std::vector<std::string> args;
}

void SetProgramArgs(int argc, char** argv) {
  SetProgramArgs(std::vector<std::string>(argv, argv + argc));
}

void SetProgramArgs(std::vector<std::string> a) {
  args = std::move(a);
}

int ParamCount() {
  // An empty list gives 0, not -1; three entries give 2.
  return args.empty() ? 0 : static_cast<int>(args.size()) - 1;
}

std::string ParamStr(int i) {
  if (i < 0 || i >= static_cast<int>(args.size())) return {};
  return args[static_cast<std::size_t>(i)];
}

}  // namespace platform
