// The UART driver's data path on the PC serial model: bytes through the
// interrupt routine and the rings, line errors, flow control.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "comms/uart_driver.h"
#include "comms/uart_registers.h"
#include "line/connection.h"
#include "uart_test_fixture.h"

namespace comms {
namespace {

using testing::UartFixture;
using namespace uart_reg;

// Tests that leave the flow characters alone expect the driver to send and obey these two bytes;
// PortSetFlowChars replaces them.
constexpr char XON = 0x11;
constexpr char XOFF = 0x13;
// All three inputs raised. The input flow tests use it as the releasing state for normal options
// and as the holding state for the _LOW ones.
constexpr std::uint8_t CARRIER_INPUTS = MSR_CTS | MSR_DSR | MSR_DCD;

// The helpers keep each check next to the call it belongs to: one pairs a byte with its error
// code, another changes the modem inputs and lets the interrupt routine see them before the test
// goes on.
class UartIsrTest : public UartFixture {
 protected:
  // Letters that repeat every 26 bytes, starting at letter number from, so Bytes(3, 7) is "hij".
  // Since 26 does not divide a ring size of 100, data displaced by one whole ring would not match.
  static std::string Bytes(std::size_t n, std::size_t from = 0) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (from + i) % 26);
    return s;
  }

  // PortGetChar's byte and PortError.
  std::pair<char, std::uint16_t> Get() {
    std::uint8_t ch = 0;
    PortGetChar(port, ch);
    // PortError is shared by the port calls, so it is copied here before another call can
    // overwrite it.
    return {static_cast<char>(ch), PortError};
  }

  // The interrupt routine has seen the new inputs when this returns, but the line has not been
  // pumped: a byte released by the change still needs Settle() to reach the caller.
  void SetInputs(std::uint8_t msr) {
    Uart().SetModemInputs(msr);
    pc::DeliverInterrupts();
  }

  std::size_t Count(const std::string& s, char c) { return std::count(s.begin(), s.end(), c); }
};

// --- Bytes both ways ------------------------------------------------------------

TEST_F(UartIsrTest, BytesRoundTripThroughTheInterruptRoutine) {
  Open();
  // The explicit length keeps the zero byte from ending the string. With flow control off, 0x13
  // must arrive as ordinary data, and 0xFF must not be mistaken for an empty buffer.
  CallerSends(std::string("Hi\0\xFF\x13", 5));
  EXPECT_EQ(ReadAll(), std::string("Hi\0\xFF\x13", 5));
  EXPECT_EQ(PortError, PORT_OK);

  Send(std::string("Back\0\xFF", 6));
  Settle();
  EXPECT_EQ(Caller().toCaller, std::string("Back\0\xFF", 6));
  EXPECT_TRUE(port->txIdle);
  EXPECT_FALSE(port->txIrqArmed);
  EXPECT_EQ(Uart().PeekIer(), IER_IDLE);  // the transmit interrupt is off again
}

TEST_F(UartIsrTest, LongTransfersWrapBothRingsInOrder) {
  // 5000 bytes through rings of 100 go round each of them about fifty times.
  Open(0, 100, 100);
  Caller().capacity = 37;  // the caller takes its bytes in small bites
  const std::string out = Bytes(5000);
  std::string reached;
  std::size_t next = 0;
  while (reached.size() < out.size()) {
    // Asking PortCanSend before each byte fills the ring to the brim without a refusal, so
    // PortError has to stay PORT_OK throughout.
    while (next < out.size() && PortCanSend(port)) {
      PortPutChar(port, static_cast<std::uint8_t>(out[next++]));
      ASSERT_EQ(PortError, PORT_OK);
    }
    Settle();
    reached += Caller().toCaller;
    // What arrived has been added to reached; left in place, it would be added again on the next
    // turn.
    Caller().toCaller.clear();
  }
  EXPECT_EQ(reached, out);

  const std::string in = Bytes(5000, 7);
  Caller().fromCaller = in;
  std::string got;
  // The turn limit makes lost bytes end in a failed comparison instead of an endless loop.
  for (int i = 0; i < 100000 && got.size() < in.size(); ++i) {
    pc::PumpSerialHardware();
    // Reading only above 50 waiting bytes keeps the ring partly filled while it wraps, yet empties
    // it well before its 100 places run out.
    if (port->rxCount > 50) got += ReadAll();
  }
  // The last 50 bytes or fewer never pass the threshold in the loop, so they are taken here.
  got += ReadAll();
  EXPECT_EQ(got, in);
  EXPECT_EQ(port->rxOverflow, 0);
}

TEST_F(UartIsrTest, FifoIsDrainedInOnePass) {
  UartSetFifo(Uart().Base(), true, 14);
  Open();
  ASSERT_TRUE(Uart().FifoEnabled());
  // All ten bytes enter the chip before interrupts are delivered. A routine that took one byte and
  // stopped would leave RxCount above zero.
  for (char c : std::string("fifo bytes")) Uart().ReceiveFromLine(static_cast<std::uint8_t>(c));
  pc::DeliverInterrupts();
  EXPECT_EQ(Uart().RxCount(), 0);
  EXPECT_EQ(ReadAll(), "fifo bytes");
}

