#include "pc/pic.h"

#include <gtest/gtest.h>

#include <vector>

#include "pc/cpu.h"
#include "pc/interrupt_vectors.h"
#include "pc/port_io.h"

namespace pc {
namespace {

// What the test routines saw, in order: the vector each one serves.
std::vector<int> taken;
bool sendEoi = true;

template <int kVector>
void Routine() {
  taken.push_back(kVector);
  if (!sendEoi) return;
  if (kVector >= pic::kSlaveVectorBase) PortOut(pic::kSlaveCommand, pic::kEoi);
  PortOut(pic::kMasterCommand, pic::kEoi);
}

template <int kVector>
void Install() {
  SetInterruptVector(kVector, AddressOf(&Routine<kVector>));
}

class PicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    taken.clear();
    sendEoi = true;
    ResetInterruptVectors();
    InstallInterruptControllers();
    EnableInterrupts();
    // Everything open, so each test closes what it needs closed.
    PortOut(pic::kMasterData, 0x00);
    PortOut(pic::kSlaveData, 0x00);
  }
  void TearDown() override {
    RemoveInterruptControllers();
    ResetInterruptVectors();
    EnableInterrupts();
  }
  InterruptControllers& p = Pics();
};

TEST(PicReset, TheBiosLeavesStandardBasesAndMasks) {
  InstallInterruptControllers();
  EXPECT_EQ(PortIn(pic::kMasterData), 0xF8);
  EXPECT_EQ(PortIn(pic::kSlaveData), 0xFF);
  EXPECT_EQ(Pics().VectorBase(0), 0x08);
  EXPECT_EQ(Pics().VectorBase(1), 0x70);
  EXPECT_EQ(PortIn(pic::kMasterCommand), 0x00);  // IRR: nothing requested
  RemoveInterruptControllers();
  EXPECT_EQ(PortIn(pic::kMasterData), 0xFF);  // nothing decodes the port any more
}

TEST_F(PicTest, StandardVectorsForEveryIrq) {
  // IRQ n goes to n + 8 below 8 and to n + 68h above.
  Install<0x0B>();
  Install<0x0C>();
  Install<0x72>();
  Install<0x77>();
  for (int irq : {3, 4, 10, 15}) {
    p.SetIrqLine(irq, true);
    p.SetIrqLine(irq, false);
  }
  EXPECT_EQ(taken, (std::vector<int>{}));  // a pulse too short to be taken leaves nothing
  for (int irq : {3, 4, 10, 15}) {
    p.SetIrqLine(irq, true);
    DeliverInterrupts();
    p.SetIrqLine(irq, false);
  }
  EXPECT_EQ(taken, (std::vector<int>{0x0B, 0x0C, 0x72, 0x77}));
}

TEST_F(PicTest, AMaskedRequestWaitsUntilItsMaskOpens) {
  Install<0x0C>();
  PortOut(pic::kMasterData, 0x10);
  p.SetIrqLine(4, true);
  DeliverInterrupts();
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(PortIn(pic::kMasterCommand) & 0x10, 0x10);  // requested, held by the mask
  PortOut(pic::kMasterData, 0x00);                      // the write itself delivers it
  EXPECT_EQ(taken, (std::vector<int>{0x0C}));
  EXPECT_EQ(PortIn(pic::kMasterCommand), 0x00);
}

TEST_F(PicTest, PriorityAndInServiceBlocking) {
  Install<0x0B>();
  Install<0x0C>();
  Install<0x0D>();
  Install<0x72>();
  // Raised together they are taken in priority order: the slave's IRQ 10
  // first (the slave sits at IR2), then 3, 4, 5.
  DisableInterrupts();
  p.SetIrqLine(5, true);
  p.SetIrqLine(4, true);
  p.SetIrqLine(3, true);
  p.SetIrqLine(10, true);
  EXPECT_TRUE(taken.empty());
  EnableInterrupts();
  EXPECT_EQ(taken, (std::vector<int>{0x72, 0x0B, 0x0C, 0x0D}));

  // Without an EOI, IRQ 4 in service blocks 4 and 5 but not 3.
  for (int irq : {3, 4, 5}) p.SetIrqLine(irq, false);
  taken.clear();
  sendEoi = false;
  p.SetIrqLine(4, true);
  DeliverInterrupts();
  EXPECT_EQ(p.Isr(0), 0x10);
  p.SetIrqLine(5, true);
  DeliverInterrupts();
  EXPECT_EQ(taken, (std::vector<int>{0x0C}));
  p.SetIrqLine(3, true);
  DeliverInterrupts();
  EXPECT_EQ(taken, (std::vector<int>{0x0C, 0x0B}));
  EXPECT_EQ(p.Isr(0), 0x18);
  // A non-specific EOI ends the highest in service (3); 5 stays blocked by
  // 4 until the next.
  sendEoi = true;
  PortOut(pic::kMasterCommand, pic::kEoi);
  EXPECT_EQ(p.Isr(0), 0x10);
  EXPECT_EQ(taken.size(), 2u);
  PortOut(pic::kMasterCommand, pic::kEoi);
  EXPECT_EQ(taken, (std::vector<int>{0x0C, 0x0B, 0x0D}));
  EXPECT_EQ(p.Isr(0), 0x00);
}

