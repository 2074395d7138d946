#include "door/terminal_choice.h"

#include <algorithm>

#include "door/door_run.h"
#include "door/input.h"
#include "line/connection.h"
#include "platform/wait.h"

namespace door {

namespace {

std::string helpText;

// The reason in a word, for the help text's little room.
std::string Basis(const std::string& reason) {
  if (reason.rfind("terminal type", 0) == 0) return "type";
  if (reason.rfind("probe: no answer", 0) == 0) return "no answer";
  if (reason.rfind("probe", 0) == 0) return "probe";
  return "setting";
}

}  // namespace

void ChooseTheTerminal() {
  helpText.clear();
  line::Connection* caller = PortLine();
  if (caller == nullptr || !caller->Carrier()) return;
  caller->BeginTerminalChoice();
  // The line bounds the wait itself (its deadlines come due with time);
  // a signal asking the door to end stops waiting at once, and the visit's
  // start then sees it.
  while (caller->Carrier() && caller->TerminalChoosing() && !HangupRequested()) {
    int ms = caller->TerminalWaitMs();
    platform::WaitForInput(ms < 0 ? 10 : std::clamp(ms, 1, 50));
    caller->Pump();
  }
  line::Connection::TerminalReport report = caller->Terminal();
  helpText = std::string(report.utf8 ? "UTF-8 " : "CP437 ") + Basis(report.reason);
}

const std::string& TerminalHelpText() {
  return helpText;
}

void ResetTerminalChoice() {
  helpText.clear();
}

}  // namespace door
