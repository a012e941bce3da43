// Exports of qel4api: current values (numeric batches, string and blob
// values) and history writes. Large batches go out in chunks whose requests
// stay well inside the packer's limit; the first failing chunk ends a call.
#include <algorithm>

#include "clientlib/include/qel4api.h"
#include "clientlib/qx_util.h"
#include "common/protocol_cmds.h"

using qx::Client;
using qx::kHeader;
using qx::kStatusByte;

namespace {

constexpr int kWriteRealChunk = 2000;
constexpr int kReadRealChunk = 2000;
constexpr int kWriteHisChunk = 100;
constexpr int kReadVarsChunk = 128;
constexpr int kVarReply = kHeader + static_cast<int>(sizeof(CVarVal));
constexpr uint8_t kVarSendType = VT_BLOB;

// Keeps a received string/blob record within its own 1000 data bytes: the
// length is the server's word, so it is bounded before anything uses it,
// and bytes past it are cleared.
void CleanVar(CVarVal& v) {
  if (v.length > kVarDataMax) v.length = kVarDataMax;
  memset(v.data + v.length, 0, kVarDataMax - v.length);
}

// Numeric batch writes: one status byte per record of each chunk.
int BatchWrite(void* h, CNameBaseVal* recs, int count, uint8_t sub, int chunk) {
  if (h == nullptr || recs == nullptr || count <= 0) return RC_FAIL;
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  for (int first = 0; first < count; first += chunk) {
    const int n = std::min(chunk, count - first);
    CNameBaseVal* part = recs + first;
    for (int i = 0; i < n; ++i) qx::NormaliseField(part[i].name, sizeof(part[i].name));
    QelReply r;
    const int rc = c->Request(GRP_DATA, sub, part, n * static_cast<int>(sizeof(CNameBaseVal)), r);
    if (rc != RC_OK) return rc;
    const int status = qx::ReplyStatus(r, kHeader + n);
    if (status != RC_OK) return status;
    const uint8_t* st = r.Payload();
    for (int i = 0; i < n; ++i) part[i].val.status = st[i];
  }
  return RC_OK;
}

// Batch reads: every record of a chunk is replaced by its reply record.
template <class Rec>
int BatchRead(void* h, Rec* recs, int count, uint8_t sub, int chunk, void (*prepare)(Rec&),
              void (*clean)(Rec&)) {
  if (h == nullptr || recs == nullptr || count <= 0) return RC_FAIL;
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  constexpr int kSize = static_cast<int>(sizeof(Rec));
  for (int first = 0; first < count; first += chunk) {
    const int n = std::min(chunk, count - first);
    Rec* part = recs + first;
    for (int i = 0; i < n; ++i) {
      qx::NormaliseField(part[i].name, sizeof(part[i].name));
      if (prepare != nullptr) prepare(part[i]);
    }
    QelReply r;
    const int rc = c->Request(GRP_DATA, sub, part, n * kSize, r);
    if (rc != RC_OK) return rc;
    if (r.status != RC_OK) return r.status;
    if (r.PayloadLength() != n * kSize) return RC_BAD_FRAME;
    memcpy(part, r.Payload(), static_cast<size_t>(n) * sizeof(Rec));
    for (int i = 0; i < n; ++i) {
      qx::NormaliseField(part[i].name, sizeof(part[i].name));
      if (clean != nullptr) clean(part[i]);
    }
  }
  return RC_OK;
}

void ClearVarData(CNameVarVal& r) {
  r.val.length = 0;
  memset(r.val.data, 0, sizeof(r.val.data));
}

void CleanNameVar(CNameVarVal& r) { CleanVar(r.val); }

// The reply of the single string/blob reads: a status, or the record.
int TakeVar(const QelReply& r, CVarVal* out) {
  const int status = qx::ReplyStatus(r, kVarReply);
  if (r.length != kVarReply) return status;
  memcpy(out, r.Payload(), sizeof(CVarVal));
  CleanVar(*out);
  return status;
}

int WriteVar(void* h, uint8_t sub, const char* name, QelTime t, int quality, const void* data, int length) {
  if (h == nullptr || data == nullptr) return RC_FAIL;
  if (!qx::TimeOk(t)) return RC_BAD_TIME;
  if (length < 1 || length > kVarDataMax) return RC_FAIL;
  if (name == nullptr || !qx::NameFits(name)) return RC_FAIL;
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  CFrameBuf& p = c->BeginPayload();
  auto rec = ZeroRecord<CNameVarVal>();
  SetTextField(rec.name, name);
  // Whatever type the caller names, the value goes as a blob; the server
  // gives it the tag's own type.
  CVarVal& v = rec.val;
  v.time = t;
  v.type = kVarSendType;
  v.quality = static_cast<uint8_t>(quality);
  v.length = static_cast<uint16_t>(length);
  memcpy(v.data, data, static_cast<size_t>(length));
  if (!qx::PutRecord(p, rec)) return RC_FAIL;
  return qx::StatusOnly(c, GRP_DATA, sub);
}

}  // namespace

