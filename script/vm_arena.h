// The memory of one script machine: every variable's 8-byte payload and every
// string and array block, in one arena. Scripts see 32-bit machine addresses
// (offset + kVmAddrBase, so 0 names nothing); host pointers never leave the
// machine. A block map confines every access through an address to a single
// live block. Blocks are freed last in first out, which is how calls free
// their locals, so allocation is a bump of the top and the map stays sorted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t kVmAddrBase = 0x10000;

class VmArena {
 public:
  explicit VmArena(size_t limit) { SetLimit(limit); }

  // Byte limit of the arena; at most what 32-bit addresses can reach.
  void SetLimit(size_t limit);
  size_t Limit() const { return limit_; }

  // A zeroed block of `size` bytes (at least 1); 0 when the limit is reached.
  uint32_t Alloc(size_t size);

  // Blocks allocated so far; Release(mark) frees every later block.
  size_t Mark() const { return blocks_.size(); }
  void Release(size_t mark);
  void Clear() { Release(0); }

  // Host pointer to `width` bytes at `addr` when they lie inside one live
  // block, else null.
  uint8_t* At(uint32_t addr, uint32_t width) {
    uint32_t left = 0;
    uint8_t* p = Block(addr, &left);
    return p != nullptr && width <= left ? p : nullptr;
  }
  // Host pointer to `width` bytes at `addr` when they lie inside one live
  // block that also holds `origin` (any one block when origin is 0), else
  // null.
  uint8_t* AtWithin(uint32_t addr, uint32_t width, uint32_t origin) {
    uint8_t* p = At(addr, width);
    if (p == nullptr || origin == 0) return p;
    const Span& s = blocks_[hint_];  // the block At() found addr in
    return origin >= kVmAddrBase && origin - kVmAddrBase - s.off < s.size ? p : nullptr;
  }
  // Host pointer to `addr` and the bytes from there to its block's end; null
  // when the address is in no live block.
  uint8_t* Block(uint32_t addr, uint32_t* left);

  // Payload of a variable cell by its offset (the machine's own bookkeeping,
  // never an address a script made up).
  uint8_t* Payload(uint32_t off) { return bytes_.data() + off; }
  static uint32_t AddrOf(uint32_t off) { return off + kVmAddrBase; }

  size_t Used() const { return bytes_.size(); }
  size_t Reserved() const { return bytes_.capacity(); }
  size_t BlockCount() const { return blocks_.size(); }

 private:
  struct Span {
    uint32_t off;
    uint32_t size;
  };
  std::vector<uint8_t> bytes_;  // size = top of the arena
  std::vector<Span> blocks_;    // ascending offsets
  size_t limit_ = 0;
  size_t hint_ = 0;             // last block found, most accesses repeat it
};
