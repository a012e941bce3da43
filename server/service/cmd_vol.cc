#include "server/service/cmd_vol.h"

#include <cstring>

#include "common/request_records.h"
#include "common/sysinfo_records.h"
#include "common/volume_entry.h"
#include "server/service/srv_main.h"

namespace {

constexpr uint32_t kVolNumberFrameSize = RequestFrameLen<VolNumberRequest>();
// Catalogue entries one list reply carries at most.
constexpr int kVolTabLimit = 4096;

// The payload word of a load or unload: 0 done, 1 anything else.
uint32_t VolChangeWord(VolStateChange c) { return c == VolStateChange::kDone ? 0 : 1; }

// Answers a load or unload: the status is 0 whenever the length is right,
// the operation's own result travels in the payload word.
void VolChange(VolStateChange (CVolSet::*op)(uint32_t), CmdContext& ctx, const uint8_t* frame, uint32_t len,
               ReplyBuilder& reply) {
  if (frame == nullptr || len != kVolNumberFrameSize) {
    CmdReply(ctx, reply, RC_BAD_FRAME);
    return;
  }
  if (ctx.srv == nullptr) {
    CmdReply(ctx, reply, RC_FAIL);
    return;
  }
  const uint32_t number = LoadRequest<VolNumberRequest>(frame).number;
  uint8_t word[4];
  FrameStoreLe32(word, VolChangeWord((ctx.srv->VolSet().*op)(number)));
  CmdReply(ctx, reply, RC_OK, word, sizeof(word));
}

// At most n characters of a NUL-terminated (or full) field, zero-padded.
void CopyText(char* dst, const char* src, size_t n) {
  size_t k = 0;
  while (k + 1 < n && src[k] != '\0') ++k;
  memset(dst, 0, n);
  memcpy(dst, src, k);
}

}  // namespace

void CmdVolLoad(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  VolChange(&CVolSet::VolLoad, ctx, frame, len, reply);
}

void CmdVolDown(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  VolChange(&CVolSet::VolDown, ctx, frame, len, reply);
}

void CmdVolGetTab(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (frame == nullptr || len != kFrameHeaderSize) {
    CmdReply(ctx, reply, RC_BAD_FRAME);
    return;
  }
  if (ctx.srv == nullptr || ctx.scratch == nullptr) {
    CmdReply(ctx, reply, RC_FAIL);
    return;
  }
  ReplyBuilder& payload = ctx.scratch->payload;
  payload.Clear();
  auto* entries = reinterpret_cast<VolumeEntry*>(payload.Extend(kVolTabLimit * sizeof(VolumeEntry)));
  if (entries == nullptr) {
    CmdReply(ctx, reply, RC_FAIL);
    return;
  }
  int count = ctx.srv->VolSet().VolGetTab(entries, kVolTabLimit);
  if (count < 0) count = 0;
  if (count > kVolTabLimit) count = kVolTabLimit;
  payload.Truncate(static_cast<uint32_t>(count) * sizeof(VolumeEntry));
  CmdReply(ctx, reply, RC_OK, payload.Data(), payload.Size());
}

void CmdGetSysInfo(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (frame == nullptr || len != kFrameHeaderSize) {
    CmdReply(ctx, reply, RC_BAD_FRAME);
    return;
  }
  if (ctx.srv == nullptr || ctx.scratch == nullptr) {
    CmdReply(ctx, reply, RC_FAIL);
    return;
  }
  // The whole room is made before the table's lock is taken, so the walk
  // under it only copies.
  ReplyBuilder& payload = ctx.scratch->payload;
  payload.Clear();
  uint8_t* out = payload.Extend(static_cast<uint32_t>(kSysInfoHeadSize + kSysInfoMaxEntries * sizeof(ConnInfoEntry)));
  if (out == nullptr) {
    CmdReply(ctx, reply, RC_FAIL);
    return;
  }
  FrameStoreLe32(out, kSysInfoWord0);
  FrameStoreLe32(out + 4, CQelTcpSrv::kConnectionLimit);
  // The first reserved word counts the history samples taken in since the
  // start and not stored (saturating).
  const uint64_t lost = ctx.srv->SampleLoss().Total();
  FrameStoreLe32(out + 8, lost > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(lost));
  FrameStoreLe32(out + 12, 0);
  uint32_t n = 0;
  ctx.srv->Tcp().ForEachConnection([&](const CAsynConnect& c) {
    ConnInfoEntry e;
    memset(&e, 0, sizeof(e));
    e.wid = c.Wid();
    e.port = c.Port();
    CopyText(e.peer, c.Peer(), sizeof(e.peer));
    CopyText(e.user, c.User(), sizeof(e.user));
    CopyText(e.role, c.Role(), sizeof(e.role));
    memcpy(out + kSysInfoHeadSize + n * sizeof(ConnInfoEntry), &e, sizeof(e));
    return ++n < kSysInfoMaxEntries;
  });
  payload.Truncate(static_cast<uint32_t>(kSysInfoHeadSize + n * sizeof(ConnInfoEntry)));
  CmdReply(ctx, reply, RC_OK, payload.Data(), payload.Size());
}
