// CVolSet: the catalogue of the server's volumes. It owns the main volume
// ("qe_4.vol"), the catalogue and the data volumes of the months that are
// open at a time (at most 24, least recently used closed first), the page
// cache pair through which all their pages pass, the page work buffers and
// the two locks under which every volume operation of the server runs; it
// keeps the tag definitions and answers the volume commands. The history
// store (CHisStore, his_store.h) owns every history operation and is the
// only one to reach the volumes, caches and buffers: the server's callers
// get operations, never the lock or a volume.
//
// Locks, in the order they are taken (never the other way round):
//   1. m_writeLock the writer lock: held by every operation that changes a
//                  volume, from start to end, syncs included, so writers run
//                  one at a time;
//   2. m_lock      the volume-set lock: guards every volume, the caches, the
//                  buffers and the catalogue. Readers take only this one.
//                  A writer holds it too, but lets it go while it waits for
//                  an ordering sync (OrderSync), so no reader ever waits
//                  behind a data sync. While a writer is at work, a reader
//                  never closes a data volume (the writer may be using it).
//   3. the tag name index's mutex or one of the real-time tag table's two
//      mutexes, taken with m_lock held, never the other way round; no code
//      holds two of those three at once.
//   4. CHisStore::m_groupMu  the queue of grouped appends (his_group.cc):
//      taken by the group writer (under the writer lock and m_lock) only to
//      take the queued requests, by a requester with no lock held to queue
//      a request or give its waiter back; no other lock is taken while it
//      is held.
// The turn to write a definition page (SaveTagDef, below) is an atomic flag,
// not a lock: it is never waited for while one of these locks is held.
//
// Tag definitions are stored in steps: under m_lock the change is made in
// memory (the main volume's table mirrors its pages); then, without m_lock,
// one definer at a time (the turn) writes the page image that memory holds
// at that moment, which carries every change staged on the page so far.
// Definers whose change a write carried are done when it completes, so
// definitions arriving together share one page write, and history readers
// and writers never wait behind a definition's write. Each page's image
// carries a version; the turn writes images in order and a definer waits
// until a write of its version or a later one succeeded, so an older image
// never overwrites a newer one. Closing and opening take the turn first, so
// no write runs on a file being closed.
//
// The lock rules are in the signatures, checked by the clang build
// (-Wthread-safety): operations marked EXCLUDES(m_lock) are entries that
// take m_lock themselves (writers through WriteScope, which takes the
// writer lock first) and hold it to their end; those marked REQUIRES(m_lock)
// (GetDataVol, the buffer pools, MainVol, the ...Locked variants) run only
// under it. The history store's steps say REQUIRES(VolLock()) of the store;
// VolLock() only names the lock for such annotations and cannot take it.
// An inner step called with only m_lock held runs its syncs under it.
//
// Catalogue entries are read from disk and not trusted: an entry is opened
// only when its file name is exactly this edition's name of its number, so a
// damaged or hostile entry can never make the server open a file outside the
// data folder or another month's volume.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/safe_lock.h"
#include "common/edition.h"
#include "common/qel_types.h"
#include "common/tag_record.h"
#include "common/volume_entry.h"
#include "server/storage/history/his_page.h"
#include "server/storage/history/his_var.h"
#include "common/pagefile/page_cache.h"
#include "server/storage/volume/vol_data.h"
#include "server/storage/volume/vol_db.h"

class CSrv_log;
class CRealTagTab;
class CTagNameIdx;

// What the volume set needs from the operator and role table: its defaults
// for a new database and its 16 KB image in main-volume pages 4..7. The
// server's operator table implements it.
class IOptStore {
 public:
  static constexpr size_t kImageBytes = static_cast<size_t>(kOptPageCount) * kPageSize;

  virtual ~IOptStore() = default;
  // Fills the table with the operators and roles of a new database.
  virtual void AddDefaults() = 0;
  // Writes the table's image into `pages` (kImageBytes); false on failure.
  virtual bool SaveTable(uint8_t* pages) = 0;
  // Replaces the table by the image in `pages` (kImageBytes); false when the
  // image is not a valid table.
  virtual bool LoadTable(const uint8_t* pages) = 0;
};

// What became of a load or unload of a catalogued volume.
enum class VolStateChange : uint8_t {
  kDone,        // the entry is (now) in the state asked for
  kNotVol,      // the main volume is closed
  kNotListed,   // the catalogue has no entry of that number
  kNotWritten,  // the catalogue entry could not be written
};

