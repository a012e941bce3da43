// Switches of the test driver testdrv.so (built from test_driver.cc into the
// drivers folder beside the real drivers), and its configuration blob
// written by hand, so host tests can make devices that fail in chosen ways.
//
// What the driver does:
// - tags "<prefix>0" .. "<prefix>N-1", INT32, writable;
// - Open answers openResult (0 = success);
// - with threadFails, the run thread cannot be started (DC_Start gives 4);
// - the run thread sends every tag's value (a pass counter) every periodMs
//   milliseconds (0 = no values), in batches of at most 2000;
// - DC_Config answers *changed = -1 when configChanged is set;
// - DC_Control: 99 for an unknown tag, 112 for a type outside 1..7, else the
//   value is taken, reported at once, and 0 returned;
// - log lines through DcLogProc: "open", "close", "run begin", "run end".
//
// Variants with exports left out: testdrv_noinfo.so (no DC_GetDrvInfo) and
// testdrv_noctl.so (no DC_Control, DC_Config).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testdrv {

inline constexpr int32_t kMagic = 0x56524454;  // "TDRV"
inline constexpr int32_t kMaxTags = 100000;
inline constexpr const char* kDrvName = "Test Driver for qelacq";

struct Switches {
  int32_t openResult = 0;
  int32_t threadFails = 0;
  int32_t tagCount = 4;
  int32_t periodMs = 0;
  int32_t configChanged = 0;
  std::string prefix = "tdv";  // below 255 bytes
};

// Blob: magic, openResult, threadFails, tagCount, periodMs, configChanged
// (int32 each, little-endian), prefix (one length byte, then the bytes).
inline std::vector<uint8_t> MakeBlob(const Switches& s) {
  std::vector<uint8_t> out;
  auto put32 = [&out](int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
  };
  put32(kMagic);
  put32(s.openResult);
  put32(s.threadFails);
  put32(s.tagCount);
  put32(s.periodMs);
  put32(s.configChanged);
  const size_t n = s.prefix.size() < 255 ? s.prefix.size() : 254;
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), s.prefix.begin(), s.prefix.begin() + static_cast<long>(n));
  return out;
}

}  // namespace testdrv
