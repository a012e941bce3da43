// FrameHeader: the 16-byte header that starts every frame of the database
// protocol in both directions, shared by the server and the client library.
// Little-endian on the wire; the helpers below read and write it byte by byte
// so the layout does not depend on the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/digest.h"

// Marker bytes on the wire: 0x5A 0x90 0xEC 0xA7.
inline constexpr uint32_t kFrameMarker = 0xA7EC905Au;
inline constexpr uint32_t kFrameHeaderSize = 16;
// Total frame length, header included.
inline constexpr uint32_t kFrameMinLength = 16;
inline constexpr uint32_t kFrameMaxLength = 4194304;  // 4 MiB
inline constexpr uint32_t kFrameMaxPayload = kFrameMaxLength - kFrameHeaderSize;
// The CRC covers the header's first 12 bytes.
inline constexpr size_t kFrameCrcSpan = 12;

// flags byte
inline constexpr uint8_t kFrameFlagMore = 0x01;        // replies of paged queries
inline constexpr uint8_t kFrameFlagCompressed = 0x02;  // payload is a compressed frame
inline constexpr int kFrameRequestIdShift = 2;         // bits 2..7
inline constexpr uint8_t kFrameRequestIdMax = 63;
// A reply carries the request's group plus this, modulo 256.
inline constexpr uint8_t kFrameReplyGroupOffset = 112;

struct FrameHeader {
  uint32_t marker;  // 0: kFrameMarker
  uint32_t length;  // 4: whole frame, header included
  uint8_t group;    // 8
  uint8_t sub;      // 9
  uint8_t flags;    // 10: bit 0 more data, bit 1 compressed, bits 2..7 request id
  uint8_t status;   // 11: 0 in requests, the result code in replies
  uint32_t crc;     // 12: Crc32 of bytes 0..11
};
static_assert(sizeof(FrameHeader) == kFrameHeaderSize);
static_assert(offsetof(FrameHeader, length) == 4 && offsetof(FrameHeader, group) == 8);
static_assert(offsetof(FrameHeader, sub) == 9 && offsetof(FrameHeader, flags) == 10);
static_assert(offsetof(FrameHeader, status) == 11 && offsetof(FrameHeader, crc) == 12);

inline uint32_t FrameLoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void FrameStoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint8_t FrameRequestId(uint8_t flags) { return static_cast<uint8_t>(flags >> kFrameRequestIdShift); }

// CRC of a header image (its first 12 bytes).
inline uint32_t FrameHeaderCrc(const uint8_t* header) { return Crc32(header, kFrameCrcSpan); }

// How one protocol frames its byte stream: the header layout (length at 4,
// CRC-32 of bytes 0..11 at 12) is shared, the marker and bounds are not.
struct FrameFormat {
  uint8_t marker[4];    // first bytes on the wire
  uint32_t min_length;  // total length bounds, header included
  uint32_t max_length;
};

inline constexpr FrameFormat kDbFrameFormat{{0x5A, 0x90, 0xEC, 0xA7}, kFrameMinLength, kFrameMaxLength};

// True when the 16 bytes at p hold a header of that format the receiver may
// act on: marker, CRC and a total length within the bounds.
inline bool FrameHeaderValidFor(const FrameFormat& fmt, const uint8_t* p) {
  if (p[0] != fmt.marker[0] || p[1] != fmt.marker[1] || p[2] != fmt.marker[2] || p[3] != fmt.marker[3])
    return false;
  if (FrameHeaderCrc(p) != FrameLoadLe32(p + 12)) return false;
  uint32_t length = FrameLoadLe32(p + 4);
  return length >= fmt.min_length && length <= fmt.max_length;
}

// True when the 16 bytes at p hold a header the receiver may act on: marker,
// CRC and a total length within kFrameMinLength..kFrameMaxLength.
inline bool FrameHeaderValid(const uint8_t* p) { return FrameHeaderValidFor(kDbFrameFormat, p); }

inline void DecodeFrameHeader(const uint8_t* p, FrameHeader& h) {
  h.marker = FrameLoadLe32(p);
  h.length = FrameLoadLe32(p + 4);
  h.group = p[8];
  h.sub = p[9];
  h.flags = p[10];
  h.status = p[11];
  h.crc = FrameLoadLe32(p + 12);
}

// Writes the 16-byte image of a header with the marker set and the CRC
// computed over what was written; h.marker and h.crc are ignored.
inline void EncodeFrameHeader(const FrameHeader& h, uint8_t* out) {
  FrameStoreLe32(out, kFrameMarker);
  FrameStoreLe32(out + 4, h.length);
  out[8] = h.group;
  out[9] = h.sub;
  out[10] = h.flags;
  out[11] = h.status;
  FrameStoreLe32(out + 12, FrameHeaderCrc(out));
}

// Header image of a frame of `length` bytes; flags gets the request id in
// bits 2..7 on top of the given flag bits.
inline void MakeFrameHeader(uint8_t* out, uint32_t length, uint8_t group, uint8_t sub, uint8_t flags,
                            uint8_t status, uint8_t request_id) {
  FrameHeader h{};
  h.length = length;
  h.group = group;
  h.sub = sub;
  h.flags = static_cast<uint8_t>(flags | ((request_id & kFrameRequestIdMax) << kFrameRequestIdShift));
  h.status = status;
  EncodeFrameHeader(h, out);
}