// The routine reaches the UART's registers straight when the ports are all
// the UART's, and through the bus otherwise (here a spy sits on them): both
// ways, with the FIFO on or off and a caller who takes the bytes in small
// bites, each wait leaves the same bytes at the caller, the same registers
// and the same rings, and the caller's bytes come in the same.
TEST_F(UartIsrTest, TheRoutineThroughTheBusDoesWhatItDoesStraightToTheUart) {
  struct Step {
    std::string sent;
    int txCount;
    std::uint8_t lsr, iir, ier;
    bool irq;
    std::uint16_t ringTx, ringRx;
    bool operator==(const Step&) const = default;
  };
  const std::string out = Bytes(300);
  const std::string in = Bytes(40, 5);
  for (bool fifo : {true, false}) {
    std::vector<Step> steps[2];
    std::string received[2];
    for (int viaBus = 0; viaBus < 2; ++viaBus) {
      SCOPED_TRACE(::testing::Message() << "FIFO " << fifo << ", through the bus " << viaBus);
      TearDown();
      SetUp();
      UartSetFifo(Uart().Base(), fifo, 14);
      Open();
      std::unique_ptr<testing::RegisterSpy> spy;
      if (viaBus) spy = std::make_unique<testing::RegisterSpy>(Uart());
      EXPECT_EQ(pc::UartAt(Uart().Base()), viaBus ? nullptr : &Uart());
      Caller().capacity = 23;
      Send(out);
      for (int wait = 0; wait < 100 && port->txCount + Uart().TxCount() > 0; ++wait) {
        pc::PumpSerialHardware();
        steps[viaBus].push_back(Step{Caller().toCaller, Uart().TxCount(), Uart().PeekLsr(),
                                     Uart().PeekIir(), Uart().PeekIer(), Uart().IrqOutput(),
                                     port->txCount, port->rxCount});
        Caller().toCaller.clear();
      }
      CallerSends(in);
      received[viaBus] = ReadAll();
      if (viaBus) {
        EXPECT_FALSE(spy->log.empty());
      }
      spy.reset();
      PortClose(port);
    }
    EXPECT_EQ(steps[1], steps[0]);
    std::string sent;
    for (const Step& step : steps[0]) sent += step.sent;
    EXPECT_EQ(sent, out);
    EXPECT_EQ(received[0], in);
    EXPECT_EQ(received[1], in);
  }
}

// While the line sends, the routine's FIFO loads go to the line as far as
// it is sure to take them, and what it has no room for waits in the FIFO:
// whatever the caller's room (below, at and above a load, and around what
// the UART gathers for the line), each wait hands it no more than that
// room, the FIFO never holds more than a load, and every byte arrives once
// and in order.
TEST_F(UartIsrTest, LoadsPastTheLinesRoomWaitInTheFifoAndArriveInOrder) {
  const std::size_t rooms[] = {1, 15, 16, 17, 23, 511, 512, 513, 1500};
  const std::string out = Bytes(2000);
  for (std::size_t room : rooms) {
    SCOPED_TRACE(::testing::Message() << "room " << room);
    TearDown();
    SetUp();
    UartSetFifo(Uart().Base(), true, 14);
    Open();
    ASSERT_TRUE(Uart().FifoEnabled());
    Caller().capacity = room;
    Send(out);
    std::string reached;
    for (int wait = 0; wait < 4000 && reached.size() < out.size(); ++wait) {
      pc::PumpSerialHardware();
      EXPECT_LE(Caller().toCaller.size(), room);
      EXPECT_LE(Uart().TxCount(), 16);
      reached += Caller().toCaller;
      Caller().toCaller.clear();
    }
    EXPECT_EQ(reached, out);
    PortClose(port);
  }
}

TEST_F(UartIsrTest, FullTransmitQueueRefusesTheByteAndKeepsTheQueue) {
  Open(0, 10, 10);
  Caller().capacity = 0;  // the line takes nothing for now
  Send(Bytes(11));        // one in the holding register, ten queued
  EXPECT_EQ(port->txCount, 10);
  EXPECT_FALSE(PortCanSend(port));
  // Kept to show that a refused byte moves neither the count nor the head pointer; a moved head
  // would put a gap or a stray '!' into the output checked below.
  std::uint8_t* head = port->txHead;
  PortPutChar(port, '!');
  EXPECT_EQ(PortError, PORT_BUFFER_FULL);
  EXPECT_EQ(port->txCount, 10);
  EXPECT_EQ(port->txHead, head);

  Caller().capacity = 1000;
  Settle();
  EXPECT_EQ(Caller().toCaller, Bytes(11));
  std::uint16_t rxFree, txFree, rxUsed, txUsed;
  PortBufferCounts(port, rxFree, txFree, rxUsed, txUsed);
  // All ten places are usable: the ring holds ten bytes when full and reports ten free when empty,
  // with no slot set aside to tell the two apart.
  EXPECT_EQ(txFree, 10);
  EXPECT_EQ(txUsed, 0);
}

