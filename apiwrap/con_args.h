// Database connection arguments of a graphics project: up to eight entries,
// of which the hosts connect with entry 0. The project file stores the count
// and the 64-byte entries; the password field is protected there
// (common/con_pass.h) and held as clear text in memory, so the file's
// reader reveals it on loading and its writer protects it on saving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma pack(push, 1)
struct DbConArg {
  char address[16];   // 0: dotted IPv4 text
  char user[16];      // 16
  char password[16];  // 32
  int32_t port;       // 48: only the low 16 bits are used
  uint8_t reserved[12];  // 52: zero
};
#pragma pack(pop)

static_assert(sizeof(DbConArg) == 64);
static_assert(offsetof(DbConArg, user) == 16 && offsetof(DbConArg, password) == 32);
static_assert(offsetof(DbConArg, port) == 48 && offsetof(DbConArg, reserved) == 52);

inline constexpr int kDbConArgMax = 8;

struct CDbConArgs {
  uint32_t count = 0;  // valid entries; only entry 0 is connected with
  DbConArg entries[kDbConArgMax] = {};
  uint32_t reserved = 0;  // stays 0

  // Copies the entries and the count and zeroes the reserved word.
  void Assign(const CDbConArgs& other) {
    memcpy(entries, other.entries, sizeof(entries));
    count = other.count;
    reserved = 0;
  }
};

static_assert(sizeof(CDbConArgs::entries) == 512);
static_assert(offsetof(CDbConArgs, entries) == 4 && offsetof(CDbConArgs, reserved) == 516);
static_assert(sizeof(CDbConArgs) == 520);
