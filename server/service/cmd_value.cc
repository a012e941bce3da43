// Current values in both directions and client-written history samples.
// Locks are taken one at a time, never nested: the tag name index first,
// then the value table, then the volume-set lock inside the history store's operation.
#include <chrono>
#include <cstring>

#include "common/base_util.h"
#include "common/request_records.h"
#include "common/tag_record.h"
#include "server/service/cmd_value.h"
#include "server/service/his_codes.h"
#include "server/service/his_place_check.h"
#include "server/service/srv_main.h"

namespace {

constexpr uint32_t kNameRecSize = sizeof(CNameBaseVal);
// CMD_WRITEHIS handles this many records of a request; the rest get no
// status byte (the client library splits larger batches).
constexpr uint32_t kWriteHisMax = CmdScratch::kHisItems;
// How often CMD_WRITEHIS looks again for room in the history queue (how
// long it waits is the server's HisPushWaitMs).
constexpr int kHisPushRetryMs = 20;

bool NumericType(uint8_t type) { return type >= VT_DIGITAL && type <= VT_FLOAT64; }

uint32_t RecordCount(uint32_t len, uint32_t size) { return len < kFrameHeaderSize ? 0 : (len - kFrameHeaderSize) / size; }

// The dispatcher has checked the length rule already; this keeps every
// read below inside the frame even if a handler is reached another way.
bool Refused(CmdContext& ctx, ReplyBuilder& reply, bool ok) {
  if (ok) return false;
  CmdReply(ctx, reply, RC_BAD_FRAME);
  return true;
}

bool WholeRecords(uint32_t len, uint32_t size) {
  return len >= kFrameHeaderSize && (len - kFrameHeaderSize) % size == 0;
}

}  // namespace

void CmdWriteReal(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, WholeRecords(len, kNameRecSize))) return;
  const uint32_t n = RecordCount(len, kNameRecSize);
  if (n == 0) {
    CmdReply(ctx, reply, RC_OK);
    return;
  }
  ReplyBuilder& out = ctx.scratch->payload;
  out.Clear();
  uint8_t* status = out.Extend(n);
  if (status == nullptr) {
    CmdReply(ctx, reply, RC_FAIL);
    return;
  }
  // One request time for the whole batch; the records go to the server in
  // runs, copied out of the frame into aligned records.
  const QelTime now = NowTenths();
  HisPlaceCheck placeable(ctx.srv->VolSet());
  CNameBaseVal* recs = ctx.scratch->nameVals.data();
  const uint32_t run = static_cast<uint32_t>(ctx.scratch->nameVals.size());
  for (uint32_t c = 0; c < n; c += run) {
    const uint32_t m = n - c < run ? n - c : run;
    std::memcpy(recs, frame + kFrameHeaderSize + static_cast<size_t>(c) * kNameRecSize, m * kNameRecSize);
    for (uint32_t k = 0; k < m; ++k) {
      CNameBaseVal& rec = recs[k];
      rec.name[kTagNameLen - 1] = '\0';
      status[c + k] = !placeable(rec.val.time) ? RC_BAD_TIME : !NumericType(rec.val.type) ? RC_BAD_TYPE : RC_OK;
    }
    ctx.srv->WriteReals(recs, static_cast<int>(m), status + c, now);
  }
  CmdReply(ctx, reply, RC_OK, out.Data(), n);
}

namespace {

// A batch read: the records come back in the reply, filled in place by the
// server object's reader for that record type.
template <class Rec, void (CSrv_Main::*Read)(Rec*, int)>
void BatchRead(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, WholeRecords(len, sizeof(Rec)))) return;
  const uint32_t n = RecordCount(len, sizeof(Rec));
  if (n == 0) {
    CmdReply(ctx, reply, RC_OK);
    return;
  }
  ReplyBuilder& out = ctx.scratch->payload;
  out.Clear();
  if (!out.Append(frame + kFrameHeaderSize, n * sizeof(Rec))) {
    CmdReply(ctx, reply, RC_FAIL);
    return;
  }
  (ctx.srv->*Read)(reinterpret_cast<Rec*>(out.MutableData()), static_cast<int>(n));
  if (!CmdReply(ctx, reply, RC_OK, out.Data(), out.Size())) CmdReply(ctx, reply, RC_FAIL);
}

}  // namespace

void CmdReadReal(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  BatchRead<CNameBaseVal, &CSrv_Main::ReadReal>(ctx, frame, len, reply);
}

void CmdReadRealVars(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  BatchRead<CNameVarVal, &CSrv_Main::ReadRealVars>(ctx, frame, len, reply);
}

