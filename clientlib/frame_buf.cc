/*
 * Keeps bytes in one heap block, of which the first m_length are content and the rest is spare
 * capacity. Appending and frame building get their room from Reserve, which swaps in a larger
 * block and so invalidates pointers into the old one. Size checks come before any write, so a
 * refused append leaves the content as it was.
 */
#include "clientlib/frame_buf.h"

#include <cstddef>
#include <cstring>
#include <functional>
#include <new>

void CFrameBuf::SetGrowStep(int step) {
  if (step < kMinStep) step = kMinStep;
  if (step > kMaxStep) step = kMaxStep;
  m_step = step;
}

// Makes room for `size` more bytes. Growth goes in whole steps so a buffer
// that is filled piece by piece reallocates rarely.
bool CFrameBuf::Reserve(int size) {
  if (m_capacity - m_length >= size) return true;
  long long increase = m_step;
  // With a step of 131072, a request for 300000 bytes adds 131072 + 2 * 131072 = 393216, so the
  // increase always covers size.
  if (m_step < size) increase = m_step + static_cast<long long>(size / m_step) * m_step;
  long long capacity = m_capacity + increase;
  if (capacity > kMaxBytes) capacity = kMaxBytes;
  // The cap at kMaxBytes may have cut the increase short of the request.
  if (capacity - m_length < size) return false;
  std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[static_cast<size_t>(capacity)]);
  if (!grown) return false;
  if (m_length > 0) memcpy(grown.get(), m_data.get(), static_cast<size_t>(m_length));
  m_data = std::move(grown);
  m_capacity = static_cast<int>(capacity);
  return true;
}

bool CFrameBuf::Append(const void* data, int size) {
  if (data == nullptr || size <= 0) return true;
  // Subtracting from the limit avoids the int overflow that m_length + size could hit.
  if (size > kMaxBytes - m_length) return false;
  // Bytes taken from this buffer's own storage must be found again after
  // it has grown into a new block.
  const uint8_t* src = static_cast<const uint8_t*>(data);
  const uint8_t* base = m_data.get();
  // std::less orders unrelated pointers too, which the built-in < does not guarantee.
  const bool inside = base != nullptr && std::less_equal<const uint8_t*>()(base, src) &&
                      std::less<const uint8_t*>()(src, base + m_capacity);
  const ptrdiff_t offset = inside ? src - base : 0;
  // Reserve may free the block src points into, hence the offset taken beforehand.
  if (!Reserve(size)) return false;
  if (inside) src = m_data.get() + offset;
  memmove(m_data.get() + m_length, src, static_cast<size_t>(size));
  m_length += size;
  return true;
}

uint8_t* CFrameBuf::AppendZeros(int size) {
  if (size <= 0 || size > kMaxBytes - m_length) return nullptr;
  if (!Reserve(size)) return nullptr;
  uint8_t* at = m_data.get() + m_length;
  memset(at, 0, static_cast<size_t>(size));
  m_length += size;
  return at;
}

void CFrameBuf::Reset(int keep_limit) {
  m_length = 0;
  if (m_capacity > keep_limit) {
    m_data.reset();
    m_capacity = 0;
  }
}

void CFrameBuf::Consume(int n) {
  if (n <= 0 || !m_data) return;
  if (n >= m_length) {
    m_length = 0;
    return;
  }
  // Source and destination can overlap, which memcpy does not allow.
  memmove(m_data.get(), m_data.get() + n, static_cast<size_t>(m_length - n));
  m_length -= n;
}

bool CFrameBuf::BuildFrame(uint8_t group, uint8_t sub, uint8_t flags, uint8_t status, const void* payload,
                           int payload_size, uint8_t request_id) {
  Reset(kFrameKeep);
  if (payload_size < 0) payload_size = 0;
  if (payload == nullptr && payload_size > 0) return false;
  if (payload_size > kMaxBytes - static_cast<int>(kFrameHeaderSize)) return false;
  const int total = payload_size + static_cast<int>(kFrameHeaderSize);
  if (!Reserve(total)) return false;
  MakeFrameHeader(m_data.get(), static_cast<uint32_t>(total), group, sub, flags, status, request_id);
  if (payload_size > 0) memcpy(m_data.get() + kFrameHeaderSize, payload, static_cast<size_t>(payload_size));
  // Set last, so every failure return above leaves the buffer empty.
  m_length = total;
  return true;
}
