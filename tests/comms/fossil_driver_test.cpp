// The FOSSIL driver against the INT 14h service, with a recording handler
// in front of the service to see the calls the driver makes (and, where a
// case needs answers the service never gives, to give them instead).
#include "comms/fossil_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comms/helpers.h"
#include "comms/port_layer.h"
#include "pc/fossil_service.h"
#include "platform/clock.h"
#include "platform/exit_chain.h"

namespace comms {
namespace {

using pc::Registers;

// Both halves are copies taken at the time of the call, so a test can still compare them after the
// driver has reused its registers for later calls.
struct Recorded {
  Registers in;   // as the driver issued them
  Registers out;  // as they came back
};

// Shared by the whole suite and filled by RecordingHandler. SetUp, Open and many tests clear it,
// so an index such as calls[0] counts from the last clear and not from the start of the test.
std::vector<Recorded> calls;
// Answers a call in place of the service when it returns true.
std::function<bool(Registers&)> stand_in;

void RecordingHandler(Registers& regs) {
  Recorded r{regs, {}};
  if (!(stand_in && stand_in(regs))) pc::FossilService(regs);
  r.out = regs;
  calls.push_back(r);
}

// A 1Bh answer written into ES:DI as a FOSSIL would, with the given
// buffer sizes and free counts; other fields as the service has them.
bool AnswerInfo(Registers& regs, std::uint16_t inSize, std::uint16_t inFree, std::uint16_t outSize,
                std::uint16_t outFree, std::uint8_t lineByte = 0x23) {
  // Declining before any register is touched lets the service answer the other functions as usual
  // while a test replaces the 1Bh answer.
  if (regs.AH() != FOSSIL_DRIVER_INFO) return false;
  std::uint8_t info[pc::FOSSIL_INFO_SIZE] = {};
  // Words go in low byte first: 4096 (1000h) is stored as 00h, then 10h. The two bytes are written
  // singly, so the result does not depend on the host's byte order or alignment.
  auto put = [&](int at, std::uint16_t v) {
    info[at] = static_cast<std::uint8_t>(v);
    info[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  put(pc::FOSSIL_INFO_SIZE_WORD, pc::FOSSIL_INFO_SIZE);
  put(pc::FOSSIL_INFO_INPUT_SIZE, inSize);
  put(pc::FOSSIL_INFO_INPUT_FREE, inFree);
  put(pc::FOSSIL_INFO_OUTPUT_SIZE, outSize);
  put(pc::FOSSIL_INFO_OUTPUT_FREE, outFree);
  // The default 23h is 001 00 0 11 in binary: rate code 1 (38400), no parity, one stop bit, eight
  // data bits.
  info[pc::FOSSIL_INFO_LINE] = lineByte;
  std::size_t room = 0;
  std::uint8_t* to = pc::ResolveFar(regs.es, regs.di, room);
  // The copy is bounded by what the driver asked for in CX, by the block itself and by the room
  // behind ES:DI. A far pointer that names nothing gives a null address and room 0, so n is 0 and
  // the memcpy is skipped. AX reports the count copied.
  std::size_t n = std::min<std::size_t>({regs.cx, sizeof info, room});
  if (n > 0) std::memcpy(to, info, n);
  regs.ax = static_cast<std::uint16_t>(n);
  return true;
}

// Each test gets the driver's operations installed over the real service, with the recorder
// between them. Most tests open a port with Open, call the Port functions, then look at three
// places: the recorded registers, the port record and the far end of the line in caller.
class FossilDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousClock_ = platform::SetClock(&clock);
    // InstallFossilOps leaves PortPeekChar and PortKickTransmit as it finds them, so the port
    // layer is reset first and the driver's operations are laid over that.
    ResetPortLayer();
    InstallFossilOps();
    ResetFossilDriver();
    alloc_test::Reset();
    calls.clear();
    stand_in = nullptr;
    pc::SetInt14Handler(RecordingHandler);
  }
  void TearDown() override {
    // Ports a test left open are closed while the INT 14h handler is still in place, so their
    // deinitialise calls are still answered. Registry slots count from 1, and the last one is
    // included.
    for (int slot = 1; slot <= PORT_REGISTRY_SLOTS; ++slot) {
      if (PortRegistry[slot] != nullptr) PortRegistry[slot]->closeProc(PortRegistry[slot]);
    }
    stand_in = nullptr;
    pc::SetInt14Handler(nullptr);
    ResetPortLayer();
    alloc_test::Reset();
    platform::SetClock(previousClock_);
  }

  // The calls made by opening are dropped, so a test counts from its own first call. The check is
  // an EXPECT because the fatal ASSERT forms need a function returning void; after a failed open
  // the test carries on with whatever PortOpen left in p.
  PortRecord* Open(std::int8_t index = 0) {
    PortRecord* p = nullptr;
    PortOpen(p, index, 2048, 2078);
    EXPECT_EQ(PortError, PORT_OK);
    calls.clear();
    return p;
  }
  // Needs at least one recorded call, as back() on an empty vector is undefined. The reference
  // lasts until the next call is recorded, which may move the vector's storage, so copy what must
  // outlive that.
  const Recorded& Last() { return calls.back(); }
  std::vector<std::uint8_t> Functions() const {
    std::vector<std::uint8_t> fns;
    for (const Recorded& r : calls) fns.push_back(r.in.AH());
    return fns;
  }
  // Checks the three things an open can leave behind: the caller's pointer, heap blocks and a
  // registry slot. The block count and the slots cover all ports, so this holds only when no other
  // port is open.
  void ExpectNothingTaken(PortRecord* p) {
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(alloc_test::LiveBlocks(), 0);
    for (int slot = 1; slot <= PORT_REGISTRY_SLOTS; ++slot) EXPECT_EQ(PortRegistry[slot], nullptr);
  }

  platform::FakeClock clock;
  pc::FossilTestBench bench;
  // This refers to a connection obtained from bench, so it must stay declared after bench: members
  // are initialised in order of declaration. Caller 1 is the far end of port index 0.
  line::MemoryConnection& caller = bench.Caller(1);

 private:
  platform::Clock* previousClock_ = nullptr;
};

// --- Baud codes -------------------------------------------------------------------

TEST(FossilBaudCode, MapsTheRateDividedByTen) {
  struct Case {
    std::int32_t baud;
    bool found;
    std::uint8_t code;
  };
  // The division drops the last digit, so 309 gives 30 and passes as 300, while 310 gives 31 and
  // matches nothing. Code 0 is also the code of 19200, so it is the return value that tells a
  // refused rate from that one.
  const Case cases[] = {{300, true, 2},    {309, true, 2},   {600, true, 3},   {1200, true, 4},
                        {2400, true, 5},   {4800, true, 6},  {9600, true, 7},  {19200, true, 0},
                        {38400, true, 1},  {38409, true, 1}, {310, false, 0},  {110, false, 0},
                        {57600, false, 0}, {0, false, 0},    {-300, false, 0}, {115200, false, 0}};
  for (const Case& c : cases) {
    // Starting from 99 shows that a refused rate still writes 0 to the code.
    std::uint8_t code = 99;
    EXPECT_EQ(FossilBaudCode(c.baud, code), c.found) << c.baud;
    EXPECT_EQ(code, c.code) << c.baud;
  }
}

// --- Open and close ------------------------------------------------------------------

TEST_F(FossilDriverTest, OpenInitialisesTheFossilAndReadsTheLineBack) {
  caller.initialBaud = 2400;
  FossilRegs.ax = 0x00AA;  // what an earlier call left
  PortRecord* p = nullptr;
  PortOpen(p, 0, 2048, 2078);
  ASSERT_EQ(PortError, PORT_OK);
  ASSERT_NE(p, nullptr);

  ASSERT_EQ(Functions(), (std::vector<std::uint8_t>{FOSSIL_INITIALISE, FOSSIL_DRIVER_INFO}));
  EXPECT_EQ(calls[0].in.bx, 0);
  EXPECT_EQ(calls[0].in.dx, 0);
  EXPECT_EQ(calls[1].in.cx, FOSSIL_INFO_REQUEST);

  // A077h contains 2000h, which makes PortPutChar use transmit-with-wait, and 8000h, which makes a
  // single byte left in the transmit buffer count as none.
  EXPECT_EQ(p->options, 0xA077);
  EXPECT_EQ(p->registrySlot, FIRST_FOSSIL_REGISTRY_SLOT);
  EXPECT_EQ(PortRegistry[FIRST_FOSSIL_REGISTRY_SLOT], p);
  // The sizes passed to PortOpen do not appear in the record: it has no receive buffer of its own
  // and gives FFFFh for both sizes.
  EXPECT_EQ(p->rxSize, 0xFFFF);
  EXPECT_EQ(p->txSize, 0xFFFF);
  EXPECT_EQ(p->rxBuffer, nullptr);
  EXPECT_FALSE(p->txBuffered);
  EXPECT_FALSE(p->isUart);
  EXPECT_TRUE(p->txIdle);
  EXPECT_EQ(p->xonChar, 0x11);
  EXPECT_EQ(p->xoffChar, 0x13);
  EXPECT_EQ(p->closeProc, fossil::PortClose);
  // The poll is set to a function that answers false, so code that calls it needs no null check on
  // a FOSSIL port.
  ASSERT_NE(p->idlePoll, nullptr);
  EXPECT_FALSE(p->idlePoll());
  // No rate was passed to PortOpen. 2400 is the caller's initial speed, which came back through
  // the driver info call.
  EXPECT_EQ(p->baud, 2400);
  EXPECT_EQ(p->parity, PARITY_NONE);
  EXPECT_EQ(p->dataBits, 8);
  EXPECT_EQ(p->stopBits, 1);

  PortRecord* second = nullptr;
  PortOpen(second, 1, 2048, 2078);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->registrySlot, FIRST_FOSSIL_REGISTRY_SLOT + 1);
  // The first open made calls 0 and 1, so call 2 is the initialise of the second port, with its
  // index in DX.
  EXPECT_EQ(calls[2].in.dx, 1);
}

TEST_F(FossilDriverTest, NoFossilAnswerGives2950AndTakesNothing) {
  caller.openSucceeds = false;
  PortRecord* p = nullptr;
  PortOpen(p, 0, 2048, 2078);
  EXPECT_EQ(PortError, PORT_NO_FOSSIL);
  ExpectNothingTaken(p);
  // The open stops at the unanswered initialise; no driver info call follows.
  EXPECT_EQ(Functions(), (std::vector<std::uint8_t>{FOSSIL_INITIALISE}));

  // A negative index is FOSSIL port FFFFh, which nobody serves.
  calls.clear();
  // The index is a signed byte that is widened with its sign, so -1 arrives in DX as FFFFh and not
  // as 00FFh.
  PortOpen(p, -1, 2048, 2078);
  EXPECT_EQ(PortError, PORT_NO_FOSSIL);
  EXPECT_EQ(calls[0].in.dx, 0xFFFF);
  ExpectNothingTaken(p);
}

TEST_F(FossilDriverTest, OpenReleasesWhatItTookWhenMemoryOrSlotsRunOut) {
  PortRecord* p = nullptr;
  alloc_test::FailAllocations(0);
  PortOpen(p, 0, 2048, 2078);
  EXPECT_EQ(PortError, PORT_NO_MEMORY);
  ExpectNothingTaken(p);

  // Every slot from 9 on taken.
  PortRecord dummy;
  for (int slot = FIRST_FOSSIL_REGISTRY_SLOT; slot <= PORT_REGISTRY_SLOTS; ++slot) {
    PortRegistry[slot] = &dummy;
  }
  PortOpen(p, 0, 2048, 2078);
  EXPECT_EQ(PortError, PORT_NO_SLOT);
  // ExpectNothingTaken cannot be used here, because the registry is full of dummies; the pointer
  // and the block count are checked by themselves.
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(alloc_test::LiveBlocks(), 0);
  // The dummies must go before the test ends: TearDown calls closeProc on each slot that is not
  // null, and dummy is a local that no longer exists by then.
  for (int slot = FIRST_FOSSIL_REGISTRY_SLOT; slot <= PORT_REGISTRY_SLOTS; ++slot) {
    PortRegistry[slot] = nullptr;
  }
}

TEST_F(FossilDriverTest, CloseDeinitialisesAndReleasesEverything) {
  PortRecord* p = Open(2);
  // A stale error value shows that a close which succeeds writes PORT_OK itself. The close also
  // sets p to null through the reference, which is why the second PortClose below finds no port.
  PortError = 1234;
  PortClose(p);
  EXPECT_EQ(PortError, PORT_OK);
  ASSERT_EQ(Functions(), (std::vector<std::uint8_t>{FOSSIL_DEINITIALISE}));
  EXPECT_EQ(Last().in.dx, 2);
  ExpectNothingTaken(p);
  EXPECT_EQ(alloc_test::SizeMismatches(), 0);

  calls.clear();
  PortClose(p);  // no port: nothing
  EXPECT_EQ(PortError, PORT_OK);
  EXPECT_TRUE(calls.empty());
}

TEST_F(FossilDriverTest, PortsStillOpenAtExitAreClosedThroughTheirSlot) {
  Open(0);
  Open(1);
  // The handler in force is kept and put back around the direct call, so whatever ClosePortsAtExit
  // does to the chain does not reach later tests.
  platform::ExitHandler current = platform::CurrentExitHandler();
  ClosePortsAtExit();
  platform::SetExitHandler(current);
  EXPECT_EQ(Functions(), (std::vector<std::uint8_t>{FOSSIL_DEINITIALISE, FOSSIL_DEINITIALISE}));
  ExpectNothingTaken(nullptr);
}

TEST_F(FossilDriverTest, OpenFullSetsTheLineAndTheOptionsOrTakesNothing) {
  PortRecord* p = nullptr;
  PortError = 77;
  // 0077h replaces the options of the plain open and so drops 2000h, which the single byte sent
  // below makes visible.
  PortOpenFull(p, 0, 9600, PARITY_EVEN, 7, 1, 2048, 2048, 0x0077);
  ASSERT_EQ(PortError, PORT_OK);
  EXPECT_EQ(p->options, 0x0077);
  EXPECT_EQ(p->baud, 9600);
  EXPECT_EQ(caller.lineSpeed, 9600);
  // Without option 2000h a byte goes out with transmit-no-wait.
  calls.clear();
  PortPutChar(p, 'a');
  EXPECT_EQ(Last().in.AH(), FOSSIL_TRANSMIT_NO_WAIT);
  EXPECT_EQ(caller.toCaller, "a");
  PortClose(p);

  calls.clear();
  // 57600 has no FOSSIL code, and this is found after the initialise and info calls have gone
  // through. The record taken up to then has to be given back, p ends as null and no line setting
  // is sent.
  PortOpenFull(p, 0, 57600, PARITY_NONE, 8, 1, 2048, 2048, 0xA077);
  EXPECT_EQ(PortError, PORT_FOSSIL_BAD_BAUD);
  ExpectNothingTaken(p);
  // The FOSSIL itself is not deinitialised.
  EXPECT_EQ(Functions(), (std::vector<std::uint8_t>{FOSSIL_INITIALISE, FOSSIL_DRIVER_INFO}));
}

// --- Line settings ---------------------------------------------------------------------

TEST_F(FossilDriverTest, SetLineSendsTheFossilLineByte) {
  struct Case {
    std::int32_t baud;
    std::uint8_t parity, dataBits, stopBits;
    std::uint8_t al;
  };
  // The byte holds the rate code in its top three bits, then two parity bits, one stop bit and two
  // bits for data bits less 5. For 9600, odd, 8, 1 that is 111 01 0 11, or EBh; for 38400, even,
  // 7, 2 it is 001 11 1 10, or 3Eh.
  const Case cases[] = {
      {2400, PARITY_NONE, 8, 1, 0xA3},  {19200, PARITY_NONE, 8, 1, 0x03},
      {300, PARITY_NONE, 8, 1, 0x43},   {9600, PARITY_ODD, 8, 1, 0xEB},
      {38400, PARITY_EVEN, 7, 2, 0x3E}, {1200, PARITY_NONE, 5, 1, 0x80},
  };
  PortRecord* p = Open(0);
  p->portIndex = 8;  // the line setting passes the index AND 7
  for (const Case& c : cases) {
    calls.clear();
    PortError = 55;
    PortSetLine(p, c.baud, c.parity, c.dataBits, c.stopBits);
    EXPECT_EQ(PortError, PORT_OK) << c.baud;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(Last().in.AH(), FOSSIL_SET_LINE);
    EXPECT_EQ(Last().in.AL(), c.al) << c.baud;
    EXPECT_EQ(Last().in.dx, 0);
    EXPECT_EQ(p->baud, c.baud);
    EXPECT_EQ(p->parity, c.parity);
    EXPECT_EQ(p->dataBits, c.dataBits);
    EXPECT_EQ(p->stopBits, c.stopBits);
    EXPECT_EQ(caller.lineSpeed, c.baud);
  }
  // The real index is put back so that the close in TearDown goes to the port that was opened.
  p->portIndex = 0;
}

TEST_F(FossilDriverTest, SetLineRefusesWhatTheFossilCannotExpressAndCallsNothing) {
  struct Case {
    std::int32_t baud;
    std::uint8_t parity, dataBits, stopBits;
    std::uint16_t error;
  };
  // Rates need a code, parity may be none, odd or even, data bits run from 5 to 8 and stop bits
  // are 1 or 2. The arguments are checked before the FOSSIL is called, so a refusal leaves the
  // record at the 38400 and 8 bits read at open.
  const Case cases[] = {
      {57600, PARITY_NONE, 8, 1, PORT_FOSSIL_BAD_BAUD},
      {110, PARITY_NONE, 8, 1, PORT_FOSSIL_BAD_BAUD},
      {2400, PARITY_MARK, 8, 1, PORT_FOSSIL_BAD_PARITY},
      {2400, PARITY_SPACE, 8, 1, PORT_FOSSIL_BAD_PARITY},
      {2400, PARITY_NONE, 9, 1, PORT_BAD_ARGUMENT},
      {2400, PARITY_NONE, 4, 1, PORT_BAD_ARGUMENT},
      {2400, PARITY_NONE, 8, 0, PORT_BAD_ARGUMENT},
      {2400, PARITY_NONE, 8, 3, PORT_BAD_ARGUMENT},
  };
  PortRecord* p = Open(0);
  for (const Case& c : cases) {
    calls.clear();
    PortSetLine(p, c.baud, c.parity, c.dataBits, c.stopBits);
    EXPECT_EQ(PortError, c.error) << c.baud << " " << int(c.parity) << int(c.dataBits);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(p->baud, 38400);
    EXPECT_EQ(p->dataBits, 8);
  }
}

TEST_F(FossilDriverTest, SetLineWithBaudZeroUsesTheRecordsRate) {
  PortRecord* p = Open(0);
  p->baud = 2400;
  // Rate 0 means keep the rate in the record, while parity, data bits and stop bits are still
  // taken from the arguments.
  PortSetLine(p, 0, PARITY_EVEN, 7, 1);
  EXPECT_EQ(PortError, PORT_OK);
  EXPECT_EQ(Last().in.AL(), 0xBA);  // 2400's code, even, 1 stop, 7 bits
  EXPECT_EQ(p->baud, 2400);
  EXPECT_EQ(p->parity, PARITY_EVEN);
  EXPECT_EQ(p->dataBits, 7);

  // A rate without a code is not an error here: code 0 goes out.
  p->baud = 57600;
  PortSetLine(p, 0, PARITY_NONE, 8, 1);
  EXPECT_EQ(PortError, PORT_OK);
  // 03h is code 0 with 8N1, the same byte that 19200 gives. The record keeps its own 57600.
  EXPECT_EQ(Last().in.AL(), 0x03);
  EXPECT_EQ(p->baud, 57600);
}

TEST_F(FossilDriverTest, SetLineThatNobodyAnswersReports8900) {
  PortRecord* p = Open(0);
  // With the registers returned untouched, the driver has to see from them that nobody answered.
  // It then leaves the record's rate alone.
  stand_in = [](Registers& r) { return r.AH() == FOSSIL_SET_LINE; };  // AX left alone
  PortSetLine(p, 2400, PARITY_NONE, 8, 1);
  EXPECT_EQ(PortError, PORT_FOSSIL_NO_ANSWER);
  EXPECT_EQ(p->baud, 38400);
}

TEST_F(FossilDriverTest, GetLineFromTheDeviceIsAlways8N1) {
  PortRecord* p = Open(0);
  PortSetLine(p, 9600, PARITY_EVEN, 7, 2);
  ASSERT_EQ(PortError, PORT_OK);

  std::int32_t baud = 0;
  std::uint8_t parity = 9, dataBits = 9, stopBits = 9;
  // With the last argument false the answer comes from the record, so it gives back the 7 bits,
  // even parity and 2 stop bits just set. With true the FOSSIL is asked, and only the speed is
  // taken from its answer.
  PortGetLine(p, baud, parity, dataBits, stopBits, false);
  EXPECT_EQ(baud, 9600);
  EXPECT_EQ(parity, PARITY_EVEN);
  EXPECT_EQ(dataBits, 7);
  EXPECT_EQ(stopBits, 2);

  calls.clear();
  PortGetLine(p, baud, parity, dataBits, stopBits, true);
  EXPECT_EQ(Last().in.AH(), FOSSIL_DRIVER_INFO);
  EXPECT_EQ(baud, 9600);
  EXPECT_EQ(parity, PARITY_NONE);
  EXPECT_EQ(dataBits, 8);
  EXPECT_EQ(stopBits, 1);
  EXPECT_EQ(p->dataBits, 8);  // the copies follow

  // Whatever the line byte says beyond the speed.
  stand_in = [](Registers& r) { return AnswerInfo(r, 4096, 4096, 4096, 4096, 0x1E); };
  PortGetLine(p, baud, parity, dataBits, stopBits, true);
  EXPECT_EQ(baud, 19200);
  EXPECT_EQ(parity, PARITY_NONE);
  EXPECT_EQ(dataBits, 8);
  EXPECT_EQ(stopBits, 1);
}

TEST_F(FossilDriverTest, ACallSetsOnlyTheRegistersItNames) {
  PortRecord* p = Open(0);
  std::int32_t baud = 0;
  std::uint8_t parity = 0, dataBits = 0, stopBits = 0;
  PortGetLine(p, baud, parity, dataBits, stopBits, true);
  // This must be a copy: the status call that follows adds to the record of calls and may move the
  // entry Last refers to.
  Registers afterInfo = Last().out;
  PortCharReady(p);
  // The status call names AH and DX; CX, ES, DI are what 1Bh left.
  EXPECT_EQ(Last().in.cx, FOSSIL_INFO_REQUEST);
  EXPECT_EQ(Last().in.es, afterInfo.es);
  EXPECT_EQ(Last().in.di, afterInfo.di);
  // AL still holds the low byte of the info answer, since the status call sets AH and leaves the
  // rest of AX alone.
  EXPECT_EQ(Last().in.AL(), afterInfo.AL());
}

// --- Bytes -------------------------------------------------------------------------------

TEST_F(FossilDriverTest, PutCharOnAFreshPortTransmitsWithWaitAndKeepsTheStatus) {
  PortRecord* p = Open(0);
  PortError = 99;
  PortPutChar(p, 'G');
  EXPECT_EQ(PortError, PORT_OK);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Last().in.AH(), FOSSIL_TRANSMIT_WAIT);
  EXPECT_EQ(Last().in.AL(), 'G');
  EXPECT_EQ(caller.toCaller, "G");
  // The transmit call answers with a status word, and the driver keeps both halves: AL as modem
  // status, AH as line status.
  EXPECT_EQ(p->modemStatus, Last().out.AL());
  EXPECT_EQ(p->lineStatus, Last().out.AH());
  EXPECT_NE(p->modemStatus & MODEM_STATUS_CARRIER, 0);
  EXPECT_NE(p->lineStatus & 0x20, 0);

