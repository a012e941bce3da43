// Exports of qel4api: handles and connection, tags, operators and roles, and
// the authenticity answer.
#include <memory>
#include <new>
#include <unordered_set>

#include "clientlib/include/qel4api.h"
#include "clientlib/qx_util.h"
#include "common/digest.h"
#include "common/lib_auth.h"
#include "common/protocol_cmds.h"

using qx::Client;
using qx::kHeader;

namespace {

constexpr int kTagReply = kHeader + static_cast<int>(sizeof(t_qeltag));
constexpr size_t kTagOutcomeOffset = offsetof(t_qeltag, outcome);
constexpr int kTagPageMax = 1000;
// Cursor (8 bytes) in front of the records of a query page.
constexpr int kTagQueryHead = kHeader + 8;
constexpr uint32_t kTagCursorEnd = 0xFFFFFFFFu;

// A name sent as text and NUL (tag, role and operator deletions).
int NameOnly(void* h, const char* name, uint8_t group, uint8_t sub) {
  if (h == nullptr || name == nullptr) return RC_FAIL;
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  // The name is built in the client's own payload buffer, which StatusOnly then sends; no other
  // request on this handle may come between the two steps.
  CFrameBuf& p = c->BeginPayload();
  if (!qx::PutText(p, name, strlen(name))) return RC_FAIL;
  return qx::StatusOnly(c, group, sub);
}

// Sends the caller's struct byte for byte, so its memory layout is the wire layout and size must
// be its sizeof. The text fields go as the caller left them, and the reply must be a bare header.
int Record(void* h, const void* record, int size, uint8_t group, uint8_t sub) {
  if (h == nullptr || record == nullptr) return RC_FAIL;
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  CFrameBuf& p = c->BeginPayload();
  if (!p.Append(record, size)) return RC_FAIL;
  return qx::StatusOnly(c, group, sub);
}

// Lists of whole records (roles, operators): at most max are copied.
int GetList(void* h, void* buffer, int max, int* count, int size, uint8_t sub) {
  if (h == nullptr || buffer == nullptr || count == nullptr || max <= 0) return RC_FAIL;
  *count = 0;
  CQelClient* c = Client(h);
  QelReply r;
  const int rc = c->Request(GRP_OPT, sub, nullptr, 0, r);
  if (rc != RC_OK) return rc;
  if (r.status != RC_OK) return r.status;
  // The division drops a partial record at the end, and a reply without payload gives 0. What goes
  // to *count is the number copied, so a list cut to max looks like one of exactly max records.
  int n = r.PayloadLength() / size;
  if (n > max) n = max;
  if (n > 0) memcpy(buffer, r.Payload(), static_cast<size_t>(n) * static_cast<size_t>(size));
  *count = n;
  return RC_OK;
}

}  // namespace