TEST_F(UartIsrTest, KickWithNothingQueuedSendsNothing) {
  Open();
  // A kick may come when the queue is empty, and must not put a stale ring byte on the line.
  PortKickTransmit(port);
  Settle();
  EXPECT_EQ(port->txCount, 0);
  EXPECT_EQ(Caller().toCaller, "");
}

// --- Taking bytes -----------------------------------------------------------------

TEST_F(UartIsrTest, EmptyBufferGivesFFAnd2922AfterReporting12922) {
  Open();
  std::vector<std::uint16_t> reported;
  // The hook is a lambda without captures, so the vector reaches it through the data pointer.
  port->errorHookData = &reported;
  port->errorHook = [](void* data, std::uint16_t& code) {
    static_cast<std::vector<std::uint16_t>*>(data)->push_back(code);
  };
  // A received 0xFF looks the same as this filler byte; only PortError tells them apart, PORT_OK
  // for data and PORT_NO_CHAR for an empty buffer.
  EXPECT_EQ(Get(), std::make_pair('\xFF', PORT_NO_CHAR));
  std::uint8_t ch = 0;
  PortPeekChar(port, ch, 1);
  EXPECT_EQ(ch, 0xFF);
  EXPECT_EQ(PortError, PORT_NO_CHAR);
  // One entry for the get and one for the peek. The hook is given a different code from the one
  // left in PortError.
  EXPECT_EQ(reported, (std::vector<std::uint16_t>{PORT_NO_CHAR_REPORTED, PORT_NO_CHAR_REPORTED}));
}

TEST_F(UartIsrTest, PeekLooksWithoutTakingAcrossTheRingsEnd) {
  Open(0, 10, 10);
  CallerSends("abcdefgh");
  std::string first;
  // Taking six of the eight bytes leaves g and h near the end of the ring, so the next six have to
  // run over it: 2 + 6 = 8 waiting.
  for (int i = 0; i < 6; ++i) first += Get().first;
  EXPECT_EQ(first, "abcdef");
  CallerSends("ijklmn");  // now wraps: g h i j | k l m n
  ASSERT_EQ(port->rxCount, 8);
  std::string peeked;
  // Positions count from 1, the byte PortGetChar would return next, up to rxCount.
  for (std::uint16_t n = 1; n <= 8; ++n) {
    std::uint8_t ch = 0;
    PortPeekChar(port, ch, n);
    ASSERT_EQ(PortError, PORT_OK) << n;
    peeked += static_cast<char>(ch);
  }
  EXPECT_EQ(port->rxCount, 8);
  EXPECT_EQ(peeked, "ghijklmn");
  // Both sides of the valid range 1 to 8. They fail as an empty buffer does, with 0xFF and
  // PORT_NO_CHAR.
  for (std::uint16_t n : {std::uint16_t{0}, std::uint16_t{9}}) {
    std::uint8_t ch = 0;
    PortPeekChar(port, ch, n);
    EXPECT_EQ(ch, 0xFF);
    EXPECT_EQ(PortError, PORT_NO_CHAR) << n;
  }
  EXPECT_EQ(ReadAll(), "ghijklmn");
}

// A serial device's bytes come whether the ring has room or not.
TEST_F(UartIsrTest, OverflowKeepsTheFirstBytesAndIsReportedOnce) {
  Caller().canWait = false;
  Open(0, 10, 10);
  CallerSends("0123456789X");
  EXPECT_EQ(port->rxCount, 10);
  EXPECT_EQ(port->rxOverflow, 1);
  EXPECT_EQ(Get(), std::make_pair('0', PORT_BUFFER_FULL));
  EXPECT_EQ(Get(), std::make_pair('1', PORT_OK));
  EXPECT_EQ(ReadAll(), "23456789");
}

// A line that can wait holds the byte the ring has no room for: it comes
// once a byte has been read, and nothing is reported.
TEST_F(UartIsrTest, ALineThatCanWaitHoldsWhatTheRingHasNoRoomFor) {
  Open(0, 10, 10);
  CallerSends("0123456789XY");
  EXPECT_EQ(port->rxCount, 10);
  EXPECT_EQ(port->rxOverflow, 0);
  EXPECT_EQ(Caller().fromCaller, "XY");  // still on the line
  EXPECT_EQ(Get(), std::make_pair('0', PORT_OK));
  Settle();
  EXPECT_EQ(port->rxCount, 10);
  EXPECT_EQ(Caller().fromCaller, "Y");
  // Each byte read makes room for the next at once.
  EXPECT_EQ(ReadAll(), "123456789XY");
  EXPECT_EQ(port->rxOverflow, 0);
}

