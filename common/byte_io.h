// Reading and writing fixed-width fields of on-disk and on-wire records.
// Every record is little-endian, as the host is (checked where records are
// defined); a copy keeps the access free of alignment and aliasing rules.
#pragma once

#include <cstring>

template <class T>
inline T LoadRaw(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

template <class T>
inline void StoreRaw(void* p, T v) {
  std::memcpy(p, &v, sizeof(v));
}