  // A dead line: the wait ends, the status says so, and the byte is not an error.
  caller.HangUp();
  PortPutChar(p, 'H');
  EXPECT_EQ(PortError, PORT_OK);
  EXPECT_EQ(p->modemStatus & MODEM_STATUS_CARRIER, 0);
  EXPECT_NE(p->lineStatus & 0x80, 0);
}

TEST_F(FossilDriverTest, PutCharWithoutWaitReportsABufferThatTakesNothing) {
  PortRecord* p = Open(0);
  PortClearOptions(p, OPTION_FOSSIL_TX_WAIT);
  caller.capacity = 0;
  // With capacity 0 the line takes nothing, so each byte stays in the service's transmit buffer
  // and exactly FOSSIL_BUFFER_SIZE of them fit.
  for (int i = 0; i < pc::FOSSIL_BUFFER_SIZE; ++i) {
    PortPutChar(p, 'x');
    ASSERT_EQ(PortError, PORT_OK) << i;
  }
  EXPECT_FALSE(PortCanSend(p));
  PortPutChar(p, 'y');
  EXPECT_EQ(PortError, PORT_BUFFER_FULL);
  EXPECT_EQ(Last().in.AH(), FOSSIL_TRANSMIT_NO_WAIT);
  caller.capacity = 1 << 20;
  // The status call behind PortCanSend lets the service pass its queue to the line, so room
  // appears without another send. The refused 'y' was not stored and does not turn up below.
  EXPECT_TRUE(PortCanSend(p));
  EXPECT_EQ(caller.toCaller, std::string(pc::FOSSIL_BUFFER_SIZE, 'x'));
}

