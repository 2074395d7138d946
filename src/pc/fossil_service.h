// The FOSSIL interrupt: an INT 14h service following the published FOSSIL
// interface, for COM1..COM8 (FOSSIL port numbers 0..7 in DX), each on the
// connection ConnectionForCom(port + 1) gives, telnet included where the
// connection speaks it.
//
// Functions (AH on entry):
//   00h set line        AL = baud code (bits 7-5), parity (4-3), stop bits
//                       (2), data bits (1-0); the speed goes to the line.
//                       Returns the status in AX.
//   01h transmit, wait  AL = byte. Returns the status in AX.
//   02h receive, wait   Returns the byte in AL, the line status in AH.
//   03h status          AH = line status, AL = modem status (below).
//   04h initialise      Opens the line when it is not open yet, raises DTR.
//                       Returns AX = 1954h, BL = highest function, BH =
//                       revision of the FOSSIL interface followed. A line
//                       that cannot be opened gives no answer.
//   05h deinitialise    The port is no longer served; the line stays as it
//                       is (DTR unchanged), pending output still goes out.
//   06h DTR             AL = 1 raises DTR, 0 lowers it; lowering it hangs
//                       up the line (it opens again at the next 04h).
//   09h purge output    Drops what is waiting in the transmit buffer.
//   0Ah purge input     Drops what has been received and not read.
//   0Bh transmit        AL = byte; AX = 1 when it was taken, 0 when there
//                       was no room (or no carrier).
//   0Fh flow control    AL bit 01h: obey XON/XOFF from the remote; 02h:
//                       RTS/CTS (recorded: a connection has no such lines);
//                       08h: send XOFF/XON for our receive buffer.
//   19h write block     CX bytes from ES:DI into the transmit buffer, as
//                       many as it has room for (none without carrier);
//                       AX = bytes taken. Never waits. While the buffer is
//                       empty they go on to the connection straight from
//                       ES:DI, as far as its queue takes them.
//   1Bh information     Copies up to CX bytes of the 19-byte driver
//                       information block to ES:DI; AX = bytes copied.
// Every other function, a port number above 7 and a call for a port that
// is not initialised (04h excepted) leave all registers as they were, so
// a caller that sees AX unchanged knows nobody answered.
//
// Status: AH 01h data ready, 20h room in the transmit buffer, 40h transmit
// buffer empty and everything handed to the system, 80h the wait of 01h or
// 02h timed out; AL 80h carrier, 08h always set.
//
// The waits of 01h (no room) and 02h (nothing received) pump the line and
// end when carrier is lost or after FOSSIL_WAIT_LIMIT_MS, with AH 80h set;
// a 02h that times out returns AX = 87FFh (the three low error bits set
// mark "no byte" for callers that test them). On a line without carrier
// 01h and 0Bh take nothing.
//
// Each port has its own 4096-byte receive and transmit buffers. Bytes move
// between them and the connection at every call (a call that finds the
// last status answer still holding has nothing to move); the connection
// itself is pumped (system calls) at a call when its queue has no room for the
// service's output, at every 1024th call, and at the platform's waits:
// the service chains a wait hook when it first answers an 04h, which also
// keeps the line's write descriptor in the waits while output is pending
// and ends a wait when bytes came in. The connections register their read
// descriptors themselves.
//
// Far pointers (ES:DI of 1Bh, the identification string the block points
// to): the program lends the service a block of its memory with a FarBlock
// and passes the segment and offset it gets; ResolveFar turns a segment and
// offset back into memory. Segments are handles into a small table, never
// addresses, and every access is bounded by the lent block's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "line/connection.h"
#include "line/memory_connection.h"

namespace pc {

// The register block of a software interrupt call.
struct Registers {
  std::uint16_t ax = 0;
  std::uint16_t bx = 0;
  std::uint16_t cx = 0;
  std::uint16_t dx = 0;
  std::uint16_t bp = 0;
  std::uint16_t si = 0;
  std::uint16_t di = 0;
  std::uint16_t ds = 0;
  std::uint16_t es = 0;
  std::uint16_t flags = 0;

