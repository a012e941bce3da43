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

// Writes a run the tag's record handed out whole (oldest first, one
// append per month, or per run of pages the store takes at a time) and ends the
// record's hand-out; returns the samples stored.
int WriteRun(CRealTagTab& rt, CHisStore& hs, uint32_t id, int type, const std::vector<CBaseVal>& run,
             HisBatch& report) {
  const int total = static_cast<int>(run.size());
  int at = 0;
  int stored = 0;
  while (at < total) {
    const HisRunResult r = hs.SaveRealValues(id, type, run.data() + at, total - at);
    if (r.stored > 0) stored += r.stored;
    if (r.consumed <= 0 || r.outcome == HisAppendOutcome::kFailed || r.outcome == HisAppendOutcome::kNotVol) break;
    at += r.consumed;
  }
  if (stored > total) stored = total;
  // The record learns the hand-out ended; what was not stored is counted
  // as lost as for any hand-out.
  report.tagId = id;
  report.type = type;
  report.count = total;
  report.samples[0] = run[at < total ? static_cast<size_t>(at) : 0];
  rt.EndFlush(report, stored);
  return stored;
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
  std::vector<CBaseVal> run;
  int i = 0;
  while (i < n) {
    // Samples newer than everything the tag holds (a copy that continues
    // the history) go out with what is pending as one append, not as a
    // hand-out every 150 samples, each of which re-packs the last page.
    int taken = 0;
    int type = def.type;
    batch->count = 0;
    uint8_t rc = kRtBadTime;
    const bool found = rt.WithNumericSettled(def.id, [&](TagRtRecord& r) {
      const int k = r.NewerBaseYbRun(s.data() + i, n - i);
      if (k > 0 && r.TakeBaseYbRun(s.data() + i, k, run, now) >= 0) {
        taken = k;
        type = r.valueType;
      } else {
        rc = r.WriteBaseYb(s[i], batch.get(), now);
      }
    });
    if (taken > 0) {
      last_stored = s[i + taken - 1].time;
      i += taken;
      if (!run.empty() && WriteRun(rt, hs, def.id, type, run, *batch) < static_cast<int>(run.size())) {
        status = RC_FAIL;
        break;
      }
      continue;
    }
    if (found && rc == kRtOk) {
      last_stored = s[i].time;
      if (batch->count > 0 && rt.WriteOut(hs, *batch) < batch->count) {
        status = RC_FAIL;
        break;
      }
      ++i;
      continue;
    }
    // The run of samples whose places are in the pages: it ends before a
    // sample the in-memory part would take, without taking it yet.
    int j = found ? i + 1 : n;
    if (j < n) {
      rt.WithNumeric(def.id, [&](TagRtRecord& r) {
        while (j < n && r.BaseYbInPages(s[j].time)) ++j;
      });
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
