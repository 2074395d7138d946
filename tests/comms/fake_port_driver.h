// A port driver for tests: it fills every slot of portOps with operations
// that keep the bytes sent, hand out bytes the test queued, and report the
// carrier the test sets, while honouring the contract callers rely on
// (PortError 0 after a good call, registry slot taken at open and emptied at
// close, the variable emptied by close, 2922 from an empty PortGetChar).
//
//   comms::testing::FakePortDriver fake;   // installed for this scope
//   comms::PortRecord* port = fake.OpenPort();
//   fake.QueueInput("G");
//   ... code under test ...
//   EXPECT_EQ(fake.sent, "expected bytes");
//
// CommsInit and ResetPortLayer put the not-open table back: a test that
// runs them after creating the fake calls Install() again.
//
// One fake is active at a time; a second one stacks over the first and
// gives the table back to it when it goes. The destructor frees ports still
// open (emptying their registry slots) and restores the table it replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "comms/port_layer.h"

namespace comms::testing {

class FakePortDriver {
 public:
  FakePortDriver() : previousOps_(portOps), previous_(Active()) {
    Active() = this;
    Install();
  }

  ~FakePortDriver() {
    for (PortRecord* port : open_) {
      if (port->registrySlot != 0 && PortRegistry[port->registrySlot] == port) {
        ReleaseRegistrySlot(port->registrySlot);
      }
      delete port;
    }
    portOps = previousOps_;
    Active() = previous_;
  }

  FakePortDriver(const FakePortDriver&) = delete;
  FakePortDriver& operator=(const FakePortDriver&) = delete;

  // Puts the fake operations into all 29 slots, PortReportError into 18.
  void Install() {
    portOps = PortOps{
        OpenFull,
        Open,
        Close,
        SetLine,
        GetLine,
        SetDtrRts,
        GetDtrRts,
        GetChar,
        PeekChar,
        PutChar,
        KickTransmit,
        CharReady,
        CanSend,
        SendBreak,
        EnableIrq,
        DisableIrq,
        SaveState,
        RestoreState,
        PortReportError,
        LineStatus,
        ModemStatus,
        SetHardwareFlow,
        HardwareFlowState,
        SetSoftwareFlow,
        SoftwareFlowState,
        SetFlowChars,
        BufferCounts,
        Flush,
        Configure,
    };
  }

  // --- What the test controls ----------------------------------------------

  // PortCanSend answers this; while false PortPutChar reports 12921.
  bool canSend = true;
  // Nonzero: PortOpen and PortOpenFull fail with this code, nothing is taken.
  std::uint16_t openError = 0;
  // Take registry slots counting from 9 as a FOSSIL port does (else from 1).
  bool fossilSlots = false;
  // The line settings an open finds "on the device".
  std::int32_t deviceBaud = 38400;
  std::uint8_t deviceParity = PARITY_NONE;
  std::uint8_t deviceDataBits = 8;
  std::uint8_t deviceStopBits = 1;
  // Also log the per-byte operations (PortPutChar, PortGetChar, PortCanSend,
  // PortCharReady, PortModemStatus) in `calls`; they are always counted.
  bool logByteOps = false;

  // Carrier for ports open now and opened later. A change sets the carrier
  // bit and the carrier change bit 0x08 in each open port's modemStatus, as
  // the interrupt routine does.
  void SetCarrier(bool on) {
    for (PortRecord* port : open_) {
      bool was = (port->modemStatus & MODEM_STATUS_CARRIER) != 0;
      std::uint8_t status = static_cast<std::uint8_t>(port->modemStatus & ~MODEM_STATUS_CARRIER);
      if (on) status |= MODEM_STATUS_CARRIER;
      if (was != on) status |= kCarrierChanged;
      port->modemStatus = status;
    }
    carrier_ = on;
  }
  bool carrier() const { return carrier_; }

  // Bytes the remote "sent": PortCharReady and PortGetChar deliver them.
  void QueueInput(std::string_view bytes) { input_ += bytes; }
  const std::string& pendingInput() const { return input_; }