class CVolSet : private IOrderSync {
 public:
  // Data volumes open at once.
  static constexpr int kMaxOpenData = 24;
  // Catalogue numbers looked at when the database opens.
  static constexpr int kMaxListed = static_cast<int>(kCatCapacity);
  // Data folder path, separator included.
  static constexpr size_t kMaxFolderLen = 255;
  // Frames per MB of cache (one 4096-byte page per frame).
  static constexpr int32_t kFramesPerMB = 256;

  explicit CVolSet(const EditionTable& edition = kEdition);
  virtual ~CVolSet();
  CVolSet(const CVolSet&) = delete;
  CVolSet& operator=(const CVolSet&) = delete;

  // ---- opening and closing ----
  // Keeps the links, sizes the page cache (cache_mb) and the read-ahead
  // cache (read_ahead_mb) and opens or creates the database in data_folder.
  // True when the database is open; false stops the server's start-up.
  bool Open(CSrv_log* log, IOptStore* opt, CRealTagTab* rt, CTagNameIdx* idx, int cache_mb,
            int read_ahead_mb, const char* data_folder) EXCLUDES(m_lock);
  // Opens the main volume in data_folder (creating it, with the operator
  // table's defaults, when it does not exist), loads the operator table and
  // opens the 24 newest catalogued data volumes that are not OFFLINE. On
  // failure every volume is closed.
  bool OpenOrCreate(const char* data_folder, IOptStore* opt, CSrv_log* log) EXCLUDES(m_lock);
  // Closes every data volume and the main volume (shutdown).
  void CloseAll() EXCLUDES(m_lock);
  // Whether data volumes sync a new page before the link that points to it
  // (on unless the settings turn it off); applies to volumes opened later.
  void SetOrderedSync(bool on) EXCLUDES(m_lock) {
    QEL::CSafeLock lock(&m_lock);
    m_orderedSync = on;
  }
  bool IsOpen() const EXCLUDES(m_lock) {
    QEL::CSafeLock lock(&m_lock);
    return m_db.IsOpen();
  }

  // ---- data volumes ----
  // Whether a history sample of time t has a place in the store: its month
  // has a volume that may be opened (catalogued and not OFFLINE, or a file
  // waiting to be adopted), or GetDataVol would create one (years from
  // kDataMinYear, months up to the one after the clock's). Writers ask this
  // when a sample arrives, so that none is acknowledged and then dropped at
  // hand-out. Takes the lock only for months outside the creation window or
  // while some volume is OFFLINE.
  bool CanPlace(QelTime t) EXCLUDES(m_lock);

  // ---- volume commands ----
  // VolLoad makes an entry ONLINE (the file opens on next use); VolDown
  // makes it OFFLINE and closes its file at once.
  VolStateChange VolLoad(uint32_t number) EXCLUDES(m_lock);
  VolStateChange VolDown(uint32_t number) EXCLUDES(m_lock);
  // Copies at most `capacity` catalogue entries in the catalogue's hash
  // order; returns how many were copied.
  int VolGetTab(VolumeEntry* out, int capacity) EXCLUDES(m_lock);

  // ---- main-volume pages and tag definitions ----
  // Whole pages from `first`; 0 done, 1 a transfer failed, the range is not
  // inside the main volume or the main volume is closed. `use_cache` lets
  // the pages enter the page cache (reads also read ahead).
  T_U32 WriteMainPages(T_U32 first, const void* data, T_U32 count, bool use_cache) EXCLUDES(m_lock);
  T_U32 ReadMainPages(T_U32 first, void* buf, T_U32 count, bool use_cache) EXCLUDES(m_lock);
  // True when no definition of the id is stored afterwards; false when the
  // main volume is closed or the definition's slot could not be cleared.
  bool DelTagDef(uint32_t tag_id) EXCLUDES(m_lock);
  // Stores the definition. The main volume's mark of the highest id ever
  // given is raised only before a definition goes (DelTagDef) or when a
  // definition could not be stored: a stored definition names its own id,
  // and loading takes the highest id of the definitions, so a new tag costs
  // one page write instead of two.
  // Returns once the page holding the definition has been written (see the
  // top of the file); definitions of different threads are written together
  // when they arrive together.
  bool SaveTagDef(const t_qeltag& def) EXCLUDES(m_lock);
  // Every stored tag definition into the index (start-up), and the highest
  // id ever given, so that a new tag never takes a deleted tag's id.
  bool LoadTagDefs(CTagNameIdx& idx) EXCLUDES(m_lock);
  uint32_t HighestTagId() EXCLUDES(m_lock);

  // ---- months (UTC) ----
  // Month number year * 100 + month of the UTC date of t (tenths).
  static uint32_t MonthOf(QelTime t);
  static uint32_t NextMonth(uint32_t month);
  static uint32_t PrevMonth(uint32_t month);
  // QelTime of 00:00:00 UTC on day 1 of the month.
  static QelTime MonthBegin(uint32_t month);
  // True for a number whose month part is 1..12 and whose year is 1..2999.
  static bool IsMonthNumber(uint32_t month);

