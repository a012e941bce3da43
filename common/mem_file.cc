/*
 * Keeps position <= length <= capacity between calls, which the subtractions and copies here rely
 * on. Growth goes through Reserve, which fills a new block before letting go of the old one, so a
 * failed allocation leaves the contents and all counters as they were.
 */
#include "common/mem_file.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace plat {

MemFile::MemFile(size_t growStep) : step_(growStep == 0 ? 1024 : growStep) {}
MemFile::~MemFile() = default;

MemFile::MemFile(MemFile&& o) noexcept
    : buf_(std::move(o.buf_)), capacity_(o.capacity_), length_(o.length_), pos_(o.pos_),
      step_(o.step_) {
  // With its buffer gone the source must count as empty; its step stays, so it can be written
  // again.
  o.capacity_ = o.length_ = o.pos_ = 0;
}

MemFile& MemFile::operator=(MemFile&& o) noexcept {
  if (this != &o) {
    buf_ = std::move(o.buf_);
    capacity_ = o.capacity_;
    length_ = o.length_;
    pos_ = o.pos_;
    step_ = o.step_;
    o.capacity_ = o.length_ = o.pos_ = 0;
  }
  return *this;
}

bool MemFile::Seek(size_t pos) {
  if (pos > length_) return false;
  pos_ = pos;
  return true;
}

void MemFile::Reserve(size_t need) {
  if (need <= capacity_) return;
  size_t want = std::max(need, capacity_ + capacity_ / 2);
  if (want > SIZE_MAX - step_) throw std::bad_alloc();
  // Rounds up to whole steps: with step 1024 and capacity 1024, a need of 1025 gives 1536, then
  // 2048.
  want = (want + step_ - 1) / step_ * step_;
  std::unique_ptr<uint8_t[]> fresh(new uint8_t[want]);
  if (length_ > 0) std::memcpy(fresh.get(), buf_.get(), length_);
  buf_ = std::move(fresh);
  capacity_ = want;
}

void MemFile::Write(const void* data, size_t n) {
  if (n == 0) return;
  if (n > SIZE_MAX - pos_) throw std::bad_alloc();
  size_t end = pos_ + n;
  Reserve(end);
  std::memcpy(buf_.get() + pos_, data, n);
  pos_ = end;
  // Overwriting inside the file leaves the length alone.
  if (end > length_) length_ = end;
}

size_t MemFile::Read(void* out, size_t n) {
  size_t k = std::min(n, length_ - pos_);
  if (k > 0) std::memcpy(out, buf_.get() + pos_, k);
  pos_ += k;
  return k;
}

void MemFile::SetLength(size_t n) {
  if (n > length_) {
    Reserve(n);
    std::memset(buf_.get() + length_, 0, n - length_);
  }
  length_ = n;
  if (pos_ > length_) pos_ = length_;
}

}  // namespace plat