  std::uint8_t AH() const { return static_cast<std::uint8_t>(ax >> 8); }
  std::uint8_t AL() const { return static_cast<std::uint8_t>(ax & 0xFF); }
  std::uint8_t BH() const { return static_cast<std::uint8_t>(bx >> 8); }
  std::uint8_t BL() const { return static_cast<std::uint8_t>(bx & 0xFF); }
  void SetAH(std::uint8_t v) { ax = static_cast<std::uint16_t>((ax & 0x00FF) | (v << 8)); }
  void SetAL(std::uint8_t v) { ax = static_cast<std::uint16_t>((ax & 0xFF00) | v); }
  void SetBH(std::uint8_t v) { bx = static_cast<std::uint16_t>((bx & 0x00FF) | (v << 8)); }
  void SetBL(std::uint8_t v) { bx = static_cast<std::uint16_t>((bx & 0xFF00) | v); }
};

// Issues INT 14h with regs through the installed handler (the FOSSIL
// service unless a test installed another).
void Int14(Registers& regs);
using Int14Handler = void (*)(Registers& regs);
// Installs the INT 14h handler (nullptr puts the service back) and
// returns the one it replaces (nullptr for the service).
Int14Handler SetInt14Handler(Int14Handler handler);

// The FOSSIL service itself.
void FossilService(Registers& regs);

// Answers and limits.
constexpr std::uint16_t FOSSIL_SIGNATURE = 0x1954;  // AX after a good 04h
constexpr std::uint8_t FOSSIL_HIGHEST_FUNCTION = 0x1B;
constexpr std::uint8_t FOSSIL_INTERFACE_REVISION = 5;  // BH after 04h, byte 2 of 1Bh
constexpr std::uint8_t FOSSIL_SERVICE_REVISION = 1;    // byte 3 of 1Bh
constexpr int FOSSIL_PORTS = 8;
constexpr std::uint16_t FOSSIL_BUFFER_SIZE = 4096;  // each port's receive and transmit buffer
constexpr std::uint16_t FOSSIL_INFO_SIZE = 19;
constexpr int FOSSIL_WAIT_LIMIT_MS = 10000;               // longest wait of 01h and 02h
constexpr std::uint16_t FOSSIL_RECEIVE_TIMEOUT = 0x87FF;  // AX of a 02h that got nothing

// Status bits (AH in the high byte, AL in the low byte of AX).
constexpr std::uint16_t FOSSIL_STATUS_DATA_READY = 0x0100;
constexpr std::uint16_t FOSSIL_STATUS_OVERRUN = 0x0200;
constexpr std::uint16_t FOSSIL_STATUS_ROOM = 0x2000;
constexpr std::uint16_t FOSSIL_STATUS_EMPTY = 0x4000;
constexpr std::uint16_t FOSSIL_STATUS_TIMEOUT = 0x8000;
constexpr std::uint16_t FOSSIL_STATUS_ALWAYS = 0x0008;
constexpr std::uint16_t FOSSIL_STATUS_CARRIER = 0x0080;

// Flow control bits of 0Fh.
constexpr std::uint8_t FOSSIL_FLOW_OBEY_XON = 0x01;
constexpr std::uint8_t FOSSIL_FLOW_RTS_CTS = 0x02;
constexpr std::uint8_t FOSSIL_FLOW_SEND_XON = 0x08;

// Offsets in the 19-byte information block of 1Bh (words little-endian).
constexpr int FOSSIL_INFO_SIZE_WORD = 0;     // size of the block (19)
constexpr int FOSSIL_INFO_INTERFACE = 2;     // interface revision (5)
constexpr int FOSSIL_INFO_REVISION = 3;      // this service's revision
constexpr int FOSSIL_INFO_ID_OFFSET = 4;     // far pointer to the ASCIIZ name:
constexpr int FOSSIL_INFO_ID_SEGMENT = 6;    //   offset, then segment
constexpr int FOSSIL_INFO_INPUT_SIZE = 8;    // receive buffer size
constexpr int FOSSIL_INFO_INPUT_FREE = 10;   // free bytes in it
constexpr int FOSSIL_INFO_OUTPUT_SIZE = 12;  // transmit buffer size
constexpr int FOSSIL_INFO_OUTPUT_FREE = 14;  // free bytes in it
constexpr int FOSSIL_INFO_SCREEN_WIDTH = 16;
constexpr int FOSSIL_INFO_SCREEN_HEIGHT = 17;
constexpr int FOSSIL_INFO_LINE = 18;  // the line byte as for 00h

// The line speed of a baud code (bits 7-5 of a line byte): 0 = 19200,
// 1 = 38400, 2 = 300, 3 = 600, 4 = 1200, 5 = 2400, 6 = 4800, 7 = 9600.
std::int32_t FossilCodeSpeed(std::uint8_t code);

// --- Far pointers ---------------------------------------------------------------

// Lends the service size bytes at data under a far pointer for as long as
// the object lives. When the table is full (16 blocks) the pointer is 0:0,
// which names no memory.
class FarBlock {
 public:
  FarBlock(void* data, std::size_t size);
  ~FarBlock();
  FarBlock(const FarBlock&) = delete;
  FarBlock& operator=(const FarBlock&) = delete;

