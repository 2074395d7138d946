// The UART driver's set-up half on the PC serial model: type detection,
// addresses, open and close, line settings, the interrupt controllers.
#include "comms/uart_driver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "comms/uart_registers.h"
#include "uart_test_fixture.h"

namespace comms {
namespace {

using pc::UartType;
using testing::RegisterSpy;
using testing::UartFixture;
using namespace uart_reg;
using Access = RegisterSpy::Access;

constexpr std::uint16_t COM1 = 0x3F8;
constexpr std::uint16_t NOTHING_THERE = 0x3220;  // no device decodes it on the bench
// The first interrupt controller's lines begin at vector 0x08, so IRQ 4 arrives at 0x08 + 4 =
// 0x0C. In its mask register the same line is bit 4, 0x10, and a set bit there means the line is
// closed.
constexpr std::uint8_t COM1_VECTOR = 0x0C;
constexpr std::uint8_t IRQ4_BIT = 0x10;

// Tests that work on the bench's COM1 through the inherited `port`. Program sets the registers
// behind the driver's back, and ExpectNothingTaken serves both failed opens and completed closes.
class UartDriverTest : public UartFixture {
 protected:
  // Programs the UART as another program would have left it.
  void Program(std::uint16_t divisor, std::uint8_t lcr, std::uint8_t mcr, std::uint8_t ier = 0) {
    // The divisor latch shares its two addresses with the data register and IER, and DLAB chooses
    // between them. The latch is opened first, and the plain LCR write closes it again. Without
    // that second write the IER value at the end would land in the divisor's high byte.
    pc::PortOut(COM1 + LCR, static_cast<std::uint8_t>(lcr | LCR_DLAB));
    pc::PortOut(COM1 + DLL, static_cast<std::uint8_t>(divisor & 0xFF));
    pc::PortOut(COM1 + DLM, static_cast<std::uint8_t>(divisor >> 8));
    pc::PortOut(COM1 + LCR, lcr);
    pc::PortOut(COM1 + MCR, mcr);
    pc::PortOut(COM1 + IER, ier);
  }

