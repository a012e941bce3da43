#include "clientlib/frame_parser.h"

#include <cstring>

namespace {

constexpr uint8_t kMarkerBytes[4] = {0x5A, 0x90, 0xEC, 0xA7};
constexpr int kHeader = static_cast<int>(kFrameHeaderSize);

// First marker at a position from `from` up to n - 4, or -1.
int FindMarker(const uint8_t* p, int n, int from) {
  int i = from;
  while (i <= n - 4) {
    const void* hit = memchr(p + i, kMarkerBytes[0], static_cast<size_t>(n - 3 - i));
    if (hit == nullptr) return -1;
    i = static_cast<int>(static_cast<const uint8_t*>(hit) - p);
    if (memcmp(p + i, kMarkerBytes, 4) == 0) return i;
    ++i;
  }
  return -1;
}

}  // namespace

// Bytes that cannot be kept (more than a frame's worth waiting) push out the
// oldest ones; the stream then resynchronises on the next good header.
static void AppendPending(CFrameBuf& pending, const void* bytes, int count) {
  if (pending.Append(bytes, count)) return;
  pending.Reset(CFrameParser::kKeep);
  pending.Append(bytes, count);
}

int CFrameParser::Feed(const void* bytes, int count) {
  if (bytes == nullptr || count <= 0) return m_state == kPartial || m_state == kComplete ? m_state : Scan();
  if (m_state == kComplete) {
    AppendPending(m_pending, bytes, count);
    return m_state;
  }
  if (m_state == kPartial) {
    const int missing = m_expected - m_frame.Length();
    const int take = count < missing ? count : missing;
    if (!m_frame.Append(bytes, take)) {
      // No memory for the rest of this frame: give it up and look for the
      // next one among the new bytes.
      m_frame.Reset(kKeep);
      m_state = kIdle;
      AppendPending(m_pending, bytes, count);
      return Scan();
    }
    if (m_frame.Length() < m_expected) return m_state;
    AppendPending(m_pending, static_cast<const uint8_t*>(bytes) + take, count - take);
    m_state = kComplete;
    return m_state;
  }
  AppendPending(m_pending, bytes, count);
  return Scan();
}

int CFrameParser::Scan() {
  if (m_state == kPartial || m_state == kComplete) return m_state;
  const int n = m_pending.Length();
  if (n < kHeader) {
    m_state = kIdle;
    return m_state;
  }
  const uint8_t* p = m_pending.Data();
  int from = 0;
  for (;;) {
    const int at = FindMarker(p, n, from);
    if (at < 0) {
      // A marker may be split across reads: its first three bytes stay.
      m_pending.Consume(n - 3);
      m_state = kIdle;
      return m_state;
    }
    if (n - at < kHeader) {
      m_pending.Consume(at);
      m_state = kMarkerHeld;
      return m_state;
    }
    if (!FrameHeaderValid(p + at)) {
      from = at + 1;
      continue;
    }
    const int length = static_cast<int>(FrameLoadLe32(p + at + 4));
    const int available = n - at;
    const int take = available < length ? available : length;
    m_frame.Reset(kKeep);
    if (!m_frame.Append(p + at, take)) {
      from = at + 1;
      continue;
    }
    m_expected = length;
    if (take < length) {
      m_pending.Reset(kKeep);
      m_state = kPartial;
    } else {
      m_pending.Consume(at + length);
      m_state = kComplete;
    }
    return m_state;
  }
}

void CFrameParser::Release() {
  m_frame.Reset(kKeep);
  m_expected = 0;
  m_state = kIdle;
}

void CFrameParser::Clear() {
  Release();
  m_pending.Reset(kKeep);
}
