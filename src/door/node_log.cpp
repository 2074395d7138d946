#include "door/node_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "comms/port_layer.h"
#include "comms/uart_registers.h"
#include "door/door_run.h"
#include "door/door_state.h"
#include "door/drop_file.h"
#include "door/input.h"
#include "door/local_screen.h"
#include "door/number_conversion.h"
#include "line/connection.h"
#include "pc/fossil_service.h"
#include "pc/serial_hardware.h"
#include "platform/clock.h"
#include "platform/cp437.h"
#include "platform/display.h"
#include "platform/exit_chain.h"
#include "platform/program_args.h"

namespace door {

namespace {

constexpr int kComPorts = 8;
// Longest message text logged; the kit's own are far shorter.
constexpr std::size_t kMaxText = 1024;

// The watchdog endings write these to the local screen; the log knows the
// way out by them.
struct Ending {
  const char* message;
  const char* wayOut;
};
constexpr Ending kEndings[] = {
    {"(*** Time limit exceeded ***)", "time limit"},
    {"Carrier Dropped, returning TO BBS.", "carrier lost"},
    {"Keyboard Timeout!", "keyboard timeout"},
};
constexpr const char* kCarrierLost = "carrier lost";

// The kit's message for a receive error. The log names the error, once
// for each kind in a burst: a burst ends when this long passes without one
// (a line that loses bytes loses them in floods, and the kit shows the
// message for every one).
constexpr const char* kLineError = "LineError";
constexpr std::int64_t kLineErrorBurstMs = 1000;

struct NodeLogState {
  bool begun = false;
  std::string path;  // MCHURCH_LOG as given; empty: no file
  LocalMessageHook previousHook = nullptr;
  bool stderrIsLine[kComPorts + 1] = {};  // by COM number
  bool started = false;
  bool localRun = false;
  int comNumber = 0;  // the port in use, once started
  bool kickedOff = false;
  std::string wayOut;       // from a watchdog ending, the first one seen
  bool stderrOpen = false;  // descriptor 2 at NodeLogBegin, and what it was
  dev_t stderrDevice = 0;
  ino_t stderrInode = 0;
  bool reportedFailure = false;
  std::string trouble;  // not yet told
  std::string notices;  // lines for standard error, held while the terminal shows the screen
  NodeLogClock clock;
  bool inLineErrorBurst = false;
  std::int64_t lastLineErrorMs = 0;
  std::string burstKinds;  // the kinds logged in this burst, each followed by a comma
};

NodeLogState& State() {
  static NodeLogState state;
  return state;
}

std::tm SystemLocalTime() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

// ISO 8601 local time with seconds and the offset from UTC.
std::string Timestamp() {
  std::tm t = State().clock ? State().clock() : SystemLocalTime();
  int offset = static_cast<int>(t.tm_gmtoff / 60);  // minutes east of UTC
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  // "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d"
  std::string text;
  AppendDecimal(text, std::int64_t{t.tm_year} + 1900, 4);
  text += '-';
  AppendDecimal(text, t.tm_mon + 1, 2);
  text += '-';
  AppendDecimal(text, t.tm_mday, 2);
  text += 'T';
  AppendDecimal(text, t.tm_hour, 2);
  text += ':';
  AppendDecimal(text, t.tm_min, 2);
  text += ':';
  AppendDecimal(text, t.tm_sec, 2);
  text += sign;
  AppendDecimal(text, offset / 60, 2);
  text += ':';
  AppendDecimal(text, offset % 60, 2);
  return text;
}

// The node as the command line gives it: the text as typed when it is a
// plain number (so it matches INFO.<node>), otherwise the number the kit
// reads from it, and "none" when there is no usable node number.
std::string NodeText() {
  std::string text = platform::ParamStr(1);
  std::int32_t node = 0;
  if (text.empty() || !ParseInteger(text, node) || node < 0 || node > 255) return "none";
  if (text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 3) return text;
  return std::to_string(node);
}

// Code page 437 text as the local screen shows it, in UTF-8: printable
// ASCII as it is, every other byte as its glyph.
std::string Shown(std::string_view text) {
  if (text.size() > kMaxText) text = text.substr(0, kMaxText);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<std::uint8_t>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += platform::Cp437Glyph(byte);
    }
  }
  return out;
}

