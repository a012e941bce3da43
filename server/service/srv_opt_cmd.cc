// The login check and the group-48 commands over the operator table.
#include <cstring>

#include "common/frame_header.h"
#include "common/login_frame.h"
#include "common/request_records.h"
#include "server/service/srv_main.h"
#include "server/service/srv_opt.h"

namespace {

constexpr uint32_t kHdr = kFrameHeaderSize;
constexpr uint32_t kLoginUserAt = offsetof(LoginFrame, user);
constexpr uint32_t kLoginDigestAt = offsetof(LoginFrame, digest);

// The command table holds the one length rule of every command.
bool LengthOk(uint8_t sub, uint32_t len) {
  const CmdEntry* e = FindCmd(GRP_OPT, sub);
  return e != nullptr && CmdLengthOk(e->length, len);
}

// A name field of the request, read within the field and the frame only
// and always terminated behind what was read, so a name sent without its
// NUL keeps every character (and a 16-character one matches nothing).
void FieldName(const uint8_t* frame, uint32_t len, uint32_t off, char out[kOptNameLen + 1]) {
  CmdCopyName(frame, len, off, kOptNameLen, out, kOptNameLen + 1);
}

}  // namespace

ResultCode CheckLogin(CSrv_Opt& opt, const uint8_t* frame, uint32_t len, char user_out[kOptNameLen],
                      char role_out[kOptNameLen]) {
  if (user_out != nullptr) user_out[0] = '\0';
  if (role_out != nullptr) role_out[0] = '\0';
  if (frame == nullptr || len < kLoginDigestAt + kOptDigestLen) return RC_BAD_FRAME;
  char user[kOptNameLen];
  memcpy(user, frame + kLoginUserAt, kOptNameLen);
  user[kOptNameLen - 1] = '\0';
  if (user_out != nullptr) memcpy(user_out, user, kOptNameLen);
  char role[kOptNameLen] = {0};
  const ResultCode rc = opt.Login(user, frame + kLoginDigestAt, role);
  if (rc == RC_OK && role_out != nullptr) memcpy(role_out, role, kOptNameLen);
  return rc;
}

// ---- pure forms ----------------------------------------------------------------------

uint8_t OptCmdAddAct(CSrv_Opt& opt, const uint8_t* frame, uint32_t len) {
  if (frame == nullptr || !LengthOk(CMD_OPTADDACT, len)) return RC_BAD_FRAME;
  ActRecord act = LoadRequest<ActRecord>(frame);
  // Forced before the lookup: an unterminated name would otherwise be a
  // different key from the stored (terminated) one and add a duplicate.
  act.name[kOptNameLen - 1] = '\0';
  act.description[kOptDescLen - 1] = '\0';
  return opt.AddAct(act.name, act.description, act.rights);
}

uint8_t OptCmdDelAct(CSrv_Opt& opt, const uint8_t* frame, uint32_t len) {
  if (frame == nullptr || !LengthOk(CMD_OPTDELACT, len)) return RC_BAD_FRAME;
  char name[kOptNameLen + 1];
  FieldName(frame, len, kHdr, name);
  return opt.DelAct(name);
}

uint8_t OptCmdAddOpt(CSrv_Opt& opt, const uint8_t* frame, uint32_t len) {
  if (frame == nullptr || !LengthOk(CMD_OPTADDOPT, len)) return RC_BAD_FRAME;
  OptRecord op = LoadRequest<OptRecord>(frame);
  op.name[kOptNameLen - 1] = '\0';
  op.role[kOptNameLen - 1] = '\0';
  op.description[kOptDescLen - 1] = '\0';
  return opt.AddOpt(op.name, op.description, op.role, op.enabled, op.digest);
}

uint8_t OptCmdDelOpt(CSrv_Opt& opt, const uint8_t* frame, uint32_t len) {
  if (frame == nullptr || !LengthOk(CMD_OPTDELOPT, len)) return RC_BAD_FRAME;
  char name[kOptNameLen + 1];
  FieldName(frame, len, kHdr, name);
  return opt.DelOpt(name);
}

uint8_t OptCmdModPass(CSrv_Opt& opt, const uint8_t* frame, uint32_t len) {
  if (frame == nullptr || !LengthOk(CMD_OPTMODPASS, len)) return RC_BAD_FRAME;
  ModPassRequest q = LoadRequest<ModPassRequest>(frame);
  q.user[kOptNameLen - 1] = '\0';
  return opt.ModPass(q.user, q.oldDigest, q.newDigest);
}

uint8_t OptCmdGetActors(CSrv_Opt& opt, const uint8_t* frame, uint32_t len, ReplyBuilder& payload) {
  payload.Clear();
  if (frame == nullptr || !LengthOk(CMD_OPTGETACTORS, len)) return RC_BAD_FRAME;
  opt.GetActors(payload);
  return RC_OK;
}

uint8_t OptCmdGetOperators(CSrv_Opt& opt, const uint8_t* frame, uint32_t len, ReplyBuilder& payload) {
  payload.Clear();
  if (frame == nullptr || !LengthOk(CMD_OPTGETOPERATORS, len)) return RC_BAD_FRAME;
  opt.GetOperators(payload);
  return RC_OK;
}

// ---- command-table handlers ------------------------------------------------------------

namespace {

using ChangeCmd = uint8_t (*)(CSrv_Opt&, const uint8_t*, uint32_t);
using ListCmd = uint8_t (*)(CSrv_Opt&, const uint8_t*, uint32_t, ReplyBuilder&);

void RunChange(ChangeCmd cmd, CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (ctx.srv == nullptr) {
    CmdReply(ctx, reply, RC_FAIL);
    return;
  }
  const uint8_t status = cmd(ctx.srv->Opt(), frame, len);
  // A failed save leaves the table marked changed, so the next change
  // writes it again; the client's answer is that of the change itself.
  if (status != RC_BAD_FRAME) ctx.srv->SaveOptTable();
  CmdReply(ctx, reply, status);
}

void RunList(ListCmd cmd, CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (ctx.srv == nullptr) {
    CmdReply(ctx, reply, RC_FAIL);
    return;
  }
  ReplyBuilder local;
  ReplyBuilder& payload = ctx.scratch != nullptr ? ctx.scratch->payload : local;
  const uint8_t status = cmd(ctx.srv->Opt(), frame, len, payload);
  if (!CmdReply(ctx, reply, status, payload.Data(), payload.Size())) CmdReply(ctx, reply, RC_FAIL);
}

}  // namespace

void HandleOptAddAct(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  RunChange(OptCmdAddAct, ctx, frame, len, reply);
}
void HandleOptDelAct(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  RunChange(OptCmdDelAct, ctx, frame, len, reply);
}
void HandleOptAddOpt(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  RunChange(OptCmdAddOpt, ctx, frame, len, reply);
}
void HandleOptDelOpt(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  RunChange(OptCmdDelOpt, ctx, frame, len, reply);
}
void HandleOptModPass(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  RunChange(OptCmdModPass, ctx, frame, len, reply);
}
void HandleOptGetActors(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  RunList(OptCmdGetActors, ctx, frame, len, reply);
}
void HandleOptGetOperators(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  RunList(OptCmdGetOperators, ctx, frame, len, reply);
}
