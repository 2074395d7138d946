// The UART driver on the PC serial model: COM1..COM8 on in-memory
// connections the test plays the caller on, the driver installed in the
// port table, allocations counted. Interrupts are delivered synchronously
// by the model; Settle() runs the hardware until the line is quiet.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comms/helpers.h"
#include "comms/port_layer.h"
#include "comms/uart_driver.h"
#include "pc/cpu.h"
#include "pc/dos_services.h"
#include "pc/interrupt_vectors.h"
#include "pc/pic.h"
#include "pc/port_io.h"
#include "pc/serial_hardware.h"
#include "pc/uart_model.h"
#include "platform/exit_chain.h"

namespace comms::testing {

// Sits on a UART's ports in front of the model and logs every register
// access, so a test can check what the driver wrote, in order.
class RegisterSpy : public pc::IoDevice {
 public:
  struct Access {
    bool write;
    std::uint16_t offset;
    std::uint8_t value;
    bool operator==(const Access&) const = default;
  };

  RegisterSpy(pc::UartModel& uart) : uart_(uart) {
    pc::AttachIoDevice(uart.Base(), static_cast<std::uint16_t>(uart.Base() + 7), this);
  }
  ~RegisterSpy() override { uart_.Attach(); }

  std::uint8_t In(std::uint16_t port) override {
    std::uint8_t value = uart_.In(port);
    log.push_back({false, static_cast<std::uint16_t>(port - uart_.Base()), value});
    return value;
  }
  void Out(std::uint16_t port, std::uint8_t value) override {
    log.push_back({true, static_cast<std::uint16_t>(port - uart_.Base()), value});
    uart_.Out(port, value);
  }

  // The values written to one register, in order.
  std::vector<std::uint8_t> Writes(std::uint16_t offset) const {
    std::vector<std::uint8_t> values;
    for (const Access& a : log) {
      if (a.write && a.offset == offset) values.push_back(a.value);
    }
    return values;
  }
  // Every write, in order, as (offset, value).
  std::vector<Access> AllWrites() const {
    std::vector<Access> writes;
    for (const Access& a : log) {
      if (a.write) writes.push_back(a);
    }
    return writes;
  }

  std::vector<Access> log;

 private:
  pc::UartModel& uart_;
};

class UartFixture : public ::testing::Test {
 protected:
  explicit UartFixture(pc::UartType type = pc::UartType::k16550A) : type_(type) {}

  void SetUp() override {
    platform::ResetExitChain();
    pc::ResetServices();
    pc::ResetInterruptVectors();
    alloc_test::Reset();
    ResetUartDriver();
    UartRegisterInterruptRoutines();
    CommsInit();
    InstallUartOps();
    bench_ = std::make_unique<pc::SerialTestBench>(type_);
  }

  void TearDown() override {
    if (port != nullptr) PortClose(port);
    bench_.reset();
    ResetPortLayer();
    ResetUartDriver();
    pc::ResetServices();
    pc::ResetInterruptVectors();
    platform::ResetExitChain();
    alloc_test::Reset();
  }

  pc::UartModel& Uart(int com = 1) { return bench_->Uart(com); }
  line::MemoryConnection& Caller(int com = 1) { return bench_->Caller(com); }

  // Opens COM(index + 1) and expects success.
  void Open(std::int8_t index = 0, std::uint16_t rxSize = 2048, std::uint16_t txSize = 2078) {
    PortOpen(port, index, rxSize, txSize);
    ASSERT_EQ(PortError, PORT_OK);
    ASSERT_NE(port, nullptr);
  }

  // Runs the hardware (line and interrupts) until a pump moves nothing.
  void Settle() {
    auto snapshot = [this] {
      return std::vector<std::size_t>{Caller().fromCaller.size(),
                                      Caller().toCaller.size(),
                                      port ? port->rxCount : 0u,
                                      port ? port->txCount : 0u,
                                      static_cast<std::size_t>(Uart().RxCount()),
                                      static_cast<std::size_t>(Uart().TxCount())};
    };
    for (int i = 0; i < 1000000; ++i) {
      std::vector<std::size_t> before = snapshot();
      pc::PumpSerialHardware();
      if (snapshot() == before) return;
    }
    ADD_FAILURE() << "the serial hardware never settled";
  }

  // The caller sends bytes; the interrupt routine takes them in.
  void CallerSends(const std::string& bytes) {
    Caller().fromCaller += bytes;
    Settle();
  }

  // Takes every waiting byte with PortGetChar.
  std::string ReadAll() {
    std::string got;
    while (PortCharReady(port)) {
      std::uint8_t ch = 0;
      PortGetChar(port, ch);
      got += static_cast<char>(ch);
    }
    return got;
  }

  void Send(const std::string& bytes) {
    for (char c : bytes) PortPutChar(port, static_cast<std::uint8_t>(c));
  }

  // A register read straight from the bus.
  std::uint8_t Reg(std::uint16_t offset, int com = 1) {
    return pc::PortIn(static_cast<std::uint16_t>(Uart(com).Base() + offset));
  }

  PortRecord* port = nullptr;

 private:
  pc::UartType type_;
  std::unique_ptr<pc::SerialTestBench> bench_;
};

}  // namespace comms::testing
