// What a COM port is attached to: the caller's side of the line. A
// connection moves bytes without blocking and tells whether the caller is
// still there (carrier). The forms, chosen per COM port by MCHURCH_COM1 ..
// MCHURCH_COM8:
//   tcp:HOST:PORT         connect out to a caller side that listens
//   listen:PORT           wait for one caller (host 127.0.0.1 unless given:
//   listen:HOST:PORT      listen:0.0.0.0:2323); a bounded wait, then no carrier
//                         (the wait is the program's: see Waiting)
//   fd:N                  a descriptor inherited from the parent
//   stdio                 the caller on standard input and output
//   /path                 a serial device or a pty, driven through termios
// Any form may end in ",telnet" or ",raw" (listen defaults to telnet, the
// others to raw), ",baud=N" (the line speed the port starts with, default
// 38400), ",pace" (send no faster than the programmed line speed) and
// ",utf8" (the caller's terminal speaks UTF-8: what the door sends goes out
// as UTF-8, what the caller sends comes in as code page 437; see
// utf8_line.h), ",cp437" (the caller's terminal speaks code page 437: the
// line is byte-transparent) or ",term=auto" (found out when the visit
// starts: see terminal_probe.h). Telnet lines are ",term=auto" unless
// ",utf8" or ",cp437" is given; raw lines are ",cp437" unless ",term=auto"
// is. A serial device may also end in ",rtscts": the system holds the
// modem with RTS while its own buffer is full and sends only while CTS is
// on (termios CRTSCTS); without it the device's RTS is the UART's.
// Unset, COMn is /dev/ttyS(n-1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace line {

struct ConnectionSpec {
  enum class Kind { kTcp, kListen, kFd, kStdio, kDevice };
  Kind kind = Kind::kDevice;
  std::string host;  // kTcp, kListen
  int port = 0;      // kTcp, kListen
  int fd = -1;       // kFd
  std::string path;  // kDevice
  bool telnet = false;
  std::int32_t baud = 38400;
  bool pace = false;
  bool rtscts = false;          // kDevice: hardware flow control by the system (CRTSCTS)
  bool utf8 = false;            // translate between code page 437 and UTF-8
  bool cp437 = false;           // ",cp437" given
  bool termAuto = false;        // the caller's terminal is found out (BeginTerminalChoice)
  int listenTimeoutMs = 60000;  // kListen: how long to wait for the caller
  int connectTimeoutMs = 5000;  // kTcp: how long a connect may take
  // Not empty when the text could not be used (a bad MCHURCH_COMn): the
  // connection made from it fails to open with this reason.
  std::string error;
};

// Parses a connection's text ("listen:2323,telnet,baud=9600"). Returns
// false with a reason for text that is not a connection.
bool ParseConnectionSpec(std::string_view text, ConnectionSpec& lineSpec, std::string* error);
// The connection of COM port n (1..8): MCHURCH_COMn, or /dev/ttyS(n-1).
// MCHURCH_LISTEN_TIMEOUT_MS, when set, replaces a listen's wait. Bad text
// gives a setting whose error says what is wrong.
ConnectionSpec ComConnectionSpec(int comNumber);

// A connection is used from one thread; nothing in it locks.
class Connection {
 public:
  virtual ~Connection() = default;

  // Opens the line: connects, opens the device, starts listening. False
  // when that fails; the connection then has no carrier. A device that
  // reports carrier detect may open with DCD low: true, but no carrier.
  // A listen: opens at once and then waits for its caller (Waiting).
  virtual bool Open() = 0;
  // Hangs up, after sending what is still queued (for a second at most,
  // while the caller is there and takes it: one who takes nothing for a
  // quarter of a second is not waited for). Sockets and devices are closed; an inherited
  // descriptor is closed too and cannot be opened again; standard input and
  // output get their flags and terminal mode back and stay open.
  virtual void Close() = 0;

  // The caller is there: the line is open and has not hung up (EOF, reset,
  // a closed pty, DCD low where the device reports it, SIGHUP).
  virtual bool Carrier() const = 0;