// The system's own text (a path, an error's description) as it is, but
// with no control character to break the line.
std::string Plain(std::string_view text) {
  if (text.size() > kMaxText) text = text.substr(0, kMaxText);
  std::string out(text);
  for (char& c : out) {
    if (static_cast<std::uint8_t>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    default: return "signal " + std::to_string(sig);
  }
}

std::string Line(const std::string& event) {
  return Timestamp() + " node " + NodeText() + " " + event + "\n";
}

// The path with every %n replaced by the node.
std::string LogPath() {
  const std::string& pattern = State().path;
  std::string node = NodeText();
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'n') {
      out += node;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// One write; true when the whole line went. A partial line is not
// completed: a second write could land among another node's lines.
bool WriteLine(int fd, const std::string& line) {
  for (;;) {
    ssize_t r = ::write(fd, line.data(), line.size());
    if (r < 0 && errno == EINTR) continue;
    return r == static_cast<ssize_t>(line.size());
  }
}

// Writes to descriptor 2 only while it is still the file it was at the
// start: a door started with it closed may since have opened a file of its
// own as descriptor 2, and a message must never land in that.
void WriteStderr(const std::string& line) {
  const NodeLogState& s = State();
  struct stat now {};
  if (!s.stderrOpen || ::fstat(STDERR_FILENO, &now) != 0) return;
  if (now.st_dev != s.stderrDevice || now.st_ino != s.stderrInode) return;
  WriteLine(STDERR_FILENO, line);
}

}  // namespace

bool StderrIsCallersLine() {
  const NodeLogState& s = State();
  if (s.started) return !s.localRun && s.stderrIsLine[s.comNumber];
  for (int n = 1; n <= kComPorts; ++n) {
    if (s.stderrIsLine[n]) return true;
  }
  return false;
}

namespace {

// Tells of trouble with the log on standard error, unless that is the
// caller's line. While a local terminal shows the screen the report waits
// for the end, so it does not land in the middle of the sysop's screen.
void ReportTrouble() {
  NodeLogState& s = State();
  if (s.trouble.empty()) return;
  if (!StderrIsCallersLine()) WriteStderr("mchurch: " + s.trouble + "\n");
  s.trouble.clear();
}

// Only the first trouble is told: a log that cannot be written fails the
// same way for every line.
void Complain(const std::string& what) {
  NodeLogState& s = State();
  if (s.reportedFailure) return;
  s.reportedFailure = true;
  s.trouble = what;
  if (platform::GetDisplay() == nullptr) ReportTrouble();
}

void Append(const std::string& line) {
  if (State().path.empty()) return;
  std::string path = LogPath();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0640);
  if (fd < 0) {
    Complain("cannot open the node log " + path + ": " + std::strerror(errno));
    return;
  }
  if (!WriteLine(fd, line)) Complain("cannot write the node log " + path);
  ::close(fd);
}

// Descriptor 2 and a line are the same thing: the same open file (a
// socket or pipe inherited twice) or the same terminal.
bool SameAsStderr(const struct stat& line) {
  struct stat err {};
  if (::fstat(STDERR_FILENO, &err) != 0) return false;
  if (err.st_dev == line.st_dev && err.st_ino == line.st_ino) return true;
  return S_ISCHR(err.st_mode) && S_ISCHR(line.st_mode) && err.st_rdev == line.st_rdev;
}

bool StderrIsLineOf(const line::ConnectionSpec& lineSpec) {
  struct stat st {};
  switch (lineSpec.kind) {
    case line::ConnectionSpec::Kind::kStdio: return true;
    case line::ConnectionSpec::Kind::kFd:
      if (lineSpec.fd == STDERR_FILENO) return true;
      return ::fstat(lineSpec.fd, &st) == 0 && SameAsStderr(st);
    case line::ConnectionSpec::Kind::kDevice:
      return ::stat(lineSpec.path.c_str(), &st) == 0 && SameAsStderr(st);
    case line::ConnectionSpec::Kind::kTcp:
    case line::ConnectionSpec::Kind::kListen: return false;
  }
  return false;
}

// The connection of the port in use, if the port is open.
line::Connection* CallerConnection() {
  return doorState.doorPort == nullptr ? nullptr : PortLine();
}

void NoteEnding(std::string_view text) {
  NodeLogState& s = State();
  if (!s.wayOut.empty() || s.kickedOff) return;
  for (const Ending& e : kEndings) {
    if (text != e.message) continue;
    s.wayOut = e.wayOut;
    if (s.wayOut == kCarrierLost) {
      std::string why;
      if (HangupRequested()) {
        why = SignalName(HangupSignal());
      } else if (line::Connection* caller = CallerConnection()) {
        why = Plain(caller->LastError());
      }
      if (!why.empty()) s.wayOut += " (" + why + ")";
    }
    return;
  }
}

// What the port's last PortGetChar reported: the kit shows "LineError"
// right after it, with the code still in PortError. A break arrives as a
// framing (or parity) error while the line status shows the break.
std::string LineErrorKind() {
  const comms::PortRecord* port = doorState.doorPort;
  const bool lineBreak =
      port != nullptr && port->isUart && (port->lineStatus & comms::uart_reg::LSR_BREAK) != 0;
  switch (comms::PortError % 10000) {
    case comms::PORT_RX_OVERRUN % 10000: return "overrun";
    case comms::PORT_RX_PARITY % 10000: return lineBreak ? "break" : "parity";
    case comms::PORT_RX_FRAMING % 10000: return lineBreak ? "break" : "framing";
    case comms::PORT_BUFFER_FULL % 10000: return "overrun of the receive buffer";
    case comms::PORT_FOSSIL_RX_ERROR % 10000: return "receive error reported by the FOSSIL";
    default: return "error " + std::to_string(comms::PortError);
  }
}

// The log's text for a "LineError", or empty when its burst has logged
// this kind already.
std::string LineErrorEntry() {
  NodeLogState& s = State();
  const std::int64_t now = platform::GetClock().MonotonicMs();
  if (!s.inLineErrorBurst || now - s.lastLineErrorMs > kLineErrorBurstMs) s.burstKinds.clear();
  s.inLineErrorBurst = true;
  s.lastLineErrorMs = now;
  const std::string kind = LineErrorKind();
  if (s.burstKinds.find(kind + ",") != std::string::npos) return {};
  s.burstKinds += kind + ",";
  return std::string(kLineError) + " (" + kind + ")";
}

void OnLocalMessage(std::string_view text) {
  NodeLogState& s = State();
  if (s.previousHook != nullptr) s.previousHook(text);
  if (text.empty()) return;
  NoteEnding(text);
  std::string entry;
  if (text == kLineError) {
    entry = LineErrorEntry();
    if (entry.empty()) return;  // this burst has said it
    text = entry;
  }
  std::string line = Line("message: " + Shown(text));
  if (!s.path.empty()) {
    Append(line);
  } else if (platform::GetDisplay() == nullptr && !StderrIsCallersLine()) {
    WriteStderr(line);
  }
}

// Writes a line for the sysop on standard error, unless that is the
// caller's line; while a local terminal shows the screen, at the end.
void TellOnStderr(std::string_view text) {
  NodeLogState& s = State();
  if (StderrIsCallersLine()) return;
  std::string line = "mchurch: " + Shown(text) + "\n";
  if (platform::GetDisplay() != nullptr) {
    s.notices += line;  // after the terminal is back as it was
  } else {
    WriteStderr(line);
  }
}

std::string WayOut(int exitCode) {
  const NodeLogState& s = State();
  if (exitCode != 0) {
    std::string way = "error " + std::to_string(exitCode);
    const std::string& report = platform::RuntimeErrorReport();
    if (!report.empty()) way += " (" + Plain(report) + ")";
    return way;
  }
  if (s.kickedOff) return "kicked off";
  if (!s.wayOut.empty()) return s.wayOut;
  if (!s.started) return "stopped before the visit began";
  return "normal";
}

}  // namespace