  std::uint16_t Segment() const { return segment_; }
  std::uint16_t Offset() const { return 0; }
  bool Lent() const { return segment_ != 0; }
  // The same far pointer, lent for size bytes at data from now on (data
  // nullptr: for none, the table entry still held). A block that is not
  // lent stays so.
  void Repoint(void* data, std::size_t size);

 private:
  std::uint16_t segment_ = 0;
};

// The memory segment:offset names and, in bytes, how much of the block is
// left from there; nullptr (bytes 0) when it names none.
std::uint8_t* ResolveFar(std::uint16_t segment, std::uint16_t offset, std::size_t& bytes);

// --- Running the service -------------------------------------------------------------

// The wait hook: pumps every open line, moves bytes, keeps the write
// descriptors in the waits, wakes the wait when bytes came in, then runs
// the hook installed before. The program may call it at any time.
void PumpFossilService();

// Gives pending output up to flushMs to reach the system, then hangs up
// every line and takes the wait hook out (unless another hook has been
// chained on top since; it then stays in the chain, passing calls on).
// A program that ends without calling it still has its lines closed, each
// given a second for what it has queued.
void ShutdownFossilService(int flushMs);

// For tests: lines closed at once, every port forgotten, the wait hook
// out as above, INT 14h back on the service.
void ResetFossilService();

// The connection of FOSSIL port 0..7, once a 04h has made it; nullptr
// before. For tests and diagnostics.
line::Connection* FossilLine(int port);

// For tests: COM1..COM8 on MemoryConnections the test plays the caller on,
// the service reset before and after.
class FossilTestBench {
 public:
  FossilTestBench();
  ~FossilTestBench();
  FossilTestBench(const FossilTestBench&) = delete;
  FossilTestBench& operator=(const FossilTestBench&) = delete;

  // The caller's side of COM port n (1..8). openSucceeds and initialBaud
  // take effect at the port's first 04h.
  line::MemoryConnection& Caller(int comNumber = 1) { return *callers_[comNumber - 1]; }
  // How many connections the service asked for.
  int madeConnections = 0;

 private:
  std::unique_ptr<line::MemoryConnection> made_[FOSSIL_PORTS];
  line::MemoryConnection* callers_[FOSSIL_PORTS] = {};
  line::ConnectionFactory previousFactory_;
};

}  // namespace pc
