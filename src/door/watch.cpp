#include "door/watch.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "comms/tick_timer.h"
#include "door/door_state.h"
#include "door/drop_file.h"
#include "door/local_screen.h"
#include "door/number_conversion.h"
#include "line/connection.h"
#include "pc/fossil_service.h"
#include "pc/serial_hardware.h"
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
};

WatchState& State() {
  static WatchState state;
  return state;
}

void OnRefresh() {
  WatchState& s = State();
  if (s.previousHook != nullptr) s.previousHook();
  if (!s.offer) return;
  const std::size_t before = s.offer->watcherCount();
  s.offer->Service();
  // The first watcher makes the status clock seen: the wait about to sleep
  // was timed for a door nobody watched, so it ends and is timed again.
  if (before == 0 && s.offer->watcherCount() > 0) platform::WakeNow();
}

// The connection of the caller's port, once the port is open.
line::Connection* CallerConnection() {
  const DoorState& d = doorState;
  if (d.localMode || d.doorPort == nullptr) return nullptr;
  if (d.driverKind == kFossilDriver) return pc::FossilLine(d.portIndex);
  pc::UartModel* uart = pc::SerialPort(d.portIndex + 1);
  return uart ? uart->Line() : nullptr;
}

std::map<std::string, std::string> Describe() {
  const DoorState& d = doorState;
  std::map<std::string, std::string> info;
  info["node"] = std::to_string(State().node);
  info["place"] = State().place;
  std::string caller = dropInfo.firstName.str();
  if (!dropInfo.lastName.empty()) caller += " " + dropInfo.lastName.str();
  info["caller"] = platform::Cp437StringToUtf8(caller);
  // The kit names its driver when the door starts; before that it is
  // still the record's initial "NONE".
  const bool started = d.driverName.view() != "NONE";
  info["driver"] = started ? d.driverName.str() : "";
  std::string line;
  if (started && d.localMode) {
    line = "local";
  } else if (started) {
    line = "COM" + std::to_string(d.portIndex + 1);
    if (line::Connection* c = CallerConnection()) line += ", " + c->Describe();
  }
  info["line"] = line;
  std::string left;
  if (started) {
    std::int32_t seconds = comms::TimerRemainingSeconds(d.timeLimitTimer);
    if (seconds < 0) seconds = 0;
    char text[24];
    std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(seconds / 60),
                  static_cast<int>(seconds % 60));
    left = text;
  }
  info["left"] = left;
  return info;
}

}  // namespace

std::string WatchSocketName(int node) {
  return "node-" + std::to_string(node) + ".sock";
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
  s.keyboard.reset();
  s.previousHook = nullptr;
  s.previousKeyboard = nullptr;
}

void WatchPlace(std::string_view place) {
  State().place = std::string(place);
}

}  // namespace door