// The pointer goes into the string's own storage, so the string must outlive the call and stay
// unchanged during it.
const std::uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

TEST_F(FossilDriverTest, ABlockIsOneWriteBlockCallThatTakesWhatFits) {
  PortRecord* p = Open(0);
  const std::string hello = "Hello";
  EXPECT_EQ(PortPutBlock(p, Bytes(hello), hello.size()), 5u);
  EXPECT_EQ(PortError, PORT_OK);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Last().in.AH(), FOSSIL_WRITE_BLOCK);
  EXPECT_EQ(Last().in.cx, 5);
  EXPECT_EQ(Last().out.ax, 5);
  EXPECT_EQ(caller.toCaller, "Hello");

  // The line takes nothing: the transmit buffer fills, and a block split
  // across its end leaves the rest to the caller of PortPutBlock.
  caller.capacity = 0;
  const std::string fill(pc::FOSSIL_BUFFER_SIZE - 3, 'x');
  // This leaves room for 3 bytes. Of the 6 in tail, "abc" is taken and "def" is left; offering
  // "def" again returns 0 until the line moves.
  EXPECT_EQ(PortPutBlock(p, Bytes(fill), fill.size()), fill.size());
  const std::string tail = "abcdef";
  EXPECT_EQ(PortPutBlock(p, Bytes(tail), tail.size()), 3u);
  EXPECT_EQ(PortPutBlock(p, Bytes(tail) + 3, 3), 0u);
  EXPECT_EQ(PortError, PORT_OK);  // no room is no error: the kit waits for it
  EXPECT_FALSE(PortCanSend(p));
  caller.capacity = 1 << 20;
  EXPECT_TRUE(PortCanSend(p));
  EXPECT_EQ(PortPutBlock(p, Bytes(tail) + 3, 3), 3u);
  EXPECT_EQ(caller.toCaller, "Hello" + fill + tail);

  // Without carrier the service takes nothing.
  caller.HangUp();
  EXPECT_EQ(PortPutBlock(p, Bytes(hello), hello.size()), 0u);
  EXPECT_EQ(caller.toCaller, "Hello" + fill + tail);
}

