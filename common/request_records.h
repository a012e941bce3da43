// Request records of the database protocol: the fixed part of every
// command's payload (the bytes right after the 16-byte frame header), built
// by the client library and read by the server's handlers. Commands whose
// payload is one record of another header (t_qeltag, CNameBaseVal batches,
// CNameVarVal, SoeRecord, ActRecord, OptRecord, CtrlRequest) use that record
// as it stands. Some requests carry a text behind their fixed part: a tag
// name, a filter expression or a list of names, each ended by a NUL (and
// each name of a list by a line feed). Little-endian, no padding.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/frame_header.h"
#include "common/opt_records.h"
#include "common/qel_types.h"
#include "common/tag_record.h"
#include "common/value_records.h"

static_assert(std::endian::native == std::endian::little, "requests are sent as they lie in memory");

// Text fields of the tag search patterns.
inline constexpr size_t kTagPatternLen = 80;
// The SOE filter field: at most 511 characters and a NUL.
inline constexpr size_t kSoeFilterLen = 512;

#pragma pack(push, 1)

// CMD_TAGQUERY: a page of definitions from the cursor on.
struct TagQueryRequest {
  uint32_t bucket;                     // 0: cursor, as the previous page's reply gave it
  uint32_t pos;                        // 4
  char namePattern[kTagPatternLen];    // 8
  char descPattern[kTagPatternLen];    // 88
  int8_t type;                         // 168: -1 any
  int8_t kind;                         // 169: -1 any
};
static_assert(sizeof(TagQueryRequest) == 170);
static_assert(offsetof(TagQueryRequest, namePattern) == 8 && offsetof(TagQueryRequest, descPattern) == 88);
static_assert(offsetof(TagQueryRequest, type) == 168 && offsetof(TagQueryRequest, kind) == 169);

// CMD_TAGINPORT: create a tag or change the attributes the mask names.
struct TagInportRequest {
  uint32_t mask;     // 0: TagModifyMask
  t_qeltag record;   // 4
};
static_assert(sizeof(TagInportRequest) == 260);
static_assert(offsetof(TagInportRequest, record) == 4);

// CMD_READHIS and CMD_QUERYHISEXP: one page of a tag's history from t0 on.
// CMD_READHIS follows it with the tag name as text; CMD_QUERYHISEXP with a
// HisExpPageTail.
struct HisPageRequest {
  QelTime t0;     // 0: the page starts here (the client's cursor)
  QelTime t1;     // 8
  QelTime step;   // 16: 0 raw samples, otherwise the interval of stepped values
  uint32_t mode;  // 24: not used by the filtered query
};
static_assert(sizeof(HisPageRequest) == 28);
static_assert(offsetof(HisPageRequest, t1) == 8 && offsetof(HisPageRequest, step) == 16);
static_assert(offsetof(HisPageRequest, mode) == 24);

struct HisExpPageRequest {
  HisPageRequest page;       // 0
  char name[kTagNameLen];    // 28: then the filter text
};
static_assert(sizeof(HisExpPageRequest) == 108);
static_assert(offsetof(HisExpPageRequest, name) == 28);

// CMD_READHIS_EX: values of many tags at one time; the name list follows.
struct HisAtTimeRequest {
  QelTime time;  // 0
};
static_assert(sizeof(HisAtTimeRequest) == 8);

// CMD_READORIGHIS: stored samples of many tags at one time; the name list
// follows.
struct OrigHisRequest {
  QelTime time;   // 0
  uint32_t mode;  // 8
};
static_assert(sizeof(OrigHisRequest) == 12);

// CMD_GETHISSUM: statistics of one tag over a range.
struct HisSumRequest {
  char name[kTagNameLen];  // 0
  QelTime t0;              // 80
  QelTime t1;              // 88
};
static_assert(sizeof(HisSumRequest) == 96);
static_assert(offsetof(HisSumRequest, t0) == 80 && offsetof(HisSumRequest, t1) == 88);

// CMD_GETHISSUM_EX: statistics per step interval.
struct HisSumStepRequest {
  char name[kTagNameLen];  // 0
  QelTime t0;              // 80
  QelTime t1;              // 88
  QelTime step;            // 96
};
static_assert(sizeof(HisSumStepRequest) == 104);
static_assert(offsetof(HisSumStepRequest, t0) == 80 && offsetof(HisSumStepRequest, step) == 96);

// CMD_COUNTKSTACT: switches between two values of one tag.
struct KstActRequest {
  char name[kTagNameLen];  // 0
  QelTime t0;              // 80
  QelTime t1;              // 88
  int32_t valueA;          // 96
  int32_t valueB;          // 100
};
static_assert(sizeof(KstActRequest) == 104);
static_assert(offsetof(KstActRequest, valueA) == 96 && offsetof(KstActRequest, valueB) == 100);