  // Moves bytes both ways without blocking: sends what is queued, takes in
  // what arrived (telnet option traffic answered and removed). Called at
  // the platform's wait points and whenever the UART or FOSSIL model needs.
  virtual void Pump() = 0;
  // Whether the program the line serves still holds bytes of the caller's
  // it has not read (in its driver's buffer, a UART's FIFO): told by the
  // model that serves the line, before it pumps. A program holding some
  // goes on with them, so a pump looks for no answer to what it sent.
  void SetProgramHolding(bool holding) { programHolding_ = holding; }
  bool ProgramHolding() const { return programHolding_; }
  // Whether the program has more output for the line at once (bytes in its
  // driver's buffer that the queue had no room for): told by the model
  // before it pumps. Nobody answers output that is not all sent yet, so a
  // pump then looks for no answer either; it still reads what came.
  void SetOutputFollows(bool follows) { outputFollows_ = follows; }
  bool OutputFollows() const { return outputFollows_; }

  // A number that moves on whenever something a reader of the line follows
  // may have changed other than through its own Read and Write: bytes came
  // in, the carrier went or came, output was handed on (more Room). A model
  // that saw the same stamp last time has nothing new to take from the
  // line. The default moves on at every call (always look).
  virtual std::uint64_t ChangeStamp() const { return ++defaultStamp_; }
  // For a model that asks after every call of its program whether the line
  // is as it last saw it: a kind that keeps its moves (KeepsMoves) counts
  // in Moves every change that moves ChangeStamp on and every Write that
  // queues bytes, so an unchanged count means ChangeStamp, Pending, Room
  // and Carrier all answer as they did. Read without a virtual call; a
  // kind that keeps none leaves the count at 0 (ask ChangeStamp and
  // Pending instead). A kind that keeps its moves also hands nothing to
  // the system in Write and leaves the carrier as it is there: what Write
  // takes on a line with carrier stays Pending until a Pump or Close.
  bool KeepsMoves() const { return keepsMoves_; }
  std::uint64_t Moves() const { return moves_; }

  // Whether what the caller sends waits on the line until the program
  // takes it: the system holds it (a socket's or a pty's buffer, and then
  // the caller's own side) and nothing is lost while the program reads
  // slowly. A serial device's bytes come at the line's pace whether they
  // are taken or not: false.
  virtual bool CanWait() const { return true; }
  // The program's DTR and RTS, as its UART drives them. A serial device
  // puts them on its pins (RTS left to the system under ",rtscts"); the
  // other lines have no such pins.
  virtual void SetModemOutputs(bool /*dtr*/, bool /*rts*/) {}

  // Bytes from the caller, as data (never option traffic; with ",utf8"
  // decoded to code page 437). Returns how many were copied; 0 when none
  // are waiting.
  virtual std::size_t Read(std::uint8_t* buffer, std::size_t n) = 0;
  virtual std::size_t Available() const = 0;

  // Queues bytes for the caller; returns how many were taken (fewer when
  // the connection's own queue is full; all of them, thrown away, when there
  // is no carrier). With ",utf8" the bytes are translated to UTF-8 first;
  // telnet IAC bytes are doubled after that.
  virtual std::size_t Write(const std::uint8_t* buffer, std::size_t n) = 0;
  // Bytes taken by Write and not yet handed to the system.
  virtual std::size_t Pending() const = 0;
  // Room in the queue for Write.
  virtual std::size_t Room() const = 0;
  // How many bytes Write is sure to take whole now, whatever they are (the
  // room over the most a byte can grow to on this line); 0 when the kind
  // cannot say.
  virtual std::size_t SureRoom() const { return 0; }

  // The line speed the port is programmed for (used by ",pace"), and the
  // speed the connection starts with.
  virtual void SetLineSpeed(std::int32_t baud) = 0;
  virtual std::int32_t InitialBaud() const = 0;

  // A descriptor that becomes readable when bytes or a hang-up arrive, for
  // the platform's waits; -1 when there is none, and -1 once the carrier is
  // lost (a hung-up descriptor would end every wait at once) or while the
  // connection has no room to take in what it brings (the caller waits in
  // the system meanwhile). The system connections register it themselves
  // with AddWakeFd while they have carrier and room, and take it out again
  // on Close and on carrier loss.
  virtual int WakeFd() const = 0;
  // A descriptor to wait on for writing while Pending() is not 0; -1: none
  // (also while ",pace" holds the queue back: then the clock decides).
  virtual int WriteFd() const = 0;

