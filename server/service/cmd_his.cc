// History queries: raw and stepped pages, values at one time for many tags,
// statistics, switch counts and expression-filtered queries. Every name and
// text is read out of the request within its field and within the frame, so
// a request that ends early never makes the server read past it.
#include <cstddef>
#include <cstring>
#include <vector>

#include "server/service/cmd_value.h"
#include "server/service/srv_main.h"
#include "server/storage/history/his_stat.h"

namespace {

// A history page holds at most this many samples; a full page carries the
// more-data flag and the client asks again from its last sample.
constexpr int kHisPageSamples = static_cast<int>(CmdScratch::kSamples);
constexpr int kNameListMax = static_cast<int>(CmdScratch::kTagIds);
// Filter texts: at most this many characters are taken.
constexpr size_t kExprMaxChars = 511;

template <class T>
T Load(const uint8_t* frame, uint32_t off) {
  T v;
  std::memcpy(&v, frame + off, sizeof(T));
  return v;
}

// Tag id of the name in the field [off, off + 80) of the frame (79
// characters at most); 0 when no tag has it.
uint32_t NameId(CmdContext& ctx, const uint8_t* frame, uint32_t len, uint32_t off) {
  char name[kTagNameLen];
  CmdCopyName(frame, len, off, kTagNameLen, name, sizeof(name));
  return ctx.srv->TagIdx().FindId(name);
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

void ReplyHisSum(CmdContext& ctx, ReplyBuilder& reply, int rc, const HisSum& s) {
  if (rc != 0) {
    CmdReply(ctx, reply, static_cast<uint8_t>(rc));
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
  if (Refused(ctx, reply, len, 46)) return;
  const QelTime t0 = Load<int64_t>(frame, 16);
  const QelTime t1 = Load<int64_t>(frame, 24);
  const QelTime step = Load<int64_t>(frame, 32);
  const uint32_t mode = Load<uint32_t>(frame, 40);
  // The name runs to a NUL or to the frame's end, whichever is first.
  const uint32_t id = NameId(ctx, frame, len, 44);
  if (id == 0) {
    CmdReply(ctx, reply, RC_NO_TAG);
    return;
  }
  int count = 0;
  const int rc = ctx.srv->VolSet().ReadHis(id, t0, t1, step, mode, ctx.scratch->samples.data(), kHisPageSamples,
                                           &count);
  if (rc != 0) {
    CmdReply(ctx, reply, static_cast<uint8_t>(rc));
    return;
  }
  ReplySamples(ctx, reply, count, true);
}

void CmdQueryHisExp(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, 125)) return;
  const QelTime t0 = Load<int64_t>(frame, 16);
  const QelTime t1 = Load<int64_t>(frame, 24);
  const QelTime step = Load<int64_t>(frame, 32);
  // The mode word at 40 is not used by the filtered query.
  const uint32_t id = NameId(ctx, frame, len, 44);
  if (id == 0) {
    CmdReply(ctx, reply, RC_NO_TAG);
    return;
  }
  char expr[kExprMaxChars + 1];
  CmdCopyName(frame, len, 124, kExprMaxChars, expr, sizeof(expr));
  int count = 0;
  const int rc = ctx.srv->VolSet().QueryHisExp(id, expr, t0, t1, step, ctx.scratch->samples.data(),
                                               kHisPageSamples, &count);
  if (rc != 0) {
    CmdReply(ctx, reply, static_cast<uint8_t>(rc));
    return;
  }
  ReplySamples(ctx, reply, count, true);
}

void CmdReadHisEx(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, 25)) return;
  const QelTime t = Load<int64_t>(frame, 16);
  const int n = NameListIds(ctx, frame, len, 24);
  const int rc = ctx.srv->VolSet().ReadHis_EX(ctx.scratch->tagIds.data(), t, ctx.scratch->samples.data(), n);
  if (rc != 0) {
    CmdReply(ctx, reply, static_cast<uint8_t>(rc));
    return;
  }
  ReplySamples(ctx, reply, n, false);
}

void CmdReadOrigHis(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, 29)) return;
  const QelTime t = Load<int64_t>(frame, 16);
  const uint32_t mode = Load<uint32_t>(frame, 24);
  const int n = NameListIds(ctx, frame, len, 28);
  const int rc =
      ctx.srv->VolSet().ReadOrigHis(ctx.scratch->tagIds.data(), t, ctx.scratch->samples.data(), n, mode);
  if (rc != 0) {
    CmdReply(ctx, reply, static_cast<uint8_t>(rc));
    return;
  }
  ReplySamples(ctx, reply, n, false);
}