// A caller who pastes faster than the program reads, while the program
// answers every key (each answer's writes are delivery points at which the
// model takes more from the line): on a line that can wait every byte
// arrives and nothing is reported; a serial device fed as fast overruns
// the ring, and the driver reports it as the lost bytes' code.
TEST_F(UartIsrTest, AFloodOverrunsTheRingOnlyOnALineThatCannotWait) {
  struct Case {
    bool canWait;
    std::size_t arrived;
    bool reported;
  };
  const Case cases[] = {{true, 3000, false}, {false, 2048, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.canWait ? "can wait" : "a serial device");
    Caller().canWait = c.canWait;
    Open();
    UartSetFifo(port->baseAddress, true, 14);
    Caller().fromCaller = Bytes(3000);
    Settle();
    std::string got;
    bool reported = false;
    for (int pass = 0; pass < 100000 && (PortCharReady(port) || !Caller().fromCaller.empty());
         ++pass) {
      if (PortCharReady(port)) {
        auto [ch, code] = Get();
        got += ch;
        if (code != PORT_OK) reported = true;
        Send("an answer to the key");
      }
      Settle();
    }
    EXPECT_EQ(got.size(), c.arrived);
    EXPECT_EQ(got, Bytes(c.arrived));  // the first ones, in order
    EXPECT_EQ(reported, c.reported);
    PortClose(port);
  }
}

// The same on a real socket pair given as fd:N, 20,000 keys typed ahead:
// the program answers each as it reads it and loses none.
TEST_F(UartIsrTest, TwentyThousandKeysTypedAheadOnASocketPairAllArrive) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
  line::ConnectionFactory before =
      line::SetConnectionFactory([fd = sv[1]](int) -> std::unique_ptr<line::Connection> {
        line::ConnectionSpec setting;
        std::string error;
        EXPECT_TRUE(line::ParseConnectionSpec("fd:" + std::to_string(fd), setting, &error))
            << error;
        return line::MakeConnection(setting);
      });
  Open();
  UartSetFifo(port->baseAddress, true, 14);
  const std::string typed = Bytes(20000);
  ASSERT_EQ(::write(sv[0], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  std::string got;
  bool reported = false;
  char sink[65536];
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < typed.size() && std::chrono::steady_clock::now() < end) {
    pc::PumpSerialHardware();
    while (PortCharReady(port)) {
      auto [ch, code] = Get();
      got += ch;
      if (code != PORT_OK) reported = true;
      Send("an answer to the key");
    }
    while (::read(sv[0], sink, sizeof sink) > 0) {
    }
  }
  EXPECT_EQ(got.size(), typed.size());
  EXPECT_TRUE(got == typed) << "keys lost or out of order";
  EXPECT_FALSE(reported);
  PortClose(port);
  line::SetConnectionFactory(before);
  ::close(sv[0]);
}

TEST_F(UartIsrTest, LineErrorsAreReportedWorstFirstThenForgotten) {
  struct Case {
    std::uint8_t lineStatus;
    std::uint16_t overflow;
    std::vector<std::uint16_t> codes;  // of successive PortGetChar calls
  };
  // Overrun outranks parity, and parity outranks framing. A single call reports one line error and
  // forgets the others, and a break alone is no error.
  const Case cases[] = {
      {LSR_OVERRUN | LSR_PARITY_ERROR | LSR_FRAMING_ERROR, 0, {PORT_RX_OVERRUN, PORT_OK}},
      {LSR_PARITY_ERROR | LSR_FRAMING_ERROR, 0, {PORT_RX_PARITY, PORT_OK}},
      {LSR_FRAMING_ERROR | LSR_BREAK, 0, {PORT_RX_FRAMING, PORT_OK}},
      {LSR_BREAK, 2, {PORT_BUFFER_FULL, PORT_OK}},
      // A line error comes before the lost bytes, which wait for the next call.
      {LSR_OVERRUN, 3, {PORT_RX_OVERRUN, PORT_BUFFER_FULL, PORT_OK}},
  };
  Open();
  for (const Case& c : cases) {
    CallerSends("xyz");
    {
      // The status and the overflow count are planted together, with the interrupt routine kept
      // from changing either in between.
      pc::HoldInterrupts hold;
      // LSR_THRE is added as a bystander: clearing the error bits must leave it and the break bit
      // alone, as checked below.
      port->lineStatus = static_cast<std::uint8_t>(c.lineStatus | LSR_THRE);
      port->rxOverflow = c.overflow;
    }
    std::vector<std::uint16_t> codes;
    std::string bytes;
    for (std::size_t i = 0; i < c.codes.size(); ++i) {
      auto [ch, code] = Get();
      codes.push_back(code);
      bytes += ch;
    }
    EXPECT_EQ(codes, c.codes) << std::hex << int(c.lineStatus);
    EXPECT_EQ(bytes, std::string("xyz").substr(0, c.codes.size()));  // every byte is valid
    EXPECT_EQ(port->lineStatus & LSR_ERROR_BITS, 0);
    EXPECT_EQ(port->lineStatus & (LSR_BREAK | LSR_THRE), (c.lineStatus & LSR_BREAK) | LSR_THRE);
    // A row with two codes leaves the z unread, which would otherwise be the first byte of the
    // next row.
    ReadAll();
  }
}

