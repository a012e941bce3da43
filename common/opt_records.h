// OptRecord and ActRecord: the operator and role records of the account
// table, the same in the main volume and on the wire (the server's table, the
// client library's operator calls and the management tool). Little-endian,
// no padding; every field sits on its natural alignment.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "records are stored as they lie in memory");

// Name fields (operator, role) hold at most 15 characters and a NUL.
inline constexpr size_t kOptNameLen = 16;
inline constexpr size_t kOptDigestLen = 16;  // MD5 of the password text
inline constexpr size_t kOptDescLen = 80;    // at most 79 characters
inline constexpr size_t kOptRecordSize = 160;
inline constexpr size_t kActRecordSize = 128;

// Table limits; a full table refuses new entries with RC_USERS_FULL or
// RC_ROLES_FULL.
inline constexpr uint32_t kMaxOperators = 80;
inline constexpr uint32_t kMaxRoles = 20;

struct OptRecord {
  char name[kOptNameLen];             // 0: user name
  uint8_t digest[kOptDigestLen];      // 16: Md5String of the password
  char role[kOptNameLen];             // 32: name of the operator's role
  char description[kOptDescLen];      // 48
  int32_t enabled;                    // 128: nonzero may log in
  uint8_t reserved[28];               // 132: 0
};
static_assert(sizeof(OptRecord) == kOptRecordSize);
static_assert(offsetof(OptRecord, digest) == 16 && offsetof(OptRecord, role) == 32);
static_assert(offsetof(OptRecord, description) == 48 && offsetof(OptRecord, enabled) == 128);
static_assert(offsetof(OptRecord, reserved) == 132);

struct ActRecord {
  char name[kOptNameLen];             // 0: role name
  char description[kOptDescLen];      // 16
  uint32_t rights;                    // 96: Rights mask
  uint8_t reserved[28];               // 100: 0
};
static_assert(sizeof(ActRecord) == kActRecordSize);
static_assert(offsetof(ActRecord, description) == 16 && offsetof(ActRecord, rights) == 96);
static_assert(offsetof(ActRecord, reserved) == 100);
