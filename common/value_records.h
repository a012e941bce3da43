// The value records every part of the system exchanges: one numeric value or
// history sample (CBaseVal), one string or blob value (CVarVal), and the
// named forms used by batch reads and writes. Little-endian, fixed layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/qel_types.h"

#pragma pack(push, 1)
struct CBaseVal {
  QelTime time;     // 0
  union {           // 8: DIGITAL/INT32 int32, FLOAT32 float, INT64, FLOAT64
    int32_t i32;
    float f32;
    int64_t i64;
    double f64;
    uint8_t raw[8];
  } value;
  uint8_t type;     // 16: ValueType
  uint8_t quality;  // 17
  uint8_t status;   // 18: per-record result of batch operations
  uint8_t reserved1;  // 19
  uint32_t reserved2; // 20
};

struct CVarVal {
  QelTime time;       // 0: 0 = no value yet
  uint8_t zero[8];    // 8
  uint8_t type;       // 16: VT_STRING or VT_BLOB
  uint8_t quality;    // 17
  uint8_t reserved[4];  // 18
  uint16_t length;    // 22: at most 1000 (STRING at most 999, NUL at data[length])
  uint8_t data[1000]; // 24
};

struct CNameBaseVal {
  char name[80];
  CBaseVal val;
};

struct CNameVarVal {
  char name[80];
  CVarVal val;
};
#pragma pack(pop)

static_assert(sizeof(CBaseVal) == 24);
static_assert(offsetof(CBaseVal, type) == 16 && offsetof(CBaseVal, reserved2) == 20);
static_assert(sizeof(CVarVal) == 1024);
static_assert(offsetof(CVarVal, length) == 22 && offsetof(CVarVal, data) == 24);
static_assert(sizeof(CNameBaseVal) == 104);
static_assert(sizeof(CNameVarVal) == 1104);

inline constexpr int kVarDataMax = 1000;
inline constexpr int kTagNameLen = 80;
