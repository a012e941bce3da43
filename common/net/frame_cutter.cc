/*
 * Cuts a byte stream into frames with two buffers. Bytes wait in m_pending until Next finds a
 * valid header there; a frame that has not fully arrived moves to m_frame, which Feed then fills
 * directly up to m_expected bytes. A completed frame stays there until Next hands it out, while
 * bytes behind it go to m_pending for later calls.
 */
#include "common/net/frame_cutter.h"

#include <cstring>
#include <new>

bool CAsynBuf::Append(const void* data, long long n) {
  if (n <= 0 || data == nullptr) return true;
  size_t add = static_cast<size_t>(n);
  // Testing add alone first keeps the sum from wrapping.
  if (add > m_max || m_length + add > m_max) return false;
  if (m_length + add > m_capacity) {
    // Grows in whole steps: with a step of 131072, adding 300000 bytes takes 3 steps, 393216
    // bytes.
    size_t grow = m_step >= add ? m_step : m_step * (add / m_step + 1);
    if (m_capacity + grow > m_max) grow = m_max - m_capacity;
    size_t capacity = m_capacity + grow;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[capacity]);
    if (!block) return false;
    if (m_length > 0) memcpy(block.get(), m_data.get(), m_length);
    m_data = std::move(block);
    m_capacity = capacity;
  }
  memcpy(m_data.get() + m_length, data, add);
  m_length += add;
  return true;
}

void CAsynBuf::Clear() {
  m_length = 0;
  if (m_capacity > m_keep) {
    m_data.reset();
    m_capacity = 0;
  }
}

void CAsynBuf::DropFront(size_t n) {
  if (n >= m_length) {
    m_length = 0;
    return;
  }
  memmove(m_data.get(), m_data.get() + n, m_length - n);
  m_length -= n;
}

bool CFrameCutter::Feed(const uint8_t* data, size_t n) {
  if (n == 0) return true;
  if (m_state == kPartial) {
    size_t have = m_frame.Length();
    size_t need = m_expected - have;
    if (n < need) {
      if (m_frame.Append(data, static_cast<long long>(n))) return true;
      Clear();  // the frame cannot be held: resynchronise on what follows
      return false;
    }
    if (!m_frame.Append(data, static_cast<long long>(need))) {
      Clear();
      return false;
    }
    m_state = kComplete;
    data += need;
    n -= need;
    if (n == 0) return true;
  }
  return m_pending.Append(data, static_cast<long long>(n));
}

bool CFrameCutter::Next(std::vector<uint8_t>& out) {
  if (m_state == kComplete) {
    out.assign(m_frame.Data(), m_frame.Data() + m_frame.Length());
    m_frame.Clear();
    m_expected = 0;
    m_state = kIdle;
    return true;
  }
  if (m_state == kPartial) return false;

  const size_t n = m_pending.Length();
  if (n < kFrameHeaderSize) return false;
  const uint8_t* b = m_pending.Data();
  size_t p = 0;
  bool found = false;
  for (; p + 3 < n; ++p) {
    if (memcmp(b + p, m_fmt.marker, 4) != 0) continue;
    if (p + kFrameHeaderSize > n) {
      // A header is starting but has not fully arrived: keep it, drop the rest.
      m_pending.DropFront(p);
      return false;
    }
    if (FrameHeaderValidFor(m_fmt, b + p)) {
      found = true;
      break;
    }
  }
  if (!found) {
    // The last 3 bytes may be the start of a marker split across reads.
    m_pending.DropFront(n - 3);
    return false;
  }
  const uint32_t length = FrameLoadLe32(b + p + 4);
  // The length includes the header. With p = 5, n = 40 and a length of 56, 35 bytes move to
  // m_frame and Feed waits for 21 more.
  if (p + length > n) {
    m_frame.Clear();
    // b points into m_pending, so the bytes must be copied before that buffer is cleared.
    if (!m_frame.Append(b + p, static_cast<long long>(n - p))) {
      m_pending.DropFront(p + 1);  // cannot hold it: look past this marker
      return false;
    }
    m_pending.Clear();
    m_expected = length;
    m_state = kPartial;
    return false;
  }
  // Copied out first, because DropFront moves the remaining bytes over the frame.
  out.assign(b + p, b + p + length);
  m_pending.DropFront(p + length);
  return true;
}

void CFrameCutter::Clear() {
  m_frame.Clear();
  m_pending.Clear();
  m_expected = 0;
  m_state = kIdle;
}
