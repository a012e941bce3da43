// Helpers shared by the exports of qel4api: argument checks, name fields,
// little-endian payload writing and the reading of reply lengths. Nothing
// here is visible outside the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "clientlib/frame_buf.h"
#include "clientlib/qel_client.h"
#include "common/frame_header.h"
#include "common/qel_types.h"
#include "common/request_records.h"
#include "common/result_codes.h"
#include "common/value_records.h"

namespace qx {

inline constexpr int kHeader = static_cast<int>(kFrameHeaderSize);
// One numeric sample or value record on the wire.
inline constexpr int kSample = static_cast<int>(sizeof(CBaseVal));
// Byte 18 of a value record carries its own result.
inline constexpr size_t kStatusByte = offsetof(CBaseVal, status);
// A name in an 80-byte request field holds at most this many characters.
inline constexpr size_t kNameMax = kTagNameLen - 1;
// Filter expressions the server takes whole.
inline constexpr size_t kExprMax = 500;

inline CQelClient* Client(void* h) { return static_cast<CQelClient*>(h); }

inline bool TimeOk(QelTime t) { return t >= kQelTimeMin && t <= kQelTimeMax; }

// Length of a caller's text, looked at no further than limit + 1 bytes, so
// that "longer than limit" is known without reading an unended text to its
// end.
inline size_t TextLen(const char* s, size_t limit) { return strnlen(s, limit + 1); }
inline bool NameFits(const char* name) { return TextLen(name, kNameMax) <= kNameMax; }

// Ends a fixed text field of the caller's record: its last byte NUL and
// every byte after the text's end 0, so stale bytes never reach the wire.
inline void NormaliseField(char* field, size_t width) {
  field[width - 1] = '\0';
  const size_t n = strlen(field);
  memset(field + n, 0, width - n);
}

// Appends a request record (common/request_records.h) as it lies in memory.
template <class R>
bool PutRecord(CFrameBuf& p, const R& r) {
  return p.Append(&r, static_cast<int>(sizeof(R)));
}
// Appends the text and its NUL.
bool PutText(CFrameBuf& p, const char* text, size_t length);

inline int64_t LoadI64(const uint8_t* p) {
  int64_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}
inline uint32_t LoadU32(const uint8_t* p) { return FrameLoadLe32(p); }

// The result of a reply that must be `want` bytes long (header included):
// a header-only refusal gives its status, any other length RC_FAIL,
// otherwise the status.
inline int ReplyStatus(const QelReply& r, int want) {
  if (r.status != RC_OK && r.length == kHeader) return r.status;
  if (r.length != want) return RC_FAIL;
  return r.status;
}

// Sends the payload buffer's content and checks the reply against `want`.
int StatusOnly(CQelClient* c, uint8_t group, uint8_t sub);

}  // namespace qx
