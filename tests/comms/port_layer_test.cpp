/*
 * Exercises the port layer, whose free functions forward through the replaceable table portOps and
 * leave their outcome in the global PortError. The tests look at the table in force while no
 * driver is installed, the forwarding to a fake driver, options, modem status, error reports, the
 * registry of open ports and the closing of ports at exit. Table, registry, interrupt slots and
 * exit chain are global state, so the fixture resets the port layer and the exit chain around each
 * test. Tests with the fake open a port through it, then check its call log or the port record.
 */
#include "comms/port_layer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "comms/fake_port_driver.h"
#include "pc/cpu.h"
#include "platform/exit_chain.h"

namespace comms {
namespace {

using testing::FakePortDriver;

class PortLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ResetExitChain();
    ResetPortLayer();
  }
  void TearDown() override {
    // The deliverer set by the lost-change test is global and would otherwise stay hooked in for
    // later tests.
    pc::SetInterruptDeliverer(nullptr);
    ResetPortLayer();
    platform::ResetExitChain();
  }
};

// --- The not-open table ------------------------------------------------------

TEST_F(PortLayerTest, EverySlotAnswersNotOpenBeforeADriverIsInstalled) {
  PortRecord record{};
  PortRecord* port = &record;
  PortRecord* empty = nullptr;
  // These start values are marks: every variable handed over by reference must still hold its own
  // after the loop.
  std::int32_t baud = 1234;
  std::uint8_t b1 = 7, b2 = 7, b3 = 7, ch = 7;
  bool dtr = true, rts = true;
  std::uint16_t w1 = 9, w2 = 9, w3 = 9, w4 = 9;
  UartState state{};

  // Each call returns its result as an int, or -1 for the operations
  // without one.
  struct Slot {
    const char* name;
    std::function<int()> call;
  };
  const std::vector<Slot> slots = {
      {"PortOpenFull",
       [&] {
         // The open calls get a variable that is null, so a slot that did create a port would show
         // up as a non-null pointer at the end.
         PortOpenFull(empty, 0, 2400, 0, 8, 1, 100, 100, 0);
         return -1;
       }},
      {"PortOpen",
       [&] {
         PortOpen(empty, 0, 100, 100);
         return -1;
       }},
      {"PortClose",
       [&] {
         PortClose(port);
         return -1;
       }},
      {"PortSetLine",
       [&] {
         PortSetLine(port, 2400, 0, 8, 1);
         return -1;
       }},
      {"PortGetLine",
       [&] {
         PortGetLine(port, baud, b1, b2, b3, true);
         return -1;
       }},
      {"PortSetDtrRts",
       [&] {
         PortSetDtrRts(port, true, true);
         return -1;
       }},
      {"PortGetDtrRts",
       [&] {
         PortGetDtrRts(port, dtr, rts);
         return -1;
       }},
      {"PortGetChar",
       [&] {
         PortGetChar(port, ch);
         return -1;
       }},
      {"PortPeekChar",
       [&] {
         PortPeekChar(port, ch, 1);
         return -1;
       }},
      {"PortPutChar",
       [&] {
         PortPutChar(port, 'A');
         return -1;
       }},
      {"PortKickTransmit",
       [&] {
         PortKickTransmit(port);
         return -1;
       }},
      {"PortCharReady", [&] { return static_cast<int>(PortCharReady(port)); }},
      {"PortCanSend", [&] { return static_cast<int>(PortCanSend(port)); }},
      {"PortSendBreak",
       [&] {
         PortSendBreak(port);
         return -1;
       }},
      {"PortEnableIrq",
       [&] {
         PortEnableIrq(port, true);
         return -1;
       }},
      {"PortDisableIrq",
       [&] {
         PortDisableIrq(port, true);
         return -1;
       }},
      {"PortSaveState",
       [&] {
         PortSaveState(port, state);
         return -1;
       }},
      {"PortRestoreState",
       [&] {
         PortRestoreState(port, state);
         return -1;
       }},
      {"PortLineStatus", [&] { return static_cast<int>(PortLineStatus(port)); }},
      {"PortModemStatus", [&] { return static_cast<int>(PortModemStatus(port)); }},
      {"PortSetHardwareFlow",
       [&] {
         PortSetHardwareFlow(port, true, 100, 50, 0x0A);
         return -1;
       }},
      {"PortHardwareFlowState", [&] { return static_cast<int>(PortHardwareFlowState(port)); }},
      {"PortSetSoftwareFlow",
       [&] {
         PortSetSoftwareFlow(port, true, 100, 50, 3);
         return -1;
       }},
      {"PortSoftwareFlowState", [&] { return static_cast<int>(PortSoftwareFlowState(port)); }},
      {"PortSetFlowChars",
       [&] {
         PortSetFlowChars(port, 1, 2, true);
         return -1;
       }},
      {"PortBufferCounts",
       [&] {
         PortBufferCounts(port, w1, w2, w3, w4);
         return -1;
       }},
      {"PortFlush",
       [&] {
         PortFlush(port, true, true);
         return -1;
       }},
      {"PortConfigure",
       [&] {
         PortConfigure(2, 0x3E8, 5, 0);
         return -1;
       }},
  };
  ASSERT_EQ(slots.size(), 28u);  // all but slot 18

  // The record the calls were given stays as it was.
  record.modemStatus = 0x80;
  record.rxCount = 3;
  for (const Slot& s : slots) {
    // Cleared before each call, so the code found afterwards comes from this slot and not from the
    // one before it.
    PortError = 0;
    int result = s.call();
    EXPECT_EQ(PortError, PORT_NOT_OPEN) << s.name;
    if (result != -1) {
      EXPECT_EQ(result, 0) << s.name;
    }
  }
  EXPECT_EQ(port, &record);  // PortClose did not empty the variable
  EXPECT_EQ(empty, nullptr);
  EXPECT_EQ(record.modemStatus, 0x80);
  EXPECT_EQ(record.rxCount, 3);
  // Nothing was written through the variable arguments.
  EXPECT_EQ(baud, 1234);
  for (std::uint8_t b : {b1, b2, b3, ch}) EXPECT_EQ(b, 7);
  EXPECT_TRUE(dtr && rts);
  for (std::uint16_t w : {w1, w2, w3, w4}) EXPECT_EQ(w, 9);

  // Slot 18 is the shared error report under every table.
  EXPECT_EQ(portOps.PortReportError, &PortReportError);
  // This record does not ask for the modulo form, so the code arrives whole; with errorCodesModulo
  // set it would arrive as 2922.
  portOps.PortReportError(port, 12922);
  EXPECT_EQ(PortError, 12922);
}

