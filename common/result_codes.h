// ResultCode: the one-byte status of every server reply and the int result of
// every client-library call, with the texts of the client programs' message
// table (GBK in the Windows programs; kept here as UTF-8 source text).
#pragma once

#include <cstdint>

enum ResultCode : uint8_t {
  RC_OK = 0,
  RC_FAIL = 1,
  RC_EXPR = 16,
  RC_EXPR_VAR = 17,
  RC_EXPR_TAGS = 18,
  RC_NOT_CONNECTED = 31,
  RC_NO_ROLE = 32,
  RC_NO_USER = 33,
  RC_BAD_PASSWORD = 34,
  RC_NO_RIGHT = 35,
  RC_DUP_USER = 36,
  RC_DUP_ROLE = 37,
  RC_ROLE_IN_USE = 38,
  RC_NOT_LOGGED_IN = 39,
  RC_USER_FROZEN = 40,
  RC_USERS_FULL = 41,
  RC_ROLES_FULL = 42,
  RC_NO_TAG = 48,
  RC_NOT_ARCHIVED = 50,
  RC_BAD_TIME = 64,
  RC_BAD_TYPE = 65,
  RC_BAD_QUALITY = 66,
  RC_NO_DATA = 67,
  RC_FAILED = 81,
  RC_VOL_FOREIGN = 82,
  RC_NOT_VOL = 83,
  RC_VOL_IO = 84,
  RC_CTRL_ARGS = 97,
  RC_CTRL_NO_DEVICE = 98,
  RC_CTRL_NO_TAG = 99,
  RC_CTRL_READONLY = 100,
  RC_CTRL_TIMEOUT = 101,
  RC_CTRL_COMM = 102,
  RC_CTRL_DRIVER = 103,
  RC_BAD_RST = 129,
  RC_RST_FULL = 130,
  RC_RST_ARGS = 131,
  RC_BAD_LOGIN_FRAME = 253,
  RC_BAD_FRAME = 254,
  RC_NO_COMMAND = 255,
};

// Rights bits of a role.
enum Rights : uint32_t {
  RIGHT_READ = 1,
  RIGHT_WRITE = 2,
  RIGHT_TAGCFG = 4,
  RIGHT_ADMIN = 8,
  RIGHT_CTRL = 16,
};

// The message text of a code, or nullptr when the table has none.
const char* ResultText(int code);
