// CVolData: the data volume of one calendar month ("qe%d.vol", YYYYMM).
//
// Page layout (numbers of the full edition; the edition table has both):
//   0              header (vol_file.h), month start at byte 128
//   1              allocation record: page count, search cursor, CRC
//   2..31          unused, zero
//   32..1055       allocation bitmap, one bit per page (32768 per page)
//   1056..17055    tag directory: 128000 slots of 512 bytes, 8 per page;
//                  slots 0..25599 are home slots (tag id mod 25600), the rest
//                  overflow slots that chain tags sharing a home
//   17056 ..       history pages, handed out by AllocPage
//
// Crash safety: a page that a bitmap bit, a chain link or a directory entry
// will refer to is written and synced (OrderPoint: every page written with
// WritePage since the last one, see vol_file.h) before the page holding the
// reference is written. After a crash a page or an overflow slot may be
// leaked, but no stored reference ever names a page that is not in use or
// does not hold what it should.
//
// Index times: every index item stores its page's first sample time as a
// 32-bit offset from the month start (local midnight of day 1). Months are
// chosen in UTC, so west of UTC the first hours of a month lie before the
// month start: offsets are read as signed 32-bit values everywhere
// (conversion, sorting, gaps). Offsets of non-negative differences are the
// same bytes either way, so files stay compatible.
//
// Nothing read from the file is trusted: entries with more than 61 items,
// chain links outside the overflow area, chains that loop, and page numbers
// outside the history area are reported as damage (false / -1), never
// followed blindly.
//
// Not thread-safe: every call runs under the volume set's lock. The one
// exception is the wait of an ordering point, which an IOrderSync hook may
// run with that lock released (see vol_set.h for when that is safe).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/edition.h"
#include "common/qel_types.h"
#include "server/storage/volume/chain_start.h"
#include "server/storage/volume/vol_file.h"

class CSrv_log;

// ---- fixed layout -------------------------------------------------------------

inline constexpr T_U32 kAllocRecordPage = 1;
inline constexpr T_U32 kBitmapFirstPage = 32;
inline constexpr T_U32 kBitmapPages = 1024;
inline constexpr T_U32 kBitsPerBitmapPage = kPageSize * 8;  // 32768
inline constexpr T_U32 kDirFirstPage = 1056;
inline constexpr T_U32 kDirSlotSize = 512;
inline constexpr T_U32 kDirSlotsPerPage = kPageSize / kDirSlotSize;  // 8
// A data volume never holds more pages than its bitmap can describe (128 GB).
inline constexpr T_U32 kDataMaxPages = kBitmapPages * kBitsPerBitmapPage;  // 0x2000000
// Directory pages read into the caches when a volume is opened with preload.
inline constexpr T_U32 kDirPreloadPages = 8192;
inline constexpr int kMaxIndexItems = 61;
// Years accepted when creating a data volume (opening stops one year earlier).
inline constexpr int kDataMinYear = 2011;
inline constexpr int kDataMaxCreateYear = 3000;

// Log rows of the storage engine.
inline constexpr int kErrDiskFull = 257;
inline constexpr int kErrCreateDataVol = 258;
inline constexpr int kErrDataVolFull = 259;

#pragma pack(push, 1)
// Page 1 of a data volume; the rest of the page keeps what it held.
struct AllocRecord {
  uint32_t pageCount;  // 0: pages the file has been given
  uint32_t cursor;     // 4: where the next search for a free page starts
  uint32_t crc;        // 8: Crc32 of bytes 0..7
};

struct DirIndexItem {
  uint32_t page;    // history page
  uint32_t offset;  // first sample time - month start, as signed 32-bit
};

// One slot of the tag directory.
struct TagDirEntry {
  uint32_t tagId;      // 0: 0 = free slot
  uint32_t firstPage;  // 4: first history page of the tag in this month
  uint32_t lastPage;   // 8: the page being filled
  int32_t next;        // 12: next slot of this home slot's chain, -1 = end
  uint8_t type;        // 16: ValueType
  uint8_t count;       // 17: index items in use, 0..61
  uint8_t zero[6];     // 18
  DirIndexItem items[kMaxIndexItems];  // 24: ascending by offset
};

// What GetPageIndex hands out.
struct PageIndexList {
  int32_t count;                   // 0
  uint8_t pad[4];                  // 4
  QelTime times[kMaxIndexItems];   // 8: month start + offset
  uint32_t pages[kMaxIndexItems];  // 496
};
#pragma pack(pop)

static_assert(sizeof(AllocRecord) == 12);
static_assert(sizeof(DirIndexItem) == 8);
static_assert(sizeof(TagDirEntry) == kDirSlotSize);
static_assert(offsetof(TagDirEntry, next) == 12);
static_assert(offsetof(TagDirEntry, type) == 16);
static_assert(offsetof(TagDirEntry, count) == 17);
static_assert(offsetof(TagDirEntry, items) == 24);
static_assert(sizeof(PageIndexList) == 740);
static_assert(offsetof(PageIndexList, times) == 8);
static_assert(offsetof(PageIndexList, pages) == 496);

// Index offset of time t, saturated to the signed 32-bit range and stored
// as its two's complement.
T_U32 IndexOffset(QelTime t, QelTime month_start);
// The time an index offset stands for.
QelTime IndexTime(T_U32 offset, QelTime month_start);

// ---- CVolData -------------------------------------------------------------------

// Runs the data sync of an ordering point. The volume set installs one that
// counts the syncs and lets readers in while a writer waits for the disk.
class IOrderSync {
 public:
  virtual ~IOrderSync() = default;
  // True when what `file` was given so far with WritePage has reached the
  // disk (CVolFile::SyncWritten).
  virtual bool OrderSync(CVolFile& file) = 0;
};

