// The reply of CMD_GETSYSINFO: four information words, then one
// ConnInfoEntry per client connection. Little-endian, byte-exact; shared by
// the server and the client library.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kSysInfoWords = 4;
inline constexpr size_t kSysInfoHeadSize = kSysInfoWords * 4;
// First information word: a fixed figure that every server reports.
inline constexpr uint32_t kSysInfoWord0 = 4000;
// Entries in one reply at most.
inline constexpr uint32_t kSysInfoMaxEntries = 1024;
inline constexpr size_t kConnInfoTextLen = 16;

struct ConnInfoEntry {
  uint32_t wid;                   // 0: connection id
  uint16_t port;                  // 4: peer port
  uint16_t zero;                  // 6
  char peer[kConnInfoTextLen];    // 8: dotted IPv4 text
  char user[kConnInfoTextLen];    // 24: operator name
  char role[kConnInfoTextLen];    // 40: role name
  uint8_t reserved[8];            // 56
};
static_assert(sizeof(ConnInfoEntry) == 64);
static_assert(offsetof(ConnInfoEntry, port) == 4 && offsetof(ConnInfoEntry, zero) == 6);
static_assert(offsetof(ConnInfoEntry, peer) == 8 && offsetof(ConnInfoEntry, user) == 24);
static_assert(offsetof(ConnInfoEntry, role) == 40 && offsetof(ConnInfoEntry, reserved) == 56);
