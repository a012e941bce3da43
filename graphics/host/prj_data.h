// The project file of a graphics project (<project>/<project>.ymp) in
// memory: the local tag table (tags that live only in the host), the
// database connection arguments, and the local value maps the run-time
// hosts fill from the tag table (never stored).
//
// File layout, little-endian, nothing after it:
//   u32 magic 0xACBC7755, u32 version 0x00030000,
//   two archive strings (length prefix: one byte below 255; 0xFF + u16 below
//   65534; 0xFF 0xFFFF + u32 above; 0xFF 0xFFFE introduces UTF-16LE text,
//   read and turned into GBK, never written), GBK bytes without terminator,
//   u32 n, n x 256-byte t_localtag,
//   u32 m (at most 8), m x 64-byte DbConArg.
//
// Every byte of a file is untrusted: counts are checked against the bytes
// left before anything is allocated, every fixed text field must hold its
// NUL, and a file that does not load changes nothing (the tables are taken
// only whole).
//
// Passwords: in memory the password field of each connection entry holds
// the clear text; in the file it holds the protected form of
// common/con_pass.h under the label ("ymp", "password", salt) with salt =
// "<address>:<port>:<user>" of the same entry (port in decimal, low 16
// bits), the form the acquisition program's connection list uses too. A
// field whose byte 15 is 0 (older files) is read as clear text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "apiwrap/con_args.h"
#include "common/value_records.h"
#include "graphics/protocol/hmi_request.h"

inline constexpr uint32_t kPrjMagic = 0xACBC7755u;
inline constexpr uint32_t kPrjVersion = 0x00030000u;
// Largest project file LoadFile reads.
inline constexpr size_t kPrjFileMax = size_t{64} << 20;

// Load results.
inline constexpr int kPrjLoaded = 0;
inline constexpr int kPrjBadMagic = 1;
inline constexpr int kPrjBadVersion = 2;
inline constexpr int kPrjDamaged = 3;  // truncated, over 8 connections, a text without its NUL, unreadable file

// The local tag table, rows in file order.
class CLocalTagTab {
 public:
  int Count() const { return static_cast<int>(rows_.size()); }
  // Null for an index out of range.
  const t_localtag* Row(int index) const;
  void Add(const t_localtag& row);
  void Clear() { rows_.clear(); }
  // 0 with the 256-byte row copied to *out; 1 for index < 0, index >= Count()
  // or a null out.
  int GetDef(int index, t_localtag* out) const;

 private:
  std::vector<t_localtag> rows_;
};

// The host's local values by local tag name (exact, case-sensitive): one
// numeric CBaseVal or one string CVarVal per name. Only names the maps hold
// can be written or read; a stored record keeps its identity, so a value
// written is the value the next read gives.
class CLocalValMaps {
 public:
  CLocalValMaps();
  // 1 when the name exists (its record overwritten), else 0; 0 for null
  // arguments.
  int SetNumVal(const char* name, const CBaseVal* value);
  int SetVarVal(const char* name, const CVarVal* value);
  // 1 found and copied, else 0.
  int GetNumVal(const char* name, CBaseVal* out) const;
  int GetVarVal(const char* name, CVarVal* out) const;
  // Empties both maps, then one record per row in table order: types 6 and
  // 7 as a string (type 6, the initial text, at most 999 bytes), every other
  // type as a number parsed from the initial text like the C library's
  // decimal conversions in the C locale (3 float, 4 int64, 5 double, 1 and
  // 2 int32, others 0). Time stamps: now (local calendar time in tenths).
  // A later row of the same name replaces the earlier record.
  void Build(const CLocalTagTab& tags);
  void Clear();
  size_t NumCount() const { return num_.size(); }
  size_t VarCount() const { return var_.size(); }

 private:
  std::unordered_map<std::string, std::unique_ptr<CBaseVal>> num_;
  std::unordered_map<std::string, std::unique_ptr<CVarVal>> var_;
};

class CPrjData {
 public:
  uint32_t magic = kPrjMagic;
  uint32_t version = kPrjVersion;
  std::string reserved1, reserved2;  // GBK
  CLocalTagTab tags;
  CDbConArgs connections;  // passwords as clear text
  CLocalValMaps values;    // never stored

  // Replaces header, tags and connections by the file's (values untouched):
  // kPrjLoaded, or kPrjBadMagic / kPrjBadVersion / kPrjDamaged with nothing
  // changed. Byte 210 of each row is cleared; trailing bytes are ignored. A
  // protected password that cannot be revealed on this machine (no key) is
  // loaded empty and counted in UnrevealedPasswords().
  int Load(std::span<const uint8_t> bytes);
  // Load of a regular file of at most kPrjFileMax bytes; kPrjDamaged for
  // anything else and for a file that cannot be read.
  int LoadFile(const std::string& path);

  // The file's bytes, passwords protected; false with the reason for a
  // password of more than 15 bytes or a key that cannot be read or made.
  bool SaveBytes(std::vector<uint8_t>* out, std::string* error) const;
  // As SaveBytes; empty on failure.
  std::vector<uint8_t> Save() const;
  // Crash-safe write (common/file_io.h), mode 0600.
  bool SaveFile(const std::string& path, std::string* error) const;

  int UnrevealedPasswords() const { return unrevealed_; }
  // The con_pass label of an entry's password field.
  static std::string PasswordLabel(const DbConArg& entry);

 private:
  int unrevealed_ = 0;
};
