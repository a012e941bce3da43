/*
 * Copies frames into fixed slots that are allocated on the first store. Ring and list use share
 * the same two indices but move them differently, so one object must stick to one use until Clear.
 */
#include "drivers/modbus/mod_frame_queue.h"

#include <cstring>

namespace modbus {

void ModFrameQueue::Store(int index, const uint8_t* frame, int length) {
  if (slots_.empty()) slots_.resize(kCapacity);
  std::memcpy(slots_[index].data.data(), frame, static_cast<size_t>(length));
  slots_[index].length = length;
}

bool ModFrameQueue::Push(const uint8_t* frame, int length) {
  if (frame == nullptr || length <= 0 || length > kFrameMax) return false;
  // One slot stays free, because equal indices already mean an empty ring.
  if ((write_ + 1) % kCapacity == read_) return false;
  Store(write_, frame, length);
  write_ = (write_ + 1) % kCapacity;
  return true;
}

int ModFrameQueue::Pop(uint8_t* out, int capacity) {
  if (read_ == write_) return 0;
  const Slot& s = slots_[read_];
  // Moves on before the size check, so an oversized frame cannot block the ones behind it.
  read_ = (read_ + 1) % kCapacity;
  if (s.length <= 0 || s.length > capacity) return 0;
  std::memcpy(out, s.data.data(), static_cast<size_t>(s.length));
  return s.length;
}

bool ModFrameQueue::Append(const uint8_t* frame, int length) {
  if (frame == nullptr || length <= 0 || length > kFrameMax) return false;
  if (write_ >= kCapacity) return false;
  Store(write_, frame, length);
  ++write_;
  return true;
}

int ModFrameQueue::Next(uint8_t* out, int capacity) {
  if (write_ <= 0) return 0;
  if (read_ >= write_) read_ = 0;
  const Slot& s = slots_[read_];
  // Wraps at the number of stored frames, not at kCapacity.
  read_ = (read_ + 1) % write_;
  if (s.length > capacity) return 0;
  std::memcpy(out, s.data.data(), static_cast<size_t>(s.length));
  return s.length;
}

}  // namespace modbus
