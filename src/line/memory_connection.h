// A connection in memory, for tests and test benches: the test plays the
// caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "line/connection.h"

namespace line {

class MemoryConnection : public Connection {
 public:
  bool Open() override {
    open_ = true;
    carrier_ = openSucceeds && !waiting;
    return openSucceeds;
  }
  void Close() override {
    open_ = false;
    carrier_ = false;
  }
  bool Carrier() const override { return carrier_; }
  void Pump() override {
    ++pumps;
    if (onPump) onPump();
  }
  std::size_t Read(std::uint8_t* buffer, std::size_t n) override {
    std::size_t k = n < fromCaller.size() ? n : fromCaller.size();
    for (std::size_t i = 0; i < k; ++i) buffer[i] = static_cast<std::uint8_t>(fromCaller[i]);
    fromCaller.erase(0, k);
    return k;
  }
  std::size_t Available() const override { return fromCaller.size(); }
  std::size_t Write(const std::uint8_t* buffer, std::size_t n) override {
    std::size_t k = n < Room() ? n : Room();
    toCaller.append(reinterpret_cast<const char*>(buffer), k);
    return k;
  }
  std::size_t SureRoom() const override { return Room(); }
  std::size_t Pending() const override { return 0; }
  std::size_t Room() const override {
    return toCaller.size() < capacity ? capacity - toCaller.size() : 0;
  }
  void SetLineSpeed(std::int32_t baud) override { lineSpeed = baud; }
  std::int32_t InitialBaud() const override { return initialBaud; }
  bool CanWait() const override { return canWait; }
  void SetModemOutputs(bool dtrOn, bool rtsOn) override {
    dtr = dtrOn;
    rts = rtsOn;
    ++modemOutputChanges;
  }
  int WakeFd() const override { return -1; }
  int WriteFd() const override { return -1; }
  // The caller's side is plain fields a test changes at will: the stamp
  // moves on whenever what a reader follows (the bytes each way, the room,
  // the carrier, the wait) differs from what the last call saw.
  std::uint64_t ChangeStamp() const override {
    const Seen now{fromCaller.size(), toCaller.size(), capacity, carrier_, open_, waiting};
    if (!(now == seen_)) {
      seen_ = now;
      ++stamp_;
    }
    return stamp_;
  }
  std::string Describe() const override { return "memory"; }
  std::string LastError() const override { return lastError; }
  bool Waiting() const override { return open_ && waiting; }
  std::int64_t WaitLeftMs() const override { return waitLeftMs; }

  // The test's side.
  void HangUp() { carrier_ = false; }
  // A caller who was waited for has come (see waiting).
  void Arrive() {
    waiting = false;
    carrier_ = open_;
  }
  std::string fromCaller;  // what the caller typed, not yet read
  std::string toCaller;    // what reached the caller
  std::size_t capacity = 1 << 20;
  bool openSucceeds = true;
  std::int32_t initialBaud = 38400;
  std::int32_t lineSpeed = 0;
  int pumps = 0;
  std::function<void()> onPump;  // the test's caller acts at every Pump
  std::string lastError;         // what LastError tells
  bool waiting = false;          // opens waiting for its caller, until Arrive
  std::int64_t waitLeftMs = -1;
  // false: a serial device, whose bytes do not wait for the program.
  bool canWait = true;
  // The DTR and RTS the program drove last, and how many changes it made.
  bool dtr = true;
  bool rts = true;
  int modemOutputChanges = 0;

 private:
  struct Seen {
    std::size_t fromCaller = 0, toCaller = 0, capacity = 0;
    bool carrier = false, open = false, waiting = false;
    bool operator==(const Seen&) const = default;
  };
  bool open_ = false;
  bool carrier_ = false;
  mutable Seen seen_;
  mutable std::uint64_t stamp_ = 0;
};

}  // namespace line
