// History queries: raw and stepped pages, values at one time for many tags,
// statistics, switch counts and expression-filtered queries. Every name and
// text is read out of the request within its field and within the frame, so
// a request that ends early never makes the server read past it.
#include <cstddef>
#include <cstring>
#include <vector>

#include "common/request_records.h"
#include "server/service/cmd_value.h"
#include "server/service/his_codes.h"
#include "server/service/srv_main.h"
#include "server/storage/history/his_stat.h"

namespace {

// A history page holds at most this many samples; a full page carries the
// more-data flag and the client asks again from its last sample.
constexpr int kHisPageSamples = static_cast<int>(CmdScratch::kSamples);
constexpr int kNameListMax = static_cast<int>(CmdScratch::kTagIds);
// Filter texts: at most this many characters are taken.
constexpr size_t kExprMaxChars = 511;

// Where a request record's field starts within the frame.
constexpr uint32_t FieldAt(size_t offset) {
  return kFrameHeaderSize + static_cast<uint32_t>(offset);
}

// Tag id of the name in the field [off, off + 80) of the frame (79
// characters at most); 0 when no tag has it.
uint32_t NameId(CmdContext& ctx, const uint8_t* frame, uint32_t len, uint32_t off) {
  char name[kTagNameLen];
  CmdCopyName(frame, len, off, kTagNameLen, name, sizeof(name));
  return ctx.srv->TagIdx().FindId(name);
}

// Id of the name field of a request record that has one.
template <class R>
uint32_t RecordNameId(CmdContext& ctx, const uint8_t* frame, uint32_t len) {
  return NameId(ctx, frame, len, FieldAt(offsetof(R, name)));
}

// The dispatcher has checked the length rule already; this keeps every
// read below inside the frame even if a handler is reached another way.
bool Refused(CmdContext& ctx, ReplyBuilder& reply, uint32_t len, uint32_t min_len) {
  if (len >= min_len) return false;
  CmdReply(ctx, reply, RC_BAD_FRAME);
  return true;
}

void ReplySamples(CmdContext& ctx, ReplyBuilder& reply, int count, bool paged) {
  const uint8_t flags = paged && count >= kHisPageSamples ? kFrameFlagMore : 0;
  CmdReply(ctx, reply, RC_OK, ctx.scratch->samples.data(), static_cast<uint32_t>(count) * sizeof(CBaseVal),
           flags);
}

// A history page read straight into the reply frame, so up to 240 KB of
// samples are not copied once more on their way out. `read` fills the area
// it is given (kHisPageSamples samples) and returns the store's result and
// the count; a failure is answered with its code alone. The time of the
// page's last sample when it is a full page, else 0.
template <class Read>
QelTime ReplyPage(CmdContext& ctx, ReplyBuilder& reply, Read read) {
  uint8_t* area = reply.OpenFrame(static_cast<uint32_t>(kHisPageSamples) * sizeof(CBaseVal));
  CBaseVal* samples = area != nullptr ? reinterpret_cast<CBaseVal*>(area) : ctx.scratch->samples.data();
  int count = 0;
  const int rc = read(samples, &count);
  if (rc != 0) {
    CmdReply(ctx, reply, static_cast<uint8_t>(rc));
    return 0;
  }
  const QelTime full_end = count >= kHisPageSamples ? samples[count - 1].time : 0;
  if (area == nullptr) {
    ReplySamples(ctx, reply, count, true);
    return full_end;
  }
  const uint8_t flags = count >= kHisPageSamples ? kFrameFlagMore : 0;
  if (!reply.CloseFrame(static_cast<uint8_t>(ctx.group + kFrameReplyGroupOffset), ctx.sub, flags, RC_OK,
                        static_cast<uint32_t>(count) * sizeof(CBaseVal), ctx.reqId)) {
    CmdReply(ctx, reply, RC_FAIL);
    return 0;
  }
  return full_end;
}

// A raw page of `key`. When it is a full page taken from the stored pages
// alone, *next becomes the request a client sends for the page after it
// (from just after the last sample, its request id one up), and true is
// returned.
bool RawPage(CmdContext& ctx, const HisPageKey& key, ReplyBuilder& reply, HisPageKey* next) {
  bool last_pending = true;
  const QelTime end = ReplyPage(ctx, reply, [&](CBaseVal* samples, int* count) {
    return HisReadCode(ctx.srv->HisStore().ReadHis(key.tagId, key.t0, key.t1, 0, key.mode, samples,
                                                   kHisPageSamples, count, &last_pending));
  });
  if (end == 0 || last_pending || end >= key.t1 - 1) return false;
  *next = key;
  next->t0 = end + 1;
  next->reqId = static_cast<uint8_t>((key.reqId + 1) & kFrameRequestIdMax);
  return true;
}

// The ids of a name list (each name ended by a line feed) into the worker's
// id array; returns how many.
int NameListIds(CmdContext& ctx, const uint8_t* frame, uint32_t len, uint32_t off) {
  CmdNameList list(frame, len, off);
  char name[kTagNameLen];
  int n = 0;
  while (n < kNameListMax && list.Next(name, sizeof(name))) ctx.scratch->tagIds[n++] = ctx.srv->TagIdx().FindId(name);
  return n;
}

// The reply of GETHISSUM and GETHISSUMEXP.
#pragma pack(push, 1)
struct HisSumReply {
  CBaseVal min;    // 0
  CBaseVal max;    // 24
  double average;  // 48
  double sum;      // 56
  int32_t count;   // 64
};
#pragma pack(pop)
static_assert(sizeof(HisSumReply) == 68);
static_assert(offsetof(HisSumReply, max) == 24 && offsetof(HisSumReply, average) == 48 &&
              offsetof(HisSumReply, sum) == 56 && offsetof(HisSumReply, count) == 64);

// What the statistics hand back, before it is packed into the reply.
struct HisSum {
  CBaseVal min{};
  CBaseVal max{};
  double average = 0.0;
  double sum = 0.0;
  int count = 0;
};

void ReplyHisSum(CmdContext& ctx, ReplyBuilder& reply, ResultCode rc, const HisSum& s) {
  if (rc != RC_OK) {
    CmdReply(ctx, reply, rc);
    return;
  }
  HisSumReply r;
  r.min = s.min;
  r.max = s.max;
  r.average = s.average;
  r.sum = s.sum;
  r.count = s.count;
  CmdReply(ctx, reply, RC_OK, &r, sizeof(r));
}

#pragma pack(push, 1)
struct HoldReply {
  int64_t hold;   // 0
  int32_t count;  // 8
};
#pragma pack(pop)
static_assert(sizeof(HoldReply) == 12);

}  // namespace

