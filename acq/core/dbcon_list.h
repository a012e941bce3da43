// DbConList: the server connections of the acquisition program in
// system/dbscon.cfg (u32 magic 0xDF1279AC, u32 count, 56-byte entries; only
// the first 8 are read). Passwords are held in clear in memory only; the
// file holds them in the protected form of common/con_pass.h.
#pragma once

#include <cstdint>
#include <string>

#include "common/db_con_entry.h"

namespace acq {

using ::DbConEntry;

inline constexpr uint32_t kDbConMagic = 0xDF1279AC;
inline constexpr int kDbConMax = 8;

class DbConList {
 public:
  DbConEntry entries[kDbConMax] = {};
  int count = 0;
  std::string path;
  // Entries read with a clear-text password (re-written protected on save).
  int clear_passwords = 0;

  // 1 read; 0 when the file cannot be opened or has another magic (the
  // list is left as it was).
  int Load();
  // 1 written; 0 when a password cannot be protected or the file cannot be
  // written (the old file stays).
  int Save(std::string* error = nullptr);
};

// The label that ties a protected password to its entry.
std::string DbConPassLabel(const DbConEntry& e);

}  // namespace acq
