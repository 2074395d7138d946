#include "platform/exit_chain.h"

#include <utility>

namespace platform {

namespace {
ExitHandler current = nullptr;
int exitCode = 0;
std::string errorReport;
}  // namespace

ExitHandler CurrentExitHandler() {
  return current;
}

ExitHandler SetExitHandler(ExitHandler handler) {
  ExitHandler old = current;
  current = handler;
  return old;
}

int ExitCode() {
  return exitCode;
}

void Halt(int code) {
  exitCode = code;
  throw ProgramStop{code};
}

void RunError(int code, std::string report) {
  errorReport = std::move(report);
  Halt(code);
}

const std::string& RuntimeErrorReport() {
  return errorReport;
}

int RunExitChain(int code) {
  exitCode = code;
  while (current != nullptr) {
    ExitHandler handler = current;
    // A handler that forgets to put its predecessor back still runs once.
    current = nullptr;
    try {
      handler();
      // It may have put its predecessor back; the loop runs that next.
    } catch (const ProgramStop& stop) {
      exitCode = stop.code;
    }
  }
  return exitCode;
}

void ResetExitChain() {
  current = nullptr;
  exitCode = 0;
  errorReport.clear();
}

}  // namespace platform
