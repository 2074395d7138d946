// The UART driver's data path: the interrupt routine and its entries, the
// receive and transmit rings, and hardware and software flow control.
//
// Who writes what: the foreground alone moves rxTail and txHead, the
// interrupt routine alone rxHead, lastRxByte and breakSeen; txTail moves
// only in UartStartTransmit, which runs in the interrupt routine or with
// interrupts held off. Every field both sides change (the counts,
// rxOverflow, lineStatus, modemStatus, txHeldByXoff, mcrShadow) is changed
// by the foreground only with interrupts held off.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "comms/helpers.h"
#include "comms/uart_driver.h"
#include "comms/uart_registers.h"
#include "pc/cpu.h"
#include "pc/port_io.h"

namespace comms {

using namespace uart_reg;

namespace {

// The foreground's accesses, one at a time.
std::uint8_t In(std::uint16_t base, std::uint16_t reg) {
  return pc::PortIn(static_cast<std::uint16_t>(base + reg));
}
void Out(std::uint16_t base, std::uint16_t reg, std::uint8_t value) {
  pc::PortOut(static_cast<std::uint16_t>(base + reg), value);
}

// The interrupt routine (and a start of transmission) reaches the
// registers through Registers: pc::UartRegisters when the port is one
// UART's and the run cannot be interrupted, found once for the run, so
// that each of the half a dozen accesses a FIFO load makes is the
// register's own work where it is made; and pc::BusRegisters otherwise. The steps below are inlined
// into the routine for the same reason.

void Advance(std::uint8_t*& position, std::uint8_t* start, std::uint8_t* end) {
  if (++position == end) position = start;
}

template <class Registers>
[[gnu::always_inline]] inline void SetIer(PortRecord* port, Registers regs, std::uint8_t value) {
  port->ierShadow = value;
  regs.Out(IER, value);
}

// UartSendNow.
template <class Registers>
[[gnu::always_inline]] inline void SendNow(PortRecord* p, Registers regs, std::uint8_t ch) {
  if (p->txIrqArmed) p->txIdle = false;
  for (int i = 0; i < UART_THRE_POLLS; ++i) {
    if ((regs.In(LSR) & LSR_THRE) != 0) break;
  }
  regs.Out(THR, ch);
}

// UartStartTransmit. True when the byte went (nothing held it).
template <class Registers>
[[gnu::always_inline]] inline bool StartTransmit(PortRecord* p, Registers regs) {
  // Called with an empty queue it would send a stale byte and wrap txCount.
  if (p->txCount == 0) return false;
  if (((p->modemStatus ^ p->hwInLevels) & p->hwInMask) != 0) {
    p->txHold = TX_HELD_BY_INPUTS;
    return false;
  }
  if ((p->swFlow & SW_FLOW_OBEY) != 0) {
    p->txHold = TX_HELD_BY_XOFF;
    if (p->txHeldByXoff) return false;
  }
  SetIer(p, regs, IER_TRANSMITTING);
  p->txIrqArmed = true;
  SendNow(p, regs, *p->txTail);
  p->txHold = TX_NOT_HELD;
  --p->txCount;
  Advance(p->txTail, p->txBuffer, p->txEnd);
  return true;
}

// Received data: one byte, and with the FIFO on every byte it holds.
template <class Registers>
void ReceiveStep(PortRecord* p, Registers regs, std::uint8_t iir) {
  for (;;) {
    p->lastRxByte = regs.In(RBR);
    const std::uint8_t ch = p->lastRxByte;
    if ((p->swFlow & SW_FLOW_OBEY) != 0 && (ch == p->xoffChar || ch == p->xonChar)) {
      // Flow characters from the remote are obeyed, never stored.
      if (ch == p->xoffChar) {
        p->txHeldByXoff = true;
      } else {
        p->txHeldByXoff = false;
        if (p->txCount != 0) UartStartTransmit(p);
      }
    } else {
      // The thresholds compare the count before this byte is stored.
      if ((p->swFlow & SW_FLOW_SEND) != 0 && p->rxCount >= p->swStopAt && !p->xoffSent) {
        p->xoffSent = true;
        UartSendNow(p, p->xoffChar);
      }
      if ((p->hwOutMask & (MCR_DTR | MCR_RTS)) != 0 && p->rxCount >= p->hwStopAt && !p->rxHeld) {
        p->mcrShadow ^= p->hwOutMask;
        regs.Out(MCR, p->mcrShadow);
        p->rxHeld = true;
      }
      if (p->rxCount >= p->rxSize) {
        // Counted, and reported once by the next PortGetChar. Saturating,
        // so that a long flood cannot wrap the count back to "nothing lost".
        if (p->rxOverflow != 0xFFFF) ++p->rxOverflow;
        return;
      }
      *p->rxHead = ch;
      ++p->rxCount;
      Advance(p->rxHead, p->rxBuffer, p->rxEnd);
    }
    if ((iir & IIR_FIFO_BITS) == 0) return;
    const std::uint8_t lsr = regs.In(LSR);
    p->lineStatus |= lsr;
    if ((lsr & LSR_DATA_READY) == 0) return;
  }
}

// The holding register is empty: the next queued byte, or the transmit
// interrupt off. With a working FIFO (iir says so) the FIFO is empty too,
// and takes a whole load at this one interrupt; a UART without one gets
// one byte per interrupt.
//
// A FIFO load: the first byte goes as every queued byte does
// (UartStartTransmit: the hold checks, IER, the THRE wait), the rest
// straight from the ring into THR as one string write (REP OUTSB), in at
// most two pieces where the ring wraps. No THRE wait between them: the
// interrupt said the FIFO is empty, and it has room for the whole load
// (THRE itself stays clear while the FIFO holds a byte, so waiting for it
// per byte would wait for each byte to leave). Nor a second look at the
// holds: the first byte went, and nothing they depend on can change
// during the writes (the routine is not interrupted, and THR writes change
// no modem status). This is where the bytes of a DoorWrite block reach
// the UART model: pc::UartModel takes such a string into its FIFO as one
// copy (or, while the line is sending, into the load it gathers for the
// line), and the line takes the load at the next wait, which raises this
// interrupt again for the next one.
template <class Registers>
[[gnu::always_inline]] inline void TransmitStep(PortRecord* p, Registers regs, std::uint8_t iir) {
  p->txIdle = true;
  p->lineStatus |= regs.In(LSR);
  if (p->txCount != 0 && p->txHold == TX_NOT_HELD) {
    if (StartTransmit(p, regs) && (iir & IIR_FIFO_BITS) == IIR_FIFO_ENABLED) {
      // The ring as locals: the writes below change nothing of the port's.
      std::uint8_t* tail = p->txTail;
      std::uint8_t* const end = p->txEnd;
      std::uint8_t* const start = p->txBuffer;
      std::size_t count = p->txCount;
      std::size_t left = std::min<std::size_t>(UART_TX_FIFO_LOAD - 1, count);
      count -= left;
      const std::size_t toEnd = static_cast<std::size_t>(end - tail);
      if (left < toEnd) {
        regs.OutString(THR, tail, left);  // the commonest: one piece
        tail += left;
      } else {
        regs.OutString(THR, tail, toEnd);
        regs.OutString(THR, start, left - toEnd);  // nothing when the load ends at the ring's end
        tail = start + (left - toEnd);
      }
      p->txTail = tail;
      p->txCount = static_cast<std::uint16_t>(count);
    }
  } else {
    SetIer(p, regs, IER_IDLE);
    p->txIrqArmed = false;
  }
}

template <class Registers>
void ModemStatusStep(PortRecord* p, Registers regs) {
  p->modemStatus =
      static_cast<std::uint8_t>(regs.In(MSR) | (p->modemStatus & MSR_KEPT_CHANGE_BITS));
  // A CTS or DSR change may end a hold.
  if (p->txCount != 0) StartTransmit(p, regs);
}

// Entry k serves the port in registry slot k.
template <int K>
void EntryForSlot() {
  PortRecord* port = PortRegistry[K];
  if (port == nullptr) {
    // Not ours any more (the vector outlived the port): end it at the first
    // controller so that lower priorities are not blocked.
    pc::PortOut(PIC1_COMMAND, PIC_EOI);
    return;
  }
  UartServiceInterrupt(port);
}

constexpr UartInterruptEntry kEntries[UART_ISR_SLOTS] = {
    EntryForSlot<1>, EntryForSlot<2>, EntryForSlot<3>, EntryForSlot<4>,
    EntryForSlot<5>, EntryForSlot<6>, EntryForSlot<7>, EntryForSlot<8>,
};

}  // namespace

void UartRegisterInterruptRoutines() {
  SetUartInterruptRoutines(kEntries);
}

UartInterruptEntry UartInterruptEntryFor(int slot) {
  return slot >= 1 && slot <= UART_ISR_SLOTS ? kEntries[slot - 1] : nullptr;
}

namespace {

template <class Registers>
void ServiceInterrupt(PortRecord* p, Registers regs) {
  std::uint8_t iir = regs.In(IIR);
  while ((iir & IIR_NONE_PENDING) == 0) {
    // The commonest first: a FIFO load after a FIFO load while the line
    // sends.
    if ((iir & IIR_ID_MASK) == IIR_THRE) {
      TransmitStep(p, regs, iir);
      iir = regs.In(IIR);
      continue;
    }
    switch (iir & IIR_ID_MASK) {
      case IIR_LINE_STATUS: {
        const std::uint8_t lsr = regs.In(LSR);
        p->lineStatus |= lsr;
        if ((lsr & LSR_BREAK) != 0) p->breakSeen = true;
        break;
      }
      case IIR_RX_DATA: ReceiveStep(p, regs, iir); break;
      case IIR_THRE: TransmitStep(p, regs, iir); break;
      case IIR_MODEM_STATUS: ModemStatusStep(p, regs); break;
    }
    iir = regs.In(IIR);
  }

  if ((p->options & OPTION_SECOND_PIC) != 0) pc::PortOut(PIC2_COMMAND, PIC_EOI);
  pc::PortOut(PIC1_COMMAND, PIC_EOI);
  if (!p->skipIerToggle) {
    // An edge for the controller: a UART with a condition still pending
    // raises its interrupt line again when IER comes back.
    const std::uint8_t ier = regs.In(IER);
    regs.Out(IER, 0);
    regs.Out(IER, ier);
  }
}

// The UART's registers straight where they may be (see pc::UartRegisters),
// through the bus otherwise.
pc::UartModel* DirectUart(const PortRecord* p) {
  pc::UartModel* uart = pc::UartAt(p->baseAddress);
  return uart != nullptr && pc::UartRegisters::UsableFor(*uart) ? uart : nullptr;
}

}  // namespace

void UartServiceInterrupt(PortRecord* p) {
  if (pc::UartModel* uart = DirectUart(p)) {
    ServiceInterrupt(p, pc::UartRegisters(*uart));
    uart->EndRun();
  } else {
    ServiceInterrupt(p, pc::BusRegisters(p->baseAddress));
  }
}

void UartStartTransmit(PortRecord* p) {
  if (pc::UartModel* uart = DirectUart(p)) {
    StartTransmit(p, pc::UartRegisters(*uart));
  } else {
    StartTransmit(p, pc::BusRegisters(p->baseAddress));
  }
}

void UartSendNow(PortRecord* p, std::uint8_t ch) {
  if (pc::UartModel* uart = DirectUart(p)) {
    SendNow(p, pc::UartRegisters(*uart), ch);
  } else {
    SendNow(p, pc::BusRegisters(p->baseAddress), ch);
  }
}

namespace uart {

void PortKickTransmit(PortRecord* port) {
  pc::HoldInterrupts hold;
  if (port->txIdle) UartStartTransmit(port);
}

void PortPutChar(PortRecord* port, std::uint8_t ch) {
  PortError = PORT_OK;
  if (!port->txBuffered) {
    if ((In(port->baseAddress, LSR) & LSR_THRE) != 0) {
      Out(port->baseAddress, THR, ch);
    } else {
      PortReportError(port, PORT_BUFFER_FULL);
    }
    return;
  }
  bool queued = false;
  {
    pc::HoldInterrupts hold;
    if (port->txCount < port->txSize) {
      *port->txHead = ch;
      ++port->txCount;
      Advance(port->txHead, port->txBuffer, port->txEnd);
      uart::PortKickTransmit(port);
      queued = true;
    }
  }
  if (!queued) PortReportError(port, PORT_BUFFER_FULL);
}

// The fast path of DoorWrite joins the register-level one here: the run is
// copied into the transmit ring, and from there it goes as every byte does,
// the interrupt routine moving it into the UART (a FIFO load, or one byte,
// per transmit interrupt) when the hold ends below.
std::size_t PortPutBlock(PortRecord* port, const std::uint8_t* data, std::size_t n) {
  PortError = PORT_OK;
  if (!port->txBuffered) return PortPutBytes(port, data, n);
  std::size_t taken = 0;
  {
    pc::HoldInterrupts hold;
    const std::size_t room = static_cast<std::size_t>(port->txSize - port->txCount);
    taken = n < room ? n : room;
    std::size_t done = 0;
    while (done < taken) {
      const std::size_t piece =
          std::min(taken - done, static_cast<std::size_t>(port->txEnd - port->txHead));
      std::memcpy(port->txHead, data + done, piece);
      port->txHead += piece;
      if (port->txHead == port->txEnd) port->txHead = port->txBuffer;
      done += piece;
    }
    port->txCount = static_cast<std::uint16_t>(port->txCount + taken);
    if (taken > 0) uart::PortKickTransmit(port);
  }
  return taken;
}

bool PortCanSend(PortRecord* port) {
  if (port->txBuffered) return port->txCount < port->txSize;
  return (In(port->baseAddress, LSR) & LSR_THRE) != 0;
}

bool PortCharReady(PortRecord* port) {
  return port->rxCount > 0;
}

void PortGetChar(PortRecord* port, std::uint8_t& ch) {
  PortError = PORT_OK;
  if (port->rxCount == 0) {
    ch = 0xFF;
    PortReportError(port, PORT_NO_CHAR_REPORTED);
    PortError = PORT_NO_CHAR;
    return;
  }
  std::uint16_t code = PORT_OK;
  {
    pc::HoldInterrupts hold;
    ch = *port->rxTail;
    Advance(port->rxTail, port->rxBuffer, port->rxEnd);
    --port->rxCount;
    // What the line saw since the last report, worst first; not about ch.
    const std::uint8_t ls = port->lineStatus;
    if ((ls & LSR_OVERRUN) != 0) {
      code = PORT_RX_OVERRUN;
    } else if ((ls & LSR_PARITY_ERROR) != 0) {
      code = PORT_RX_PARITY;
    } else if ((ls & LSR_FRAMING_ERROR) != 0) {
      code = PORT_RX_FRAMING;
    }
    if (code != PORT_OK) {
      port->lineStatus = static_cast<std::uint8_t>(ls & ~LSR_ERROR_BITS);
    } else if (port->rxOverflow > 0) {
      code = PORT_BUFFER_FULL;
      port->rxOverflow = 0;
    }
  }
  if (code != PORT_OK) PortReportError(port, code);

  if (port->hwOutMask != 0 && port->rxHeld && port->rxCount < port->hwResumeAt) {
    pc::HoldInterrupts hold;
    port->mcrShadow ^= port->hwOutMask;
    Out(port->baseAddress, MCR, port->mcrShadow);
    port->rxHeld = false;
  }
  if (port->swFlow != 0 && port->xoffSent && port->rxCount < port->swResumeAt) {
    // Held off so that a transmit interrupt cannot write the holding
    // register between the wait and this byte.
    pc::HoldInterrupts hold;
    port->xoffSent = false;
    UartSendNow(port, port->xonChar);
  }
}

void PortPeekChar(PortRecord* port, std::uint8_t& ch, std::uint16_t n) {
  PortError = PORT_OK;
  if (n == 0 || port->rxCount < n) {
    ch = 0xFF;
    PortReportError(port, PORT_NO_CHAR_REPORTED);
    PortError = PORT_NO_CHAR;
    return;
  }
  std::size_t at = static_cast<std::size_t>(port->rxTail - port->rxBuffer) + (n - 1u);
  if (at >= port->rxSize) at -= port->rxSize;
  ch = port->rxBuffer[at];
}

void PortBufferCounts(PortRecord* port, std::uint16_t& rxFree, std::uint16_t& txFree,
                      std::uint16_t& rxUsed, std::uint16_t& txUsed) {
  rxUsed = port->rxCount;
  txUsed = port->txCount;
  rxFree = static_cast<std::uint16_t>(port->rxSize - rxUsed);
  txFree = static_cast<std::uint16_t>(port->txSize - txUsed);
}

void PortFlush(PortRecord* port, bool input, bool output) {
  if (input) {
    {
      pc::HoldInterrupts hold;
      port->rxTail = port->rxHead;
      port->rxCount = 0;
    }
    if (port->rxHeld) {
      // The outputs go back to the levels that let the remote send before
      // rxHeld is cleared, so the interrupt routine never sees the hold
      // ended while the outputs still hold the remote.
      pc::HoldInterrupts hold;
      if ((port->hwOutMask & MCR_DTR) != 0) {
        uart::PortSetDtrRts(port, (port->hwOutLevels & MCR_DTR) != 0,
                            (port->mcrShadow & MCR_RTS) != 0);
      }
      if ((port->hwOutMask & MCR_RTS) != 0) {
        uart::PortSetDtrRts(port, (port->mcrShadow & MCR_DTR) != 0,
                            (port->hwOutLevels & MCR_RTS) != 0);
      }
      port->rxHeld = false;
    }
    if (port->swFlow != 0 && port->xoffSent) {
      port->xoffSent = false;
      uart::PortPutChar(port, port->xonChar);
    }
  }
  if (output) {
    pc::HoldInterrupts hold;
    port->txTail = port->txHead;
    port->txCount = 0;
  }
}

// --- Flow control ------------------------------------------------------------------

void PortSetHardwareFlow(PortRecord* port, bool enable, std::uint16_t stopAt,
                         std::uint16_t resumeAt, std::uint16_t flowOptions) {
  PortError = PORT_OK;
  if (!enable) {
    pc::HoldInterrupts hold;
    port->hwOutMask = 0;
    port->hwInMask = 0;
    return;
  }
  if (flowOptions == 0) {
    PortReportError(port, PORT_NO_FLOW_OPTIONS);
    return;
  }
  if ((flowOptions & (HW_FLOW_DTR | HW_FLOW_RTS)) != 0 &&
      (!InRange(stopAt, MIN_FLOW_THRESHOLD, port->rxSize) ||
       !InRange(resumeAt, MIN_FLOW_THRESHOLD, stopAt))) {
    PortReportError(port, PORT_BAD_FLOW_THRESHOLDS);
    return;
  }
  // Each watched line: its bit in the mask, and in the levels unless the
  // option asks for it low.
  struct Line {
    std::uint16_t option;
    std::uint16_t lowOption;
    std::uint8_t bit;
  };
  static constexpr Line kInputs[] = {{HW_FLOW_DSR, HW_FLOW_DSR_LOW, MSR_DSR},
                                     {HW_FLOW_CTS, HW_FLOW_CTS_LOW, MSR_CTS}};
  static constexpr Line kOutputs[] = {{HW_FLOW_DTR, HW_FLOW_DTR_LOW, MCR_DTR},
                                      {HW_FLOW_RTS, HW_FLOW_RTS_LOW, MCR_RTS}};
  auto build = [flowOptions](const Line(&lines)[2], std::uint8_t& mask, std::uint8_t& levels) {
    mask = 0;
    levels = 0;
    for (const Line& line : lines) {
      if ((flowOptions & line.option) == 0) continue;
      mask |= line.bit;
      if ((flowOptions & line.lowOption) == 0) levels |= line.bit;
    }
  };
  std::uint8_t inMask = 0, inLevels = 0, outMask = 0, outLevels = 0;
  build(kInputs, inMask, inLevels);
  build(kOutputs, outMask, outLevels);

  pc::HoldInterrupts hold;
  port->hwInLevels = inLevels;
  port->hwInMask = inMask;
  port->hwOutLevels = outLevels;
  port->hwOutMask = outMask;
  port->hwStopAt = stopAt;
  port->hwResumeAt = resumeAt;
}

std::uint8_t PortHardwareFlowState(PortRecord* port) {
  if (port->hwOutMask == 0 && port->hwInMask == 0) return FLOW_OFF;
  const bool sendHeld = port->txHold == TX_HELD_BY_INPUTS;
  if (port->rxHeld && sendHeld) return FLOW_BOTH_HELD;
  if (sendHeld) return FLOW_SEND_HELD;
  if (port->rxHeld) return FLOW_HOLDING_REMOTE;
  return FLOW_ON;
}

void PortSetSoftwareFlow(PortRecord* port, bool enable, std::uint16_t stopAt,
                         std::uint16_t resumeAt, std::uint16_t flowOptions) {
  PortError = PORT_OK;
  if (!enable) {
    port->swFlow = 0;
    return;
  }
  if ((flowOptions & SW_FLOW_SEND) != 0 && (!InRange(stopAt, MIN_FLOW_THRESHOLD, port->rxSize) ||
                                            !InRange(resumeAt, MIN_FLOW_THRESHOLD, stopAt))) {
    PortReportError(port, PORT_BAD_FLOW_THRESHOLDS);
    return;
  }
  pc::HoldInterrupts hold;
  port->swFlow = static_cast<std::uint8_t>(flowOptions & 0xFF);
  port->swStopAt = stopAt;
  port->swResumeAt = resumeAt;
  port->txHeldByXoff = false;
  port->xoffSent = false;
}

std::uint8_t PortSoftwareFlowState(PortRecord* port) {
  if (port->swFlow == 0) return FLOW_OFF;
  if (port->xoffSent && port->txHeldByXoff) return FLOW_BOTH_HELD;
  if (port->xoffSent) return FLOW_HOLDING_REMOTE;
  if (port->txHeldByXoff) return FLOW_SEND_HELD;
  return FLOW_ON;
}

void PortSetFlowChars(PortRecord* port, std::uint8_t xon, std::uint8_t xoff, bool releaseHold) {
  if (releaseHold) {
    pc::HoldInterrupts hold;
    if (port->txHeldByXoff) {
      port->txHeldByXoff = false;
      if (port->txCount > 0) uart::PortKickTransmit(port);
    }
  }
  if (xon != xoff) {
    port->xonChar = xon;
    port->xoffChar = xoff;
  }
}

}  // namespace uart
}  // namespace comms
