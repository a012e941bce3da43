// DbConEntry: one database server connection as the connection-list dialog
// library exchanges it and as system/dbscon.cfg stores it. 56 bytes,
// little-endian, packed with a 56-byte stride; texts NUL-terminated (at
// most 15 characters), the rest zero.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct DbConEntry {
  char address[16];   // 0: dotted IPv4 text
  char account[16];   // 16: operator name
  char password[16];  // 32
  uint16_t port;      // 48
  uint8_t zero[6];    // 50
};
#pragma pack(pop)
static_assert(sizeof(DbConEntry) == 56);
static_assert(offsetof(DbConEntry, account) == 16 && offsetof(DbConEntry, password) == 32);
static_assert(offsetof(DbConEntry, port) == 48 && offsetof(DbConEntry, zero) == 50);