void CmdGetHisSum(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, 112)) return;
  const uint32_t id = NameId(ctx, frame, len, 16);
  if (id == 0) {
    CmdReply(ctx, reply, RC_NO_TAG);
    return;
  }
  HisSum s;
  const int rc = ctx.srv->VolSet().GetHisSum(id, Load<int64_t>(frame, 96), Load<int64_t>(frame, 104), s.min, s.max,
                                             s.average, s.sum, s.count);
  ReplyHisSum(ctx, reply, rc, s);
}

void CmdGetHisSumEx(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, 120)) return;
  const uint32_t id = NameId(ctx, frame, len, 16);
  if (id == 0) {
    CmdReply(ctx, reply, RC_NO_TAG);
    return;
  }
  std::vector<uint8_t> records;
  const int rc = ctx.srv->VolSet().GetHisSum_EX(id, Load<int64_t>(frame, 96), Load<int64_t>(frame, 104),
                                                Load<int64_t>(frame, 112), records);
  if (rc != 0) {
    CmdReply(ctx, reply, static_cast<uint8_t>(rc));
    return;
  }
  if (!CmdReply(ctx, reply, RC_OK, records.data(), static_cast<uint32_t>(records.size())))
    CmdReply(ctx, reply, RC_FAIL);
}

void CmdCountKstAct(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, 120)) return;
  const uint32_t id = NameId(ctx, frame, len, 16);
  if (id == 0) {
    CmdReply(ctx, reply, RC_NO_TAG);
    return;
  }
  int32_t counts[2] = {0, 0};  // changes to the second value, then to the first
  const int rc = ctx.srv->VolSet().CountKstAct(id, Load<int64_t>(frame, 96), Load<int64_t>(frame, 104),
                                               Load<int32_t>(frame, 112), Load<int32_t>(frame, 116), &counts[0],
                                               &counts[1]);
  if (rc != 0) {
    CmdReply(ctx, reply, static_cast<uint8_t>(rc));
    return;
  }
  CmdReply(ctx, reply, RC_OK, counts, sizeof(counts));
}

// CMD_GETHISSUMEXP and CMD_COUNTHISEXP: t0 at 16, t1 at 24, name at 32,
// filter text from 112 (may be empty).
namespace {

struct ExpRequest {
  uint32_t id;
  QelTime t0;
  QelTime t1;
  char expr[kExprMaxChars + 1];
};

bool ReadExpRequest(CmdContext& ctx, const uint8_t* frame, uint32_t len, ExpRequest& r) {
  r.t0 = Load<int64_t>(frame, 16);
  r.t1 = Load<int64_t>(frame, 24);
  r.id = NameId(ctx, frame, len, 32);
  CmdCopyName(frame, len, 112, kExprMaxChars, r.expr, sizeof(r.expr));
  return r.id != 0;
}

}  // namespace

void CmdGetHisSumExp(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, 112)) return;
  ExpRequest q;
  if (!ReadExpRequest(ctx, frame, len, q)) {
    CmdReply(ctx, reply, RC_NO_TAG);
    return;
  }
  HisSum s;
  const int rc =
      ctx.srv->VolSet().GetHisSumExp(q.id, q.expr, q.t0, q.t1, s.min, s.max, s.average, s.sum, s.count);
  ReplyHisSum(ctx, reply, rc, s);
}

void CmdCountHisExp(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, 112)) return;
  ExpRequest q;
  if (!ReadExpRequest(ctx, frame, len, q)) {
    CmdReply(ctx, reply, RC_NO_TAG);
    return;
  }
  int64_t hold = 0;
  int count = 0;
  const int rc = ctx.srv->VolSet().CountHisExp(q.id, q.expr, q.t0, q.t1, &hold, &count);
  if (rc != 0) {
    CmdReply(ctx, reply, static_cast<uint8_t>(rc));
    return;
  }
  HoldReply r{hold, count};
  CmdReply(ctx, reply, RC_OK, &r, sizeof(r));
}

void CmdReadHisVar(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, 108)) return;
  // A name that no tag has goes on as id 0; the store answers for it.
  const uint32_t id = NameId(ctx, frame, len, 16);
  CVarVal v;
  std::memset(&v, 0, sizeof(v));
  v.type = VT_BLOB;
  const int rc = ctx.srv->VolSet().ReadHisVar(id, Load<int64_t>(frame, 96), Load<uint32_t>(frame, 104), v);
  if (rc != 0) {
    CmdReply(ctx, reply, static_cast<uint8_t>(rc));
    return;
  }
  CmdReply(ctx, reply, RC_OK, &v, sizeof(v));
}
