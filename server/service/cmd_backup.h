// Handlers of the SOE commands (CMD_SOEWRITE, CMD_SOEBAKWRITE, CMD_SOEGETNEXT)
// and of the backup transfer commands that move raw history between servers
// (CMD_GETHISBASEYBVAL, CMD_WRITEHISBASEYBVALS, CMD_VARBAKREAD,
// CMD_VARBAKWRITE), all in group GRP_DATA. The dispatcher has checked the
// right and the length rule.
#pragma once

#include <cstdint>

#include "server/service/cmd_table.h"

void CmdSoeWrite(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdSoeBakWrite(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdSoeGetNext(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);

void CmdGetHisBaseYbVal(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdWriteHisBaseYbVals(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdVarBakRead(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdVarBakWrite(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
