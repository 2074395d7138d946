// The runtime's exit-handler chain and program stop.
//
// There is one current exit handler. A unit that wants to run at exit keeps
// the handler that was current and installs its own; when its handler runs
// it first puts the kept one back, so the chain runs newest first. A stop
// (Halt) unwinds to the program entry, which runs the chain and exits with
// the stop's code.
#pragma once

#include <string>

namespace platform {

using ExitHandler = void (*)();

// The current exit handler; nullptr when none.
ExitHandler CurrentExitHandler();
// Makes a handler current and returns the one that was.
ExitHandler SetExitHandler(ExitHandler handler);

// The exit code in force; a stop sets it, handlers may read it.
int ExitCode();

// What a stop carries while it unwinds to the program entry.
struct ProgramStop {
  int code;
};

// Stops the program with an exit code. Does not return.
[[noreturn]] void Halt(int code);

// A runtime error (for example an I/O error): records its report, which the
// program entry shows after the exit chain has run, and stops with the code.
// The first runtime error of a run is its cause: its number stays the exit
// code, and the reports of any that follow are added after its own.
[[noreturn]] void RunError(int code, std::string report);
// The report of a failure that is told with the runtime errors' but is
// not one: the run goes on or stops with its own code (the kit's drop file
// that could not be written back). It follows the reports kept so far, and
// a runtime error met after it still is the cause: its report comes first
// and its number is the exit code.
void AddErrorReport(std::string report);
// The reports of the run's runtime errors, one a line, or empty.
const std::string& RuntimeErrorReport();

// Runs the exit chain until no handler is left. A handler that stops again
// sets the new code and the chain goes on, except that no stop replaces the
// number of a runtime error. Returns the final exit code.
int RunExitChain(int code);

// Runs a program body as the program entry does: the body, then on a stop or
// a normal return the exit chain. Returns the exit code. Used by main and by
// tests that want to see a stop and what the chain did.
template <typename Body>
int RunProgram(Body&& body) {
  int code = 0;
  try {
    body();
  } catch (const ProgramStop& stop) {
    code = stop.code;
  }
  return RunExitChain(code);
}

// Puts the chain and the error report back to the state at program start.
void ResetExitChain();

}  // namespace platform
