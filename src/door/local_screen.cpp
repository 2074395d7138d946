/*
 * Puts text on the one shared screen object and then offers the display a refresh; only
 * LocalWriteLn also feeds the hook.
 */
#include "door/local_screen.h"

#include "platform/display.h"
#include "platform/text_screen.h"

namespace door {

LocalMessageHook localMessageHook = nullptr;

LocalMessageHook SetLocalMessageHook(LocalMessageHook hook) {
  LocalMessageHook old = localMessageHook;
  localMessageHook = hook;
  return old;
}

void LocalWrite(std::string_view text) {
  platform::Screen().Write(text);
  platform::MaybeRefreshDisplay();
}

void LocalWriteLn(std::string_view text) {
  platform::TextScreen& screen = platform::Screen();
  screen.Write(text);
  screen.Write("\r\n");
  platform::MaybeRefreshDisplay();
  // The hook runs after the screen has the line; one that always calls LocalWriteLn would recurse
  // without end.
  if (localMessageHook != nullptr) localMessageHook(text);
}

}  // namespace door