TEST_F(PortLayerTest, ReplyHookStartsAsTheNotOpenPutChar) {
  // Nulled first, so the pointer found afterwards was put there by CommsInit.
  PortReplyPutChar = nullptr;
  CommsInit();
  ASSERT_EQ(PortReplyPutChar, &not_open::PortPutChar);
  PortError = 0;
  PortRecord record{};
  PortReplyPutChar(&record, 'x');
  EXPECT_EQ(PortError, PORT_NOT_OPEN);
}

// --- Calls go through the table ---------------------------------------------

// Each free function reaches its own slot (the fake logs each operation
// under its name), so a slot mix-up shows here.
TEST_F(PortLayerTest, EachOperationCallsItsOwnSlot) {
  FakePortDriver fake;
  // The expected list includes the single-byte operations, so the fake is told to log them as
  // well.
  fake.logByteOps = true;
  PortRecord* port = fake.OpenPort();
  ASSERT_NE(port, nullptr);
  fake.QueueInput("ab");

  std::int32_t baud = 0;
  std::uint8_t b1 = 0, b2 = 0, b3 = 0, ch = 0;
  bool dtr = false, rts = false;
  std::uint16_t w1 = 0, w2 = 0, w3 = 0, w4 = 0;
  UartState state{};
  PortRecord* other = nullptr;

  // Drops whatever opening the port has logged; the comparison starts at the first call below.
  fake.calls.clear();
  PortOpenFull(other, 1, 2400, 0, 8, 1, 100, 100, DefaultPortOptions);
  PortClose(other);
  PortSetLine(port, 2400, 0, 8, 1);
  PortGetLine(port, baud, b1, b2, b3, false);
  PortSetDtrRts(port, true, false);
  PortGetDtrRts(port, dtr, rts);
  PortGetChar(port, ch);
  PortPeekChar(port, ch, 1);
  PortPutChar(port, 'z');
  PortKickTransmit(port);
  PortCharReady(port);
  PortCanSend(port);
  PortSendBreak(port);
  PortEnableIrq(port, false);
  PortDisableIrq(port, false);
  PortSaveState(port, state);
  PortRestoreState(port, state);
  PortLineStatus(port);
  PortModemStatus(port);
  PortSetHardwareFlow(port, false, 0, 0, 0);
  PortHardwareFlowState(port);
  PortSetSoftwareFlow(port, false, 0, 0, 0);
  PortSoftwareFlowState(port);
  PortSetFlowChars(port, 1, 2, false);
  PortBufferCounts(port, w1, w2, w3, w4);
  PortFlush(port, true, true);
  PortConfigure(0, 0, 0, 0);

  // The full open shows as three entries, because the fake's version goes on to call the open and
  // set-line operations. The 27 calls above therefore give 29 entries, and the second PortSetLine
  // is the one made directly.
  const std::vector<std::string> expected = {
      "PortOpenFull",          "PortOpen",
      "PortSetLine",           "PortClose",
      "PortSetLine",           "PortGetLine",
      "PortSetDtrRts",         "PortGetDtrRts",
      "PortGetChar",           "PortPeekChar",
      "PortPutChar",           "PortKickTransmit",
      "PortCharReady",         "PortCanSend",
      "PortSendBreak",         "PortEnableIrq",
      "PortDisableIrq",        "PortSaveState",
      "PortRestoreState",      "PortLineStatus",
      "PortModemStatus",       "PortSetHardwareFlow",
      "PortHardwareFlowState", "PortSetSoftwareFlow",
      "PortSoftwareFlowState", "PortSetFlowChars",
      "PortBufferCounts",      "PortFlush(input,output)",
      "PortConfigure",
  };
  EXPECT_EQ(fake.calls, expected);
  EXPECT_EQ(ch, 'b');  // the peek saw the byte after the one taken
  EXPECT_EQ(fake.sent, "z");
}

