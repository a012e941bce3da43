// ModFrameQueue: 256 slots of up to 256 frame bytes, used two ways: as the
// driver's ring of write requests (Push/Pop) and as a device's list of read
// requests that is walked round and round (Append/Next).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace modbus {

class ModFrameQueue {
 public:
  static constexpr int kCapacity = 256;
  static constexpr int kFrameMax = 256;

  // Ring: refuses an empty or oversized frame and a full ring (255 waiting).
  bool Push(const uint8_t* frame, int length);
  // Ring: the next frame's length, 0 when empty; a frame that does not fit
  // into capacity bytes gives 0 and is consumed all the same.
  int Pop(uint8_t* out, int capacity);

  // List: refuses an empty or oversized frame and a full list.
  bool Append(const uint8_t* frame, int length);
  // List: the frame at the read index, then the index moves on, wrapping at
  // the end; 0 for an empty list or a frame larger than capacity.
  int Next(uint8_t* out, int capacity);
  int Count() const { return write_; }

  void Clear() { read_ = write_ = 0; }

 private:
  struct Slot {
    std::array<uint8_t, kFrameMax> data;
    int length;
  };
  void Store(int index, const uint8_t* frame, int length);

  std::vector<Slot> slots_;  // allocated on first use: most queues stay empty
  int read_ = 0;
  int write_ = 0;
};

}  // namespace modbus
