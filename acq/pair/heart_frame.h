// The heartbeat frames of a main/standby pair: a 16-byte header in the
// database protocol's layout under its own marker (9A A9 9A A9), with a
// 20-byte payload in the standby's login and heartbeats and none in the
// main's answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/frame_header.h"
#include "common/net/frame_cutter.h"

namespace acq {

inline constexpr uint32_t kHeartMaxLength = 0x400080;
inline constexpr FrameFormat kHeartFrameFormat{{0x9A, 0xA9, 0x9A, 0xA9}, kFrameHeaderSize, kHeartMaxLength};

inline constexpr uint8_t kHeartLogin = 8;  // standby to main, first frame
inline constexpr uint8_t kHeartBeat = 9;   // standby to main; the main's good answers
inline constexpr uint8_t kHeartBad = 7;    // the main's answer to a bad frame (status 7 too)

inline constexpr uint8_t kHeartStatusOk = 0;
inline constexpr uint8_t kHeartStatusMainLost = 0xFE;  // main without database, standby with one
inline constexpr uint8_t kHeartStatusBad = 7;

inline constexpr size_t kHeartPayloadSize = 20;
inline constexpr size_t kHeartFrameSize = kFrameHeaderSize + kHeartPayloadSize;  // 36

// The standby's local time as the login carries it: eight u16, day of week
// 0 = Sunday.
struct HeartTime {
  uint16_t year, month, day_of_week, day, hour, minute, second, millisecond;
};
static_assert(sizeof(HeartTime) == 16);

HeartTime HeartLocalTime();

// Login payload: the 16 time bytes and the CRC-32 of them.
void HeartLoginPayload(const HeartTime& t, uint8_t out[kHeartPayloadSize]);
// Heartbeat payload: u32 database-link flag, the time from day of week on,
// and the CRC-32 of those 16 bytes.
void HeartBeatPayload(uint32_t link, const HeartTime& t, uint8_t out[kHeartPayloadSize]);
// True when a 20-byte payload's CRC (at 16) matches its first 16 bytes.
bool HeartPayloadCrcOk(const uint8_t* payload);

// A frame being built for sending. Grows in 16 KiB steps; an emptied buffer
// above 64 KiB gives its block back.
class HeartFrameBuf {
 public:
  // False, buffer emptied, when the frame would pass kHeartMaxLength (or no
  // memory); n > 0 needs a payload.
  bool Build(uint8_t command, uint8_t byte9, uint8_t byte10, uint8_t status, const void* payload, size_t n);
  const uint8_t* Data() const { return m_buf.Data(); }
  size_t Length() const { return m_buf.Length(); }
  size_t Capacity() const { return m_buf.Capacity(); }

 private:
  CAsynBuf m_buf{0x4000, kHeartMaxLength, 0x10000};
};

// Cuts a connection's bytes into heartbeat frames.
inline CFrameCutter MakeHeartCutter() { return CFrameCutter(kHeartFrameFormat); }

}  // namespace acq