TEST_F(PortLayerTest, FlushInputAndOutputAskForOneSideEach) {
  FakePortDriver fake;
  PortRecord* port = fake.OpenPort();
  fake.calls.clear();
  // Both functions rest on the single flush operation and differ only in which of its two flags
  // they set, so neither has a slot of its own.
  PortFlushInput(port);
  PortFlushOutput(port);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"PortFlush(input)", "PortFlush(output)"}));
}

TEST_F(PortLayerTest, CloseOfAnEmptyVariableDoesNothingAndSucceeds) {
  FakePortDriver fake;
  PortRecord* port = fake.OpenPort();
  ASSERT_NE(port, nullptr);
  PortClose(port);
  EXPECT_EQ(port, nullptr);
  EXPECT_EQ(PortRegistry[1], nullptr);
  // A leftover code makes the success visible: the second close has to set it to 0 itself, without
  // reaching the driver, whose count stays at 1.
  PortError = 8905;
  PortClose(port);  // already closed
  EXPECT_EQ(PortError, 0);
  EXPECT_EQ(fake.CallCount("PortClose"), 1);
}

// --- Options -------------------------------------------------------------------

TEST_F(PortLayerTest, ClearOptionsNeverClearsTheProtectedBit) {
  struct Case {
    PortOptions options;
    PortOptions mask;
    PortOptions result;
  };
  // Bit 0x1000 survives even a mask of all ones: 0x1077 loses 0x0077 and keeps 0x1000. The bit is
  // only kept, not switched on, so 0x0077 under the same mask gives 0. In 0xA077 the mask 0x1020
  // finds only 0x0020 to clear, which leaves 0xA057.
  const Case cases[] = {
      {0x1077, 0xFFFF, 0x1000}, {0x0077, 0xFFFF, 0x0000}, {0x0077, 0x0020, 0x0057},
      {0xA077, 0x1020, 0xA057}, {0x1077, 0x0000, 0x1077},
  };
  for (const Case& c : cases) {
    PortRecord record{};
    record.options = c.options;
    PortClearOptions(&record, c.mask);
    EXPECT_EQ(record.options, c.result) << std::hex << c.options << " mask " << c.mask;
  }
}

