/*
 * Assembles one reply in a single byte vector, either as a frame with its header in front of the
 * payload or as plain bytes. Build and OpenFrame begin by emptying the buffer, and growth goes
 * through Reserve, which enforces the size cap before the vector is resized. Build copies a
 * finished payload in; OpenFrame lets the caller write it in place, and CloseFrame adds the header
 * last because only then is the real length known.
 */
#include "server/service/reply_builder.h"

#include <cstring>

bool ReplyBuilder::Reserve(size_t total) {
  if (total > kMaxCapacity) return false;
  if (total <= m_buf.capacity()) return true;
  // Whole steps, so a series of small appends does not reallocate each time.
  size_t want = (total + kGrowStep - 1) / kGrowStep * kGrowStep;
  // Rounding up may pass the cap even though total does not; before the cap is applied, 131073
  // gives 262144.
  if (want > kMaxCapacity) want = kMaxCapacity;
  m_buf.reserve(want);
  return true;
}

void ReplyBuilder::Clear() {
  m_sealed = false;
  if (m_buf.capacity() > kKeepCapacity) {
    // clear() would keep the allocation; swapping with an empty temporary frees it.
    decltype(m_buf)().swap(m_buf);
  } else {
    m_buf.clear();
  }
}

bool ReplyBuilder::Append(const void* data, uint32_t len) {
  if (len == 0) return true;
  if (data == nullptr) return false;
  size_t old = m_buf.size();
  if (!Reserve(old + len)) return false;
  m_buf.resize(old + len);
  std::memcpy(m_buf.data() + old, data, len);
  return true;
}

uint8_t* ReplyBuilder::Extend(uint32_t len) {
  size_t old = m_buf.size();
  if (!Reserve(old + len)) return nullptr;
  m_buf.resize(old + len, 0);
  return m_buf.data() + old;
}

void ReplyBuilder::Truncate(uint32_t len) {
  if (len < m_buf.size()) m_buf.resize(len);
}

bool ReplyBuilder::Build(uint8_t group, uint8_t sub, uint8_t flags, uint8_t status, const void* payload,
                         uint32_t payloadLen, uint8_t requestId) {
  Clear();
  if (payload == nullptr) payloadLen = 0;
  if (payloadLen > kFrameMaxPayload) return false;
  uint32_t total = kFrameHeaderSize + payloadLen;
  if (!Reserve(total)) return false;
  m_buf.resize(total);
  MakeFrameHeader(m_buf.data(), total, group, sub, static_cast<uint8_t>(flags & 0x03), status, requestId);
  if (payloadLen != 0) std::memcpy(m_buf.data() + kFrameHeaderSize, payload, payloadLen);
  return true;
}

uint8_t* ReplyBuilder::OpenFrame(uint32_t maxPayload) {
  Clear();
  if (maxPayload > kFrameMaxPayload) return nullptr;
  const uint32_t total = kFrameHeaderSize + maxPayload;
  if (!Reserve(total)) return nullptr;
  m_buf.resize(total);
  return m_buf.data() + kFrameHeaderSize;
}

bool ReplyBuilder::CloseFrame(uint8_t group, uint8_t sub, uint8_t flags, uint8_t status, uint32_t payloadLen,
                              uint8_t requestId) {
  // The size is tested first so that the unsigned subtraction cannot wrap when no frame is open.
  if (m_buf.size() < kFrameHeaderSize || payloadLen > m_buf.size() - kFrameHeaderSize) {
    Clear();
    return false;
  }
  const uint32_t total = kFrameHeaderSize + payloadLen;
  m_buf.resize(total);
  MakeFrameHeader(m_buf.data(), total, group, sub, static_cast<uint8_t>(flags & 0x03), status, requestId);
  return true;
}