// How many more far blocks the table lends now.
int LendableFarBlocks() {
  // The blocks are kept alive until the function returns, since a block that was destroyed would
  // free its table entry and the loop would never run out.
  std::vector<std::unique_ptr<pc::FarBlock>> blocks;
  std::uint8_t byte = 0;
  for (;;) {
    blocks.push_back(std::make_unique<pc::FarBlock>(&byte, 1));
    // The last block in the vector is the one that was refused, so it is not counted. Returning
    // destroys them all and gives the entries back.
    if (!blocks.back()->Lent()) return static_cast<int>(blocks.size()) - 1;
  }
}

// Every block goes under the same far pointer, which names the block's
// bytes during the call only; the table entry goes back when the port
// closes.
TEST_F(FossilDriverTest, BlocksShareOneFarPointerThatNamesNothingBetweenCalls) {
  PortRecord* p = Open(0);
  // Counted after the open and before the first block. The count is one lower after two blocks, so
  // the port holds a single entry however many blocks it sends.
  const int lendable = LendableFarBlocks();
  const std::string first = "first", second = "second!";
  EXPECT_EQ(PortPutBlock(p, Bytes(first), first.size()), first.size());
  EXPECT_EQ(PortPutBlock(p, Bytes(second), second.size()), second.size());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].in.es, calls[1].in.es);
  EXPECT_EQ(caller.toCaller, first + second);
  std::size_t room = 99;
  EXPECT_EQ(pc::ResolveFar(calls[1].in.es, calls[1].in.di, room), nullptr);
  EXPECT_EQ(room, 0u);
  EXPECT_EQ(LendableFarBlocks(), lendable - 1);
  PortClose(p);
  EXPECT_EQ(LendableFarBlocks(), lendable);
}

