// CVolSet: the storage half of the server object. It owns the main volume
// ("qe_4.vol"), the data volumes of the months that are open at a time (at
// most 24, least recently used closed first), the page cache pair through
// which all their pages pass, the page work buffers of the history store and
// the two locks under which every volume operation of the server runs.
//
// Locks, in the order they are taken (never the other way round):
//   1. m_groupMu   the queue of grouped appends (his_group.cc); held only to
//                  queue, take or finish requests, never while waiting for
//                  another lock below;
//   2. m_writeLock the writer lock: held by every operation that changes a
//                  volume, from start to end, syncs included, so writers run
//                  one at a time;
//   3. m_lock      the volume-set lock: guards every volume, the caches, the
//                  buffers and the catalogue. Readers take only this one.
//                  A writer holds it too, but lets it go while it waits for
//                  an ordering sync (OrderSync), so no reader ever waits
//                  behind a data sync. While a writer is at work, a reader
//                  never closes a data volume (the writer may be using it).
//   4. the tag name index's mutex or one of the real-time tag table's two
//      mutexes, taken with m_lock held, never the other way round; no code
//      holds two of those three at once.
//
// The lock rules are in the signatures, checked by the clang build
// (-Wthread-safety): operations marked EXCLUDES(m_lock) are entries that
// take m_lock themselves (writers through WriteScope, which takes the
// writer lock first) and hold it to their end; those marked REQUIRES(m_lock)
// (GetDataVol, the buffer pools, MainVol, the inner history steps, the
// ...Locked variants) run only under it. Helpers of the history operations
// outside this class say REQUIRES(vs.VolLock()); VolLock() only names the
// lock for such annotations and cannot take it. The server's callers only
// ever call entry operations; tests and benchmarks that call inner steps
// hold a ReadScope (or a WriteScope) for it. An inner step called with only
// m_lock held runs its syncs under it.
//
// Catalogue entries are read from disk and not trusted: an entry is opened
// only when its file name is exactly this edition's name of its number, so a
// damaged or hostile entry can never make the server open a file outside the
// data folder or another month's volume.
#pragma once

#include <atomic>
#include <condition_variable>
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
#include "common/result_codes.h"
#include "common/tag_record.h"
#include "common/volume_entry.h"
#include "server/storage/history/his_page.h"
#include "server/storage/history/his_var.h"
#include "server/storage/pagecache/page_cache.h"
#include "server/storage/realtime/real_tag_tab.h"
#include "server/storage/realtime/recompressor.h"
#include "server/storage/volume/vol_data.h"
#include "server/storage/volume/vol_db.h"

class CSrv_log;
class CSampleLoss;
class CXE_TokenExp;
struct ExpTagSlot;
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

// ---- history writes: records (members in the block below) ------------------
// One client-written history sample as queued for the history-save thread.
struct HisItem {
  CBaseVal val;       // 0
  uint32_t tagId;     // 24
  uint32_t reserved;  // 28
};
static_assert(sizeof(HisItem) == 32);
static_assert(offsetof(HisItem, tagId) == 24);
// What became of one history write (InsertSample and the string/blob writes
// below).
enum class HisWrite : uint8_t {
  kStored,  // stored, or already there, or nothing to store
  kFailed,  // not stored: no volume, no work buffer, a bad record, or a page
            // that could not be read, packed or written
  kNotVol,  // not stored: the main volume is closed
};
// The protocol's result code of an outcome, for the command layer and the
// backup writes whose contract is a result code.
inline ResultCode HisWriteCode(HisWrite w) {
  switch (w) {
    case HisWrite::kStored: return RC_OK;
    case HisWrite::kNotVol: return RC_NOT_VOL;
    default: return RC_FAIL;
  }
}

// What became of a load or unload of a catalogued volume.
enum class VolStateChange : uint8_t {
  kDone,        // the entry is (now) in the state asked for
  kNotVol,      // the main volume is closed
  kNotListed,   // the catalogue has no entry of that number
  kNotWritten,  // the catalogue entry could not be written
};

// Counters of the history writes since the volume set was made.
struct HisWriteStats {
  uint64_t dataSyncs = 0;  // ordering syncs of data volumes run
  uint64_t groups = 0;     // groups of appends committed
  uint64_t appends = 0;    // appends in those groups
  uint64_t newPages = 0;   // history pages those appends started
};

