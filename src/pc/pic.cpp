#include "pc/pic.h"

#include <bit>

#include "pc/cpu.h"
#include "pc/interrupt_vectors.h"

namespace pc {

namespace {
constexpr int kMaster = 0;
constexpr int kSlave = 1;
// Enough for any real burst of interrupts in one delivery; a routine that
// keeps raising its own interrupt gets the rest at the next delivery point.
constexpr int kMaxDeliveries = 1000;

constexpr std::uint8_t Bit(int level) {
  return static_cast<std::uint8_t>(1u << level);
}
}  // namespace

InterruptControllers::InterruptControllers() {
  Reset();
}

void InterruptControllers::Reset() {
  chips_[kMaster] = Chip{};
  chips_[kSlave] = Chip{};
  chips_[kMaster].vectorBase = pic::kMasterVectorBase;
  chips_[kSlave].vectorBase = pic::kSlaveVectorBase;
  chips_[kMaster].imr = pic::kBiosMasterMask;
  chips_[kSlave].imr = pic::kBiosSlaveMask;
}

std::uint8_t InterruptControllers::Requests(int chip) const {
  std::uint8_t r = chips_[chip].irrLatch;
  if (chip == kMaster) {
    r = static_cast<std::uint8_t>(r & ~Bit(pic::kCascadeIrq));
    if (Highest(kSlave) >= 0) r |= Bit(pic::kCascadeIrq);
  }
  return r;
}

std::uint8_t InterruptControllers::Irr(int chip) const {
  return Requests(chip);
}

int InterruptControllers::Highest(int chip) const {
  const Chip& c = chips_[chip];
  const unsigned requests = static_cast<std::uint8_t>(Requests(chip) & ~c.imr);
  // Fixed priority, level 0 first: a level in service blocks itself and
  // every level below it. So the first level either asking or in service
  // decides.
  const unsigned either = requests | c.isr;
  if (either == 0) return -1;
  const int level = std::countr_zero(either);
  return (c.isr & Bit(level)) != 0 ? -1 : level;
}

bool InterruptControllers::IrqLine(int irq) const {
  if (irq < 0 || irq >= 2 * kChipLevels) return false;
  if (irq == pic::kCascadeIrq) irq = kBusIrq2;
  return (chips_[irq < kChipLevels ? kMaster : kSlave].lines & Bit(irq % kChipLevels)) != 0;
}

int InterruptControllers::NextVector() const {
  int m = Highest(kMaster);
  if (m < 0) return -1;
  if (m == pic::kCascadeIrq) return chips_[kSlave].vectorBase + Highest(kSlave);
  return chips_[kMaster].vectorBase + m;
}

bool InterruptControllers::DeliverOne() {
  // Nothing latched on either chip: nothing to deliver, whatever the masks
  // and levels in service (this runs at every delivery point).
  if ((chips_[kMaster].irrLatch | chips_[kSlave].irrLatch) == 0) return false;
  int m = Highest(kMaster);
  if (m < 0) return false;
  int irq = m;
  std::uint8_t vector = static_cast<std::uint8_t>(chips_[kMaster].vectorBase + m);
  if (m == pic::kCascadeIrq) {
    int s = Highest(kSlave);  // present: it is what raised IR2
    Chip& slave = chips_[kSlave];
    slave.irrLatch = static_cast<std::uint8_t>(slave.irrLatch & ~Bit(s));
    if (!slave.autoEoi) slave.isr |= Bit(s);
    irq = kChipLevels + s;
    vector = static_cast<std::uint8_t>(slave.vectorBase + s);
  }
  Chip& master = chips_[kMaster];
  master.irrLatch = static_cast<std::uint8_t>(master.irrLatch & ~Bit(m));
  if (!master.autoEoi) master.isr |= Bit(m);

  if (!CallInterruptVector(vector)) {
    // The BIOS's handler for an interrupt nobody claimed: mask the IRQ
    // and end the interrupt, so it cannot come back.
    if (irq >= kChipLevels) {
      chips_[kSlave].imr |= Bit(irq - kChipLevels);
      EndOfInterrupt(kSlave, irq - kChipLevels);
    } else {
      master.imr |= Bit(irq);
    }
    EndOfInterrupt(kMaster, m);
  }
  return true;
}

void InterruptControllers::EndOfInterrupt(int chip, int level) {
  Chip& c = chips_[chip];
  if (level < 0) {
    // Non-specific: the highest-priority level in service.
    for (int l = 0; l < kChipLevels; ++l) {
      if (c.isr & Bit(l)) {
        level = l;
        break;
      }
    }
    if (level < 0) return;
  }
  c.isr = static_cast<std::uint8_t>(c.isr & ~Bit(level));
}

void InterruptControllers::WriteCommand(int chip, std::uint8_t value) {
  Chip& c = chips_[chip];
  if (value & pic::kIcw1) {
    // ICW1: the chip forgets its state and expects ICW2 (and 3, 4).
    c.imr = 0;
    c.isr = 0;
    c.irrLatch = 0;
    c.readIsr = false;
    c.autoEoi = false;
    c.expectIcw3 = (value & pic::kIcw1Single) == 0;
    c.expectIcw4 = (value & pic::kIcw1NeedIcw4) != 0;
    c.initStep = 2;
    return;
  }
  if (value & pic::kOcw3) {
    switch (value & pic::kOcw3ReadMask) {
      case pic::kOcw3ReadIrr: c.readIsr = false; break;
      case pic::kOcw3ReadIsr: c.readIsr = true; break;
      default: break;  // no change of the register read
    }
    return;
  }
  // OCW2.
  switch (value & pic::kOcw2CommandMask) {
    case pic::kEoi:
    case pic::kRotateOnEoi: EndOfInterrupt(chip, -1); break;
    case pic::kSpecificEoi:
    case pic::kRotateOnSpecificEoi: EndOfInterrupt(chip, value & pic::kOcw2LevelMask); break;
    default: break;  // priority rotation and no-operation: fixed priority stays
  }
}

void InterruptControllers::WriteData(int chip, std::uint8_t value) {
  Chip& c = chips_[chip];
  switch (c.initStep) {
    case 2:  // ICW2: vector base
      c.vectorBase = static_cast<std::uint8_t>(value & 0xF8);
      c.initStep = c.expectIcw3 ? 3 : (c.expectIcw4 ? 4 : 0);
      break;
    case 3:  // ICW3: the cascade wiring, fixed on a PC
      c.initStep = c.expectIcw4 ? 4 : 0;
      break;
    case 4:  // ICW4
      c.autoEoi = (value & pic::kIcw4AutoEoi) != 0;
      c.initStep = 0;
      break;
    default:  // OCW1: the mask
      c.imr = value;
      break;
  }
}

std::uint8_t InterruptControllers::In(std::uint16_t port) {
  switch (port) {
    case pic::kMasterCommand: return chips_[kMaster].readIsr ? Isr(kMaster) : Irr(kMaster);
    case pic::kMasterData: return chips_[kMaster].imr;
    case pic::kSlaveCommand: return chips_[kSlave].readIsr ? Isr(kSlave) : Irr(kSlave);
    case pic::kSlaveData: return chips_[kSlave].imr;
    default: return 0xFF;
  }
}

void InterruptControllers::Out(std::uint16_t port, std::uint8_t value) {
  switch (port) {
    case pic::kMasterCommand: WriteCommand(kMaster, value); break;
    case pic::kMasterData: WriteData(kMaster, value); break;
    case pic::kSlaveCommand: WriteCommand(kSlave, value); break;
    case pic::kSlaveData: WriteData(kSlave, value); break;
    default: break;
  }
}

InterruptControllers& Pics() {
  static InterruptControllers controllers;
  return controllers;
}

void InstallInterruptControllers() {
  InterruptControllers& p = Pics();
  p.Reset();
  AttachIoDevice(pic::kMasterCommand, pic::kMasterData, &p);
  AttachIoDevice(pic::kSlaveCommand, pic::kSlaveData, &p);
  SetInterruptDeliverer(DeliverPendingIrqs);
}

void RemoveInterruptControllers() {
  DetachIoDevice(&Pics());
  Pics().Reset();
  SetInterruptDeliverer(nullptr);
}

void SetIrqLine(int irq, bool level) {
  Pics().SetIrqLine(irq, level);
}

void DeliverPendingIrqs() {
  for (int i = 0; i < kMaxDeliveries; ++i) {
    if (!Pics().DeliverOne()) break;
  }
}

}  // namespace pc
