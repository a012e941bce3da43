// CSrv_Soe: the SOE store. Sequence-of-events records live in one volume file
// of their own (data/qe_4soe.vol), kept in ascending time order in LZO-packed
// record pages (soe_page.h) that an in-memory index chains in time order
// (soe_index.h). When the file has reached its largest size (1,048,576
// pages, 4 GB) the page with the oldest records is reused, so the volume
// behaves as a ring.
//
// Volume layout (4096-byte pages):
//   0           volume header (vol_file.h, SOE values)
//   1           allocation page: uint32 page count, uint32 hint, Crc32 of 0..7;
//               uint32 key mark at 12, Crc32 of 12..15 at 16 (zero in
//               volumes written before the mark: no mark)
//   2..31       reserved, zero
//   32..63      page bitmap: bit (p & 7) of byte (p >> 3) set = page p in use
//   64..4159    index table, 1,048,576 entries of 16 bytes
//   4160..      record pages
// A new file has 20480 pages and grows by 10240 pages at a time.
//
// Operations (each takes the store lock for its whole run; results are
// ResultCode values):
//   Write(rec)                  normalises rec, gives it the next key, stores it
//   Query(t0, t1, key, out, f)  the first record after the cursor (t0, key) up
//                               to t1 that passes filter text f (soe_filter.h)
//   BakWrite(rec)               stores a record copied from another server with
//                               its own key, unless (time, key) is stored already
//
// A client walks a range with Query(start, t1, 0, ...) and then, after each
// record, Query(rec.time, t1, rec.key, ...) until RC_NO_DATA. Keys are unique
// together with the time, so (time, key) names one record.
//
// A record page that cannot be read or unpacked is skipped by every walk and
// reported once in the log; a record that should go into such a page goes
// into a new page of its own.
//
// Crash safety: a record page is written, and synced (the ordering point),
// before the index entry that lists it and before the older page of a split
// is cut to its half. A crash in between leaves a page in use that no entry
// lists; opening lists it again, unless its predecessor still holds its
// records (a split whose older page was not yet cut), in which case it is
// given back: no acknowledged record is lost or shown twice.
//
// Keys: the key mark in the allocation page is always above every key given
// out. It moves kKeyBlock keys ahead at a time, written (and synced) before
// the first key of the block is used, and an opened volume goes on from it,
// so keys never repeat across restarts. A volume without the mark goes on
// after the largest key it holds.
//
// Lock: m_lock guards everything below it; the volume file, its caches, the
// index, the bitmap, the key counter and the work buffers are used only
// under it (opening and creating run once at start-up, before any client).
// No other lock is taken while it is held, except the log's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/safe_lock.h"
#include "common/result_codes.h"
#include "common/soe_record.h"
#include "common/pagefile/page_cache.h"
#include "server/storage/soe/soe_index.h"
#include "server/storage/soe/soe_page.h"
#include "server/storage/volume/vol_file.h"

// What became of a record handed to the store.
enum class SoeWrite : uint8_t {
  kStored,   // stored (a copied record: or one of that time and key is there)
  kFailed,   // not stored: no work buffer, no page, a page that could not be
             // read or written, or (for a copy) key 0
  kBadTime,  // not stored: the time is outside the stored range
  kNotVol,   // not stored: the volume is not open
};

// What a walk step of the stored records came to.
enum class SoeQuery : uint8_t {
  kFound,      // the next record is in `out`
  kNoData,     // no further record in the range (that passes the filter)
  kFailed,     // no work buffer
  kBadFilter,  // the filter does not compile; no page was read
  kBadTime,    // a bound is outside the stored range, or from > to
  kNotVol,     // the volume is not open
  kVolIo,      // the index names a page outside the record area
};