class CVolSet : public IHisStore, private IOrderSync {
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
  void SetOrderedSync(bool on) NO_THREAD_SAFETY_ANALYSIS { m_orderedSync = on; }
  bool IsOpen() const NO_THREAD_SAFETY_ANALYSIS { return m_db.IsOpen(); }
  // Where late samples that could not be stored are counted and logged (may
  // be null; set before the history-save thread runs).
  void SetLossReport(CSampleLoss* loss) { m_loss = loss; }

  // ---- data volumes (caller holds the lock) ----
  // The open data volume of a month (YYYYMM), opening it when catalogued
  // and not OFFLINE; with `create`, a month without an entry gets its
  // volume: an existing file of that name is adopted (checked against the
  // database stamp and catalogued), otherwise a new volume is created,
  // unless the month lies more than one month after the server clock's
  // month. None (nullptr) when the month has no usable volume; callers
  // answer a refused far-future month with the bad-time code.
  CVolData* GetDataVol(uint32_t month, bool create) REQUIRES(m_lock);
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

  // ---- links for the history operations (caller holds the lock) ----
  const QEL::CMutex& VolLock() const RETURN_CAPABILITY(m_lock) { return m_lock; }
  // The volume-set lock alone, as a reader takes it, for a caller of the
  // inner steps that is no entry operation itself.
  class SCOPED_CAPABILITY ReadScope {
   public:
    explicit ReadScope(CVolSet& vs) ACQUIRE(vs.m_lock) : m_vs(vs) { vs.m_lock.lock(); }
    ~ReadScope() RELEASE() { m_vs.m_lock.unlock(); }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

   private:
    CVolSet& m_vs;
  };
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
  CVolDb& MainVol() REQUIRES(m_lock) { return m_db; }
  CSrv_log* Log() const { return m_log; }
  CRealTagTab* RealTab() const { return m_rt; }
  CTagNameIdx* TagIdx() const { return m_idx; }
  IOptStore* OptStore() const { return m_opt; }
  const EditionTable& Edition() const { return m_ed; }
  const std::string& DataFolder() const NO_THREAD_SAFETY_ANALYSIS { return m_folder; }
  Cpc_PageCache& PageCache() REQUIRES(m_lock) { return m_cache; }
  Cpc_PrCache& ReadAheadCache() REQUIRES(m_lock) { return m_prcache; }
  // A work buffer that goes back to its pool when the lease ends; an empty
  // lease when all are out.
  CHisPagePool::Lease TakePageBuf() REQUIRES(m_lock) { return m_pageBufs.Take(); }
  CHisVarPool::Lease TakeVarBuf() REQUIRES(m_lock) { return m_varBufs.Take(); }
  int PageBufDepth() const NO_THREAD_SAFETY_ANALYSIS { return m_pageBufs.Depth(); }
  int VarBufDepth() const NO_THREAD_SAFETY_ANALYSIS { return m_varBufs.Depth(); }
  HisRecompressor& Recompressor() REQUIRES(m_lock) { return m_recomp; }
  // Numbers of the open data volumes, least recently used first.
  std::vector<uint32_t> OpenDataNumbers() const NO_THREAD_SAFETY_ANALYSIS;
  int OpenDataCount() const NO_THREAD_SAFETY_ANALYSIS { return static_cast<int>(m_open.size()); }

