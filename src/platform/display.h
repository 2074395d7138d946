// Where the local text screen is shown: the controlling terminal, or
// nowhere on a node that runs headless. The screen is drawn at the wait
// points and at a bounded rate during long output, never once per character.
#pragma once

#include <cstdint>

namespace platform {

class Display {
 public:
  virtual ~Display() = default;
  // Draws what changed on the text screen since the last refresh.
  virtual void Refresh() = 0;
  // Sounds the bell.
  virtual void Bell() {}
};

// The display in use; nullptr when headless.
Display* GetDisplay();
Display* SetDisplay(Display* display);

// Draws the screen now, if it changed.
void RefreshDisplay();
// Draws the screen if it changed and the last refresh is long enough ago.
// Cheap enough to call for every character written.
void MaybeRefreshDisplay();

// Runs whenever the screen is drawn (at every wait, and at the refresh rate
// during long output), headless too: for what shows the screen besides
// the display, such as the watch socket. nullptr for none. Returns the
// hook it replaces.
using RefreshHook = void (*)();
RefreshHook SetRefreshHook(RefreshHook hook);

// A tone of the given pitch for ms milliseconds; on this platform the
// terminal's bell, and the wait.
void Tone(int hz, int ms);

}  // namespace platform