TEST_F(PortLayerTest, HasOptionsWantsEveryBitOfTheMask) {
  PortRecord record{};
  record.options = DefaultPortOptions;
  EXPECT_TRUE(PortHasOptions(&record, OPTION_DROP_OUTPUTS_ON_CLOSE));
  EXPECT_TRUE(PortHasOptions(&record, 0x0030));
  // The check before shows that 0x0020 and 0x0010 are both set. This mask shares 0x0020 with them,
  // but 0x0008 is not set, and one missing bit is enough to fail.
  EXPECT_FALSE(PortHasOptions(&record, 0x0028));
  EXPECT_FALSE(PortHasOptions(&record, OPTION_SECOND_PIC));
  // An empty mask asks for no bit, so it is met whatever the options are.
  EXPECT_TRUE(PortHasOptions(&record, 0));
}

// --- Modem status and carrier ---------------------------------------------------

TEST_F(PortLayerTest, CarrierLeavesTheChangeBitsSet) {
  FakePortDriver fake;
  PortRecord* port = fake.OpenPort();
  // 0x80 is the carrier itself; 0x08 and 0x01 record changes that nobody has collected yet. If the
  // carrier test cleared them, a later PortModemStatusAndClear would not report those changes.
  port->modemStatus = 0x80 | 0x08 | 0x01;
  EXPECT_TRUE(PortCarrier(port));
  EXPECT_EQ(port->modemStatus, 0x89);

  fake.SetCarrier(false);
  EXPECT_FALSE(PortCarrier(port));
  EXPECT_EQ(port->modemStatus, 0x09);
}

TEST_F(PortLayerTest, ModemStatusAndClearReturnsAllAndKeepsTheMask) {
  FakePortDriver fake;
  PortRecord* port = fake.OpenPort();
  // The result is the status from before the clear, and the mask names the bits that stay: 0xB9 &
  // 0xF0 leaves 0xB0. The second call therefore finds no change bits.
  port->modemStatus = 0xB9;
  EXPECT_EQ(PortModemStatusAndClear(port, 0xF0), 0xB9);
  EXPECT_EQ(port->modemStatus, 0xB0);
  EXPECT_EQ(PortModemStatusAndClear(port, 0xF0), 0xB0);
}

// A change the interrupt side records while the status is being read and
// cleared shows in this result or stays for the next one; it is not lost.
PortRecord* irqPort = nullptr;
// True while a raised change waits for delivery; the deliverer resets it, so one change is
// recorded once.
bool irqPending = false;
bool readWithInterruptsHeld = false;

// Takes the place of the table's status read. The change arrives during the read but is not in the
// value returned, so it can be reported only if the clear does not wipe it out. It also notes
// whether interrupts were off at that moment.
std::uint8_t StatusRaisingAChange(PortRecord* port) {
  readWithInterruptsHeld = !pc::InterruptsEnabled();
  irqPending = true;  // a CTS change arrives while we read
  return port->modemStatus;
}

// Plays the interrupt handler. It may be called at moments when nothing has been raised, and then
// leaves the port alone.
void DeliverCtsChange() {
  if (!irqPending) return;
  irqPending = false;
  irqPort->modemStatus = static_cast<std::uint8_t>(irqPort->modemStatus | 0x01);
}

TEST_F(PortLayerTest, ModemStatusAndClearLosesNoChangeBit) {
  FakePortDriver fake;
  irqPort = fake.OpenPort();
  irqPort->modemStatus = 0x80;
  portOps.PortModemStatus = StatusRaisingAChange;
  pc::SetInterruptDeliverer(DeliverCtsChange);

  // If the change were recorded between the read and the clear, 0x81 & 0xF0 would drop it and
  // neither result would hold it. Held back until both steps are done, it turns the status into
  // 0x81 and shows in the second result.
  std::uint8_t first = PortModemStatusAndClear(irqPort, 0xF0);
  EXPECT_TRUE(readWithInterruptsHeld);
  EXPECT_TRUE(pc::InterruptsEnabled());
  // A plain read that raises nothing new, so the second result can hold only what the first call
  // left behind.
  portOps.PortModemStatus = [](PortRecord* p) { return p->modemStatus; };
  std::uint8_t second = PortModemStatusAndClear(irqPort, 0xF0);
  EXPECT_EQ((first | second) & 0x01, 0x01);
  EXPECT_EQ(irqPort->modemStatus, 0x80);
}

