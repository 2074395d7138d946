#include "pc/cpu.h"

namespace pc {

namespace {
bool enabled = true;
bool delivering = false;
InterruptDeliverer deliverer = nullptr;
}  // namespace

bool InterruptsEnabled() {
  return enabled;
}

void DisableInterrupts() {
  enabled = false;
}

void EnableInterrupts() {
  enabled = true;
  DeliverInterrupts();
}

InterruptDeliverer SetInterruptDeliverer(InterruptDeliverer d) {
  InterruptDeliverer old = deliverer;
  deliverer = d;
  return old;
}

void DeliverInterrupts() {
  // An interrupt routine runs with the flag clear and is not re-entered.
  if (!enabled || delivering || deliverer == nullptr) return;
  delivering = true;
  enabled = false;
  deliverer();
  enabled = true;
  delivering = false;
}

}  // namespace pc
