// Handlers of the tag commands (group GRP_TAG): paged search of definitions,
// adding or changing one tag, reading one tag's definition, deleting a tag.
// Signatures as the command table wants them (server/service/cmd_table.h).
#pragma once

#include <cstdint>

#include "common/request_records.h"
#include "common/tag_record.h"
#include "server/service/cmd_table.h"

// The request records of these commands (TagQueryRequest, TagInportRequest,
// a t_qeltag whose name is read) are in common/request_records.h.

void CmdTagQuery(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdTagInport(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdTagGetAttr(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdTagDel(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
