// The settings of a COM port's connection (MCHURCH_COMn) and the factory
// that makes a connection from them; each kind of connection lives in a
// file of its own (socket_connection.cpp, stdio_connection.cpp,
// device_connection.cpp) on what they share (stream_connection.cpp).
#include "line/connection.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "line/connection_kinds.h"

namespace line {

namespace {

// Turns the text of a MCHURCH_COMn variable into a ConnectionSpec and that into a connection.
// ConnectionForCom asks an installed factory first; without one, ComConnectionSpec reads the
// environment and MakeConnection picks the kind. The text is split at its first comma: ParseForm
// takes what stands before it, ParseOptions the rest. A parsing failure travels up as false with a
// message, which ComConnectionSpec puts in the spec's error field. NoteInheritedDescriptors has to
// run before the program opens descriptors of its own, or a number that was closed at the start
// could look inherited.
constexpr std::int32_t kMinBaud = 50;
constexpr std::int32_t kMaxBaud = 115200;

// ---------------------------------------------------------------- parsing

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line ends are dropped at the back only, so a value that kept its newline still parses. The
  // result is a view into the caller's text and lives no longer than that text.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A decimal number of digits only, within [min, max].
bool ParseNumber(std::string_view text, long min, long max, long* out) {
  // Nine digits at most keep the value below 1,000,000,000, which fits a 32-bit long, so the loop
  // needs no overflow test. Leading zeros count towards the nine; a sign or a space fails in the
  // loop.
  if (text.empty() || text.size() > 9) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

// Always returns false, so a parser can report and fail in one return statement. A null error is
// allowed: the caller then learns only that the text was refused.
bool SetError(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

bool ParsePort(std::string_view text, int* port, std::string* error) {
  long value = 0;
  if (!ParseNumber(text, 1, 65535, &value)) {
    return SetError(error, "port '" + std::string(text) + "' is not a number 1..65535");
  }
  *port = static_cast<int>(value);
  return true;
}

// "HOST:PORT" or "[IPV6]:PORT" into its host and port.
bool ParseHostPort(std::string_view text, std::string* host, int* port, std::string* error) {
  std::string_view hostPart;
  std::string_view portPart;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    // The length is tested before the character after the bracket is read. "[::1]:23" has its
    // bracket at 4, so the host is the 3 characters from 1, "::1", and the port starts at 6, "23".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return SetError(error, "'" + std::string(text) + "' is not [HOST]:PORT");
    }
    hostPart = text.substr(1, close - 1);
    portPart = text.substr(close + 2);
  } else {
    // The last colon divides host from port, so an address with colons but no brackets, "::1:23",
    // still gives "::1" and 23.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return SetError(error, "'" + std::string(text) + "' is not HOST:PORT");
    }
    hostPart = text.substr(0, colon);
    portPart = text.substr(colon + 1);
  }
  // Both ":23" and "[]:23" end here.
  if (hostPart.empty()) return SetError(error, "'" + std::string(text) + "' has no host");
  if (!ParsePort(portPart, port, error)) return false;
  *host = std::string(hostPart);
  return true;
}

// The form before the first comma (tcp:, listen:, fd:, stdio or a path).
// telnetDefault: the form is telnet unless ",raw" is given.
bool ParseForm(std::string_view form, ConnectionSpec& result, bool* telnetDefault,
               std::string* error) {
  if (form.empty()) return SetError(error, "empty connection text");
  if (form.front() == '/') {
    result.kind = ConnectionSpec::Kind::kDevice;
    result.path = std::string(form);
  } else {
    std::size_t colon = form.find(':');
    // Only the prefix is lowered; the host or path keeps the case it was typed in. Without a colon
    // the whole form is the prefix, which is how "stdio" matches while "stdio:" and a bare "tcp"
    // are refused as unknown.
    std::string prefix = Lower(form.substr(0, colon));
    std::string_view rest =
        colon == std::string_view::npos ? std::string_view{} : form.substr(colon + 1);
    if (prefix == "tcp" && colon != std::string_view::npos) {
      result.kind = ConnectionSpec::Kind::kTcp;
      if (!ParseHostPort(rest, &result.host, &result.port, error)) return false;
    } else if (prefix == "listen" && colon != std::string_view::npos) {
      result.kind = ConnectionSpec::Kind::kListen;
      *telnetDefault = true;
      if (rest.find(':') == std::string_view::npos) {
        result.host = "127.0.0.1";
        if (!ParsePort(rest, &result.port, error)) return false;
      } else if (!ParseHostPort(rest, &result.host, &result.port, error)) {
        return false;
      }
    } else if (prefix == "fd" && colon != std::string_view::npos) {
      result.kind = ConnectionSpec::Kind::kFd;
      long fd = 0;
      if (!ParseNumber(rest, 0, 1 << 20, &fd)) {
        return SetError(error, "descriptor '" + std::string(rest) + "' is not a number");
      }
      result.fd = static_cast<int>(fd);
    } else if (prefix == "stdio" && colon == std::string_view::npos) {
      result.kind = ConnectionSpec::Kind::kStdio;
    } else {
      return SetError(error, "unknown connection '" + std::string(form) +
                                 "' (tcp:HOST:PORT, listen:[HOST:]PORT, fd:N, stdio or a /path)");
    }
  }
  return true;
}

// The options after the form: text holds ",telnet,baud=9600" and so on.
bool ParseOptions(std::string_view text, ConnectionSpec& result, bool telnetDefault,
                  std::string* error) {
  // The text is empty or begins with a comma. Each round cuts through that comma and finds the
  // next: ",telnet,baud=9600" gives "telnet", then "baud=9600", then no comma, which ends the
  // loop. A trailing comma leaves an empty option, which is an error.
  std::size_t comma = text.find(',');
  bool sawTelnet = false, sawRaw = false, sawBaud = false, sawPace = false, sawUtf8 = false;
  bool sawCp437 = false, sawTermAuto = false, sawRtsCts = false;
  while (comma != std::string_view::npos) {
    text.remove_prefix(comma + 1);
    comma = text.find(',');
    std::string_view raw = Trim(text.substr(0, comma));
    std::string option = Lower(raw);
    // Each branch below either points this at its option's flag or returns, so it is not null at
    // the test for a repeat. A new option must set it too.
    bool* seen = nullptr;
    if (option == "telnet") {
      seen = &sawTelnet;
    } else if (option == "raw") {
      seen = &sawRaw;
    } else if (option == "pace") {
      seen = &sawPace;
      result.pace = true;
    } else if (option == "utf8") {
      seen = &sawUtf8;
      result.utf8 = true;
    } else if (option == "cp437") {
      seen = &sawCp437;
      result.cp437 = true;
    } else if (option == "term=auto") {
      // Nothing is stored in the result yet: termAuto depends on the other options as well and is
      // worked out after the loop.
      seen = &sawTermAuto;
    } else if (option == "rtscts") {
      seen = &sawRtsCts;
      result.rtscts = true;
    } else if (option.rfind("baud=", 0) == 0) {
      seen = &sawBaud;
      long baud = 0;
      if (!ParseNumber(std::string_view(option).substr(5), kMinBaud, kMaxBaud, &baud)) {
        return SetError(error, "'" + std::string(raw) + "': the speed is not a number " +
                                   std::to_string(kMinBaud) + ".." + std::to_string(kMaxBaud));
      }
      result.baud = static_cast<std::int32_t>(baud);
    } else if (option.empty()) {
      return SetError(error, "empty option after a comma");
    } else {
      return SetError(error, "unknown option '" + std::string(raw) +
                                 "' (telnet, raw, baud=N, pace, utf8, cp437, term=auto or "
                                 "rtscts)");
    }
    if (*seen) return SetError(error, "'" + std::string(raw) + "' given twice");
    *seen = true;
  }
  // Conflicts are looked for once all options are read, so their order in the setting does not
  // matter.
  if (sawTelnet && sawRaw) return SetError(error, "both telnet and raw");
  if (sawRtsCts && result.kind != ConnectionSpec::Kind::kDevice) {
    return SetError(error, "rtscts is for a serial device (a /path): this line has no RTS or CTS");
  }
  if (int(sawUtf8) + int(sawCp437) + int(sawTermAuto) > 1) {
    return SetError(error, "utf8, cp437 and term=auto are one choice: give one of them");
  }
  // "listen:2323" is telnet with termAuto on; "listen:2323,raw" has both off;
  // "tcp:HOST:23,telnet,utf8" is telnet with termAuto off.
  result.telnet = sawTelnet || (telnetDefault && !sawRaw);
  // A telnet line finds out what the caller's terminal speaks unless the
  // setting says; a raw line only when asked.
  result.termAuto = sawTermAuto || (result.telnet && !sawUtf8 && !sawCp437);
  return true;
}

}  // namespace

