// Backup transfer commands: raw numeric samples and string/blob records read
// from one server and written into another by the backup and sync tools.
#include <cstring>
#include <memory>
#include <vector>

#include "common/base_util.h"
#include "common/request_records.h"
#include "common/tag_record.h"
#include "server/service/cmd_backup.h"
#include "server/service/his_codes.h"
#include "server/service/his_place_check.h"
#include "server/service/srv_main.h"

namespace {

// Every request here starts with a name field; the samples or items of the
// writes follow it.
constexpr uint32_t kNameOff = kFrameHeaderSize + offsetof(NameRequest, name);
constexpr uint32_t kRecordsOff = RequestFrameLen<NameRequest>();
constexpr int kBaseYbLimit = 1024;
constexpr int kVarBakLimit = 32;

bool Refused(CmdContext& ctx, ReplyBuilder& reply, bool ok) {
  if (ok) return false;
  CmdReply(ctx, reply, RC_BAD_FRAME);
  return true;
}

uint32_t NameId(CmdContext& ctx, const uint8_t* frame, uint32_t len) {
  char name[kTagNameLen];
  CmdCopyName(frame, len, kNameOff, kTagNameLen, name, sizeof(name));
  return ctx.srv->TagIdx().FindId(name);
}

QelTime TimeAt(const uint8_t* frame) { return LoadRequest<NameTimeRequest>(frame).time; }

// Places samples[0..n) (all of whose places are already in the pages) with
// the history store's backup writer; returns how many were placed before it
// could place no more.
int PlaceInPages(CHisStore& hs, uint32_t id, int type, const CBaseVal* samples, int n) {
  int done = 0;
  while (done < n) {
    int count = 0;
    if (!hs.WriteHisBaseYbVals(id, type, samples + done, n - done, &count) || count <= 0) break;
    done += count > n - done ? n - done : count;
  }
  return done;
}

}  // namespace

void CmdGetHisBaseYbVal(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len == RequestFrameLen<NameTimeRequest>())) return;
  const uint32_t id = NameId(ctx, frame, len);
  if (id == 0) {
    CmdReply(ctx, reply, RC_NO_TAG);
    return;
  }
  int count = 0;
  const ResultCode rc = HisReadCode(ctx.srv->HisStore().GetHisBaseYbVal(
      id, TimeAt(frame), ctx.scratch->samples.data(), kBaseYbLimit, &count));
  if (rc != RC_OK) {
    CmdReply(ctx, reply, rc);
    return;
  }
  if (count < 0) count = 0;
  if (count > kBaseYbLimit) count = kBaseYbLimit;
  CmdReply(ctx, reply, RC_OK, ctx.scratch->samples.data(), static_cast<uint32_t>(count) * sizeof(CBaseVal));
}