void CmdReadHis(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, kReadHisMinLen)) return;
  const HisPageRequest q = LoadRequest<HisPageRequest>(frame);
  // The name runs to a NUL or to the frame's end, whichever is first.
  const uint32_t id = NameId(ctx, frame, len, RequestFrameLen<HisPageRequest>());
  if (id == 0) {
    CmdReply(ctx, reply, RC_NO_TAG);
    return;
  }
  if (q.step != 0) {
    ReplyPage(ctx, reply, [&](CBaseVal* samples, int* count) {
      return HisReadCode(ctx.srv->HisStore().ReadHis(id, q.t0, q.t1, q.step, q.mode, samples, kHisPageSamples, count));
    });
    return;
  }
  const HisPageKey key{ctx.wid, id, q.t0, q.t1, 0, q.mode, ctx.reqId};
  HisPageKey next;
  bool more = false;
  if (ctx.readAhead != nullptr && ctx.readAhead->Take(key, reply, &next)) {
    more = true;
  } else {
    more = RawPage(ctx, key, reply, &next);
  }
  if (!more || ctx.readAhead == nullptr || ctx.plan == nullptr) return;
  // Claimed before the reply goes out, so the client's next request finds
  // the page being prepared and waits for it.
  ctx.plan->slot = ctx.readAhead->Claim(next);
  ctx.plan->key = next;
}

bool CmdPrepareHisPage(CmdContext& ctx, const HisPageKey& key, ReplyBuilder& reply, HisPageKey* after) {
  return RawPage(ctx, key, reply, after);
}

void CmdQueryHisExp(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, kQueryHisExpMinLen)) return;
  const HisPageRequest q = LoadRequest<HisExpPageRequest>(frame).page;
  // The mode word is not used by the filtered query.
  const uint32_t id = RecordNameId<HisExpPageRequest>(ctx, frame, len);
  if (id == 0) {
    CmdReply(ctx, reply, RC_NO_TAG);
    return;
  }
  char expr[kExprMaxChars + 1];
  CmdCopyName(frame, len, RequestFrameLen<HisExpPageRequest>(), kExprMaxChars, expr, sizeof(expr));
  ReplyPage(ctx, reply, [&](CBaseVal* samples, int* count) {
    return HisQueryCode(ctx.srv->HisStore().QueryHisExp(id, expr, q.t0, q.t1, q.step, samples, kHisPageSamples, count));
  });
}

void CmdReadHisEx(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, kReadHisExMinLen)) return;
  const HisAtTimeRequest q = LoadRequest<HisAtTimeRequest>(frame);
  const int n = NameListIds(ctx, frame, len, RequestFrameLen<HisAtTimeRequest>());
  const ResultCode rc = HisReadCode(
      ctx.srv->HisStore().ReadHis_EX(ctx.scratch->tagIds.data(), q.time, ctx.scratch->samples.data(), n));
  if (rc != RC_OK) {
    CmdReply(ctx, reply, rc);
    return;
  }
  ReplySamples(ctx, reply, n, false);
}

void CmdReadOrigHis(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, kReadOrigHisMinLen)) return;
  const OrigHisRequest q = LoadRequest<OrigHisRequest>(frame);
  const int n = NameListIds(ctx, frame, len, RequestFrameLen<OrigHisRequest>());
  const ResultCode rc = HisReadCode(ctx.srv->HisStore().ReadOrigHis(ctx.scratch->tagIds.data(), q.time,
                                                                    ctx.scratch->samples.data(), n, q.mode));
  if (rc != RC_OK) {
    CmdReply(ctx, reply, rc);
    return;
  }
  ReplySamples(ctx, reply, n, false);
}

