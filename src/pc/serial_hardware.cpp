#include "pc/serial_hardware.h"

#include <cstdlib>

#include "pc/cpu.h"
#include "pc/interrupt_vectors.h"
#include "pc/pic.h"
#include "platform/wait.h"

namespace pc {

namespace {
constexpr int kComPorts = 8;
constexpr ComAddress kComAddresses[kComPorts] = {
    {0x3F8, 4},  {0x2F8, 3},  {0x3E8, 4},  {0x2E8, 3},
    {0x4220, 3}, {0x4228, 3}, {0x5220, 3}, {0x5228, 3},
};

constexpr int kExitFlushMs = 1000;
// FCR as a BBS leaves a 16550A: FIFOs on, receive trigger 14.
constexpr std::uint8_t kFcrFifosOnTrigger14 = uart::kFcrEnable | uart::kFcrTriggerMask;
constexpr int kIrqLines = 16;

struct Hardware {
  bool installed = false;
  std::unique_ptr<UartModel> ports[kComPorts];
  int writeWakeFd[kComPorts] = {-1, -1, -1, -1, -1, -1, -1, -1};
  platform::WaitHook previousHook = nullptr;

  // A program that ends without removing the hardware still hands its
  // last output (a goodbye text) to the system before the lines close.
  ~Hardware() {
    // No interrupts any more: the controllers and the driver may be gone,
    // so the transmitters send what they hold without asking for more.
    if (installed) SetInterruptDeliverer(nullptr);
    for (std::unique_ptr<UartModel>& p : ports) {
      if (!p) continue;
      p->SetIrqSink(nullptr);  // the controllers may be gone already
      if (p->LineOpened()) p->Flush(kExitFlushMs);
    }
  }
};

Hardware& Hw() {
  static Hardware hardware;
  return hardware;
}

// Per IRQ: bit i while COM(i + 1) drives it. Outside Hardware, with the
// controllers they drive, so that a change of a line reaches them directly.
std::uint8_t driving[kIrqLines] = {};
InterruptControllers* drivenControllers = nullptr;
// The installed UARTs (owned by Hardware), and those of them whose line is
// open, in the order they opened: only these can have a line to step, so
// the deliverer walks only them (a door opens one port, a FOSSIL door none).
UartModel* models[kComPorts] = {};
UartModel* lineModels[kComPorts] = {};
int lineModelCount = 0;

void LineOpened(int port) {
  if (port < 0 || port >= kComPorts || models[port] == nullptr) return;
  for (int i = 0; i < lineModelCount; ++i) {
    if (lineModels[i] == models[port]) return;
  }
  if (lineModelCount < kComPorts) lineModels[lineModelCount++] = models[port];
}

// The deliverer: the lines first (no system calls), then the interrupts
// they and the program raised. A line is stepped only when it or its UART
// changed since its last step; otherwise the step would find what it found
// then. This runs at every delivery point (each port write, each end of a
// held section), so with nothing new it costs a few comparisons.
void ServeLinesAndDeliver() {
  for (int i = 0; i < lineModelCount; ++i) {
    UartModel* p = lineModels[i];
    if (p->NeedsStep()) p->StepLine();
  }
  if (drivenControllers != nullptr && drivenControllers->AnyLatched()) DeliverPendingIrqs();
}

// Keeps a line's write descriptor in the waits exactly while it has
// output the system has not taken, and wakes the wait when a paced line
// may send its next bytes.
void UpdateWriteWake(int i) {
  Hardware& h = Hw();
  line::Connection* c = h.ports[i] ? h.ports[i]->Line() : nullptr;
  if (c) {
    int pace = c->PaceWaitMs();
    if (pace >= 0) platform::WakeWithin(pace);
  }
  int want = (c && c->Carrier() && c->Pending() > 0) ? c->WriteFd() : -1;
  if (want == h.writeWakeFd[i]) return;
  if (h.writeWakeFd[i] >= 0) platform::RemoveWriteWakeFd(h.writeWakeFd[i]);
  if (want >= 0) platform::AddWriteWakeFd(want);
  h.writeWakeFd[i] = want;
}
}  // namespace

ComAddress ComPortAddress(int comNumber) {
  if (comNumber < 1 || comNumber > kComPorts) return ComAddress{0, 0};
  return kComAddresses[comNumber - 1];
}

bool UartTypeFromEnvironment(UartType& type) {
  type = kDefaultUartType;
  const char* text = std::getenv("MCHURCH_UART_TYPE");
  if (text == nullptr || *text == '\0') return true;
  UartType parsed;
  if (!ParseUartType(text, parsed)) return false;
  type = parsed;
  return true;
}

void InstallSerialHardware(UartType type, HandOver handOver) {
  Hardware& h = Hw();
  if (h.installed) RemoveSerialHardware(0);
  InstallInterruptControllers();
  drivenControllers = &Pics();
  for (std::uint8_t& d : driving) d = 0;
  lineModelCount = 0;
  for (int i = 0; i < kComPorts; ++i) {
    int comNumber = i + 1;
    ComAddress a = kComAddresses[i];
    h.ports[i] = std::make_unique<UartModel>(
        type, a.base, a.irq, [comNumber] { return line::ConnectionForCom(comNumber); });
    models[i] = h.ports[i].get();
    // UARTs on one IRQ drive it together: high while any of them drives
    // it. Each IRQ keeps the set of ports driving it, so a change costs no
    // walk.
    h.ports[i]->SetIrqWire(
        UartModel::IrqWire{&driving[a.irq], static_cast<std::uint8_t>(1u << i), drivenControllers});
    h.ports[i]->SetOpenSink(LineOpened, i);
    if (handOver == HandOver::kAsLeftByBbs && type == UartType::k16550A) {
      h.ports[i]->SetFcrAtHandOver(kFcrFifosOnTrigger14);
    }
    h.ports[i]->Attach();
    h.writeWakeFd[i] = -1;
  }
  SetInterruptDeliverer(ServeLinesAndDeliver);
  h.previousHook = platform::SetWaitHook(PumpSerialHardware);
  h.installed = true;
}

void RemoveSerialHardware(int flushMs) {
  Hardware& h = Hw();
  if (!h.installed) return;
  FlushSerialHardware(flushMs);
  for (int i = 0; i < kComPorts; ++i) {
    if (h.writeWakeFd[i] >= 0) platform::RemoveWriteWakeFd(h.writeWakeFd[i]);
    h.writeWakeFd[i] = -1;
    models[i] = nullptr;
    lineModels[i] = nullptr;
    h.ports[i].reset();  // detaches and closes the line
  }
  lineModelCount = 0;
  // Put the hook back unless another was chained on top of ours since.
  platform::WaitHook current = platform::SetWaitHook(h.previousHook);
  if (current != PumpSerialHardware) platform::SetWaitHook(current);
  h.previousHook = nullptr;
  RemoveInterruptControllers();
  drivenControllers = nullptr;
  h.installed = false;
}

bool SerialHardwareInstalled() {
  return Hw().installed;
}

UartModel* SerialPort(int comNumber) {
  if (comNumber < 1 || comNumber > kComPorts) return nullptr;
  return Hw().ports[comNumber - 1].get();
}

void PumpSerialHardware() {
  Hardware& h = Hw();
  bool moved = false;
  if (h.installed) {
    for (int i = 0; i < kComPorts; ++i) {
      if (h.ports[i] && h.ports[i]->LineOpened()) {
        if (h.ports[i]->Pump()) moved = true;
        UpdateWriteWake(i);
      }
    }
    DeliverInterrupts();
  }
  // What came in is in the program's buffers now, or what went out made
  // room in the driver's queue, where no descriptor shows it: the wait
  // that ran this hook must not sleep.
  if (moved) platform::WakeNow();
  if (h.previousHook) h.previousHook();
}

void FlushSerialHardware(int timeoutMs) {
  for (const std::unique_ptr<UartModel>& p : Hw().ports) {
    if (p && p->LineOpened()) p->Flush(timeoutMs);
  }
}

SerialTestBench::SerialTestBench(UartType type) {
  for (int i = 0; i < kComPorts; ++i) {
    made_[i] = std::make_unique<line::MemoryConnection>();
    callers_[i] = made_[i].get();
  }
  previousFactory_ =
      line::SetConnectionFactory([this](int comNumber) -> std::unique_ptr<line::Connection> {
        if (comNumber >= 1 && comNumber <= kComPorts && made_[comNumber - 1]) {
          return std::move(made_[comNumber - 1]);
        }
        return std::make_unique<line::MemoryConnection>();
      });
  ResetInterruptVectors();
  InstallSerialHardware(type, HandOver::kPowerUp);
  EnableInterrupts();
}

SerialTestBench::~SerialTestBench() {
  RemoveSerialHardware(0);
  line::SetConnectionFactory(previousFactory_);
  ResetInterruptVectors();
  EnableInterrupts();
}

}  // namespace pc