extern "C" {

// A failed allocation gives a null handle, which the exports that take a handle answer with
// RC_FAIL.
QX_EXPORT QX_HANDLE QX_STDCALL QX_Create(void) { return new (std::nothrow) CQelClient(); }

QX_EXPORT int QX_STDCALL QX_Destory(QX_HANDLE h) {
  if (h == nullptr) return RC_FAIL;
  delete Client(h);  // closes the connection
  return RC_OK;
}

QX_EXPORT int QX_STDCALL QX_Connect(QX_HANDLE h, const char* address, short port, const char* user,
                                    const char* password) {
  if (h == nullptr) return RC_FAIL;
  // Port 40000, for example, arrives as -25536 and becomes 40000 again in the cast to uint16_t;
  // only 0 is refused here.
  if (address == nullptr || user == nullptr || password == nullptr || port == 0) return RC_FAIL;
  // Ports above 32767 arrive negative in a short.
  return Client(h)->Connect(address, static_cast<uint16_t>(port), user, password,
                            CQelClient::kDefaultConnectSeconds);
}

QX_EXPORT int QX_STDCALL QX_DisConnnect(QX_HANDLE h) {
  if (h == nullptr) return RC_FAIL;
  Client(h)->Close();
  return RC_OK;
}

// The answer is the client's last known state: a link the server has closed counts as connected
// until a request finds out.
QX_EXPORT int QX_STDCALL QX_IsConnnect(QX_HANDLE h, int* connected) {
  if (h == nullptr || connected == nullptr) return RC_FAIL;
  *connected = Client(h)->IsLogged() ? 1 : 0;
  return RC_OK;
}

QX_EXPORT int QX_STDCALL QX_TagInport(QX_HANDLE h, uint32_t modifyMask, t_qeltag* record, uint8_t* outcome) {
  if (h == nullptr || record == nullptr || outcome == nullptr) return RC_FAIL;
  // The caller's own record is put in order, before the login check, so its text fields may change
  // even when the call then returns RC_NOT_CONNECTED.
  qx::NormaliseField(record->name, sizeof(record->name));
  qx::NormaliseField(record->description, sizeof(record->description));
  qx::NormaliseField(record->unit, sizeof(record->unit));
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  CFrameBuf& p = c->BeginPayload();
  TagInportRequest q;
  q.mask = modifyMask;
  q.record = *record;
  if (!qx::PutRecord(p, q)) return RC_FAIL;
  QelReply r;
  const int rc = c->Request(GRP_TAG, CMD_TAGINPORT, r);
  if (rc != RC_OK) return rc;
  // A bare-header refusal yields its own status and any other wrong length RC_FAIL; both leave
  // outcome and record alone. A full reply sets the outcome even when its status is an error, but
  // the record is replaced only on RC_OK.
  const int status = qx::ReplyStatus(r, kTagReply);
  if (r.length != kTagReply) return status;
  *outcome = r.Payload()[kTagOutcomeOffset];
  if (r.status == RC_OK) memcpy(record, r.Payload(), sizeof(t_qeltag));
  return status;
}

QX_EXPORT int QX_STDCALL QX_TagQuery(QX_HANDLE h, const char* namePattern, const char* descPattern, int type,
                                     int kind, TagQueryCallback callback, void* user) {
  if (h == nullptr || namePattern == nullptr || descPattern == nullptr || callback == nullptr) return RC_FAIL;
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  // One buffer serves all pages, so the callback must copy what it wants to keep: the next page
  // overwrites it, and it is freed on return.
  std::unique_ptr<t_qeltag[]> page(new (std::nothrow) t_qeltag[kTagPageMax]);
  if (!page) return RC_FAIL;

  // A server that hands back a cursor it gave before would page forever.
  std::unordered_set<uint64_t> seen;
  uint64_t cursor = 0;  // bucket in the low word, position in the high one
  // Each round asks for the page at the cursor and takes the next cursor from the reply. A failure
  // on a later page ends the call after earlier pages have already gone to the callback.
  while (static_cast<uint32_t>(cursor) != kTagCursorEnd) {
    try {
      if (!seen.insert(cursor).second) return RC_FAIL;
    } catch (const std::bad_alloc&) {
      return RC_FAIL;
    }
    CFrameBuf& p = c->BeginPayload();
    // Patterns are cut to 79 characters; type and kind go as signed bytes.
    auto q = ZeroRecord<TagQueryRequest>();
    // A cursor of 0x0000000500000002 goes out as bucket 2 and pos 5.
    q.bucket = static_cast<uint32_t>(cursor);
    q.pos = static_cast<uint32_t>(cursor >> 32);
    SetTextField(q.namePattern, namePattern);
    SetTextField(q.descPattern, descPattern);
    q.type = static_cast<int8_t>(type);
    q.kind = static_cast<int8_t>(kind);
    if (!qx::PutRecord(p, q)) return RC_FAIL;

    QelReply r;
    const int rc = c->Request(GRP_TAG, CMD_TAGQUERY, r);
    if (rc != RC_OK) return rc;
    if (r.status != RC_OK) return r.status;
    // The eight cursor bytes must be there before LoadI64 reads them. A page may hold no records
    // at all; the callback is then called with n = 0.
    if (r.length < kTagQueryHead) return RC_FAIL;
    cursor = static_cast<uint64_t>(qx::LoadI64(r.Payload()));
    int n = (r.length - kTagQueryHead) / static_cast<int>(sizeof(t_qeltag));
    if (n > kTagPageMax) n = kTagPageMax;
    if (n > 0) memcpy(page.get(), r.frame + kTagQueryHead, static_cast<size_t>(n) * sizeof(t_qeltag));
    callback(page.get(), n, user);
  }
  return RC_OK;
}

// The record is question and answer at once: it is sent whole and overwritten only by a
// full-length reply of status RC_OK.
QX_EXPORT int QX_STDCALL QX_TagGetAttr(QX_HANDLE h, t_qeltag* record) {
  if (h == nullptr || record == nullptr) return RC_FAIL;
  record->name[sizeof(record->name) - 1] = '\0';
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  QelReply r;
  const int rc = c->Request(GRP_TAG, CMD_TAGGETATTR, record, sizeof(t_qeltag), r);
  if (rc != RC_OK) return rc;
  const int status = qx::ReplyStatus(r, kTagReply);
  if (r.length == kTagReply && r.status == RC_OK) memcpy(record, r.Payload(), sizeof(t_qeltag));
  return status;
}

QX_EXPORT int QX_STDCALL QX_TagDel(QX_HANDLE h, const char* name) { return NameOnly(h, name, GRP_TAG, CMD_TAGDEL); }

QX_EXPORT int QX_STDCALL QX_OptAddAct(QX_HANDLE h, const ActRecord* role) {
  return Record(h, role, sizeof(ActRecord), GRP_OPT, CMD_OPTADDACT);
}

QX_EXPORT int QX_STDCALL QX_OptDelAct(QX_HANDLE h, const char* role) {
  return NameOnly(h, role, GRP_OPT, CMD_OPTDELACT);
}

QX_EXPORT int QX_STDCALL QX_OptAddOpt(QX_HANDLE h, const OptRecord* op) {
  return Record(h, op, sizeof(OptRecord), GRP_OPT, CMD_OPTADDOPT);
}

QX_EXPORT int QX_STDCALL QX_OptDelOpt(QX_HANDLE h, const char* user) {
  return NameOnly(h, user, GRP_OPT, CMD_OPTDELOPT);
}

QX_EXPORT int QX_STDCALL QX_OptModPass(QX_HANDLE h, const char* user, const char* oldPassword,
                                       const char* newPassword) {
  if (h == nullptr || user == nullptr || oldPassword == nullptr || newPassword == nullptr) return RC_FAIL;
  CQelClient* c = Client(h);
  if (!c->IsLogged()) return RC_NOT_CONNECTED;
  // Passwords leave the library only as digests.
  auto q = ZeroRecord<ModPassRequest>();
  SetTextField(q.user, user);
  Md5String(oldPassword, q.oldDigest);
  Md5String(newPassword, q.newDigest);
  QelReply r;
  const int rc = c->Request(GRP_OPT, CMD_OPTMODPASS, &q, sizeof(q), r);
  if (rc != RC_OK) return rc;
  // Success is a bare header; a reply with any payload gives RC_FAIL.
  return qx::ReplyStatus(r, kHeader);
}

QX_EXPORT int QX_STDCALL QX_OptGetActors(QX_HANDLE h, ActRecord* buffer, int max, int* count) {
  return GetList(h, buffer, max, count, sizeof(ActRecord), CMD_OPTGETACTORS);
}

QX_EXPORT int QX_STDCALL QX_OptGetOperators(QX_HANDLE h, OptRecord* buffer, int max, int* count) {
  return GetList(h, buffer, max, count, sizeof(OptRecord), CMD_OPTGETOPERATORS);
}

// Works without a handle or connection. No size is passed, so the buffer must have room for
// whatever LibAuthAnswer writes.
QX_EXPORT int QX_STDCALL user_f001(uint8_t* buffer) {
  if (buffer == nullptr) return RC_FAIL;
  LibAuthAnswer(buffer);
  return RC_OK;
}

}  // extern "C"
