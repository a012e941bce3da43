// CHisStore: the history store of the server. Every history read, write,
// statistic, filtered query and backup transfer is one of its operations;
// it works on the volumes of a volume set (vol_set.h), whose main volume,
// data volumes, page caches, work buffers and lock it alone reaches. The
// real-time table hands its archived samples to it (IHisStore), and the
// command handlers call its operations; neither gets the lock or a volume.
//
// Locks: the order is the one written at the top of vol_set.h (the volume
// set's writer lock, then its volume-set lock; the group queue's m_groupMu
// here last). Operations marked EXCLUDES take the locks themselves
// (writers through CVolSet::WriteScope) and hold them to their end; those
// marked REQUIRES(VolLock()) are inner steps that run only under the
// volume-set lock. Helpers of the operations outside this class say
// REQUIRES(hs.VolLock()). Tests and benchmarks that call inner steps hold
// a CHisStore::ReadScope for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/qel_types.h"
#include "common/safe_lock.h"
#include "common/value_records.h"
#include "server/storage/history/his_page.h"
#include "server/storage/history/his_var.h"
#include "server/storage/history/vol_set.h"
#include "server/storage/realtime/real_tag_tab.h"
#include "server/storage/realtime/recompressor.h"

class CSampleLoss;
class CXE_TokenExp;
struct ExpTagSlot;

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

// What became of a filtered query (his_exp.h): the outcomes of the history
// reads (HisRead, his_page.h), or a filter text that cannot be used.
enum class HisQuery : uint8_t {
  kOk,
  kFailed,       // as HisRead::kFailed, or no memory for the filter's tags
  kBadTime,      // as HisRead::kBadTime, or a filtered step grid too fine
  kNoData,       // as HisRead::kNoData
  kBadExpr,      // the text does not parse
  kUnknownTag,   // it names something that is no numeric tag
  kTooManyTags,  // it names more than kExpMaxTags tags
};
// A read's outcome as a query's.
inline HisQuery QueryOutcome(HisRead r) {
  switch (r) {
    case HisRead::kOk: return HisQuery::kOk;
    case HisRead::kBadTime: return HisQuery::kBadTime;
    case HisRead::kNoData: return HisQuery::kNoData;
    default: return HisQuery::kFailed;
  }
}

// A query without a filter text as a read (it cannot meet a text's
// outcomes).
inline HisRead ReadOutcome(HisQuery q) {
  switch (q) {
    case HisQuery::kOk: return HisRead::kOk;
    case HisQuery::kBadTime: return HisRead::kBadTime;
    case HisQuery::kNoData: return HisRead::kNoData;
    default: return HisRead::kFailed;
  }
}

// What became of a run of string/blob backup records (VarBakWrite).
enum class HisVarBackup : uint8_t {
  kDone,    // every record stored or passed over as no record
  kFailed,  // a record could not be stored
  kNotVol,  // a record could not be stored: the main volume is closed
  kNoTag,   // the tag is no string/blob tag of the real-time table
};

// Counters of the history writes since the store was made.
struct HisWriteStats {
  uint64_t dataSyncs = 0;  // ordering syncs of data volumes run
  uint64_t groups = 0;     // groups of appends committed
  uint64_t appends = 0;    // appends in those groups
  uint64_t newPages = 0;   // history pages those appends started
};

class CHisStore : public IHisStore {
 public:
  // Works on the volumes of `vs`, which outlives the store.
  explicit CHisStore(CVolSet& vs) : m_vs(vs) {}
  // Waits for the group writer to write what is queued and end.
  ~CHisStore() override { StopGroupWriter(); }
  CHisStore(const CHisStore&) = delete;
  CHisStore& operator=(const CHisStore&) = delete;

  // Where late samples that could not be stored are counted and logged (may
  // be null; set before the history-save thread runs).
  void SetLossReport(CSampleLoss* loss) { m_loss = loss; }
  HisWriteStats WriteStats() const;

  // The volume-set lock, named for annotations; it cannot be taken here.
  const QEL::CMutex& VolLock() const RETURN_CAPABILITY(m_vs.m_lock) { return m_vs.m_lock; }
  // The volume-set lock alone, as a reader takes it, for a caller of the
  // inner steps that is no operation itself (tests, benchmarks).
  class SCOPED_CAPABILITY ReadScope {
   public:
    explicit ReadScope(CHisStore& hs) ACQUIRE(hs.m_vs.m_lock) : m_hs(hs) { hs.m_vs.m_lock.lock(); }
    ~ReadScope() RELEASE() { m_hs.m_vs.m_lock.unlock(); }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