TEST_F(FossilDriverTest, GetCharTakesWaitingBytesAndReportsWhenThereAreNone) {
  PortRecord* p = Open(0);
  std::uint8_t ch = 0x5A;
  // The driver asks for the status first and stops there when nothing waits, because the receive
  // call would wait for a byte.
  PortGetChar(p, ch);
  EXPECT_EQ(PortError, PORT_NO_CHAR_REPORTED);
  EXPECT_EQ(ch, 0x5A);  // not written
  EXPECT_EQ(Functions(), (std::vector<std::uint8_t>{FOSSIL_STATUS}));

  caller.fromCaller = "Q";
  EXPECT_TRUE(PortCharReady(p));
  calls.clear();
  PortGetChar(p, ch);
  EXPECT_EQ(PortError, PORT_OK);
  EXPECT_EQ(ch, 'Q');
  EXPECT_EQ(Functions(), (std::vector<std::uint8_t>{FOSSIL_STATUS, FOSSIL_RECEIVE_WAIT}));
  EXPECT_EQ(p->lineStatus, Last().out.AH());
  EXPECT_FALSE(PortCharReady(p));

  // A byte the FOSSIL flags with all three error bits.
  caller.fromCaller = "R";
  stand_in = [](Registers& r) {
    if (r.AH() != FOSSIL_RECEIVE_WAIT) return false;
    // AH is 07h, the error bits, and AL is 52h, the 'R'. The driver does not hand over the flagged
    // byte but gives FFh in its place.
    r.ax = 0x0752;
    return true;
  };
  PortGetChar(p, ch);
  EXPECT_EQ(PortError, PORT_FOSSIL_RX_ERROR);
  EXPECT_EQ(ch, 0xFF);
}