extern "C" {

QX_EXPORT int QX_STDCALL QX_WriteReal(QX_HANDLE h, CNameBaseVal* records, int count) {
  return BatchWrite(h, records, count, CMD_WRITEREAL, kWriteRealChunk);
}

QX_EXPORT int QX_STDCALL QX_WriteHis(QX_HANDLE h, CNameBaseVal* records, int count) {
  return BatchWrite(h, records, count, CMD_WRITEHIS, kWriteHisChunk);
}

QX_EXPORT int QX_STDCALL QX_ReadReal(QX_HANDLE h, CNameBaseVal* records, int count) {
  return BatchRead<CNameBaseVal>(h, records, count, CMD_READREAL, kReadRealChunk, nullptr, nullptr);
}

QX_EXPORT int QX_STDCALL QX_ReadRealVars(QX_HANDLE h, CNameVarVal* records, int count) {
  return BatchRead<CNameVarVal>(h, records, count, CMD_READREALVARS, kReadVarsChunk, ClearVarData, CleanNameVar);
}

QX_EXPORT int QX_STDCALL QX_ReadRealVar(QX_HANDLE h, const char* name, CVarVal* out) {
  if (h == nullptr || name == nullptr || out == nullptr) return RC_FAIL;
  reinterpret_cast<uint8_t*>(out)[kStatusByte] = RC_FAIL;
  if (!qx::NameFits(name)) return RC_FAIL;
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  CFrameBuf& p = c->BeginPayload();
  auto q = ZeroRecord<NameRequest>();
  SetTextField(q.name, name);
  if (!qx::PutRecord(p, q)) return RC_FAIL;
  QelReply r;
  const int rc = c->Request(GRP_DATA, CMD_READREALVAR, r);
  if (rc != RC_OK) return rc;
  return TakeVar(r, out);
}

QX_EXPORT int QX_STDCALL QX_ReadHisVar(QX_HANDLE h, const char* name, QelTime t, int mode, CVarVal* out) {
  if (h == nullptr || name == nullptr || out == nullptr) return RC_FAIL;
  if (!qx::TimeOk(t)) return RC_BAD_TIME;
  reinterpret_cast<uint8_t*>(out)[kStatusByte] = RC_FAIL;
  if (!qx::NameFits(name)) return RC_FAIL;
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  CFrameBuf& p = c->BeginPayload();
  auto q = ZeroRecord<HisVarRequest>();
  SetTextField(q.name, name);
  q.time = t;
  q.mode = static_cast<uint32_t>(mode);
  if (!qx::PutRecord(p, q)) return RC_FAIL;
  QelReply r;
  const int rc = c->Request(GRP_DATA, CMD_READHISVAR, r);
  if (rc != RC_OK) return rc;
  return TakeVar(r, out);
}

QX_EXPORT int QX_STDCALL QX_WriteRealVar(QX_HANDLE h, const char* name, int /*type*/, int /*reserved*/, QelTime t,
                                         int quality, const void* data, int length) {
  return WriteVar(h, CMD_WRITEREALVAR, name, t, quality, data, length);
}

QX_EXPORT int QX_STDCALL QX_WriteHisVar(QX_HANDLE h, const char* name, int /*type*/, int /*reserved*/, QelTime t,
                                        int quality, const void* data, int length) {
  return WriteVar(h, CMD_WRITEHISVAR, name, t, quality, data, length);
}

}  // extern "C"