TEST_F(UartIsrTest, LineErrorsSeenByTheUartReachTheCaller) {
  pc::UartModel& uart = Uart();
  Open();
  // Puts the byte and its status straight into the chip, so the error travels through the
  // interrupt routine instead of being planted in the port record.
  uart.ReceiveFromLine('p', LSR_PARITY_ERROR | LSR_FRAMING_ERROR);
  pc::DeliverInterrupts();
  EXPECT_EQ(Get(), std::make_pair('p', PORT_RX_PARITY));

  uart.ReceiveFromLine('b', LSR_BREAK);
  pc::DeliverInterrupts();
  // A break is recorded in its own flag and leaves PortError at PORT_OK.
  EXPECT_TRUE(port->breakSeen);
  EXPECT_EQ(Get(), std::make_pair('b', PORT_OK));

  {
    // Two bytes while interrupts are held: the second overruns the first.
    pc::HoldInterrupts hold;
    uart.ReceiveFromLine('1');
    uart.ReceiveFromLine('2');
  }
  // In the chip the newer byte survives an overrun, the opposite of the driver's ring, which keeps
  // the oldest bytes and drops the new one.
  EXPECT_EQ(Get(), std::make_pair('2', PORT_RX_OVERRUN));
}

TEST_F(UartIsrTest, CarrierLossReachesTheModemStatusAndItsChangeBitStays) {
  Open();
  EXPECT_TRUE(PortCarrier(port));
  Caller().HangUp();
  Settle();
  EXPECT_EQ(PortModemStatus(port) & MSR_DCD, 0);
  EXPECT_NE(PortModemStatus(port) & MSR_DELTA_DCD, 0);
  EXPECT_FALSE(PortCarrier(port));

  // A later change keeps the carrier change bit until a caller clears it.
  SetInputs(MSR_CTS);
  EXPECT_NE(PortModemStatus(port) & MSR_DELTA_DCD, 0);
  // The argument is a mask of the bits to keep, hence the complement of those to be cleared.
  PortModemStatusAndClear(port, static_cast<std::uint8_t>(~MSR_KEPT_CHANGE_BITS));
  EXPECT_EQ(PortModemStatus(port) & MSR_KEPT_CHANGE_BITS, 0);
}

// --- Software flow ----------------------------------------------------------------

TEST_F(UartIsrTest, ObeyedXoffStopsSendingAfterTheByteInFlight) {
  Open();
  PortSetSoftwareFlow(port, true, 0, 0, SW_FLOW_OBEY);  // thresholds unchecked without 0x01
  ASSERT_EQ(PortError, PORT_OK);
  Caller().capacity = 0;
  // The order matters: a must already be in the holding register when the XOFF arrives, because a
  // hold only stops further bytes from leaving the queue.
  Send("abc");  // a in the holding register, b and c queued
  CallerSends(std::string(1, XOFF));
  Caller().capacity = 1000;
  Settle();
  EXPECT_EQ(Caller().toCaller, "a");
  EXPECT_EQ(port->txCount, 2);
  EXPECT_EQ(PortSoftwareFlowState(port), FLOW_SEND_HELD);
  // A held port still accepts bytes; d joins the queue behind b and c and goes out with them after
  // the XON.
  Send("d");
  Settle();
  EXPECT_EQ(Caller().toCaller, "a");

  CallerSends(std::string(1, XON));
  EXPECT_EQ(Caller().toCaller, "abcd");
  EXPECT_FALSE(PortCharReady(port));  // neither flow character was delivered
  EXPECT_EQ(PortSoftwareFlowState(port), FLOW_ON);
}

TEST_F(UartIsrTest, ReleasingTheHoldSendsWhatWaits) {
  Open();
  PortSetSoftwareFlow(port, true, 0, 0, SW_FLOW_OBEY);
  // The XOFF comes before any output here, so even the first byte stays in the queue.
  CallerSends(std::string(1, XOFF));
  Send("queued");
  Settle();
  EXPECT_EQ(Caller().toCaller, "");
  // The last argument asks for the hold to be dropped. No XON will arrive to restart the queue, so
  // the call itself must get sending going again.
  PortSetFlowChars(port, 0x01, 0x02, true);
  Settle();
  EXPECT_EQ(Caller().toCaller, "queued");
  EXPECT_EQ(port->xonChar, 0x01);
  EXPECT_EQ(port->xoffChar, 0x02);
  PortSetFlowChars(port, 0x05, 0x05, false);  // equal characters are ignored
  EXPECT_EQ(port->xonChar, 0x01);
  // The new XOFF character is the one obeyed now.
  CallerSends(std::string(1, XOFF) + "\x02");
  EXPECT_EQ(ReadAll(), std::string(1, XOFF));
  EXPECT_TRUE(port->txHeldByXoff);
}

