#include "pc/uart_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pc/cpu.h"
#include "pc/interrupt_vectors.h"
#include "pc/pic.h"
#include "pc/port_io.h"
#include "pc/serial_hardware.h"
#include "platform/clock.h"
#include "platform/wait.h"

namespace pc {
namespace {

using namespace uart;

constexpr std::uint16_t kCom1 = 0x3F8;
constexpr std::uint8_t kCom1Vector = 0x0C;

std::uint8_t In(std::uint16_t offset, std::uint16_t base = kCom1) {
  return PortIn(static_cast<std::uint16_t>(base + offset));
}
void Out(std::uint16_t offset, std::uint8_t value, std::uint16_t base = kCom1) {
  PortOut(static_cast<std::uint16_t>(base + offset), value);
}

std::string KindName(const ::testing::TestParamInfo<UartType>& kind) {
  return std::string("U") + UartTypeName(kind.param);
}

class UartTest : public ::testing::TestWithParam<UartType> {
 protected:
  UartTest() : bench(GetParam()) {}
  SerialTestBench bench;
  UartModel& uart = bench.Uart(1);
  line::MemoryConnection& caller = bench.Caller(1);
};

class Uart16550ATest : public ::testing::Test {
 protected:
  SerialTestBench bench{UartType::k16550A};
  UartModel& uart = bench.Uart(1);
  line::MemoryConnection& caller = bench.Caller(1);
};

// --- The four kinds as a driver's detection sees them --------------------------

struct TypeCase {
  UartType type;
  std::uint8_t scratchReadsBack;  // after writing F0h
  std::uint8_t iirTopAfterC1;     // IIR AND C0h after FCR C1h
};
constexpr TypeCase kTypeCases[] = {
    {UartType::k8250B, 0xFF, 0x00},
    {UartType::k16450, 0xF0, 0x00},
    {UartType::k16550, 0xF0, 0x80},
    {UartType::k16550A, 0xF0, 0xC0},
};

TEST(UartTypes, DetectionProbesTellTheFourKindsApart) {
  for (const TypeCase& c : kTypeCases) {
    SCOPED_TRACE(UartTypeName(c.type));
    SerialTestBench bench(c.type);
    // Presence: the unused bits read 0 and IER holds what is written.
    EXPECT_EQ(In(kIer) & 0xF0, 0);
    EXPECT_EQ(In(kIir) & 0x30, 0);
    EXPECT_EQ(In(kMcr) & 0xE0, 0);
    Out(kIer, 0xFF);
    EXPECT_EQ(In(kIer), 0x0F);
    Out(kIer, 0x00);
    EXPECT_EQ(In(kIer), 0x00);
    Out(kMcr, 0xFF);
    EXPECT_EQ(In(kMcr), 0x1F);
    Out(kMcr, 0x03);

    Out(kScr, 0xF0);
    EXPECT_EQ(In(kScr), c.scratchReadsBack);
    EXPECT_EQ(In(kIir) & kIirFifoMask, 0x00);
    Out(kFcr, 0xC1);
    EXPECT_EQ(In(kIir) & kIirFifoMask, c.iirTopAfterC1);
    Out(kFcr, 0x01);
    Out(kFcr, 0x00);
    EXPECT_EQ(In(kIir), kIirNoInterrupt);
  }
}

TEST(UartTypes, NamesFromTheEnvironment) {
  struct {
    const char* text;
    bool ok;
    UartType type;
  } cases[] = {
      {"8250", true, UartType::k8250B},    {"16450", true, UartType::k16450},
      {"16550", true, UartType::k16550},   {"16550A", true, UartType::k16550A},
      {"16550a", true, UartType::k16550A}, {"", true, kDefaultUartType},
      {"16750", false, kDefaultUartType},  {"8250B ", false, kDefaultUartType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ::setenv("MCHURCH_UART_TYPE", c.text, 1);
    UartType t = UartType::k8250B;
    EXPECT_EQ(UartTypeFromEnvironment(t), c.ok);
    EXPECT_EQ(t, c.type);
  }
  ::unsetenv("MCHURCH_UART_TYPE");
  UartType t = UartType::k8250B;
  EXPECT_TRUE(UartTypeFromEnvironment(t));
  EXPECT_EQ(t, UartType::k16550A);
}

// --- Registers common to all kinds ---------------------------------------------

TEST_P(UartTest, HandedOverAsABbsLeavesThePort) {
  EXPECT_FALSE(uart.LineOpened());
  EXPECT_FALSE(caller.Carrier());
  EXPECT_EQ(In(kLcr), kLcr8N1);  // the first access opens the line
  EXPECT_TRUE(uart.LineOpened());
  EXPECT_TRUE(caller.Carrier());
  EXPECT_EQ(In(kMcr), kMcrDtr | kMcrRts);
  EXPECT_EQ(In(kIer), 0x00);
  EXPECT_EQ(In(kIir), kIirNoInterrupt);
  EXPECT_EQ(In(kLsr), kLsrThrEmpty | kLsrTxEmpty);
  EXPECT_EQ(In(kMsr), kMsrCts | kMsrDsr | kMsrDcd);  // carrier, no change bits
  EXPECT_EQ(uart.Divisor(), 3);                      // 38400
  EXPECT_EQ(caller.lineSpeed, 38400);
  // Ports nobody touches are never opened.
  EXPECT_FALSE(bench.Uart(2).LineOpened());
}

TEST_P(UartTest, StartingSpeedAndAFailedLine) {
  caller.initialBaud = 9600;
  caller.openSucceeds = false;
  Out(kLcr, kLcr8N1 | kLcrDlab);
  EXPECT_EQ(In(kDll), 12);
  EXPECT_EQ(In(kDlm), 0);
  Out(kLcr, kLcr8N1);
  EXPECT_EQ(In(kMsr), 0x00);  // no caller: no carrier, CTS or DSR
  // Bytes sent into a dead line are gone at once.
  Out(kThr, 'x');
  EXPECT_EQ(In(kLsr) & (kLsrThrEmpty | kLsrTxEmpty), kLsrThrEmpty | kLsrTxEmpty);
  EXPECT_EQ(caller.toCaller, "");
}

TEST_P(UartTest, DivisorLatchAndLineControl) {
  Out(kIer, kIerReceivedData);
  Out(kLcr, kLcrDlab | 0x1B);  // 8 data bits, even parity, DLAB
  EXPECT_EQ(In(kLcr), kLcrDlab | 0x1B);
  Out(kDll, 12);
  Out(kDlm, 0);
  EXPECT_EQ(In(kDll), 12);
  EXPECT_EQ(In(kDlm), 0);
  EXPECT_EQ(caller.lineSpeed, 38400);  // not passed on while the latch is selected
  Out(kLcr, 0x1B);
  EXPECT_EQ(caller.lineSpeed, 9600);
  EXPECT_EQ(In(kIer), kIerReceivedData);  // +1 is IER again, unchanged by the divisor
  EXPECT_EQ(In(kLcr), 0x1B);

  // Divisor 0 runs at 115200; 0x0180 is 300 baud.
  Out(kLcr, kLcrDlab);
  Out(kDll, 0);
  Out(kLcr, 0x03);
  EXPECT_EQ(uart.LineSpeed(), 115200);
  EXPECT_EQ(caller.lineSpeed, 115200);
  Out(kLcr, kLcrDlab);
  Out(kDll, 0x80);
  Out(kDlm, 0x01);
  Out(kLcr, 0x03);
  EXPECT_EQ(caller.lineSpeed, 300);

  // Bytes written with the latch selected are divisor bytes, not data.
  Out(kLcr, kLcrDlab);
  Out(kThr, 6);
  Out(kLcr, 0x03);
  EXPECT_EQ(caller.toCaller, "");
  EXPECT_EQ(caller.lineSpeed, 115200 / 0x0106);
}

TEST_P(UartTest, InterruptSourcesInPriorityOrder) {
  Out(kIer, kIerMask);
  EXPECT_EQ(In(kIir) & 0x0F, kIirThrEmpty);
  In(kIir);  // THRE was reported: cleared
  EXPECT_EQ(In(kIir) & 0x0F, kIirNoInterrupt);

  // All four at once: a byte with a framing error, THRE again, a modem change.
  uart.ReceiveFromLine('a', kLsrFraming);
  Out(kIer, kIerMask);
  uart.SetModemInputs(kMsrDsr | kMsrDcd);  // CTS drops
  EXPECT_EQ(In(kIir) & 0x0F, kIirLineStatus);
  EXPECT_EQ(In(kLsr), kLsrDataReady | kLsrFraming | kLsrThrEmpty | kLsrTxEmpty);
  EXPECT_EQ(In(kIir) & 0x0F, kIirReceivedData);
  EXPECT_EQ(In(kRbr), 'a');
  EXPECT_EQ(In(kIir) & 0x0F, kIirThrEmpty);
  EXPECT_EQ(In(kIir) & 0x0F, kIirModemStatus);
  EXPECT_EQ(In(kMsr), kMsrDsr | kMsrDcd | kMsrDeltaCts);
  EXPECT_EQ(In(kIir) & 0x0F, kIirNoInterrupt);
  EXPECT_EQ(In(kMsr), kMsrDsr | kMsrDcd);  // the change bit went with the read

  // A source whose enable bit is off is not reported.
  Out(kIer, 0);
  uart.ReceiveFromLine('b', kLsrParity);
  EXPECT_EQ(In(kIir) & 0x0F, kIirNoInterrupt);
  EXPECT_EQ(In(kLsr) & kLsrParity, kLsrParity);
  EXPECT_EQ(In(kLsr) & kLsrParity, 0);
  EXPECT_EQ(In(kRbr), 'b');
}

TEST_P(UartTest, TransmitterEmptyInterrupt) {
  // Enabling THRE with THR empty raises it; each IER write does so again.
  Out(kIer, kIerThrEmpty);
  EXPECT_EQ(In(kIir) & 0x0F, kIirThrEmpty);
  EXPECT_EQ(In(kIir) & 0x0F, kIirNoInterrupt);
  Out(kIer, kIerThrEmpty);
  EXPECT_EQ(In(kIir) & 0x0F, kIirThrEmpty);
  // Writing THR clears it; the byte waits there until time passes on the
  // line (a pump), which takes it, and THR is empty again.
  Out(kThr, 'h');
  EXPECT_EQ(In(kIir) & 0x0F, kIirNoInterrupt);
  EXPECT_EQ(caller.toCaller, "");
  uart.StepLine();  // a step moves received bytes, not these
  EXPECT_EQ(caller.toCaller, "");
  uart.Pump();
  EXPECT_EQ(caller.toCaller, "h");
  EXPECT_EQ(In(kIir) & 0x0F, kIirThrEmpty);
  // A line whose queue is full keeps the byte in THR until it drains.
  caller.capacity = 1;
  Out(kThr, 'i');
  uart.Pump();
  EXPECT_EQ(In(kIir) & 0x0F, kIirNoInterrupt);
  EXPECT_EQ(In(kLsr) & (kLsrThrEmpty | kLsrTxEmpty), 0);
  EXPECT_EQ(caller.toCaller, "h");
  caller.toCaller.clear();  // the caller reads what came
  uart.Pump();
  EXPECT_EQ(caller.toCaller, "i");
  EXPECT_EQ(In(kLsr) & (kLsrThrEmpty | kLsrTxEmpty), kLsrThrEmpty | kLsrTxEmpty);
  EXPECT_EQ(In(kIir) & 0x0F, kIirThrEmpty);
}

TEST_P(UartTest, ModemStatusFollowsTheCarrier) {
  Out(kIer, kIerModemStatus);
  EXPECT_EQ(In(kMsr), kMsrCts | kMsrDsr | kMsrDcd);
  uart.SetModemInputs(kMsrCts | kMsrDsr | kMsrDcd | kMsrRi);  // ringing
  EXPECT_EQ(In(kMsr), kMsrCts | kMsrDsr | kMsrDcd | kMsrRi);  // RI rising: no change bit
  uart.SetModemInputs(kMsrCts | kMsrDsr | kMsrDcd);
  EXPECT_EQ(In(kIir) & 0x0F, kIirModemStatus);
  EXPECT_EQ(In(kMsr), kMsrCts | kMsrDsr | kMsrDcd | kMsrRingEnded);

  caller.HangUp();
  EXPECT_EQ(In(kIir) & 0x0F, kIirNoInterrupt);  // seen at the next pump
  PumpSerialHardware();
  EXPECT_EQ(In(kIir) & 0x0F, kIirModemStatus);
  EXPECT_EQ(In(kMsr), kMsrDeltaCts | kMsrDeltaDsr | kMsrDeltaDcd);
  EXPECT_EQ(In(kMsr), 0x00);
  EXPECT_EQ(In(kIir) & 0x0F, kIirNoInterrupt);
}

TEST_P(UartTest, OverrunKeepsTheLatestInRbrWithoutAFifo) {
  uart.ReceiveFromLine('1');
  uart.ReceiveFromLine('2');
  EXPECT_EQ(In(kLsr) & (kLsrDataReady | kLsrOverrun), kLsrDataReady | kLsrOverrun);
  EXPECT_EQ(In(kLsr) & kLsrOverrun, 0);  // read clears it
  EXPECT_EQ(In(kRbr), '2');
  EXPECT_EQ(In(kLsr) & kLsrDataReady, 0);
  EXPECT_EQ(In(kRbr), '2');  // an empty RBR reads its last byte again
}

TEST_P(UartTest, Out2GatesTheIrqLine) {
  Out(kIer, kIerReceivedData);
  uart.ReceiveFromLine('k');
  EXPECT_FALSE(uart.IrqOutput());
  EXPECT_FALSE(Pics().IrqLine(4));
  Out(kMcr, kMcrDtr | kMcrRts | kMcrOut2);
  EXPECT_TRUE(uart.IrqOutput());
  EXPECT_TRUE(Pics().IrqLine(4));
  Out(kMcr, kMcrDtr | kMcrOut1);  // OUT1 is not OUT2
  EXPECT_FALSE(Pics().IrqLine(4));
  Out(kMcr, kMcrOut2);
  EXPECT_TRUE(Pics().IrqLine(4));
  In(kRbr);
  EXPECT_FALSE(Pics().IrqLine(4));
}

TEST_P(UartTest, TakesOnlyWhatFitsFromTheLine) {
  caller.fromCaller = "abc";
  PumpSerialHardware();
  EXPECT_EQ(caller.fromCaller, "abc");  // the line opens at the first register access
  In(kLsr);
  PumpSerialHardware();
  EXPECT_EQ(uart.RxCount(), 1);
  EXPECT_EQ(caller.fromCaller, "bc");  // the rest waits on the line, not lost
  EXPECT_EQ(In(kLsr) & (kLsrDataReady | kLsrOverrun), kLsrDataReady);
  std::string got;
  while (!caller.fromCaller.empty() || (In(kLsr) & kLsrDataReady)) {
    if (In(kLsr) & kLsrDataReady) got += static_cast<char>(In(kRbr));
    uart.StepLine();
  }
  EXPECT_EQ(got, "abc");
}

// A string written to THR (REP OUTSB) ends as the same number of single
// writes: the line takes what it has room for at once, what is left waits
// in THR or the transmit FIFO (one byte overwritten in THR, a full FIFO
// dropping the rest), and a line that hung up since the last step takes
// nothing. Each case runs both ways on a fresh UART, written to without a
// delivery point between the writes.
TEST(UartStrings, AStringToThrEndsAsTheSameSingleWrites) {
  struct Case {
    std::size_t room;  // what the line takes
    bool fifo;         // FCR's FIFO enable written first
    bool hungUp;       // the caller hangs up just before the writes
  };
  const Case cases[] = {{1000, false, false}, {1000, true, false}, {7, false, false},
                        {7, true, false},     {0, true, false},    {3, true, true},
                        {1000, false, true}};
  const std::string text = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  struct Result {
    std::string sent;
    int txCount;
    std::uint8_t lsr, iir, msr;
    bool irq;
  };
  for (int k = 0; k < 4 * static_cast<int>(std::size(cases)); ++k) {
    const UartType type = static_cast<UartType>(k / static_cast<int>(std::size(cases)));
    const Case& c = cases[k % std::size(cases)];
    const bool workingFifo = type == UartType::k16550A;
    SCOPED_TRACE(::testing::Message() << UartTypeName(type) << " room " << c.room << " fifo "
                                      << c.fifo << " hung up " << c.hungUp);
    auto run = [&](bool asString) {
      SerialTestBench b(type);
      UartModel& u = b.Uart(1);
      line::MemoryConnection& line = b.Caller(1);
      Out(kFcr, c.fifo ? 0x07 : 0x00);
      Out(kMcr, kMcrOut2);
      Out(kIer, kIerThrEmpty | kIerModemStatus);
      In(kIir);  // THRE taken: the writes raise it again
      line.capacity = c.room;
      if (c.hungUp) line.HangUp();
      const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
      const std::uint16_t thr = static_cast<std::uint16_t>(kCom1 + kThr);
      if (asString) {
        u.OutString(thr, data, text.size());
      } else {
        for (std::size_t i = 0; i < text.size(); ++i) u.Out(thr, data[i]);
      }
      u.Pump();  // time passes: the line takes what THR or the FIFO holds
      return Result{line.toCaller, u.TxCount(), u.PeekLsr(),
                    u.PeekIir(),   u.PeekMsr(), u.IrqOutput()};
    };
    const Result single = run(false);
    const Result string = run(true);
    // What the single writes give, worked out: a FIFO keeps the first 16
    // and drops the rest, THR alone keeps the last; the line takes what
    // it has room for, and nothing once the caller hung up.
    const std::string kept = workingFifo && c.fifo ? text.substr(0, 16) : text.substr(25);
    const std::size_t taken = c.hungUp ? 0 : std::min(c.room, kept.size());
    const int held = c.hungUp ? 0 : static_cast<int>(kept.size() - taken);
    EXPECT_EQ(single.sent, kept.substr(0, taken));
    EXPECT_EQ(single.txCount, held);
    EXPECT_EQ(string.sent, single.sent);
    EXPECT_EQ(string.txCount, single.txCount);
    EXPECT_EQ(string.lsr, single.lsr);
    EXPECT_EQ(string.iir, single.iir);
    EXPECT_EQ(string.msr, single.msr);
    EXPECT_EQ(string.irq, single.irq);
    if (c.hungUp) {
      EXPECT_EQ(string.msr & (kMsrDcd | kMsrDeltaDcd), kMsrDeltaDcd);
    }
  }
}

// The deliverer steps a line only when something a step acts on changed:
// the caller's side (bytes, room, carrier) or the receive side of the UART
// (a byte read). Bytes written to THR wait for the line's pump instead.
TEST_F(Uart16550ATest, ALineIsSteppedOnlyWhenItOrItsUartChanged) {
  In(kLsr);  // opens the line
  uart.StepLine();
  uart.StepLine();
  EXPECT_FALSE(uart.NeedsStep());
  DeliverInterrupts();  // a delivery point with nothing new
  EXPECT_FALSE(uart.NeedsStep());

  caller.fromCaller = "ab";
  EXPECT_TRUE(uart.NeedsStep());
  DeliverInterrupts();
  EXPECT_EQ(uart.RxCount(), 1);  // RBR holds one; the other waits on the line
  uart.StepLine();
  EXPECT_FALSE(uart.NeedsStep());
  EXPECT_EQ(In(kRbr), 'a');  // room again: the next step takes the next byte
  EXPECT_TRUE(uart.NeedsStep());
  DeliverInterrupts();
  EXPECT_EQ(In(kRbr), 'b');

  uart.StepLine();
  uart.StepLine();
  Out(kThr, 'x');
  EXPECT_FALSE(uart.NeedsStep());
  DeliverInterrupts();
  EXPECT_EQ(caller.toCaller, "");
  uart.Pump();
  EXPECT_EQ(caller.toCaller, "x");
  uart.StepLine();
  EXPECT_FALSE(uart.NeedsStep());

  caller.HangUp();
  EXPECT_TRUE(uart.NeedsStep());
  DeliverInterrupts();
  EXPECT_EQ(In(kMsr) & (kMsrDcd | kMsrDeltaDcd), kMsrDeltaDcd);
}

// Whatever the first access is, the line is opened (and the port found as
// it was handed over) before the access acts: a THR write or a string to
// THR goes into the FIFO the hand-over turned on, an IER write raises THRE
// on an opened line.
TEST_P(UartTest, TheFirstAccessOfAnyKindOpensTheLineBeforeItActs) {
  const bool fifo = GetParam() == UartType::k16550A;
  const std::uint8_t xyz[] = {'x', 'y', 'z'};
  struct Case {
    const char* name;
    void (*access)(const std::uint8_t* bytes);
    int txCount;  // what the transmitter then holds, with and without a FIFO
    int txCountWithoutFifo;
    std::uint8_t iir;  // IIR's source after
  };
  const Case cases[] = {
      {"IN LSR", [](const std::uint8_t*) { In(kLsr); }, 0, 0, kIirNoInterrupt},
      {"IN IIR", [](const std::uint8_t*) { In(kIir); }, 0, 0, kIirNoInterrupt},
      {"OUT THR", [](const std::uint8_t* b) { Out(kThr, b[0]); }, 1, 1, kIirNoInterrupt},
      {"OUTSB THR",
       [](const std::uint8_t* b) { PortOutString(static_cast<std::uint16_t>(kCom1 + kThr), b, 3); },
       3, 1, kIirNoInterrupt},
      {"OUT IER", [](const std::uint8_t*) { Out(kIer, kIerThrEmpty); }, 0, 0, kIirThrEmpty},
      {"OUT LCR", [](const std::uint8_t*) { Out(kLcr, kLcr8N1 | kLcrDlab); }, 0, 0,
       kIirNoInterrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SerialTestBench b(GetParam());
    UartModel& u = b.Uart(1);
    u.SetFcrAtHandOver(kFcrEnable | kFcrTriggerMask);
    b.Caller(1).capacity = 0;  // what THR takes stays in the transmitter
    ASSERT_FALSE(u.LineOpened());
    c.access(xyz);
    EXPECT_TRUE(u.LineOpened());
    EXPECT_TRUE(b.Caller(1).Carrier());
    EXPECT_EQ(b.Caller(1).lineSpeed, 38400);
    EXPECT_EQ(u.FifoEnabled(), fifo);
    EXPECT_EQ(u.TxCount(), fifo ? c.txCount : c.txCountWithoutFifo);
    EXPECT_EQ(u.PeekIir() & 0x0F, c.iir);
  }
}

// An IER write that gives the enables they have already (the interrupt
// routine's, once a load) and an IIR read that takes THRE each work out
// only what can change; what IIR, the interrupt output and the controller's
// line then show is what a fresh look at every source gives: for IER, the
// same enables written after a 0; for IIR, the next source below THRE.
TEST_P(UartTest, ARepeatedIerWriteAndAnIirReadOfThreAnswerAsAFreshLook) {
  const std::uint8_t enables[] = {kIerThrEmpty, kIerThrEmpty | kIerModemStatus,
                                  kIerThrEmpty | kIerModemStatus | kIerReceivedData,
                                  kIerModemStatus | kIerReceivedData};
  struct Seen {
    std::uint8_t iir;
    bool output, line;
    bool operator==(const Seen&) const = default;
  };
  for (int state = 0; state < 16; ++state) {
    const bool modemChange = state & 1, received = state & 2, thrHeld = state & 4, out2 = state & 8;
    for (std::uint8_t ier : enables) {
      SCOPED_TRACE(::testing::Message()
                   << "modem change " << modemChange << " received " << received << " THR held "
                   << thrHeld << " OUT2 " << out2 << " IER " << int{ier});
      SerialTestBench b(GetParam());
      UartModel& u = b.Uart(1);
      b.Caller(1).capacity = 0;
      Out(kMcr, out2 ? kMcrOut2 : 0);
      Out(kIer, ier);
      if (thrHeld) Out(kThr, 'q');
      if (received) u.ReceiveFromLine('r');
      if (modemChange) u.SetModemInputs(kMsrDsr | kMsrDcd);  // CTS drops
      auto seen = [&u] { return Seen{u.PeekIir(), u.IrqOutput(), Pics().IrqLine(4)}; };
      auto sameAgainAsFresh = [&] {
        Out(kIer, ier);  // the same enables again
        const Seen again = seen();
        Out(kIer, 0);
        Out(kIer, ier);
        EXPECT_EQ(again, seen());
        EXPECT_EQ(again.output, again.line);
      };
      sameAgainAsFresh();
      if ((u.PeekIir() & 0x0F) != kIirThrEmpty) continue;
      In(kIir);
      const bool modemLeft = modemChange && (ier & kIerModemStatus);
      const std::uint8_t next = modemLeft ? kIirModemStatus : kIirNoInterrupt;
      EXPECT_EQ(u.PeekIir() & 0x0F, next);
      EXPECT_EQ(u.IrqOutput(), out2 && modemLeft);
      EXPECT_EQ(Pics().IrqLine(4), out2 && modemLeft);
      // THRE taken, as a transmit interrupt leaves it: the routine's IER
      // write brings it back.
      sameAgainAsFresh();
      EXPECT_EQ(u.PeekIir() & 0x0F, kIirThrEmpty);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, UartTest,
                         ::testing::Values(UartType::k8250B, UartType::k16450, UartType::k16550,
                                           UartType::k16550A),
                         KindName);

// --- The plain 16550 and the 16550A's FIFO -------------------------------------

TEST(Uart16550, FifoBitsShowButTheChipBehavesAsA16450) {
  SerialTestBench bench(UartType::k16550);
  line::MemoryConnection& caller = bench.Caller(1);
  Out(kFcr, 0xC7);
  EXPECT_EQ(In(kIir), kIirFifoBroken | kIirNoInterrupt);
  caller.fromCaller = "xyz";
  PumpSerialHardware();
  EXPECT_EQ(bench.Uart(1).RxCount(), 1);
  Out(kIer, kIerReceivedData);
  EXPECT_EQ(In(kIir), kIirFifoBroken | kIirReceivedData);
}

TEST_F(Uart16550ATest, FifoFillsTriggersAndTimesOut) {
  Out(kFcr, 0x81);  // FIFO on, trigger 8
  Out(kIer, kIerReceivedData);
  EXPECT_EQ(In(kIir), kIirFifoOn | kIirNoInterrupt);

  // Three bytes and a quiet line: the character timeout.
  caller.fromCaller = "abc";
  PumpSerialHardware();
  EXPECT_EQ(uart.RxCount(), 3);
  EXPECT_EQ(In(kIir), kIirFifoOn | kIirCharTimeout);
  EXPECT_EQ(In(kRbr), 'a');
  EXPECT_EQ(In(kIir), kIirFifoOn | kIirNoInterrupt);  // the read restarts the timer
  uart.StepLine();
  EXPECT_EQ(In(kIir), kIirFifoOn | kIirCharTimeout);  // and it runs out again
  EXPECT_EQ(In(kRbr), 'b');
  EXPECT_EQ(In(kRbr), 'c');
  EXPECT_EQ(In(kLsr) & kLsrDataReady, 0);

  // Twenty bytes: sixteen fit, the rest stay on the line; at the trigger
  // level the received-data interrupt shows (no timeout while more come).
  caller.fromCaller = "0123456789ABCDEFGHIJ";
  PumpSerialHardware();
  EXPECT_EQ(uart.RxCount(), 16);
  EXPECT_EQ(caller.fromCaller, "GHIJ");
  EXPECT_EQ(In(kIir), kIirFifoOn | kIirReceivedData);
  std::string got;
  while (In(kLsr) & kLsrDataReady) got += static_cast<char>(In(kRbr));
  EXPECT_EQ(got, "0123456789ABCDEF");
  EXPECT_EQ(In(kLsr) & kLsrOverrun, 0);

  // Bytes pushed as on a real line overrun a full FIFO: the 17th is lost.
  caller.fromCaller.clear();
  Out(kFcr, 0x87);  // clear both FIFOs
  EXPECT_EQ(uart.RxCount(), 0);
  for (int i = 0; i < 17; ++i) uart.ReceiveFromLine(static_cast<std::uint8_t>('a' + i));
  EXPECT_EQ(In(kLsr) & kLsrOverrun, kLsrOverrun);
  got.clear();
  while (In(kLsr) & kLsrDataReady) got += static_cast<char>(In(kRbr));
  EXPECT_EQ(got, "abcdefghijklmnop");
}

// The program serving the UART says how much room its receive buffer has;
// a line that can wait gives the FIFO no more than that, counting what the
// FIFO holds already. A serial device's bytes come regardless.
class ProgramRoomTest : public Uart16550ATest {
 protected:
  static int RoomOf(const void* context) { return *static_cast<const int*>(context); }
  void SetUp() override {
    Out(kFcr, 0xC1);  // FIFO on, trigger 14
    Out(kIer, kIerReceivedData);
  }
  void TearDown() override { ClearReceiveRoom(kCom1, &room); }
  int room = 0;
};

TEST_F(ProgramRoomTest, ALineThatCanWaitIsFedOnlyAsFarAsTheProgramHasRoom) {
  struct Case {
    const char* what;
    bool canWait;
    bool registered;
    int room;
    int inFifo;  // bytes the FIFO holds before the step
    int taken;   // from the line's twenty
    bool timeout;
  };
  const Case cases[] = {
      {"no program said", true, false, 0, 0, 16, false},
      {"room for all", true, true, 100, 0, 16, false},
      {"room for five", true, true, 5, 0, 5, true},
      {"the FIFO's bytes count", true, true, 8, 5, 3, true},
      {"no room", true, true, 0, 0, 0, false},
      {"the FIFO holds more than the room", true, true, 2, 5, 0, true},
      {"a serial device", false, true, 0, 0, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    caller.fromCaller.clear();
    Out(kFcr, 0xC7);  // both FIFOs cleared, trigger 14
    caller.canWait = true;
    ClearReceiveRoom(kCom1, &room);
    caller.fromCaller = std::string(static_cast<std::size_t>(c.inFifo), '-');
    uart.StepLine();
    ASSERT_EQ(uart.RxCount(), c.inFifo);
    caller.canWait = c.canWait;
    room = c.room;
    if (c.registered) SetReceiveRoom(kCom1, RoomOf, &room);
    caller.fromCaller = std::string(20, 'x');
    uart.StepLine();
    EXPECT_EQ(uart.RxCount(), c.inFifo + c.taken);
    EXPECT_EQ(caller.fromCaller.size(), 20u - static_cast<std::size_t>(c.taken));  // the rest waits
    // A held caller is a quiet line: below the trigger the timeout shows.
    EXPECT_EQ(In(kIir) & kIirIdMask,
              c.timeout ? kIirCharTimeout : (c.inFifo + c.taken >= 14 ? kIirReceivedData : 0));
  }
}

TEST_F(ProgramRoomTest, AHeldLineIsSteppedAgainOnceTheProgramHasRoom) {
  SetReceiveRoom(kCom1, RoomOf, &room);
  caller.fromCaller = "abcdef";
  uart.StepLine();
  EXPECT_EQ(uart.RxCount(), 0);
  EXPECT_FALSE(uart.NeedsStep());  // nothing changed: no step
  room = 4;                        // the program read some
  EXPECT_TRUE(uart.NeedsStep());
  DeliverInterrupts();
  EXPECT_EQ(uart.RxCount(), 4);
  uart.StepLine();                 // the step's own reading shows at the next
  EXPECT_FALSE(uart.NeedsStep());  // the FIFO's four fill the room
  EXPECT_EQ(caller.fromCaller, "ef");
  std::string got;
  while (In(kLsr) & kLsrDataReady) got += static_cast<char>(In(kRbr));
  EXPECT_EQ(got, "abcd");
  room = 100;
  DeliverInterrupts();
  while (In(kLsr) & kLsrDataReady) got += static_cast<char>(In(kRbr));
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(In(kLsr) & kLsrOverrun, 0);
}

TEST_F(ProgramRoomTest, OnlyTheProgramThatSaidCanTakeItsRoomBack) {
  int other = 0;
  SetReceiveRoom(kCom1, RoomOf, &room);
  ClearReceiveRoom(kCom1, &other);  // another context: still registered
  ClearReceiveRoom(0x2F8, &room);   // another UART: still registered
  caller.fromCaller = "abc";
  uart.StepLine();
  EXPECT_EQ(uart.RxCount(), 0);
  ClearReceiveRoom(kCom1, &room);
  uart.StepLine();
  EXPECT_EQ(uart.RxCount(), 3);
}

// The program's DTR and RTS reach the line whenever they change; OUT2 and
// the other bits are the PC's own.
TEST_F(Uart16550ATest, DtrAndRtsGoToTheLine) {
  In(kLsr);  // opens the line
  const int before = caller.modemOutputChanges;
  Out(kMcr, kMcrDtr | kMcrRts | kMcrOut2);  // as handed over, OUT2 added
  EXPECT_EQ(caller.modemOutputChanges, before);
  Out(kMcr, kMcrDtr | kMcrOut2);
  EXPECT_EQ(caller.modemOutputChanges, before + 1);
  EXPECT_TRUE(caller.dtr);
  EXPECT_FALSE(caller.rts);
  Out(kMcr, kMcrRts);
  EXPECT_EQ(caller.modemOutputChanges, before + 2);
  EXPECT_FALSE(caller.dtr);
  EXPECT_TRUE(caller.rts);
}

TEST_F(Uart16550ATest, FifoErrorBitAndModeChanges) {
  Out(kFcr, 0x01);
  uart.ReceiveFromLine('p', kLsrParity);
  uart.ReceiveFromLine('q');
  EXPECT_EQ(In(kLsr) & (kLsrFifoError | kLsrParity), kLsrFifoError | kLsrParity);
  EXPECT_EQ(In(kLsr) & (kLsrFifoError | kLsrParity), kLsrFifoError);  // the byte is still in
  EXPECT_EQ(In(kRbr), 'p');
  EXPECT_EQ(In(kLsr) & kLsrFifoError, 0);
  // Switching the FIFO off empties it.
  Out(kFcr, 0x00);
  EXPECT_EQ(uart.RxCount(), 0);
  EXPECT_EQ(In(kIir) & kIirFifoMask, 0);
  // Trigger bits written with the enable bit clear are not taken.
  Out(kFcr, 0xC0);
  EXPECT_FALSE(uart.FifoEnabled());
  Out(kFcr, 0x01);
  Out(kIer, kIerReceivedData);
  caller.fromCaller = "z";
  PumpSerialHardware();
  EXPECT_EQ(In(kIir), kIirFifoOn | kIirReceivedData);  // trigger level 1
}

TEST_F(Uart16550ATest, TransmitFifoHoldsSixteenWhileTheLineIsFull) {
  Out(kFcr, 0x07);
  caller.capacity = 0;
  for (int i = 0; i < 18; ++i) Out(kThr, static_cast<std::uint8_t>('A' + i));
  EXPECT_EQ(uart.TxCount(), 16);  // the last two found the FIFO full
  uart.Pump();
  EXPECT_EQ(caller.toCaller, "");  // still full
  EXPECT_EQ(uart.TxCount(), 16);
  caller.capacity = 100;
  uart.Pump();
  EXPECT_EQ(caller.toCaller, "ABCDEFGHIJKLMNOP");
}

// --- Interrupts end to end: a routine in the vector table -------------------------

struct IsrLog {
  std::string received;
  std::vector<std::uint8_t> modemStatus;
  int transmitEmpty = 0;
  int calls = 0;
  std::string toSend;
};
IsrLog isrLog;

// Serves COM1 as a driver's interrupt routine does: every pending source
// by IIR, the FIFO drained through LSR, then the EOI and the IER toggle
// that makes a still-pending source raise the line again.
void Com1Routine() {
  ++isrLog.calls;
  for (std::uint8_t iir = In(kIir); !(iir & kIirNoInterrupt); iir = In(kIir)) {
    switch (iir & 0x06) {
      case kIirLineStatus: In(kLsr); break;
      case kIirReceivedData: do { isrLog.received += static_cast<char>(In(kRbr));
        } while ((iir & kIirFifoMask) && (In(kLsr) & kLsrDataReady));
        break;
      case kIirThrEmpty:
        // The next byte, or the transmit interrupt off when none is left.
        ++isrLog.transmitEmpty;
        if (isrLog.toSend.empty()) {
          Out(kIer, In(kIer) & ~kIerThrEmpty);
        } else {
          Out(kThr, static_cast<std::uint8_t>(isrLog.toSend[0]));
          isrLog.toSend.erase(0, 1);
        }
        break;
      case kIirModemStatus: isrLog.modemStatus.push_back(In(kMsr)); break;
    }
  }
  PortOut(pic::kMasterCommand, pic::kEoi);
  std::uint8_t ier = In(kIer);
  Out(kIer, 0);
  Out(kIer, ier);
}

class UartInterruptTest : public ::testing::TestWithParam<UartType> {
 protected:
  void SetUp() override {
    isrLog = IsrLog{};
    SetInterruptVector(kCom1Vector, AddressOf(&Com1Routine));
    if (GetParam() == UartType::k16550A) Out(kFcr, 0xC1);
    Out(kMcr, kMcrDtr | kMcrRts | kMcrOut2);
    Out(kIer, kIerReceivedData | kIerLineStatus | kIerModemStatus);
    PortOut(pic::kMasterData, PortIn(pic::kMasterData) & ~0x10);
  }
  SerialTestBench bench{GetParam()};
  line::MemoryConnection& caller = bench.Caller(1);
};

TEST_P(UartInterruptTest, CallerBytesReachTheRoutineInOrder) {
  caller.fromCaller = "hello";
  PumpSerialHardware();  // the wait hook
  EXPECT_GE(isrLog.calls, 1);
  // What did not fit comes in at the next delivery points.
  for (int i = 0; i < 10 && !caller.fromCaller.empty(); ++i) EnableInterrupts();
  EXPECT_EQ(isrLog.received, "hello");
  EXPECT_EQ(caller.fromCaller, "");
}

TEST_P(UartInterruptTest, NothingIsDeliveredInsideAHeldOffSection) {
  DisableInterrupts();
  caller.fromCaller = "k";
  PumpSerialHardware();
  EXPECT_EQ(isrLog.calls, 0);
  EnableInterrupts();
  EXPECT_EQ(isrLog.received, "k");
}

TEST_P(UartInterruptTest, CarrierLossRaisesAModemStatusInterrupt) {
  caller.HangUp();
  PumpSerialHardware();
  ASSERT_EQ(isrLog.modemStatus.size(), 1u);
  EXPECT_EQ(isrLog.modemStatus[0], kMsrDeltaCts | kMsrDeltaDsr | kMsrDeltaDcd);
}

TEST_P(UartInterruptTest, OneTransmitInterruptPerByteUntilTheQueueIsEmpty) {
  isrLog.toSend = "abc";
  Out(kIer, kIerMask);  // the write raises THRE and the routine runs
  EXPECT_EQ(isrLog.transmitEmpty, 1);
  EXPECT_EQ(caller.toCaller, "");  // 'a' waits in THR
  PumpSerialHardware();            // each byte the line takes raises THRE for the next
  EXPECT_EQ(caller.toCaller, "abc");
  EXPECT_EQ(isrLog.transmitEmpty, 4);  // three bytes sent, then the interrupt off
  EXPECT_EQ(In(kIer), kIerReceivedData | kIerLineStatus | kIerModemStatus);
  EnableInterrupts();
  EXPECT_EQ(isrLog.transmitEmpty, 4);

  // A full line holds the byte in THR: no interrupt until the line drains.
  isrLog.toSend = "de";
  caller.capacity = 3;
  Out(kIer, kIerMask);
  PumpSerialHardware();
  EXPECT_EQ(caller.toCaller, "abc");
  EXPECT_EQ(isrLog.transmitEmpty, 5);
  EnableInterrupts();
  EXPECT_EQ(isrLog.transmitEmpty, 5);
  caller.toCaller.clear();
  PumpSerialHardware();  // the line has room again
  EXPECT_EQ(caller.toCaller, "de");
  EXPECT_EQ(isrLog.transmitEmpty, 7);
}

TEST_P(UartInterruptTest, LineErrorsComeBeforeTheData) {
  DisableInterrupts();
  bench.Uart(1).ReceiveFromLine('e', kLsrParity);
  EnableInterrupts();
  EXPECT_EQ(isrLog.received, "e");
  EXPECT_EQ(In(kLsr) & kLsrParity, 0);  // the routine read LSR first
}

// A routine that loads the transmitter at each THRE interrupt, in one of
// the ways a driver writes a load: the first byte alone and the rest as a
// string (REP OUTSB), every byte as a single THR write, or a single write
// after an LSR poll for each byte. Up to 16 bytes a load with a working
// FIFO, one without.
enum class LoadWrites { kString, kSingles, kPolledSingles };
struct LoadRoutineState {
  LoadWrites writes = LoadWrites::kString;
  std::string toSend;
  int loads = 0;
};
LoadRoutineState loadRoutine;

void LoadingRoutine() {
  for (std::uint8_t iir = In(kIir); !(iir & kIirNoInterrupt); iir = In(kIir)) {
    if ((iir & 0x06) != kIirThrEmpty) continue;
    std::string& q = loadRoutine.toSend;
    if (q.empty()) {
      Out(kIer, 0);
      continue;
    }
    ++loadRoutine.loads;
    const std::size_t n = std::min<std::size_t>(q.size(), (iir & kIirFifoMask) ? kFifoSize : 1);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(q.data());
    switch (loadRoutine.writes) {
      case LoadWrites::kString:
        Out(kThr, bytes[0]);
        PortOutString(static_cast<std::uint16_t>(kCom1 + kThr), bytes + 1, n - 1);
        break;
      case LoadWrites::kSingles:
        for (std::size_t i = 0; i < n; ++i) Out(kThr, bytes[i]);
        break;
      case LoadWrites::kPolledSingles:
        for (std::size_t i = 0; i < n; ++i) {
          In(kLsr);
          Out(kThr, bytes[i]);
        }
        break;
    }
    q.erase(0, n);
  }
  PortOut(pic::kMasterCommand, pic::kEoi);
}

// While the line is sending, the loads the routine writes reach the caller
// in order and whole, however they are written, also when the line's room
// ends in the middle of a load: each wait's bytes, what the transmitter
// then holds and the loads it took are the same for the three ways. The
// caller takes what came after each wait, which makes room again.
TEST(UartLoads, LoadsWrittenWhileTheLineSendsArriveAsWrittenByteByByte) {
  std::string text;
  for (int i = 0; i < 150; ++i) text += static_cast<char>('!' + i % 90);
  struct Step {
    std::string sent;
    int txCount;
    std::uint8_t lsr;
  };
  for (UartType type : {UartType::k16450, UartType::k16550A}) {
    for (std::size_t room : {std::size_t{1000}, std::size_t{7}, std::size_t{23}, std::size_t{16}}) {
      SCOPED_TRACE(::testing::Message() << UartTypeName(type) << " room " << room);
      std::vector<Step> steps[3];
      int loads[3] = {};
      for (int w = 0; w < 3; ++w) {
        SerialTestBench b(type);
        UartModel& u = b.Uart(1);
        line::MemoryConnection& line = b.Caller(1);
        loadRoutine = LoadRoutineState{static_cast<LoadWrites>(w), text, 0};
        SetInterruptVector(kCom1Vector, AddressOf(&LoadingRoutine));
        if (type == UartType::k16550A) Out(kFcr, 0x07);
        line.capacity = room;
        Out(kMcr, kMcrOut2);
        PortOut(pic::kMasterData, PortIn(pic::kMasterData) & ~0x10);
        Out(kIer, kIerThrEmpty);  // the first load goes into the FIFO (or THR)
        std::string got;
        for (int wait = 0; wait < 400 && got.size() < text.size(); ++wait) {
          u.Pump();
          steps[w].push_back(Step{line.toCaller, u.TxCount(), u.PeekLsr()});
          got += line.toCaller;
          line.toCaller.clear();
        }
        EXPECT_EQ(got, text) << "written as " << w;
        loads[w] = loadRoutine.loads;
      }
      for (int w = 1; w < 3; ++w) {
        ASSERT_EQ(steps[w].size(), steps[0].size()) << "written as " << w;
        for (std::size_t i = 0; i < steps[0].size(); ++i) {
          EXPECT_EQ(steps[w][i].sent, steps[0][i].sent) << "wait " << i << ", written as " << w;
          EXPECT_EQ(steps[w][i].txCount, steps[0][i].txCount) << "wait " << i;
          EXPECT_EQ(steps[w][i].lsr, steps[0][i].lsr) << "wait " << i;
        }
        EXPECT_EQ(loads[w], loads[0]);
      }
      // A line with room for everything takes it all at the first wait.
      if (room == 1000) {
        EXPECT_EQ(steps[0].size(), 1u);
      }
    }
  }
}

void NothingToDo() {}

// A run of accesses through the register view (interrupts held off, the
// line open) tells the controllers of an IIR read's fall of the interrupt
// output only at its end, or together with a rise before that: either way
// the controllers' line and request end as the same accesses made one by
// one through the ports leave them, for COM1 alone on IRQ 4 and with COM3
// driving it too. The routine on the vector took the first request, so a
// request seen afterwards is a new one.
TEST(UartRuns, ARunLeavesTheControllersAsTheSameSingleAccessesDo) {
  enum Access { kReadIir, kReadLsr, kThreOn, kThreOff };
  struct Case {
    const char* name;
    std::vector<Access> accesses;
    bool requestAlone;  // COM1 alone: the line ends high with a new request
  };
  const Case cases[] = {
      {"IIR takes THRE", {kReadIir}, false},
      {"IIR, LSR, then IER raises THRE again", {kReadIir, kReadLsr, kThreOn}, true},
      {"two loads' accesses", {kReadIir, kThreOn, kReadIir, kThreOn}, true},
      {"the last load, then THRE off", {kReadIir, kThreOn, kReadIir, kThreOff}, false},
      {"THRE raised again and taken again", {kReadIir, kThreOn, kReadIir}, false},
  };
  const std::uint16_t com3 = 0x3E8;
  struct End {
    bool line, requested, output;
    std::uint8_t iir;
    bool operator==(const End&) const = default;
  };
  for (const Case& c : cases) {
    for (bool shared : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (shared ? ", COM3 driving too" : ""));
      End ends[2];
      for (int inRun = 0; inRun < 2; ++inRun) {
        SerialTestBench b(UartType::k16550A);
        UartModel& u = b.Uart(1);
        SetInterruptVector(kCom1Vector, AddressOf(&NothingToDo));
        Out(kFcr, 0x07);
        Out(kMcr, kMcrOut2);
        if (shared) {
          Out(kMcr, kMcrOut2, com3);
          Out(kIer, kIerThrEmpty, com3);
        }
        PortOut(pic::kMasterData, PortIn(pic::kMasterData) & ~0x10);
        Out(kIer, kIerThrEmpty);  // delivered at once: in service from now on
        ASSERT_EQ(Pics().Isr(0) & 0x10, 0x10);
        ASSERT_EQ(Pics().Irr(0) & 0x10, 0);
        DisableInterrupts();
        ASSERT_TRUE(UartRegisters::UsableFor(u));
        const UartRegisters regs(u);
        for (Access a : c.accesses) {
          switch (a) {
            case kReadIir: inRun ? regs.In(kIir) : In(kIir); break;
            case kReadLsr: inRun ? regs.In(kLsr) : In(kLsr); break;
            case kThreOn:
            case kThreOff: {
              const std::uint8_t ier = a == kThreOn ? kIerThrEmpty : 0;
              if (inRun) {
                regs.Out(kIer, ier);
              } else {
                Out(kIer, ier);
              }
              break;
            }
          }
        }
        if (inRun) u.EndRun();
        ends[inRun] =
            End{Pics().IrqLine(4), (Pics().Irr(0) & 0x10) != 0, u.IrqOutput(), u.PeekIir()};
        EnableInterrupts();
      }
      EXPECT_EQ(ends[1], ends[0]);
      // COM3 keeps the line up and its first request stays taken; alone,
      // COM1's output decides both.
      EXPECT_EQ(ends[0].line, shared || c.requestAlone);
      EXPECT_EQ(ends[0].requested, !shared && c.requestAlone);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, UartInterruptTest,
                         ::testing::Values(UartType::k8250B, UartType::k16450, UartType::k16550,
                                           UartType::k16550A),
                         KindName);

// --- The installed hardware ------------------------------------------------------

TEST(SerialHardware, AtAddressesAndSharedIrqs) {
  SerialTestBench bench;
  const ComAddress expected[] = {{0x3F8, 4},  {0x2F8, 3},  {0x3E8, 4},  {0x2E8, 3},
                                 {0x4220, 3}, {0x4228, 3}, {0x5220, 3}, {0x5228, 3}};
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ComPortAddress(n).base, expected[n - 1].base);
    EXPECT_EQ(ComPortAddress(n).irq, expected[n - 1].irq);
    EXPECT_EQ(bench.Uart(n).Base(), expected[n - 1].base);
    EXPECT_EQ(bench.Uart(n).Irq(), expected[n - 1].irq);
    EXPECT_EQ(In(kLcr, expected[n - 1].base), kLcr8N1);  // a UART answers there
  }
  EXPECT_EQ(SerialPort(0), nullptr);
  EXPECT_EQ(SerialPort(9), nullptr);

  // COM1 and COM3 on IRQ 4: the line is high while either drives it.
  const std::uint16_t com3 = 0x3E8;
  Out(kMcr, kMcrOut2);
  Out(kMcr, kMcrOut2, com3);
  Out(kIer, kIerThrEmpty);
  Out(kIer, kIerThrEmpty, com3);
  EXPECT_TRUE(Pics().IrqLine(4));
  In(kIir);  // COM1's THRE reported and cleared
  EXPECT_TRUE(Pics().IrqLine(4));
  In(kIir, com3);
  EXPECT_FALSE(Pics().IrqLine(4));
}

// The program (not the test bench) finds a 16550A with its FIFOs on, as a
// BBS that used them leaves them; the other kinds with none in use.
TEST(SerialHardware, AFound16550AHasItsFifosOnAsABbsLeavesThem) {
  line::ConnectionFactory old =
      line::SetConnectionFactory([](int) -> std::unique_ptr<line::Connection> {
        return std::make_unique<line::MemoryConnection>();
      });
  struct Case {
    UartType type;
    std::uint8_t iirFifoBits;
  };
  const Case cases[] = {{UartType::k8250B, 0x00},
                        {UartType::k16450, 0x00},
                        {UartType::k16550, 0x00},
                        {UartType::k16550A, kIirFifoOn}};
  for (const Case& c : cases) {
    SCOPED_TRACE(UartTypeName(c.type));
    InstallSerialHardware(c.type);
    EXPECT_EQ(In(kIir) & kIirFifoMask, c.iirFifoBits);
    EXPECT_EQ(SerialPort(1)->FifoEnabled(), c.type == UartType::k16550A);
    RemoveSerialHardware();
    InstallSerialHardware(c.type, HandOver::kPowerUp);
    EXPECT_EQ(In(kIir) & kIirFifoMask, 0x00);
    RemoveSerialHardware();
  }
  line::SetConnectionFactory(old);
}

// The port I/O reaches a UART's registers straight (UartAt) only where the
// UART decodes all eight ports from its base: a device attached over one of
// them since (a test's spy, a second card) sends every access to the bus.
TEST(SerialHardware, AUartIsReachedStraightOnlyWhereItDecodesAllItsPorts) {
  SerialTestBench bench;
  EXPECT_EQ(UartAt(kCom1), &bench.Uart(1));
  EXPECT_EQ(UartAt(0x2F8), &bench.Uart(2));
  EXPECT_EQ(UartAt(kCom1 + kLsr), nullptr);  // not a base
  EXPECT_EQ(UartAt(0x100), nullptr);         // nothing there
  struct Scratch : IoDevice {
    std::uint8_t In(std::uint16_t) override { return 0x5A; }
    void Out(std::uint16_t, std::uint8_t) override {}
  } scratch;
  AttachIoDevice(kCom1 + kScr, kCom1 + kScr, &scratch);
  EXPECT_EQ(UartAt(kCom1), nullptr);
  EXPECT_EQ(In(kScr), 0x5A);
  EXPECT_EQ(In(kLcr), kLcr8N1);  // the others are still the UART's
  DetachIoDevice(&scratch);
  bench.Uart(1).Attach();
  EXPECT_EQ(UartAt(kCom1), &bench.Uart(1));
}

TEST(SerialHardware, RemovalPutsEverythingBack) {
  platform::WaitHook before = platform::SetWaitHook(nullptr);
  {
    SerialTestBench bench;
    EXPECT_TRUE(SerialHardwareInstalled());
    In(kLsr);
    EXPECT_TRUE(bench.Caller(1).Carrier());
  }
  EXPECT_FALSE(SerialHardwareInstalled());
  EXPECT_EQ(SerialPort(1), nullptr);
  EXPECT_EQ(PortIn(kCom1 + kLcr), 0xFF);
  EXPECT_EQ(PortIn(pic::kMasterData), 0xFF);
  EXPECT_EQ(platform::SetWaitHook(before), nullptr);
}

// A delivery point steps the line of every port opened so far (each at its
// first access, in any order) and of no other; a new installation starts
// with none opened.
TEST(SerialHardware, ADeliveryStepsTheLinesOfThePortsOpenedSoFar) {
  constexpr std::uint16_t kCom2 = 0x2F8;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    SerialTestBench bench;
    bench.Caller(1).fromCaller = "a";
    bench.Caller(2).fromCaller = "b";
    bench.Caller(3).fromCaller = "c";
    PortIn(kCom2 + kLsr);
    DeliverInterrupts();
    EXPECT_EQ(bench.Uart(2).RxCount(), 1);
    EXPECT_FALSE(bench.Uart(1).LineOpened());
    EXPECT_EQ(bench.Caller(1).fromCaller, "a");

    PortIn(kCom1 + kLsr);
    bench.Caller(2).fromCaller = "d";  // waits behind the unread "b"
    DeliverInterrupts();
    EXPECT_EQ(bench.Uart(1).RxCount(), 1);
    EXPECT_EQ(PortIn(kCom1 + kRbr), 'a');
    EXPECT_EQ(PortIn(kCom2 + kRbr), 'b');
    DeliverInterrupts();
    EXPECT_EQ(PortIn(kCom2 + kRbr), 'd');
    EXPECT_FALSE(bench.Uart(3).LineOpened());
    EXPECT_EQ(bench.Caller(3).fromCaller, "c");
  }
}

TEST(SerialHardware, AWaitWithCallerBytesTakenInDoesNotSleep) {
  platform::FakeClock clock;
  platform::Clock* old = platform::SetClock(&clock);
  {
    SerialTestBench bench;
    In(kLsr);
    std::int64_t start = clock.MonotonicMs();
    platform::WaitForInput(500);  // nothing came: the wait runs its time
    EXPECT_EQ(clock.MonotonicMs() - start, 500);
    bench.Caller(1).fromCaller = "x";
    start = clock.MonotonicMs();
    platform::WaitForInput(500);
    EXPECT_EQ(clock.MonotonicMs() - start, 0);
    EXPECT_EQ(bench.Uart(1).RxCount(), 1);
    // A Delay keeps pumping the lines while it lasts.
    In(kRbr);
    bench.Caller(1).toCaller.clear();
    bench.Caller(1).fromCaller = "y";
    platform::Delay(10);
    EXPECT_EQ(bench.Uart(1).RxCount(), 1);
  }
  platform::SetClock(old);
}

// A line with output the system has not taken yet, writable through a pipe.
class PendingLine : public line::MemoryConnection {
 public:
  std::size_t Pending() const override { return pending; }
  int WriteFd() const override { return fd; }
  std::size_t pending = 0;
  int fd = -1;
};

TEST(SerialHardware, AWaitWakesForPendingOutputOnlyWhileThereIsSome) {
  using Clock = std::chrono::steady_clock;
  auto waitedMs = [](int timeoutMs) {
    Clock::time_point t0 = Clock::now();
    platform::WaitForInput(timeoutMs);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto made = std::make_unique<PendingLine>();
  PendingLine* line = made.get();
  line->fd = fds[1];
  line::ConnectionFactory old =
      line::SetConnectionFactory([&made](int n) -> std::unique_ptr<line::Connection> {
        if (n == 1 && made) return std::move(made);
        return std::make_unique<line::MemoryConnection>();
      });
  InstallSerialHardware(UartType::k16550A);
  In(kLsr);
  line->pending = 10;
  EXPECT_LT(waitedMs(5000), 2500);  // the pipe is writable: the wait ends
  line->pending = 0;
  EXPECT_GE(waitedMs(100), 80);  // nothing pending: the descriptor is out of the wait
  RemoveSerialHardware();
  line::SetConnectionFactory(old);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace pc
