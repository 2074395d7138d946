// The registers of an 8250-family UART and of the PC's two 8259 interrupt
// controllers, as the UART driver uses them. Offsets are from the port's
// base address; bits are grouped under the register they belong to.
#pragma once

#include <cstdint>

namespace comms::uart_reg {

// --- Register offsets ----------------------------------------------------------
constexpr std::uint16_t RBR = 0;  // receive buffer (read, DLAB clear)
constexpr std::uint16_t THR = 0;  // transmit holding register (write, DLAB clear)
constexpr std::uint16_t DLL = 0;  // divisor latch low byte (DLAB set)
constexpr std::uint16_t IER = 1;  // interrupt enable (DLAB clear)
constexpr std::uint16_t DLM = 1;  // divisor latch high byte (DLAB set)
constexpr std::uint16_t IIR = 2;  // interrupt identification (read)
constexpr std::uint16_t FCR = 2;  // FIFO control (write)
constexpr std::uint16_t LCR = 3;  // line control
constexpr std::uint16_t MCR = 4;  // modem control
constexpr std::uint16_t LSR = 5;  // line status
constexpr std::uint16_t MSR = 6;  // modem status
constexpr std::uint16_t SCR = 7;  // scratch (absent on the 8250B)

// --- IER ----------------------------------------------------------------------
constexpr std::uint8_t IER_RX_DATA = 0x01;       // received data available
constexpr std::uint8_t IER_THRE = 0x02;          // transmit holding register empty
constexpr std::uint8_t IER_LINE_STATUS = 0x04;   // receiver line status
constexpr std::uint8_t IER_MODEM_STATUS = 0x08;  // modem status change
constexpr std::uint8_t IER_IDLE = IER_RX_DATA | IER_LINE_STATUS | IER_MODEM_STATUS;  // 0Dh
constexpr std::uint8_t IER_TRANSMITTING = IER_IDLE | IER_THRE;                       // 0Fh
constexpr std::uint8_t IER_UNUSED_BITS = 0xF0;  // read as 0 on every UART of the family

// --- IIR ----------------------------------------------------------------------
constexpr std::uint8_t IIR_NONE_PENDING = 0x01;  // set: no interrupt pending
constexpr std::uint8_t IIR_ID_MASK = 0x06;       // which condition (the timeout bit 08h is ignored)
constexpr std::uint8_t IIR_MODEM_STATUS = 0x00;
constexpr std::uint8_t IIR_THRE = 0x02;
constexpr std::uint8_t IIR_RX_DATA = 0x04;  // also the 16550's character timeout (0Ch)
constexpr std::uint8_t IIR_LINE_STATUS = 0x06;
constexpr std::uint8_t IIR_UNUSED_BITS = 0x30;    // read as 0 on every UART of the family
constexpr std::uint8_t IIR_FIFO_BITS = 0xC0;      // FIFO state: 00 none, 80h unusable, C0h on
constexpr std::uint8_t IIR_FIFO_UNUSABLE = 0x80;  // a 16550 whose FIFO does not work
constexpr std::uint8_t IIR_FIFO_ENABLED = 0xC0;   // a working, enabled FIFO (16550A)
constexpr unsigned IIR_FIFO_SHIFT = 6;            // the FIFO state as a number 0..3

// --- FCR ----------------------------------------------------------------------
constexpr std::uint8_t FCR_OFF = 0x00;
constexpr std::uint8_t FCR_ENABLE = 0x01;      // FIFO on, trigger at 1 byte
constexpr std::uint8_t FCR_TRIGGER_4 = 0x41;   // on, trigger at 4 bytes
constexpr std::uint8_t FCR_TRIGGER_8 = 0x81;   // on, trigger at 8 bytes
constexpr std::uint8_t FCR_TRIGGER_14 = 0xC1;  // on, trigger at 14 bytes

// --- LCR ----------------------------------------------------------------------
constexpr std::uint8_t LCR_DATA_BITS_MASK = 0x03;  // word length - 5
constexpr std::uint8_t LCR_TWO_STOP_BITS = 0x04;
constexpr unsigned LCR_PARITY_SHIFT = 3;         // parity field: bits 3..5
constexpr std::uint8_t LCR_PARITY_FIELD = 0x07;  // the field after the shift
constexpr std::uint8_t LCR_PARITY_ODD = 0x08;
constexpr std::uint8_t LCR_PARITY_EVEN = 0x18;
constexpr std::uint8_t LCR_PARITY_MARK = 0x28;
constexpr std::uint8_t LCR_PARITY_SPACE = 0x38;
constexpr std::uint8_t LCR_BREAK = 0x40;  // hold the line in the spacing state
constexpr std::uint8_t LCR_DLAB = 0x80;   // offsets 0 and 1 become the divisor latch

// --- MCR ----------------------------------------------------------------------
constexpr std::uint8_t MCR_DTR = 0x01;
constexpr std::uint8_t MCR_RTS = 0x02;
constexpr std::uint8_t MCR_OUT2 = 0x08;         // gates the UART's interrupt line on a PC
constexpr std::uint8_t MCR_UNUSED_BITS = 0xE0;  // read as 0 on every UART of the family

// --- LSR ----------------------------------------------------------------------
constexpr std::uint8_t LSR_DATA_READY = 0x01;
constexpr std::uint8_t LSR_OVERRUN = 0x02;
constexpr std::uint8_t LSR_PARITY_ERROR = 0x04;
constexpr std::uint8_t LSR_FRAMING_ERROR = 0x08;
constexpr std::uint8_t LSR_BREAK = 0x10;
constexpr std::uint8_t LSR_THRE = 0x20;  // transmit holding register empty
constexpr std::uint8_t LSR_TEMT = 0x40;  // transmitter empty (holding and shift register)
constexpr std::uint8_t LSR_ERROR_BITS = LSR_OVERRUN | LSR_PARITY_ERROR | LSR_FRAMING_ERROR;

// --- MSR ----------------------------------------------------------------------
constexpr std::uint8_t MSR_DELTA_CTS = 0x01;
constexpr std::uint8_t MSR_DELTA_DSR = 0x02;
constexpr std::uint8_t MSR_TRAILING_RI = 0x04;
constexpr std::uint8_t MSR_DELTA_DCD = 0x08;
constexpr std::uint8_t MSR_CTS = 0x10;
constexpr std::uint8_t MSR_DSR = 0x20;
constexpr std::uint8_t MSR_RI = 0x40;
constexpr std::uint8_t MSR_DCD = 0x80;
// Change bits the driver keeps until a caller clears them (not the RI edge).
constexpr std::uint8_t MSR_KEPT_CHANGE_BITS = MSR_DELTA_CTS | MSR_DELTA_DSR | MSR_DELTA_DCD;

// --- SCR ----------------------------------------------------------------------
constexpr std::uint8_t SCR_TEST_PATTERN = 0xF0;

// --- The 8259 pair --------------------------------------------------------------
constexpr std::uint16_t PIC1_COMMAND = 0x20;  // first controller: IRQ 0..7
constexpr std::uint16_t PIC1_MASK = 0x21;
constexpr std::uint16_t PIC2_COMMAND = 0xA0;  // second controller: IRQ 8..15
constexpr std::uint16_t PIC2_MASK = 0xA1;
constexpr std::uint8_t PIC_EOI = 0x20;           // non-specific end of interrupt
constexpr std::uint8_t PIC1_CASCADE_BIT = 0x04;  // IRQ 2: the second controller's line
constexpr std::uint8_t PIC_IRQS = 8;             // lines per controller

// Default vectors: IRQ n at n + 8 on the first controller, n + 68h on the
// second (vectors 70h..77h).
constexpr std::uint8_t PIC1_VECTOR_OFFSET = 0x08;
constexpr std::uint8_t PIC2_VECTOR_OFFSET = 0x68;
constexpr std::uint8_t PIC1_LAST_VECTOR = 0x0F;

// --- Rates ----------------------------------------------------------------------
constexpr std::int32_t UART_CLOCK_BAUD = 115200;  // the rate of divisor 1
constexpr std::int32_t MIN_BAUD = 110;

}  // namespace comms::uart_reg
