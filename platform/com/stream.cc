/*
 * Implements IStream on a byte vector with a single position shared by reads and writes. Read and
 * Write advance that position, Seek moves it and SetSize changes only the length, so the position
 * may lie beyond the end. CreateMemoryStream is the way in from outside.
 */
#include <cstring>
#include <new>
#include <vector>

#include "platform/com/ole_ifaces.h"

namespace plat {
namespace {

// Larger streams are refused: no control state comes near it.
constexpr uint64_t kMaxStreamBytes = uint64_t{1} << 30;

class MemoryStream final : public com::Object<IStream> {
 public:
  HRESULT Read(void* out, ULONG n, ULONG* done) override {
    if (out == nullptr && n != 0) return E_POINTER;
    // A position at or past the end counts as nothing left, which also keeps the subtraction from
    // wrapping. With 10 bytes, position 8 and n = 5, two bytes are copied and the answer is
    // S_FALSE.
    uint64_t left = pos_ < bytes_.size() ? bytes_.size() - pos_ : 0;
    ULONG take = static_cast<ULONG>(std::min<uint64_t>(left, n));
    if (take != 0) std::memcpy(out, bytes_.data() + pos_, take);
    pos_ += take;
    if (done != nullptr) *done = take;
    return take == n ? S_OK : S_FALSE;
  }
  HRESULT Write(const void* data, ULONG n, ULONG* done) override {
    if (done != nullptr) *done = 0;
    if (data == nullptr && n != 0) return E_POINTER;
    if (pos_ + n > kMaxStreamBytes) return E_OUTOFMEMORY;
    try {
      // Grows before copying; if memory runs out, the content and position are unchanged and *done
      // stays 0.
      if (pos_ + n > bytes_.size()) bytes_.resize(pos_ + n);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    if (n != 0) std::memcpy(bytes_.data() + pos_, data, n);
    pos_ += n;
    if (done != nullptr) *done = n;
    return S_OK;
  }
  HRESULT Seek(int64_t move, DWORD origin, uint64_t* newPosition) override {
    int64_t base = 0;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<int64_t>(pos_); break;
      case STREAM_SEEK_END: base = static_cast<int64_t>(bytes_.size()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    // Beyond the end is allowed (a later write fills the gap with zeros);
    // before the start is not.
    if ((move < 0 && -move > base) || (move > 0 && static_cast<uint64_t>(move) > kMaxStreamBytes)) {
      return STG_E_INVALIDFUNCTION;
    }
    pos_ = static_cast<uint64_t>(base + move);
    if (newPosition != nullptr) *newPosition = pos_;
    return S_OK;
  }
  HRESULT SetSize(uint64_t size) override {
    if (size > kMaxStreamBytes) return E_OUTOFMEMORY;
    try {
      // Growth adds zero bytes. After a cut below the position, reads return nothing until a Seek
      // goes back.
      bytes_.resize(size);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t pos_ = 0;
};

}  // namespace

HRESULT CreateMemoryStream(IStream** out) {
  if (out == nullptr) return E_POINTER;
  *out = new (std::nothrow) MemoryStream();
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace plat