   private:
    CHisStore& m_hs;
  };

  // ---- history writes (his_store_write.cc) ---------------------------------
  // Late and back-filled numeric samples, each stored at its place in the
  // chain of its month (the neighbourhood re-compressed); every sample not
  // stored is reported to the loss account. 0 processed; 1 when the main
  // volume is closed or count <= 0. Takes the lock.
  int SaveHisItems(const HisItem* items, int count) EXCLUDES(m_vs.m_lock);
  // One sample into its month's stored history: kStored (also when there
  // is nothing to do) or kFailed.
  HisWrite InsertSample(uint32_t tag_id, int type, int comp_mode, const CBaseVal& s, float comp_dev)
      REQUIRES(m_vs.m_lock);
  // First page of the tag's chain in `vol` holding the sample; caller holds
  // the lock.
  bool StartChain(CVolData& vol, uint32_t tag_id, int type, const CBaseVal& s) REQUIRES(m_vs.m_lock);
  // A string/blob record newer than the tag's current value: kStored or
  // kFailed (also with the main volume closed). A record not newer than the
  // chain's end goes to its place instead.
  HisWrite AppendVarSample(uint32_t tag_id, int type, const CVarVal& rec) EXCLUDES(m_vs.m_lock);
  // A string/blob record at its place in time: kStored (also when already
  // present), kFailed, or kNotVol when the main volume is closed.
  HisWrite InsertVarSample(uint32_t tag_id, int type, const CVarVal& rec) EXCLUDES(m_vs.m_lock);
  // kStored when the tag's first page in `vol` holds the record, else
  // kFailed.
  HisWrite StartVarChain(CVolData& vol, uint32_t tag_id, int type, const CVarVal& rec)
      REQUIRES(m_vs.m_lock);

  // ---- archived samples (his_group.cc) and last stored values -------------
  // Appends the leading samples of `samples` that fall in the first sample's
  // month to the end of the tag's chain there (at most one new page per
  // call). Samples not newer than the chain's end are passed over: consumed
  // but not stored; `consumed` tells a caller where the next month begins.
  // Joins a group (SaveRealGroup).
  HisRunResult SaveRealValues(uint32_t tag_id, int type, const CBaseVal* samples, int count) override
      EXCLUDES(m_vs.m_lock, m_vs.m_writeLock);
  // Appends many runs (SaveRealValues each, at most one per tag and month)
  // through the group writer, with the appends other threads hand in at the
  // same time: their new pages share the ordering syncs. Returns when this
  // call's appends are written; fills each member's stored, consumed and
  // outcome.
  void SaveRealGroup(HisAppend* items, int n) override EXCLUDES(m_vs.m_lock, m_vs.m_writeLock, m_groupMu);
  // Newest stored sample (item) of the tag, from the month of its newest
  // history; never creates a volume. Both take the lock.
  bool LastStoredValue(uint32_t tag_id, CBaseVal& out) override EXCLUDES(m_vs.m_lock);
  // Chains for many tags, month by month, each month's first pages sharing
  // one ordering point; volumes are made as SaveRealValues would.
  int StartChains(const ChainStart* wants, int n) override EXCLUDES(m_vs.m_lock);
  bool LastStoredVarValue(uint32_t tag_id, CVarVal& out) override EXCLUDES(m_vs.m_lock);

