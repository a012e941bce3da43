// History pages and numeric sample blocks.
//
// A tag's history of one month is a chain of 4096-byte pages in that month's
// data volume. Each page is a 40-byte HisPageHeader followed by one block of
// samples: the samples are coded into a compact byte stream (the raw block)
// and the raw block is compressed with LZO1X-1 into the 4056 bytes behind
// the header. This file holds the header, the numeric block coding
// (types 1..5), the numeric work buffer CHisPageBuf, the one interpolation
// rule of the history store, the pools of work buffers and the bounded walk
// that locates a page in a chain. String and blob blocks are in his_var.h.
//
// Numeric sample code (one per sample, ascending time):
//   control byte  bit 7: a quality byte follows; bits 5..6: n extra time
//                 bytes (0..3); bits 0..4: bits 0..4 of the time delta
//   quality       present only when the quality is not 0
//   time bytes    bits 5..12, 13..20, 21..28 of the delta (n of them)
//   value         DIGITAL 1 byte, INT32/FLOAT32 4 bytes, INT64/FLOAT64 8
// The delta is the unsigned 32-bit difference of the low halves of this and
// the previous sample's time; the first sample's delta is 0 and decoding
// starts at the header's firstTime.
//
// Everything here runs under the volume-set lock; the buffers are owned by
// the volume set and reused, so packing and unpacking never allocate.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/qel_types.h"
#include "common/result_codes.h"
#include "common/value_records.h"
#include "server/storage/realtime/interpolate.h"
#include "server/storage/volume/his_page_header.h"
#include "common/net/lzo_codec.h"

// ---- block limits -------------------------------------------------------------

// Every raw block is decompressed into an area of this size.
inline constexpr int32_t kHisRawCap = 131072;
// A numeric raw block may not exceed this many bytes; Pack fails above it.
inline constexpr int32_t kHisNumRawLimit = 131054;
// Room() leaves this much raw space as the soft limit for appends.
inline constexpr int32_t kHisNumRawSoft = 130048;
// Room() measures `used` against this (not the full page) as a safety margin.
inline constexpr int32_t kHisUsedSoft = 4032;
inline constexpr int32_t kHisMaxSamples = 25600;
// Time deltas from this value on cannot be coded (29 bits).
inline constexpr uint32_t kHisDeltaLimit = 536870912u;
// LZO1X-1 output for n input bytes is at most n + n/16 + 67; the packed
// areas hold that for a full raw area.
inline constexpr int32_t kLzoOutCap = kHisRawCap + kHisRawCap / 16 + 67;

// Value bytes of one numeric sample on a page of this type; 0 for a type
// that has no numeric block.
int HisValueWidth(uint8_t type);

// Header test shared by both page kinds: magic, 40 <= used <= 4096, the
// tag id, and a type of the kind (1..5 numeric, 6..7 string/blob).
bool CheckHisHeader(const HisPageHeader& h, uint32_t tagId, bool numeric);
// Free room in samples that a numeric page's header leaves (CHisPageBuf::Room).
int HisRoomOf(const HisPageHeader& h);

// ---- page location ------------------------------------------------------------

// Where in a tag's chain an instant belongs (result of locating a page).
struct HisPageLoc {
  uint32_t page = kNoPage;
  int32_t count = 0;
  int32_t room = 0;  // free room in samples; 0 for string/blob pages
  uint32_t next = kNoPage;
  int64_t firstTime = 0;
  int64_t lastTime = 0;
};

// ---- work buffers ---------------------------------------------------------------

// What the numeric and the string/blob work buffers share: the 4096-byte
// page image, the raw area a block is decoded from or coded into, the LZO
// output and work memory, and the lengths the last unpack or pack left.
// Heap-backed; the derived buffers add their decoded samples or records.
class CHisBlockBuf {
 public:
  CHisBlockBuf(const CHisBlockBuf&) = delete;
  CHisBlockBuf& operator=(const CHisBlockBuf&) = delete;

  // Forgets the decoded items and the lengths (taking from the pool).
  void Clear() {
    m_count = 0;
    m_rawLen = 0;
    m_lzoLen = 0;
    m_codedCount = 0;
    m_codedLen = 0;
    m_codedType = 0;
  }