  // ---- links ----
  // The volume-set lock, named for annotations; it cannot be taken here.
  const QEL::CMutex& VolLock() const RETURN_CAPABILITY(m_lock) { return m_lock; }
  // The volume-set lock alone, as a reader takes it, for a caller that
  // looks at the catalogue's state under it (tests).
  class SCOPED_CAPABILITY ReadScope {
   public:
    explicit ReadScope(CVolSet& vs) ACQUIRE(vs.m_lock) : m_vs(vs) { vs.m_lock.lock(); }
    ~ReadScope() RELEASE() { m_vs.m_lock.unlock(); }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

   private:
    CVolSet& m_vs;
  };
  CSrv_log* Log() const { return m_log; }
  CRealTagTab* RealTab() const { return m_rt; }
  CTagNameIdx* TagIdx() const { return m_idx; }
  IOptStore* OptStore() const { return m_opt; }
  const EditionTable& Edition() const { return m_ed; }
  // Work buffers lent out of the pools (none while no operation runs);
  // the caller holds a ReadScope.
  int PageBufDepth() const REQUIRES(m_lock) { return m_pageBufs.Depth(); }
  int VarBufDepth() const REQUIRES(m_lock) { return m_varBufs.Depth(); }
  // Numbers of the open data volumes, least recently used first.
  std::vector<uint32_t> OpenDataNumbers() const EXCLUDES(m_lock);
  int OpenDataCount() const EXCLUDES(m_lock) {
    QEL::CSafeLock lock(&m_lock);
    return static_cast<int>(m_open.size());
  }

 protected:
  // Bodies of the entry operations; caller holds the lock.
  T_U32 WriteMainPagesLocked(T_U32 first, const void* data, T_U32 count, bool use_cache) REQUIRES(m_lock);
  T_U32 ReadMainPagesLocked(T_U32 first, void* buf, T_U32 count, bool use_cache) REQUIRES(m_lock);
  void CloseAllLocked() REQUIRES(m_lock);

 private:
  // The history store (his_store.h) works on the volumes through what
  // follows; tests reach it through their access object.
  friend class CHisStore;
  friend struct VolSetTestAccess;

  // Held by every operation that changes a volume: the writer lock, then
  // the volume-set lock; the thread is known as the writer meanwhile.
  class SCOPED_CAPABILITY WriteScope {
   public:
    explicit WriteScope(CVolSet& vs) ACQUIRE(vs.m_writeLock, vs.m_lock);
    ~WriteScope() RELEASE();
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;

   private:
    CVolSet& m_vs;
  };

  // ---- data volumes and work buffers (caller holds the lock) ----
  // The open data volume of a month (YYYYMM), opening it when catalogued
  // and not OFFLINE; with `create`, a month without an entry gets its
  // volume: an existing file of that name is adopted (checked against the
  // database stamp and catalogued), otherwise a new volume is created,
  // unless the month lies more than one month after the server clock's
  // month. None (nullptr) when the month has no usable volume; callers
  // answer a refused far-future month with the bad-time code.
  CVolData* GetDataVol(uint32_t month, bool create) REQUIRES(m_lock);
  CVolDb& MainVol() REQUIRES(m_lock) { return m_db; }
  Cpc_PageCache& PageCache() REQUIRES(m_lock) { return m_cache; }
  Cpc_PrCache& ReadAheadCache() REQUIRES(m_lock) { return m_prcache; }
  // A work buffer that goes back to its pool when the lease ends; an empty
  // lease when all are out.
  CHisPagePool::Lease TakePageBuf() REQUIRES(m_lock) { return m_pageBufs.Take(); }
  CHisVarPool::Lease TakeVarBuf() REQUIRES(m_lock) { return m_varBufs.Take(); }