class CSrv_Soe : public CVolFile, private ISoeIndexSink {
 public:
  static constexpr uint32_t kAllocPageNo = 1;
  static constexpr uint32_t kFirstBitmapPage = 32;
  static constexpr uint32_t kBitmapBytes = 131072;
  static constexpr uint32_t kFirstRecordPage = 4160;
  static constexpr uint32_t kMaxPages = 1048576;
  static constexpr uint32_t kNewFilePages = 20480;
  static constexpr uint32_t kGrowPages = 10240;
  static constexpr int kWorkBuffers = 6;
  static constexpr int32_t kCacheFrames = 20480;
  static constexpr int32_t kPrCacheFrames = 4096;
  // Keys the key mark moves ahead at a time.
  static constexpr uint32_t kKeyBlock = 4096;
  static constexpr uint32_t kKeyMarkOffset = 12;  // in the allocation page
  // Page caches take the volume number -1, which no other volume uses.
  static constexpr int32_t kVolumeNumber = -1;

  CSrv_Soe();
  ~CSrv_Soe() override;

  // Opens the volume at path when the file exists, else creates it; true
  // when that gives 0. Called once at start-up.
  bool Open(const char* path);
  bool Open(const std::string& path) { return Open(path.c_str()); }
  // 0 done; 2 not a valid SOE volume or a loading step failed; 6 not enough
  // disk space; 7 bad path or the file cannot be opened, created, read or
  // extended. A failed creation leaves no file under the final name.
  int OpenVolume(const char* path);
  int CreateVolume(const char* path);
  // Closes the file and forgets the loaded state.
  void CloseVolume();
  // Whether the ordering points sync the file (on unless the settings turn
  // it off, as for the history volumes).
  void SetOrderedSync(bool on) EXCLUDES(m_lock) {
    QEL::CSafeLock lock(&m_lock);
    m_orderedSync = on;
  }

  // rec is normalised (NormalizeSoe) and receives its key.
  SoeWrite Write(SoeRecord& rec);
  // The first record after (t0, key) up to t1 that passes the filter. A null
  // or empty filter, or exactly "0", means no filter.
  SoeQuery Query(int64_t t0, int64_t t1, int32_t key, SoeRecord& out, const char* filter);
  // A record copied from another server, with its own key (key 0, which no
  // stored record has, fails). Texts are cut to their fields and arglen to
  // 240 first.
  SoeWrite BakWrite(const SoeRecord& rec);

  // Walks the pages from the head printing one line per page (and the first
  // records of the first two pages); returns the number of records, stopping
  // at the first page that cannot be read. Diagnostics only.
  int DumpPages(FILE* out);

  uint32_t PageLimit() const { return m_pageLimit; }

  // Test hook: a volume created or opened after this call has `initial`
  // pages when new, grows by `grow` pages and holds at most `limit` pages
  // (a multiple of 8, at least kFirstRecordPage + 8), so tests reach growth
  // and the ring without writing gigabytes. Not a setting: the server never
  // calls it.
  void SetGeometryForTest(uint32_t initial, uint32_t grow, uint32_t limit);
  // Test hook: called with the name of each step of a page write that a
  // crash may interrupt ("new page written", "split half written", "split
  // page cut"); a crash test ends the process there.
  using StepHook = void (*)(const char* step);
  void SetStepHookForTest(StepHook hook) { m_stepHook = hook; }

 private:
  enum class PageState { kOk, kIoError, kDamaged };

  // Lends work buffers as a stack; empty when all six are lent.
  class BufLease {
   public:
    explicit BufLease(CSrv_Soe& soe);
    ~BufLease();
    BufLease(const BufLease&) = delete;
    BufLease& operator=(const BufLease&) = delete;
    explicit operator bool() const { return m_buf != nullptr; }
    SoePackBuf* operator->() const { return m_buf; }
    SoePackBuf& operator*() const { return *m_buf; }

   private:
    CSrv_Soe& m_soe;
    SoePackBuf* m_buf = nullptr;
  };

  friend struct SoeStoreTestAccess;

  // ---- allocation ----
  // A record page, or kNoPage. Grows the file while it is below its largest
  // size; then reuses the page of the oldest records (unlisting it).
  uint32_t AllocPage() REQUIRES(m_lock);
  // Gives a page back to the bitmap (pages outside the record area ignored).
  void ReleasePage(uint32_t page) REQUIRES(m_lock);
  bool PageInUse(uint32_t page) const REQUIRES(m_lock) {
    return page < m_pageLimit && (m_bitmap[page >> 3] & (1u << (page & 7))) != 0;
  }

