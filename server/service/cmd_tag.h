// Handlers of the tag commands (group GRP_TAG): paged search of definitions,
// adding or changing one tag, reading one tag's definition, deleting a tag.
// Signatures as the command table wants them (server/service/cmd_table.h).
#pragma once

#include <cstdint>

#include "common/tag_record.h"
#include "server/service/cmd_table.h"

// Request payload offsets and sizes (from the end of the 16-byte header).
inline constexpr uint32_t kTagQueryCursorOff = 0;      // two uint32: bucket, position
inline constexpr uint32_t kTagQueryNameOff = 8;        // char[80] name pattern
inline constexpr uint32_t kTagQueryDescOff = 88;       // char[80] description pattern
inline constexpr uint32_t kTagQueryTypeOff = 168;      // int8, -1 any
inline constexpr uint32_t kTagQueryKindOff = 169;      // int8, -1 any
inline constexpr uint32_t kTagQueryPayload = 170;
inline constexpr uint32_t kTagPatternLen = 80;
inline constexpr uint32_t kTagInportMaskOff = 0;       // uint32 TagModifyMask
inline constexpr uint32_t kTagInportRecordOff = 4;     // t_qeltag
inline constexpr uint32_t kTagInportPayload = 260;
inline constexpr uint32_t kTagGetAttrPayload = 256;    // t_qeltag, only its name read
static_assert(kTagQueryKindOff + 1 == kTagQueryPayload);
static_assert(kTagInportRecordOff + sizeof(t_qeltag) == kTagInportPayload);
static_assert(sizeof(t_qeltag) == kTagGetAttrPayload);

void CmdTagQuery(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdTagInport(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdTagGetAttr(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdTagDel(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
