// String and blob history blocks.
//
// String and blob tags use the same page chains and page header as numeric
// tags (his_page.h), but a page holds whole CVarVal records. The raw block
// is a run of entries in ascending time:
//   uint32 L       entry length including this 8-byte head
//   uint32 marker  kVarEntryMarker
//   L - 8 bytes    the first L - 8 bytes of the 1024-byte CVarVal
// L = 32 + k, k = data length (+1 for a STRING's terminating zero) rounded
// up to a multiple of 8; when k exceeds 1000 the whole record is stored and
// L is 1032. So every entry is 32..1032 bytes and a multiple of 8.
//
// Runs under the volume-set lock, like everything in his_page.h.
#pragma once

#include <cstdint>
#include <memory>

#include "common/value_records.h"
#include "server/storage/history/his_page.h"

inline constexpr uint32_t kVarEntryMarker = 0xA1A2A3A4u;
inline constexpr int32_t kVarEntryMin = 32;
inline constexpr int32_t kVarEntryMax = 1032;
// A string/blob raw block may not exceed this many bytes; Pack fails above.
inline constexpr int32_t kHisVarRawLimit = 130039;
inline constexpr int32_t kHisMaxRecords = 2048;
// The compressed first half of a split page should land in this range.
inline constexpr int32_t kVarSplitLow = 1500;
inline constexpr int32_t kVarSplitHigh = 2200;

struct VarEntry {
  uint32_t length;  // L, head included
  uint32_t marker;  // kVarEntryMarker
};
static_assert(sizeof(VarEntry) == 8);

// Entry length L (32..1032) of a record, from its length field and type.
int32_t VarEntryLen(const CVarVal& rec);

// One string/blob page in work. The volume set keeps six.
class CHisVarBuf : public CHisBlockBuf {
 public:
  CHisVarBuf();
  ~CHisVarBuf();

  CVarVal* Records() { return m_recs.get(); }
  const CVarVal* Records() const { return m_recs.get(); }
  // 0..kHisMaxRecords; false and unchanged outside.
  bool SetCount(int n);

  // RawBlock() is the raw area as the last Unpack, Pack, PackReplacing or
  // PackedSize left it.

  // Header test: magic, 40 <= used <= 4096, tag id, type 6 or 7.
  bool Check(uint32_t tagId) const;
  // Decodes the block into records; false on a damaged block (no records).
  bool Unpack();
  // Rebuilds the page image from the records; false when they do not fit
  // (raw limit or 4056 compressed bytes), the page image then unchanged.
  bool Pack();
  // Builds into `out_image` (4096 bytes, not this buffer's page) a page in
  // which record i is replaced by `rec`; the buffer's own image and records
  // stay as they are. Same failure rules as Pack.
  bool PackReplacing(const CVarVal& rec, int i, uint8_t* out_image);
  // Appends the record at the end (callers keep the time order) and packs:
  // 1 done, 0 when it does not fit (buffer and page image unchanged).
  int AppendRecord(const CVarVal& rec);
  // Compressed size of the block made of the first n records (n clamped to
  // 0..Count); 0 on a compressor error.
  int32_t PackedSize(int n);
  // Index of the last record with time <= t; 0 when none.
  int FindFloor(QelTime t) const { return HisFloorIndex(m_recs.get(), m_count, t); }
  // How many records stay in the first page when this full page is split,
  // so that the first page's block compresses to about 1500..2200 bytes.
  int SplitPoint();
  // Candidate halves the last SplitPoint compressed (1..4).
  int SplitProbes() const { return m_splitProbes; }

 private:
  // Codes records 0..count-1 (record `repl_i` taken from `repl`) into the
  // raw area; the raw length, or -1 when the raw limit is passed.
  int32_t BuildRaw(int count, const CVarVal* repl, int repl_i);
  bool PackInto(uint8_t* image, const CVarVal* repl, int repl_i);

  std::unique_ptr<CVarVal[]> m_recs;     // kHisMaxRecords
  int m_splitProbes = 0;
};

inline constexpr int kHisVarBufCount = 6;
using CHisVarPool = tHisBufPool<CHisVarBuf, kHisVarBufCount>;

// The walk of LocateHisPage (his_page.h) over a string/blob chain; the page
// found stays in the buffer's image and the room is reported as 0.
HisRead LocateVarHisPage(CVolData& vol, CHisVarBuf& buf, uint32_t tagId, QelTime t, HisPageLoc& out);