  // Nothing of a failed open is left behind.
  void ExpectNothingTaken() {
    // The caller's variable must be null as well, so a test that releases the port by another path
    // has to clear it first. Both slot tables are counted from 1, and entry 0 is not looked at.
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(alloc_test::LiveBlocks(), 0);
    for (int slot = 1; slot <= PORT_REGISTRY_SLOTS; ++slot) EXPECT_EQ(PortRegistry[slot], nullptr);
    for (int slot = 1; slot <= UART_ISR_SLOTS; ++slot) EXPECT_FALSE(IsrSlotUsed[slot]);
  }
};

// --- Type detection -------------------------------------------------------------

struct TypeCase {
  UartType type;
  std::uint8_t code;
};

class UartTypeTest : public UartFixture, public ::testing::WithParamInterface<TypeCase> {
 protected:
  // The parameter goes to the base constructor, so the modelled UART is already of the wanted kind
  // when the test body starts.
  UartTypeTest() : UartFixture(GetParam().type) {}
};

TEST_P(UartTypeTest, DetectsTheKindAndServesItsInterrupts) {
  EXPECT_EQ(UartDetect(COM1, true), GetParam().code);
  Open();
  EXPECT_EQ(port->skipIerToggle, GetParam().code == UART_8250B);

  // A received byte goes through the interrupt routine on every kind; only
  // the 8250B's routine leaves IER alone on the way out.
  RegisterSpy spy(Uart());
  // The spy is created after Open, so its log holds only what serving this one byte writes. On
  // most kinds that is IER set to 0x00 and then back to IER_IDLE; on the 8250B the expected list
  // stays empty.
  CallerSends("k");
  EXPECT_EQ(ReadAll(), "k");
  std::vector<std::uint8_t> expectedIer;
  if (GetParam().code != UART_8250B) expectedIer = {0x00, IER_IDLE};
  EXPECT_EQ(spy.Writes(IER), expectedIer);
}

// googletest puts this text into the test's name and accepts only ASCII letters, digits and
// underscores there. Each parameter must also give a different name.
std::string TypeName(const ::testing::TestParamInfo<TypeCase>& param) {
  return std::string("Uart") + pc::UartTypeName(param.param.type);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, UartTypeTest,
                         ::testing::Values(TypeCase{UartType::k8250B, UART_8250B},
                                           TypeCase{UartType::k16450, UART_16450},
                                           TypeCase{UartType::k16550, UART_16550},
                                           TypeCase{UartType::k16550A, UART_16550A}),
                         TypeName);

TEST_F(UartDriverTest, NoUartAnswersWhereNothingDecodes) {
  EXPECT_FALSE(UartPresent(NOTHING_THERE));
  EXPECT_EQ(UartDetect(NOTHING_THERE, true), UART_NONE);
}

// Detection is run once with the FIFO off and once with it on. One starting state alone would not
// show a probe that ends by forcing the FIFO to a fixed state.
TEST_F(UartDriverTest, DetectionLeavesTheFifoAsItFoundIt) {
  EXPECT_EQ(UartDetect(COM1, false), UART_16550A);
  EXPECT_FALSE(Uart().FifoEnabled());
  UartSetFifo(COM1, true, 14);
  EXPECT_EQ(UartDetect(COM1, false), UART_16550A);
  EXPECT_TRUE(Uart().FifoEnabled());
}

// The requested level is rounded down to a trigger the chip has: 1, 4, 8 or 14 bytes, coded in the
// top two bits of FCR. Level 13 gives 8, so 0x80 | 0x01 = 0x81. Levels below 4 give 1, and 255
// gives 14. When the FIFO is turned off the level is ignored.
TEST_F(UartDriverTest, FifoTriggerLevels) {
  struct Case {
    bool enable;
    std::uint8_t level;
    std::uint8_t fcr;
  };
  const Case cases[] = {{true, 0, 0x01},  {true, 3, 0x01},   {true, 4, 0x41},
                        {true, 7, 0x41},  {true, 8, 0x81},   {true, 13, 0x81},
                        {true, 14, 0xC1}, {true, 255, 0xC1}, {false, 8, 0x00}};
  for (const Case& c : cases) {
    RegisterSpy spy(Uart());
    UartSetFifo(COM1, c.enable, c.level);
    // Two writes are expected in each case, including the one that turns the FIFO off: the plain
    // enable value first, then the final value.
    EXPECT_EQ(spy.Writes(FCR), (std::vector<std::uint8_t>{FCR_ENABLE, c.fcr}))
        << "level " << int(c.level);
  }
}

// --- Machine and addresses -------------------------------------------------------

TEST_F(UartDriverTest, Ps2MachineFromModelByteAndConfigurationTable) {
  // The BIOS model byte and the configuration table must both point to a PS/2. An XT's byte 0xFE
  // gives false although the table says 0xF8, and 0xF8 without a table gives false too. For model
  // 0xFC the submodel decides, with 0x03 still an AT and 0x04 a PS/2.
  struct Case {
    std::uint8_t modelByte;
    bool tablePresent;
    std::uint8_t model;
    std::uint8_t submodel;
    bool ps2;
  };
  const Case cases[] = {
      {0xFC, true, 0xFC, 0x01, false},   // AT
      {0xFC, true, 0xFC, 0x03, false},   // AT, last AT submodel
      {0xFC, true, 0xFC, 0x04, true},    // PS/2 model 50
      {0xF8, true, 0xF8, 0x00, true},    // PS/2 model 80
      {0xF8, true, 0xF8, 0x80, false},   // submodel bit 7: no Micro Channel
      {0xF8, false, 0xF8, 0x00, false},  // no configuration table
      {0xFE, true, 0xF8, 0x00, false},   // model byte of an XT
      {0xFC, true, 0xFD, 0x00, false},   // table model above FCh
  };
  for (const Case& c : cases) {
    // Each case sets all four fields, so nothing carries over from the row before.
    pc::DosServices& bios = pc::Services();
    bios.biosModelByte = c.modelByte;
    bios.systemConfigPresent = c.tablePresent;
    bios.systemConfigModel = c.model;
    bios.systemConfigSubmodel = c.submodel;
    EXPECT_EQ(IsPs2Machine(), c.ps2)
        << std::hex << int(c.modelByte) << " " << int(c.model) << " " << int(c.submodel);
  }
}

TEST_F(UartDriverTest, Com3AndCom4FollowTheAddressMode) {
  // Each address is written as base, IRQ and vector, with the vector always 8 above the IRQ.
  const PortAddress at2{0x3E8, 4, 0x0C}, at3{0x2E8, 3, 0x0B};
  const PortAddress ps2_2{0x3220, 3, 0x0B}, ps2_3{0x3228, 3, 0x0B};
  struct Case {
    std::uint8_t mode;
    bool ps2Machine;
    std::int8_t opened;  // the first of the two opened, either sets both
    PortAddress index2, index3;
  };
  const Case cases[] = {
      {COM_ADDRESS_AUTO, false, 2, at2, at3},    {COM_ADDRESS_AUTO, true, 2, ps2_2, ps2_3},
      {COM_ADDRESS_PS2, false, 2, ps2_2, ps2_3}, {COM_ADDRESS_AT, true, 2, at2, at3},
      {COM_ADDRESS_AUTO, false, 3, at2, at3},    {COM_ADDRESS_AUTO, true, 3, ps2_2, ps2_3},
      {COM_ADDRESS_PS2, false, 3, ps2_2, ps2_3}, {COM_ADDRESS_AT, true, 3, at2, at3},
  };
  for (const Case& c : cases) {
    // The driver reset comes before the mode is set, so the case's mode is what the open sees.
    // Resetting the services takes away the PS/2 submodel of an earlier row, which would otherwise
    // turn the later AT rows into PS/2 ones.
    ResetUartDriver();
    ComAddressMode = c.mode;
    pc::ResetServices();
    if (c.ps2Machine) pc::Services().systemConfigSubmodel = 0x04;
    PortOpen(port, c.opened, 100, 100);
    SCOPED_TRACE(::testing::Message() << "mode " << int(c.mode) << " ps2 " << c.ps2Machine << " COM"
                                      << c.opened + 1 << " first");
    // The table is checked before the result of the open, because the address choice has to stay
    // in it even when the open then finds no UART at the chosen address.
    EXPECT_EQ(PortTable[2].base, c.index2.base);
    EXPECT_EQ(PortTable[2].irq, c.index2.irq);
    EXPECT_EQ(PortTable[2].vector, c.index2.vector);
    EXPECT_EQ(PortTable[3].base, c.index3.base);
    EXPECT_EQ(PortTable[3].irq, c.index3.irq);
    EXPECT_EQ(PortTable[3].vector, c.index3.vector);
    const PortAddress& want = c.opened == 2 ? c.index2 : c.index3;
    if (want.base == 0x3E8 || want.base == 0x2E8) {
      // The bench has COM3 and COM4 at the AT addresses.
      ASSERT_EQ(PortError, PORT_OK);
      EXPECT_EQ(port->baseAddress, want.base);
      EXPECT_EQ(port->irq, want.irq);
      EXPECT_EQ(port->vector, want.vector);
      PortClose(port);
    } else {
      // The PS/2 addresses have no device behind them here, so the open must fail, and only the
      // table shows that the right address was tried.
      EXPECT_EQ(PortError, PORT_NO_UART);
    }
    ExpectNothingTaken();
  }
}

// A zero argument means "not given". An IRQ alone yields its vector: 5 gives 0x08 + 5 = 0x0D, and
// 10, on the second controller, gives 0x70 + 2 = 0x72. A vector alone yields its IRQ, so 0x73
// gives 11. When both are given they are stored as they are, even if they do not belong together,
// as with 7 and 0x20.
TEST_F(UartDriverTest, ConfigureSetsAddressIrqAndVector) {
  struct Case {
    std::uint8_t irq, vector;
    std::uint8_t tableIrq, tableVector;
  };
  const Case cases[] = {
      {10, 0, 10, 0x72},   {5, 0, 5, 0x0D},    {0, 0x0B, 3, 0x0B},
      {0, 0x73, 11, 0x73}, {7, 0x20, 7, 0x20}, {0, 0, 4, 0x0C},  // nothing given: left as it was
  };
  for (const Case& c : cases) {
    ResetUartDriver();
    PortConfigure(0, 0, c.irq, c.vector);
    EXPECT_EQ(PortError, PORT_OK);
    // The base passed in was 0, so the address must still be COM1's.
    EXPECT_EQ(PortTable[0].base, COM1);
    EXPECT_EQ(PortTable[0].irq, c.tableIrq) << "irq " << int(c.irq) << " vector " << int(c.vector);
    EXPECT_EQ(PortTable[0].vector, c.tableVector)
        << "irq " << int(c.irq) << " vector " << int(c.vector);
    EXPECT_EQ(ComAddressMode, COM_ADDRESS_AUTO);
  }

  ResetUartDriver();
  // The table is indexed 0 to 7, so these are the first values outside at either end. Base 0x100
  // acts as a marker: if it turns up in any entry, a refused call has written to the table.
  for (std::int8_t bad : {std::int8_t{8}, std::int8_t{-1}}) {
    PortConfigure(bad, 0x100, 5, 0);
    EXPECT_EQ(PortError, PORT_BAD_ARGUMENT);
  }
  for (const PortAddress& entry : PortTable) EXPECT_NE(entry.base, 0x100);
}

TEST_F(UartDriverTest, ConfiguringCom3StopsTheAutomaticChoiceForBoth) {
  PortConfigure(2, 0x3E8, 5, 0);
  EXPECT_EQ(PortTable[2].vector, 0x0D);
  EXPECT_EQ(ComAddressMode, COM_ADDRESS_FIXED);

  // Under the automatic mode this change would move both ports to the PS/2 addresses at the next
  // open. It is made after PortConfigure, so the opens below show that the fixed mode ignores it.
  pc::Services().systemConfigSubmodel = 0x04;  // a PS/2 from now on
  ASSERT_NO_FATAL_FAILURE(Open(2));
  EXPECT_EQ(port->baseAddress, 0x3E8);
  EXPECT_EQ(port->irq, 5);
  PortClose(port);
  // COM4 was never configured itself. It keeps its AT address because one mode governs both ports.
  Open(3);
  EXPECT_EQ(port->baseAddress, 0x2E8);
}

TEST_F(UartDriverTest, IrqOnTheSecondControllerOpensTheCascade) {
  // With every line closed beforehand, a cleared mask bit can only come from the open.
  pc::PortOut(PIC1_MASK, 0xFF);  // every line closed, the cascade too
  PortConfigure(0, 0, 10, 0);
  Open();
  EXPECT_EQ(port->vector, 0x72);
  EXPECT_TRUE(PortHasOptions(port, OPTION_SECOND_PIC));
  EXPECT_EQ(pc::Pics().Imr(0) & PIC1_CASCADE_BIT, 0);
  EXPECT_EQ(pc::Pics().Imr(1) & 0x04, 0);  // IRQ 10 is line 2 of the second
  EXPECT_EQ(pc::RoutineAt(pc::GetInterruptVector(0x72)), UartInterruptEntryFor(1));
  // The option survives PortClearOptions.
  PortClearOptions(port, 0xFFFF);
  EXPECT_TRUE(PortHasOptions(port, OPTION_SECOND_PIC));

  PortClose(port);
  EXPECT_NE(pc::Pics().Imr(1) & 0x04, 0);
  EXPECT_EQ(pc::Pics().Imr(0) & PIC1_CASCADE_BIT, 0);  // another port may need it
}

// The second controller reports through the cascade line of the first, so an interrupt from IRQ 10
// is in service at both and each needs its own end-of-interrupt.
TEST_F(UartDriverTest, InterruptsOnTheSecondControllerAreEndedAtBoth) {
  // A UART wired to IRQ 10, beside the bench's.
  pc::UartModel uart(UartType::k16450, NOTHING_THERE, 10, nullptr);
  uart.Attach();
  pc::PortOut(PIC1_MASK, 0xFF);
  PortConfigure(4, NOTHING_THERE, 10, 0);
  Open(4);

  // The bytes are delivered one at a time. If both arrived before a single delivery, one run of
  // the routine could collect them and a missing end-of-interrupt would not show.
  for (char c : std::string("AB")) {
    uart.ReceiveFromLine(static_cast<std::uint8_t>(c));
    pc::DeliverInterrupts();
  }
  // The second byte arrives only if the first interrupt was ended at both.
  EXPECT_EQ(ReadAll(), "AB");
  // A bit still set in either in-service register would mean an interrupt that was never ended.
  EXPECT_EQ(pc::Pics().Isr(0), 0);
  EXPECT_EQ(pc::Pics().Isr(1), 0);
  // The UART model is a local of this test, so the port using it is closed while the model still
  // exists.
  PortClose(port);
}

// --- Open ------------------------------------------------------------------------

TEST_F(UartDriverTest, OpenKeepsTheLineAndArmsTheInterrupt) {
  // 115200 / 12 = 9600. LCR 0x1A is 0x02 for 7 data bits, 0x08 for parity on and 0x10 for even,
  // with the stop bit field left 0 for one stop bit.
  Program(12, 0x1A, MCR_DTR);  // 9600 E71, DTR only, as the last program left it
  const pc::CodeAddress biosVector = pc::GetInterruptVector(COM1_VECTOR);
  Open();

  EXPECT_EQ(port->baseAddress, COM1);
  EXPECT_EQ(port->portIndex, 0);
  EXPECT_EQ(port->irq, 4);
  EXPECT_EQ(port->vector, COM1_VECTOR);
  EXPECT_EQ(port->registrySlot, 1);
  EXPECT_EQ(port->isrSlot, 1);
  EXPECT_EQ(PortRegistry[1], port);
  EXPECT_EQ(port->options, DefaultPortOptions);
  EXPECT_EQ(port->baud, 9600);
  EXPECT_EQ(port->parity, PARITY_EVEN);
  EXPECT_EQ(port->dataBits, 7);
  EXPECT_EQ(port->stopBits, 1);
  // The open reads baud, parity and size from the device but leaves the LCR shadow at 0, although
  // the UART holds 0x1A. The shadow gets a value when PortSetLine is called.
  EXPECT_EQ(port->lcrShadow, 0);
  // On a PC the UART's interrupt line passes through a gate controlled by OUT2, so the open has to
  // add that bit to the DTR it found. Without it no interrupt would reach the controller.
  EXPECT_EQ(port->mcrShadow, MCR_DTR | MCR_OUT2);
  EXPECT_EQ(port->xonChar, 0x11);
  EXPECT_EQ(port->xoffChar, 0x13);
  EXPECT_TRUE(port->txIdle);
  EXPECT_TRUE(port->txBuffered);
  EXPECT_TRUE(port->isUart);
  EXPECT_FALSE(port->skipIerToggle);
  EXPECT_EQ(port->closeProc, &uart::PortClose);
  ASSERT_NE(port->idlePoll, nullptr);
  EXPECT_FALSE(port->idlePoll());
  EXPECT_EQ(port->rxHead, port->rxBuffer);
  EXPECT_EQ(port->rxEnd, port->rxBuffer + 2048);
  EXPECT_EQ(port->txEnd, port->txBuffer + 2078);

  // The state as found.
  EXPECT_EQ(port->savedState.ier, 0);
  EXPECT_EQ(port->savedState.mcr, MCR_DTR);
  EXPECT_EQ(port->savedState.lcr, 0x1A);
  EXPECT_EQ(port->savedState.divisorLow, 12);
  EXPECT_EQ(port->savedState.divisorHigh, 0);
  EXPECT_EQ(port->savedState.vector, biosVector);

  // The hardware: the line untouched, interrupts armed, OUT2 raised.
  EXPECT_EQ(Uart().Divisor(), 12);
  EXPECT_EQ(Uart().PeekLcr(), 0x1A);
  EXPECT_EQ(Uart().PeekIer(), IER_IDLE);
  EXPECT_EQ(Uart().PeekMcr(), MCR_DTR | MCR_OUT2);
  EXPECT_EQ(pc::Pics().Imr(0) & IRQ4_BIT, 0);
  EXPECT_EQ(pc::RoutineAt(pc::GetInterruptVector(COM1_VECTOR)), UartInterruptEntryFor(1));
}

TEST_F(UartDriverTest, SecondPortTakesTheNextSlots) {
  Open(0);
  PortRecord* first = port;
  PortRecord* second = nullptr;
  PortOpen(second, 1, 100, 100);
  ASSERT_EQ(PortError, PORT_OK);
  EXPECT_EQ(second->registrySlot, 2);
  EXPECT_EQ(second->isrSlot, 2);
  EXPECT_EQ(pc::RoutineAt(pc::GetInterruptVector(0x0B)), UartInterruptEntryFor(2));
  // Each entry serves its own port.
  Caller(2).fromCaller = "2";
  Caller(1).fromCaller = "1";
  for (int i = 0; i < 10 && !(PortCharReady(first) && PortCharReady(second)); ++i) {
    pc::PumpSerialHardware();
  }
  std::uint8_t ch = 0;
  PortGetChar(second, ch);
  EXPECT_EQ(ch, '2');
  PortGetChar(first, ch);
  EXPECT_EQ(ch, '1');
  // `second` is a local variable, so the test closes this port itself.
  PortClose(second);
}

// Each buffer may be 10 to 65521 bytes. The refused sizes lie one step outside either end, tried
// for the receive and the transmit buffer in turn; the accepted pairs are the limits themselves.
TEST_F(UartDriverTest, BufferSizesOutsideTheRangeAreRefusedBeforeAnyAllocation) {
  struct Case {
    std::uint16_t rx, tx;
  };
  for (const Case& c : {Case{9, 100}, Case{100, 9}, Case{65522, 100}, Case{100, 65522}}) {
    // An allocation would fail with 8; the sizes are checked first.
    alloc_test::FailAllocations(0, 1);
    PortOpen(port, 0, c.rx, c.tx);
    EXPECT_EQ(PortError, PORT_BAD_ARGUMENT) << c.rx << " " << c.tx;
    ExpectNothingTaken();
    alloc_test::Reset();
  }
  for (const Case& c : {Case{10, 10}, Case{65521, 65521}}) {
    PortOpen(port, 0, c.rx, c.tx);
    EXPECT_EQ(PortError, PORT_OK) << c.rx;
    // An open port owns three blocks: its record, the receive buffer and the transmit buffer.
    EXPECT_EQ(alloc_test::LiveBlocks(), 3);
    PortClose(port);
    ExpectNothingTaken();
  }
  EXPECT_EQ(alloc_test::SizeMismatches(), 0);
}

TEST_F(UartDriverTest, EveryFailedOpenReleasesWhatItTook) {
  const pc::CodeAddress biosVector = pc::GetInterruptVector(COM1_VECTOR);
  // Only the address of this record is used, to make the registry slots look taken.
  PortRecord other{};
  struct Case {
    const char* what;
    // Prepares the one condition that makes this case fail. The argument of FailAllocations is the
    // number of allocations that still succeed, so 0, 1 and 2 hit the record, the receive buffer
    // and the transmit buffer.
    std::function<void()> arrange;
    std::int8_t index;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"record allocation", [] { alloc_test::FailAllocations(0); }, 0, PORT_NO_MEMORY},
      {"receive buffer", [] { alloc_test::FailAllocations(1); }, 0, PORT_NO_MEMORY},
      {"transmit buffer", [] { alloc_test::FailAllocations(2); }, 0, PORT_NO_MEMORY},
      {"index 8", [] {}, 8, PORT_BAD_ARGUMENT},
      {"index -1", [] {}, -1, PORT_BAD_ARGUMENT},
      {"no UART", [] { PortConfigure(0, NOTHING_THERE, 0, 0); }, 0, PORT_NO_UART},
      {"no registry slot",
       [&] {
         for (int slot = 1; slot <= PORT_REGISTRY_SLOTS; ++slot) PortRegistry[slot] = &other;
       },
       0, PORT_NO_SLOT},
      {"no interrupt slot",
       [] {
         for (int slot = 1; slot <= UART_ISR_SLOTS; ++slot) IsrSlotUsed[slot] = true;
       },
       0, PORT_NO_SLOT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    PortOpen(port, c.index, 2048, 2078);
    EXPECT_EQ(PortError, c.code);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(alloc_test::LiveBlocks(), 0);
    // The slots filled by the arrange step are emptied here, since ExpectNothingTaken would
    // otherwise report them as left over. The interrupt slot is checked first, because a failure
    // over the registry must not keep one.
    if (std::string(c.what) == "no registry slot") {
      for (int slot = 1; slot <= PORT_REGISTRY_SLOTS; ++slot) PortRegistry[slot] = nullptr;
      EXPECT_FALSE(IsrSlotUsed[1]);
    }
    if (std::string(c.what) == "no interrupt slot") {
      // The reverse of the case above: with no interrupt slot to be had, the registry slot must be
      // free again.
      EXPECT_EQ(PortRegistry[1], nullptr);
      for (int slot = 1; slot <= UART_ISR_SLOTS; ++slot) IsrSlotUsed[slot] = false;
    }
    ExpectNothingTaken();
    // The port was never armed.
    EXPECT_EQ(pc::GetInterruptVector(COM1_VECTOR), biosVector);
    EXPECT_NE(pc::Pics().Imr(0) & IRQ4_BIT, 0);
    EXPECT_EQ(Uart().PeekIer(), 0);
    alloc_test::Reset();
    // Brings back the default port table and free slots. Without it the "no UART" case would leave
    // COM1 pointing at an address with no device, and the cases after it would fail for the wrong
    // reason.
    ResetUartDriver();
  }
}

TEST_F(UartDriverTest, FullOpenSetsTheLineAndTheOptions) {
  PortOpenFull(port, 0, 9600, PARITY_EVEN, 7, 1, 2048, 2078,
               OPTION_RESTORE_ON_CLOSE | OPTION_RAISE_DTR_RTS);
  ASSERT_EQ(PortError, PORT_OK);
  EXPECT_EQ(Uart().Divisor(), 12);
  EXPECT_EQ(Uart().PeekLcr(), 0x1A);
  EXPECT_EQ(port->options, OPTION_RESTORE_ON_CLOSE | OPTION_RAISE_DTR_RTS);
  EXPECT_EQ(Uart().PeekMcr(), MCR_OUT2 | MCR_DTR | MCR_RTS);
  PortClose(port);

  // Without 0x40 both outputs go down; the second-controller bit is kept.
  PortConfigure(0, 0, 10, 0);
  PortOpenFull(port, 0, 2400, PARITY_NONE, 8, 1, 2048, 2078, OPTION_RESTORE_ON_CLOSE);
  ASSERT_EQ(PortError, PORT_OK);
  EXPECT_EQ(Uart().PeekMcr(), MCR_OUT2);
  EXPECT_EQ(port->options, OPTION_RESTORE_ON_CLOSE | OPTION_SECOND_PIC);
}

// A rate of 50 lies below the lowest accepted one, 110. The caller gets the rate's own error code
// and no port, and the vector, mask bit, IER and OUT2 must all be as if no open had taken place.
TEST_F(UartDriverTest, FullOpenWithABadRateUndoesTheOpen) {
  const pc::CodeAddress biosVector = pc::GetInterruptVector(COM1_VECTOR);
  PortOpenFull(port, 0, 50, PARITY_NONE, 8, 1, 2048, 2078, DefaultPortOptions);
  EXPECT_EQ(PortError, PORT_BAD_BAUD);
  ExpectNothingTaken();
  EXPECT_EQ(pc::GetInterruptVector(COM1_VECTOR), biosVector);
  EXPECT_NE(pc::Pics().Imr(0) & IRQ4_BIT, 0);
  EXPECT_EQ(Uart().PeekIer(), 0);
  EXPECT_EQ(Uart().PeekMcr() & MCR_OUT2, 0);
}

// --- Close -----------------------------------------------------------------------

void SomeoneElsesHandler() {}

TEST_F(UartDriverTest, CloseWritesTheSavedStateBack) {
  struct Case {
    const char* what;
    // The options to take away from the defaults after the open. The fields after it are what the
    // UART must hold once the port is closed.
    PortOptions clear;
    std::uint16_t divisor;
    std::uint8_t lcr;
    std::uint8_t mcr;
  };
  const Case cases[] = {
      // The kit's way: 0x20 cleared, so DTR stays as it was found.
      {"restore", OPTION_DROP_OUTPUTS_ON_CLOSE, 12, 0x1A, MCR_DTR},
      // Default options: restored, then every output dropped.
      {"restore and drop", 0, 12, 0x1A, 0x00},
      // Neither: the line stays as the door set it; OUT2 goes off.
      {"leave", OPTION_RESTORE_ON_CLOSE | OPTION_DROP_OUTPUTS_ON_CLOSE, 48, 0x03,
       MCR_DTR | MCR_RTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The registers and the vector are set before Open, because the open records what it finds.
    // PortSetLine then moves the line to 2400 8N1, divisor 115200 / 2400 = 48, so a restored state
    // cannot be confused with an untouched one.
    Program(12, 0x1A, MCR_DTR);
    const pc::CodeAddress theirs = pc::AddressOf(SomeoneElsesHandler);
    pc::SetInterruptVector(COM1_VECTOR, theirs);
    Open();
    PortClearOptions(port, c.clear);
    PortSetLine(port, 2400, PARITY_NONE, 8, 1);
    PortSetDtrRts(port, true, true);

    PortClose(port);
    EXPECT_EQ(PortError, PORT_OK);
    EXPECT_EQ(Uart().Divisor(), c.divisor);
    EXPECT_EQ(Uart().PeekLcr(), c.lcr);
    EXPECT_EQ(Uart().PeekMcr(), c.mcr);
    EXPECT_EQ(Uart().PeekIer(), 0);
    EXPECT_EQ(pc::GetInterruptVector(COM1_VECTOR), theirs);
    EXPECT_NE(pc::Pics().Imr(0) & IRQ4_BIT, 0);
    ExpectNothingTaken();
  }
  // The last close in the loop already set the variable to null, so this call has no port to work
  // on and must still report PORT_OK.
  PortClose(port);  // an empty variable: nothing happens
  EXPECT_EQ(PortError, PORT_OK);
}

TEST_F(UartDriverTest, CloseRestoresTheFifoOfA16550A) {
  for (bool fifoOn : {true, false}) {
    UartSetFifo(COM1, fifoOn, 14);
    Open();
    // The FIFO is switched to the opposite state while the port is open, so the state after the
    // close can only come from what the open saved.
    UartSetFifo(COM1, !fifoOn, 1);
    PortClose(port);
    EXPECT_EQ(Uart().FifoEnabled(), fifoOn);
  }
}

TEST_F(UartDriverTest, ExitClosesAnOpenPortThroughItsRegistrySlot) {
  const pc::CodeAddress biosVector = pc::GetInterruptVector(COM1_VECTOR);
  Open();
  platform::RunProgram([] {});
  // The exit path works on PortRegistry and cannot reach this variable, which still holds the
  // address of the released record. It is cleared without being used, because ExpectNothingTaken
  // requires null.
  port = nullptr;  // closed through the registry slot
  ExpectNothingTaken();
  EXPECT_EQ(pc::GetInterruptVector(COM1_VECTOR), biosVector);
}

// --- Line settings ---------------------------------------------------------------

TEST_F(UartDriverTest, SetLineWritesDivisorThenLineControl) {
  Open();
  RegisterSpy spy(Uart());
  PortSetLine(port, 9600, PARITY_EVEN, 7, 2);
  EXPECT_EQ(PortError, PORT_OK);
  // The order matters: the latch is opened, the divisor written low byte first, and the latch
  // closed before the new line control goes out. The last value, 0x1E, is 0x02 for 7 bits, 0x04
  // for two stop bits, 0x08 for parity on and 0x10 for even.
  const std::vector<Access> expected = {
      {true, LCR, LCR_DLAB}, {true, DLL, 12}, {true, DLM, 0},
      {true, LCR, 0x00},  // the line control value before the call (0 after open)
      {true, LCR, 0x1E},
  };
  EXPECT_EQ(spy.AllWrites(), expected);
  EXPECT_EQ(Uart().Divisor(), 12);
  EXPECT_EQ(port->baud, 9600);
  EXPECT_EQ(port->lcrShadow, 0x1E);

  // Rate 0 changes only the line control byte.
  spy.log.clear();
  // With rate 0 the latch is not opened at all, so the divisor and the recorded baud stay. 8 bits
  // give 0x03 and odd parity 0x08, together 0x0B.
  PortSetLine(port, 0, PARITY_ODD, 8, 1);
  EXPECT_EQ(spy.AllWrites(), (std::vector<Access>{{true, LCR, 0x0B}}));
  EXPECT_EQ(Uart().Divisor(), 12);
  EXPECT_EQ(port->baud, 9600);
}

// Each setting is checked in both directions: encoded into LCR, then decoded from the device by
// PortGetLine. Mark with 5 bits is 0x28 alone; space with 6 bits and two stop bits is 0x38 + 0x01
// + 0x04 = 0x3D.
TEST_F(UartDriverTest, LineControlValues) {
  struct Case {
    std::uint8_t parity, dataBits, stopBits, lcr;
  };
  const Case cases[] = {{PARITY_NONE, 8, 1, 0x03},
                        {PARITY_ODD, 7, 1, 0x0A},
                        {PARITY_EVEN, 7, 2, 0x1E},
                        {PARITY_MARK, 5, 1, 0x28},
                        {PARITY_SPACE, 6, 2, 0x3D}};
  Open();
  for (const Case& c : cases) {
    PortSetLine(port, 0, c.parity, c.dataBits, c.stopBits);
    EXPECT_EQ(Uart().PeekLcr(), c.lcr) << int(c.parity) << int(c.dataBits) << int(c.stopBits);
    std::int32_t baud = 0;
    std::uint8_t parity = 0, dataBits = 0, stopBits = 0;
    PortGetLine(port, baud, parity, dataBits, stopBits, true);
    EXPECT_EQ(parity, c.parity);
    EXPECT_EQ(dataBits, c.dataBits);
    EXPECT_EQ(stopBits, c.stopBits);
  }
}

TEST_F(UartDriverTest, RatesOutside110To115200AreRefused) {
  Open();
  PortSetLine(port, 9600, PARITY_NONE, 8, 1);
  for (std::int32_t bad : {109, 115201, -9600}) {
    // Parity and size are valid here and differ from the current ones. LCR staying at 0x03 shows
    // that a bad rate refuses the whole call and not just its baud part.
    PortSetLine(port, bad, PARITY_EVEN, 7, 2);
    EXPECT_EQ(PortError, PORT_BAD_BAUD) << bad;
    EXPECT_EQ(Uart().Divisor(), 12);
    EXPECT_EQ(Uart().PeekLcr(), 0x03);
    EXPECT_EQ(port->baud, 9600);
  }
  PortSetLine(port, 110, PARITY_NONE, 8, 1);
  // 115200 / 110 is 1047.27, and the divisor drops the fraction.
  EXPECT_EQ(Uart().Divisor(), 1047);
  PortSetLine(port, 115200, PARITY_NONE, 8, 1);
  EXPECT_EQ(Uart().Divisor(), 1);
}

// The rate is 115200 divided by the divisor without the remainder, so 1047 reads as 110. Divisor 0
// cannot be divided by and has its own result. In LCR 0x13 the even bit is set but the parity
// enable bit 0x08 is not, so it counts as no parity.
TEST_F(UartDriverTest, GetLineReadsTheDevice) {
  struct Case {
    std::uint16_t divisor;
    std::uint8_t lcr;
    std::int32_t baud;
    std::uint8_t parity, dataBits, stopBits;
  };
  const Case cases[] = {
      {0, 0x03, 115200, PARITY_NONE, 8, 1},  // divisor 0 reads as 115200
      {12, 0x1E, 9600, PARITY_EVEN, 7, 2},  {3, 0x0A, 38400, PARITY_ODD, 7, 1},
      {1047, 0x28, 110, PARITY_MARK, 5, 1}, {1, 0x3D, 115200, PARITY_SPACE, 6, 2},
      {2, 0x13, 57600, PARITY_NONE, 8, 1},  // parity field 2: parity off
  };
  Open();
  for (const Case& c : cases) {
    Program(c.divisor, c.lcr, MCR_OUT2, IER_IDLE);
    std::int32_t baud = 0;
    // 9 is not an expected result for any of the three, so an output the call left unset would
    // fail the checks.
    std::uint8_t parity = 9, dataBits = 9, stopBits = 9;
    PortGetLine(port, baud, parity, dataBits, stopBits, true);
    EXPECT_EQ(PortError, PORT_OK);
    EXPECT_EQ(baud, c.baud) << "divisor " << c.divisor;
    EXPECT_EQ(parity, c.parity) << std::hex << int(c.lcr);
    EXPECT_EQ(dataBits, c.dataBits);
    EXPECT_EQ(stopBits, c.stopBits);
    EXPECT_EQ(port->baud, c.baud);
    EXPECT_EQ(port->parity, c.parity);
    EXPECT_EQ(Uart().PeekLcr(), c.lcr);  // the latch is closed again
  }
}

TEST_F(UartDriverTest, GetLineFromTheRecordDoesNotReadTheDevice) {
  Open();
  // Changes the device without the driver knowing. The record still holds the line as it was at
  // the open, and the last argument, false, asks for that copy.
  Program(12, 0x1E, MCR_OUT2, IER_IDLE);
  std::int32_t baud = 0;
  std::uint8_t parity = 0, dataBits = 0, stopBits = 0;
  PortGetLine(port, baud, parity, dataBits, stopBits, false);
  EXPECT_EQ(baud, 38400);  // what the open read
  EXPECT_EQ(parity, PARITY_NONE);
  EXPECT_EQ(dataBits, 8);
  EXPECT_EQ(stopBits, 1);
}

TEST_F(UartDriverTest, DtrAndRtsKeepOut2On) {
  Open();
  struct Case {
    bool dtr, rts;
    std::uint8_t mcr;
  };
  for (const Case& c : {Case{false, false, 0x08}, Case{true, false, 0x09}, Case{false, true, 0x0A},
                        Case{true, true, 0x0B}}) {
    PortSetDtrRts(port, c.dtr, c.rts);
    EXPECT_EQ(Uart().PeekMcr(), c.mcr);
    // Both start as the opposite of the expected result, so a call that writes nothing cannot
    // pass.
    bool dtr = !c.dtr, rts = !c.rts;
    PortGetDtrRts(port, dtr, rts);
    EXPECT_EQ(dtr, c.dtr);
    EXPECT_EQ(rts, c.rts);
  }
  // Read from the device, not from the record.
  pc::PortOut(COM1 + MCR, MCR_OUT2 | MCR_RTS);
  bool dtr = true, rts = false;
  PortGetDtrRts(port, dtr, rts);
  EXPECT_FALSE(dtr);
  EXPECT_TRUE(rts);
  // Reading the lines also refreshes the shadow, so it now matches the value written past the
  // driver.
  EXPECT_EQ(port->mcrShadow, MCR_OUT2 | MCR_RTS);
}

TEST_F(UartDriverTest, BreakSendsAZeroThenHoldsTheLineAndPutsLcrBack) {
  Open();
  PortSetLine(port, 0, PARITY_EVEN, 7, 1);
  RegisterSpy spy(Uart());
  PortSendBreak(port);
  EXPECT_EQ(PortError, PORT_OK);
  std::vector<Access> lineWrites;
  for (const Access& a : spy.AllWrites()) {
    // Only data and line control writes are kept. The transmitted byte may cause writes to other
    // registers, which do not belong to the order tested here.
    if (a.offset == THR || a.offset == LCR) lineWrites.push_back(a);
  }
  const std::vector<Access> expected = {
      {true, THR, 0x00}, {true, LCR, 0x1A | LCR_BREAK}, {true, LCR, 0x1A}};
  EXPECT_EQ(lineWrites, expected);
  Settle();
  EXPECT_EQ(Caller().toCaller, std::string(1, '\0'));
}

TEST_F(UartDriverTest, LineStatusIsReadFreshModemStatusIsTheRecords) {
  Open();
  // Stale error bits are planted in the record. They must not show in the result, and the fresh
  // reading must replace them in the record too.
  port->lineStatus = LSR_ERROR_BITS;
  EXPECT_EQ(PortLineStatus(port), LSR_THRE | LSR_TEMT);
  EXPECT_EQ(port->lineStatus, LSR_THRE | LSR_TEMT);

  Uart().SetModemInputs(MSR_CTS);  // sets change bits the routine has not seen
  // While interrupts are held the routine cannot run and store a new modem status over the 0x5A
  // planted below.
  pc::HoldInterrupts hold;
  port->modemStatus = 0x5A;
  EXPECT_EQ(PortModemStatus(port), 0x5A);
  // Reading MSR clears its change bits. That they are still set shows that PortModemStatus never
  // touched the register.
  EXPECT_NE(Uart().PeekMsr() & (MSR_DELTA_DSR | MSR_DELTA_DCD), 0);
}

TEST_F(UartDriverTest, SaveAndRestoreStateThroughThePort) {
  Program(12, 0x1A, MCR_DTR);
  Open();
  // Taken from the open port, this state includes the armed IER, OUT2 and the driver's own vector,
  // unlike the snapshot the open keeps for closing. Restoring it must therefore leave the port
  // working.
  UartState state{};
  PortSaveState(port, state);
  EXPECT_EQ(state.divisorLow, 12);
  EXPECT_EQ(state.lcr, 0x1A);
  EXPECT_EQ(state.ier, IER_IDLE);
  EXPECT_EQ(state.mcr, MCR_DTR | MCR_OUT2);
  EXPECT_EQ(pc::RoutineAt(state.vector), UartInterruptEntryFor(1));

  PortSetLine(port, 300, PARITY_NONE, 8, 2);
  PortSetDtrRts(port, false, true);
  port->lineStatus = LSR_ERROR_BITS;
  PortRestoreState(port, state);
  EXPECT_EQ(Uart().Divisor(), 12);
  EXPECT_EQ(Uart().PeekLcr(), 0x1A);
  EXPECT_EQ(Uart().PeekMcr(), MCR_DTR | MCR_OUT2);
  EXPECT_EQ(Uart().PeekIer(), IER_IDLE);
  EXPECT_EQ(port->lineStatus, LSR_THRE | LSR_TEMT);  // refreshed from the UART
}

// --- The table ---------------------------------------------------------------------

TEST_F(UartDriverTest, InstallerFillsEverySlot) {
  InstallNotOpenOps();
  const PortOps notOpen = portOps;
  InstallUartOps();
  using Slot = void (*)();
  // The table is copied out as 29 plain function pointers so that every slot can be compared
  // without naming it. This needs PortOps to be nothing but such pointers in a row, and the count
  // must follow any slot added.
  Slot before[29], after[29];
  std::memcpy(before, &notOpen, sizeof before);
  std::memcpy(after, &portOps, sizeof after);
  for (int slot = 0; slot < 29; ++slot) {
    // Slot 18 is the error reporter, which is checked by its address instead of by having changed.
    if (slot == 18) {
      EXPECT_EQ(portOps.PortReportError, &comms::PortReportError);
    } else {
      EXPECT_NE(after[slot], before[slot]) << "slot " << slot;
    }
  }
  EXPECT_EQ(portOps.PortOpen, &uart::PortOpen);
  EXPECT_EQ(portOps.PortConfigure, &uart::PortConfigure);
}

TEST_F(UartDriverTest, InstallerGivesTheEntriesWhenTheProgramEntryDidNot) {
  // All entries are null, as if the program had supplied no routines. CommsInit must leave them
  // null, and InstallUartOps then fills them in.
  const UartInterruptEntry none[UART_ISR_SLOTS] = {};
  SetUartInterruptRoutines(none);
  CommsInit();
  EXPECT_EQ(UartInterruptEntries[1], nullptr);
  InstallUartOps();
  for (int slot = 1; slot <= UART_ISR_SLOTS; ++slot) {
    EXPECT_EQ(UartInterruptEntries[slot], UartInterruptEntryFor(slot));
  }
  // A byte that arrives through the interrupt shows that the supplied entries work as well as
  // being present.
  Open();
  CallerSends("x");
  EXPECT_EQ(ReadAll(), "x");
}

}  // namespace
}  // namespace comms
