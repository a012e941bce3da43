// LoginFrame: the first frame of every connection of the database protocol,
// built by the client library and checked by the server before any command.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/frame_header.h"

struct LoginFrame {
  uint8_t header[kFrameHeaderSize];  // 0: group GRP_LOGIN, sub CMD_LOGIN, length 56
  char user[16];                     // 16: NUL-padded; byte 15 is forced to NUL
  uint8_t digest[16];                // 32: Md5String of the password
  uint32_t check;                    // 48: kLoginCheckWord
  uint32_t reserved;                 // 52: the client sends kLoginCheckWord; not read
};
static_assert(sizeof(LoginFrame) == 56);
static_assert(offsetof(LoginFrame, user) == 16 && offsetof(LoginFrame, digest) == 32);
static_assert(offsetof(LoginFrame, check) == 48 && offsetof(LoginFrame, reserved) == 52);
inline constexpr uint32_t kLoginFrameSize = 56;
inline constexpr uint32_t kLoginCheckWord = 1024;
// Header and a uint32: the connections the server had registered.
inline constexpr uint32_t kLoginReplySize = 20;