  // ---- backup transfers (his_backup.cc) -------------------------------------
  // Raw history copied from one server to another by the backup and sync
  // tools. Reads answer as the history reads: kFailed (main volume closed,
  // no work buffer, damaged page), kBadTime, kNoData (nothing found).
  // The stored numeric samples of the tag from t on, then its pending ones,
  // strictly ascending; *count = samples out. Takes the lock.
  HisRead GetHisBaseYbVal(uint32_t tag_id, QelTime t, CBaseVal* out, int capacity, int* count)
      EXCLUDES(m_vs.m_lock);
  // Places backup samples (ascending, in range) into the stored history of
  // the first sample's month, unchanged but for the conversion to the tag's
  // type; a sample whose time is stored already is counted and left alone.
  // One page is worked per call (plus the chain's start in an empty month).
  // True with *count >= 1 samples dealt with; the run stops at the month's
  // end and before a sample earlier than its predecessor, so the caller goes
  // on from there. False (nothing more can be placed) with *count 0.
  // Takes the lock.
  bool WriteHisBaseYbVals(uint32_t tag_id, int type, const CBaseVal* samples, int n, int* count)
      EXCLUDES(m_vs.m_lock);
  // The string/blob record at t (mode bit 0) or the first after t (bit 1),
  // the latter searched through every later page and month. Takes the lock.
  HisRead ReadHisVar(uint32_t tag_id, QelTime t, uint32_t mode, CVarVal& out) EXCLUDES(m_vs.m_lock);
  // Up to `capacity` records strictly after t, ascending, with the bytes
  // past each record's data cleared; kOk when at least one came, else the
  // search's outcome. Takes the lock.
  HisRead VarBakRead(uint32_t tag_id, QelTime t, CVarVal* out, int capacity, int* count)
      EXCLUDES(m_vs.m_lock);
  // Backup records through the tag's current value: a newer record becomes
  // the current value and is appended, an older one goes to its place. Stops
  // at the first record that cannot be stored (*count = records dealt with
  // before it; its outcome is the result); invalid records are passed over.
  // Takes no lock of its own (the table's and the volume set's in turn).
  HisVarBackup VarBakWrite(uint32_t tag_id, const CVarVal* recs, int n, int* count) EXCLUDES(m_vs.m_lock);

  // ---- history reads (his_store_read.cc) ----
  // Outcomes: kFailed (main volume closed, no work buffer), kBadTime (bad
  // time or step), kNoData (nothing found). ReadHis, ReadHis_EX and
  // ReadOrigHis take the lock; the others run under the caller's lock.
  // Stored and pending samples of one tag with t0 <= time < t1 (step 0), or
  // one value per grid point t0 + k * step below t1; *count = samples out.
  // With `last_pending` (raw reads), whether the last sample handed out came
  // from the real-time table rather than from the pages.
  HisRead ReadHis(uint32_t tag_id, QelTime t0, QelTime t1, QelTime step, uint32_t mode,
                  CBaseVal* out, int capacity, int* count, bool* last_pending = nullptr) EXCLUDES(m_vs.m_lock);
  HisRead ReadRawHis(uint32_t tag_id, QelTime t0, QelTime t1, CBaseVal* out, int capacity,
                     int* count, bool* last_pending = nullptr) REQUIRES(m_vs.m_lock);
  HisRead ReadStepHis(uint32_t tag_id, QelTime t0, QelTime t1, QelTime step, CBaseVal* out,
                      int capacity, int* count) REQUIRES(m_vs.m_lock);
  // The value of each tag at t; a record without one carries quality 2.
  HisRead ReadHis_EX(const uint32_t* ids, QelTime t, CBaseVal* out, int n) EXCLUDES(m_vs.m_lock);
  // Per tag: mode 1 the next stored sample at or after t, else the one in
  // force at t; a record without one carries quality 2.
  HisRead ReadOrigHis(const uint32_t* ids, QelTime t, CBaseVal* out, int n, uint32_t mode)
      EXCLUDES(m_vs.m_lock);
  // The value of one tag at t (vol: t's month volume, may be null): kOk,
  // kFailed or kNoData.
  HisRead ValueAt(CVolData* vol, uint32_t tag_id, CBaseVal& out, QelTime t) REQUIRES(m_vs.m_lock);
  HisRead NextSampleAt(uint32_t tag_id, CBaseVal& out, QelTime t) REQUIRES(m_vs.m_lock);
  HisRead SampleInForce(uint32_t tag_id, CBaseVal& out, QelTime t) REQUIRES(m_vs.m_lock);
  // The tag's first / last stored sample in a month's volume (never created).
  bool FirstSampleInMonth(uint32_t month, CBaseVal& out, uint32_t tag_id) REQUIRES(m_vs.m_lock);
  bool LastSampleInMonth(uint32_t month, CBaseVal& out, uint32_t tag_id) REQUIRES(m_vs.m_lock);

