// Exports of qel4api: history queries (raw and stepped pages, filtered
// pages, values of many tags at one time) and the statistics.
#include <algorithm>

#include "clientlib/include/qel4api.h"
#include "clientlib/qx_util.h"
#include "common/protocol_cmds.h"

using qx::Client;
using qx::kHeader;
using qx::kSample;

namespace {

constexpr int kAtTimeChunk = 500;
// Exact reply sizes. The 68 bytes are two 24-byte samples (minimum, maximum), two 8-byte doubles
// (average, sum) and a 4-byte count; the 12 are an 8-byte number of seconds and a 4-byte count;
// the 8 are two 4-byte counts.
constexpr int kHisSumReply = kHeader + 68;
constexpr int kCountExpReply = kHeader + 12;
constexpr int kKstReply = kHeader + 8;
// ReadHis_EX answers for instants after the first tenth of the range only.
constexpr QelTime kAtTimeMin = kQelTimeMin + 1;

// Copies the parts of a sample a reader may rely on; the spare bytes are
// cleared rather than passed on.
void TakeSample(CBaseVal& to, const uint8_t* from) {
  // Goes through a local copy because the payload pointer carries no alignment promise for a
  // CBaseVal.
  CBaseVal s;
  memcpy(&s, from, sizeof(s));
  to.time = s.time;
  to.value = s.value;
  to.type = s.type;
  to.quality = s.quality;
  to.status = s.status;
  to.reserved1 = 0;
  to.reserved2 = 0;
}

// What stays the same over the pages of one read; the cursor alone changes from request to
// request. The name and expression are borrowed pointers and must outlive the read.
struct PageRead {
  uint8_t sub;           // CMD_READHIS or CMD_QUERYHISEXP
  const char* name;
  const char* expr;      // CMD_QUERYHISEXP only
  size_t exprLen;
  QelTime t1;
  QelTime step;
  uint32_t mode;
};

bool BuildPage(CFrameBuf& p, const PageRead& q, QelTime cursor) {
  auto r = ZeroRecord<HisExpPageRequest>();
  r.page.t0 = cursor;
  r.page.t1 = q.t1;
  r.page.step = q.step;
  r.page.mode = q.mode;
  // The two commands lay the request out differently: CMD_READHIS sends just the page part with
  // the name as trailing text, the other sends the full record with the name in its fixed field
  // and the expression as trailing text.
  if (q.sub == CMD_READHIS) return qx::PutRecord(p, r.page) && qx::PutText(p, q.name, strlen(q.name));
  SetTextField(r.name, q.name);
  return qx::PutRecord(p, r) && qx::PutText(p, q.expr, q.exprLen);
}

// Pages from t0 on until the range, max or the data ends. done = 1 only
// when the whole range was delivered; a page that fails cuts the read
// (done = 0), and its code is the result when nothing was delivered.
int ReadPages(CQelClient* c, const PageRead& q, QelTime t0, CBaseVal* out, int max, int* count, int* done) {
  QelTime cursor = t0;
  int total = 0;
  int last = RC_OK;
  int flag = 0;
  bool cut = false;
  // t1 is exclusive: the read is over once the cursor reaches it. With t0 equal to t1 nothing is
  // sent, and count and done are 0 with RC_OK.
  while (cursor < q.t1 && total < max) {
    CFrameBuf& p = c->BeginPayload();
    if (!BuildPage(p, q, cursor)) {
      last = RC_FAIL;
      cut = true;
      break;
    }
    QelReply r;
    const int rc = c->Request(GRP_DATA, q.sub, r);
    if (rc != RC_OK || r.status != RC_OK) {
      // Nothing in the rest of the range ends the read complete, also right
      // after a full page.
      if (rc == RC_OK && r.status == RC_NO_DATA) {
        flag = 1;
        if (total == 0) last = RC_NO_DATA;
        break;
      }
      last = rc != RC_OK ? rc : r.status;
      cut = true;
      break;
    }
    const int got = r.PayloadLength() / kSample;
    // Clips the page to the room left in out: with max 1000, 900 already stored and a page of 250,
    // 100 are taken and the rest makes the read incomplete below.
    const int n = std::min(got, max - total);
    const uint8_t* src = r.Payload();
    // Raw pages are copied as they came, spare bytes included; filtered ones pass through
    // TakeSample.
    if (q.sub == CMD_READHIS) {
      if (n > 0) memcpy(out + total, src, static_cast<size_t>(n) * sizeof(CBaseVal));
    } else {
      for (int i = 0; i < n; ++i) TakeSample(out[total + i], src + static_cast<size_t>(i) * kSample);
    }
    const bool more = r.More();
    // An empty page moves no cursor, so asking again would repeat the same request; the loop stops
    // even if the server says more follows, and done is then 0.
    if (n == 0) {
      flag = more ? 0 : 1;
      break;
    }
    total += n;
    // Samples of this page left behind for want of room: not done.
    if (n < got) {
      flag = 0;
      break;
    }
    flag = more ? 0 : 1;
    if (!more) break;
    // The next page starts after the last sample; a server whose samples
    // stray outside the range asked would make the cursor stand still.
    const QelTime last_time = out[total - 1].time;
    if (last_time < cursor || last_time >= q.t1) {
      last = RC_BAD_FRAME;
      cut = true;
      break;
    }
    const QelTime advance = q.step > 0 ? q.step : 1;
    // Comparing the advance with the distance to t1 avoids an overflow in the sum. With t1 1000,
    // the last sample at 950 and step 100, 100 exceeds 50 and the cursor becomes 1000, which
    // completes the read; with step 10 it becomes 960.
    cursor = advance >= q.t1 - last_time ? q.t1 : last_time + advance;
    // Also counts when this page filled out exactly: if no further instant lies before t1, the
    // read is complete although the server announced more.
    if (cursor >= q.t1) flag = 1;
  }
  if (cut) flag = 0;
  *count = total;
  *done = flag;
  return total > 0 ? RC_OK : last;
}

// The argument checks shared by the two paged reads.
int CheckPaged(void* h, const char* name, QelTime t0, QelTime t1, QelTime step, CBaseVal* out, int max, int* count,
               int* done) {
  // The counters are cleared after the null checks and before the others, so a bad time or name
  // leaves count and done at 0.
  if (h == nullptr || name == nullptr || out == nullptr || count == nullptr || done == nullptr) return RC_FAIL;
  *count = 0;
  *done = 0;
  if (t0 > t1 || !qx::TimeOk(t0) || !qx::TimeOk(t1) || step < 0) return RC_BAD_TIME;
  if (max <= 0) return RC_FAIL;
  if (name[0] == '\0' || !qx::NameFits(name)) return RC_FAIL;
  return RC_OK;
}

// Values of many tags at one time, 500 names to a request.
int AtTime(void* h, CNameBaseVal* items, QelTime t, int count, bool orig, uint32_t mode) {
  if (h == nullptr || items == nullptr || count <= 0) return RC_FAIL;
  if (t < (orig ? kQelTimeMin : kAtTimeMin) || t > kQelTimeMax) return RC_BAD_TIME;
  // The names travel as a list ended by line feeds: a name holding one
  // would shift every later answer onto the wrong item.
  for (int i = 0; i < count; ++i) {
    // Works on the caller's array in place. The whole list is checked before the first request, so
    // a bad name at item 900 is refused before item 0 is sent.
    qx::NormaliseField(items[i].name, sizeof(items[i].name));
    if (strchr(items[i].name, '\n') != nullptr) return RC_FAIL;
  }
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  static const uint8_t kLf = '\n';
  static const uint8_t kNul = 0;
  // Each part repeats the time head and gets its own answer: 1200 items go as 500, 500 and 200. A
  // failing part ends the call, with the values of earlier parts already written.
  for (int first = 0; first < count; first += kAtTimeChunk) {
    const int n = std::min(kAtTimeChunk, count - first);
    CNameBaseVal* part = items + first;
    CFrameBuf& p = c->BeginPayload();
    // CMD_READORIGHIS carries the mode next to the time; the other request has no mode and ignores
    // the argument.
    bool ok = orig ? qx::PutRecord(p, OrigHisRequest{t, mode}) : qx::PutRecord(p, HisAtTimeRequest{t});
    for (int i = 0; ok && i < n; ++i)
      ok = p.Append(part[i].name, static_cast<int>(strlen(part[i].name))) && p.Append(&kLf, 1);
    // A zero byte closes the name list after the last line feed.
    if (!ok || !p.Append(&kNul, 1)) return RC_FAIL;
    QelReply r;
    const int rc = c->Request(GRP_DATA, orig ? CMD_READORIGHIS : CMD_READHIS_EX, r);
    if (rc != RC_OK) return rc;
    if (r.status != RC_OK) return r.status;
    // Answers belong to names by position. A shorter answer leaves the remaining items with the
    // values they had, and extra samples are ignored.
    const int got = std::min(r.PayloadLength() / kSample, n);
    for (int i = 0; i < got; ++i) TakeSample(part[i].val, r.Payload() + static_cast<size_t>(i) * kSample);
  }
  return RC_OK;
}

// Shared by the plain and the filtered statistics; a null expr selects the plain request. The
// callers have already checked pointers, times and lengths, so just the login test is left to do
// here.
int HisSum(void* h, const char* name, const char* expr, size_t expr_len, QelTime t0, QelTime t1, CBaseVal* min,
           CBaseVal* max, double* average, double* sum, int* count) {
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  CFrameBuf& p = c->BeginPayload();
  const bool filtered = expr != nullptr;
  bool ok;
  if (filtered) {
    auto q = ZeroRecord<HisExpRequest>();
    q.t0 = t0;
    q.t1 = t1;
    SetTextField(q.name, name);
    ok = qx::PutRecord(p, q) && qx::PutText(p, expr, expr_len);
  } else {
    auto q = ZeroRecord<HisSumRequest>();
    SetTextField(q.name, name);
    q.t0 = t0;
    q.t1 = t1;
    ok = qx::PutRecord(p, q);
  }
  if (!ok) return RC_FAIL;
  QelReply r;
  const int rc = c->Request(GRP_DATA, filtered ? CMD_GETHISSUMEXP : CMD_GETHISSUM, r);
  if (rc != RC_OK) return rc;
  const int status = qx::ReplyStatus(r, kHisSumReply);
  // The outputs are written only for a reply of the exact size, and then even if its status is an
  // error; otherwise they keep what the caller had in them.
  if (r.length != kHisSumReply) return status;
  const uint8_t* b = r.Payload();
  // Fixed places in the payload: minimum at 0, maximum at 24, average at 48, sum at 56, count at
  // 64.
  memcpy(min, b, sizeof(CBaseVal));
  memcpy(max, b + 24, sizeof(CBaseVal));
  memcpy(average, b + 48, sizeof(double));
  memcpy(sum, b + 56, sizeof(double));
  *count = static_cast<int>(qx::LoadU32(b + 64));
  return status;
}

bool ExprFits(const char* expr, size_t* len) {
  *len = qx::TextLen(expr, qx::kExprMax);
  // The refusal relies on TextLen reporting more than the limit for a text that is too long.
  return *len <= qx::kExprMax;
}

}  // namespace