  // ---- history writes (vol_set_write.cc) -----------------------------------
  // Late and back-filled numeric samples, each stored at its place in the
  // chain of its month (the neighbourhood re-compressed); every sample not
  // stored is reported to the loss account. 0 processed; 1 when the main
  // volume is closed or count <= 0. Takes the lock.
  int SaveHisItems(const HisItem* items, int count) EXCLUDES(m_lock);
  // One sample into its month's stored history: kStored (also when there
  // is nothing to do) or kFailed.
  HisWrite InsertSample(uint32_t tag_id, int type, int comp_mode, const CBaseVal& s, float comp_dev) REQUIRES(m_lock);
  // First page of the tag's chain in `vol` holding the sample; caller holds
  // the lock.
  bool StartChain(CVolData& vol, uint32_t tag_id, int type, const CBaseVal& s) REQUIRES(m_lock);
  // A string/blob record newer than the tag's current value: kStored or
  // kFailed (also with the main volume closed). A record not newer than the
  // chain's end goes to its place instead.
  HisWrite AppendVarSample(uint32_t tag_id, int type, const CVarVal& rec) EXCLUDES(m_lock);
  // A string/blob record at its place in time: kStored (also when already
  // present), kFailed, or kNotVol when the main volume is closed.
  HisWrite InsertVarSample(uint32_t tag_id, int type, const CVarVal& rec) EXCLUDES(m_lock);
  // kStored when the tag's first page in `vol` holds the record, else
  // kFailed.
  HisWrite StartVarChain(CVolData& vol, uint32_t tag_id, int type, const CVarVal& rec) REQUIRES(m_lock);

  // ---- archived samples (his_group.cc) and last stored values -------------
  // Appends the leading samples of `samples` that fall in the first sample's
  // month to the end of the tag's chain there (at most one new page per
  // call). Samples not newer than the chain's end are passed over: consumed
  // but not stored; `consumed` tells a caller where the next month begins.
  // Joins a group (SaveRealGroup).
  HisRunResult SaveRealValues(uint32_t tag_id, int type, const CBaseVal* samples, int count) override
      EXCLUDES(m_lock, m_writeLock);
  // Appends many runs (SaveRealValues each, at most one per tag and month)
  // as one group with the appends other threads hand in at the same time:
  // their new pages share the ordering syncs. Returns when this call's
  // appends are written; fills each member's stored, consumed and outcome.
  void SaveRealGroup(HisAppend* items, int n) override EXCLUDES(m_lock, m_writeLock);
  HisWriteStats WriteStats() const;
  // Newest stored sample (item) of the tag, from the month of its newest
  // history; never creates a volume. Both take the lock.
  bool LastStoredValue(uint32_t tag_id, CBaseVal& out) override EXCLUDES(m_lock);
  // Chains for many tags, month by month, each month's first pages sharing
  // one ordering point; volumes are made as SaveRealValues would.
  int StartChains(const ChainStart* wants, int n) override EXCLUDES(m_lock);
  bool LastStoredVarValue(uint32_t tag_id, CVarVal& out) override EXCLUDES(m_lock);

  // ---- backup transfers (his_backup.cc) -------------------------------------
  // Raw history copied from one server to another by the backup and sync
  // tools. Results as the history reads: 0, 1 (main volume closed, no work
  // buffer, damaged page), 64 (bad time), 67 (nothing found).
  // The stored numeric samples of the tag from t on, then its pending ones,
  // strictly ascending; *count = samples out. Takes the lock.
  int GetHisBaseYbVal(uint32_t tag_id, QelTime t, CBaseVal* out, int capacity, int* count) EXCLUDES(m_lock);
  // Places backup samples (ascending, in range) into the stored history of
  // the first sample's month, unchanged but for the conversion to the tag's
  // type; a sample whose time is stored already is counted and left alone.
  // One page is worked per call (plus the chain's start in an empty month).
  // True with *count >= 1 samples dealt with; the run stops at the month's
  // end and before a sample earlier than its predecessor, so the caller goes
  // on from there. False (nothing more can be placed) with *count 0.
  // Takes the lock.
  bool WriteHisBaseYbVals(uint32_t tag_id, int type, const CBaseVal* samples, int n, int* count) EXCLUDES(m_lock);
  // The string/blob record at t (mode bit 0) or the first after t (bit 1),
  // the latter searched through every later page and month. Takes the lock.
  int ReadHisVar(uint32_t tag_id, QelTime t, uint32_t mode, CVarVal& out) EXCLUDES(m_lock);
  // Up to `capacity` records strictly after t, ascending, with the bytes
  // past each record's data cleared; 0 when at least one came, else the
  // search's result. Takes the lock.
  int VarBakRead(uint32_t tag_id, QelTime t, CVarVal* out, int capacity, int* count) EXCLUDES(m_lock);
  // Backup records through the tag's current value: a newer record becomes
  // the current value and is appended, an older one goes to its place. Stops
  // at the first record that cannot be stored (*count = records dealt with
  // before it; its code is the result); invalid records are passed over.
  // Takes no lock of its own (the table's and the volume set's in turn).
  int VarBakWrite(uint32_t tag_id, const CVarVal* recs, int n, int* count) EXCLUDES(m_lock);

