// The answer by which the client library proves to the hosts' client wrapper
// that it is the system's own library: MD5 of a 16-byte challenge, each byte
// combined with a fixed mask byte. The library answers with it and the
// wrapper computes the same to check the answer, so both take it from here.
#pragma once

#include <cstdint>

#include "common/digest.h"

inline constexpr uint8_t kLibAuthMask[16] = {0x5C, 0x13, 0xA7, 0x6E, 0xF2, 0x38, 0x81, 0xD4,
                                             0x0B, 0x9F, 0x64, 0xC9, 0x27, 0xBA, 0x4D, 0xE0};

// Replaces the 16 challenge bytes with the answer, in place.
inline void LibAuthAnswer(uint8_t buffer[16]) {
  uint8_t digest[16];
  Md5Buffer(buffer, 16, digest);
  for (int i = 0; i < 16; ++i) buffer[i] = static_cast<uint8_t>(digest[i] ^ kLibAuthMask[i]);
}
