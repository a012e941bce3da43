/*
 * Grows and shrinks one byte vector as a stack of blocks and turns script addresses back into host
 * pointers. Alloc appends to both vectors, so Block can find an address by binary search once the
 * remembered block misses; Release cuts both back to a mark. Growing may move the bytes, so a host
 * pointer from Block is good only until the next Alloc.
 */
#include "script/vm_arena.h"

#include <algorithm>

void VmArena::SetLimit(size_t limit) {
  limit_ = std::min<size_t>(limit, size_t{0xFFFFFFFFu} - kVmAddrBase);
}

uint32_t VmArena::Alloc(size_t size) {
  if (size == 0) size = 1;
  const size_t off = (bytes_.size() + 7) & ~size_t{7};
  // The size is tested first so that limit_ - size cannot wrap, and the sum off + size is formed
  // only once it is known to fit.
  if (size > limit_ || off > limit_ - size) return 0;
  const size_t top = off + size;
  if (top > bytes_.capacity()) {
    // Double, but never past the limit, so the arena's footprint stays
    // within what the machine allows.
    bytes_.reserve(std::min(limit_, std::max(top, bytes_.capacity() * 2)));
  }
  bytes_.resize(top);  // bytes past the old top start zero, freed ones included
  blocks_.push_back(Span{static_cast<uint32_t>(off), static_cast<uint32_t>(size)});
  return AddrOf(static_cast<uint32_t>(off));
}

void VmArena::Release(size_t mark) {
  if (mark >= blocks_.size()) return;
  bytes_.resize(blocks_[mark].off);
  blocks_.resize(mark);
  hint_ = 0;
}

uint8_t* VmArena::Block(uint32_t addr, uint32_t* left) {
  if (addr < kVmAddrBase) return nullptr;
  const uint32_t off = addr - kVmAddrBase;
  if (hint_ < blocks_.size()) {
    const Span& s = blocks_[hint_];
    if (off >= s.off && off - s.off < s.size) {
      *left = s.size - (off - s.off);
      return bytes_.data() + off;
    }
  }
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), off,
                             [](uint32_t o, const Span& s) { return o < s.off; });
  if (it == blocks_.begin()) return nullptr;
  --it;
  if (off - it->off >= it->size) return nullptr;
  hint_ = static_cast<size_t>(it - blocks_.begin());
  *left = it->size - (off - it->off);
  return bytes_.data() + off;
}
