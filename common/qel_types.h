// Basic types shared by every deliverable: fixed-width aliases, QelTime and
// the value type codes of tags and samples.
#pragma once

#include <cstdint>

using T_U8 = uint8_t;
using T_I16 = int16_t;
using T_U16 = uint16_t;
using T_I32 = int32_t;
using T_U32 = uint32_t;
using T_I64 = int64_t;
using T_U64 = uint64_t;

// Tenths of a second since 1970-01-01 UTC.
using QelTime = int64_t;

// The server and the client library accept 2010-01-01 .. 2350-01-01 (UTC).
inline constexpr QelTime kQelTimeMin = 12623040000LL;   // 2010-01-01 00:00:00 UTC
inline constexpr QelTime kQelTimeMax = 119916288000LL;  // 2350-01-01 00:00:00 UTC

enum ValueType : uint8_t {
  VT_DIGITAL = 1,
  VT_INT32 = 2,
  VT_FLOAT32 = 3,
  VT_INT64 = 4,
  VT_FLOAT64 = 5,
  VT_STRING = 6,
  VT_BLOB = 7,
};

// "No page" in every page-number field of the storage engine.
inline constexpr T_U32 kNoPage = 0xFFFFFFFFu;
