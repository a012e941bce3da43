// Command groups and sub-commands of the database protocol, the one table
// that the server's dispatcher and the client library both name commands by.
#pragma once

#include <cstdint>

// Command groups; a reply carries the group plus kFrameReplyGroupOffset.
inline constexpr uint8_t GRP_LOGIN = 8;
// Groups are written in decimal and sub-commands in hexadecimal, which hides equal bytes: GRP_CTRL
// is 80, that is 0x50, the same value as CMD_CTRL. A byte has a meaning only by its place as group
// or sub-command.
inline constexpr uint8_t GRP_TAG = 16;
inline constexpr uint8_t GRP_DATA = 32;
inline constexpr uint8_t GRP_OPT = 48;
inline constexpr uint8_t GRP_VOL = 65;
inline constexpr uint8_t GRP_CTRL = 80;
inline constexpr uint8_t GRP_HEART = 85;

// Sub-commands (unique within their group only).
inline constexpr uint8_t CMD_LOGIN = 0x57;  // GRP_LOGIN
// The group named after a value holds for the lines below it too, up to the next group named.
inline constexpr uint8_t CMD_TAGQUERY = 0x81;  // GRP_TAG
inline constexpr uint8_t CMD_TAGINPORT = 0x82;
inline constexpr uint8_t CMD_TAGGETATTR = 0x83;
inline constexpr uint8_t CMD_TAGDEL = 0x84;
inline constexpr uint8_t CMD_WRITEREAL = 0x91;  // GRP_DATA
inline constexpr uint8_t CMD_READREAL = 0x92;
inline constexpr uint8_t CMD_READHIS = 0x93;
inline constexpr uint8_t CMD_READHIS_EX = 0x94;
inline constexpr uint8_t CMD_WRITEREALVAR = 0x95;
inline constexpr uint8_t CMD_WRITEHISVAR = 0x96;
inline constexpr uint8_t CMD_WRITEHIS = 0x97;
inline constexpr uint8_t CMD_READHISVAR = 0x98;
inline constexpr uint8_t CMD_GETHISSUM = 0x99;
inline constexpr uint8_t CMD_GETHISSUM_EX = 0x9A;
inline constexpr uint8_t CMD_READREALVAR = 0x9B;
inline constexpr uint8_t CMD_QUERYHISEXP = 0x9C;
inline constexpr uint8_t CMD_COUNTHISEXP = 0x9D;
// The data group skips from 0x9D to 0xA5; the values between are not assigned in this table.
inline constexpr uint8_t CMD_COUNTKSTACT = 0xA5;
inline constexpr uint8_t CMD_GETHISSUMEXP = 0xA6;
inline constexpr uint8_t CMD_WRITEHISBASEYBVALS = 0xA7;
inline constexpr uint8_t CMD_GETHISBASEYBVAL = 0xA8;
inline constexpr uint8_t CMD_READORIGHIS = 0xA9;
inline constexpr uint8_t CMD_SOEWRITE = 0xAA;
inline constexpr uint8_t CMD_SOEGETNEXT = 0xAB;
inline constexpr uint8_t CMD_READREALVARS = 0xAC;
inline constexpr uint8_t CMD_VARBAKREAD = 0xAD;
inline constexpr uint8_t CMD_VARBAKWRITE = 0xAE;
inline constexpr uint8_t CMD_SOEBAKWRITE = 0xAF;
// Numbering starts lower again here, which is allowed because the group is matched along with the
// sub-command.
inline constexpr uint8_t CMD_OPTADDACT = 0x51;  // GRP_OPT
inline constexpr uint8_t CMD_OPTDELACT = 0x52;
inline constexpr uint8_t CMD_OPTADDOPT = 0x53;
inline constexpr uint8_t CMD_OPTDELOPT = 0x54;
inline constexpr uint8_t CMD_OPTMODPASS = 0x55;
inline constexpr uint8_t CMD_OPTGETACTORS = 0x56;
// This is the same byte as CMD_LOGIN, 0x57, so a dispatcher that switched on the sub-command alone
// would confuse the two.
inline constexpr uint8_t CMD_OPTGETOPERATORS = 0x57;
inline constexpr uint8_t CMD_GETSYSINFO = 0x58;
inline constexpr uint8_t CMD_VOLLOAD = 0x42;  // GRP_VOL
inline constexpr uint8_t CMD_VOLDOWN = 0x43;
inline constexpr uint8_t CMD_VOLGETTAB = 0x44;
inline constexpr uint8_t CMD_CTRL = 0x50;  // GRP_CTRL
inline constexpr uint8_t CMD_HEART = 0x31;  // GRP_HEART