void CmdGetHisSum(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, RequestFrameLen<HisSumRequest>())) return;
  const uint32_t id = RecordNameId<HisSumRequest>(ctx, frame, len);
  if (id == 0) {
    CmdReply(ctx, reply, RC_NO_TAG);
    return;
  }
  const HisSumRequest q = LoadRequest<HisSumRequest>(frame);
  HisSum s;
  const ResultCode rc =
      HisReadCode(ctx.srv->HisStore().GetHisSum(id, q.t0, q.t1, s.min, s.max, s.average, s.sum, s.count));
  ReplyHisSum(ctx, reply, rc, s);
}

void CmdGetHisSumEx(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, RequestFrameLen<HisSumStepRequest>())) return;
  const uint32_t id = RecordNameId<HisSumStepRequest>(ctx, frame, len);
  if (id == 0) {
    CmdReply(ctx, reply, RC_NO_TAG);
    return;
  }
  const HisSumStepRequest q = LoadRequest<HisSumStepRequest>(frame);
  std::vector<uint8_t> records;
  const ResultCode rc = HisReadCode(ctx.srv->HisStore().GetHisSum_EX(id, q.t0, q.t1, q.step, records));
  if (rc != RC_OK) {
    CmdReply(ctx, reply, rc);
    return;
  }
  if (!CmdReply(ctx, reply, RC_OK, records.data(), static_cast<uint32_t>(records.size())))
    CmdReply(ctx, reply, RC_FAIL);
}

void CmdCountKstAct(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, RequestFrameLen<KstActRequest>())) return;
  const uint32_t id = RecordNameId<KstActRequest>(ctx, frame, len);
  if (id == 0) {
    CmdReply(ctx, reply, RC_NO_TAG);
    return;
  }
  const KstActRequest q = LoadRequest<KstActRequest>(frame);
  int32_t counts[2] = {0, 0};  // changes to the second value, then to the first
  const ResultCode rc = HisReadCode(
      ctx.srv->HisStore().CountKstAct(id, q.t0, q.t1, q.valueA, q.valueB, &counts[0], &counts[1]));
  if (rc != RC_OK) {
    CmdReply(ctx, reply, rc);
    return;
  }
  CmdReply(ctx, reply, RC_OK, counts, sizeof(counts));
}

// CMD_GETHISSUMEXP and CMD_COUNTHISEXP: a HisExpRequest and the filter text
// (may be absent).
namespace {

struct ExpRequest {
  uint32_t id;
  QelTime t0;
  QelTime t1;
  char expr[kExprMaxChars + 1];
};

bool ReadExpRequest(CmdContext& ctx, const uint8_t* frame, uint32_t len, ExpRequest& r) {
  const HisExpRequest q = LoadRequest<HisExpRequest>(frame);
  r.t0 = q.t0;
  r.t1 = q.t1;
  r.id = RecordNameId<HisExpRequest>(ctx, frame, len);
  CmdCopyName(frame, len, RequestFrameLen<HisExpRequest>(), kExprMaxChars, r.expr, sizeof(r.expr));
  return r.id != 0;
}

}  // namespace

void CmdGetHisSumExp(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, RequestFrameLen<HisExpRequest>())) return;
  ExpRequest q;
  if (!ReadExpRequest(ctx, frame, len, q)) {
    CmdReply(ctx, reply, RC_NO_TAG);
    return;
  }
  HisSum s;
  const ResultCode rc = HisQueryCode(
      ctx.srv->HisStore().GetHisSumExp(q.id, q.expr, q.t0, q.t1, s.min, s.max, s.average, s.sum, s.count));
  ReplyHisSum(ctx, reply, rc, s);
}

void CmdCountHisExp(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, RequestFrameLen<HisExpRequest>())) return;
  ExpRequest q;
  if (!ReadExpRequest(ctx, frame, len, q)) {
    CmdReply(ctx, reply, RC_NO_TAG);
    return;
  }
  int64_t hold = 0;
  int count = 0;
  const ResultCode rc =
      HisQueryCode(ctx.srv->HisStore().CountHisExp(q.id, q.expr, q.t0, q.t1, &hold, &count));
  if (rc != RC_OK) {
    CmdReply(ctx, reply, rc);
    return;
  }
  HoldReply r{hold, count};
  CmdReply(ctx, reply, RC_OK, &r, sizeof(r));
}

void CmdReadHisVar(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, RequestFrameLen<HisVarRequest>())) return;
  // A name that no tag has goes on as id 0; the store answers for it.
  const uint32_t id = RecordNameId<HisVarRequest>(ctx, frame, len);
  const HisVarRequest q = LoadRequest<HisVarRequest>(frame);
  CVarVal v;
  std::memset(&v, 0, sizeof(v));
  v.type = VT_BLOB;
  const ResultCode rc = HisReadCode(ctx.srv->HisStore().ReadHisVar(id, q.time, q.mode, v));
  if (rc != RC_OK) {
    CmdReply(ctx, reply, rc);
    return;
  }
  CmdReply(ctx, reply, RC_OK, &v, sizeof(v));
}