  bool WriteIndexPage(uint32_t n, const uint8_t* bytes) override REQUIRES(m_lock);

  // Allocation page, bitmap and index from the file; false on a read error
  // or an allocation page whose checksum fails.
  bool LoadState() REQUIRES(m_lock);
  void ResetState() REQUIRES(m_lock);
  bool WriteAllocPage() REQUIRES(m_lock);
  bool WriteBitmapPageOf(uint32_t page) REQUIRES(m_lock);
  // Grows the file toward the page limit; false when it cannot.
  bool GrowFile() REQUIRES(m_lock);
  // The page at the index head is unlisted and handed out again.
  uint32_t RecyclePage() REQUIRES(m_lock);
  // Lists again the record pages a crash left in use but unlisted (see the
  // top of this file); returns the pages listed and given back.
  uint32_t ListOrphans() REQUIRES(m_lock);
  // The key counter of an opened volume: from the key mark, or after the
  // largest stored key when there is none.
  void LoadKeyCounter() REQUIRES(m_lock);
  // Moves the key mark ahead when the key counter has used up its block;
  // false when the mark could not be written (no key may be given then).
  bool CoverKey(uint32_t key) REQUIRES(m_lock);
  // Written pages reach the disk before anything written after this call.
  bool OrderPoint() REQUIRES(m_lock);
  void Step(const char* name) const {
    if (m_stepHook != nullptr) m_stepHook(name);
  }

  // Reads and checks page p into buf (and unpacks it when asked).
  PageState ReadRecPage(uint32_t page, SoePackBuf& buf, bool unpack) REQUIRES(m_lock);
  uint32_t WriteRecPage(uint32_t page, const uint8_t* image) REQUIRES(m_lock);
  void NoteDamaged(uint32_t page) REQUIRES(m_lock);

  // Places rec (time checked, key set) by the index: the steps shared by
  // Write and BakWrite.
  SoeWrite Place(const SoeRecord& rec) REQUIRES(m_lock);
  SoeWrite WriteNewPage(const SoeRecord& rec) REQUIRES(m_lock);
  // `a` holds the unpacked records of page `page`, listed with first time
  // `entry_first`.
  SoeWrite InsertIntoPage(const SoeRecord& rec, uint32_t page, int64_t entry_first, SoePackBuf& a)
      REQUIRES(m_lock);
  // True when a record of rec's time and key is stored.
  bool Exists(const SoeRecord& rec) REQUIRES(m_lock);

  QEL::CMutex m_lock;
  Cpc_PageCache m_cache GUARDED_BY(m_lock);
  Cpc_PrCache m_prCache GUARDED_BY(m_lock);
  SoeIndex m_index GUARDED_BY(m_lock);
  std::unique_ptr<uint8_t[]> m_bitmap GUARDED_BY(m_lock);  // kBitmapBytes
  std::unique_ptr<uint8_t[]> m_allocImage GUARDED_BY(m_lock);  // page 1 as read
  uint32_t m_pageCount GUARDED_BY(m_lock) = 0;
  uint32_t m_hint GUARDED_BY(m_lock) = kFirstRecordPage;
  uint32_t m_keyCounter GUARDED_BY(m_lock) = 0;  // wraps at 2^32, 0 skipped
  uint32_t m_keysCovered GUARDED_BY(m_lock) = 0;  // keys from the counter on below the mark
  bool m_orderedSync GUARDED_BY(m_lock) = true;
  StepHook m_stepHook = nullptr;
  std::unique_ptr<SoePackBuf> m_bufs[kWorkBuffers] GUARDED_BY(m_lock);
  int m_bufsLent GUARDED_BY(m_lock) = 0;
  std::vector<uint32_t> m_damaged GUARDED_BY(m_lock);  // pages already reported

  // Geometry (fixed unless a test changes it before opening).
  uint32_t m_initialPages = kNewFilePages;
  uint32_t m_growPages = kGrowPages;
  uint32_t m_pageLimit = kMaxPages;
};