TEST_F(PicTest, EdgeTriggeredRequests) {
  Install<0x0C>();
  p.SetIrqLine(4, true);
  DeliverInterrupts();
  EXPECT_EQ(taken.size(), 1u);
  // The line stays high after the EOI: no new edge, no new interrupt.
  DeliverInterrupts();
  EXPECT_EQ(taken.size(), 1u);
  // Low and high again (a UART's IER toggle) is a new request.
  p.SetIrqLine(4, false);
  p.SetIrqLine(4, true);
  DeliverInterrupts();
  EXPECT_EQ(taken.size(), 2u);
  // A request withdrawn before it is taken is gone.
  p.SetIrqLine(4, false);
  DisableInterrupts();
  p.SetIrqLine(4, true);
  p.SetIrqLine(4, false);
  EnableInterrupts();
  EXPECT_EQ(taken.size(), 2u);
}

TEST_F(PicTest, CascadeNeedsBothMasksOpenAndBothEois) {
  Install<0x72>();
  PortOut(pic::kMasterData, 0x04);  // IR2 closed
  p.SetIrqLine(10, true);
  DeliverInterrupts();
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(PortIn(pic::kSlaveCommand), 0x04);  // the slave has it requested
  PortOut(pic::kMasterData, 0x00);
  EXPECT_EQ(taken, (std::vector<int>{0x72}));

  // A routine that ends the interrupt only at the master leaves the slave
  // in service: the next IRQ 10 does not come through.
  sendEoi = false;
  p.SetIrqLine(10, false);
  p.SetIrqLine(10, true);
  DeliverInterrupts();
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(p.Isr(0), 0x04);
  EXPECT_EQ(p.Isr(1), 0x04);
  PortOut(pic::kMasterCommand, pic::kEoi);
  p.SetIrqLine(10, false);
  p.SetIrqLine(10, true);
  DeliverInterrupts();
  EXPECT_EQ(taken.size(), 2u);
  PortOut(pic::kSlaveCommand, pic::kEoi);
  EXPECT_EQ(taken.size(), 3u);
}

TEST_F(PicTest, HeldOffSectionsDeliverWhenInterruptsComeBack) {
  Install<0x0C>();
  {
    HoldInterrupts hold;
    p.SetIrqLine(4, true);
    PortOut(pic::kMasterData, 0x00);  // a write inside the section delivers nothing
    DeliverInterrupts();
    EXPECT_TRUE(taken.empty());
    {
      HoldInterrupts nested;  // an inner section leaves the flag clear
    }
    EXPECT_FALSE(InterruptsEnabled());
    EXPECT_TRUE(taken.empty());
  }
  EXPECT_EQ(taken, (std::vector<int>{0x0C}));
}

TEST_F(PicTest, AnUnclaimedInterruptIsMaskedAndEndedAsTheBiosDoes) {
  p.SetIrqLine(5, true);
  DeliverInterrupts();
  EXPECT_EQ(p.Imr(0), 0x20);
  EXPECT_EQ(p.Isr(0), 0x00);
  p.SetIrqLine(11, true);
  DeliverInterrupts();
  EXPECT_EQ(p.Imr(1), 0x08);
  EXPECT_EQ(p.Isr(1), 0x00);
  EXPECT_EQ(p.Isr(0), 0x00);
}

TEST_F(PicTest, CommandRegisterReadsAndSpecificEoi) {
  sendEoi = false;
  Install<0x0B>();
  Install<0x0C>();
  p.SetIrqLine(3, true);
  p.SetIrqLine(4, true);
  DeliverInterrupts();  // 3 taken; 4 waits behind it
  PortOut(pic::kMasterCommand, pic::kOcw3 | pic::kOcw3ReadIsr);
  EXPECT_EQ(PortIn(pic::kMasterCommand), 0x08);
  PortOut(pic::kMasterCommand, pic::kOcw3 | pic::kOcw3ReadIrr);
  EXPECT_EQ(PortIn(pic::kMasterCommand), 0x10);
  PortOut(pic::kMasterCommand, pic::kSpecificEoi | 3);
  EXPECT_EQ(taken, (std::vector<int>{0x0B, 0x0C}));
  EXPECT_EQ(p.Isr(0), 0x10);
}

