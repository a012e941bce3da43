// Exports of qel4api for the backup and synchronisation tools: raw history
// samples of numeric tags, string/blob history items and SOE records moved
// between servers as stored, without the current-value logic of the
// ordinary writes.
#include <algorithm>

#include "clientlib/include/qel4api.h"
#include "clientlib/qx_soe.h"
#include "clientlib/qx_util.h"
#include "common/protocol_cmds.h"

using qx::Client;
using qx::kHeader;
using qx::kSample;
using qx::kStatusByte;

namespace {

// Samples travel in pieces of at most 1024 per request, and one string/blob write carries at most
// 32 items. The two reply sizes are a header plus an 8-byte time or a 4-byte count.
constexpr int kBaseChunk = 1024;
constexpr int kVarBakMax = 32;
constexpr int kVar = static_cast<int>(sizeof(CVarVal));
constexpr int kTimeReply = kHeader + 8;
constexpr int kCountReply = kHeader + 4;

// A name that does not fit its field whole is refused rather than cut: a
// cut name could name another tag, whose history would then be written.
bool NameOk(const char* name) { return name != nullptr && qx::NameFits(name); }

bool PutName(CFrameBuf& p, const char* name) {
  auto q = ZeroRecord<NameRequest>();
  SetTextField(q.name, name);
  return qx::PutRecord(p, q);
}

bool PutNameTime(CFrameBuf& p, const char* name, QelTime t) {
  auto q = ZeroRecord<NameTimeRequest>();
  SetTextField(q.name, name);
  q.time = t;
  return qx::PutRecord(p, q);
}

}  // namespace

