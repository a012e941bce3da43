// Handlers of the value and history commands of group GRP_DATA: current
// numeric and string/blob values, history samples written by clients,
// history queries, statistics, switch counts and expression-filtered queries.
// Each answers exactly one frame through CmdReply; the dispatcher has checked
// the right and the frame length rule before calling.
#pragma once

#include <cstdint>

#include "server/service/cmd_table.h"
#include "server/service/his_read_ahead.h"

// cmd_value.cc: current values and history writes.
void CmdWriteReal(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdReadReal(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdReadRealVars(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
// CMD_WRITEREALVAR and CMD_WRITEHISVAR run the same steps.
void CmdWriteRealVar(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdReadRealVar(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdWriteHis(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);

// cmd_his.cc: history reads, statistics and filtered queries.
void CmdReadHis(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
// Prepares, for the read-ahead, the reply of the raw page `key` asks for
// into `reply` (answered under key.reqId, not yet wrapped). True when it
// may stand in for that request's reply later (a full page read from the
// stored pages alone); *after is then the request for the page behind it.
bool CmdPrepareHisPage(CmdContext& ctx, const HisPageKey& key, ReplyBuilder& reply, HisPageKey* after);
void CmdQueryHisExp(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdReadHisEx(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdReadOrigHis(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdGetHisSum(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdGetHisSumEx(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdCountKstAct(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdGetHisSumExp(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdCountHisExp(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void CmdReadHisVar(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