TEST_F(FossilDriverTest, StatusCallsKeepTheAnswerAndReadItsBits) {
  PortRecord* p = Open(0);
  EXPECT_FALSE(PortCharReady(p));
  EXPECT_TRUE(PortCanSend(p));
  EXPECT_TRUE(PortCarrier(p));
  // 88h includes the carrier bit 80h. In the line status 60h, 20h means room to send and 40h an
  // empty transmit buffer; a waiting byte adds 01h, which makes the 61h below.
  EXPECT_EQ(PortModemStatus(p), 0x88);
  EXPECT_EQ(PortLineStatus(p), 0x60);
  caller.fromCaller = "x";
  EXPECT_TRUE(PortCharReady(p));
  EXPECT_EQ(p->lineStatus, 0x61);
  caller.HangUp();
  EXPECT_FALSE(PortCarrier(p));
  // Each query went to the FOSSIL as a status call of its own; none was answered from the copies
  // kept in the record.
  for (const Recorded& r : calls) EXPECT_EQ(r.in.AH(), FOSSIL_STATUS);
}

// The kit may send when the FOSSIL has room in its transmit buffer (20h),
// whether or not output is still queued (40h): testing the empty bit in
// place of the room bit holds every byte until the buffer has drained.
TEST_F(FossilDriverTest, CanSendFollowsTheRoomBitAlone) {
  PortRecord* p = Open(0);
  struct Case {
    std::uint8_t lineStatus;
    bool canSend;
  };
  for (Case c : {Case{0x60, true}, Case{0x20, true}, Case{0x40, false}, Case{0x00, false},
                 Case{0x61, true}, Case{0x41, false}}) {
    stand_in = [&](Registers& r) {
      if (r.AH() != FOSSIL_STATUS) return false;
      // The line status goes in AH and a modem status with carrier in AL, so 41h gives 4188h. The
      // rows with 01h added show that waiting input makes no difference to sending.
      r.ax = static_cast<std::uint16_t>(c.lineStatus << 8 | 0x88);
      return true;
    };
    EXPECT_EQ(PortCanSend(p), c.canSend) << "status " << std::hex << int{c.lineStatus};
  }
}

// --- Buffer counts ----------------------------------------------------------------------------

TEST_F(FossilDriverTest, BufferCountsFollowTheOptions) {
  struct Case {
    std::uint16_t options;
    std::uint16_t outSize, outFree;
    std::uint16_t txFree, txUsed;
  };
  // Without 4000h the free space is judged as a whole percentage: 909 of 1000 gives 90 after the
  // division, which is not above 90, so txFree is 0, while 910 gives 91 and so FFFFh. A size of 0
  // must give zeros and not a division by zero. 4000h asks for the exact free space.
  const Case cases[] = {
      // The open's options (A077h): txFree is 0 or FFFFh; one byte left counts as empty.
      {0xA077, 4096, 4096, 0xFFFF, 0},
      {0xA077, 4096, 4095, 0xFFFF, 0},
      {0xA077, 4096, 4094, 0xFFFF, 2},
      {0xA077, 4096, 3000, 0, 1096},
      {0xA077, 1000, 909, 0, 91},  // 90% free is not above 90
      {0xA077, 1000, 910, 0xFFFF, 90},
      {0xA077, 0, 0, 0, 0},
      // Exact free space; with 8000h one byte left counts as all free.
      {0x4077, 4096, 4095, 4095, 1},
      {0xC077, 4096, 4095, 4096, 0},
      {0xC077, 4096, 100, 100, 3996},
      {0x0077, 4096, 4095, 0xFFFF, 1},
  };
  PortRecord* p = Open(0);
  for (const Case& c : cases) {
    // Setting the options on the record directly lets one open port serve all the rows.
    p->options = c.options;
    stand_in = [&](Registers& r) { return AnswerInfo(r, 2048, 2000, c.outSize, c.outFree); };
    std::uint16_t rxFree = 1, txFree = 1, rxUsed = 1, txUsed = 1;
    PortBufferCounts(p, rxFree, txFree, rxUsed, txUsed);
    EXPECT_EQ(rxFree, 2000);
    EXPECT_EQ(rxUsed, 48);
    EXPECT_EQ(txFree, c.txFree) << std::hex << c.options << " " << std::dec << c.outFree;
    EXPECT_EQ(txUsed, c.txUsed) << std::hex << c.options << " " << std::dec << c.outFree;
  }
}

