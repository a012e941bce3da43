// What the numeric and the string/blob page tests share: page bytes written
// by hand from the header table, and a test-side LZO, independent of the
// code under test.
#pragma once

#include <lzo/lzo1x.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace hispagefix {

using Bytes = std::vector<uint8_t>;

inline Bytes Decompress(const uint8_t* in, size_t len) {
  EXPECT_EQ(lzo_init(), LZO_E_OK);
  Bytes out(200000);
  lzo_uint out_len = out.size();
  const int rc = lzo1x_decompress_safe(in, len, out.data(), &out_len, nullptr);
  EXPECT_EQ(rc, LZO_E_OK);  // also fails when input is left over
  out.resize(rc == LZO_E_OK ? out_len : 0);
  return out;
}

inline Bytes Compress(const Bytes& raw) {
  EXPECT_EQ(lzo_init(), LZO_E_OK);
  Bytes out(raw.size() + raw.size() / 16 + 67);
  std::vector<uint64_t> wrk(LZO1X_1_MEM_COMPRESS / 8 + 1);
  lzo_uint out_len = 0;
  EXPECT_EQ(lzo1x_1_compress(raw.data(), raw.size(), out.data(), &out_len, wrk.data()), LZO_E_OK);
  out.resize(out_len);
  return out;
}

inline void PutLe(Bytes& b, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The 40 header bytes, fields in table order.
inline Bytes HandHeader(int32_t used, uint32_t next, uint32_t tag, int64_t first, int64_t last,
                        uint8_t type, int16_t count, int32_t raw_len) {
  Bytes p;
  PutLe(p, 0x75757575u, 4);
  PutLe(p, static_cast<uint32_t>(used), 4);
  PutLe(p, next, 4);
  PutLe(p, tag, 4);
  PutLe(p, static_cast<uint64_t>(first), 8);
  PutLe(p, static_cast<uint64_t>(last), 8);
  p.push_back(type);
  p.push_back(0);
  PutLe(p, static_cast<uint16_t>(count), 2);
  PutLe(p, static_cast<uint32_t>(raw_len), 4);
  return p;
}

// A page image: the header, then the block, zero to 4096 bytes.
inline Bytes HandPage(int32_t used, uint32_t next, uint32_t tag, int64_t first, int64_t last,
                      uint8_t type, int16_t count, int32_t raw_len, const Bytes& block) {
  Bytes p = HandHeader(used, next, tag, first, last, type, count, raw_len);
  p.insert(p.end(), block.begin(), block.end());
  p.resize(4096, 0);
  return p;
}

}  // namespace hispagefix
