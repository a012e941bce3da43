/*
 * Both directions write to the same output area, so a result read through Output() lasts only
 * until the next Pack or Unpack, even one that fails partway.
 */
#include "clientlib/lzo_buf.h"

#include <lzo/lzo1x.h>

#include <new>

namespace {

// The library wants lzo_init once per process before any other call; a
// function-local static makes that once and thread-safe.
bool LzoLibraryReady() {
  static const bool ready = lzo_init() == LZO_E_OK;
  return ready;
}

// Rounds up to whole 8-byte words: 17 bytes would take 3.
constexpr size_t kWorkWords = (LZO1X_1_MEM_COMPRESS + sizeof(uint64_t) - 1) / sizeof(uint64_t);

}  // namespace

CLzoBuf::CLzoBuf()
    : m_out(new (std::nothrow) uint8_t[kOutSize]),
      m_ready(LzoLibraryReady()),
      m_work(new (std::nothrow) uint64_t[kWorkWords]) {
  if (!m_out || !m_work) m_ready = false;
}

CLzoBuf::~CLzoBuf() = default;

int CLzoBuf::Pack(const void* data, int size) {
  m_outLength = 0;
  // The compressor is given no output limit, so the size must be checked beforehand: 493385 +
  // 30836 + 67 is exactly 524288.
  if (!m_ready || data == nullptr || size <= 0 || size > kMaxPackInput) return 0;
  lzo_uint out_len = kOutSize;
  int rc = lzo1x_1_compress(static_cast<const unsigned char*>(data), static_cast<lzo_uint>(size), m_out.get(),
                            &out_len, m_work.get());
  if (rc != LZO_E_OK || out_len == 0 || out_len > static_cast<lzo_uint>(kOutSize)) return 0;
  m_outLength = static_cast<int>(out_len);
  return m_outLength;
}

int CLzoBuf::Unpack(const void* data, int size) {
  m_outLength = 0;
  if (!m_ready || data == nullptr || size <= 0) return 0;
  // Capacity on entry, inflated length on return; the safe decompressor fails rather than write
  // past it.
  lzo_uint out_len = kOutSize;
  int rc = lzo1x_decompress_safe(static_cast<const unsigned char*>(data), static_cast<lzo_uint>(size), m_out.get(),
                                 &out_len, nullptr);
  if (rc != LZO_E_OK || out_len == 0 || out_len > static_cast<lzo_uint>(kOutSize)) return 0;
  m_outLength = static_cast<int>(out_len);
  return m_outLength;
}
