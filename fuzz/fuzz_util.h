// What the fuzz targets share: the entry point libFuzzer calls, a reader that
// cuts an input into the fields a target needs, and the seeds a target makes
// with the suite's own writers (written by the replay driver's --seeds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qelfuzz {

using Bytes = std::vector<uint8_t>;
// Seeds by file name.
using SeedList = std::vector<std::pair<std::string, Bytes>>;

// Cuts an input from the front; past the end every field reads as zeros.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), left_(size) {}

  uint8_t U8() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | static_cast<uint32_t>(U16()) << 16; }
  // Up to n bytes.
  std::span<const uint8_t> Take(size_t n) {
    n = n < left_ ? n : left_;
    std::span<const uint8_t> s(p_, n);
    p_ += n;
    left_ -= n;
    return s;
  }
  std::span<const uint8_t> Rest() { return Take(left_); }
  size_t Left() const { return left_; }

 private:
  const uint8_t* p_;
  size_t left_;
};

inline std::string_view Text(std::span<const uint8_t> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Fails the run the way a sanitizer does: an invariant of the parser broke.
[[noreturn]] inline void Broken() { __builtin_trap(); }
inline void Check(bool ok) {
  if (!ok) Broken();
}

}  // namespace qelfuzz

// Every target's seeds, made with the suite's own writers; the replay driver
// writes them with --seeds DIR.
void QelFuzzSeeds(qelfuzz::SeedList& out);
