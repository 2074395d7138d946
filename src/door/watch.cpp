#include "door/watch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>

#include "comms/tick_timer.h"
#include "door/door_state.h"
#include "door/drop_file.h"
#include "door/local_screen.h"
#include "door/node_log.h"
#include "door/number_conversion.h"
#include "door/output.h"
#include "line/connection.h"
#include "pc/fossil_service.h"
#include "pc/serial_hardware.h"
#include "platform/clock.h"
#include "platform/cp437.h"
#include "platform/display.h"
#include "platform/keyboard.h"
#include "platform/program_args.h"
#include "platform/wait.h"

namespace door {

namespace {

struct WatchState {
  std::unique_ptr<platform::ScreenOffer> offer;
  std::unique_ptr<platform::WatchKeyboard> keyboard;
  platform::Keyboard* previousKeyboard = nullptr;
  platform::RefreshHook previousHook = nullptr;
  int node = 0;
  std::string place = "starting";
  // The node's record beside its socket (see watch.h), kept open to be
  // rewritten in place.
  int recordFd = -1;
  std::string recordPath;
  std::string recordShown;    // what it holds
  std::int64_t recordMs = 0;  // when it was last written
};

// The record is touched this often while the door runs, so that a watch
// that finds the door gone can tell about when it stopped.
constexpr std::int64_t kRecordTouchMs = 10000;

// The sysop's messages go on the caller's last row but one, which the
// church's screens leave empty, short of the last column (no scroll).
constexpr std::int16_t kMessageRow = 24;
constexpr std::size_t kMessageWidth = 79;

WatchState& State() {
  static WatchState state;
  return state;
}

std::string Caller() {
  std::string caller = dropInfo.firstName.str();
  if (!dropInfo.lastName.empty()) caller += " " + dropInfo.lastName.str();
  return platform::Cp437StringToUtf8(caller);
}

// The node log's path for this node, as MCHURCH_LOG names it.
std::string NodeLogPath(int node) {
  const char* log = std::getenv("MCHURCH_LOG");
  if (log == nullptr || *log == '\0') return "";
  std::string path = log;
  for (std::size_t at = path.find("%n"); at != std::string::npos; at = path.find("%n", at)) {
    path.replace(at, 2, std::to_string(node));
  }
  return path;
}

void WriteRecord(bool force) {
  WatchState& s = State();
  if (s.recordFd < 0) return;
  const std::int64_t now = platform::GetClock().MonotonicMs();
  std::string text = "node=" + std::to_string(s.node) + "\npid=" + std::to_string(::getpid()) +
                     "\ncaller=" + Caller() + "\nplace=" + s.place +
                     "\nlog=" + NodeLogPath(s.node) + "\n";
  for (char& c : text) {
    if (c == '\r') c = ' ';
  }
  if (text == s.recordShown) {
    if (!force && now - s.recordMs < kRecordTouchMs) return;
    ::futimens(s.recordFd, nullptr);
  } else {
    if (::pwrite(s.recordFd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ::ftruncate(s.recordFd, static_cast<off_t>(text.size())) != 0) {
      return;  // tried again at the next change
    }
    s.recordShown = text;
  }
  s.recordMs = now;
}

void OpenRecord(const std::string& directory) {
  WatchState& s = State();
  s.recordPath = directory + "/" + WatchRecordName(s.node);
  // The directory is this user's alone (the offer checked it); whatever is
  // in the record's place is replaced, never followed.
  ::unlink(s.recordPath.c_str());
  s.recordFd =
      ::open(s.recordPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  s.recordShown.clear();
  WriteRecord(true);
}

void CloseRecord() {
  WatchState& s = State();
  if (s.recordFd < 0) return;
  ::close(s.recordFd);
  s.recordFd = -1;
  ::unlink(s.recordPath.c_str());
}

void OnRefresh() {
  WatchState& s = State();
  if (s.previousHook != nullptr) s.previousHook();
  if (s.offer) {
    const std::size_t before = s.offer->watcherCount();
    s.offer->Service();
    // The first watcher makes the status clock seen: the wait about to sleep
    // was timed for a door nobody watched, so it ends and is timed again.
    if (before == 0 && s.offer->watcherCount() > 0) platform::WakeNow();
    // A frame held back by the frame spacing is sent when it is due, in a
    // pause too.
    int due = s.offer->MsUntilDue();
    if (due >= 0) platform::WakeWithin(std::max(due, 1));
  }
  WriteRecord(false);
}

// The caller's address on a TCP line ("203.0.113.7:51234"); empty for any
// other line.
std::string PeerAddress(line::Connection& c) {
  int fd = c.WakeFd();
  if (fd < 0) return "";
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) == nullptr) return "";
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (peer.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text) == nullptr) return "";
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

std::string MinutesSeconds(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[24];
  std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(seconds / 60),
                static_cast<int>(seconds % 60));
  return text;
}

// The connection of the caller's port, once the port is open.
line::Connection* CallerConnection() {
  const DoorState& d = doorState;
  if (d.localMode || d.doorPort == nullptr) return nullptr;
  if (d.driverKind == kFossilDriver) return pc::FossilLine(d.portIndex);
  // portIndex counts from 0 and SerialPort takes the COM number, so index 0 asks for COM1.
  pc::UartModel* uart = pc::SerialPort(d.portIndex + 1);
  return uart ? uart->Line() : nullptr;
}

std::map<std::string, std::string> Describe() {
  const DoorState& d = doorState;
  std::map<std::string, std::string> info;
  info["node"] = std::to_string(State().node);
  info["place"] = State().place;
  info["caller"] = Caller();
  // The kit names its driver when the door starts; before that it is
  // still the record's initial "NONE".
  const bool started = d.driverName.view() != "NONE";
  info["driver"] = started ? d.driverName.str() : "";
  line::Connection* c = started && !d.localMode ? CallerConnection() : nullptr;
  std::string line;
  if (started && d.localMode) {
    line = "local";
  } else if (started) {
    line = "COM" + std::to_string(d.portIndex + 1);
    if (c != nullptr) line += ", " + c->Describe();
  }
  info["line"] = line;
  info["address"] = c != nullptr ? PeerAddress(*c) : "";
  std::string left, idle;
  if (c != nullptr && c->Waiting()) {
    // A listen: before its caller came: the wait's time, not the caller's,
    // which has not begun.
    info["state"] = "waiting";
    info["place"] = "waiting for a caller";
    std::int64_t ms = c->WaitLeftMs();
    left = ms < 0 ? "" : MinutesSeconds((ms + 999) / 1000);
  } else if (started) {
    info["state"] = "running";
    left = MinutesSeconds(comms::TimerRemainingSeconds(d.timeLimitTimer));
    idle = MinutesSeconds(d.inactivitySeconds - comms::TimerRemainingSeconds(d.inactivityTimer));
  } else {
    info["state"] = "starting";
  }
  info["left"] = left;
  info["idle"] = idle;
  info["chat"] = d.inChat ? "open" : "";
  info["watchers"] = std::to_string(State().offer ? State().offer->watchingCount() : 0);
  return info;
}

}  // namespace