bool ParseConnectionSpec(std::string_view text, ConnectionSpec& lineSpec, std::string* error) {
  // Parsing fills a local spec, moved out only when all of it was good, so a failure leaves the
  // caller's lineSpec as it was.
  ConnectionSpec result;
  text = Trim(text);
  std::size_t comma = text.find(',');
  bool telnetDefault = false;
  if (!ParseForm(Trim(text.substr(0, comma)), result, &telnetDefault, error)) return false;
  // The comma stays at the front of the options, as ParseOptions expects.
  std::string_view options = comma == std::string_view::npos ? "" : text.substr(comma);
  if (!ParseOptions(options, result, telnetDefault, error)) return false;
  lineSpec = std::move(result);
  return true;
}

namespace {
// The fd:N descriptors that were not open when NoteInheritedDescriptors ran.
std::vector<int>& MissingDescriptors() {
  static std::vector<int> missing;
  return missing;
}
}  // namespace

void NoteInheritedDescriptors() {
  std::vector<int>& missing = MissingDescriptors();
  // A second call starts the list afresh.
  missing.clear();
  for (int n = 1; n <= 8; ++n) {
    const char* value = std::getenv(("MCHURCH_COM" + std::to_string(n)).c_str());
    ConnectionSpec lineSpec;
    // A setting that does not parse is passed over silently here; ComConnectionSpec reports it
    // when the port is asked for.
    if (value == nullptr || !ParseConnectionSpec(value, lineSpec, nullptr)) continue;
    if (lineSpec.kind != ConnectionSpec::Kind::kFd) continue;
    if (::fcntl(lineSpec.fd, F_GETFD) == -1) missing.push_back(lineSpec.fd);
  }
}

