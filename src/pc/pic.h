// The PC/AT's two cascaded 8259A programmable interrupt controllers.
//
// The master serves IRQ 0-7 at ports 20h (command) and 21h (mask), the
// slave IRQ 8-15 at A0h and A1h; the slave's output is the master's input
// IR2. Both are left as the BIOS programs them: edge triggered, fixed
// priority (IRQ 0 highest, then 1, then the slave's 8-15, then 3-7),
// vector base 08h on the master and 70h on the slave, normal end of
// interrupt. A request is latched on a rising edge of its line and
// withdrawn if the line falls before the processor takes it, as on the
// chip.
//
// Delivery is synchronous: DeliverPendingIrqs() takes the highest-priority
// request that is unmasked and not blocked by one in service, marks it in
// service and runs the routine its vector points at, until none is left.
// It is the routine pc::SetInterruptDeliverer installs, so it only
// runs while the interrupt flag is set and never re-enters itself.
#pragma once

#include <cstdint>

#include "pc/io_device.h"

namespace pc {

namespace pic {
// Ports.
constexpr std::uint16_t kMasterCommand = 0x20;  // ICW1, OCW2, OCW3; reads IRR or ISR
constexpr std::uint16_t kMasterData = 0x21;     // ICW2-4 during initialisation, then IMR
constexpr std::uint16_t kSlaveCommand = 0xA0;
constexpr std::uint16_t kSlaveData = 0xA1;

// Command port writes: bit 4 set is ICW1; otherwise bit 3 set is OCW3,
// clear is OCW2.
constexpr std::uint8_t kIcw1 = 0x10;          // start of the initialisation sequence
constexpr std::uint8_t kIcw1NeedIcw4 = 0x01;  // ICW4 follows
constexpr std::uint8_t kIcw1Single = 0x02;    // no cascade: ICW3 is skipped
constexpr std::uint8_t kIcw4AutoEoi = 0x02;   // ICW4: end of interrupt on acknowledge
constexpr std::uint8_t kOcw3 = 0x08;
constexpr std::uint8_t kOcw3ReadMask = 0x03;  // OCW3 bits choosing what the command port reads
constexpr std::uint8_t kOcw3ReadIrr = 0x02;
constexpr std::uint8_t kOcw3ReadIsr = 0x03;
constexpr std::uint8_t kOcw2CommandMask = 0xE0;  // OCW2 bits 7-5: the command
constexpr std::uint8_t kOcw2LevelMask = 0x07;    // OCW2 bits 2-0: the level of a specific command
constexpr std::uint8_t kEoi = 0x20;              // non-specific end of interrupt
constexpr std::uint8_t kSpecificEoi = 0x60;
constexpr std::uint8_t kRotateOnEoi = 0xA0;  // taken as a non-specific EOI (no rotation)
constexpr std::uint8_t kRotateOnSpecificEoi = 0xE0;

constexpr int kCascadeIrq = 2;  // the master's input the slave drives
constexpr std::uint8_t kMasterVectorBase = 0x08;
constexpr std::uint8_t kSlaveVectorBase = 0x70;
// The masks the BIOS leaves: the timer, keyboard and cascade open on the
// master, everything closed on the slave.
constexpr std::uint8_t kBiosMasterMask = 0xF8;
constexpr std::uint8_t kBiosSlaveMask = 0xFF;
}  // namespace pic

class InterruptControllers : public IoDevice {
 public:
  InterruptControllers();

  // The state the BIOS leaves (vector bases, masks, nothing pending or in
  // service, every line low).
  void Reset();

  std::uint8_t In(std::uint16_t port) override;
  void Out(std::uint16_t port, std::uint8_t value) override;