// Every sample is offered to the tag's in-memory part first. Only a run of
// samples whose places are all older than that part goes straight to the
// pages: writing a sample the in-memory part would take past it would put
// it at the chain's end ahead of older pending samples, which the chain
// then no longer accepts.
//
// The reply carries the time of the last sample that was taken or stored
// and, when a write failed, a nonzero status; samples after the failure are
// not tried.
void CmdWriteHisBaseYbVals(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len > kRecordsOff && (len - kRecordsOff) % sizeof(CBaseVal) == 0)) return;
  char name[kTagNameLen];
  CmdCopyName(frame, len, kNameOff, kTagNameLen, name, sizeof(name));
  t_qeltag def;
  std::memset(&def, 0, sizeof(def));
  if (!ctx.srv->TagIdx().GetAttr(name, def) || def.id == 0) {
    CmdReply(ctx, reply, RC_NO_TAG);
    return;
  }
  int n = static_cast<int>((len - kRecordsOff) / sizeof(CBaseVal));
  std::vector<CBaseVal> s(static_cast<size_t>(n));
  std::memcpy(s.data(), frame + kRecordsOff, static_cast<size_t>(n) * sizeof(CBaseVal));

  CRealTagTab& rt = ctx.srv->RealTab();
  CHisStore& hs = ctx.srv->HisStore();
  const QelTime now = NowTenths();
  QelTime last_stored = 0;
  uint8_t status = RC_OK;
  // The samples end before the first one the store has no place for: taken
  // into the tag's in-memory part it would become its current value and
  // then be dropped at hand-out. The reply then says 64.
  bool cut = false;
  {
    HisPlaceCheck placeable(ctx.srv->VolSet());
    int usable = 0;
    while (usable < n && placeable(s[usable].time)) ++usable;
    cut = usable < n;
    n = usable;
  }
  auto batch = std::make_unique<HisBatch>();
  int i = 0;
  while (i < n) {
    batch->count = 0;
    uint8_t rc = kRtBadTime;
    const bool found =
        rt.WithNumericSettled(def.id, [&](TagRtRecord& r) { rc = r.WriteBaseYb(s[i], batch.get(), now); });
    if (found && rc == kRtOk) {
      last_stored = s[i].time;
      if (batch->count > 0 && rt.WriteOut(hs, *batch) < batch->count) {
        status = RC_FAIL;
        break;
      }
      ++i;
      continue;
    }
    // The run of samples whose places are in the pages: each is probed on a
    // copy of the record, so a sample the in-memory part would take ends
    // the run without being taken yet.
    int j = found ? i + 1 : n;
    while (j < n) {
      uint8_t next = kRtBadTime;
      auto probe = std::make_unique<HisBatch>();
      rt.WithNumeric(def.id, [&](TagRtRecord& r) {
        TagRtRecord copy = r;
        next = copy.WriteBaseYb(s[j], probe.get(), now);
      });
      if (next != kRtBadTime) break;
      ++j;
    }
    const int placed = PlaceInPages(hs, def.id, def.type, s.data() + i, j - i);
    if (placed > 0) last_stored = s[i + placed - 1].time;
    if (placed < j - i) {
      status = RC_FAIL;
      break;
    }
    i = j;
  }
  // The samples taken into the tag's pending list go to the pages before
  // the reply: the writer counts what it sent as copied, and a server
  // killed with them still in memory would lose them.
  for (int k = 0; status == RC_OK && k < kPendingMax; ++k) {
    batch->count = 0;
    if (!rt.WithNumericSettled(def.id, [&](TagRtRecord& r) { r.HandOutPending(*batch, now); })) break;
    if (batch->count <= 0) break;
    if (rt.WriteOut(hs, *batch) < batch->count) status = RC_FAIL;
  }
  if (status == RC_OK && cut) status = RC_BAD_TIME;
  CmdReply(ctx, reply, status, &last_stored, sizeof(last_stored));
}

void CmdVarBakRead(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len >= RequestFrameLen<NameTimeRequest>())) return;
  // An unknown name gives id 0, which the history store answers itself.
  const uint32_t id = NameId(ctx, frame, len);
  std::vector<CVarVal> items(kVarBakLimit);
  std::memset(items.data(), 0, items.size() * sizeof(CVarVal));
  for (CVarVal& v : items) v.type = VT_BLOB;
  int count = 0;
  const ResultCode rc =
      HisReadCode(ctx.srv->HisStore().VarBakRead(id, TimeAt(frame), items.data(), kVarBakLimit, &count));
  if (rc != RC_OK) {
    CmdReply(ctx, reply, rc);
    return;
  }
  if (count < 0) count = 0;
  if (count > kVarBakLimit) count = kVarBakLimit;
  CmdReply(ctx, reply, RC_OK, items.data(), static_cast<uint32_t>(count) * sizeof(CVarVal));
}

void CmdVarBakWrite(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len > kRecordsOff && (len - kRecordsOff) % sizeof(CVarVal) == 0)) return;
  const uint32_t id = NameId(ctx, frame, len);
  const int n = static_cast<int>((len - kRecordsOff) / sizeof(CVarVal));
  std::vector<CVarVal> recs(static_cast<size_t>(n));
  std::memcpy(recs.data(), frame + kRecordsOff, static_cast<size_t>(n) * sizeof(CVarVal));
  int count = 0;
  const ResultCode rc = HisVarBackupCode(ctx.srv->HisStore().VarBakWrite(id, recs.data(), n, &count));
  const uint32_t out = count < 0 ? 0u : static_cast<uint32_t>(count);
  CmdReply(ctx, reply, rc, &out, sizeof(out));
}
