/*
 * Packs and unpacks byte blocks through liblzo2; both directions first pass through the one-time
 * initialisation and turn a library error into -1.
 */
#include "server/storage/volume/page_lzo.h"

#include <lzo/lzo1x.h>

#include <mutex>

bool LzoReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = (lzo_init() == LZO_E_OK); });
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
  // The capacity goes in and the length produced comes back in the same variable; too large a
  // capacity would let the library write past `out`.
  lzo_uint out_len = static_cast<lzo_uint>(cap);
  if (lzo1x_decompress_safe(in, static_cast<lzo_uint>(len), out, &out_len, nullptr) != LZO_E_OK) {
    return -1;
  }
  return static_cast<int32_t>(out_len);
}