  // The 4096-byte page image, filled by a page read before Check.
  uint8_t* Page() { return m_page.get(); }
  const uint8_t* Page() const { return m_page.get(); }
  HisPageHeader Header() const;
  void SetHeader(const HisPageHeader& h);
  // Makes the image a fresh empty page of the tag's chain: magic, used 40,
  // no next page, tag id and type; times, counts and the block zero.
  void InitPage(uint32_t tagId, uint8_t type);

  // Decoded samples or records.
  int Count() const { return m_count; }

  // Raw block of the last Unpack or Pack and its length.
  const uint8_t* RawBlock() const { return m_raw.get(); }
  int32_t RawLen() const { return m_rawLen; }
  // Length of the last LZO output of Pack.
  int32_t LzoLen() const { return m_lzoLen; }

 protected:
  CHisBlockBuf();
  ~CHisBlockBuf();

  uint8_t* Raw() { return m_raw.get(); }
  // Decompresses the page's block (header `h`, 40 < used <= 4096) into the
  // raw area: its length, or -1 when the block is damaged.
  int32_t InflateBlock(const HisPageHeader& h);
  // Compresses the first `len` raw bytes: the LZO length, or -1 on a
  // compressor error.
  int32_t DeflateRaw(int32_t len);
  // Writes the page `h` without a block into `image`: used 40, no count,
  // no raw length, the block area zero.
  void PutEmptyBlock(uint8_t* image, HisPageHeader h);
  // Compresses the `raw_len` coded bytes of `count` items (first..last in
  // time) and writes the page into `image`; false, `image` untouched, when
  // the compressor fails or the result passes the 4056 bytes of a page.
  bool PutBlock(uint8_t* image, HisPageHeader h, int32_t raw_len, int count, QelTime first,
                QelTime last);

  int32_t m_count = 0;
  int32_t m_rawLen = 0;
  int32_t m_lzoLen = 0;
  // The raw area's first m_codedLen bytes are the codes of the first
  // m_codedCount items as they stand (m_codedCount -1: not known), so that
  // a pack after an append codes only the new items. Whatever changes an
  // item below m_codedCount makes it -1; a page of another type codes all.
  int32_t m_codedCount = 0;
  int32_t m_codedLen = 0;
  uint8_t m_codedType = 0;  // the page type they were coded for

 private:
  std::unique_ptr<uint8_t[]> m_page;     // kHisPageBytes
  std::unique_ptr<uint8_t[]> m_raw;      // kHisRawCap
  std::unique_ptr<uint8_t[]> m_packed;   // kLzoOutCap
  std::unique_ptr<uint64_t[]> m_wrkmem;  // LzoWorkMemSize(), pointer-aligned
};

// The index of the last item with time <= t in items sorted by time; 0
// when there is none.
template <class Item>
int HisFloorIndex(const Item* a, int count, QelTime t) {
  const Item* it =
      std::upper_bound(a, a + count, t, [](QelTime v, const Item& s) { return v < s.time; });
  const int idx = static_cast<int>(it - a);
  return idx == 0 ? 0 : idx - 1;
}

// One numeric page in work: the page image as read or to be written, and
// its samples unpacked. The volume set keeps eight of these.
class CHisPageBuf : public CHisBlockBuf {
 public:
  CHisPageBuf();
  ~CHisPageBuf();

  // The unpacked samples, ascending in time. Writers may edit them in place
  // and then Pack (which then codes them all again).
  CBaseVal* Samples() {
    m_codedCount = -1;
    return m_samples.get();
  }
  const CBaseVal* Samples() const { return m_samples.get(); }
  // Sets the sample count (0..kHisMaxSamples); false and unchanged outside.
  bool SetCount(int n);
  // Inserts s at index i (0..Count), moving the later samples up; false when
  // the buffer is full or i is out of range.
  bool InsertSample(int i, const CBaseVal& s);