  // ---- history reads (vol_set_read.cc) ----
  // Result codes: 0, 1 (main volume closed, no work buffer), 64 (bad time
  // or step), 67 (nothing found). ReadHis, ReadHis_EX and ReadOrigHis take
  // the lock; the others run under the caller's lock.
  // Stored and pending samples of one tag with t0 <= time < t1 (step 0), or
  // one value per grid point t0 + k * step below t1; *count = samples out.
  int ReadHis(uint32_t tag_id, QelTime t0, QelTime t1, QelTime step, uint32_t mode,
              CBaseVal* out, int capacity, int* count) EXCLUDES(m_lock);
  int ReadRawHis(uint32_t tag_id, QelTime t0, QelTime t1, CBaseVal* out, int capacity,
                 int* count) REQUIRES(m_lock);
  int ReadStepHis(uint32_t tag_id, QelTime t0, QelTime t1, QelTime step, CBaseVal* out,
                  int capacity, int* count) REQUIRES(m_lock);
  // The value of each tag at t; a record without one carries quality 2.
  int ReadHis_EX(const uint32_t* ids, QelTime t, CBaseVal* out, int n) EXCLUDES(m_lock);
  // Per tag: mode 1 the next stored sample at or after t, else the one in
  // force at t; a record without one carries quality 2.
  int ReadOrigHis(const uint32_t* ids, QelTime t, CBaseVal* out, int n, uint32_t mode) EXCLUDES(m_lock);
  // The value of one tag at t (vol: t's month volume, may be null): 0, 1, 67.
  int ValueAt(CVolData* vol, uint32_t tag_id, CBaseVal& out, QelTime t) REQUIRES(m_lock);
  int NextSampleAt(uint32_t tag_id, CBaseVal& out, QelTime t) REQUIRES(m_lock);
  int SampleInForce(uint32_t tag_id, CBaseVal& out, QelTime t) REQUIRES(m_lock);
  // The tag's first / last stored sample in a month's volume (never created).
  bool FirstSampleInMonth(uint32_t month, CBaseVal& out, uint32_t tag_id) REQUIRES(m_lock);
  bool LastSampleInMonth(uint32_t month, CBaseVal& out, uint32_t tag_id) REQUIRES(m_lock);

  // ---- history statistics (his_stat.cc) and filtered queries (his_exp.cc) ----
  // Codes as the history reads, plus 16, 17 and 18 for filter texts
  // (his_exp.h). All take the lock except QueryRawHisExp, QueryStepHisExp,
  // EvalFilter and ReadCacheSamples, which run under the caller's lock.
  // Statistics of the samples with t0 <= time < t1 (67 when there is none).
  int GetHisSum(uint32_t tag_id, QelTime t0, QelTime t1, CBaseVal& min, CBaseVal& max,
                double& average, double& sum, int& count) EXCLUDES(m_lock);
  // One HisSumRecord (his_stat.h) per step interval from t0, at most 512,
  // into `reply` (emptied first).
  int GetHisSum_EX(uint32_t tag_id, QelTime t0, QelTime t1, QelTime step,
                   std::vector<uint8_t>& reply) EXCLUDES(m_lock);
  // Switch actions: changes to value_b into *to_b, to value_a into *to_a.
  int CountKstAct(uint32_t tag_id, QelTime t0, QelTime t1, int32_t value_a, int32_t value_b,
                  int* to_b, int* to_a) EXCLUDES(m_lock);
  // Samples (step 0) or step values passing the filter `expr`.
  int QueryHisExp(uint32_t tag_id, const char* expr, QelTime t0, QelTime t1, QelTime step,
                  CBaseVal* out, int capacity, int* count) EXCLUDES(m_lock);
  int QueryRawHisExp(uint32_t tag_id, const char* expr, QelTime t0, QelTime t1, CBaseVal* out,
                     int capacity, int* count) REQUIRES(m_lock);
  int QueryStepHisExp(uint32_t tag_id, const char* expr, QelTime t0, QelTime t1, QelTime step,
                      CBaseVal* out, int capacity, int* count) REQUIRES(m_lock);
  // How long (tenths) and at how many samples the filter held.
  int CountHisExp(uint32_t tag_id, const char* expr, QelTime t0, QelTime t1, int64_t* hold,
                  int* count) EXCLUDES(m_lock);
  // GetHisSum over the samples that pass the filter.
  int GetHisSumExp(uint32_t tag_id, const char* expr, QelTime t0, QelTime t1, CBaseVal& min,
                   CBaseVal& max, double& average, double& sum, int& count) EXCLUDES(m_lock);
  // Whether the candidate (with its time t) passes a prepared filter.
  bool EvalFilter(CXE_TokenExp& filter, ExpTagSlot* slots, int nslots, const CBaseVal& cand,
                  QelTime t, QelTime t1) REQUIRES(m_lock);
  // The tag's samples from t0 through the first one at or after t1, led
  // (with_before) by its newest sample before t0.
  int ReadCacheSamples(uint32_t tag_id, QelTime t0, QelTime t1, CBaseVal* out, int capacity,
                       int* count, bool with_before) REQUIRES(m_lock);