void CmdWriteRealVar(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len == RequestFrameLen<CNameVarVal>())) return;
  CNameVarVal rec = LoadRequest<CNameVarVal>(frame);
  rec.name[kTagNameLen - 1] = '\0';
  uint32_t id = 0;
  uint8_t tag_type = 0;
  t_qeltag def;
  if (ctx.srv->TagIdx().GetAttr(rec.name, def)) {
    id = def.id;
    tag_type = def.type;
  }

  uint8_t status;
  if (rec.val.type != VT_STRING && rec.val.type != VT_BLOB) {
    status = RC_BAD_TYPE;
  } else if (!HisPlaceCheck(ctx.srv->VolSet())(rec.val.time)) {
    status = RC_BAD_TIME;
  } else if (rec.val.length > kVarDataMax) {
    status = RC_FAIL;
  } else {
    status = ctx.srv->RealTab().SetVar(id, rec.val);
    // Only a tag of the string/blob table gets here with 0 or 64, so its
    // type is 6 or 7 and names the chain the value belongs to.
    if (status == RC_OK) {
      status = ctx.srv->HisStore().AppendVarSample(id, tag_type, rec.val) == HisWrite::kStored ? RC_OK : RC_VOL_IO;
    } else if (status == RC_BAD_TIME) {
      // Not newer than the current value: it still belongs in the history.
      status = HisWriteCode(ctx.srv->HisStore().InsertVarSample(id, tag_type, rec.val));
    }
  }
  CmdReply(ctx, reply, status);
}

void CmdReadRealVar(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len >= RequestFrameLen<NameRequest>())) return;
  char name[kTagNameLen];
  CmdCopyName(frame, len, kFrameHeaderSize, kTagNameLen, name, sizeof(name));
  const uint32_t id = ctx.srv->TagIdx().FindId(name);
  CVarVal v;
  const uint8_t status = ctx.srv->RealTab().GetVar(id, v);
  if (status != RC_OK) {
    CmdReply(ctx, reply, status);
    return;
  }
  CmdReply(ctx, reply, RC_OK, &v, sizeof(v));
}

void CmdWriteHis(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, WholeRecords(len, kNameRecSize))) return;
  const uint32_t n = RecordCount(len, kNameRecSize);
  if (n == 0) {
    CmdReply(ctx, reply, RC_OK);
    return;
  }
  const uint32_t handled = n < kWriteHisMax ? n : kWriteHisMax;
  uint8_t status[kWriteHisMax];
  HisItem* items = ctx.scratch->hisItems.data();
  HisPlaceCheck placeable(ctx.srv->VolSet());
  int queued = 0;
  for (uint32_t i = 0; i < handled; ++i) {
    CNameBaseVal rec;
    std::memcpy(&rec, frame + kFrameHeaderSize + i * kNameRecSize, kNameRecSize);
    if (!placeable(rec.val.time)) {
      status[i] = RC_BAD_TIME;
      continue;
    }
    if (!NumericType(rec.val.type)) {
      status[i] = RC_BAD_TYPE;
      continue;
    }
    rec.name[kTagNameLen - 1] = '\0';
    t_qeltag def;
    if (!ctx.srv->TagIdx().GetAttr(rec.name, def)) {
      status[i] = RC_NO_TAG;
      continue;
    }
    if (def.archive == 0) {
      status[i] = RC_NOT_ARCHIVED;
      continue;
    }
    HisItem& it = items[queued++];
    std::memset(&it, 0, sizeof(it));
    it.val.time = rec.val.time;
    it.val.value = rec.val.value;
    it.val.type = rec.val.type;
    it.val.quality = rec.val.quality;
    it.tagId = def.id;
    status[i] = RC_OK;
  }
  if (queued == 0) {
    CmdReply(ctx, reply, RC_FAIL);
    return;
  }

  // The batch goes in whole or not at all. A queue whose consumer has ended
  // will never make room, and samples it cannot take must not be reported
  // as stored: the client gets status 1 and may send them again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ctx.srv->HisPushWaitMs());
  for (;;) {
    const CSrv_Main::HisPush r = ctx.srv->PushHisItems(items, queued);
    if (r == CSrv_Main::HisPush::kPushed) break;
    if (r == CSrv_Main::HisPush::kClosed || std::chrono::steady_clock::now() >= deadline) {
      CmdReply(ctx, reply, RC_FAIL);
      return;
    }
    SleepMs(kHisPushRetryMs);
  }
  CmdReply(ctx, reply, RC_OK, status, handled);
}
