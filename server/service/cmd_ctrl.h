// Handler of CMD_CTRL (group GRP_CTRL): the control relay of ctrl_relay.h
// with the server's setting `ctrl_allow`.
#pragma once

#include <cstdint>

#include "server/service/cmd_table.h"
#include "server/service/ctrl_relay.h"

void CmdCtrl(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);

// The relay every CMD_CTRL of this process goes through: it bounds the
// relays waiting at once across all workers. Tests shorten its wait.
CCtrlRelay& ServerCtrlRelay();