void NodeLogBegin() {
  NodeLogState& s = State();
  if (s.begun) return;
  NodeLogClock clock = std::move(s.clock);  // a test's clock stays
  s = NodeLogState{};
  s.clock = std::move(clock);
  s.begun = true;
  if (const char* path = std::getenv("MCHURCH_LOG")) s.path = path;
  struct stat err {};
  if (::fstat(STDERR_FILENO, &err) == 0) {
    s.stderrOpen = true;
    s.stderrDevice = err.st_dev;
    s.stderrInode = err.st_ino;
  }
  for (int n = 1; n <= kComPorts; ++n) {
    s.stderrIsLine[n] = StderrIsLineOf(line::ComConnectionSpec(n));
  }
  s.previousHook = SetLocalMessageHook(OnLocalMessage);
}

void NodeLogStart() {
  NodeLogState& s = State();
  if (!s.begun) return;
  const DoorState& d = doorState;
  s.started = true;
  s.localRun = d.localMode;
  s.comNumber = d.localMode ? 0 : d.portIndex + 1;
  std::string event =
      "start: caller " + Shown(dropInfo.firstName.str() + " " + dropInfo.lastName.str()) + ", ";
  if (d.localMode) {
    event += "local";
  } else {
    event += Shown(d.driverName.str()) + " on COM" + std::to_string(s.comNumber);
    if (line::Connection* caller = CallerConnection()) event += ", " + Plain(caller->Describe());
  }
  Append(Line(event));
  line::Connection* caller = d.localMode ? nullptr : CallerConnection();
  if (caller != nullptr && caller->Carrier() && caller->Terminal().found) {
    // What the caller's terminal was taken to speak and why, what a telnet
    // client said of itself, and how long finding out took (a raw line
    // that only keeps its setting says nothing more than its description).
    line::Connection::TerminalReport t = caller->Terminal();
    std::string text = std::string("terminal: ") + (t.utf8 ? "UTF-8" : "code page 437") + " (" +
                       Plain(t.reason) + ")";
    text += " after " + std::to_string(t.waitedMs) + " ms";
    if (t.roundTripMs >= 0) {
      text += ", round trip " + std::to_string(t.roundTripMs) + " ms";
      if (t.slowestRoundTripMs > t.roundTripMs) {
        text += " (slowest " + std::to_string(t.slowestRoundTripMs) + " ms)";
      }
    }
    if (!t.types.empty()) text += ", terminal types " + Plain(t.types);
    if (t.width > 0 || t.height > 0) {
      text += ", window " + std::to_string(t.width) + "x" + std::to_string(t.height);
    }
    Append(Line(text));
  }
}