  // A device drives its interrupt line (irq 0..15) high or low. IRQ 2 on
  // the bus arrives as IRQ 9, as on the AT.
  void SetIrqLine(int irq, bool level) {
    const Input input = InputOf(irq);
    if (input.lines != nullptr) Drive(input, level);
  }
  // One request input as a device that drives it at every change of its
  // output finds it once (the chip's line levels and latch, and its bit):
  // a UART's interrupt output changes twice per transmit interrupt.
  struct Input {
    std::uint8_t* lines = nullptr;  // nullptr: no such IRQ
    std::uint8_t* latch = nullptr;
    std::uint8_t bit = 0;
  };
  Input InputOf(int irq) {
    auto line = static_cast<unsigned>(irq);
    if (line >= 2 * kChipLevels) return Input{};
    // On the AT the bus's IRQ 2 pin is wired to the slave's IRQ 9.
    if (line == pic::kCascadeIrq) line = kBusIrq2;
    Chip& c = chips_[line / kChipLevels];
    return Input{&c.lines, &c.irrLatch, static_cast<std::uint8_t>(1u << (line % kChipLevels))};
  }
  [[gnu::always_inline]] static void Drive(const Input& input, bool level) {
    if (level) {
      *input.latch |=
          static_cast<std::uint8_t>(input.bit & ~*input.lines);  // a rising edge is a request
      *input.lines |= input.bit;
    } else {
      // A request whose line falls before it is taken goes away.
      *input.lines = static_cast<std::uint8_t>(*input.lines & ~input.bit);
      *input.latch = static_cast<std::uint8_t>(*input.latch & ~input.bit);
    }
  }
  bool IrqLine(int irq) const;

  // Takes and runs the highest-priority deliverable interrupt; false when
  // none is deliverable. An interrupt whose vector holds none of the
  // program's routines is handled as the BIOS's default handler does: the
  // IRQ is masked and its end of interrupt sent.
  bool DeliverOne();
  // Some request is latched and not yet taken: DeliverOne may have work.
  bool AnyLatched() const { return (chips_[0].irrLatch | chips_[1].irrLatch) != 0; }
  // The vector the next DeliverOne would run, or -1.
  int NextVector() const;

  // Register views for tests (chip 0 master, 1 slave).
  std::uint8_t Imr(int chip) const { return chips_[chip].imr; }
  std::uint8_t Irr(int chip) const;
  std::uint8_t Isr(int chip) const { return chips_[chip].isr; }
  std::uint8_t VectorBase(int chip) const { return chips_[chip].vectorBase; }

 private:
  static constexpr int kChipLevels = 8;
  static constexpr int kBusIrq2 = 9;
  struct Chip {
    std::uint8_t imr = 0;
    std::uint8_t isr = 0;
    std::uint8_t irrLatch = 0;  // edges seen and not yet taken
    std::uint8_t lines = 0;     // input levels
    std::uint8_t vectorBase = 0;
    bool readIsr = false;
    bool autoEoi = false;
    int initStep = 0;  // 0 none; 2, 3, 4: the ICW expected next
    bool expectIcw3 = false;
    bool expectIcw4 = false;
  };
  // The chip's request inputs as the priority logic sees them (the
  // master's IR2 is the slave's output).
  std::uint8_t Requests(int chip) const;
  // The highest-priority level the chip would raise, or -1.
  int Highest(int chip) const;
  void WriteCommand(int chip, std::uint8_t value);
  void WriteData(int chip, std::uint8_t value);
  void EndOfInterrupt(int chip, int level);

  Chip chips_[2];
};

// The machine's controllers.
InterruptControllers& Pics();
// Attaches Pics() to ports 20h-21h and A0h-A1h, resets them and installs
// DeliverPendingIrqs as the interrupt deliverer.
void InstallInterruptControllers();
// Detaches them and removes the deliverer.
void RemoveInterruptControllers();
// Pics().SetIrqLine.
void SetIrqLine(int irq, bool level);
// Runs deliverable interrupts until none is left (bounded, so a routine
// that raises its own interrupt again cannot hang the program).
void DeliverPendingIrqs();

}  // namespace pc