  // The next PortGetChar that delivers a byte reports this code as well (a
  // line error seen with the byte).
  void FailNextGetChar(std::uint16_t code) { getCharError_ = code; }
  // The next PortPutChar reports this code and drops its byte.
  void FailNextPutChar(std::uint16_t code) { putCharError_ = code; }

  // --- What happened -------------------------------------------------------

  std::string sent;                // every byte PortPutChar accepted, in order
  std::vector<std::string> calls;  // operation names in call order (see logByteOps)
  UartState restoredState{};       // the block last given to PortRestoreState
  PortRecord* lastOpened = nullptr;

  // How often an operation ran, by its name ("PortClose").
  int CallCount(std::string_view op) const {
    auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
  }
  // Ports opened through this fake and not closed yet.
  const std::vector<PortRecord*>& openPorts() const { return open_; }

  // Opens a port through the table as the kit does; null on failure.
  PortRecord* OpenPort(std::int8_t index = 0, std::uint16_t rxSize = 2048,
                       std::uint16_t txSize = 2078) {
    PortRecord* port = nullptr;
    comms::PortOpen(port, index, rxSize, txSize);
    return port;
  }

  static FakePortDriver*& Active() {
    static FakePortDriver* active = nullptr;
    return active;
  }

 private:
  static constexpr std::uint8_t kCarrierChanged = 0x08;

  static FakePortDriver& Me() { return *Active(); }

  static void Note(std::string_view op, bool byteOp = false) {
    FakePortDriver& f = Me();
    ++f.counts_[std::string(op)];
    if (!byteOp || f.logByteOps) f.calls.emplace_back(op);
  }

  static bool DefaultIdlePoll() { return false; }

  static void Open(PortRecord*& port, std::int8_t index, std::uint16_t rxSize,
                   std::uint16_t txSize) {
    FakePortDriver& f = Me();
    Note("PortOpen");
    PortError = PORT_OK;
    port = nullptr;
    if (f.openError != 0) {
      PortError = f.openError;
      return;
    }
    auto* rec = new PortRecord{};
    std::uint8_t slot = f.fossilSlots ? TakeFossilRegistrySlot(rec) : TakeUartRegistrySlot(rec);
    if (slot == 0) {
      delete rec;
      PortError = PORT_NO_SLOT;
      return;
    }
    rec->portIndex = index;
    rec->options = f.fossilSlots ? (DefaultPortOptions | FossilExtraOptions) : DefaultPortOptions;
    rec->rxSize = rxSize;
    rec->txSize = txSize;
    rec->baud = f.deviceBaud;
    rec->parity = f.deviceParity;
    rec->dataBits = f.deviceDataBits;
    rec->stopBits = f.deviceStopBits;
    rec->modemStatus = f.carrier_ ? MODEM_STATUS_CARRIER : 0;
    rec->xonChar = 0x11;
    rec->xoffChar = 0x13;
    rec->txIdle = true;
    rec->txBuffered = !f.fossilSlots;
    rec->isUart = !f.fossilSlots;
    rec->closeProc = Close;
    rec->idlePoll = DefaultIdlePoll;
    f.open_.push_back(rec);
    f.lastOpened = rec;
    port = rec;
  }

  static void OpenFull(PortRecord*& port, std::int8_t index, std::int32_t baud, std::uint8_t parity,
                       std::uint8_t dataBits, std::uint8_t stopBits, std::uint16_t rxSize,
                       std::uint16_t txSize, std::uint16_t options) {
    Note("PortOpenFull");
    Open(port, index, rxSize, txSize);
    if (PortError != PORT_OK) return;
    SetLine(port, baud, parity, dataBits, stopBits);
    port->options = static_cast<std::uint16_t>(options | (port->options & OPTION_SECOND_PIC));
  }

  static void Close(PortRecord*& port) {
    PortError = PORT_OK;
    if (port == nullptr) return;
    FakePortDriver& f = Me();
    Note("PortClose");
    // The variable may be the registry slot itself (ClosePortsAtExit), so
    // take the record out of it before emptying anything.
    PortRecord* rec = port;
    port = nullptr;
    if (rec->registrySlot != 0 && PortRegistry[rec->registrySlot] == rec) {
      ReleaseRegistrySlot(rec->registrySlot);
    }
    for (auto it = f.open_.begin(); it != f.open_.end(); ++it) {
      if (*it == rec) {
        f.open_.erase(it);
        break;
      }
    }
    if (f.lastOpened == rec) f.lastOpened = nullptr;
    delete rec;
  }