void NodeLogTerminalCorrected() {
  NodeLogState& s = State();
  if (!s.begun) return;
  line::Connection* caller = doorState.localMode ? nullptr : CallerConnection();
  if (caller == nullptr) return;
  line::Connection::TerminalReport t = caller->Terminal();
  Append(Line(std::string("terminal: corrected to ") + (t.utf8 ? "UTF-8" : "code page 437") + " (" +
              Plain(t.reason) + ") after " + std::to_string(t.correctedAfterMs) + " ms"));
}

void NodeLogKickedOff() {
  NodeLogState& s = State();
  if (s.wayOut.empty()) s.kickedOff = true;
}

void NodeLogEnd(int exitCode) {
  NodeLogState& s = State();
  if (!s.begun) return;
  Append(Line("end: " + WayOut(exitCode) + ", exit code " + std::to_string(exitCode)));
  if (!s.notices.empty() && !StderrIsCallersLine()) WriteStderr(s.notices);
  s.notices.clear();
  ReportTrouble();
  if (localMessageHook == OnLocalMessage) SetLocalMessageHook(s.previousHook);
  s.begun = false;
}

void NodeLogNotice(std::string_view text) {
  NodeLogState& s = State();
  if (!s.begun) return;
  Append(Line("message: " + Shown(text)));
  TellOnStderr(text);
}

void NodeLogAlsoOnStderr(std::string_view text) {
  NodeLogState& s = State();
  if (!s.begun) return;
  // A headless node without a log file wrote the local message there as a
  // log line already.
  if (s.path.empty() && platform::GetDisplay() == nullptr) return;
  TellOnStderr(text);
}

void SetNodeLogClock(NodeLogClock clock) {
  State().clock = std::move(clock);
}

void ResetNodeLog() {
  NodeLogState& s = State();
  if (s.begun && localMessageHook == OnLocalMessage) SetLocalMessageHook(s.previousHook);
  s = NodeLogState{};
}

}  // namespace door
