// The connection list library's 56-byte entry and the conversions between
// it and the project's 64-byte DbConArg: address, user and password at the
// same offsets, the port as 16 bits at byte 48, then zeros. Lists that
// cross to that library are converted entry by entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "apiwrap/con_args.h"

#pragma pack(push, 1)
struct DbConEntry {
  char address[16];   // 0: dotted IPv4 text, NUL-terminated
  char user[16];      // 16
  char password[16];  // 32
  uint16_t port;      // 48
  uint8_t zero[6];    // 50
};
#pragma pack(pop)
static_assert(sizeof(DbConEntry) == 56);
static_assert(offsetof(DbConEntry, password) == 32 && offsetof(DbConEntry, port) == 48);

// Texts are cut to 15 bytes and NUL-padded; the port keeps its low 16 bits.
DbConEntry ToDbConEntry(const DbConArg& arg);
DbConArg ToDbConArg(const DbConEntry& entry);
// The first min(count, 8) entries into out[0..]; their number.
int DbConArgsToEntries(const CDbConArgs& args, DbConEntry* out, int max);
// At most the first 8 of `count` entries (none for count <= 0 or null).
CDbConArgs DbConArgsFromEntries(const DbConEntry* entries, int count);
