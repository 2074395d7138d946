// What every connection to the system shares, whatever its kind: the
// queues both ways, the carrier, the pacing, the telnet and UTF-8 wrapping,
// the drain at hang-up, and putting a descriptor back as it was found. A
// kind only opens its line (a socket, an inherited descriptor, standard
// input and output, a device) and says what it opened; bytes move the same
// way for all of them: non-blocking reads into the incoming queue, writes
// from the outgoing queue, both done in Pump.
//
// Hanging up: Close ends the line. A descriptor the connection owns is
// closed (an inherited one, fd:N, too, since closing is what hanging up
// means for it); flags and terminal modes it changed on descriptors it does
// not own are put back, and those stay open.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "line/byte_ring.h"
#include "line/connection.h"
#include "line/system_io.h"
#include "line/telnet.h"
#include "line/terminal_probe.h"
#include "line/utf8_line.h"

namespace line {

class StreamConnection : public Connection {
 public:
  ~StreamConnection() override { Close(); }

  bool Open() final;
  void Close() final;
  bool Carrier() const final { return carrier_; }
  void Pump() final;
  // Moves on at every Pump, Open, Close, terminal choice and switch of the
  // UTF-8 translation: nothing else changes what a reader sees but its own
  // Read and Write.
  std::uint64_t ChangeStamp() const final { return changes_; }
  // Every line but a serial device that reports its modem lines: a pty,
  // a socket, a pipe, a terminal on fd:N or stdio holds what the caller
  // sends until it is read.
  bool CanWait() const final { return !reportsDcd_; }
  void SetModemOutputs(bool dtr, bool rts) final;
  std::size_t Read(std::uint8_t* buffer, std::size_t n) final { return in_.Pop(buffer, n); }
  std::size_t Available() const final { return in_.Size(); }
  std::size_t Write(const std::uint8_t* buffer, std::size_t n) final;
  std::size_t Pending() const final { return carrier_ ? out_.Size() : 0; }
  std::size_t Room() const final { return carrier_ ? out_.Room() : out_.Capacity(); }
  // Write takes every byte while a byte's UTF-8 and its doubled IACs fit;
  // a dead line swallows all.
  std::size_t SureRoom() const final {
    if (!carrier_) return out_.Capacity();
    const std::size_t perByte =
        (spec_.utf8 ? Utf8LineEncoder::kMaxOutput : 1) * (spec_.telnet ? 2 : 1);
    return out_.Room() / perByte;
  }
  void SetLineSpeed(std::int32_t baud) final;
  std::int32_t InitialBaud() const final { return spec_.baud; }
  // -1 also while the incoming queue has no room for what the descriptor
  // brings (FollowReadRoom).
  int WakeFd() const final { return wakeRegistered_ ? inFd_ : waiting_ ? waitFd_ : -1; }
  int WriteFd() const final;
  int PaceWaitMs() const final;
  bool Waiting() const final { return waiting_; }
  std::int64_t WaitLeftMs() const final;
  void BeginTerminalChoice(bool plainText) final;
  bool TerminalChoosing() const final;
  int TerminalWaitMs() const final;
  TerminalReport Terminal() const final;
  void SetUtf8(bool on) final;
  std::string Describe() const final;
  std::string LastError() const final { return error_; }

 protected:
  explicit StreamConnection(const ConnectionSpec& lineSpec);

  // Opens the line and says what was opened with Attach; false (through
  // Fail) when it cannot be opened. A kind whose caller comes later says
  // AwaitCaller instead of Attach.
  virtual bool OpenLine() = 0;
  // While waiting: the wait descriptor is readable; takes the caller in
  // with Attach and returns true, or returns false to go on waiting.
  // Fail ends the wait without a caller.
  virtual bool TakeCaller(int /*waitFd*/) { return false; }
  // What the line is ("tcp 127.0.0.1:2323"), without the options.
  virtual std::string DescribeLine() const = 0;
  // The port was programmed for a new speed (a device takes it on).
  virtual void ApplyLineSpeed(std::int32_t /*baud*/) {}

  const ConnectionSpec& LineSpec() const { return spec_; }
  int InFd() const { return inFd_; }

