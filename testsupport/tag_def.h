// A tag definition for tests that define tags on a real daemon: the name,
// the value type, archived, every other field zero.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/tag_record.h"

namespace testsupport {

inline t_qeltag TagDef(const char* name, uint8_t type) {
  t_qeltag t;
  std::memset(&t, 0, sizeof(t));
  std::strncpy(t.name, name, sizeof(t.name) - 1);
  t.type = type;
  t.archive = 1;
  return t;
}

}  // namespace testsupport
