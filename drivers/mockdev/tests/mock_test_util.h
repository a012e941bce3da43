// Helpers of the mockdev tests: a simulated tag in one call, and a blob of
// three tags written out by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "drivers/mockdev/mock_tag.h"

namespace mockdev {

inline CTagItem MakeTag(const std::string& name, int type, int mode, const std::string& base, float amplitude,
                        const std::string& description = "", const std::string& unit = "") {
  CTagItem t;
  t.name = name;
  t.description = description;
  t.unit = unit;
  t.type = type;
  t.mode = mode;
  t.base = base;
  t.amplitude = amplitude;
  return t;
}

inline void Put(std::vector<uint8_t>& b, std::initializer_list<int> bytes) {
  for (int x : bytes) b.push_back(static_cast<uint8_t>(x));
}
inline void PutText(std::vector<uint8_t>& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// Three tags, written out from the blob's field table:
//   magic 71022801, count 3, then per tag name, description, unit, type,
//   mode, base, amplitude.
inline std::vector<uint8_t> GoldenBlob() {
  std::vector<uint8_t> b;
  Put(b, {0xD1, 0xB8, 0x3B, 0x04, 0x03, 0x00, 0x00, 0x00});
  // "a1", a 300-byte description (0xFF + u16 length), "kW", INT32, line,
  // "100", 20.0
  Put(b, {0x02, 'a', '1', 0xFF, 0x2C, 0x01});
  PutText(b, std::string(300, 'd'));
  Put(b, {0x02, 'k', 'W', 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  Put(b, {0x03, '1', '0', '0', 0x00, 0x00, 0xA0, 0x41});
  // "b2", "", "", FLOAT64, sin, "2.5", 50.0
  Put(b, {0x02, 'b', '2', 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
  Put(b, {0x03, '2', '.', '5', 0x00, 0x00, 0x48, 0x42});
  // GBK "温度", "x", "", type 0, mode -1, "", 12.5
  Put(b, {0x04, 0xCE, 0xC2, 0xB6, 0xC8, 0x01, 'x', 0x00, 0x00, 0x00, 0x00, 0x00});
  Put(b, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x48, 0x41});
  return b;
}
// Where each tag of the golden blob ends.
inline constexpr size_t kGoldenTagEnds[] = {333, 354, 375};

}  // namespace mockdev
