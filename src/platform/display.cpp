/*
 * Draws the text screen on the installed display, at a limited rate during long output. Such
 * output goes through MaybeRefreshDisplay, which calls RefreshDisplay once enough characters and
 * time have passed. That runs the hook first, then draws if the version moved or the display is
 * behind.
 */
#include "platform/display.h"

#include "platform/clock.h"
#include "platform/text_screen.h"
#include "platform/wait.h"

namespace platform {

namespace {
Display* installed = nullptr;
std::uint64_t drawnVersion = ~0ULL;
std::int64_t lastRefreshMs = 0;
std::size_t charactersSinceCheck = 0;
RefreshHook refreshHook = nullptr;
// During long output the screen is drawn about 30 times a second.
constexpr std::int64_t kRefreshIntervalMs = 33;
constexpr std::size_t kCharactersBetweenClockReads = 64;
}  // namespace

Display* GetDisplay() {
  return installed;
}

Display* SetDisplay(Display* display) {
  Display* old = installed;
  installed = display;
  // Forgets the drawn version, so the new display is drawn even if the screen has not changed.
  drawnVersion = ~0ULL;
  return old;
}

RefreshHook SetRefreshHook(RefreshHook hook) {
  RefreshHook old = refreshHook;
  refreshHook = hook;
  return old;
}

void RefreshDisplay() {
  charactersSinceCheck = 0;  // counted afresh from each refresh
  if (refreshHook != nullptr) {
    refreshHook();
    // Stamped here too, so the rate limit also holds when headless.
    lastRefreshMs = GetClock().MonotonicMs();
  }
  if (installed == nullptr) return;
  // Read before drawing, so a change during Refresh is still drawn next time.
  std::uint64_t v = Screen().version();
  if (v == drawnVersion && !installed->Behind()) return;
  installed->Refresh();
  drawnVersion = v;
  lastRefreshMs = GetClock().MonotonicMs();
}

void MaybeRefreshDisplay(std::size_t characters) {
  if (installed == nullptr && refreshHook == nullptr) return;
  charactersSinceCheck += characters;
  if (charactersSinceCheck < kCharactersBetweenClockReads) return;
  charactersSinceCheck = 0;
  if (GetClock().MonotonicMs() - lastRefreshMs >= kRefreshIntervalMs) RefreshDisplay();
}

void Tone(int /*hz*/, int ms) {
  if (installed != nullptr) installed->Bell();
  Delay(ms);
}

}  // namespace platform
