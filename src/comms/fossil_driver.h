// The FOSSIL driver: the port operations over a FOSSIL serial driver,
// reached through software interrupt 14h. The FOSSIL keeps its own buffers
// and does its own interrupt handling, so the record's rings and UART
// fields stay idle and several operations answer "not supported" (18911).
//
// InstallFossilOps puts these operations into portOps slots 0..7, 9 and
// 11..28; slots 8 (PortPeekChar) and 10 (PortKickTransmit) keep what they
// held, so over the not-open table they answer 8905. The FOSSIL versions
// themselves are in namespace comms::fossil.
//
// Every call goes through the one register block FossilRegs: a call sets
// only the registers it names and the others keep what the previous call
// left. DX is the port index widened with its sign (the FOSSIL port number,
// 0 = COM1); the line setting passes the index AND 7.
#pragma once

#include <cstdint>

#include "comms/port_layer.h"
#include "pc/fossil_service.h"

namespace comms {

// The register block shared by every FOSSIL call.
extern pc::Registers FossilRegs;

// Issues INT 14h with FossilRegs; the registers returned stay in it.
void FossilCall();

// The FOSSIL baud code of a rate, from baud div 10: 30 gives 2, 60 gives
// 3, 120 gives 4, 240 gives 5, 480 gives 6, 960 gives 7, 1920 gives 0,
// 3840 gives 1 (so 300..309 all take 300's code). Any other rate: false,
// with code 0.
bool FossilBaudCode(std::int32_t baud, std::uint8_t& code);

// Writes the FOSSIL operations into slots 0..7, 9 and 11..28 of portOps
// (18 is PortReportError, as under every installer).
void InstallFossilOps();

// FossilRegs back to all zeros. For tests.
void ResetFossilDriver();

// The FOSSIL functions the driver uses (AH).
constexpr std::uint8_t FOSSIL_SET_LINE = 0x00;
constexpr std::uint8_t FOSSIL_TRANSMIT_WAIT = 0x01;
constexpr std::uint8_t FOSSIL_RECEIVE_WAIT = 0x02;
constexpr std::uint8_t FOSSIL_STATUS = 0x03;
constexpr std::uint8_t FOSSIL_INITIALISE = 0x04;
constexpr std::uint8_t FOSSIL_DEINITIALISE = 0x05;
constexpr std::uint8_t FOSSIL_DTR = 0x06;
constexpr std::uint8_t FOSSIL_PURGE_OUTPUT = 0x09;
constexpr std::uint8_t FOSSIL_PURGE_INPUT = 0x0A;
constexpr std::uint8_t FOSSIL_TRANSMIT_NO_WAIT = 0x0B;
constexpr std::uint8_t FOSSIL_FLOW_CONTROL = 0x0F;
constexpr std::uint8_t FOSSIL_WRITE_BLOCK = 0x19;
constexpr std::uint8_t FOSSIL_DRIVER_INFO = 0x1B;

// The information block asked for with function 1Bh: this many bytes,
// filled with 0FFh before the call.
constexpr std::uint16_t FOSSIL_INFO_REQUEST = 21;

// --- The FOSSIL versions of the port operations ---------------------------------

namespace fossil {
void PortOpenFull(PortRecord*& port, std::int8_t index, std::int32_t baud, std::uint8_t parity,
                  std::uint8_t dataBits, std::uint8_t stopBits, std::uint16_t rxSize,
                  std::uint16_t txSize, std::uint16_t options);
void PortOpen(PortRecord*& port, std::int8_t index, std::uint16_t rxSize, std::uint16_t txSize);
void PortClose(PortRecord*& port);
void PortSetLine(PortRecord* port, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                 std::uint8_t stopBits);
void PortGetLine(PortRecord* port, std::int32_t& baud, std::uint8_t& parity, std::uint8_t& dataBits,
                 std::uint8_t& stopBits, bool fromDevice);
void PortSetDtrRts(PortRecord* port, bool dtr, bool rts);
void PortGetDtrRts(PortRecord* port, bool& dtr, bool& rts);
void PortGetChar(PortRecord* port, std::uint8_t& ch);
void PortPutChar(PortRecord* port, std::uint8_t ch);
// A run of bytes in one 19h call (port_layer.h's PortPutBlock).
std::size_t PortPutBlock(PortRecord* port, const std::uint8_t* data, std::size_t n);
bool PortCharReady(PortRecord* port);
bool PortCanSend(PortRecord* port);
void PortSendBreak(PortRecord* port);
void PortEnableIrq(PortRecord* port, bool installVector);
void PortDisableIrq(PortRecord* port, bool restoreVector);
void PortSaveState(PortRecord* port, UartState& state);
void PortRestoreState(PortRecord* port, const UartState& state);
std::uint8_t PortLineStatus(PortRecord* port);
std::uint8_t PortModemStatus(PortRecord* port);
void PortSetHardwareFlow(PortRecord* port, bool enable, std::uint16_t stopAt,
                         std::uint16_t resumeAt, std::uint16_t flowOptions);
std::uint8_t PortHardwareFlowState(PortRecord* port);
void PortSetSoftwareFlow(PortRecord* port, bool enable, std::uint16_t stopAt,
                         std::uint16_t resumeAt, std::uint16_t flowOptions);
std::uint8_t PortSoftwareFlowState(PortRecord* port);
void PortSetFlowChars(PortRecord* port, std::uint8_t xon, std::uint8_t xoff, bool releaseHold);
void PortBufferCounts(PortRecord* port, std::uint16_t& rxFree, std::uint16_t& txFree,
                      std::uint16_t& rxUsed, std::uint16_t& txUsed);
void PortFlush(PortRecord* port, bool input, bool output);
void PortConfigure(std::int8_t index, std::uint16_t base, std::uint8_t irq, std::uint8_t vector);
}  // namespace fossil

}  // namespace comms