extern "C" {

QX_EXPORT int QX_STDCALL QX_ReadHis(QX_HANDLE h, const char* name, QelTime t0, QelTime t1, QelTime step,
                                    int mode, CBaseVal* out, int max, int* count, int* done) {
  const int rc = CheckPaged(h, name, t0, t1, step, out, max, count, done);
  if (rc != RC_OK) return rc;
  const PageRead q{CMD_READHIS, name, nullptr, 0, t1, step, static_cast<uint32_t>(mode)};
  return ReadPages(Client(h), q, t0, out, max, count, done);
}

QX_EXPORT int QX_STDCALL QX_QueryHisExp(QX_HANDLE h, const char* name, const char* expr, QelTime t0,
                                        QelTime t1, QelTime step, int mode, CBaseVal* out, int max, int* count,
                                        int* done) {
  // Tested ahead of CheckPaged, so a null expression leaves count and done untouched.
  if (expr == nullptr) return RC_FAIL;
  const int rc = CheckPaged(h, name, t0, t1, step, out, max, count, done);
  if (rc != RC_OK) return rc;
  size_t expr_len = 0;
  if (!ExprFits(expr, &expr_len)) return RC_FAIL;
  const PageRead q{CMD_QUERYHISEXP, name, expr, expr_len, t1, step, static_cast<uint32_t>(mode)};
  return ReadPages(Client(h), q, t0, out, max, count, done);
}

QX_EXPORT int QX_STDCALL QX_ReadHis_EX(QX_HANDLE h, CNameBaseVal* items, QelTime t, int count) {
  return AtTime(h, items, t, count, false, 0);
}

QX_EXPORT int QX_STDCALL QX_ReadOrigHis(QX_HANDLE h, CNameBaseVal* items, QelTime t, int count, int mode) {
  return AtTime(h, items, t, count, true, static_cast<uint32_t>(mode));
}

QX_EXPORT int QX_STDCALL QX_CountHisExp(QX_HANDLE h, const char* name, const char* expr, QelTime t0, QelTime t1,
                                        int64_t* seconds, int* count) {
  if (h == nullptr || name == nullptr || expr == nullptr || seconds == nullptr || count == nullptr) return RC_FAIL;
  *seconds = 0;
  *count = 0;
  if (t0 > t1 || !qx::TimeOk(t0) || !qx::TimeOk(t1)) return RC_BAD_TIME;
  size_t expr_len = 0;
  if (name[0] == '\0' || !qx::NameFits(name) || !ExprFits(expr, &expr_len)) return RC_FAIL;
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  CFrameBuf& p = c->BeginPayload();
  auto q = ZeroRecord<HisExpRequest>();
  q.t0 = t0;
  q.t1 = t1;
  SetTextField(q.name, name);
  if (!qx::PutRecord(p, q) || !qx::PutText(p, expr, expr_len)) return RC_FAIL;
  QelReply r;
  const int rc = c->Request(GRP_DATA, CMD_COUNTHISEXP, r);
  if (rc != RC_OK) return rc;
  const int status = qx::ReplyStatus(r, kCountExpReply);
  // The payload is read only once the length proves that both values are there; until then seconds
  // and count stay 0.
  if (r.length != kCountExpReply) return status;
  *seconds = qx::LoadI64(r.Payload());
  *count = static_cast<int>(qx::LoadU32(r.Payload() + 8));
  return status;
}

// The value arguments run A then B, but the counters run B then A; swapping them at a call
// compiles and exchanges the two results.
QX_EXPORT int QX_STDCALL QX_CountKstAct(QX_HANDLE h, const char* name, QelTime t0, QelTime t1, int valueA,
                                        int valueB, int* countB, int* countA) {
  if (h == nullptr || name == nullptr || countB == nullptr || countA == nullptr) return RC_FAIL;
  *countB = 0;
  *countA = 0;
  if (t0 > t1 || !qx::TimeOk(t0) || !qx::TimeOk(t1)) return RC_BAD_TIME;
  if (!qx::NameFits(name)) return RC_FAIL;
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  CFrameBuf& p = c->BeginPayload();
  auto q = ZeroRecord<KstActRequest>();
  SetTextField(q.name, name);
  q.t0 = t0;
  q.t1 = t1;
  q.valueA = valueA;
  q.valueB = valueB;
  if (!qx::PutRecord(p, q)) return RC_FAIL;
  QelReply r;
  const int rc = c->Request(GRP_DATA, CMD_COUNTKSTACT, r);
  if (rc != RC_OK) return rc;
  const int status = qx::ReplyStatus(r, kKstReply);
  if (r.length != kKstReply) return status;
  // The server counts the switches to B first.
  *countB = static_cast<int>(qx::LoadU32(r.Payload()));
  *countA = static_cast<int>(qx::LoadU32(r.Payload() + 4));
  return status;
}

QX_EXPORT int QX_STDCALL QX_GetHisSum(QX_HANDLE h, const char* name, QelTime t0, QelTime t1, CBaseVal* min,
                                      CBaseVal* max, double* average, double* sum, int* count) {
  if (h == nullptr || name == nullptr || min == nullptr || max == nullptr || average == nullptr ||
      sum == nullptr || count == nullptr)
    return RC_FAIL;
  if (t0 > t1 || !qx::TimeOk(t0) || !qx::TimeOk(t1)) return RC_BAD_TIME;
  if (!qx::NameFits(name)) return RC_FAIL;
  return HisSum(h, name, nullptr, 0, t0, t1, min, max, average, sum, count);
}

QX_EXPORT int QX_STDCALL QX_GetHisSumExp(QX_HANDLE h, const char* name, const char* expr, QelTime t0,
                                         QelTime t1, CBaseVal* min, CBaseVal* max, double* average, double* sum,
                                         int* count) {
  // Without a filter text this is the plain statistics call, which makes its own argument checks.
  if (expr == nullptr || expr[0] == '\0') return QX_GetHisSum(h, name, t0, t1, min, max, average, sum, count);
  if (h == nullptr || name == nullptr || min == nullptr || max == nullptr || average == nullptr ||
      sum == nullptr || count == nullptr)
    return RC_FAIL;
  if (t0 > t1 || !qx::TimeOk(t0) || !qx::TimeOk(t1)) return RC_BAD_TIME;
  size_t expr_len = 0;
  if (name[0] == '\0' || !qx::NameFits(name) || !ExprFits(expr, &expr_len)) return RC_FAIL;
  return HisSum(h, name, expr, expr_len, t0, t1, min, max, average, sum, count);
}

QX_EXPORT int QX_STDCALL QX_GetHisSum_EX(QX_HANDLE h, const char* name, QelTime t0, QelTime t1, QelTime step,
                                         HisSumRecord* out, int max, int* count) {
  if (h == nullptr || name == nullptr || out == nullptr || count == nullptr) return RC_FAIL;
  *count = 0;
  if (max <= 0) return RC_FAIL;
  // The range must not be empty and the step must fit in it: a range of 3600 takes steps from 1 to
  // 3600.
  if (t0 <= 0 || t0 >= t1 || step <= 0 || step > t1 - t0) return RC_BAD_TIME;
  if (!qx::NameFits(name)) return RC_FAIL;
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  CFrameBuf& p = c->BeginPayload();
  auto q = ZeroRecord<HisSumStepRequest>();
  SetTextField(q.name, name);
  q.t0 = t0;
  q.t1 = t1;
  q.step = step;
  if (!qx::PutRecord(p, q)) return RC_FAIL;
  QelReply r;
  const int rc = c->Request(GRP_DATA, CMD_GETHISSUM_EX, r);
  if (rc != RC_OK) return rc;
  if (r.status != RC_OK) return r.status;
  // A single request answers the whole range, with no paging: records beyond max are dropped and
  // count gives the number copied, so 6 records with max 4 report 4.
  const int n = std::min(r.PayloadLength() / static_cast<int>(sizeof(HisSumRecord)), max);
  if (n > 0) memcpy(out, r.Payload(), static_cast<size_t>(n) * sizeof(HisSumRecord));
  *count = n;
  return RC_OK;
}

}  // extern "C"