// --- Error report --------------------------------------------------------------------

struct HookLog {
  int calls = 0;
  std::uint16_t seen = 0;
  // A value other than 0 is written into the hook's code argument; 0 leaves that argument alone.
  std::uint16_t replaceWith = 0;
};

// The data pointer is the record's errorHookData handed back, here the HookLog of the current
// case. The code comes by reference, so the hook is able to write to it.
void RecordingHook(void* data, std::uint16_t& code) {
  auto* log = static_cast<HookLog*>(data);
  ++log->calls;
  log->seen = code;
  if (log->replaceWith != 0) code = log->replaceWith;
}

TEST_F(PortLayerTest, ReportErrorSetsTheCodeAndCallsTheHook) {
  struct Case {
    const char* what;
    bool modulo;
    bool hook;
    std::uint16_t replaceWith;
    std::uint16_t code;
    std::uint16_t portError;
  };
  // The modulo form keeps the remainder by 10000: 12922 becomes 2922, while 8905 is already below
  // that and stays. What the hook writes into its argument does not reach PortError, so 12921
  // stands although the hook put 1 there. In the last case the hook still sees the full 18903,
  // while PortError gets 8903.
  const Case cases[] = {
      {"plain", false, false, 0, 12922, 12922},
      {"modulo", true, false, 0, 12922, 2922},
      {"modulo of a small code", true, false, 0, 8905, 8905},
      {"hook changing the code", false, true, 1, 12921, 12921},
      {"hook and modulo", true, true, 7, 18903, 8903},
  };
  for (const Case& c : cases) {
    PortRecord record{};
    HookLog log;
    log.replaceWith = c.replaceWith;
    record.errorCodesModulo = c.modulo;
    if (c.hook) {
      record.errorHook = RecordingHook;
      record.errorHookData = &log;
    }
    PortError = 0;
    PortReportError(&record, c.code);
    EXPECT_EQ(PortError, c.portError) << c.what;
    EXPECT_EQ(log.calls, c.hook ? 1 : 0) << c.what;
    if (c.hook) {
      EXPECT_EQ(log.seen, c.code) << c.what;
    }
  }
}

// --- Registry --------------------------------------------------------------------

TEST_F(PortLayerTest, UartAndFossilPortsTakeTheLowestFreeSlotOfTheirRange) {
  PortRecord r[5]{};
  // The search for a FOSSIL port begins at slot 9, past the eight slots that are paired with
  // interrupt entries. The UART ports that follow can therefore still have 1 and 2.
  EXPECT_EQ(TakeFossilRegistrySlot(&r[0]), 9);  // slot 1 is free but not for FOSSIL
  EXPECT_EQ(TakeUartRegistrySlot(&r[1]), 1);
  EXPECT_EQ(TakeUartRegistrySlot(&r[2]), 2);
  EXPECT_EQ(TakeFossilRegistrySlot(&r[3]), 10);
  EXPECT_EQ(r[3].registrySlot, 10);
  EXPECT_EQ(PortRegistry[10], &r[3]);

  ReleaseRegistrySlot(1);
  EXPECT_EQ(PortRegistry[1], nullptr);
  // Slot 3 has not been used yet, but the freed slot 1 is lower and is taken first.
  EXPECT_EQ(TakeUartRegistrySlot(&r[4]), 1);

  ReleaseRegistrySlot(0);  // out of range: ignored
  ReleaseRegistrySlot(37);
  EXPECT_EQ(PortRegistry[9], &r[0]);
}

