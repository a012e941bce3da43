// Handlers of the volume commands (group GRP_VOL: CMD_VOLLOAD, CMD_VOLDOWN,
// CMD_VOLGETTAB) and of the server information command CMD_GETSYSINFO
// (group GRP_OPT). The dispatcher has checked the right and the length rule.
#pragma once

#include <cstdint>

#include "server/service/cmd_table.h"

void CmdVolLoad(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdVolDown(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdVolGetTab(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdGetSysInfo(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
