/*
 * Holds a borrowed pointer to the installed keyboard, which must stay alive until another replaces
 * it.
 */
#include "platform/keyboard.h"

namespace platform {

namespace {
NoKeyboard noKeyboard;
Keyboard* installed = nullptr;
}  // namespace

Keyboard& GetKeyboard() {
  return installed ? *installed : noKeyboard;
}

Keyboard* SetKeyboard(Keyboard* keyboard) {
  Keyboard* old = installed;
  installed = keyboard;
  return old;
}

}  // namespace platform
