// An in-memory file: stored pictures, clipboard and undo copies, plug-in
// state. Whole files are read and written through common/file_io.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace plat {

// A growable byte buffer with a file position. The capacity is always a
// multiple of the growth step; when it must grow it grows to the next
// multiple that holds the write, but by at least half its size, so that
// large pictures are written in linear time.
class MemFile {
 public:
  explicit MemFile(size_t growStep = 1024);
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  MemFile(MemFile&&) noexcept;
  MemFile& operator=(MemFile&&) noexcept;
  ~MemFile();

  size_t GetLength() const { return length_; }
  size_t GetPosition() const { return pos_; }
  size_t GetCapacity() const { return capacity_; }
  size_t GetGrowStep() const { return step_; }

  void SeekToBegin() { pos_ = 0; }
  void SeekToEnd() { pos_ = length_; }
  // Moves the position; false (position unchanged) beyond the length.
  bool Seek(size_t pos);

  // Writes at the position, extending the length as needed. Throws
  // std::bad_alloc when memory runs out (nothing changes then).
  void Write(const void* data, size_t n);
  // Reads up to n bytes from the position; the number read.
  size_t Read(void* out, size_t n);
  // Truncates or extends (with zeros); the position is clamped to it.
  void SetLength(size_t n);

  // The bytes 0 .. length; valid until the next write.
  std::span<const uint8_t> Bytes() const { return {buf_.get(), length_}; }

 private:
  void Reserve(size_t need);

  std::unique_ptr<uint8_t[]> buf_;
  size_t capacity_ = 0;
  size_t length_ = 0;
  size_t pos_ = 0;
  size_t step_;
};

}  // namespace plat
