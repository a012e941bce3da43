// The client programs' message texts per ResultCode, in GBK as the programs
// show them: one table of 256 entries of 80 bytes, made once from the shared
// UTF-8 table and read by every wrapper.
#pragma once

#include <cstddef>
#include <cstdint>

namespace apiwrap {

inline constexpr int kErrTextCount = 256;
inline constexpr int kErrTextSize = 80;

// Empties dst (kErrTextSize bytes); for 0 <= code < 256 copies the entry
// (empty for codes without text) and returns 1, for any other code 0.
int CopyErrText(int code, char* dst);

// The names of the set rights bits (read, write, tag management, account
// management, device control), each followed by a comma, in GBK; cut to fit
// dst, always NUL-terminated when size > 0.
void RightsText(uint32_t rights, char* dst, size_t size);

}  // namespace apiwrap
