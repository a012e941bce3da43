// The 40-byte header every history page starts with. The data volume writes
// it when it starts a tag's chain and checks it when it repairs an index
// entry; the history page formats behind it (numeric and string/blob
// blocks) build on it one level up.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "history pages are little-endian and read by plain copies");

// ---- page layout --------------------------------------------------------------

inline constexpr uint32_t kHisPageMagic = 0x75757575u;
inline constexpr int32_t kHisPageBytes = 4096;
inline constexpr int32_t kHisHeaderSize = 40;
// Room for the compressed block behind the header.
inline constexpr int32_t kHisBlockMax = kHisPageBytes - kHisHeaderSize;  // 4056

struct HisPageHeader {
  uint32_t magic;      // 0: kHisPageMagic
  int32_t used;        // 4: 40 + packed block length; 40 = empty page
  uint32_t next;       // 8: next page of the chain, kNoPage = last
  uint32_t tagId;      // 12
  int64_t firstTime;   // 16: QelTime of the first sample or record
  int64_t lastTime;    // 24: QelTime of the last sample or record
  uint8_t type;        // 32: ValueType; 1..5 numeric, 6..7 string/blob
  uint8_t reserved;    // 33: never written
  int16_t count;       // 34: samples or records in the block
  int32_t rawLen;      // 36: block length before compression
};
static_assert(sizeof(HisPageHeader) == 40);
static_assert(offsetof(HisPageHeader, used) == 4);
static_assert(offsetof(HisPageHeader, next) == 8);
static_assert(offsetof(HisPageHeader, tagId) == 12);
static_assert(offsetof(HisPageHeader, firstTime) == 16);
static_assert(offsetof(HisPageHeader, lastTime) == 24);
static_assert(offsetof(HisPageHeader, type) == 32);
static_assert(offsetof(HisPageHeader, reserved) == 33);
static_assert(offsetof(HisPageHeader, count) == 34);
static_assert(offsetof(HisPageHeader, rawLen) == 36);