TEST_F(PortLayerTest, FullRegistryAndInterruptSlotsAnswerZero) {
  std::vector<PortRecord> records(40);
  for (int i = 0; i < PORT_REGISTRY_SLOTS; ++i) {
    // Slot numbers count from 1, which leaves 0 free to mean that none was given. UART ports are
    // not confined to the first eight slots, so they can fill the whole registry, including the
    // range that FOSSIL ports search.
    ASSERT_EQ(TakeUartRegistrySlot(&records[i]), i + 1);
  }
  EXPECT_EQ(TakeUartRegistrySlot(&records[36]), 0);
  EXPECT_EQ(TakeFossilRegistrySlot(&records[36]), 0);
  EXPECT_EQ(records[36].registrySlot, 0);

  for (int i = 0; i < UART_ISR_SLOTS; ++i) ASSERT_EQ(TakeIsrSlot(&records[i]), i + 1);
  // The interrupt slots run out on their own, after eight, and a refused record keeps 0 as its
  // slot number.
  EXPECT_EQ(TakeIsrSlot(&records[36]), 0);
  EXPECT_EQ(records[36].isrSlot, 0);
  // A gap in the middle shows that the search goes back to the lowest free number.
  ReleaseIsrSlot(4);
  EXPECT_FALSE(IsrSlotUsed[4]);
  EXPECT_EQ(TakeIsrSlot(&records[36]), 4);
}

// A UART port's interrupt slot must equal its registry slot, since entry k
// finds its port through registry slot k. Opens and closes of both kinds,
// in a mixed order, keep that true.
TEST_F(PortLayerTest, UartInterruptSlotFollowsItsRegistrySlot) {
  std::vector<PortRecord> records(12);
  std::vector<PortRecord*> uart;
  // Each of the two searches picks its own lowest free number, and nothing passes from one to the
  // other. They agree only while both slots of a port are given back together and FOSSIL ports
  // keep out of 1 to 8.
  auto openUart = [&](int i) {
    PortRecord* p = &records[i];
    ASSERT_NE(TakeUartRegistrySlot(p), 0);
    ASSERT_NE(TakeIsrSlot(p), 0);
    EXPECT_EQ(p->isrSlot, p->registrySlot) << "record " << i;
    uart.push_back(p);
  };
  // Gives back both slots in one go. A FOSSIL record never took an interrupt slot, so its isrSlot
  // is 0 and only the registry slot is released.
  auto close = [&](PortRecord* p) {
    ReleaseRegistrySlot(p->registrySlot);
    if (p->isrSlot != 0) ReleaseIsrSlot(p->isrSlot);
  };
  // Records 0, 2 and 3 get 1, 2 and 3 in both tables; the FOSSIL record 1 goes to 9 and does not
  // shift them.
  openUart(0);
  ASSERT_NE(TakeFossilRegistrySlot(&records[1]), 0);
  openUart(2);
  openUart(3);
  close(&records[0]);
  close(&records[1]);
  openUart(4);  // reuses 1
  ASSERT_NE(TakeFossilRegistrySlot(&records[5]), 0);
  close(&records[3]);
  openUart(6);  // reuses 3
  // With 1, 2 and 3 in use again, this one goes to 4 in both tables.
  openUart(7);
  for (PortRecord* p : {&records[2], &records[4], &records[6], &records[7]}) {
    EXPECT_EQ(p->isrSlot, p->registrySlot);
    EXPECT_EQ(PortRegistry[p->isrSlot], p);
  }
}

// --- Start-up and exit --------------------------------------------------------------

std::string exitTrace;
// The handler that was current before EarlierExitHandler was set, kept so that it can be put back.
platform::ExitHandler handlerBeforeComms = nullptr;
// The exit handler takes no arguments, so it reaches the test's fake through this pointer.
FakePortDriver* exitFake = nullptr;

// Puts back the handler below it, so the chain can move on, then writes down how many closes had
// been made when its turn came.
void EarlierExitHandler() {
  platform::SetExitHandler(handlerBeforeComms);
  exitTrace += "earlier(closes=" + std::to_string(exitFake->CallCount("PortClose")) + ")";
}

