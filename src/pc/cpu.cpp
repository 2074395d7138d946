/*
 * Swaps the interrupt deliverer and runs it with the flag clear.
 */
#include "pc/cpu.h"

namespace pc {

InterruptDeliverer SetInterruptDeliverer(InterruptDeliverer d) {
  InterruptDeliverer old = cpu_detail::deliverer;
  cpu_detail::deliverer = d;
  return old;
}

namespace cpu_detail {

void RunDeliverer() {
  // Blocks nesting even if the deliverer itself calls EnableInterrupts.
  delivering = true;
  enabled = false;
  deliverer();
  enabled = true;
  delivering = false;
}

}  // namespace cpu_detail

}  // namespace pc
