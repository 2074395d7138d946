// The processor's interrupt flag. Sections that must not be interrupted
// clear it; interrupts raised meanwhile stay pending and are delivered when
// the flag is set again (by the deliverer the serial model installs).
#pragma once

namespace pc {

bool InterruptsEnabled();
// CLI: holds interrupts off.
void DisableInterrupts();
// STI: lets interrupts in again, delivering what is pending.
void EnableInterrupts();

// Runs pending interrupts; called when the flag is set again and at the
// wait points. nullptr for none.
using InterruptDeliverer = void (*)();
InterruptDeliverer SetInterruptDeliverer(InterruptDeliverer deliverer);
// Delivers pending interrupts now, if the flag allows it.
void DeliverInterrupts();

// Holds interrupts off for a scope and restores the flag as it was.
class HoldInterrupts {
 public:
  HoldInterrupts() : wasEnabled_(InterruptsEnabled()) { DisableInterrupts(); }
  ~HoldInterrupts() {
    if (wasEnabled_) EnableInterrupts();
  }
  HoldInterrupts(const HoldInterrupts&) = delete;
  HoldInterrupts& operator=(const HoldInterrupts&) = delete;

 private:
  bool wasEnabled_;
};

}  // namespace pc
