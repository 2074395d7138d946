#include "door/terminal_choice.h"

#include <algorithm>

#include "door/caller_keys.h"
#include "door/door_run.h"
#include "door/door_state.h"
#include "door/drop_file.h"
#include "door/input.h"
#include "door/node_log.h"
#include "line/connection.h"
#include "platform/clock.h"
#include "platform/wait.h"

namespace door {

namespace {

std::string helpText;
// Late answers may still correct the choice until then (monotonic ms);
// -1: they no longer can. How many corrections the log has told of.
std::int64_t followUntil = -1;
int correctionsLogged = 0;
// How long after the choice a correction can come: the line's own window
// for late answers, and a little more.
constexpr std::int64_t kFollowMs = 2500;

// The reason in a word, for the help text's little room.
std::string Basis(const std::string& reason) {
  if (reason.rfind("terminal type", 0) == 0) return "type";
  if (reason.rfind("probe: no answer", 0) == 0) return "no answer";
  if (reason.rfind("probe", 0) == 0) return "probe";
  if (reason.rfind("plain text", 0) == 0) return "plain";
  return "setting";
}

void TakeReport(const line::Connection::TerminalReport& report) {
  helpText = std::string(report.utf8 ? "UTF-8 " : "CP437 ") + Basis(report.reason);
}

}  // namespace

void ChooseTheTerminal() {
  helpText.clear();
  followUntil = -1;
  correctionsLogged = 0;
  line::Connection* caller = PortLine();
  if (caller == nullptr || !caller->Carrier()) return;
  caller->BeginTerminalChoice(dropInfo.graphicsMode == 1);
  // The line bounds the wait itself (its deadlines come due with time);
  // a signal asking the door to end stops waiting at once, and the visit's
  // start then sees it.
  while (caller->Carrier() && caller->TerminalChoosing() && !HangupRequested()) {
    int ms = caller->TerminalWaitMs();
    platform::WaitForInput(ms < 0 ? 10 : std::clamp(ms, 1, 50));
    caller->Pump();
  }
  line::Connection::TerminalReport report = caller->Terminal();
  TakeReport(report);
  SetCallerKeyHold(CallerKeyDecoder::HoldForRoundTrip(report.roundTripMs));
  if (report.found) followUntil = platform::GetClock().MonotonicMs() + kFollowMs;
}

void FollowTerminalChoice() {
  if (followUntil < 0 || doorState.localMode) return;
  line::Connection* caller = PortLine();
  if (caller == nullptr) {
    followUntil = -1;
    return;
  }
  line::Connection::TerminalReport report = caller->Terminal();
  if (report.corrections > correctionsLogged) {
    correctionsLogged = report.corrections;
    TakeReport(report);
    doorState.statusRedraw = true;
    NodeLogTerminalCorrected();
  }
  if (platform::GetClock().MonotonicMs() >= followUntil) followUntil = -1;
}

const std::string& TerminalHelpText() {
  return helpText;
}

void ResetTerminalChoice() {
  helpText.clear();
  followUntil = -1;
  correctionsLogged = 0;
}

}  // namespace door