TEST_F(FossilDriverTest, BufferCountsFromTheServiceWithTheOpensOptions) {
  PortRecord* p = Open(0);
  caller.fromCaller = "12345";
  // The line must take nothing here, or the byte sent below would leave the buffer before it could
  // be counted.
  caller.capacity = 0;
  PortPutChar(p, 'a');
  std::uint16_t rxFree = 0, txFree = 0, rxUsed = 0, txUsed = 0;
  PortBufferCounts(p, rxFree, txFree, rxUsed, txUsed);
  EXPECT_EQ(rxUsed, 5);
  EXPECT_EQ(rxFree, pc::FOSSIL_BUFFER_SIZE - 5);
  EXPECT_EQ(txFree, 0xFFFF);
  EXPECT_EQ(txUsed, 0);  // exactly one byte in the driver's buffer
  PortPutChar(p, 'b');
  PortBufferCounts(p, rxFree, txFree, rxUsed, txUsed);
  EXPECT_EQ(txUsed, 2);
}

// --- Unsupported and do-nothing slots ---------------------------------------------------------

TEST_F(FossilDriverTest, UnsupportedSlotsReportAndLeftSlotsAnswerNotOpen) {
  PortRecord* p = Open(0);

  bool dtr = false, rts = false;
  // Both outputs start as false, so this shows that the unsupported call still writes true to them
  // besides reporting the error.
  PortGetDtrRts(p, dtr, rts);
  EXPECT_EQ(PortError, PORT_NOT_SUPPORTED);
  EXPECT_TRUE(dtr);
  EXPECT_TRUE(rts);

  std::uint8_t ch = 0;
  PortPeekChar(p, ch, 1);
  EXPECT_EQ(PortError, PORT_NOT_OPEN);
  PortKickTransmit(p);
  EXPECT_EQ(PortError, PORT_NOT_OPEN);

  // The error is reset before each call, so a report left by the call before cannot pass for this
  // one's.
  PortError = 0;
  PortSendBreak(p);
  EXPECT_EQ(PortError, PORT_NOT_SUPPORTED);
  PortError = 0;
  PortSetFlowChars(p, 1, 2, true);
  EXPECT_EQ(PortError, PORT_NOT_SUPPORTED);
  PortError = 0;
  PortConfigure(0, 0x3F8, 4, 0x0C);
  EXPECT_EQ(PortError, PORT_NOT_SUPPORTED);

  // These four do nothing at all on a FOSSIL port: they do not even write PORT_OK, so the odd
  // value must survive them.
  PortError = 321;
  UartState state{};
  PortEnableIrq(p, true);
  PortDisableIrq(p, true);
  PortSaveState(p, state);
  PortRestoreState(p, state);
  EXPECT_EQ(PortError, 321);
  EXPECT_TRUE(calls.empty());  // none of them reaches the FOSSIL
}

TEST_F(FossilDriverTest, InstallKeepsSlots8And10AsTheyWere) {
  auto peek = [](PortRecord*, std::uint8_t&, std::uint16_t) {};
  auto kick = [](PortRecord*) {};
  portOps.PortPeekChar = peek;
  portOps.PortKickTransmit = kick;
  // SetUp has installed the operations once already. Installing again must replace its own entries
  // and leave the two set above.
  InstallFossilOps();
  // A lambda has its own type, so it is cast to the slot's function pointer type before the
  // comparison.
  EXPECT_EQ(portOps.PortPeekChar, static_cast<decltype(portOps.PortPeekChar)>(peek));
  EXPECT_EQ(portOps.PortKickTransmit, static_cast<decltype(portOps.PortKickTransmit)>(kick));
  EXPECT_EQ(portOps.PortReportError, &comms::PortReportError);
  EXPECT_EQ(portOps.PortOpen, &fossil::PortOpen);
  EXPECT_EQ(portOps.PortConfigure, &fossil::PortConfigure);
}

// --- DTR, flow control, flush ---------------------------------------------------------------

TEST_F(FossilDriverTest, DtrGoesToTheFossilAndRtsIsOnlyRecorded) {
  PortRecord* p = Open(0);
  PortSetDtrRts(p, true, false);
  EXPECT_EQ(Last().in.AH(), FOSSIL_DTR);
  EXPECT_EQ(Last().in.AL(), 1);
  // In the shadow 01h stands for DTR and 02h for RTS. Each call replaces both bits, so the second
  // leaves 02h and not 03h, although RTS never reaches the FOSSIL.
  EXPECT_EQ(p->mcrShadow, 0x01);
  PortSetDtrRts(p, false, true);
  EXPECT_EQ(Last().in.AL(), 0);
  EXPECT_EQ(p->mcrShadow, 0x02);
  EXPECT_FALSE(caller.Carrier());  // dropping DTR hung up
  EXPECT_FALSE(PortCarrier(p));
}