class CVolData : public CVolFile {
 public:
  // Outcome of looking a tag up in the directory.
  enum class Lookup { kFound, kAbsent, kDamaged, kReadError };

  explicit CVolData(const EditionTable& ed = kEdition);
  ~CVolData() override;

  // Result codes of vol_file.h (0, 2, 4, 6, 7, 8).
  int Create(CSrv_log* log, const char* folder, int year, int month, Cpc_PageCache* cache,
             uint64_t stamp);
  int Open(CSrv_log* log, const char* path, int year, int month, Cpc_PageCache* cache,
           uint64_t stamp, bool preload);

  // ---- directory ----
  bool FindEntry(TagDirEntry& out, T_U32 tag_id);
  // Like FindEntry, telling an absent tag from a damaged directory; `slot`
  // (may be null) receives the slot that holds the tag.
  Lookup LookupEntry(TagDirEntry& out, T_U32 tag_id, int32_t* slot);
  // Writes the entry into its slot; sets e.next to the chain link it keeps.
  bool StoreEntry(TagDirEntry& e);
  // Finds the tag's entry or, with `create`, makes it with its first page.
  bool GetEntry(TagDirEntry& out, T_U32 tag_id, T_U8 type, bool create, QelTime t);
  // GetEntry's creation for many tags at once: the first pages of all tags
  // without an entry are written, then one ordering point, then the entries.
  // Tags that have an entry, a damaged directory chain or a refused page are
  // passed over. Returns the number of entries made.
  int CreateEntries(const ChainStart* wants, int n);
  // A new last page for the tag, linked after the entry's last page and
  // indexed with time t; e is updated.
  bool AppendPage(TagDirEntry& e, QelTime t);
  bool AddIndexItem(T_U32 tag_id, T_U32 page, QelTime t, bool set_last);
  bool AddIndexItem(TagDirEntry& e, T_U32 page, QelTime t, bool set_last);
  // AddIndexItem's change to `e` alone, in memory: several items then
  // reach the directory in one StoreEntry.
  bool PutIndexItem(TagDirEntry& e, T_U32 page, QelTime t, bool set_last) const;
  bool UpdateIndexTime(T_U32 tag_id, T_U32 page, QelTime t);
  bool SetLastPage(T_U32 tag_id, T_U32 page);
  // Items from the one whose period holds t (all with t == 0); the count.
  int32_t GetPageIndex(T_U32 tag_id, PageIndexList& out, QelTime t);
  bool ReadDirSlot(TagDirEntry& out, int32_t slot);
  bool WriteDirSlot(const TagDirEntry& e, int32_t slot);
  int32_t FindFreeDirSlot();

  // ---- page allocation (page_alloc.cc) ----
  // A free history page marked in use, or kNoPage. Grows the file when the
  // search reaches the page count.
  T_U32 AllocPage(CSrv_log* log);
  // Clears the page's bit and zeroes the page; false for pages outside the
  // history area or on a failed bitmap transfer.
  bool FreePage(T_U32 page);
  bool WriteAllocRecord(T_U32 page_count, T_U32 cursor);
  bool LoadAllocRecord(T_U32& page_count, T_U32& cursor);
  // The bitmap search from the cursor, bounded by the page count.
  T_U32 FindFreePage();

  // Whether the ordering points sync the file (on by default). Off, a
  // process crash still leaves a sound volume, a power cut may not.
  void SetOrderedSync(bool on) { m_ordered_sync = on; }
  bool GetOrderedSync() const { return m_ordered_sync; }
  // Who runs the syncs of the ordering points (nullptr: SyncWritten here).
  void SetOrderSync(IOrderSync* sync) { m_sync = sync; }
  // An ordering point: what was written so far with WritePage (not
  // WritePageUnordered) reaches the disk before anything written after it. False when the sync fails; always true with
  // the ordering syncs turned off.
  bool OrderPoint();
  // The empty history page a chain gets when it starts or grows, in `buf`
  // (4096 bytes).
  static void BuildNewHisPage(uint8_t* buf, T_U32 tag_id, T_U8 type, QelTime first, QelTime last);
  // A new chain's directory entry: `page` first and last, indexed at t.
  TagDirEntry FirstEntry(T_U32 tag_id, T_U8 type, T_U32 page, QelTime t) const;

  // ---- state ----
  QelTime GetMonthStart() const { return m_month_start; }
  T_U32 GetAllocPageCount() const { return m_page_count; }
  T_U32 GetAllocCursor() const { return m_cursor; }
  const EditionTable& Edition() const { return m_ed; }
  // The first page after the directory (the first history page).
  T_U32 FirstHisPage() const { return m_ed.first_his_page; }
  // True for a page number that may hold history.
  bool IsHisPage(T_U32 page) const {
    return page >= m_ed.first_his_page && page < m_page_count;
  }

 private:
  bool EntryLooksSound(const TagDirEntry& e) const;
  bool NextSlotOk(int32_t next) const;
  // Walks the chain of tag_id's home slot looking for tag_id.
  Lookup Walk(T_U32 tag_id, TagDirEntry& out, int32_t* slot, TagDirEntry* home);
  bool WriteNewHisPage(T_U32 page, T_U32 tag_id, T_U8 type, QelTime first, QelTime last);
  bool GrowForAlloc();

  const EditionTable& m_ed;
  CSrv_log* m_log = nullptr;
  QelTime m_month_start = 0;
  // Allocation state; only growth writes it back to page 1.
  T_U32 m_page_count = 0;
  T_U32 m_cursor = 0;
  // Where FindFreeDirSlot starts; not stored in the file.
  T_U32 m_free_hint = 0;
  bool m_ordered_sync = true;
  IOrderSync* m_sync = nullptr;
};
