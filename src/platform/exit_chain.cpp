#include "platform/exit_chain.h"

#include <utility>

namespace platform {

namespace {
ExitHandler current = nullptr;
int exitCode = 0;
std::string errorReport;
int errorCode = 0;  // the first runtime error's number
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
  // A runtime error met while the exit chain tidies up after another (the
  // record that cannot be saved on the same full disk) adds its report;
  // the first one remains the cause and its number the exit code.
  if (errorCode == 0) {
    errorCode = code;
    if (!errorReport.empty()) report += '\n' + errorReport;
    errorReport = std::move(report);
  } else {
    errorReport += '\n';
    errorReport += report;
  }
  Halt(code);
}

void AddErrorReport(std::string report) {
  if (!errorReport.empty()) errorReport += '\n';
  errorReport += report;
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
      // A later stop (the kit's own, with 0) does not hide a runtime error.
      exitCode = errorCode != 0 ? errorCode : stop.code;
    }
  }
  return exitCode;
}

void ResetExitChain() {
  current = nullptr;
  exitCode = 0;
  errorReport.clear();
  errorCode = 0;
}

}  // namespace platform