  static void SetLine(PortRecord* port, std::int32_t baud, std::uint8_t parity,
                      std::uint8_t dataBits, std::uint8_t stopBits) {
    Note("PortSetLine");
    PortError = PORT_OK;
    if (baud != 0) port->baud = baud;
    port->parity = parity;
    port->dataBits = dataBits;
    port->stopBits = stopBits;
  }

  static void GetLine(PortRecord* port, std::int32_t& baud, std::uint8_t& parity,
                      std::uint8_t& dataBits, std::uint8_t& stopBits, bool fromDevice) {
    Note("PortGetLine");
    PortError = PORT_OK;
    if (fromDevice) {
      FakePortDriver& f = Me();
      port->baud = f.deviceBaud;
      port->parity = f.deviceParity;
      port->dataBits = f.deviceDataBits;
      port->stopBits = f.deviceStopBits;
    }
    baud = port->baud;
    parity = port->parity;
    dataBits = port->dataBits;
    stopBits = port->stopBits;
  }

  static void SetDtrRts(PortRecord* port, bool dtr, bool rts) {
    Note("PortSetDtrRts");
    PortError = PORT_OK;
    port->mcrShadow = static_cast<std::uint8_t>((dtr ? 0x01 : 0) | (rts ? 0x02 : 0));
  }

  static void GetDtrRts(PortRecord* port, bool& dtr, bool& rts) {
    Note("PortGetDtrRts");
    PortError = PORT_OK;
    dtr = (port->mcrShadow & 0x01) != 0;
    rts = (port->mcrShadow & 0x02) != 0;
  }

  static void GetChar(PortRecord* port, std::uint8_t& ch) {
    FakePortDriver& f = Me();
    Note("PortGetChar", true);
    PortError = PORT_OK;
    if (f.input_.empty()) {
      ch = 0xFF;
      PortReportError(port, PORT_NO_CHAR_REPORTED);
      PortError = PORT_NO_CHAR;
      return;
    }
    ch = static_cast<std::uint8_t>(f.input_.front());
    f.input_.erase(0, 1);
    if (f.getCharError_ != 0) {
      std::uint16_t code = f.getCharError_;
      f.getCharError_ = 0;
      PortReportError(port, code);
    }
  }

  static void PeekChar(PortRecord* port, std::uint8_t& ch, std::uint16_t n) {
    FakePortDriver& f = Me();
    Note("PortPeekChar");
    PortError = PORT_OK;
    if (n == 0 || f.input_.size() < n) {
      ch = 0xFF;
      PortReportError(port, PORT_NO_CHAR_REPORTED);
      PortError = PORT_NO_CHAR;
      return;
    }
    ch = static_cast<std::uint8_t>(f.input_[n - 1]);
  }

  static void PutChar(PortRecord* port, std::uint8_t ch) {
    FakePortDriver& f = Me();
    Note("PortPutChar", true);
    PortError = PORT_OK;
    if (f.putCharError_ != 0) {
      std::uint16_t code = f.putCharError_;
      f.putCharError_ = 0;
      PortReportError(port, code);
      return;
    }
    if (!f.canSend) {
      PortReportError(port, PORT_BUFFER_FULL);
      return;
    }
    f.sent += static_cast<char>(ch);
  }

  static void KickTransmit(PortRecord*) { Note("PortKickTransmit"); }

  static bool CharReady(PortRecord*) {
    Note("PortCharReady", true);
    return !Me().input_.empty();
  }

  static bool CanSend(PortRecord*) {
    Note("PortCanSend", true);
    return Me().canSend;
  }

  static void SendBreak(PortRecord*) {
    Note("PortSendBreak");
    PortError = PORT_OK;
  }

