// Where the local text screen is shown: the controlling terminal, or
// nowhere on a node that runs headless. The screen is drawn at the wait
// points and at a bounded rate during long output, never once per character.
// The screen itself is the model; a display is only a view of it, and one
// that cannot draw for a while (its terminal stopped reading) catches up
// later without holding anything up.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

class Display {
 public:
  virtual ~Display() = default;
  // Draws what changed on the text screen since the last refresh.
  virtual void Refresh() = 0;
  // Sounds the bell.
  virtual void Bell() {}
  // The display holds drawing its terminal has not taken yet (a terminal
  // that stopped reading): the next refresh tries again, even when the
  // screen did not change since.
  virtual bool Behind() const { return false; }
  // While Behind: a descriptor that becomes writable when the terminal
  // takes output again, for the waits; -1 when there is none.
  virtual int WriteWakeFd() const { return -1; }
};

// The display in use; nullptr when headless.
Display* GetDisplay();
Display* SetDisplay(Display* display);

// Draws the screen now, if it changed.
void RefreshDisplay();
// Draws the screen if it changed and the last refresh is long enough ago.
// Cheap enough to call for every character written; after a run of
// characters written at once, call it once with their number: the clock is
// looked at after the same number of characters either way.
void MaybeRefreshDisplay(std::size_t characters = 1);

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
