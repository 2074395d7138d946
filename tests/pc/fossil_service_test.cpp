#include "pc/fossil_service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "line/connection.h"
#include "line/memory_connection.h"
#include "platform/clock.h"
#include "platform/wait.h"

namespace pc {

using line::ConnectionFactory;
using line::MemoryConnection;
using platform::Clock;
using platform::FakeClock;
namespace {

constexpr std::uint16_t kNoData = FOSSIL_STATUS_ALWAYS | FOSSIL_STATUS_CARRIER |
                                  FOSSIL_STATUS_ROOM | FOSSIL_STATUS_EMPTY;  // 6088h

// A 19h on COM1 of the n bytes lent under block; AX afterwards.
std::uint16_t WriteBlockCall(const FarBlock& block, std::size_t n) {
  Registers r;
  r.SetAH(0x19);
  r.cx = static_cast<std::uint16_t>(n);
  r.es = block.Segment();
  r.di = block.Offset();
  Int14(r);
  return r.ax;
}

// A line whose caller acts when it has been pumped a given number of times:
// a hang-up, or bytes that arrive.
class ScriptedLine : public MemoryConnection {
 public:
  void Pump() override {
    outputFollowedAtPump.push_back(OutputFollows());
    MemoryConnection::Pump();
    if (pumps == hangUpAtPump) HangUp();
    if (pumps == arriveAtPump) fromCaller += arriving;
    if (pumps == drainAtPump) capacity = 1 << 20;
  }
  std::size_t Pending() const override { return pending; }
  // What the service told the line before each pump: more output follows.
  std::vector<bool> outputFollowedAtPump;
  int hangUpAtPump = -1;
  int drainAtPump = -1;
  std::size_t pending = 0;  // bytes the system has not taken yet
  int arriveAtPump = -1;
  std::string arriving;
};

class FossilServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { previousClock_ = platform::SetClock(&clock); }
  void TearDown() override {
    if (scripted_) line::SetConnectionFactory(benchFactory_);
    platform::SetClock(previousClock_);
  }

  // AH = function, AL = al, DX = port; returns the registers afterwards.
  Registers Call(std::uint8_t function, std::uint8_t al = 0, std::uint16_t port = 0) {
    Registers r;
    r.SetAH(function);
    r.SetAL(al);
    r.dx = port;
    Int14(r);
    return r;
  }
  std::uint16_t Status(std::uint16_t port = 0) { return Call(0x03, 0, port).ax; }
  void Init(std::uint16_t port = 0) { ASSERT_EQ(Call(0x04, 0, port).ax, FOSSIL_SIGNATURE); }
  void SendNoWait(const std::string& bytes) {
    for (char c : bytes) ASSERT_EQ(Call(0x0B, static_cast<std::uint8_t>(c)).ax, 1);
  }
  std::string Receive(int n) {
    std::string got;
    for (int i = 0; i < n; ++i) got += static_cast<char>(Call(0x02).AL());
    return got;
  }
  // COM1 on a scripted line instead of the bench's memory connection.
  ScriptedLine& UseScriptedLine() {
    auto made = std::make_shared<std::unique_ptr<ScriptedLine>>(std::make_unique<ScriptedLine>());
    ScriptedLine& line = **made;
    benchFactory_ = line::SetConnectionFactory(
        [made](int) -> std::unique_ptr<line::Connection> { return std::move(*made); });
    scripted_ = true;
    return line;
  }

  FakeClock clock;
  FossilTestBench bench;
  MemoryConnection& caller = bench.Caller(1);

