/*
 * Holds the state shared across the kit, and its reset.
 */
#include "door/door_state.h"

namespace door {

DoorState doorState;

void ResetDoorState() {
  // Default member initialisers supply the values, so new fields reset too.
  doorState = DoorState{};
}

}  // namespace door
