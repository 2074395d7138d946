// Runs of bytes handed to the UART driver at once (PortPutBlock): the ring
// filled by copying, the interrupt routine moving it into the UART, and the
// caller receiving exactly what byte-by-byte puts would have sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "comms/uart_driver.h"
#include "comms/uart_registers.h"
#include "platform/clock.h"
#include "platform/wait.h"
#include "uart_test_fixture.h"

namespace comms {
namespace {

using namespace uart_reg;

// Every byte value, then text, so that nothing is special to the path.
std::string Mixed(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

const std::uint8_t* Data(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

class BlockWriteTest : public testing::UartFixture {
 protected:
  explicit BlockWriteTest(pc::UartType type = pc::UartType::k16550A) : UartFixture(type) {}
};

TEST_F(BlockWriteTest, TheDriverInUseTakesTheBlock) {
  Open();
  Caller().capacity = 0;  // nothing leaves: the count is what the ring took
  const std::string text = Mixed(100);
  EXPECT_EQ(PortPutBlock(port, Data(text), text.size()), text.size());
  // Another driver's put-char in the slot: the block goes byte by byte
  // through the slots, never behind that driver's back.
  PortOps saved = portOps;
  static int puts = 0;
  puts = 0;
  portOps.PortCanSend = [](PortRecord*) { return puts < 3; };
  portOps.PortPutChar = [](PortRecord*, std::uint8_t) {
    PortError = PORT_OK;
    ++puts;
  };
  EXPECT_EQ(PortPutBlock(port, Data(text), text.size()), 3u);
  EXPECT_EQ(puts, 3);
  portOps = saved;
}

TEST_F(BlockWriteTest, ABlockSplitAcrossAFullRingArrivesWholeAndInOrder) {
  Open(0, 10, 10);
  Caller().capacity = 0;
  const std::string text = Mixed(45);
  // The ring's ten bytes are taken; the routine moves one into the UART.
  EXPECT_EQ(PortPutBlock(port, Data(text), text.size()), 10u);
  EXPECT_EQ(port->txCount, 9);
  // One byte of room: one byte taken, the ring's head wraps.
  EXPECT_EQ(PortPutBlock(port, Data(text) + 10, text.size() - 10), 1u);
  EXPECT_EQ(port->txCount, 10);
  EXPECT_EQ(PortPutBlock(port, Data(text) + 11, text.size() - 11), 0u);
  EXPECT_EQ(PortError, PORT_OK);  // no room is not a failure
  Caller().capacity = 7;          // the caller takes small bites from now on
  Caller().toCaller.clear();
  std::string got;
  std::size_t sent = 11;
  for (int i = 0; i < 1000 && got.size() < text.size(); ++i) {
    sent += PortPutBlock(port, Data(text) + sent, text.size() - sent);
    Settle();
    got += Caller().toCaller;
    Caller().toCaller.clear();
  }
  EXPECT_EQ(got, text);
}

TEST_F(BlockWriteTest, BlocksAndSingleBytesGiveTheCallerTheSameBytes) {
  const std::string text = Mixed(3000);
  Open(0, 100, 100);
  Caller().capacity = 37;
  std::string byBlocks;
  {
    std::size_t sent = 0;
    while (byBlocks.size() < text.size()) {
      sent += PortPutBlock(port, Data(text) + sent, std::min<std::size_t>(text.size() - sent, 61));
      ASSERT_EQ(PortError, PORT_OK);
      Settle();
      byBlocks += Caller().toCaller;
      Caller().toCaller.clear();
    }
  }
  std::string byBytes;
  {
    std::size_t sent = 0;
    while (byBytes.size() < text.size()) {
      while (sent < text.size() && PortCanSend(port)) {
        PortPutChar(port, static_cast<std::uint8_t>(text[sent++]));
      }
      Settle();
      byBytes += Caller().toCaller;
      Caller().toCaller.clear();
    }
  }
  EXPECT_EQ(byBlocks, text);
  EXPECT_EQ(byBytes, byBlocks);
}

TEST_F(BlockWriteTest, AHangUpInTheMiddleOfABlockSendsNothingAfterIt) {
  Open();
  Caller().capacity = 20;  // the line takes twenty bytes, then stalls
  const std::string text = Mixed(60);
  EXPECT_EQ(PortPutBlock(port, Data(text), text.size()), text.size());
  Settle();
  EXPECT_EQ(Caller().toCaller, text.substr(0, 20));
  EXPECT_TRUE(PortCarrier(port));
  Caller().HangUp();
  Caller().capacity = 1000;
  Settle();
  // What was still queued went out into nothing, and the carrier is seen.
  EXPECT_EQ(Caller().toCaller, text.substr(0, 20));
  EXPECT_FALSE(PortCarrier(port));
  EXPECT_EQ(Uart().TxCount(), 0);
}

// The longest run of THR writes with no IIR read between them: the bytes
// the UART got at one interrupt.
std::size_t LongestLoad(const testing::RegisterSpy& spy) {
  std::size_t run = 0, longest = 0;
  for (const auto& a : spy.log) {
    if (!a.write && a.offset == IIR) run = 0;
    if (a.write && a.offset == THR) longest = std::max(longest, ++run);
  }
  return longest;
}

TEST_F(BlockWriteTest, AWorkingFifoTakesAWholeLoadAtOneInterrupt) {
  UartSetFifo(Uart().Base(), true, 14);
  Open();
  Caller().capacity = 0;
  testing::RegisterSpy spy(Uart());
  const std::string text = Mixed(40);
  EXPECT_EQ(PortPutBlock(port, Data(text), text.size()), text.size());
  Caller().capacity = 1000;
  Settle();
  EXPECT_EQ(spy.Writes(THR).size(), text.size());
  EXPECT_EQ(LongestLoad(spy), static_cast<std::size_t>(UART_TX_FIFO_LOAD));
  EXPECT_EQ(Caller().toCaller, text);
}

TEST_F(BlockWriteTest, FifoLoadsFromAWrappingRingArriveWholeAndInOrder) {
  UartSetFifo(Uart().Base(), true, 14);
  Open(0, 2048, 23);  // a ring whose end falls inside the loads
  const std::string text = Mixed(500);
  std::string got;
  std::size_t sent = 0;
  {
    testing::RegisterSpy spy(Uart());
    for (int i = 0; i < 1000 && got.size() < text.size(); ++i) {
      // The line stalls while blocks of odd sizes fill the ring, so that each
      // round's loads start somewhere else in it; then it takes everything.
      Caller().capacity = 0;
      for (std::size_t took = 1; took > 0 && sent < text.size();) {
        took = PortPutBlock(port, Data(text) + sent, std::min<std::size_t>(text.size() - sent, 7));
        ASSERT_EQ(PortError, PORT_OK);
        sent += took;
      }
      Caller().capacity = 1000;
      Settle();
      got += Caller().toCaller;
      Caller().toCaller.clear();
    }
    EXPECT_EQ(LongestLoad(spy), static_cast<std::size_t>(UART_TX_FIFO_LOAD));
  }
  EXPECT_EQ(got, text);
  // Without anything between the driver and the UART, the same bytes.
  for (std::size_t at = 0; at < text.size();) {
    Caller().capacity = 0;
    for (std::size_t took = 1; took > 0 && at < text.size();) {
      took = PortPutBlock(port, Data(text) + at, std::min<std::size_t>(text.size() - at, 7));
      at += took;
    }
    Caller().capacity = 1000;
    Settle();
  }
  EXPECT_EQ(Caller().toCaller, text);
}

// The caller goes between two blocks, and nothing steps the line before
// the next one: its first byte, written to THR inside the block's held-off
// section, finds the line gone, and so do the loads after it.
// What the program writes between two waits queues behind the first byte
// while the transmitter is still sending it: one kick for all the blocks,
// and at the wait they leave together, in FIFO loads.
TEST_F(BlockWriteTest, BlocksBetweenTwoWaitsLeaveTogetherAtTheWait) {
  UartSetFifo(Uart().Base(), true, 14);
  Open();
  testing::RegisterSpy spy(Uart());
  const std::string text = Mixed(40);
  for (std::size_t at = 0; at < text.size(); at += 8) {
    EXPECT_EQ(PortPutBlock(port, Data(text) + at, 8), 8u);
  }
  EXPECT_EQ(spy.Writes(THR).size(), 1u);  // the kick's byte, still in the UART
  EXPECT_EQ(port->txCount, 39);
  EXPECT_EQ(Caller().toCaller, "");
  Settle();  // a wait: time passes on the line
  EXPECT_EQ(Caller().toCaller, text);
  EXPECT_EQ(port->txCount, 0);
  EXPECT_EQ(LongestLoad(spy), static_cast<std::size_t>(UART_TX_FIFO_LOAD));
}

// A wait for room in the ring does not sleep when its own pump made some:
// the line took what the UART held and the routine moved the ring on.
TEST_F(BlockWriteTest, AWaitWhosePumpSentGoesOnAtOnce) {
  platform::FakeClock clock;
  platform::Clock* previous = platform::SetClock(&clock);
  Open(0, 64, 64);
  const std::string text = Mixed(65);
  // The ring fills; the kick took its first byte into the UART.
  EXPECT_EQ(PortPutBlock(port, Data(text), text.size()), 64u);
  EXPECT_EQ(PortPutBlock(port, Data(text) + 64, 1), 1u);
  EXPECT_FALSE(PortCanSend(port));
  platform::WaitForInput(500);
  EXPECT_EQ(clock.MonotonicMs(), 0);  // no sleep
  EXPECT_TRUE(PortCanSend(port));
  EXPECT_EQ(Caller().toCaller, text);
  platform::SetClock(previous);
}

// So does one whose pump found the caller gone: the modem status change
// is in the UART now, where no descriptor shows it.
TEST_F(BlockWriteTest, AWaitWhosePumpFoundAHangUpGoesOnAtOnce) {
  platform::FakeClock clock;
  platform::Clock* previous = platform::SetClock(&clock);
  Open();
  Settle();
  Caller().HangUp();
  platform::WaitForInput(500);
  EXPECT_EQ(clock.MonotonicMs(), 0);  // no sleep
  EXPECT_FALSE(PortCarrier(port));
  platform::SetClock(previous);
}

TEST_F(BlockWriteTest, TheCarrierGoingDownBetweenTwoBlocksEndsTheBytesThere) {
  UartSetFifo(Uart().Base(), true, 14);
  Open();
  const std::string text = Mixed(60);
  EXPECT_EQ(PortPutBlock(port, Data(text), 30), 30u);
  Settle();
  EXPECT_EQ(Caller().toCaller, text.substr(0, 30));
  Caller().HangUp();
  EXPECT_EQ(PortPutBlock(port, Data(text) + 30, 30), 30u);
  Settle();
  EXPECT_EQ(Caller().toCaller, text.substr(0, 30));
  EXPECT_EQ(port->txCount, 0);
  EXPECT_FALSE(PortCarrier(port));
}

// The same in the middle of a block: the line stalls after one load and
// four bytes of the next, the caller goes, and what was still queued goes
// out into nothing.
TEST_F(BlockWriteTest, TheCarrierGoingDownBetweenTwoLoadsEndsTheBytesThere) {
  UartSetFifo(Uart().Base(), true, 14);
  Open();
  Caller().capacity = 20;
  const std::string text = Mixed(60);
  EXPECT_EQ(PortPutBlock(port, Data(text), text.size()), text.size());
  Settle();
  EXPECT_EQ(Caller().toCaller, text.substr(0, 20));
  Caller().HangUp();
  Caller().capacity = 1000;
  EXPECT_EQ(PortPutBlock(port, Data(text), 10), 10u);
  EXPECT_EQ(Caller().toCaller, text.substr(0, 20));
  EXPECT_FALSE(PortCarrier(port));
  Settle();
  EXPECT_EQ(Caller().toCaller, text.substr(0, 20));
  EXPECT_EQ(port->txCount, 0);
}

// PortCarrier reads the status once and then lets in what became pending:
// a hang-up shows at the next check, with nothing else run between the two,
// and interrupts are left as they were.
TEST_F(BlockWriteTest, AHangUpShowsAtTheNextCarrierCheck) {
  Open();
  EXPECT_TRUE(PortCarrier(port));
  EXPECT_TRUE(pc::InterruptsEnabled());
  Caller().HangUp();
  EXPECT_TRUE(PortCarrier(port));  // read before the modem status interrupt it lets in
  EXPECT_TRUE(pc::InterruptsEnabled());
  EXPECT_FALSE(PortCarrier(port));
  EXPECT_NE(port->modemStatus & MSR_DELTA_DCD, 0);  // the change bit stays for its reader
  EXPECT_FALSE(PortCarrier(port));
}

class FifolessBlockWriteTest : public BlockWriteTest {
 protected:
  FifolessBlockWriteTest() : BlockWriteTest(pc::UartType::k8250B) {}
};

TEST_F(FifolessBlockWriteTest, An8250GetsOneBytePerInterrupt) {
  Open();
  Caller().capacity = 0;
  testing::RegisterSpy spy(Uart());
  const std::string text = Mixed(40);
  EXPECT_EQ(PortPutBlock(port, Data(text), text.size()), text.size());
  // One byte in the holding register; the rest waits for its interrupts.
  EXPECT_EQ(spy.Writes(THR).size(), 1u);
  EXPECT_EQ(port->txCount, 39);
  // Each THR write after the kick's comes at an interrupt of its own.
  Caller().capacity = 1000;
  Settle();
  EXPECT_EQ(LongestLoad(spy), 1u);
  const int thrWrites = static_cast<int>(spy.Writes(THR).size());
  EXPECT_EQ(thrWrites, 40);
  EXPECT_EQ(Caller().toCaller, text);
}

}  // namespace
}  // namespace comms
