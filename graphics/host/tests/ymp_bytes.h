// The pieces of a hand-made project file (.ymp): little-endian words,
// length-prefixed strings, raw records, and the tag rows and connection
// entries that go into them. Shared by the project file tests and the
// seeds of the project file fuzz target.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "apiwrap/con_args.h"
#include "graphics/protocol/hmi_request.h"

namespace ymp_bytes {

inline void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void PutStr(std::vector<uint8_t>& b, const std::string& s) {
  b.push_back(static_cast<uint8_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

template <class T>
void PutRaw(std::vector<uint8_t>& b, const T& rec) {
  const auto* p = reinterpret_cast<const uint8_t*>(&rec);
  b.insert(b.end(), p, p + sizeof(T));
}

// A zeroed row with its name, value type, initial value text and system flag.
inline t_localtag Row(const char* name, uint8_t type, const char* init, uint8_t system = 0) {
  t_localtag r;
  memset(&r, 0, sizeof(r));
  strncpy(r.name, name, sizeof(r.name) - 1);
  strncpy(r.initValue, init, sizeof(r.initValue) - 1);
  r.valueType = type;
  r.system = system;
  return r;
}

// A zeroed entry; a 16-byte password is kept without its NUL.
inline DbConArg Entry(const char* address, const char* user, const char* password, int32_t port) {
  DbConArg e;
  memset(&e, 0, sizeof(e));
  strncpy(e.address, address, sizeof(e.address) - 1);
  strncpy(e.user, user, sizeof(e.user) - 1);
  memcpy(e.password, password, std::min(strlen(password), sizeof(e.password)));
  e.port = port;
  return e;
}

}  // namespace ymp_bytes