extern "C" {

// Sends the samples in order, repeating the name in front of each piece: 2500 samples go as 1024,
// 1024 and 452. A failure stops the loop, and pieces accepted before it are not taken back. Until
// a reply brings a time, result is left untouched.
QX_EXPORT int QX_STDCALL QXK_WriteHisBaseYbVals(QX_HANDLE h, const char* name, const CBaseVal* samples, int count,
                                                int64_t* result) {
  if (h == nullptr || name == nullptr || samples == nullptr || result == nullptr || count <= 0) return RC_FAIL;
  if (!NameOk(name)) return RC_FAIL;
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  int64_t last = 0;
  for (int first = 0; first < count; first += kBaseChunk) {
    const int n = std::min(kBaseChunk, count - first);
    CFrameBuf& p = c->BeginPayload();
    if (!PutName(p, name) || !p.Append(samples + first, n * kSample)) return RC_FAIL;
    QelReply r;
    const int rc = c->Request(GRP_DATA, CMD_WRITEHISBASEYBVALS, r);
    if (rc != RC_OK) return rc;
    if (r.length < kHeader) return RC_FAIL;
    // A bare header is a valid answer without a time: its status either ends the call or lets the
    // next piece go out, and last keeps the time of an earlier reply.
    if (r.length == kHeader) {
      if (r.status != RC_OK) return r.status;
      continue;
    }
    if (r.length != kTimeReply) return RC_BAD_FRAME;
    // The time of the last sample the server stored; it also comes with a
    // failed write, which ends the call.
    last = qx::LoadI64(r.Payload());
    *result = last;
    if (r.status != RC_OK) return r.status;
  }
  *result = last;
  return RC_OK;
}

// Returns one reply's worth of samples from t on; there is no paging, so a caller wanting more
// asks again with a later t.
QX_EXPORT int QX_STDCALL QXK_GetHisBaseYbVal(QX_HANDLE h, const char* name, QelTime t, CBaseVal* out, int max,
                                             int* count) {
  if (h == nullptr || name == nullptr || out == nullptr || count == nullptr || max <= 0 || t <= 0) return RC_FAIL;
  *count = 0;
  if (!NameOk(name)) return RC_FAIL;
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  CFrameBuf& p = c->BeginPayload();
  if (!PutNameTime(p, name, t)) return RC_FAIL;
  QelReply r;
  const int rc = c->Request(GRP_DATA, CMD_GETHISBASEYBVAL, r);
  if (rc != RC_OK) return rc;
  if (r.length < kHeader) return RC_FAIL;
  // Nothing stored from t on is an empty answer, not an error.
  if (r.status == RC_NO_DATA) return RC_OK;
  if (r.status != RC_OK) return r.status;
  const int got = r.PayloadLength() / kSample;
  const uint8_t* src = r.Payload();
  int kept = 0;
  for (int i = 0; i < got && kept < max; ++i) {
    CBaseVal s;
    memcpy(&s, src + static_cast<size_t>(i) * kSample, sizeof(s));
    // Samples whose type lies outside VT_DIGITAL..VT_FLOAT64 take no place in out, which is why
    // kept runs apart from i. With max 3 and five samples of which the second has a foreign type,
    // the first, third and fourth are kept.
    if (s.type < VT_DIGITAL || s.type > VT_FLOAT64) continue;
    CBaseVal& o = out[kept++];
    o.time = s.time;
    o.value = s.value;
    o.type = s.type;
    o.quality = s.quality;
    o.status = 0;
    o.reserved1 = 0;
  }
  *count = kept;
  return RC_OK;
}

QX_EXPORT int QX_STDCALL QXK_VarBakRead(QX_HANDLE h, const char* name, QelTime t, CVarVal* out, int max, int* count) {
  if (h == nullptr || name == nullptr || out == nullptr || count == nullptr || max <= 0 || t < kQelTimeMin)
    return RC_FAIL;
  *count = 0;
  // Marks each slot as failed before the request, so places the answer does not fill remain
  // recognisable: with max 10 and 4 records received, slots 4 to 9 keep RC_FAIL in their status
  // byte.
  for (int i = 0; i < max; ++i) reinterpret_cast<uint8_t*>(out + i)[kStatusByte] = RC_FAIL;
  if (!NameOk(name)) return RC_FAIL;
  CQelClient* c = Client(h);
  CFrameBuf& p = c->BeginPayload();
  if (!PutNameTime(p, name, t)) return RC_FAIL;
  QelReply r;
  const int rc = c->Request(GRP_DATA, CMD_VARBAKREAD, r);
  if (rc != RC_OK) return rc;
  if (r.length < kHeader) return RC_FAIL;
  if (r.length == kHeader || r.status != RC_OK) return r.status;
  int n = r.PayloadLength() / kVar;
  if (n > max) n = max;
  const uint8_t* src = r.Payload();
  for (int i = 0; i < n; ++i) {
    memcpy(out + i, src + static_cast<size_t>(i) * kVar, sizeof(CVarVal));
    // The length is the server's word: keep it inside the record.
    CVarVal& v = out[i];
    if (v.length > kVarDataMax) v.length = kVarDataMax;
    // Clears what follows the stated length, so leftover bytes do not pass as data; a full-length
    // record clears nothing.
    memset(v.data + v.length, 0, static_cast<size_t>(kVarDataMax - v.length));
  }
  *count = n;
  return RC_OK;
}

QX_EXPORT int QX_STDCALL QXK_VarBakWrite(QX_HANDLE h, const char* name, const CVarVal* items, int count, int* result) {
  if (h == nullptr || name == nullptr || items == nullptr || result == nullptr || count <= 0) return RC_FAIL;
  *result = 0;
  if (!NameOk(name)) return RC_FAIL;
  CQelClient* c = Client(h);
  // One call makes one request, so a count of 40 sends the first 32 items. The caller has to
  // compare result with its own count and send the rest itself.
  const int n = std::min(count, kVarBakMax);
  CFrameBuf& p = c->BeginPayload();
  if (!PutName(p, name) || !p.Append(items, n * kVar)) return RC_FAIL;
  QelReply r;
  const int rc = c->Request(GRP_DATA, CMD_VARBAKWRITE, r);
  if (rc != RC_OK) return rc;
  if (r.length < kHeader) return RC_FAIL;
  if (r.length == kHeader || r.status != RC_OK) return r.status;
  if (r.length != kCountReply) return RC_BAD_FRAME;
  *result = static_cast<int>(qx::LoadU32(r.Payload()));
  return RC_OK;
}

// Sends the record as it is, without the time check that SOE_Write makes.
QX_EXPORT int QX_STDCALL QXK_SoeBakWrite(QX_HANDLE h, const SoeRecord* record) {
  if (h == nullptr || record == nullptr) return RC_FAIL;
  CQelClient* c = Client(h);
  CFrameBuf& p = c->BeginPayload();
  if (!p.Append(record, static_cast<int>(sizeof(SoeRecord)))) return RC_FAIL;
  return qx::StatusOnly(c, GRP_DATA, CMD_SOEBAKWRITE);
}

// Walks the store without a record set: the caller keeps the cursor and passes the time and key of
// the last record to get the next one. A start of 0 is raised to kQelTimeMin, and key 0 means
// nothing has been read yet, so a record exactly at the start time is accepted.
QX_EXPORT int QX_STDCALL QXK_SoeGetNextForBak(QX_HANDLE h, QelTime after, uint32_t key, SoeRecord* out) {
  if (h == nullptr || out == nullptr) return RC_FAIL;
  const QelTime from = after < kQelTimeMin ? kQelTimeMin : after;
  return qx::SoeFetch(Client(h), from, kQelTimeMax, key, nullptr, out);
}

}  // extern "C"