TEST_F(PicTest, ReinitialisationMovesTheVectorBase) {
  Install<0x54>();
  PortOut(pic::kMasterData, 0xFF);
  PortOut(pic::kMasterCommand, 0x11);  // ICW1: cascade, ICW4 follows
  PortOut(pic::kMasterData, 0x50);     // ICW2
  PortOut(pic::kMasterData, 0x04);     // ICW3
  PortOut(pic::kMasterData, 0x01);     // ICW4: 8086 mode
  EXPECT_EQ(p.VectorBase(0), 0x50);
  EXPECT_EQ(PortIn(pic::kMasterData), 0x00);  // ICW1 clears the mask
  p.SetIrqLine(4, true);
  DeliverInterrupts();
  EXPECT_EQ(taken, (std::vector<int>{0x54}));
}

TEST_F(PicTest, BusIrq2ArrivesAsIrq9) {
  Install<0x71>();
  p.SetIrqLine(2, true);
  DeliverInterrupts();
  EXPECT_EQ(taken, (std::vector<int>{0x71}));
}

TEST(InterruptVectors, AddressesAreStableAndVectorsResettable) {
  ResetInterruptVectors();
  CodeAddress bios = GetInterruptVector(0x0C);
  EXPECT_NE(bios, 0u);
  EXPECT_NE(bios, GetInterruptVector(0x0B));
  EXPECT_EQ(RoutineAt(bios), nullptr);
  EXPECT_FALSE(CallInterruptVector(0x0C));

  CodeAddress a = AddressOf(&Routine<1>);
  EXPECT_NE(a, 0u);
  EXPECT_EQ(AddressOf(&Routine<1>), a);
  EXPECT_NE(AddressOf(&Routine<2>), a);
  EXPECT_EQ(RoutineAt(a), &Routine<1>);
  EXPECT_EQ(RoutineAt(a + 1), nullptr);
  EXPECT_EQ(AddressOf(nullptr), 0u);

  taken.clear();
  sendEoi = false;
  SetInterruptVector(0x0C, a);
  EXPECT_TRUE(CallInterruptVector(0x0C));
  EXPECT_EQ(taken, (std::vector<int>{1}));
  ResetInterruptVectors();
  EXPECT_EQ(GetInterruptVector(0x0C), bios);
}

TEST(PortIo, EmptyAddressesAndTakeOver) {
  struct Latch : IoDevice {
    std::uint8_t value = 0;
    std::uint8_t In(std::uint16_t) override { return value; }
    void Out(std::uint16_t, std::uint8_t v) override { value = v; }
  } a, b;
  EXPECT_EQ(PortIn(0x300), 0xFF);
  PortOut(0x300, 1);  // goes nowhere
  AttachIoDevice(0x300, 0x301, &a);
  PortOut(0x301, 7);
  EXPECT_EQ(PortIn(0x300), 7);
  AttachIoDevice(0x301, 0x301, &b);
  PortOut(0x301, 9);
  EXPECT_EQ(a.value, 7);
  EXPECT_EQ(PortIn(0x301), 9);
  DetachIoDevice(&a);
  EXPECT_EQ(PortIn(0x300), 0xFF);
  EXPECT_EQ(PortIn(0x301), 9);
  DetachIoDevice(&b);
  EXPECT_EQ(PortIn(0x301), 0xFF);

  // A detach finds every address the device holds, however far apart,
  // the first and the last of the table included.
  a.value = 5;
  AttachIoDevice(0x0000, 0x0000, &a);
  AttachIoDevice(0x2F8, 0x2FF, &a);
  AttachIoDevice(0xFFFF, 0xFFFF, &a);
  EXPECT_EQ(PortIn(0x0000), 5);
  EXPECT_EQ(PortIn(0xFFFF), 5);
  DetachIoDevice(&a);
  for (int port : {0x0000, 0x2F8, 0x2FF, 0xFFFF}) {
    EXPECT_EQ(PortIn(static_cast<std::uint16_t>(port)), 0xFF) << port;
  }
}

}  // namespace
}  // namespace pc
