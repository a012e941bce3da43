// VolumeEntry: one data volume of the catalogue, as stored in a catalogue
// slot of the main volume and sent by the volume list command; VolState, the
// state it carries. Little-endian, 32 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum VolState : uint32_t {
  VS_ONLINE = 0,   // created, opened or loaded by command
  VS_OFFLINE = 1,  // unloaded by command: never opened until loaded again
  VS_DELETED = 2,  // never set by the server
  VS_NOTPRJ = 3,   // never set by the server
  VS_ERRTIME = 4,  // never set by the server
  VS_ERRVOL = 5,   // opening the volume failed
};

// "ONLINE", "OFFLINE", ...; nullptr for a value outside 0..5.
inline const char* VolStateName(uint32_t state) {
  static const char* const kNames[] = {"ONLINE", "OFFLINE", "DELETED", "NOTPRJ", "ERRTIME", "ERRVOL"};
  return state < 6 ? kNames[state] : nullptr;
}

inline constexpr size_t kVolFileNameLen = 24;

struct VolumeEntry {
  uint32_t volume;                  // 0: month number YYYYMM, the catalogue key
  uint32_t state;                   // 4: VolState
  char file_name[kVolFileNameLen];  // 8: "qe%d.vol", NUL-padded
};
static_assert(sizeof(VolumeEntry) == 32);
static_assert(offsetof(VolumeEntry, state) == 4 && offsetof(VolumeEntry, file_name) == 8);

// The file name bounded to its field: a name read from disk may fill all 24
// bytes without a NUL.
inline std::string VolumeFileName(const VolumeEntry& e) {
  size_t n = 0;
  while (n < kVolFileNameLen && e.file_name[n] != '\0') ++n;
  return std::string(e.file_name, n);
}
