/*
 * Builds heartbeat frames and their 20-byte payloads: 16 bytes holding the time, or a link flag
 * and the rest of the time, then a CRC-32 of them. HeartFrameBuf::Build puts the header before a
 * payload and keeps the frame until the next Build.
 */
#include "acq/pair/heart_frame.h"

#include <sys/time.h>

#include <cstring>

#include "common/base_util.h"
#include "common/byte_io.h"
#include "common/digest.h"

namespace acq {

namespace {

void TimeBytes(const HeartTime& t, uint8_t out[16]) {
  const uint16_t f[8] = {t.year, t.month, t.day_of_week, t.day, t.hour, t.minute, t.second, t.millisecond};
  for (int i = 0; i < 8; ++i) StoreRaw<uint16_t>(out + 2 * i, f[i]);
}

}  // namespace

HeartTime HeartLocalTime() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  QelCalendar c;
  SecondsToCalendar(tv.tv_sec, QelZone::kLocal, &c);
  HeartTime t{};
  t.year = static_cast<uint16_t>(c.year);
  t.month = static_cast<uint16_t>(c.month);
  t.day_of_week = static_cast<uint16_t>(c.weekday);
  t.day = static_cast<uint16_t>(c.day);
  t.hour = static_cast<uint16_t>(c.hour);
  t.minute = static_cast<uint16_t>(c.minute);
  t.second = static_cast<uint16_t>(c.second);
  t.millisecond = static_cast<uint16_t>(tv.tv_usec / 1000);
  return t;
}

void HeartLoginPayload(const HeartTime& t, uint8_t out[kHeartPayloadSize]) {
  TimeBytes(t, out);
  FrameStoreLe32(out + 16, Crc32(out, 16));
}

void HeartBeatPayload(uint32_t link, const HeartTime& t, uint8_t out[kHeartPayloadSize]) {
  TimeBytes(t, out);
  // Overwrites year and month, the first four time bytes, so it must follow TimeBytes and precede
  // the CRC.
  FrameStoreLe32(out, link);
  FrameStoreLe32(out + 16, Crc32(out, 16));
}

// Reads 20 bytes, so the caller checks the length first.
bool HeartPayloadCrcOk(const uint8_t* payload) { return Crc32(payload, 16) == FrameLoadLe32(payload + 16); }

bool HeartFrameBuf::Build(uint8_t command, uint8_t byte9, uint8_t byte10, uint8_t status, const void* payload,
                          size_t n) {
  m_buf.Clear();
  // Bounds n before the addition below, so the length field stays within kHeartMaxLength; a
  // 20-byte payload gives 36.
  if (n > kHeartMaxLength - kFrameHeaderSize || (n > 0 && payload == nullptr)) return false;
  uint8_t h[kFrameHeaderSize];
  memcpy(h, kHeartFrameFormat.marker, 4);
  FrameStoreLe32(h + 4, static_cast<uint32_t>(kFrameHeaderSize + n));
  h[8] = command;
  h[9] = byte9;
  h[10] = byte10;
  h[11] = status;
  // Computed once marker, length and command bytes are in place.
  FrameStoreLe32(h + 12, FrameHeaderCrc(h));
  if (!m_buf.Append(h, sizeof(h)) || !m_buf.Append(payload, static_cast<long long>(n))) {
    m_buf.Clear();
    return false;
  }
  return true;
}

}  // namespace acq