// Failure is told through the error field of the returned spec, so callers have to look there; the
// kind alone does not show it.
ConnectionSpec ComConnectionSpec(int comNumber) {
  ConnectionSpec lineSpec;
  if (comNumber < 1 || comNumber > 8) {
    lineSpec.error = "COM" + std::to_string(comNumber) + " is not a port 1..8";
    return lineSpec;
  }
  std::string name = "MCHURCH_COM" + std::to_string(comNumber);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || Trim(value).empty()) {
    lineSpec.kind = ConnectionSpec::Kind::kDevice;
    // Unset or blank means the machine's own serial port, counted from 0: COM1 is /dev/ttyS0 and
    // COM8 is /dev/ttyS7.
    lineSpec.path = "/dev/ttyS" + std::to_string(comNumber - 1);
    return lineSpec;
  }
  std::string why;
  if (!ParseConnectionSpec(value, lineSpec, &why)) {
    lineSpec = ConnectionSpec{};
    lineSpec.error = name + "='" + value + "': " + why;
    return lineSpec;
  }
  // The list made at the start is used, not a fresh look at the descriptor, because the number may
  // since have been given to something the door opened itself.
  const std::vector<int>& missing = MissingDescriptors();
  if (lineSpec.kind == ConnectionSpec::Kind::kFd &&
      std::find(missing.begin(), missing.end(), lineSpec.fd) != missing.end()) {
    lineSpec.error = name + "='" + value + "': descriptor " + std::to_string(lineSpec.fd) +
                     " was not inherited (it was not open when the door started)";
    return lineSpec;
  }
  const char* wait = std::getenv("MCHURCH_LISTEN_TIMEOUT_MS");
  // The timeout is one variable for all ports and is read for listen: lines only, so a bad value
  // does not disturb the other kinds. 0 is accepted.
  if (lineSpec.kind == ConnectionSpec::Kind::kListen && wait != nullptr && !Trim(wait).empty()) {
    long ms = 0;
    if (!ParseNumber(Trim(wait), 0, 999999999, &ms)) {
      lineSpec.error =
          std::string("MCHURCH_LISTEN_TIMEOUT_MS='") + wait + "': not a number of milliseconds";
    } else {
      lineSpec.listenTimeoutMs = static_cast<int>(ms);
    }
  }
  return lineSpec;
}

ConnectionFactory& Factory() {
  static ConnectionFactory factory;
  return factory;
}

// The spec's error is not looked at here; it goes on to the connection with the rest of the spec.
std::unique_ptr<Connection> MakeConnection(const ConnectionSpec& lineSpec) {
  switch (lineSpec.kind) {
    case ConnectionSpec::Kind::kTcp: return MakeTcpConnection(lineSpec);
    case ConnectionSpec::Kind::kListen: return MakeListenConnection(lineSpec);
    case ConnectionSpec::Kind::kFd: return MakeFdConnection(lineSpec);
    case ConnectionSpec::Kind::kStdio: return MakeStdioConnection(lineSpec);
    case ConnectionSpec::Kind::kDevice: break;
  }
  return MakeDeviceConnection(lineSpec);
}

// Returns the factory that was in place so the caller can put it back; an empty one brings back
// the connections made from the environment.
ConnectionFactory SetConnectionFactory(ConnectionFactory factory) {
  ConnectionFactory old = std::move(Factory());
  Factory() = std::move(factory);
  return old;
}

std::unique_ptr<Connection> ConnectionForCom(int comNumber) {
  // An installed factory gets the bare port number, and the environment is not read, nor the
  // number checked, before it is called.
  if (Factory()) return Factory()(comNumber);
  return MakeConnection(ComConnectionSpec(comNumber));
}

}  // namespace line