TEST_F(PortLayerTest, ExitClosesOpenPortsThenRunsTheEarlierHandler) {
  FakePortDriver fake;
  exitFake = &fake;
  exitTrace.clear();
  // Set before CommsInit, so that the port layer's handler lies on top of this one and runs first.
  handlerBeforeComms = platform::SetExitHandler(EarlierExitHandler);
  CommsInit();
  EXPECT_EQ(platform::CurrentExitHandler(), &ClosePortsAtExit);
  fake.Install();  // start-up put the not-open table back

  PortRecord* uart = nullptr;
  PortRecord* fossil = nullptr;
  int code = platform::RunProgram([&] {
    uart = fake.OpenPort();
    // From here on the fake takes registry slots from the FOSSIL range, which puts the second port
    // in slot 9 and makes the exit code look beyond the UART slots.
    fake.fossilSlots = true;
    fossil = fake.OpenPort(1);
    ASSERT_NE(uart, nullptr);
    ASSERT_EQ(PortRegistry[1], uart);
    ASSERT_EQ(PortRegistry[9], fossil);
    // Leaves the program body with both ports open, so the two closes counted below are the work
    // of the exit handler.
    platform::Halt(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(fake.CallCount("PortClose"), 2);
  EXPECT_TRUE(fake.openPorts().empty());
  for (PortRecord* entry : PortRegistry) EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(exitTrace, "earlier(closes=2)");
  // Each handler has put back the one before it, and the fixture's reset left none at the bottom
  // of the chain.
  EXPECT_EQ(platform::CurrentExitHandler(), nullptr);
}

TEST_F(PortLayerTest, RepeatedStartUpChainsTheExitHandlerOnce) {
  handlerBeforeComms = platform::SetExitHandler(EarlierExitHandler);
  CommsInit();
  CommsInit();
  // One run of the handler must bring back the earlier one. Had the second start-up saved
  // ClosePortsAtExit as its own predecessor, the chain would lead back to itself and never reach
  // the earlier handler.
  ClosePortsAtExit();
  EXPECT_EQ(platform::CurrentExitHandler(), &EarlierExitHandler);
}

// The close gets the registry slot itself as its variable.
PortRecord** closedThrough = nullptr;
// Keeps the address of the variable, not the port in it, so the test can tell the slot itself from
// a copy. It empties the variable as a real close does.
void CloseNotingTheVariable(PortRecord*& port) {
  closedThrough = &port;
  port = nullptr;
}

TEST_F(PortLayerTest, ExitPassesTheRegistrySlotAsThePortVariable) {
  CommsInit();
  PortRecord record{};
  // The record is put in the registry by hand and no driver is installed, so the close at exit has
  // to go through the record's own closeProc.
  record.closeProc = CloseNotingTheVariable;
  PortRegistry[5] = &record;
  platform::RunProgram([] {});
  // A close through a local copy of the pointer would give another address here and leave slot 5
  // pointing at the record.
  EXPECT_EQ(closedThrough, &PortRegistry[5]);
  EXPECT_EQ(PortRegistry[5], nullptr);
}

int entryCalls[UART_ISR_SLOTS] = {};
// Makes a separate function for each number, so a table filled in the wrong order raises the wrong
// counter. K counts from 1 and the counters from 0.
template <int K>
void Entry() {
  ++entryCalls[K - 1];
}

TEST_F(PortLayerTest, StartUpFillsTheTablesAndEmptiesTheRegistry) {
  const UartInterruptEntry routines[UART_ISR_SLOTS] = {Entry<1>, Entry<2>, Entry<3>, Entry<4>,
                                                       Entry<5>, Entry<6>, Entry<7>, Entry<8>};
  SetUartInterruptRoutines(routines);
  PortRecord record{};
  // Leaves something behind in the registry, the interrupt slots and the operation table, all of
  // which CommsInit has to wipe.
  PortRegistry[3] = &record;
  IsrSlotUsed[3] = true;
  portOps.PortCanSend = [](PortRecord*) { return true; };
  CommsInit();

  for (int k = 1; k <= UART_ISR_SLOTS; ++k) {
    ASSERT_NE(UartInterruptEntries[k], nullptr);
    // The array handed over counts from 0 and the table from 1, so routines[0] must turn up as
    // entry 1.
    UartInterruptEntries[k]();
    EXPECT_EQ(entryCalls[k - 1], 1) << "entry " << k;
    EXPECT_FALSE(IsrSlotUsed[k]);
  }
  EXPECT_EQ(PortRegistry[3], nullptr);
  PortError = 0;
  // The replacement above answers true and leaves PortError alone; false together with the
  // not-open code shows that the table was put back.
  EXPECT_FALSE(PortCanSend(&record));
  EXPECT_EQ(PortError, PORT_NOT_OPEN);

  // Swaps this test's routines for nulls, so that they do not carry over into a later test.
  const UartInterruptEntry none[UART_ISR_SLOTS] = {};
  SetUartInterruptRoutines(none);
}

}  // namespace
}  // namespace comms
