// CRC-16 of Modbus RTU frames and the two orders a device may want its bytes
// in; 16- and 32-bit values in the byte orders devices use on the wire.
#pragma once

#include <cstdint>

namespace modbus {

// Byte-order codes of a device (its SEQCRC, SEQ2, SEQ4 and SEQF settings).
inline constexpr int kOrderLowFirst = 12;   // 2-byte: low byte first
inline constexpr int kOrderHighFirst = 21;  // 2-byte: high byte first
inline constexpr int kOrder1234 = 1234;
inline constexpr int kOrder2143 = 2143;
inline constexpr int kOrder3412 = 3412;
inline constexpr int kOrder4321 = 4321;

// CRC-16/MODBUS: initial 0xFFFF, reflected polynomial 0xA001, no final XOR.
uint16_t Crc16Modbus(const uint8_t* data, int length);

// Two bytes of a 16-bit value (a CRC or a register) in order 12 or 21.
void Put16(uint8_t* out, uint16_t v, int order);
uint16_t Get16(const uint8_t* in, int order);

// Four wire bytes of a 32-bit value in order 1234, 2143, 4321; every other
// code (3412 and the default 2134) is high register first, each register
// low byte first.
void Put32(uint8_t* out, uint32_t v, int order);
uint32_t Get32(const uint8_t* in, int order);

// Appends the CRC of the first length bytes behind them in crcOrder.
void AppendCrc(uint8_t* frame, int length, int crcOrder);
// True when the last two of length (>= 3) bytes are the CRC of the others.
bool CrcAtEnd(const uint8_t* frame, int length, int crcOrder);

}  // namespace modbus
