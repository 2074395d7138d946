// The processor's interrupt flag. Sections that must not be interrupted
// clear it; interrupts raised meanwhile stay pending and are delivered when
// the flag is set again (by the deliverer the serial model installs).
#pragma once

namespace pc {

// Runs pending interrupts; called when the flag is set again and at the
// wait points. nullptr for none.
using InterruptDeliverer = void (*)();
InterruptDeliverer SetInterruptDeliverer(InterruptDeliverer deliverer);

namespace cpu_detail {
// The flag and the deliverer, here so that the checks below, made at every
// port write and every end of a held section, cost no call. Only the
// functions of this header touch them.
inline bool enabled = true;
inline bool delivering = false;
inline InterruptDeliverer deliverer = nullptr;
// Runs the deliverer with the flag clear; the flag allowed it.
void RunDeliverer();
}  // namespace cpu_detail

inline bool InterruptsEnabled() {
  return cpu_detail::enabled;
}

// CLI: holds interrupts off.
inline void DisableInterrupts() {
  cpu_detail::enabled = false;
}

// Delivers pending interrupts now, if the flag allows it. An interrupt
// routine runs with the flag clear and is not re-entered.
[[gnu::always_inline]] inline void DeliverInterrupts() {
  if (cpu_detail::enabled && !cpu_detail::delivering && cpu_detail::deliverer != nullptr) {
    cpu_detail::RunDeliverer();
  }
}

// STI: lets interrupts in again, delivering what is pending.
inline void EnableInterrupts() {
  cpu_detail::enabled = true;
  DeliverInterrupts();
}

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
