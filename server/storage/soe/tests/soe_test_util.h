// Helpers shared by the SOE store tests: records, the client's walk, golden
// byte helpers and the index chain check.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "server/storage/soe/soe_store.h"

namespace soe_test {

using Bytes = std::vector<uint8_t>;

inline constexpr int64_t kT0 = 15000000000LL;  // 2017-07-14, inside the accepted range
inline constexpr uint32_t kFirst = CSrv_Soe::kFirstRecordPage;

// Little-endian bytes of a value, for golden comparisons.
inline void PutLe(Bytes& b, size_t off, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

inline SoeRecord Rec(int64_t time, int32_t type = 1, const char* src = "src", const char* des = "des") {
  SoeRecord r{};
  r.time = time;
  r.type = type;
  r.argtype = 2;
  r.arglen = 4;
  std::snprintf(r.src, sizeof(r.src), "%s", src);
  std::snprintf(r.des, sizeof(r.des), "%s", des);
  r.arg[0] = 0xA1;
  return r;
}

// A record whose 240 argument bytes do not compress: about 15 fill a page.
inline SoeRecord BulkyRec(int64_t time, std::mt19937& rng) {
  SoeRecord r = Rec(time);
  r.arglen = 240;
  for (auto& b : r.arg) b = static_cast<uint8_t>(rng());
  return r;
}

// Every record of t0..t1 through the client's walk: (t0, key 0), then
// (time, key) of the last record returned, until a result other than 0.
inline std::vector<SoeRecord> Walk(CSrv_Soe& s, int64_t t0 = kQelTimeMin, int64_t t1 = kQelTimeMax,
                            const char* filter = nullptr, SoeQuery* end_rc = nullptr) {
  std::vector<SoeRecord> out;
  int64_t t = t0;
  int32_t key = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    SoeRecord r{};
    const SoeQuery rc = s.Query(t, t1, key, r, filter);
    if (rc != SoeQuery::kFound) {
      if (end_rc != nullptr) *end_rc = rc;
      return out;
    }
    out.push_back(r);
    t = r.time;
    key = r.key;
  }
  ADD_FAILURE() << "the walk does not end";
  return out;
}

// The index chain from the head: every page once, first times ascending.
inline void ExpectSoundChain(const SoeIndex& idx) {
  uint32_t n = 0;
  int64_t last = 0;
  for (uint32_t e = idx.Empty() ? 0 : 1; e != 0; e = idx.Next(e)) {
    ASSERT_LE(++n, idx.LiveCount());
    EXPECT_GE(idx.Entry(e).first, last);
    last = idx.Entry(e).first;
  }
  EXPECT_EQ(n, idx.LiveCount());
}
}  // namespace soe_test
