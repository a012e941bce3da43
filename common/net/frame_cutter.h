// CAsynBuf, the growable byte buffer of the TCP server, and CFrameCutter,
// which cuts one connection's byte stream into whole frames: it looks for the
// frame marker, trusts a header only when its CRC and length check out, and
// otherwise moves on one byte at a time, so garbage or a damaged header costs
// the bytes it occupies but never the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/frame_header.h"

class CAsynBuf {
 public:
  static constexpr size_t kMaxBytes = kFrameMaxLength;  // no buffer ever holds more
  static constexpr size_t kKeepCapacity = 262144;       // emptied buffers above this give their block back
  static constexpr size_t kDefaultStep = 131072;

  // max: the most the buffer may hold; keep: an emptied buffer above this
  // capacity gives its block back.
  explicit CAsynBuf(size_t step = kDefaultStep, size_t max = kMaxBytes, size_t keep = kKeepCapacity)
      : m_step(step ? step : kDefaultStep), m_max(max), m_keep(keep) {}
  CAsynBuf(CAsynBuf&&) noexcept = default;
  CAsynBuf& operator=(CAsynBuf&&) noexcept = default;
  CAsynBuf(const CAsynBuf&) = delete;
  CAsynBuf& operator=(const CAsynBuf&) = delete;

  // n <= 0 or no data: true, nothing changes. False, nothing changed, when
  // the buffer would pass its maximum or the larger block cannot be had.
  bool Append(const void* data, long long n);
  // Empties the buffer for reuse.
  void Clear();
  // Removes the first n bytes (all of them when n is larger).
  void DropFront(size_t n);

  const uint8_t* Data() const { return m_data.get(); }
  size_t Length() const { return m_length; }
  size_t Capacity() const { return m_capacity; }

 private:
  std::unique_ptr<uint8_t[]> m_data;
  size_t m_length = 0;
  size_t m_capacity = 0;
  size_t m_step;
  size_t m_max;
  size_t m_keep;
};

class CFrameCutter {
 public:
  enum : int { kIdle = 0, kPartial = 2, kComplete = 3 };

  // Frames of fmt; the bytes waiting to be cut never pass fmt.max_length.
  explicit CFrameCutter(const FrameFormat& fmt = kDbFrameFormat)
      : m_frame(CAsynBuf::kDefaultStep, fmt.max_length), m_pending(CAsynBuf::kDefaultStep, fmt.max_length), m_fmt(fmt) {}
  CFrameCutter(CFrameCutter&&) noexcept = default;
  CFrameCutter& operator=(CFrameCutter&&) noexcept = default;

  // Takes received bytes. While a frame is being assembled they go straight
  // into it; the rest wait to be cut. False when bytes had to be dropped
  // (the waiting bytes would pass the format's longest frame, or no memory).
  bool Feed(const uint8_t* data, size_t n);
  // Cuts the next whole frame (header included) into out; false when none is
  // complete yet. Call until false after every Feed.
  bool Next(std::vector<uint8_t>& out);
  void Clear();

  int State() const { return m_state; }
  // Length announced by the header of the frame being assembled.
  uint32_t Expected() const { return m_expected; }
  // The part of the frame assembled so far (its header first).
  const uint8_t* PartialData() const { return m_frame.Data(); }
  size_t PartialLength() const { return m_frame.Length(); }
  size_t PendingLength() const { return m_pending.Length(); }

 private:
  CAsynBuf m_frame;    // the frame being assembled
  CAsynBuf m_pending;  // bytes not yet cut into frames
  FrameFormat m_fmt;
  uint32_t m_expected = 0;
  int m_state = kIdle;
};