TEST_F(UartIsrTest, XoffAndXonAreSentOnceAtTheThresholds) {
  Open();
  PortSetSoftwareFlow(port, true, 1900, 1000, SW_FLOW_SEND);
  ASSERT_EQ(PortError, PORT_OK);
  CallerSends(Bytes(1900));
  EXPECT_EQ(Caller().toCaller, "");
  CallerSends(Bytes(1));  // the 1901st waiting byte
  EXPECT_EQ(Caller().toCaller, std::string(1, XOFF));
  // 1961 bytes now wait, still within the 2048 byte buffer, and the XOFF already sent must not be
  // repeated for each of them.
  CallerSends(Bytes(60));
  EXPECT_EQ(Caller().toCaller, std::string(1, XOFF));
  EXPECT_EQ(PortSoftwareFlowState(port), FLOW_HOLDING_REMOTE);

  // The check runs before each read, so a count of exactly 1000 still holds the remote; the read
  // that leaves 999 owes the XON.
  while (port->rxCount >= 1000) {
    EXPECT_EQ(Count(Caller().toCaller, XON), 0u) << port->rxCount;
    Get();
  }
  Settle();  // the XON waits in THR for the line's next pump
  // Braces make a string of the two characters. Parentheses would select the count and character
  // constructor and give 19 XONs.
  EXPECT_EQ(Caller().toCaller, (std::string{XOFF, XON}));
  EXPECT_EQ(port->rxCount, 999);
  ReadAll();
  EXPECT_EQ(Caller().toCaller, (std::string{XOFF, XON}));
  EXPECT_EQ(PortSoftwareFlowState(port), FLOW_ON);
}

TEST_F(UartIsrTest, FlowThresholdsAreChecked) {
  struct Case {
    std::uint16_t stopAt, resumeAt, options;
    std::uint16_t error;
  };
  // Receive buffer of 64 bytes.
  const Case hardware[] = {
      {5, 5, HW_FLOW_RTS, PORT_BAD_FLOW_THRESHOLDS},
      {65, 10, HW_FLOW_DTR, PORT_BAD_FLOW_THRESHOLDS},
      {20, 21, HW_FLOW_RTS, PORT_BAD_FLOW_THRESHOLDS},
      {20, 9, HW_FLOW_DTR | HW_FLOW_CTS, PORT_BAD_FLOW_THRESHOLDS},
      {0, 0, 0, PORT_NO_FLOW_OPTIONS},
      {5, 5, HW_FLOW_CTS, PORT_OK},  // inputs only: thresholds not used
      {64, 10, HW_FLOW_RTS, PORT_OK},
  };
  // The limits match those of the hardware table: a resume point of 9 is refused and 10 accepted,
  // a stop point may equal the buffer size of 64 but not pass it, and resume may not lie above
  // stop.
  const Case software[] = {
      {9, 9, SW_FLOW_SEND, PORT_BAD_FLOW_THRESHOLDS},
      {65, 10, SW_FLOW_SEND, PORT_BAD_FLOW_THRESHOLDS},
      {30, 31, SW_FLOW_SEND | SW_FLOW_OBEY, PORT_BAD_FLOW_THRESHOLDS},
      {5, 5, SW_FLOW_OBEY, PORT_OK},
      {64, 10, SW_FLOW_SEND, PORT_OK},
  };
  Open(0, 64, 64);
  for (const Case& c : hardware) {
    // Known settings go in before each row, so a refused call can be shown to have left them
    // whole, with no half-applied mask or threshold.
    PortSetHardwareFlow(port, true, 40, 20, HW_FLOW_DTR);  // the settings in force
    PortSetHardwareFlow(port, true, c.stopAt, c.resumeAt, c.options);
    EXPECT_EQ(PortError, c.error) << c.stopAt << " " << c.resumeAt << " " << c.options;
    if (c.error != PORT_OK) {
      EXPECT_EQ(port->hwOutMask, MCR_DTR);
      EXPECT_EQ(port->hwStopAt, 40);
      EXPECT_EQ(port->hwResumeAt, 20);
    } else {
      EXPECT_EQ(port->hwStopAt, c.stopAt);
    }
  }
  for (const Case& c : software) {
    PortSetSoftwareFlow(port, true, 40, 20, SW_FLOW_SEND);
    PortSetSoftwareFlow(port, true, c.stopAt, c.resumeAt, c.options);
    EXPECT_EQ(PortError, c.error) << c.stopAt << " " << c.resumeAt << " " << c.options;
    EXPECT_EQ(port->swFlow, c.error != PORT_OK ? SW_FLOW_SEND : c.options);
    EXPECT_EQ(port->swStopAt, c.error != PORT_OK ? 40 : c.stopAt);
  }
  PortSetSoftwareFlow(port, false, 0, 0, 0);
  EXPECT_EQ(PortSoftwareFlowState(port), FLOW_OFF);
  PortSetHardwareFlow(port, false, 0, 0, 0);
  EXPECT_EQ(PortHardwareFlowState(port), FLOW_OFF);
}