 private:
  Clock* previousClock_ = nullptr;
  bool scripted_ = false;
  ConnectionFactory benchFactory_;
};

// --- Initialise, and who answers ------------------------------------------------

TEST_F(FossilServiceTest, InitialiseAnswersWithTheSignatureAndOpensTheLineOnce) {
  Registers r = Call(0x04);
  EXPECT_EQ(r.ax, FOSSIL_SIGNATURE);
  EXPECT_EQ(r.BL(), FOSSIL_HIGHEST_FUNCTION);
  EXPECT_EQ(r.BH(), FOSSIL_INTERFACE_REVISION);
  EXPECT_EQ(FossilLine(0), &caller);
  EXPECT_TRUE(caller.Carrier());
  EXPECT_EQ(Status(), kNoData);

  Init();  // again: the same line, not a second one
  EXPECT_EQ(bench.madeConnections, 1);
  Init(3);
  EXPECT_EQ(FossilLine(3), &bench.Caller(4));
}

TEST_F(FossilServiceTest, NoAnswerLeavesEveryRegisterAsItWas) {
  auto unchanged = [&](Registers r) {
    Registers before = r;
    Int14(r);
    return std::memcmp(&before, &r, sizeof r) == 0;
  };
  Registers probe;
  probe.ax = 0x0400;
  probe.bx = 0x1234;
  probe.cx = 0x5678;
  probe.si = 0x9ABC;
  probe.es = 0x4242;
  probe.flags = 0x0202;

  // A line that cannot be opened: no 1954h, and the port is not served.
  bench.Caller(2).openSucceeds = false;
  probe.dx = 1;
  EXPECT_TRUE(unchanged(probe));
  probe.ax = 0x0300;
  EXPECT_TRUE(unchanged(probe));

  // Port numbers outside 0..7.
  for (std::uint16_t port : {std::uint16_t{8}, std::uint16_t{0x00FF}, std::uint16_t{0xFFFF}}) {
    probe.ax = 0x0400;
    probe.dx = port;
    EXPECT_TRUE(unchanged(probe)) << port;
  }

  // Functions the service does not offer, on a port that is initialised.
  Init();
  probe.dx = 0;
  for (std::uint8_t fn : {0x07, 0x08, 0x0C, 0x0D, 0x1C, 0x7E, 0xFF}) {
    probe.SetAH(fn);
    EXPECT_TRUE(unchanged(probe)) << int(fn);
  }
}

TEST_F(FossilServiceTest, AFailedOpenIsTriedAgainAtTheNextInitialise) {
  caller.openSucceeds = false;
  EXPECT_NE(Call(0x04).ax, FOSSIL_SIGNATURE);
  caller.openSucceeds = true;
  Init();
  EXPECT_EQ(bench.madeConnections, 1);
}

TEST_F(FossilServiceTest, Int14GoesThroughTheInstalledHandler) {
  static int seen = 0;
  seen = 0;
  Int14Handler previous = SetInt14Handler([](Registers& r) {
    ++seen;
    r.ax = 0xBEEF;
  });
  EXPECT_EQ(previous, nullptr);
  EXPECT_EQ(Call(0x04).ax, 0xBEEF);
  EXPECT_EQ(seen, 1);
  EXPECT_NE(SetInt14Handler(nullptr), nullptr);
  EXPECT_EQ(Call(0x04).ax, FOSSIL_SIGNATURE);
}

// --- Status, sending and receiving ------------------------------------------------

TEST_F(FossilServiceTest, StatusBitsFollowTheBuffersAndTheCarrier) {
  Init();
  EXPECT_EQ(Status(), kNoData);

  caller.fromCaller = "x";
  EXPECT_EQ(Status(), kNoData | FOSSIL_STATUS_DATA_READY);

  // The line takes nothing: bytes stay in the transmit buffer.
  caller.capacity = 0;
  SendNoWait("ab");
  EXPECT_EQ(Status() & FOSSIL_STATUS_EMPTY, 0);
  EXPECT_NE(Status() & FOSSIL_STATUS_ROOM, 0);
  SendNoWait(std::string(FOSSIL_BUFFER_SIZE - 3, 'c'));
  // One byte free is room, and the byte is taken.
  EXPECT_NE(Status() & FOSSIL_STATUS_ROOM, 0);
  SendNoWait("c");
  EXPECT_EQ(Status() & (FOSSIL_STATUS_ROOM | FOSSIL_STATUS_EMPTY), 0);
  EXPECT_EQ(Call(0x0B, 'd').ax, 0);  // full: not taken

  caller.HangUp();
  std::uint16_t s = Status();
  EXPECT_EQ(s & 0xFF, FOSSIL_STATUS_ALWAYS);  // no carrier
  // Output has nowhere to go; what was received is still there.
  EXPECT_EQ(s & 0xFF00, FOSSIL_STATUS_ROOM | FOSSIL_STATUS_EMPTY | FOSSIL_STATUS_DATA_READY);
  EXPECT_EQ(Call(0x0B, 'e').ax, 0);
  EXPECT_EQ(Call(0x02).AL(), 'x');
}

// A program polling the status many times in a row (a key wait does) gets
// each answer from what the buffers and the line hold at that call, and
// its calls alone still keep the line pumped.
TEST_F(FossilServiceTest, RepeatedStatusCallsFollowEveryChangeAndStillPumpTheLine) {
  Init();
  caller.capacity = 0;
  SendNoWait("ab");
  EXPECT_EQ(Status() & FOSSIL_STATUS_EMPTY, 0);
  EXPECT_EQ(Status() & FOSSIL_STATUS_EMPTY, 0);
  caller.capacity = 1 << 20;  // the caller reads again
  EXPECT_EQ(Status(), kNoData);
  EXPECT_EQ(caller.toCaller, "ab");

  EXPECT_EQ(Status(), kNoData);
  caller.fromCaller = "y";
  EXPECT_EQ(Status(), kNoData | FOSSIL_STATUS_DATA_READY);
  EXPECT_EQ(Status(), kNoData | FOSSIL_STATUS_DATA_READY);
  EXPECT_EQ(Call(0x02).AL(), 'y');
  EXPECT_EQ(Status(), kNoData);

  const int pumpsBefore = caller.pumps;
  for (int i = 0; i < 3 * 1024; ++i) ASSERT_EQ(Status(), kNoData);
  EXPECT_GE(caller.pumps - pumpsBefore, 2);

  caller.HangUp();
  EXPECT_EQ(Status() & 0xFF, FOSSIL_STATUS_ALWAYS);
}

// Output as the kit sends it, a status call and a block in turn: a block
// that all went to the line leaves its status as the next answer, yet the
// line is still pumped every so many calls, a byte from the caller and a
// hang-up still show at the next call.
TEST_F(FossilServiceTest, BlocksAndStatusCallsInTurnStillPumpAndSeeTheCaller) {
  Init();
  const std::string piece = "0123456789";
  FarBlock block(const_cast<char*>(piece.data()), piece.size());
  auto writeBlock = [&] { return WriteBlockCall(block, piece.size()); };
  const int pumpsBefore = caller.pumps;
  std::size_t sent = 0;
  // 4096 calls, each counting towards the pump of every 1024th.
  for (int i = 0; i < 2 * 1024; ++i) {
    ASSERT_EQ(Status(), kNoData) << i;
    ASSERT_EQ(writeBlock(), piece.size()) << i;
    sent += piece.size();
    if (i == 100) caller.fromCaller = "k";
    if (i == 100) {
      ASSERT_EQ(Status(), kNoData | FOSSIL_STATUS_DATA_READY);
      ASSERT_EQ(Call(0x02).AL(), 'k');
    }
  }
  EXPECT_GE(caller.pumps - pumpsBefore, 3);
  EXPECT_EQ(caller.toCaller.size(), sent);
  caller.HangUp();
  EXPECT_EQ(writeBlock(), 0);
  EXPECT_EQ(Status() & FOSSIL_STATUS_CARRIER, 0);
}

TEST_F(FossilServiceTest, OutputIsEmptyOnlyWhenTheSystemHasTakenIt) {
  ScriptedLine& line = UseScriptedLine();
  Init();
  line.pending = 3;
  EXPECT_EQ(Status(), kNoData & ~FOSSIL_STATUS_EMPTY);
  line.pending = 0;
  EXPECT_EQ(Status(), kNoData);
}

// A pump is told that more output follows exactly while the transmit
// buffer holds bytes the line's queue had no room for and nothing holds
// them back.
TEST_F(FossilServiceTest, ThePumpIsToldWhenMoreOutputFollows) {
  ScriptedLine& line = UseScriptedLine();
  Init();
  auto followsAtPump = [&] {
    line.outputFollowedAtPump.clear();
    PumpFossilService();
    return line.outputFollowedAtPump.size() == 1 && line.outputFollowedAtPump[0];
  };
  EXPECT_FALSE(followsAtPump());  // nothing to send
  line.capacity = 0;
  SendNoWait("ab");
  EXPECT_TRUE(followsAtPump());  // waiting for room
  Call(0x0F, FOSSIL_FLOW_OBEY_XON);
  line.fromCaller = "\x13";
  EXPECT_FALSE(followsAtPump());  // held by the caller's XOFF, taken in first
  Call(0x0F, 0);
  EXPECT_TRUE(followsAtPump());  // released, the queue still full
  line.capacity = 1 << 20;
  EXPECT_FALSE(followsAtPump());  // all handed to the line before the pump
  EXPECT_EQ(line.toCaller, "ab");
}

TEST_F(FossilServiceTest, BytesGoOutAndComeInInOrder) {
  Init();
  for (char c : std::string("Hi\xFF\x1B")) {
    Registers r = Call(0x01, static_cast<std::uint8_t>(c));
    EXPECT_EQ(r.ax, kNoData) << int(c);
  }
  SendNoWait("!");
  EXPECT_EQ(caller.toCaller, "Hi\xFF\x1B!");

  caller.fromCaller = std::string("G\0\xFFq", 4);
  Registers r = Call(0x02);
  EXPECT_EQ(r.AL(), 'G');
  EXPECT_NE(r.ax & FOSSIL_STATUS_DATA_READY, 0);  // more waiting
  EXPECT_EQ(Receive(2), std::string("\0\xFF", 2));
  r = Call(0x02);
  EXPECT_EQ(r.AL(), 'q');
  EXPECT_EQ(r.ax & FOSSIL_STATUS_DATA_READY, 0);
  EXPECT_EQ(r.ax & 0x0700, 0);  // no error bits on a good byte
}

// 19h hands an empty, unheld transmit buffer's bytes to the line straight
// from the block and keeps in the buffer what the line has no room for:
// step by step, the caller must get what the same bytes sent with 0Bh, one
// call each, give, and each 19h must take as many bytes as those calls.
// COM1 gets the blocks, COM2 the single bytes.
TEST_F(FossilServiceTest, WriteBlockGivesTheCallerWhatSingleBytesGive) {
  struct Case {
    const char* what;
    std::size_t capacity;  // the line's queue
    bool drain;            // the system takes the queue after each step
    int xoffAt, xonAt;     // steps at which the caller sends XOFF and XON (-1: never)
  };
  const Case cases[] = {
      {"the line takes everything", 1 << 20, false, -1, -1},
      {"a short queue the system empties", 37, true, -1, -1},
      {"a short queue that stays full", 37, false, -1, -1},
      {"the caller holds output for a while", 1 << 20, false, 3, 9},
      {"held, with a short queue", 50, true, 2, 6},
  };
  std::string text;
  for (int i = 0; i < 1500; ++i) text += static_cast<char>(i % 251 + 1);
  MemoryConnection& single = bench.Caller(2);
  for (const Case& c : cases) {
    // Both ports as new: buffers empty, nothing held, flow control on.
    for (std::uint16_t port : {0, 1}) {
      Init(port);
      Call(0x0F, 0, port);
      Call(0x09, 0, port);
      Call(0x0A, 0, port);
      Call(0x0F, FOSSIL_FLOW_OBEY_XON, port);
    }
    caller.toCaller.clear();
    single.toCaller.clear();
    caller.capacity = single.capacity = c.capacity;
    std::size_t atBlock = 0, atSingle = 0;
    std::string gotBlock, gotSingle;
    for (int step = 0; step < 50; ++step) {
      for (MemoryConnection* line : {&caller, &single}) {
        if (step == c.xoffAt) line->fromCaller += '\x13';
        if (step == c.xonAt) line->fromCaller += '\x11';
      }
      const std::size_t piece = std::min<std::size_t>(61, text.size() - atBlock);
      FarBlock block(text.data() + atBlock, piece);
      Registers r;
      r.SetAH(0x19);
      r.cx = static_cast<std::uint16_t>(piece);
      r.es = block.Segment();
      r.di = block.Offset();
      r.dx = 0;
      Int14(r);
      atBlock += r.ax;
      std::size_t taken = 0;
      while (taken < 61 && atSingle < text.size() &&
             Call(0x0B, static_cast<std::uint8_t>(text[atSingle]), 1).ax == 1) {
        ++atSingle;
        ++taken;
      }
      ASSERT_EQ(r.ax, taken) << c.what << ", step " << step;
      // Once all is sent, only the status calls serve the lines.
      if (piece > 0) {
        ASSERT_EQ(caller.toCaller, single.toCaller) << c.what << ", step " << step;
      }
      ASSERT_EQ(Status(0), Status(1)) << c.what << ", step " << step;
      ASSERT_EQ(caller.toCaller, single.toCaller) << c.what << ", step " << step;
      if (c.drain) {
        gotBlock += caller.toCaller;
        gotSingle += single.toCaller;
        caller.toCaller.clear();
        single.toCaller.clear();
      }
    }
    gotBlock += caller.toCaller;
    gotSingle += single.toCaller;
    EXPECT_EQ(gotBlock, gotSingle) << c.what;
    EXPECT_FALSE(gotBlock.empty()) << c.what;
    EXPECT_EQ(gotBlock, text.substr(0, gotBlock.size())) << c.what;
    if (c.drain) {
      EXPECT_EQ(gotBlock, text) << c.what;
    }
  }
}

TEST_F(FossilServiceTest, AFullReceiveBufferLeavesTheRestOnTheLine) {
  Init();
  std::string sent;
  for (int i = 0; i < FOSSIL_BUFFER_SIZE + 100; ++i) sent += static_cast<char>('a' + i % 26);
  caller.fromCaller = sent;
  Status();
  EXPECT_EQ(caller.fromCaller.size(), 100u);
  EXPECT_EQ(Receive(FOSSIL_BUFFER_SIZE + 100), sent);
}

TEST_F(FossilServiceTest, PurgesDropWaitingInputAndOutput) {
  Init();
  caller.fromCaller = "abc";
  ASSERT_NE(Status() & FOSSIL_STATUS_DATA_READY, 0);
  caller.fromCaller += "def";  // arrived on the line, not yet taken in
  Call(0x0A);
  EXPECT_EQ(Status() & FOSSIL_STATUS_DATA_READY, 0);
  caller.fromCaller = "z";
  EXPECT_EQ(Receive(1), "z");

  caller.capacity = 0;
  SendNoWait("lost");
  Call(0x09);
  EXPECT_NE(Status() & FOSSIL_STATUS_EMPTY, 0);
  caller.capacity = 100;
  SendNoWait("kept");
  EXPECT_EQ(caller.toCaller, "kept");
}

// --- Waits that must end ------------------------------------------------------------

TEST_F(FossilServiceTest, ReceiveWithWaitTakesAByteThatArrivesMeanwhile) {
  ScriptedLine& line = UseScriptedLine();
  line.arriveAtPump = 5;
  line.arriving = "k";
  Init();
  std::int64_t start = clock.MonotonicMs();
  Registers r = Call(0x02);
  EXPECT_EQ(r.AL(), 'k');
  EXPECT_EQ(r.ax & FOSSIL_STATUS_TIMEOUT, 0);
  EXPECT_LT(clock.MonotonicMs() - start, FOSSIL_WAIT_LIMIT_MS);
}

TEST_F(FossilServiceTest, CarrierLossEndsAReceiveWait) {
  ScriptedLine& line = UseScriptedLine();
  line.hangUpAtPump = 4;
  Init();
  std::int64_t start = clock.MonotonicMs();
  EXPECT_EQ(Call(0x02).ax, FOSSIL_RECEIVE_TIMEOUT);
  EXPECT_LT(clock.MonotonicMs() - start, 100);
}

TEST_F(FossilServiceTest, WaitsEndAfterTheLimitOnALiveButSilentLine) {
  Init();
  std::int64_t start = clock.MonotonicMs();
  EXPECT_EQ(Call(0x02).ax, FOSSIL_RECEIVE_TIMEOUT);
  std::int64_t waited = clock.MonotonicMs() - start;
  EXPECT_GE(waited, FOSSIL_WAIT_LIMIT_MS);
  EXPECT_LE(waited, FOSSIL_WAIT_LIMIT_MS + 10);

  // A line that takes nothing and a full transmit buffer.
  caller.capacity = 0;
  SendNoWait(std::string(FOSSIL_BUFFER_SIZE, 'x'));
  start = clock.MonotonicMs();
  Registers r = Call(0x01, 'y');
  EXPECT_NE(r.ax & FOSSIL_STATUS_TIMEOUT, 0);
  EXPECT_NE(r.ax & FOSSIL_STATUS_CARRIER, 0);
  EXPECT_GE(clock.MonotonicMs() - start, FOSSIL_WAIT_LIMIT_MS);
  caller.capacity = 1 << 20;
  Status();
  EXPECT_EQ(caller.toCaller, std::string(FOSSIL_BUFFER_SIZE, 'x'));  // 'y' was not queued
}

TEST_F(FossilServiceTest, TransmitWithWaitOnADeadLineReturnsAtOnce) {
  Init();
  caller.HangUp();
  std::int64_t start = clock.MonotonicMs();
  Registers r = Call(0x01, 'a');
  EXPECT_NE(r.ax & FOSSIL_STATUS_TIMEOUT, 0);
  EXPECT_EQ(r.ax & FOSSIL_STATUS_CARRIER, 0);
  EXPECT_EQ(clock.MonotonicMs(), start);
  EXPECT_EQ(caller.toCaller, "");
}

TEST_F(FossilServiceTest, TransmitWithWaitGetsRoomWhenTheLineDrains) {
  ScriptedLine& line = UseScriptedLine();
  Init();
  line.capacity = 0;
  SendNoWait(std::string(FOSSIL_BUFFER_SIZE, 'x'));
  line.drainAtPump = line.pumps + 3;  // the caller starts reading during the wait
  std::int64_t start = clock.MonotonicMs();
  Registers r = Call(0x01, 'y');
  EXPECT_EQ(r.ax & FOSSIL_STATUS_TIMEOUT, 0);
  EXPECT_GT(clock.MonotonicMs(), start);
  EXPECT_LT(clock.MonotonicMs() - start, FOSSIL_WAIT_LIMIT_MS);
  EXPECT_EQ(line.toCaller, std::string(FOSSIL_BUFFER_SIZE, 'x') + "y");
}

// --- Line setting and information ------------------------------------------------------

TEST_F(FossilServiceTest, SetLineProgramsTheSpeedAndAnswersWithTheStatus) {
  struct Case {
    std::uint8_t line;
    std::int32_t speed;
  };
  const Case cases[] = {{0x43, 300},  {0x63, 600},  {0x83, 1200},  {0xA3, 2400},
                        {0xC3, 4800}, {0xE3, 9600}, {0x03, 19200}, {0x3F, 38400}};
  Init();
  for (const Case& c : cases) {
    Registers r = Call(0x00, c.line);
    EXPECT_EQ(r.ax, kNoData);
    EXPECT_EQ(caller.lineSpeed, c.speed) << int(c.line);

    std::uint8_t info[FOSSIL_INFO_SIZE] = {};
    FarBlock block(info, sizeof info);
    Registers q;
    q.SetAH(0x1B);
    q.cx = sizeof info;
    q.es = block.Segment();
    q.di = block.Offset();
    Int14(q);
    EXPECT_EQ(info[FOSSIL_INFO_LINE], c.line);
  }
}

TEST_F(FossilServiceTest, DriverInformationIsTheStandardBlock) {
  Init();
  caller.fromCaller = "12345";
  caller.capacity = 0;
  SendNoWait("abc");

  std::uint8_t info[21];
  std::memset(info, 0xFF, sizeof info);
  FarBlock block(info, sizeof info);
  ASSERT_TRUE(block.Lent());
  Registers r;
  r.SetAH(0x1B);
  r.cx = 21;
  r.es = block.Segment();
  r.di = block.Offset();
  Int14(r);
  EXPECT_EQ(r.ax, FOSSIL_INFO_SIZE);

  auto word = [&](int at) { return info[at] | (info[at + 1] << 8); };
  EXPECT_EQ(word(FOSSIL_INFO_SIZE_WORD), 19);
  EXPECT_EQ(info[FOSSIL_INFO_INTERFACE], 5);
  EXPECT_EQ(info[FOSSIL_INFO_REVISION], FOSSIL_SERVICE_REVISION);
  EXPECT_EQ(word(FOSSIL_INFO_INPUT_SIZE), FOSSIL_BUFFER_SIZE);
  EXPECT_EQ(word(FOSSIL_INFO_INPUT_FREE), FOSSIL_BUFFER_SIZE - 5);
  EXPECT_EQ(word(FOSSIL_INFO_OUTPUT_SIZE), FOSSIL_BUFFER_SIZE);
  EXPECT_EQ(word(FOSSIL_INFO_OUTPUT_FREE), FOSSIL_BUFFER_SIZE - 3);
  EXPECT_EQ(info[FOSSIL_INFO_SCREEN_WIDTH], 80);
  EXPECT_EQ(info[FOSSIL_INFO_SCREEN_HEIGHT], 25);
  EXPECT_EQ(info[FOSSIL_INFO_LINE], 0x23);  // the line's 38400, 8N1
  EXPECT_EQ(info[19], 0xFF);                // beyond the block: untouched
  EXPECT_EQ(info[20], 0xFF);

  // The name the block points to.
  std::size_t room = 0;
  const std::uint8_t* name =
      ResolveFar(static_cast<std::uint16_t>(word(FOSSIL_INFO_ID_SEGMENT)),
                 static_cast<std::uint16_t>(word(FOSSIL_INFO_ID_OFFSET)), room);
  ASSERT_NE(name, nullptr);
  std::string text(reinterpret_cast<const char*>(name),
                   strnlen(reinterpret_cast<const char*>(name), room));
  EXPECT_LT(text.size(), room);  // ends in a zero inside the block
  EXPECT_NE(text.find("FOSSIL"), std::string::npos);
}

TEST_F(FossilServiceTest, DriverInformationCopiesNoMoreThanAskedOrLent) {
  Init();
  std::uint8_t info[8];
  std::memset(info, 0xEE, sizeof info);
  FarBlock block(info, sizeof info);
  Registers r;
  r.SetAH(0x1B);
  r.es = block.Segment();

  r.cx = 2;
  r.di = 0;
  Int14(r);
  EXPECT_EQ(r.ax, 2);
  EXPECT_EQ(info[0], 19);
  EXPECT_EQ(info[2], 0xEE);

  // Six bytes are left from offset 2 on, though 21 are asked for.
  r.SetAH(0x1B);
  r.cx = 21;
  r.di = 2;
  Int14(r);
  EXPECT_EQ(r.ax, 6);
  EXPECT_EQ(info[2], 19);

  // A pointer that names no lent memory.
  r.SetAH(0x1B);
  r.es = 0;
  r.di = 0;
  Int14(r);
  EXPECT_EQ(r.ax, 0);
}

TEST_F(FossilServiceTest, TheLineByteStartsFromTheLinesSpeed) {
  struct Case {
    std::int32_t baud;
    std::uint8_t line;
  };
  const Case cases[] = {{2400, 0xA3}, {19200, 0x03}, {57600, 0x23}, {110, 0x43}, {14400, 0xE3}};
  int port = 0;
  for (const Case& c : cases) {
    bench.Caller(port + 1).initialBaud = c.baud;
    Init(static_cast<std::uint16_t>(port));
    std::uint8_t info[FOSSIL_INFO_SIZE] = {};
    FarBlock block(info, sizeof info);
    Registers r;
    r.SetAH(0x1B);
    r.cx = sizeof info;
    r.dx = static_cast<std::uint16_t>(port);
    r.es = block.Segment();
    Int14(r);
    EXPECT_EQ(info[FOSSIL_INFO_LINE], c.line) << c.baud;
    ++port;
  }
}

TEST(FarBlock, LentBlocksResolveUntilTheyGo) {
  std::uint8_t a[4];
  std::size_t room = 99;
  std::uint16_t segment = 0;
  {
    FarBlock block(a, sizeof a);
    segment = block.Segment();
    EXPECT_EQ(ResolveFar(segment, 1, room), a + 1);
    EXPECT_EQ(room, 3u);
    EXPECT_EQ(ResolveFar(segment, 4, room), nullptr);  // one past the end
    EXPECT_EQ(room, 0u);
  }
  EXPECT_EQ(ResolveFar(segment, 0, room), nullptr);

  // A full table lends nothing more, and the pointer 0:0 names nothing.
  std::vector<std::unique_ptr<FarBlock>> blocks;
  for (int i = 0; i < 40; ++i) blocks.push_back(std::make_unique<FarBlock>(a, sizeof a));
  EXPECT_FALSE(blocks.back()->Lent());
  EXPECT_EQ(ResolveFar(blocks.back()->Segment(), 0, room), nullptr);
}

// A block lent once and pointed at other bytes keeps its far pointer;
// pointed at none it names no memory but keeps its entry; a block the
// table could not lend stays unlent.
TEST(FarBlock, ARepointedBlockKeepsItsPointer) {
  std::uint8_t a[4], b[8];
  std::size_t room = 99;
  FarBlock block(a, sizeof a);
  const std::uint16_t segment = block.Segment();
  block.Repoint(b, sizeof b);
  EXPECT_EQ(block.Segment(), segment);
  EXPECT_EQ(ResolveFar(segment, 5, room), b + 5);
  EXPECT_EQ(room, 3u);
  block.Repoint(nullptr, 0);
  EXPECT_EQ(ResolveFar(segment, 0, room), nullptr);
  FarBlock other(a, sizeof a);
  EXPECT_NE(other.Segment(), segment);

  std::vector<std::unique_ptr<FarBlock>> blocks;
  while (blocks.empty() || blocks.back()->Lent()) {
    blocks.push_back(std::make_unique<FarBlock>(a, sizeof a));
  }
  blocks.back()->Repoint(b, sizeof b);
  EXPECT_FALSE(blocks.back()->Lent());
  EXPECT_EQ(ResolveFar(blocks.back()->Segment(), 0, room), nullptr);
}

// --- DTR, deinitialise, the wait hook ------------------------------------------------------

TEST_F(FossilServiceTest, LoweringDtrHangsUpAfterHandingOverTheOutput) {
  Init();
  caller.capacity = 0;
  SendNoWait("bye");
  caller.capacity = 100;
  Call(0x06, 1);  // raising: nothing happens
  EXPECT_TRUE(caller.Carrier());
  Call(0x06, 0);
  EXPECT_EQ(caller.toCaller, "bye");
  EXPECT_FALSE(caller.Carrier());
  EXPECT_EQ(Status() & 0xFF, FOSSIL_STATUS_ALWAYS);
  Call(0x06, 1);
  EXPECT_FALSE(caller.Carrier());  // a raised DTR does not call back

  Init();  // the next initialise opens the line again
  EXPECT_TRUE(caller.Carrier());
  EXPECT_EQ(bench.madeConnections, 1);
}

TEST_F(FossilServiceTest, DeinitialiseStopsServingButPendingOutputStillGoes) {
  Init();
  caller.capacity = 0;
  SendNoWait("end");
  Call(0x05);
  Registers r = Call(0x03);
  EXPECT_EQ(r.ax, 0x0300);  // not initialised: no answer
  EXPECT_TRUE(caller.Carrier());

  caller.capacity = 100;
  caller.fromCaller = "typed";
  PumpFossilService();
  EXPECT_EQ(caller.toCaller, "end");
  EXPECT_EQ(caller.fromCaller, "");  // nobody reads it: dropped

  Init();
  EXPECT_EQ(Status(), kNoData);
}

namespace hook {
int previousRuns = 0;
void Previous() {
  ++previousRuns;
}
}  // namespace hook

TEST_F(FossilServiceTest, TheWaitHookPumpsTheLinesAndCallsTheHookBefore) {
  hook::previousRuns = 0;
  platform::WaitHook before = platform::SetWaitHook(hook::Previous);
  Init();
  int pumps = caller.pumps;
  caller.fromCaller = "w";
  std::int64_t start = clock.MonotonicMs();
  platform::WaitForInput(5);
  EXPECT_GT(caller.pumps, pumps);
  EXPECT_EQ(hook::previousRuns, 1);
  // The byte is in the service's buffer now, so the wait did not sleep.
  EXPECT_EQ(caller.fromCaller, "");
  EXPECT_EQ(clock.MonotonicMs(), start);
  EXPECT_NE(Status() & FOSSIL_STATUS_DATA_READY, 0);
  platform::WaitForInput(5);  // nothing new: it sleeps
  EXPECT_EQ(clock.MonotonicMs(), start + 5);

  // Put back when the service goes.
  ShutdownFossilService(0);
  EXPECT_FALSE(caller.Carrier());
  EXPECT_EQ(platform::SetWaitHook(before), hook::Previous);
}

TEST_F(FossilServiceTest, AHookChainedOnTopKeepsTheChainWhole) {
  hook::previousRuns = 0;
  platform::WaitHook before = platform::SetWaitHook(hook::Previous);
  Init();
  platform::WaitHook ours = platform::SetWaitHook(nullptr);
  static platform::WaitHook below = nullptr;
  below = ours;
  platform::SetWaitHook([] { below(); });  // someone chains on top of the service
  ResetFossilService();
  platform::WaitForInput(0);
  EXPECT_EQ(hook::previousRuns, 1);  // still reached through the service's hook
  // The one on top goes as it should, giving the hook back; now the
  // service can leave the chain.
  platform::SetWaitHook(ours);
  ResetFossilService();
  EXPECT_EQ(platform::SetWaitHook(before), hook::Previous);
}

// --- Flow control ---------------------------------------------------------------------------

TEST_F(FossilServiceTest, ObeyedXoffHoldsOutputAndIsNotDelivered) {
  Init();
  Call(0x0F, FOSSIL_FLOW_OBEY_XON);
  caller.fromCaller =
      "a\x13"
      "b";
  Status();
  SendNoWait("held");
  EXPECT_EQ(caller.toCaller, "");
  caller.fromCaller = "\x11";
  Status();
  EXPECT_EQ(caller.toCaller, "held");
  EXPECT_EQ(Receive(2), "ab");
  EXPECT_EQ(Status() & FOSSIL_STATUS_DATA_READY, 0);

  // Off: the characters are data again.
  Call(0x0F, 0);
  caller.fromCaller = "\x13";
  SendNoWait("x");
  EXPECT_EQ(caller.toCaller, "heldx");
  EXPECT_EQ(Receive(1), "\x13");
}

TEST_F(FossilServiceTest, SentXoffWhenTheReceiveBufferFillsAndXonWhenItEmpties) {
  Init();
  Call(0x0F, FOSSIL_FLOW_SEND_XON);
  caller.fromCaller = std::string(FOSSIL_BUFFER_SIZE * 3 / 4, 'r');
  Status();
  EXPECT_EQ(caller.toCaller, "\x13");
  Receive(FOSSIL_BUFFER_SIZE / 2);
  EXPECT_EQ(caller.toCaller, "\x13\x11");
}

// --- A system line ----------------------------------------------------------------------------

// COM1 on one end of a socket pair, the caller on the other, with the
// system clock: the real descriptors, waits and hang-up.
class FossilSystemLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFossilService();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    line::ConnectionSpec lineSpec;
    lineSpec.kind = line::ConnectionSpec::Kind::kFd;
    lineSpec.fd = fds_[0];  // the connection owns it from its open on
    previous_ =
        line::SetConnectionFactory([lineSpec](int) { return line::MakeConnection(lineSpec); });
  }
  void TearDown() override {
    ResetFossilService();
    line::SetConnectionFactory(previous_);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  Registers Call(std::uint8_t function, std::uint8_t al = 0) {
    Registers r;
    r.SetAH(function);
    r.SetAL(al);
    Int14(r);
    return r;
  }
  std::string CallerReads(std::size_t n) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      PumpFossilService();
      char buffer[64];
      pollfd p{fds_[1], POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        ssize_t k = ::read(fds_[1], buffer, sizeof buffer);
        if (k > 0) got.append(buffer, static_cast<std::size_t>(k));
      }
    }
    return got;
  }

  int fds_[2] = {-1, -1};
  ConnectionFactory previous_;
};