  static void EnableIrq(PortRecord*, bool) { Note("PortEnableIrq"); }
  static void DisableIrq(PortRecord*, bool) { Note("PortDisableIrq"); }

  static void SaveState(PortRecord* port, UartState& state) {
    Note("PortSaveState");
    state = port->savedState;
  }

  static void RestoreState(PortRecord*, const UartState& state) {
    Note("PortRestoreState");
    Me().restoredState = state;
  }

  static std::uint8_t LineStatus(PortRecord* port) {
    Note("PortLineStatus");
    return port->lineStatus;
  }

  // As the UART driver does: the status the interrupt side keeps.
  static std::uint8_t ModemStatus(PortRecord* port) {
    Note("PortModemStatus", true);
    return port->modemStatus;
  }

  static void SetHardwareFlow(PortRecord* port, bool enable, std::uint16_t stopAt,
                              std::uint16_t resumeAt, std::uint16_t flowOptions) {
    Note("PortSetHardwareFlow");
    PortError = PORT_OK;
    port->hwOutMask = enable ? static_cast<std::uint8_t>(flowOptions & 0x03) : 0;
    port->hwInMask = enable ? static_cast<std::uint8_t>(flowOptions & 0x0C) : 0;
    port->hwStopAt = stopAt;
    port->hwResumeAt = resumeAt;
  }

  static std::uint8_t HardwareFlowState(PortRecord* port) {
    Note("PortHardwareFlowState");
    return (port->hwOutMask | port->hwInMask) != 0 ? FLOW_ON : FLOW_OFF;
  }

  static void SetSoftwareFlow(PortRecord* port, bool enable, std::uint16_t stopAt,
                              std::uint16_t resumeAt, std::uint16_t flowOptions) {
    Note("PortSetSoftwareFlow");
    PortError = PORT_OK;
    port->swFlow = enable ? static_cast<std::uint8_t>(flowOptions & 0xFF) : 0;
    port->swStopAt = stopAt;
    port->swResumeAt = resumeAt;
  }

  static std::uint8_t SoftwareFlowState(PortRecord* port) {
    Note("PortSoftwareFlowState");
    return port->swFlow != 0 ? FLOW_ON : FLOW_OFF;
  }

  static void SetFlowChars(PortRecord* port, std::uint8_t xon, std::uint8_t xoff, bool) {
    Note("PortSetFlowChars");
    if (xon != xoff) {
      port->xonChar = xon;
      port->xoffChar = xoff;
    }
  }

  static void BufferCounts(PortRecord* port, std::uint16_t& rxFree, std::uint16_t& txFree,
                           std::uint16_t& rxUsed, std::uint16_t& txUsed) {
    FakePortDriver& f = Me();
    Note("PortBufferCounts");
    std::size_t used = f.input_.size() < port->rxSize ? f.input_.size() : port->rxSize;
    rxUsed = static_cast<std::uint16_t>(used);
    rxFree = static_cast<std::uint16_t>(port->rxSize - used);
    txFree = f.canSend ? port->txSize : 0;
    txUsed = 0;
  }

  // Output is "on the wire" as soon as it is accepted, so flushing output
  // discards nothing; it is only counted.
  static void Flush(PortRecord*, bool input, bool output) {
    FakePortDriver& f = Me();
    ++f.counts_["PortFlush"];
    // Logged and counted by what was asked: "PortFlush(input)",
    // "PortFlush(output)", "PortFlush(input,output)".
    std::string name = "PortFlush(";
    name += input ? (output ? "input,output" : "input") : (output ? "output" : "");
    name += ')';
    Note(name);
    if (input) f.input_.clear();
  }

  static void Configure(std::int8_t, std::uint16_t, std::uint8_t, std::uint8_t) {
    Note("PortConfigure");
    PortError = PORT_OK;
  }

  PortOps previousOps_;
  FakePortDriver* previous_;
  std::vector<PortRecord*> open_;
  std::map<std::string, int, std::less<>> counts_;
  std::string input_;
  std::uint16_t getCharError_ = 0;
  std::uint16_t putCharError_ = 0;
  bool carrier_ = true;
};

}  // namespace comms::testing
