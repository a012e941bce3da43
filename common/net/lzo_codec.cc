/*
 * Wraps liblzo2 twice: plain functions that work on the caller's buffers, and CLzoBuf, which
 * brings its own output area and work memory. Both compress and decompress pass through LzoReady
 * first. A second Pack or Unpack on one CLzoBuf overwrites the result of the first.
 */
#include "common/net/lzo_codec.h"

#include <lzo/lzo1x.h>

#include <new>

bool LzoReady() {
  // lzo_init once per process before any other call; a function-local static
  // makes that once and thread-safe.
  static const bool ready = lzo_init() == LZO_E_OK;
  return ready;
}

size_t LzoWorkMemSize() { return LZO1X_1_MEM_COMPRESS; }

int32_t LzoCompress(const uint8_t* in, int32_t len, uint8_t* out, void* wrkmem) {
  if (!LzoReady() || len < 0) return -1;
  lzo_uint out_len = 0;
  if (lzo1x_1_compress(in, static_cast<lzo_uint>(len), out, &out_len, wrkmem) != LZO_E_OK) {
    return -1;
  }
  return static_cast<int32_t>(out_len);
}

int32_t LzoDecompress(const uint8_t* in, int32_t len, uint8_t* out, int32_t cap) {
  if (!LzoReady() || len < 0 || cap < 0) return -1;
  // Goes in as the room in out and comes back as the number of bytes written.
  lzo_uint out_len = static_cast<lzo_uint>(cap);
  if (lzo1x_decompress_safe(in, static_cast<lzo_uint>(len), out, &out_len, nullptr) != LZO_E_OK) {
    return -1;
  }
  return static_cast<int32_t>(out_len);
}

namespace {
// Rounds up to whole 8-byte words: 9 bytes would give (9 + 7) / 8 = 2 words.
constexpr size_t kWorkWords = (LZO1X_1_MEM_COMPRESS + sizeof(uint64_t) - 1) / sizeof(uint64_t);
}  // namespace

CLzoBuf::CLzoBuf()
    : m_out(new (std::nothrow) uint8_t[kOutSize]),
      m_ready(LzoReady()),
      m_work(new (std::nothrow) uint64_t[kWorkWords]) {
  if (!m_out || !m_work) m_ready = false;
}

CLzoBuf::~CLzoBuf() = default;

int CLzoBuf::Pack(const void* data, int size) {
  m_outLength = 0;
  // The upper limit guards m_out before the compressor runs: 493385 + 30836 + 67 is exactly
  // 524288.
  if (!m_ready || data == nullptr || size <= 0 || size > kMaxPackInput) return 0;
  const int32_t n = LzoCompress(static_cast<const uint8_t*>(data), size, m_out.get(), m_work.get());
  if (n <= 0 || n > kOutSize) return 0;
  m_outLength = n;
  return m_outLength;
}

int CLzoBuf::Unpack(const void* data, int size) {
  m_outLength = 0;
  if (!m_ready || data == nullptr || size <= 0) return 0;
  const int32_t n = LzoDecompress(static_cast<const uint8_t*>(data), size, m_out.get(), kOutSize);
  if (n <= 0 || n > kOutSize) return 0;
  m_outLength = n;
  return m_outLength;
}