  // While ",pace" holds queued output back: milliseconds until the pace
  // lets the next bytes go, so that the waits wake then and the line runs
  // at its speed (and, just after the terminal choice, until a held ESC
  // from the caller is given over); -1 when nothing is held back.
  virtual int PaceWaitMs() const { return -1; }

  // Open, with no caller yet (listen: before anyone has connected): no
  // carrier, and WakeFd wakes the waits when a caller knocks. Pump takes
  // the caller in (carrier) or, once the wait's time is up, ends the wait
  // without one (LastError says so). The program waits meanwhile as it
  // likes, answering its own keys and signals.
  virtual bool Waiting() const { return false; }
  // While Waiting: milliseconds until the wait ends without a caller; -1
  // when it has no bound.
  virtual std::int64_t WaitLeftMs() const { return -1; }

  // The choice between code page 437 and UTF-8 for the caller's terminal.
  // BeginTerminalChoice starts it once the caller is there (asks a telnet
  // client its terminal types and window size; probes the terminal on a
  // ",term=auto" line); the line's Pump moves it on; TerminalChoosing is
  // true until it is made, with TerminalWaitMs saying when it next needs a
  // Pump. Meanwhile what the caller sends is held back from Read (and given
  // afterwards, in order). A line without the choice is settled at once.
  // plainText: the caller asked for plain text; the terminal is not probed.
  virtual void BeginTerminalChoice(bool /*plainText*/ = false) {}
  virtual bool TerminalChoosing() const { return false; }
  virtual int TerminalWaitMs() const { return -1; }
  struct TerminalReport {
    bool utf8 = false;
    std::string reason;         // why: the setting, a terminal type, the probe
    std::string types;          // the terminal types offered, comma-separated
    int width = 0, height = 0;  // the window size the client gave; 0: none
    std::int64_t waitedMs = 0;  // how long the choice took
    bool found = false;         // the line asked (telnet) or probed (,term=auto)
    // The line's round trip as first measured and the slowest seen while
    // choosing; -1: none measured.
    std::int64_t roundTripMs = -1;
    std::int64_t slowestRoundTripMs = -1;
    // Late answers corrected the choice (utf8 and reason say how), this
    // long after the choice began.
    int corrections = 0;
    std::int64_t correctedAfterMs = 0;
  };
  virtual TerminalReport Terminal() const { return {}; }
  // Switches the line between code page 437 bytes as they are (false) and
  // the UTF-8 translation (true).
  virtual void SetUtf8(bool /*on*/) {}

  // Describes the connection for logs ("tcp 127.0.0.1:2323 telnet").
  virtual std::string Describe() const = 0;
  // Why the last Open failed or the carrier was lost; empty when neither.
  virtual std::string LastError() const { return {}; }

 protected:
  // A kind that keeps its moves says so once, when it is made, and counts
  // each one with Moved.
  void KeepMoves() { keepsMoves_ = true; }
  void Moved() { ++moves_; }

 private:
  mutable std::uint64_t defaultStamp_ = 0;
  std::uint64_t moves_ = 0;
  bool keepsMoves_ = false;
  bool programHolding_ = false;
  bool outputFollows_ = false;
};

// Notes which descriptors named by fd:N settings (MCHURCH_COM1 ..
// MCHURCH_COM8) are open now. The program calls it first, before it opens
// anything: a number that was not inherited would otherwise go to the
// next file the program opens (the sysop's terminal, standard error's
// stand-in) and be taken for the caller's line. From then on an fd:N whose
// descriptor was not open gives a setting that fails with that reason.
void NoteInheritedDescriptors();

// Makes the connection a setting describes (not yet opened).
std::unique_ptr<Connection> MakeConnection(const ConnectionSpec& lineSpec);

// The connection COM port n (1..8) gets: by default the one its
// MCHURCH_COMn describes; tests install a factory of their own (an empty
// function puts the default back). Returns the factory that was installed.
using ConnectionFactory = std::function<std::unique_ptr<Connection>(int comNumber)>;
ConnectionFactory SetConnectionFactory(ConnectionFactory factory);
std::unique_ptr<Connection> ConnectionForCom(int comNumber);

}  // namespace line