  // ---- history statistics (his_stat.cc) and filtered queries (his_exp.cc) ----
  // Statistics answer as the history reads; filtered queries (HisQuery) also
  // tell a filter text that cannot be used (his_exp.h). All take the lock
  // except QueryRawHisExp, QueryStepHisExp, EvalFilter and ReadCacheSamples,
  // which run under the caller's lock.
  // Statistics of the samples with t0 <= time < t1 (kNoData when there is none).
  HisRead GetHisSum(uint32_t tag_id, QelTime t0, QelTime t1, CBaseVal& min, CBaseVal& max,
                    double& average, double& sum, int& count) EXCLUDES(m_vs.m_lock);
  // One HisSumRecord (his_stat.h) per step interval from t0, at most 512,
  // into `reply` (emptied first).
  HisRead GetHisSum_EX(uint32_t tag_id, QelTime t0, QelTime t1, QelTime step,
                       std::vector<uint8_t>& reply) EXCLUDES(m_vs.m_lock);
  // Switch actions: changes to value_b into *to_b, to value_a into *to_a.
  HisRead CountKstAct(uint32_t tag_id, QelTime t0, QelTime t1, int32_t value_a, int32_t value_b,
                      int* to_b, int* to_a) EXCLUDES(m_vs.m_lock);
  // Samples (step 0) or step values passing the filter `expr`.
  HisQuery QueryHisExp(uint32_t tag_id, const char* expr, QelTime t0, QelTime t1, QelTime step,
                       CBaseVal* out, int capacity, int* count) EXCLUDES(m_vs.m_lock);
  HisQuery QueryRawHisExp(uint32_t tag_id, const char* expr, QelTime t0, QelTime t1, CBaseVal* out,
                          int capacity, int* count) REQUIRES(m_vs.m_lock);
  HisQuery QueryStepHisExp(uint32_t tag_id, const char* expr, QelTime t0, QelTime t1, QelTime step,
                           CBaseVal* out, int capacity, int* count) REQUIRES(m_vs.m_lock);
  // How long (tenths) and at how many samples the filter held.
  HisQuery CountHisExp(uint32_t tag_id, const char* expr, QelTime t0, QelTime t1, int64_t* hold,
                       int* count) EXCLUDES(m_vs.m_lock);
  // GetHisSum over the samples that pass the filter.
  HisQuery GetHisSumExp(uint32_t tag_id, const char* expr, QelTime t0, QelTime t1, CBaseVal& min,
                        CBaseVal& max, double& average, double& sum, int& count) EXCLUDES(m_vs.m_lock);
  // Whether the candidate (with its time t) passes a prepared filter.
  bool EvalFilter(CXE_TokenExp& filter, ExpTagSlot* slots, int nslots, const CBaseVal& cand,
                  QelTime t, QelTime t1) REQUIRES(m_vs.m_lock);
  // The tag's samples from t0 through the first one at or after t1, led
  // (with_before) by its newest sample before t0.
  HisRead ReadCacheSamples(uint32_t tag_id, QelTime t0, QelTime t1, CBaseVal* out, int capacity,
                           int* count, bool with_before) REQUIRES(m_vs.m_lock);

  // The links the operations' helpers log and look up through.
  CSrv_log* Log() const { return m_vs.Log(); }
  CRealTagTab* RealTab() const { return m_vs.RealTab(); }
  CTagNameIdx* TagIdx() const { return m_vs.TagIdx(); }

 private:
  // The chain walk and its source reach the volumes the same way.
  friend class CHisStoreSource;
  friend class CHisStoreWalk;
  friend struct HisStoreTestAccess;

  // ---- the volume set's internals (caller holds the lock) ----
  CVolDb& MainVol() REQUIRES(m_vs.m_lock) { return m_vs.MainVol(); }
  CVolData* GetDataVol(uint32_t month, bool create) REQUIRES(m_vs.m_lock) {
    return m_vs.GetDataVol(month, create);
  }
  CHisPagePool::Lease TakePageBuf() REQUIRES(m_vs.m_lock) { return m_vs.TakePageBuf(); }
  // Newest and oldest catalogued month; 0 when the catalogue is empty.
  uint32_t NewestMonth() REQUIRES(m_vs.m_lock);
  uint32_t OldestMonth() REQUIRES(m_vs.m_lock);
  CHisVarPool::Lease TakeVarBuf() REQUIRES(m_vs.m_lock) { return m_vs.TakeVarBuf(); }
  using WriteScope = CVolSet::WriteScope;
  static uint32_t MonthOf(QelTime t) { return CVolSet::MonthOf(t); }
  static uint32_t NextMonth(uint32_t month) { return CVolSet::NextMonth(month); }
  static uint32_t PrevMonth(uint32_t month) { return CVolSet::PrevMonth(month); }
  static QelTime MonthBegin(uint32_t month) { return CVolSet::MonthBegin(month); }
  static bool IsMonthNumber(uint32_t month) { return CVolSet::IsMonthNumber(month); }

