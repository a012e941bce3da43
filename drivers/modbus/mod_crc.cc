/*
 * Computes the CRC of a frame bit by bit and moves 16- and 32-bit values to and from wire bytes
 * with shifts, so the host's own byte order plays no part. AppendCrc and CrcAtEnd combine the CRC
 * with the 16-bit routines, and the 32-bit pair shares one placement table, so reading undoes
 * writing for each order code.
 */
#include "drivers/modbus/mod_crc.h"

namespace modbus {

uint16_t Crc16Modbus(const uint8_t* data, int length) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

void Put16(uint8_t* out, uint16_t v, int order) {
  uint8_t lo = static_cast<uint8_t>(v), hi = static_cast<uint8_t>(v >> 8);
  if (order == kOrderLowFirst) {
    out[0] = lo;
    out[1] = hi;
  } else {
    out[0] = hi;
    out[1] = lo;
  }
}

uint16_t Get16(const uint8_t* in, int order) {
  if (order == kOrderLowFirst) return static_cast<uint16_t>(in[0] | in[1] << 8);
  return static_cast<uint16_t>(in[0] << 8 | in[1]);
}

namespace {
// Wire position of the value's byte of significance 3 (most), 2, 1, 0 (least).
struct Placement { int pos[4]; };
Placement PlacementOf(int order) {
  switch (order) {
    case kOrder1234: return {{3, 2, 1, 0}};
    case kOrder2143: return {{2, 3, 0, 1}};
    case kOrder4321: return {{0, 1, 2, 3}};
    // Code 3412 lands here too: 0x11223344 goes out as 22 11 44 33.
    default: return {{1, 0, 3, 2}};
  }
}
}  // namespace

void Put32(uint8_t* out, uint32_t v, int order) {
  Placement p = PlacementOf(order);
  for (int s = 0; s < 4; ++s) out[p.pos[s]] = static_cast<uint8_t>(v >> (8 * (3 - s)));
}

uint32_t Get32(const uint8_t* in, int order) {
  Placement p = PlacementOf(order);
  uint32_t v = 0;
  for (int s = 0; s < 4; ++s) v = v << 8 | in[p.pos[s]];
  return v;
}

// The buffer needs room for length + 2 bytes.
void AppendCrc(uint8_t* frame, int length, int crcOrder) {
  Put16(frame + length, Crc16Modbus(frame, length), crcOrder);
}

bool CrcAtEnd(const uint8_t* frame, int length, int crcOrder) {
  // Shorter input has no byte for the CRC to cover.
  if (length < 3) return false;
  return Get16(frame + length - 2, crcOrder) == Crc16Modbus(frame, length - 2);
}

}  // namespace modbus