// The fields are set by hand, without traffic, to check how the state is worked out from them
// alone.
TEST_F(UartIsrTest, FlowStateCodes) {
  Open();
  struct HwCase {
    std::uint8_t outMask, inMask;
    bool rxHeld;
    std::uint8_t txHold, state;
  };
  // With both masks zero the state is off whatever the holds say. A txHold of 1 counts as held,
  // even with no input mask, but 2 does not.
  for (const HwCase& c :
       {HwCase{0, 0, true, 1, FLOW_OFF}, HwCase{1, 0, true, 1, FLOW_BOTH_HELD},
        HwCase{0, 0x10, false, 1, FLOW_SEND_HELD}, HwCase{2, 0, true, 0, FLOW_HOLDING_REMOTE},
        HwCase{2, 0, false, 2, FLOW_ON}}) {
    port->hwOutMask = c.outMask;
    port->hwInMask = c.inMask;
    port->rxHeld = c.rxHeld;
    port->txHold = c.txHold;
    EXPECT_EQ(PortHardwareFlowState(port), c.state);
  }
  struct SwCase {
    std::uint8_t swFlow;
    bool xoffSent, heldByXoff;
    std::uint8_t state;
  };
  // A zero swFlow likewise hides both flags. Otherwise the flags alone decide: the second row
  // reports both holds although swFlow is only 1.
  for (const SwCase& c :
       {SwCase{0, true, true, FLOW_OFF}, SwCase{1, true, true, FLOW_BOTH_HELD},
        SwCase{3, true, false, FLOW_HOLDING_REMOTE}, SwCase{2, false, true, FLOW_SEND_HELD},
        SwCase{2, false, false, FLOW_ON}}) {
    port->swFlow = c.swFlow;
    port->xoffSent = c.xoffSent;
    port->txHeldByXoff = c.heldByXoff;
    EXPECT_EQ(PortSoftwareFlowState(port), c.state);
  }
  // The invented holds are taken back before TearDown closes the port.
  port->hwOutMask = port->hwInMask = 0;
  port->rxHeld = false;
  port->txHold = 0;
  port->swFlow = 0;
  port->xoffSent = port->txHeldByXoff = false;
}

// --- Hardware flow ----------------------------------------------------------------

TEST_F(UartIsrTest, FlowOutputsHoldTheRemoteAtStopAndReleaseBelowResume) {
  struct Case {
    std::uint16_t options;
    bool dtr, rts;            // set before: the levels that let the remote send
    std::uint8_t holdingMcr;  // DTR/RTS while the remote is held
  };
  // With HW_FLOW_RTS_LOW the sense of RTS is reversed: it starts low to let the remote send and is
  // raised to hold it.
  const Case cases[] = {
      {HW_FLOW_RTS, true, true, MCR_DTR},
      {HW_FLOW_DTR | HW_FLOW_RTS, true, true, 0},
      {HW_FLOW_RTS | HW_FLOW_RTS_LOW, true, false, MCR_DTR | MCR_RTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "options " << c.options);
    Open(0, 64, 64);
    PortSetDtrRts(port, c.dtr, c.rts);
    // Taken before flow control is switched on, as the level the driver must return to after a
    // release.
    const std::uint8_t sendingMcr = Uart().PeekMcr();
    PortSetHardwareFlow(port, true, 20, 10, c.options);
    ASSERT_EQ(PortError, PORT_OK);

    // Twenty bytes do not hold the remote yet, since the count is compared before a byte is
    // stored: the 20th finds 19 waiting, the 21st finds 20.
    CallerSends(Bytes(20));
    EXPECT_EQ(Uart().PeekMcr(), sendingMcr);
    EXPECT_EQ(PortHardwareFlowState(port), FLOW_ON);
    CallerSends(Bytes(1));  // the count has reached 20
    EXPECT_EQ(Uart().PeekMcr(), MCR_OUT2 | c.holdingMcr);
    EXPECT_EQ(PortHardwareFlowState(port), FLOW_HOLDING_REMOTE);

    // Still held with 10 waiting, released by the read that leaves 9. The outputs change within
    // that read, so no Settle() is needed, unlike for an XON.
    while (port->rxCount >= 10) {
      EXPECT_EQ(Uart().PeekMcr(), MCR_OUT2 | c.holdingMcr) << port->rxCount;
      Get();
    }
    EXPECT_EQ(Uart().PeekMcr(), sendingMcr);
    EXPECT_FALSE(port->rxHeld);
    EXPECT_EQ(PortHardwareFlowState(port), FLOW_ON);
    PortClose(port);
  }
}