  // Header test: magic, 40 <= used <= 4096, tag id and a numeric type.
  bool Check(uint32_t tagId) const;
  // Decodes the page's block into the samples; false on a damaged block
  // (the buffer then holds no samples).
  bool Unpack();
  // Rebuilds the page image from the samples; false when they cannot be
  // coded or do not fit, in which case the page image is left as it was.
  bool Pack();
  // Estimate of how many more samples the page can take (may be <= 0).
  int Room() const;
  // Index of the last sample with time <= t; 0 when there is none.
  int FindFloor(QelTime t) const { return HisFloorIndex(m_samples.get(), m_count, t); }
  // Index of the sample with time t (found set), else of the first sample
  // later than t (Count when none is).
  int FindInsert(QelTime t, bool& found) const;
  // Copies the last sample; false when the buffer is empty.
  bool LastSample(CBaseVal& out) const;
  // Appends samples (ascending) at the end and packs; after an Unpack or
  // Pack only the new samples are coded. Returns how many of
  // the offered samples are accounted for: appended, or skipped because
  // they were not later than the page's last sample. 0 when none fit (the
  // buffer and page image are then as before). `appended`, when given,
  // receives how many were really added.
  int AppendSamples(const CBaseVal* s, int n, int* appended = nullptr);
  // Appends a run of samples at the end, as AppendSamples does, but packs
  // the page only a few times in all instead of once per step: all offered
  // samples that could go in are coded once, and the packing ratio (LZO
  // bytes per raw byte) guesses how many of them fill the page up to the
  // room's limit (kHisUsedSoft); each pack corrects the guess, and the page
  // is done when its room is down to nothing, as AppendSamples leaves it,
  // or when it takes everything. Leading samples not later than the page's last are skipped
  // (and counted); the run ends before a sample not later than the one
  // before it. `ratio` carries the ratio of one page of a run to the next
  // (0: not known; a pack here updates it). Returns how many of the offered
  // samples are accounted for; 0 when none fit (the buffer and the page
  // image are then as before). `appended`, when given, receives how many
  // were really added.
  int AppendRun(const CBaseVal* s, int n, int* appended, double& ratio);
  // Value at t for a reader walking the chain page by page. `prev` is the
  // last sample of the page before (time 0 = none). False when t is not
  // within reach of this page; when t is after the last sample, `prev`
  // becomes the last sample so the caller can go on to the next page.
  bool ValueInPage(QelTime t, CBaseVal& prev, CBaseVal& out) const;

 private:
  // Pack from sample `from` on, with the codes of the samples before it
  // already in the raw area's first `from_len` bytes.
  bool PackFrom(int from, int32_t from_len);
  // Codes samples [from, to) behind the raw area's first `len` bytes (the
  // codes of the samples before `from`); stops before a sample whose delta
  // cannot be coded or whose code would pass `raw_limit`. Returns the index
  // it stopped at, `len` the raw length then; `ends[i - from]` (when given)
  // is the raw length up to and including sample i.
  int CodeRange(int from, int to, int32_t& len, int32_t raw_limit, int32_t* ends);

  std::unique_ptr<CBaseVal[]> m_samples; // kHisMaxSamples
  // AppendRun's work areas: the raw length behind each new sample, and two
  // page images (the pack being tried, the best one that fits).
  std::unique_ptr<int32_t[]> m_ends;     // kHisMaxSamples
  std::unique_ptr<uint8_t[]> m_trial;    // kHisPageBytes
  std::unique_ptr<uint8_t[]> m_best;     // kHisPageBytes
};


// ---- buffer pools -----------------------------------------------------------------

// A fixed pool of N work buffers, each allocated once. Take() hands out a
// free buffer (cleared) inside a lease that gives it back when it goes out
// of scope, on every way out. An operation may hold several leases; when
// all N are out, Take() returns an empty lease and the operation fails.
// Guarded by the volume-set lock, like the buffers themselves.
template <class Buf, int N>
class tHisBufPool {
  static_assert(N > 0 && N <= 32);

 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : m_pool(o.m_pool), m_index(o.m_index) {
      o.m_pool = nullptr;
    }
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        Release();
        m_pool = o.m_pool;
        m_index = o.m_index;
        o.m_pool = nullptr;
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }

    explicit operator bool() const { return m_pool != nullptr; }
    Buf* get() const { return m_pool ? m_pool->m_bufs[m_index].get() : nullptr; }
    Buf* operator->() const { return get(); }
    Buf& operator*() const { return *get(); }
    void Release() {
      if (m_pool) m_pool->m_inUse &= ~(1u << m_index);
      m_pool = nullptr;
    }

   private:
    friend class tHisBufPool;
    Lease(tHisBufPool* pool, int index) : m_pool(pool), m_index(index) {}
    tHisBufPool* m_pool = nullptr;
    int m_index = 0;
  };

  tHisBufPool() {
    for (auto& b : m_bufs) b = std::make_unique<Buf>();
  }
  tHisBufPool(const tHisBufPool&) = delete;
  tHisBufPool& operator=(const tHisBufPool&) = delete;

  Lease Take() {
    for (int i = 0; i < N; ++i) {
      if (!(m_inUse & (1u << i))) {
        m_inUse |= 1u << i;
        m_bufs[i]->Clear();
        return Lease(this, i);
      }
    }
    return Lease();
  }
  // Buffers currently handed out.
  int Depth() const { return std::popcount(m_inUse); }
  static constexpr int Capacity() { return N; }

 private:
  std::unique_ptr<Buf> m_bufs[N];
  uint32_t m_inUse = 0;  // bit i: buffer i is leased
};