TEST_F(FossilDriverTest, FlowControlSendsTheCombinedByte) {
  PortRecord* p = Open(0);
  PortError = 5;
  PortSetHardwareFlow(p, true, 100, 50, 0x0A);
  EXPECT_EQ(PortError, PORT_OK);
  EXPECT_EQ(Last().in.AH(), FOSSIL_FLOW_CONTROL);
  EXPECT_EQ(Last().in.AL(), 0x02);
  EXPECT_EQ(PortHardwareFlowState(p), 1);

  PortSetSoftwareFlow(p, true, 100, 50, 0x0003);
  // Each setter sends its own part together with what the record remembers of the other. Hardware
  // flow gives 02h; of the software bits, 02h becomes 01h and 01h becomes 08h. Software 03h with
  // hardware flow on is therefore 08h + 01h + 02h = 0Bh.
  EXPECT_EQ(Last().in.AL(), 0x0B);
  EXPECT_EQ(p->swFlow, 0x03);
  EXPECT_EQ(PortSoftwareFlowState(p), 1);

  PortSetHardwareFlow(p, false, 0, 0, 0);
  EXPECT_EQ(Last().in.AL(), 0x09);
  EXPECT_EQ(PortHardwareFlowState(p), 0);

  PortSetSoftwareFlow(p, true, 0, 0, 0x0102);  // the low byte counts
  EXPECT_EQ(Last().in.AL(), 0x01);
  EXPECT_EQ(p->swFlow, 0x02);
  PortSetHardwareFlow(p, true, 0, 0, 0x0A);
  EXPECT_EQ(Last().in.AL(), 0x03);
  PortSetSoftwareFlow(p, false, 0, 0, 0);
  EXPECT_EQ(Last().in.AL(), 0x02);
  EXPECT_EQ(PortSoftwareFlowState(p), 0);

  // Only RTS/CTS: anything less is refused and nothing is sent.
  calls.clear();
  // 0Ah passed above, but 02h alone lacks one of its two bits. The refusal comes before the state
  // changes, so hardware flow stays on.
  PortSetHardwareFlow(p, true, 0, 0, 0x02);
  EXPECT_EQ(PortError, PORT_FOSSIL_BAD_FLOW);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(PortHardwareFlowState(p), 1);  // as it was
}

TEST_F(FossilDriverTest, ObeyedXoffFromTheCallerHoldsOutput) {
  PortRecord* p = Open(0);
  PortSetSoftwareFlow(p, true, 0, 0, 0x02);
  caller.fromCaller = "\x13";
  EXPECT_FALSE(PortCharReady(p));  // the XOFF is not data
  // The byte goes into the transmit buffer, which has room, so the call returns even though the
  // port transmits with wait. It is held there until the XON below.
  PortPutChar(p, 'a');
  EXPECT_EQ(caller.toCaller, "");
  caller.fromCaller = "\x11";
  EXPECT_TRUE(PortCanSend(p));
  EXPECT_EQ(caller.toCaller, "a");
}

TEST_F(FossilDriverTest, FlushPurgesInputThenOutput) {
  PortRecord* p = Open(0);
  PortFlush(p, true, true);
  EXPECT_EQ(Functions(), (std::vector<std::uint8_t>{FOSSIL_PURGE_INPUT, FOSSIL_PURGE_OUTPUT}));
  calls.clear();
  PortFlushOutput(p);
  EXPECT_EQ(Functions(), (std::vector<std::uint8_t>{FOSSIL_PURGE_OUTPUT}));

  caller.fromCaller = "junk";
  PortFlushInput(p);
  EXPECT_FALSE(PortCharReady(p));
}

// --- A visit's worth of calls, as the kit makes them --------------------------------------------

TEST_F(FossilDriverTest, TheKitsSequenceWorksOverTheService) {
  PortRecord* p = nullptr;
  PortOpen(p, 0, 2048, 2078);
  ASSERT_EQ(PortError, PORT_OK);
  // A077h contains 20h, so the branch is taken and leaves A057h. The bit 2000h stays, and the
  // bytes below still go out with wait.
  if (PortHasOptions(p, 0x20)) PortClearOptions(p, 0x20);
  std::int32_t baud = 0;
  std::uint8_t parity = 0, dataBits = 0, stopBits = 0;
  PortGetLine(p, baud, parity, dataBits, stopBits, true);
  EXPECT_EQ(baud, 38400);

  for (char c : std::string("Welcome\r\n")) {
    ASSERT_TRUE(PortCarrier(p));
    ASSERT_TRUE(PortCanSend(p));
    PortPutChar(p, static_cast<std::uint8_t>(c));
    ASSERT_EQ(PortError, PORT_OK);
  }
  EXPECT_EQ(caller.toCaller, "Welcome\r\n");

  caller.fromCaller = "G";
  std::string keys;
  // Each pass takes one byte, and the loop ends when the status no longer shows one waiting.
  while (PortCharReady(p)) {
    std::uint8_t ch = 0;
    PortGetChar(p, ch);
    ASSERT_EQ(PortError, PORT_OK);
    keys += static_cast<char>(ch);
  }
  EXPECT_EQ(keys, "G");

  std::uint16_t rxFree = 0, txFree = 0, rxUsed = 0, txUsed = 0;
  PortBufferCounts(p, rxFree, txFree, rxUsed, txUsed);
  EXPECT_EQ(txUsed, 0);
  PortFlushOutput(p);
  // An empty state is enough, as restoring does nothing on a FOSSIL port. The call is here because
  // the sequence has it before the close.
  PortRestoreState(p, UartState{});
  PortClose(p);
  EXPECT_EQ(PortError, PORT_OK);
  ExpectNothingTaken(p);
  EXPECT_TRUE(caller.Carrier());  // closing leaves the line to the host
}

}  // namespace
}  // namespace comms