TEST_F(UartIsrTest, FlowInputsGateSending) {
  struct Case {
    std::uint16_t options;
    std::uint8_t holding, releasing;  // modem status inputs
  };
  // In the last row CTS is up and DSR down: with both options set, one missing input is enough to
  // hold.
  const Case cases[] = {
      {HW_FLOW_CTS, MSR_DSR | MSR_DCD, CARRIER_INPUTS},
      {HW_FLOW_CTS | HW_FLOW_CTS_LOW, CARRIER_INPUTS, MSR_DSR | MSR_DCD},
      {HW_FLOW_DSR, MSR_CTS | MSR_DCD, CARRIER_INPUTS},
      {HW_FLOW_DSR | HW_FLOW_DSR_LOW, CARRIER_INPUTS, MSR_CTS | MSR_DCD},
      {HW_FLOW_CTS | HW_FLOW_DSR, MSR_CTS | MSR_DCD, CARRIER_INPUTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "options " << c.options);
    Open();
    PortSetHardwareFlow(port, true, 0, 0, c.options);
    ASSERT_EQ(PortError, PORT_OK);
    // The inputs drop before the send, so the byte has to wait in the queue instead of slipping
    // into the holding register.
    SetInputs(c.holding);
    Send("x");
    Settle();
    EXPECT_EQ(Caller().toCaller, "");
    EXPECT_EQ(port->txHold, TX_HELD_BY_INPUTS);
    EXPECT_EQ(PortHardwareFlowState(port), FLOW_SEND_HELD);

    SetInputs(c.releasing);  // the modem status interrupt restarts sending
    Settle();
    EXPECT_EQ(Caller().toCaller, "x");
    EXPECT_EQ(PortHardwareFlowState(port), FLOW_ON);
    PortClose(port);
    // The connection outlives the port, and a leftover x would fail the next row's check for an
    // empty line.
    Caller().toCaller.clear();
  }
}

// --- Flush ------------------------------------------------------------------------

TEST_F(UartIsrTest, FlushingAHeldInputReleasesTheRemote) {
  Open(0, 64, 64);
  PortSetHardwareFlow(port, true, 20, 10, HW_FLOW_DTR | HW_FLOW_RTS);
  PortSetSoftwareFlow(port, true, 30, 15, SW_FLOW_SEND);
  // 40 bytes pass both stop points, 20 for the outputs and 30 for the XOFF, so the remote is held
  // in two ways at once.
  CallerSends(Bytes(40));
  ASSERT_TRUE(port->rxHeld);
  ASSERT_TRUE(port->xoffSent);
  ASSERT_EQ(Uart().PeekMcr(), MCR_OUT2);
  ASSERT_EQ(Caller().toCaller, std::string(1, XOFF));

  // Releases normally come from reads that bring the count down. An emptied buffer has no more
  // reads to do that, so the flush must raise the outputs and send the XON itself, or the remote
  // would stay held.
  PortFlush(port, true, false);
  Settle();
  EXPECT_EQ(port->rxCount, 0);
  EXPECT_FALSE(PortCharReady(port));
  EXPECT_EQ(Uart().PeekMcr(), MCR_OUT2 | MCR_DTR | MCR_RTS);
  EXPECT_FALSE(port->rxHeld);
  EXPECT_FALSE(port->xoffSent);
  EXPECT_EQ(Caller().toCaller, (std::string{XOFF, XON}));

  // Nothing owed: a second flush sends nothing.
  CallerSends("abc");
  PortFlush(port, true, false);
  Settle();
  EXPECT_EQ(Caller().toCaller, (std::string{XOFF, XON}));
  EXPECT_EQ(ReadAll(), "");
}

TEST_F(UartIsrTest, FlushingOutputDropsTheQueueButNotTheByteInFlight) {
  Open();
  Caller().capacity = 0;
  Send("abc");
  PortFlush(port, false, true);
  EXPECT_EQ(port->txCount, 0);
  Caller().capacity = 1000;
  Settle();
  EXPECT_EQ(Caller().toCaller, "a");
  // Sending must still start from an empty queue after the flush.
  Send("d");
  Settle();
  EXPECT_EQ(Caller().toCaller, "ad");
}

TEST_F(UartIsrTest, AnXoffOwedOnAStuckLineDoesNotHang) {
  Open(0, 64, 64);
  PortSetSoftwareFlow(port, true, 10, 10, SW_FLOW_SEND);
  Caller().capacity = 0;
  Send("a");  // the holding register stays full
  CallerSends(Bytes(11));
  // The flag is set even though the wait for the holding register gave up; otherwise the reads
  // below would owe no XON.
  EXPECT_TRUE(port->xoffSent);
  ReadAll();  // and the XON
  EXPECT_FALSE(port->xoffSent);
  // Each wait gave up and wrote over the byte still in the holding register:
  // only the last one reaches the caller once the line moves again.
  Caller().capacity = 100;
  Settle();
  EXPECT_EQ(Caller().toCaller, std::string(1, XON));
}

}  // namespace
}  // namespace comms