inline constexpr int kHisPageBufCount = 8;
using CHisPagePool = tHisBufPool<CHisPageBuf, kHisPageBufCount>;

// ---- chains in a data volume ------------------------------------------------------
//
// The history store wraps these: it takes the volume-set lock, finds the data
// volume of the month and a buffer from its pool (none free: kHisFail), and
// calls them. A chain runs from the tag's index point along `next` and ends
// at a page number below the edition's first history page or at kNoPage.
// Walks are bounded by the volume's page count, so a looping chain in a
// damaged file ends as damage instead of spinning.

class CVolData;
struct TagDirEntry;

// What became of a history read: of the chain helpers below and of the
// history store's range and point reads, statistics and backup reads. Only
// the command layer turns it into a protocol result code.
enum class HisRead : uint8_t {
  kOk,
  kFailed,   // no work buffer free, the main volume closed, or a damaged page
  kBadTime,  // t outside kQelTimeMin..kQelTimeMax, or a bad range or step
  kNoData,   // nothing found: no index for the tag, or a page unreadable/damaged
};
inline constexpr HisRead kHisOk = HisRead::kOk;
inline constexpr HisRead kHisFail = HisRead::kFailed;
inline constexpr HisRead kHisBadTime = HisRead::kBadTime;
inline constexpr HisRead kHisNoData = HisRead::kNoData;

// The instants history takes (others are kHisBadTime), and a range of them.
inline bool HisTimeOk(QelTime t) { return t >= kQelTimeMin && t <= kQelTimeMax; }
inline bool HisRangeOk(QelTime t0, QelTime t1) {
  return t1 <= kQelTimeMax && t0 >= kQelTimeMin && t1 >= t0;
}

// Most pages a sound chain in `vol` can have: a walk that takes more steps
// is looping.
uint32_t MaxChainSteps(const CVolData& vol);
// True when `next` continues a chain in `vol` (not kNoPage, not below the
// first history page). Callers must still read and check the page.
bool ChainContinues(const CVolData& vol, uint32_t next);

// Finds the page of the tag's chain in which t belongs: the first page whose
// lastTime is at or after t, or the chain's last page when t is later than
// all. Pages are read through the page cache into `image` (4096 bytes) and
// checked as numeric (`numeric`) or string/blob pages; `out` describes the
// page found (room only for numeric pages). kHisOk, kHisBadTime or
// kHisNoData.
HisRead LocateChainPage(CVolData& vol, uint32_t tagId, QelTime t, bool numeric, uint8_t* image,
                            HisPageLoc& out);
// The real end of a tag's chain from the entry's last page `last`: followed
// on when a page linked after it never made it into the entry (a crash or a
// failed entry write between linking and indexing). The end page is left in
// `image`. kNoPage on damage.
uint32_t ChainEnd(CVolData& vol, uint32_t tag_id, uint32_t last, uint8_t* image, bool numeric);
// The entry's last page, repaired (entry rewritten) to the real end of the
// chain; kNoPage on damage.
uint32_t TailPage(CVolData& vol, TagDirEntry& e, uint8_t* image, bool numeric);
// LocateChainPage with a numeric buffer; the page found stays in its image.
HisRead LocateHisPage(CVolData& vol, CHisPageBuf& buf, uint32_t tagId, QelTime t, HisPageLoc& out);
// Reads, checks and unpacks the page into `buf` and copies its last sample;
// false when any step fails or the page is empty.
bool LastSampleOfHisPage(CVolData& vol, CHisPageBuf& buf, uint32_t page, uint32_t tagId,
                         CBaseVal& out);