TEST_F(FossilSystemLineTest, BytesCrossAndAWaitWakesForTheCaller) {
  ASSERT_EQ(Call(0x04).ax, FOSSIL_SIGNATURE);
  Call(0x01, 'h');
  Call(0x0B, 'i');
  EXPECT_EQ(CallerReads(2), "hi");

  // A key from the caller ends an idle wait long before its time.
  std::thread typist([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::write(fds_[1], "k", 1), 1);
  });
  auto start = std::chrono::steady_clock::now();
  while (!(Call(0x03).ax & FOSSIL_STATUS_DATA_READY) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    platform::WaitForInput(5000);
  }
  typist.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(Call(0x02).AL(), 'k');
}

// Output as the kit sends it, a status call and a block in turn, on a
// system line: each status answer, most of them given again from the last
// one, is what the line holds at that call (its queue, the caller's byte,
// its carrier), and every byte reaches the caller in order.
TEST_F(FossilSystemLineTest, BlocksAndStatusCallsInTurnAnswerWhatTheLineHolds) {
  ASSERT_EQ(Call(0x04).ax, FOSSIL_SIGNATURE);
  line::Connection& line = *FossilLine(0);
  const std::string piece = "0123456789abcdefghij";
  FarBlock block(const_cast<char*>(piece.data()), piece.size());
  auto writeBlock = [&] { return WriteBlockCall(block, piece.size()); };
  // What the status must say now, from the line itself.
  auto expected = [&](bool dataReady) {
    std::uint16_t s = FOSSIL_STATUS_ALWAYS | FOSSIL_STATUS_ROOM;
    if (line.Carrier()) s |= FOSSIL_STATUS_CARRIER;
    if (!line.Carrier() || line.Pending() == 0) s |= FOSSIL_STATUS_EMPTY;
    if (dataReady) s |= FOSSIL_STATUS_DATA_READY;
    return s;
  };
  int keyTakenAt = -1;
  int emptyAnswers = 0;
  auto statusCall = [&](int i) {
    const std::uint16_t status = Call(0x03).ax;
    const bool ready = (status & FOSSIL_STATUS_DATA_READY) != 0;
    EXPECT_EQ(status, expected(ready)) << i;
    if (ready) {
      EXPECT_GT(i, 100) << "a key before it was sent";
      EXPECT_EQ(keyTakenAt, -1) << "a second key";
      EXPECT_EQ(Call(0x02).AL(), 'k');
      keyTakenAt = i;
    }
    if (status & FOSSIL_STATUS_EMPTY) ++emptyAnswers;
  };
  std::size_t sent = 0;
  for (int i = 0; i < 3 * 1024; ++i) {
    statusCall(i);
    ASSERT_EQ(writeBlock(), piece.size()) << i;
    sent += piece.size();
    statusCall(i);
    if (i == 100) {
      ASSERT_EQ(::write(fds_[1], "k", 1), 1);
    }
  }
  // Three calls a round: a pump comes within 342 rounds.
  EXPECT_GT(keyTakenAt, 100);
  EXPECT_LE(keyTakenAt, 100 + 342);
  EXPECT_GE(emptyAnswers, 2);  // the first, and after a pump between blocks
  std::string expectedBytes;
  while (expectedBytes.size() < sent) expectedBytes += piece;
  EXPECT_EQ(CallerReads(sent), expectedBytes);

  ::close(fds_[1]);
  fds_[1] = -1;
  int calls = 0;
  while ((Call(0x03).ax & FOSSIL_STATUS_CARRIER) && ++calls < 2 * 1024) {
  }
  EXPECT_LT(calls, 2 * 1024);
  EXPECT_EQ(writeBlock(), 0);
}

TEST_F(FossilSystemLineTest, TheCallerHangingUpEndsAReceiveWaitAtOnce) {
  ASSERT_EQ(Call(0x04).ax, FOSSIL_SIGNATURE);
  ::close(fds_[1]);
  fds_[1] = -1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(0x02).ax, FOSSIL_RECEIVE_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(Call(0x03).ax & FOSSIL_STATUS_CARRIER, 0);
}

}  // namespace
}  // namespace pc