  // The descriptors that were opened. owned: Close closes them (in and out
  // are then one descriptor); a socket is sent to with MSG_NOSIGNAL.
  void Attach(int inFd, int outFd, bool owned, bool socket);
  // Descriptor flags to put back at Close (for descriptors not owned).
  void KeepFlags(int inFlags, int outFlags);
  // Puts the terminal on the input descriptor into raw mode, keeping what
  // it was for Close. A device also gets the port's speed, carrier from
  // DCD, and a hang-up (DTR dropped) when it is closed.
  bool MakeRaw(bool device);
  // Records why the open failed, releases what it had taken; returns false.
  bool Fail(std::string reason);
  // The line opens without its caller: the connection waits on fd (a
  // listening socket, closed when the wait ends) until deadlineMs (steady
  // clock; negative: no end), reason says why when nobody came.
  void AwaitCaller(int fd, std::int64_t deadlineMs, std::string noCallerReason);

 private:
  // A change a reader of the line follows (ChangeStamp, and Moves).
  void Changed() {
    ++changes_;
    Moved();
  }
  // Write on a telnet or UTF-8 line.
  std::size_t WriteEncoded(const std::uint8_t* buffer, std::size_t n);
  void Release();
  void StartLine();
  void PumpWait();
  void StopWaiting();
  void Lose(std::string reason);
  // True when bytes went to the system.
  bool Flush(bool paced);
  // sent: this pump has just handed output to the system.
  void Fill(bool sent);
  void Take(const std::uint8_t* bytes, std::size_t n);
  void QueueReplies();
  void StepTerminal();
  // The caller's bytes the probe kept, into the incoming queue once the
  // choice is made.
  void TakeKept();
  // How many bytes Fill may read while the probe filters them: no more
  // than it and the incoming queue can keep.
  std::size_t ProbeReadLimit() const;
  // Keeps the line's descriptor in the waits exactly while Fill would read
  // from it: a caller who typed far ahead of a program that is behind (its
  // queue full, or the probe holding all it can) waits in the system, and
  // would otherwise end every wait at once. A hang-up still shows, on the
  // write side while output waits and at every pump.
  void FollowReadRoom();
  int PacedOutputWaitMs() const;
  void CheckCarrierDetect();
  std::size_t PaceAllowance();
  std::int64_t PaceBudgetAt(std::int64_t nowMs) const;

  ConnectionSpec spec_;
  ByteRing in_;
  ByteRing out_;
  TelnetFilter telnet_;
  Utf8LineEncoder utf8Out_;
  Utf8LineDecoder utf8In_;
  std::int32_t lineSpeed_;
  TerminalProbe probe_;           // the choice of code page 437 or UTF-8
  bool terminalBegun_ = false;    // BeginTerminalChoice ran for this caller
  bool terminalApplied_ = false;  // the choice is on the line
  // Bytes fed to the probe since it last gave its kept bytes over: at
  // least as many as it keeps or holds.
  std::size_t probeFed_ = 0;

  int inFd_ = -1;
  int outFd_ = -1;
  bool ownsFd_ = false;       // Close closes inFd_
  bool outIsSocket_ = false;  // send with MSG_NOSIGNAL
  bool termiosSaved_ = false;
  bool hangUpOnClose_ = false;  // HUPCL when the terminal is put back
  termios savedTermios_{};
  int savedInFlags_ = -1;  // descriptor flags to put back (fd, stdio)
  int savedOutFlags_ = -1;
  bool reportsDcd_ = false;
  ShortSlice slice_;  // while the caller is on the line

  std::uint64_t changes_ = 0;
  bool open_ = false;
  bool carrier_ = false;
  bool waiting_ = false;
  int waitFd_ = -1;
  std::int64_t waitDeadline_ = -1;
  std::string noCallerReason_;
  bool wakeRegistered_ = false;
  bool systemDry_ = false;       // the last read found no more than it took
  std::int64_t paceBudget_ = 0;  // thousandths of a byte that may go out now
  std::int64_t paceLastMs_ = 0;
  std::string error_;
};

}  // namespace line