 protected:
  // Bodies of the entry operations; caller holds the lock.
  T_U32 WriteMainPagesLocked(T_U32 first, const void* data, T_U32 count, bool use_cache) REQUIRES(m_lock);
  T_U32 ReadMainPagesLocked(T_U32 first, void* buf, T_U32 count, bool use_cache) REQUIRES(m_lock);
  void CloseAllLocked() REQUIRES(m_lock);

 private:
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
  // Refreshes m_anyOffline after catalogue states changed.
  void NoteOfflineStates() REQUIRES(m_lock);
  Cpc_PageCache* CacheOrNull() REQUIRES(m_lock) { return m_cache.IsReady() ? &m_cache : nullptr; }
  // The ordering syncs of the open data volumes: counted, and run with
  // m_lock released when the calling thread is the writer.
  bool OrderSync(CVolFile& file) override NO_THREAD_SAFETY_ANALYSIS;
  // Whether this thread may close data volumes now: no writer is at work,
  // or this thread is the writer.
  bool MayCloseVolumes() const;
  bool IsPinned(const CVolData* vol) const REQUIRES(m_lock);
  // One group of appends (his_group.cc).
  struct GroupSlot;
  struct GroupReq;
  void CommitAppends(HisAppend* const* items, int n) REQUIRES(m_writeLock, m_lock);
  void CommitRound(std::vector<GroupSlot>& slots) REQUIRES(m_writeLock, m_lock);
  void PrepareSlot(GroupSlot& slot) REQUIRES(m_writeLock, m_lock);

  const EditionTable& m_ed;
  CSrv_log* m_log = nullptr;
  CRealTagTab* m_rt = nullptr;
  CTagNameIdx* m_idx = nullptr;
  IOptStore* m_opt = nullptr;
  CSampleLoss* m_loss = nullptr;

  // Lock order: m_groupMu, m_writeLock, m_lock (see the top of the file).
  std::mutex m_groupMu;
  std::condition_variable m_groupCv;
  std::vector<GroupReq*> m_groupQueue;  // guarded by m_groupMu
  bool m_groupLeader = false;           // guarded by m_groupMu
  QEL::CMutex m_writeLock ACQUIRED_BEFORE(m_lock);
  QEL::CMutex m_lock;
  // The thread holding m_writeLock (none: default id); written by it only.
  std::atomic<std::thread::id> m_writer{};
  std::atomic<uint64_t> m_statSyncs{0};
  std::atomic<uint64_t> m_statGroups{0};
  std::atomic<uint64_t> m_statAppends{0};
  std::atomic<uint64_t> m_statNewPages{0};
  // Volumes a group of appends is working on: never closed meanwhile.
  std::vector<const CVolData*> m_pinned GUARDED_BY(m_lock);
  // The last-page images of a group, written after its first sync.
  std::vector<uint8_t> m_groupImages GUARDED_BY(m_lock);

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
  HisRecompressor m_recomp GUARDED_BY(m_lock){};
};