  // The catalogue's file name of an entry, when it is the name this edition
  // gives its number; empty otherwise (the entry is then never opened).
  std::string TrustedFileName(const VolumeEntry& e) const REQUIRES(m_lock);
  // Opens data volume `month` from file `name` in the data folder; nullptr
  // on failure (logged with the result code).
  std::unique_ptr<CVolData> OpenData(uint32_t month, const std::string& name, bool preload) REQUIRES(m_lock);
  // Puts a newly opened volume at the most recent end, closing the least
  // recently used one first when the list is full.
  CVolData* AddOpen(std::unique_ptr<CVolData> vol) REQUIRES(m_lock);
  // Opens a catalogued volume and keeps its entry's state in step.
  CVolData* OpenCatalogued(const VolumeEntry& e, bool preload) REQUIRES(m_lock);
  // A month without a catalogue entry: adopt its file or create it.
  CVolData* AdoptOrCreate(uint32_t month) REQUIRES(m_lock);
  // Catalogues an open volume; closes it and returns nullptr when the
  // catalogue write fails.
  CVolData* Catalogue(std::unique_ptr<CVolData> vol, uint32_t month) REQUIRES(m_lock);
  // The highest tag id ever given, from the main volume's mark and every id
  // still named on disk; see vol_set.cc.
  void LoadHighestTagId() REQUIRES(m_lock);
  // The largest tag id in the directories of all catalogued data volumes.
  uint32_t HighestDirTagId() REQUIRES(m_lock);
  // Writes the page of a staged definition change unless a write of its
  // version or a later one succeeded already; false when it could not be
  // written (the change is then undone in memory).
  bool WriteTagDefPage(const SlotChange& ch) EXCLUDES(m_lock);
  // Takes the turn of definition writes (waiting for a running one) and
  // gives it back, around closing and opening the main volume and around a
  // definition page's write. With `written`, gives up without the turn
  // (false) once it reaches `version` meanwhile.
  bool TakeDefTurn(const std::atomic<uint64_t>* written = nullptr, uint64_t version = 0) EXCLUDES(m_lock);
  bool WriteImageUnlocked(T_U32 page, const uint8_t* image);
  bool OpenOrCreateLocked(const char* data_folder, IOptStore* opt, CSrv_log* log) EXCLUDES(m_lock);
  void GiveDefTurn() EXCLUDES(m_lock);
  // Refreshes m_anyOffline after catalogue states changed.
  void NoteOfflineStates() REQUIRES(m_lock);
  Cpc_PageCache* CacheOrNull() REQUIRES(m_lock) { return m_cache.IsReady() ? &m_cache : nullptr; }
  // The ordering syncs of the open data volumes: counted, and run with
  // m_lock released when the calling thread is the writer. Called from
  // inside the volume file with m_lock held (checked in the body; the
  // sink's virtual call the analysis cannot follow).
  bool OrderSync(CVolFile& file) override REQUIRES(m_lock);
  // Whether this thread may close data volumes now: no writer is at work,
  // or this thread is the writer.
  bool MayCloseVolumes() const;
  bool IsPinned(const CVolData* vol) const REQUIRES(m_lock);

  const EditionTable& m_ed;
  CSrv_log* m_log = nullptr;
  CRealTagTab* m_rt = nullptr;
  CTagNameIdx* m_idx = nullptr;
  IOptStore* m_opt = nullptr;

  // Definition page writes (see the top of the file): the turn (1 while a
  // definer or a close/open holds it), the count of turns given back, which
  // waiters sleep on, and per definition page the newest version known to
  // be in the file (written by the turn's holder only).
  std::atomic<uint32_t> m_defTurn{0};
  std::atomic<uint32_t> m_defTurnsDone{0};
  std::unique_ptr<std::atomic<uint64_t>[]> m_defWritten;
  size_t m_defPages = 0;

  // Taken in the order at the top of the file.
  QEL::CMutex m_writeLock ACQUIRED_BEFORE(m_lock);
  mutable QEL::CMutex m_lock;  // mutable: the const queries take it too
  // The thread holding m_writeLock (none: default id); written by it only.
  std::atomic<std::thread::id> m_writer{};
  std::atomic<uint64_t> m_statSyncs{0};
  // Volumes a group of appends is working on: never closed meanwhile.
  std::vector<const CVolData*> m_pinned GUARDED_BY(m_lock);

  // The caches come before the volumes so that they outlive them: closing a
  // volume drops its pages from the cache. Everything below is guarded by
  // m_lock.
  Cpc_PageCache m_cache GUARDED_BY(m_lock);
  Cpc_PrCache m_prcache GUARDED_BY(m_lock);
  CVolDb m_db GUARDED_BY(m_lock);
  std::vector<std::unique_ptr<CVolData>> m_open GUARDED_BY(m_lock);  // least recently used first
  bool m_orderedSync GUARDED_BY(m_lock) = true;
  uint32_t m_highestTagId GUARDED_BY(m_lock) = 0;  // as the main volume's mark says
  uint32_t m_highestStoredId GUARDED_BY(m_lock) = 0;  // highest id SaveTagDef stored since loading
  // Some catalogue entry is OFFLINE: CanPlace must look at the catalogue
  // even for months it could create. Written under m_lock, read without.
  std::atomic<bool> m_anyOffline{false};
  std::string m_folder GUARDED_BY(m_lock);  // ends in '/'
  CHisPagePool m_pageBufs GUARDED_BY(m_lock);
  CHisVarPool m_varBufs GUARDED_BY(m_lock);
};