  // Steps of the string/blob writes, the last stored values and the backup
  // transfers (his_store_write.cc, his_backup.cc); caller holds the lock.
  struct BackupRun;
  static HisWrite InsertVarLocked(CHisStore& set, CVolData& vol, uint32_t tag_id, int type,
                                  const CVarVal& r) REQUIRES(set.VolLock());
  static CVolData* LatestMonthEntry(CHisStore& vs, uint32_t tag_id, TagDirEntry& e)
      REQUIRES(vs.VolLock());
  static int PlaceOnPage(CHisStore& set, CVolData& vol, uint32_t tag_id, int type,
                         const BackupRun& run, int from, uint32_t month) REQUIRES(set.VolLock());
  static HisRead ReadVarLocked(CHisStore& set, uint32_t tag_id, QelTime t, uint32_t mode,
                               CVarVal* out, int cap, int* got) REQUIRES(set.VolLock());

  // The group writer (his_group.cc).
  struct GroupSlot;
  struct GroupReq;
  struct GroupWait;
  // Where a requester sleeps until its request is answered. Waiters live in
  // the store's pool as long as the store, so a wake that arrives late (the
  // requester saw its flag and went) only finds a waiter that is free or
  // waiting for a later request, which then checks its flag again.
  struct GroupWaiter {
    std::atomic<uint32_t> released{0};
  };
  // Cycles the writer holds the writer lock for at most while requests keep
  // coming; then it finishes the round in flight and lets the lock go.
  static constexpr int kCyclesHeld = 16;
  static uint64_t ChainKey(uint32_t tag_id, uint32_t month) { return (uint64_t{tag_id} << 32) | month; }
  void GroupWriter() EXCLUDES(m_vs.m_lock, m_vs.m_writeLock, m_groupMu);
  void StopGroupWriter() EXCLUDES(m_groupMu);
  // Marks the requests done and wakes their threads; empties `finished`.
  void Answer(std::vector<GroupReq*>& finished);
  void CommitCycle(std::vector<GroupSlot>& round, std::vector<GroupSlot>& flight,
                   std::vector<GroupReq*>& finished) REQUIRES(m_vs.m_writeLock, m_vs.m_lock);
  void PrepareSlot(GroupSlot& slot) REQUIRES(m_vs.m_writeLock, m_vs.m_lock);

  CVolSet& m_vs;
  CSampleLoss* m_loss = nullptr;

  // The queue of grouped appends: the innermost lock of the order in
  // vol_set.h. A requester sleeps on a waiter of the pool (m_waiters, never
  // shrinks), the writer on m_writerCv (with the plain condition variable
  // of CMutex::Wait: this is on every grouped append's road).
  QEL::CMutex m_groupMu;
  std::condition_variable m_writerCv;
  std::vector<GroupReq*> m_groupQueue GUARDED_BY(m_groupMu);
  std::deque<GroupWaiter> m_waiters GUARDED_BY(m_groupMu);
  std::vector<GroupWaiter*> m_freeWaiters GUARDED_BY(m_groupMu);
  bool m_writerStop GUARDED_BY(m_groupMu) = false;
  // Started by the first request under m_groupMu; joined by StopGroupWriter
  // once no request can come any more (so not guarded).
  std::thread m_groupWriter;
  // The chains of the round being built and of the round in flight.
  std::unordered_set<uint64_t> m_groupChains;  // the writer's alone
  std::atomic<uint64_t> m_statGroups{0};
  std::atomic<uint64_t> m_statAppends{0};
  std::atomic<uint64_t> m_statNewPages{0};
  // Where the group writer converts an append's samples to the page type
  // before its pages take them (his_group.cc).
 public:
  struct GroupConv {
    static constexpr int kChunk = 8192;
    std::vector<CBaseVal> samples = std::vector<CBaseVal>(kChunk);
    std::vector<int> src = std::vector<int>(kChunk);
  };

 private:
  GroupConv m_groupConv GUARDED_BY(m_vs.m_lock);
  // The last-page images of a group, written after its first sync.
  std::vector<uint8_t> m_groupImages GUARDED_BY(m_vs.m_lock);
  HisRecompressor m_recomp GUARDED_BY(m_vs.m_lock){};
};