// CMD_GETHISSUMEXP and CMD_COUNTHISEXP: the filter text follows (it may be
// absent, which is the empty filter).
struct HisExpRequest {
  QelTime t0;              // 0
  QelTime t1;              // 8
  char name[kTagNameLen];  // 16
};
static_assert(sizeof(HisExpRequest) == 96);
static_assert(offsetof(HisExpRequest, t1) == 8 && offsetof(HisExpRequest, name) == 16);

// CMD_READHISVAR: the string/blob item of one tag at a time.
struct HisVarRequest {
  char name[kTagNameLen];  // 0
  QelTime time;            // 80
  uint32_t mode;           // 88
};
static_assert(sizeof(HisVarRequest) == 92);
static_assert(offsetof(HisVarRequest, time) == 80 && offsetof(HisVarRequest, mode) == 88);

// CMD_READREALVAR; also the head of CMD_WRITEHISBASEYBVALS (CBaseVal
// records follow) and CMD_VARBAKWRITE (CVarVal records follow).
struct NameRequest {
  char name[kTagNameLen];  // 0
};
static_assert(sizeof(NameRequest) == 80);

// CMD_GETHISBASEYBVAL and CMD_VARBAKREAD: stored items of one tag from a time on.
struct NameTimeRequest {
  char name[kTagNameLen];  // 0
  QelTime time;            // 80
};
static_assert(sizeof(NameTimeRequest) == 88);
static_assert(offsetof(NameTimeRequest, time) == 80);

// CMD_SOEGETNEXT: the first record after (from, key) up to `to` that passes
// the filter.
struct SoeNextRequest {
  QelTime from;                // 0
  QelTime to;                  // 8
  uint32_t key;                // 16: 0 takes records at `from` itself
  char filter[kSoeFilterLen];  // 20: empty for no filter
};
static_assert(sizeof(SoeNextRequest) == 532);
static_assert(offsetof(SoeNextRequest, to) == 8 && offsetof(SoeNextRequest, key) == 16);
static_assert(offsetof(SoeNextRequest, filter) == 20);

// CMD_OPTMODPASS: passwords travel only as digests.
struct ModPassRequest {
  char user[kOptNameLen];                // 0
  uint8_t oldDigest[kOptDigestLen];      // 16
  uint8_t newDigest[kOptDigestLen];      // 32
};
static_assert(sizeof(ModPassRequest) == 48);
static_assert(offsetof(ModPassRequest, oldDigest) == 16 && offsetof(ModPassRequest, newDigest) == 32);

// CMD_VOLLOAD and CMD_VOLDOWN.
struct VolNumberRequest {
  uint32_t number;  // 0
};
static_assert(sizeof(VolNumberRequest) == 4);

#pragma pack(pop)

// Length of a whole request frame whose payload is the record R and `tail`
// more bytes.
template <class R>
constexpr uint32_t RequestFrameLen(uint32_t tail = 0) {
  return kFrameHeaderSize + static_cast<uint32_t>(sizeof(R)) + tail;
}

// The shortest frames of the requests with a text behind their record: a
// one-character name and its NUL, a filter or name list that is only its NUL.
inline constexpr uint32_t kReadHisMinLen = RequestFrameLen<HisPageRequest>(2);
inline constexpr uint32_t kQueryHisExpMinLen = RequestFrameLen<HisExpPageRequest>(1);
inline constexpr uint32_t kReadHisExMinLen = RequestFrameLen<HisAtTimeRequest>(1);
inline constexpr uint32_t kReadOrigHisMinLen = RequestFrameLen<OrigHisRequest>(1);
static_assert(kReadHisMinLen == 46 && kQueryHisExpMinLen == 125);
static_assert(kReadHisExMinLen == 25 && kReadOrigHisMinLen == 29);

// The record R at the start of the frame's payload. The caller has checked
// that the frame is at least RequestFrameLen<R>() long.
template <class R>
R LoadRequest(const uint8_t* frame) {
  R r;
  std::memcpy(&r, frame + kFrameHeaderSize, sizeof(R));
  return r;
}

// A request record with every byte 0, its fields then set one by one.
template <class R>
R ZeroRecord() {
  R r;
  std::memset(&r, 0, sizeof(r));
  return r;
}

// Fills a text field: at most width - 1 characters of text, zeros behind,
// so the field always ends in a NUL and carries no stale bytes.
template <size_t N>
void SetTextField(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  if (text == nullptr) return;
  size_t n = 0;
  while (n < N - 1 && text[n] != '\0') ++n;
  std::memcpy(field, text, n);
}
