// SoeRecord: one sequence-of-events record, the payload of the SOE commands
// and the unit of every SOE record page. Little-endian, fixed layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/qel_types.h"

inline constexpr size_t kSoeRecordSize = 512;
inline constexpr size_t kSoeSrcSize = 80;
inline constexpr size_t kSoeDesSize = 160;
inline constexpr size_t kSoeArgSize = 240;

#pragma pack(push, 1)
struct SoeRecord {
  QelTime time;          // 0: time of the event
  int32_t key;           // 8: sequence number given by the server; tells apart equal times
  int32_t type;          // 12: event type (filter name TYPE)
  int16_t argtype;       // 16: type of the argument data (ARGTYPE)
  uint16_t arglen;       // 18: used bytes of arg, at most 240 (ARGLEN)
  uint8_t reserved1[4];  // 20: carried unchanged
  char src[kSoeSrcSize];   // 24: source text, NUL-terminated (SRCLIKESTR)
  char des[kSoeDesSize];   // 104: description text, NUL-terminated (DESLIKESTR)
  uint8_t arg[kSoeArgSize];  // 264: argument data
  uint8_t reserved2[8];  // 504: carried unchanged
};
#pragma pack(pop)

static_assert(sizeof(SoeRecord) == kSoeRecordSize);
static_assert(offsetof(SoeRecord, time) == 0);
static_assert(offsetof(SoeRecord, key) == 8);
static_assert(offsetof(SoeRecord, type) == 12);
static_assert(offsetof(SoeRecord, argtype) == 16);
static_assert(offsetof(SoeRecord, arglen) == 18);
static_assert(offsetof(SoeRecord, reserved1) == 20);
static_assert(offsetof(SoeRecord, src) == 24);
static_assert(offsetof(SoeRecord, des) == 104);
static_assert(offsetof(SoeRecord, arg) == 264);
static_assert(offsetof(SoeRecord, reserved2) == 504);

// Two records are the same record when these fields agree.
inline bool SameSoeRecord(const SoeRecord& a, const SoeRecord& b) {
  return a.time == b.time && a.key == b.key && a.type == b.type && a.argtype == b.argtype &&
         a.arglen == b.arglen;
}

// Makes a record safe to store and to serve: both texts end in a NUL within
// their fields, and arglen never names bytes outside arg.
inline void ForceSoeBounds(SoeRecord& rec) {
  rec.src[kSoeSrcSize - 1] = '\0';
  rec.des[kSoeDesSize - 1] = '\0';
  if (rec.arglen > kSoeArgSize) rec.arglen = static_cast<uint16_t>(kSoeArgSize);
}

// The normalisation of a newly written record: the bounds above, and the
// bytes behind each text and behind the used argument bytes zeroed, so that
// nothing a client left in its buffer is stored.
inline void NormalizeSoe(SoeRecord& rec) {
  const bool arg_too_long = rec.arglen > kSoeArgSize;
  ForceSoeBounds(rec);
  const size_t src_len = std::strlen(rec.src);
  std::memset(rec.src + src_len, 0, kSoeSrcSize - src_len);
  const size_t des_len = std::strlen(rec.des);
  std::memset(rec.des + des_len, 0, kSoeDesSize - des_len);
  if (!arg_too_long) std::memset(rec.arg + rec.arglen, 0, kSoeArgSize - rec.arglen);
}
