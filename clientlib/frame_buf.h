// CFrameBuf: the growable byte buffer under every request of the client
// library. It holds request payloads, whole request frames, received bytes
// and replies, never more than one frame (4 MiB), and writes FrameHeaders.
#pragma once

#include <cstdint>
#include <memory>

#include "common/frame_header.h"

class CFrameBuf {
 public:
  static constexpr int kMaxBytes = static_cast<int>(kFrameMaxLength);  // the largest frame
  static constexpr int kDefaultStep = 131072;
  static constexpr int kMinStep = 1024;
  static constexpr int kMaxStep = 1048576;
  // Storage a request frame or reply buffer keeps between requests.
  static constexpr int kFrameKeep = 262144;

  CFrameBuf() = default;
  explicit CFrameBuf(int step) { SetGrowStep(step); }
  CFrameBuf(const CFrameBuf&) = delete;
  CFrameBuf& operator=(const CFrameBuf&) = delete;

  // Clamped to kMinStep..kMaxStep.
  void SetGrowStep(int step);
  int GrowStep() const { return m_step; }

  // A null pointer or size <= 0 appends nothing and gives true. False, with
  // nothing changed, when the content would pass kMaxBytes or the storage
  // cannot grow. `data` may point into this buffer's own storage.
  bool Append(const void* data, int size);
  // Appends `size` zero bytes and returns where they start; nullptr (nothing
  // changed) under the same conditions as Append. The pointer is valid until
  // the buffer next grows or is reset.
  uint8_t* AppendZeros(int size);
  // Empties the buffer; the storage is released when it is larger than
  // keep_limit, otherwise kept for reuse.
  void Reset(int keep_limit);
  // Drops the first n bytes; n >= length empties the buffer.
  void Consume(int n);

  // Replaces the content (Reset(kFrameKeep) first) with a 16-byte header and
  // the payload. False, buffer emptied, when the frame would pass 4 MiB or a
  // null payload is given with a positive size. The payload must not point
  // into this buffer.
  bool BuildFrame(uint8_t group, uint8_t sub, uint8_t flags, uint8_t status, const void* payload, int payload_size,
                  uint8_t request_id);

  const uint8_t* Data() const { return m_length > 0 ? m_data.get() : nullptr; }
  uint8_t* MutableData() { return m_length > 0 ? m_data.get() : nullptr; }
  int Length() const { return m_length; }
  int Capacity() const { return m_capacity; }

 private:
  bool Reserve(int size);

  std::unique_ptr<uint8_t[]> m_data;
  int m_length = 0;
  int m_capacity = 0;
  int m_step = kDefaultStep;
};