std::string WatchSocketName(int node) {
  return "node-" + std::to_string(node) + ".sock";
}

std::string WatchRecordName(int node) {
  return "node-" + std::to_string(node) + ".door";
}

platform::ScreenOffer* WatchOffer() {
  return State().offer.get();
}

void WatchBegin() {
  WatchState& s = State();
  if (s.offer) return;
  const char* directory = std::getenv("MCHURCH_WATCH");
  if (directory == nullptr || *directory == '\0') return;
  std::int32_t node = 0;
  if (!ParseInteger(platform::ParamStr(1), node) || node < 0 || node > 255) return;

  auto offer = std::make_unique<platform::ScreenOffer>();
  std::string why;
  if (offer->Open(directory, WatchSocketName(node), why) !=
      platform::ScreenOffer::OpenResult::kOpen) {
    LocalWriteLn("The screen is not offered to watchers: " + why);
    return;
  }
  s.node = node;
  s.place = "starting";
  offer->describe = Describe;
  s.offer = std::move(offer);
  s.keyboard = std::make_unique<platform::WatchKeyboard>(platform::GetKeyboard(), *s.offer);
  s.previousKeyboard = platform::SetKeyboard(s.keyboard.get());
  s.previousHook = platform::SetRefreshHook(OnRefresh);
  OpenRecord(directory);
}

void WatchEnd() {
  WatchState& s = State();
  if (!s.offer) return;
  s.offer->Service();  // the last screen, to whoever takes it at once
  // Put back what was there, unless someone installed their own since.
  platform::RefreshHook hook = platform::SetRefreshHook(s.previousHook);
  if (hook != OnRefresh) platform::SetRefreshHook(hook);
  platform::Keyboard* keyboard = platform::SetKeyboard(s.previousKeyboard);
  if (keyboard != s.keyboard.get()) platform::SetKeyboard(keyboard);
  s.offer->Close();
  s.offer.reset();
  CloseRecord();
  s.keyboard.reset();
  s.previousHook = nullptr;
  s.previousKeyboard = nullptr;
}

void WatchShowMessages() {
  WatchState& s = State();
  if (!s.offer || !s.offer->HasMessage()) return;
  DoorState& d = doorState;
  platform::TextScreen& screen = platform::Screen();
  const int x = screen.WhereX(), y = screen.WhereY();
  const std::uint8_t lineCount = d.lineCount;
  const std::int16_t foreground = d.currentForeground, background = d.currentBackground;
  while (s.offer->HasMessage()) {
    std::string text = platform::Utf8ToCp437(s.offer->TakeMessage());
    for (char& c : text) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7F || c == '`') c = ' ';
    }
    NodeLogNotice("The sysop's message to the caller: " + platform::Cp437StringToUtf8(text));
    text = " " + text;
    text.resize(kMessageWidth, ' ');
    DoorGotoXY(1, kMessageRow);
    DoorSetColours(14, 1);
    DoorWrite(text);
  }
  DoorSetColours(foreground, background);
  DoorGotoXY(static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
  d.lineCount = lineCount;
}

void WatchPlace(std::string_view place) {
  State().place = std::string(place);
  WriteRecord(false);
}

}  // namespace door
