// Records of the control relay. A client sends a CtrlRequest (target address
// and port plus a CtrlCommand) in CMD_CTRL; the server passes the command on
// as one UDP CtrlDatagram to the acquisition program's control service and
// hands the CtrlDatagram that comes back (a CtrlAnswer inside) to the client.
// Little-endian, byte-exact; shared by the server, the client library and the
// acquisition program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/digest.h"

inline constexpr size_t kCtrlBodySize = 500;
inline constexpr size_t kCtrlDatagramSize = 504;
inline constexpr size_t kCtrlRequestSize = 524;
inline constexpr size_t kCtrlDeviceLen = 16;
inline constexpr size_t kCtrlTagLen = 80;
inline constexpr size_t kCtrlAddressLen = 16;
inline constexpr size_t kCtrlDataMax = 400;
inline constexpr size_t kCtrlTextLen = 96;
// Offset of the answer text's last byte in a datagram: the server forces it
// to NUL so a text that fills its field still ends.
inline constexpr size_t kCtrlAnswerTextEnd = 103;

// Towards the acquisition program.
struct CtrlCommand {
  char device[kCtrlDeviceLen];  // 0
  char tag[kCtrlTagLen];        // 16
  uint16_t type;                // 96: ValueType 1..7
  uint16_t length;              // 98: 1..400
  uint8_t data[kCtrlDataMax];   // 100
};
static_assert(sizeof(CtrlCommand) == kCtrlBodySize);
static_assert(offsetof(CtrlCommand, tag) == 16 && offsetof(CtrlCommand, type) == 96);
static_assert(offsetof(CtrlCommand, length) == 98 && offsetof(CtrlCommand, data) == 100);

// Back from the acquisition program.
struct CtrlAnswer {
  uint8_t result;              // 0: ResultCode of the far side
  uint8_t detail;              // 1
  uint16_t outLength;          // 2
  char text[kCtrlTextLen];     // 4
  uint8_t data[kCtrlDataMax];  // 100
};
static_assert(sizeof(CtrlAnswer) == kCtrlBodySize);
static_assert(offsetof(CtrlAnswer, detail) == 1 && offsetof(CtrlAnswer, outLength) == 2);
static_assert(offsetof(CtrlAnswer, text) == 4 && offsetof(CtrlAnswer, data) == 100);

// The UDP datagram in both directions.
struct CtrlDatagram {
  uint32_t crc;                 // 0: Crc32 of body
  uint8_t body[kCtrlBodySize];  // 4: a CtrlCommand or a CtrlAnswer
};
static_assert(sizeof(CtrlDatagram) == kCtrlDatagramSize);
static_assert(offsetof(CtrlDatagram, body) == 4);
static_assert(offsetof(CtrlDatagram, body) + offsetof(CtrlAnswer, text) + kCtrlTextLen - 1 == kCtrlAnswerTextEnd);

// The payload of CMD_CTRL.
struct CtrlRequest {
  uint32_t crc;                    // 0: Crc32 of bytes 4..523 (not examined by the server)
  char address[kCtrlAddressLen];   // 4: dotted IPv4 text; byte 15 is forced to NUL
  uint32_t port;                   // 20: UDP port in the low 16 bits
  uint8_t command[kCtrlBodySize];  // 24: a CtrlCommand, passed on unchanged
};
static_assert(sizeof(CtrlRequest) == kCtrlRequestSize);
static_assert(offsetof(CtrlRequest, address) == 4 && offsetof(CtrlRequest, port) == 20);
static_assert(offsetof(CtrlRequest, command) == 24);

inline uint32_t CtrlDatagramCrc(const CtrlDatagram& d) { return Crc32(d.body, sizeof(d.body)); }
inline void CtrlDatagramSeal(CtrlDatagram& d) { d.crc = CtrlDatagramCrc(d); }
inline bool CtrlDatagramValid(const CtrlDatagram& d) { return d.crc == CtrlDatagramCrc(d); }
