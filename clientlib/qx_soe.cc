// Exports of qel4api: SOE writes and the client-side record sets that walk
// the SOE store one record per request.
#include "clientlib/qx_soe.h"

#include "clientlib/include/qel4api.h"
#include "clientlib/qx_util.h"
#include "common/protocol_cmds.h"

using qx::Client;
using qx::kHeader;

namespace qx {

namespace {
static_assert(kSoeFilterSize == kSoeFilterLen, "a record set's filter goes whole into the request field");
constexpr int kSoeReply = kHeader + static_cast<int>(sizeof(SoeRecord));
}  // namespace

int SoeFetch(CQelClient* c, QelTime from, QelTime to, uint32_t key, const char* filter, SoeRecord* out) {
  CFrameBuf& p = c->BeginPayload();
  auto q = ZeroRecord<SoeNextRequest>();
  q.from = from;
  q.to = to;
  q.key = key;
  SetTextField(q.filter, filter);
  if (!PutRecord(p, q)) return RC_FAIL;
  QelReply r;
  const int rc = c->Request(GRP_DATA, CMD_SOEGETNEXT, r);
  if (rc != RC_OK) return rc;
  if (r.length < kHeader) return RC_FAIL;
  // A reply of another size carries no usable record: its status is the result if it names an
  // error, and RC_OK without a record counts as a bad frame.
  if (r.length != kSoeReply) return r.status != RC_OK ? static_cast<int>(r.status) : static_cast<int>(RC_BAD_FRAME);
  if (r.status != RC_OK) return r.status;
  SoeRecord rec;
  memcpy(&rec, r.Payload(), sizeof(rec));
  // Key 0 stands for no cursor, so the first record may lie exactly at from. After the cursor
  // (500, 7), a reply of (500, 9) is accepted and (500, 7) is refused.
  const bool same = rec.time == from && key != 0 && static_cast<uint32_t>(rec.key) == key;
  if (rec.time < from || rec.time > to || same) return RC_BAD_FRAME;
  ForceSoeBounds(rec);
  *out = rec;
  return RC_OK;
}

}  // namespace qx

namespace {

// The set behind an index, or null for an index outside 0..15 or a free slot.
SoeRecordSet* UsedSet(void* h, int rst) {
  if (rst < 0 || rst >= kSoeRecordSets) return nullptr;
  SoeRecordSet* s = Client(h)->SoeSets() + rst;
  // t0 doubles as the in-use mark, so an open set must have a t0 other than 0.
  return s->t0 == 0 ? nullptr : s;
}

// Clears the cursor and filter along with the mark, so a reused slot starts afresh.
void FreeSet(SoeRecordSet& s) { memset(&s, 0, sizeof(s)); }

}  // namespace

extern "C" {

QX_EXPORT int QX_STDCALL SOE_Write(QX_HANDLE h, const SoeRecord* record) {
  if (h == nullptr || record == nullptr) return RC_FAIL;
  if (!qx::TimeOk(record->time)) return RC_BAD_TIME;
  CQelClient* c = Client(h);
  CFrameBuf& p = c->BeginPayload();
  if (!p.Append(record, static_cast<int>(sizeof(SoeRecord)))) return RC_FAIL;
  return qx::StatusOnly(c, GRP_DATA, CMD_SOEWRITE);
}

// Works in the client alone and sends no request; the lowest free slot is taken.
QX_EXPORT int QX_STDCALL SOE_OpenRST(QX_HANDLE h, QelTime t0, QelTime t1, const char* filter, int* rst) {
  if (h == nullptr || rst == nullptr) return RC_FAIL;
  *rst = -1;
  if (!qx::TimeOk(t0) || !qx::TimeOk(t1) || t0 > t1) return RC_RST_ARGS;
  const size_t len = filter == nullptr ? 0 : qx::TextLen(filter, kSoeFilterSize - 1);
  if (len >= kSoeFilterSize) return RC_RST_ARGS;
  SoeRecordSet* sets = Client(h)->SoeSets();
  for (int i = 0; i < kSoeRecordSets; ++i) {
    SoeRecordSet& s = sets[i];
    if (s.t0 != 0) continue;
    FreeSet(s);
    s.t0 = t0;
    s.t1 = t1;
    // The slot was just zeroed and len is at most kSoeFilterSize - 1, so the filter ends with a
    // zero byte.
    if (len > 0) memcpy(s.filter, filter, len);
    *rst = i;
    return RC_OK;
  }
  return RC_RST_FULL;
}

QX_EXPORT int QX_STDCALL SOE_GetNext(QX_HANDLE h, int rst, SoeRecord* out) {
  if (h == nullptr || out == nullptr) return RC_FAIL;
  SoeRecordSet* s = UsedSet(h, rst);
  if (s == nullptr) return RC_BAD_RST;
  // A zero cursor time means nothing has been read yet; the fetch then starts at t0 with key 0.
  const bool started = s->cursor.time != 0;
  const QelTime from = started ? s->cursor.time : s->t0;
  const uint32_t key = started ? static_cast<uint32_t>(s->cursor.key) : 0;
  SoeRecord rec;
  const int rc = qx::SoeFetch(Client(h), from, s->t1, key, s->filter, &rec);
  if (rc != RC_OK) return rc;
  // The cursor moves only with a delivered record: after RC_NO_DATA or a lost reply the next call
  // asks from the same place.
  s->cursor = rec;
  *out = rec;
  return RC_OK;
}

QX_EXPORT int QX_STDCALL SOE_MoveFirst(QX_HANDLE h, int rst) {
  if (h == nullptr) return RC_FAIL;
  SoeRecordSet* s = UsedSet(h, rst);
  if (s == nullptr) return RC_BAD_RST;
  // Range and filter stay, so the walk begins again at t0.
  memset(&s->cursor, 0, sizeof(s->cursor));
  return RC_OK;
}

QX_EXPORT int QX_STDCALL SOE_CloseRST(QX_HANDLE h, int rst) {
  if (h == nullptr) return RC_FAIL;
  // An index out of range or a slot already free is no error, so a second close also gives RC_OK.
  if (rst >= 0 && rst < kSoeRecordSets) FreeSet(Client(h)->SoeSets()[rst]);
  return RC_OK;
}

QX_EXPORT int QX_STDCALL SOE_ClearAllRST(QX_HANDLE h) {
  if (h == nullptr) return RC_FAIL;
  for (int i = 0; i < kSoeRecordSets; ++i) FreeSet(Client(h)->SoeSets()[i]);
  return RC_OK;
}

}  // extern "C"
