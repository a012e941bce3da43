// The real-time tag table: the current value of every tag and the in-memory
// part of the history decision (exception test, compression window and the
// samples decided for history but not yet written).
//
// Locks. The numeric records are guarded by kNumStripes stripe mutexes: a
// record, and the hash chain it hangs in, belong to the stripe of its bucket
// (bucket % kNumStripes), so every operation on one tag takes that stripe
// only, and the workers writing different tags run side by side. Lock order:
//   1. the volume-set lock (history readers hold it and then take a stripe;
//      nothing here takes it while it holds a table mutex: batches are
//      filled under a stripe and written after it is released);
//   2. stripe mutexes, several only in ascending stripe index (GetValues
//      holds all the stripes of the records it reads, so its answer is one
//      instant of the table; the start and stop passes take none);
//   3. a chain table's node pool lock or its bucket-array lock (inside
//      Insert and Erase; leaves).
// The string/blob records have their own single mutex, never held together
// with a stripe, nor either of them with the tag name index's lock.
#pragma once

#include <array>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "common/edition.h"
#include "common/qel_types.h"
#include "common/region_pool.h"
#include "common/result_codes.h"
#include "common/safe_lock.h"
#include "common/tag_record.h"
#include "common/value_records.h"
#include "server/log/sample_loss.h"
#include "server/storage/volume/chain_start.h"
#include "server/storage/realtime/comp_window.h"
#include "server/storage/realtime/recompressor.h"

inline constexpr int kPendingMax = 158;       // samples waiting per tag
inline constexpr int kWindowMax = kCompWindowMax;  // compression window points
inline constexpr int kHandOutByWriter = 150;  // Update hands out at this many
inline constexpr int kHandOutBySaver = 90;    // DueFlush hands out at this many
inline constexpr QelTime kHandOutAge = 8999;  // ... or when older than this (tenths)
inline constexpr QelTime kDigitalRepeat = 35999;  // a repeated DIGITAL value after an hour
// Most hand-outs a writer collects before it writes them as one group: as
// many as the records of the largest client write, so a request whose
// records all hand out waits for one group, not for several in a row.
inline constexpr int kHandOutGroupMax = 2048;
static_assert(kPendingMax == kRecompOutputMax, "the re-compressor output replaces pending");
static_assert(kWindowMax == kRecompWindowMax);

// Result bytes of the table's operations (the protocol's result codes).
inline constexpr uint8_t kRtOk = RC_OK;
inline constexpr uint8_t kRtNoTag = RC_NO_TAG;
inline constexpr uint8_t kRtBadTime = RC_BAD_TIME;
inline constexpr uint8_t kRtNoData = RC_NO_DATA;

// The samples of one tag and one month handed from this table to the history
// writer, in time order; count 0 = nothing to write.
struct HisBatch {
  CBaseVal samples[kPendingMax];
  uint32_t tagId;
  int32_t count;
  int32_t type;  // ValueType
};
static_assert(sizeof(HisBatch) == 3804);
static_assert(offsetof(HisBatch, tagId) == 3792 && offsetof(HisBatch, count) == 3796 &&
              offsetof(HisBatch, type) == 3800);

// One numeric tag. Every method runs under the table's numeric mutex, taken
// by the caller; none blocks. The type byte of current, lastPassed and every
// window and pending slot is preset to valueType, so that each copy into them
// converts into the tag's type.
struct TagRtRecord {
  uint32_t tagId;
  int32_t pendingCount;   // 0..158
  int32_t windowCount;    // 0..8 (at most 7 between calls)
  float compDev;
  uint8_t compMode;       // CompMode
  uint8_t valueType;
  float excDev;           // never below 0.00001
  uint16_t excMin, excMax, compMin, compMax;  // seconds
  uint8_t archive;        // 0: no history
  // A handed-out batch of this tag is on its way to disk: no further hand-out
  // until the writer reports back, so that batches reach the chain in order.
  uint8_t flushing;
  // Samples AppendPending had no room for since the table last looked.
  uint32_t droppedFull;
  // The samples of the batch on its way to disk (in the hand-out's own
  // buffer, which its writer keeps until EndFlush), so that a history read
  // meanwhile still finds them: they left pending but may not be in the
  // pages yet. Null for a backup run handed out whole.
  const CBaseVal* handedOut;
  int32_t handedCount;
  QelTime lastFlushTime;  // server time of the last complete hand-out
  QelTime lastUpdateTime; // server time of the last accepted value
  QelTime heldSince;      // 0: current has been passed on
  CBaseVal current;
  CBaseVal lastPassed;
  CBaseVal window[kWindowMax];   // window[0], the anchor, is always archived
  CBaseVal pending[kPendingMax]; // decided for history, oldest first

  void Init(QelTime now);
  void ApplyDef(const t_qeltag& def);

  // ---- archive decision ----
  int Update(const CBaseVal& v, int& status, HisBatch* batch, QelTime now);
  bool DigitalUpdate(const CBaseVal& v, QelTime now);
  bool ExceptionTest(const CBaseVal& v, QelTime now);
  void WindowAdd();
  void CompressTest();
  int DueFlush(HisBatch& batch, QelTime now);
  int FinalFlush(HisBatch& batch);
  // The chains FinalFlush's hand-outs may have to start: the month of the
  // oldest pending sample and, when another, the month of the current value
  // (held values and the window's newest point go out last), each with the
  // time of the first sample it will take.
  void AddFinalChains(std::vector<ChainStart>& out) const;
  // Merges one client-written history sample (converted in place to the
  // tag's type). False when it is older than anything held here.
  bool ArchiveTest(CBaseVal& s, HisBatch* batch, QelTime now);
  void AppendPending(const CBaseVal& s);
  void EndFlush() {
    flushing = 0;
    handedOut = nullptr;
    handedCount = 0;
  }
  // The samples a history read takes from here, oldest first: the batch on
  // its way to disk, then pending; at most max. The number copied.
  int CopyTail(CBaseVal* out, int max) const;
  static constexpr int kTailMax = 2 * kPendingMax;
  // The same samples in place: *seq is pending itself while no batch is on
  // its way, else buf (kTailMax samples) with both copied in. The count.
  int TailView(const CBaseVal** seq, CBaseVal* buf) const;

  // ---- backup merge (base_yb.cc) ----
  // Merges one sample of another server's stored history into the part held
  // here. 0 when taken (or nothing to do, or dropped for a tag without
  // history); 64 when its place is already in the pages, so the caller
  // writes it there. A non-empty batch goes to WriteOut. The two-argument
  // form reads the server clock.
  uint8_t WriteBaseYb(const CBaseVal& s, HisBatch* batch);
  uint8_t WriteBaseYb(const CBaseVal& s, HisBatch* batch, QelTime now);
  // Hands the oldest month of the pending samples to `batch` (count 0 when
  // none, or while an earlier batch is still on its way), so a backup
  // write can reach the pages before it is confirmed.
  int HandOutPending(HisBatch& batch, QelTime now);
  // Whether WriteBaseYb would answer 64 for a sample at t (its place is in
  // the pages), without changing anything.
  bool BaseYbInPages(QelTime t) const;
  // The leading samples of s[0..n) that WriteBaseYb would take as newer
  // than everything held here: valid times, ascending, after current.
  int NewerBaseYbRun(const CBaseVal* s, int n) const;
  // Takes such a run as WriteBaseYb would one by one, but hands it out at
  // once: `out` gets what is pending, the points the run archives and the
  // run itself, oldest first in the tag's type, and nothing stays pending.
  // With samples in `out` the record is flushing: the caller writes them
  // and ends the flush, so no other hand-out of the tag overtakes them.
  // -1 (nothing changed) while an earlier batch is on its way.
  int TakeBaseYbRun(const CBaseVal* s, int n, std::vector<CBaseVal>& out, QelTime now);

  // ---- reads ----
  // The value at instant t from the samples held here (a batch on its way,
  // pending) and current; before is the newest stored sample before them
  // (or null).
  bool ValueAt(QelTime t, CBaseVal& out, const CBaseVal* before) const;
  static int MonthOf(QelTime t);
  // The times [*begin, *end) whose MonthOf is that of t: a hand-out finds
  // its month's run by comparing times, not by a date per sample.
  static void MonthSpan(QelTime t, QelTime* begin, QelTime* end);

 private:
  void CopyInto(CBaseVal& slot, const CBaseVal& v) const;
  // After an archived backup sample v (of the tag's type) became the
  // newest: v is the current value and the anchor the tests go on from.
  void EndAtArchived(const CBaseVal& v);
  void HeldStep();
  void RestartWindowAtNewest();
  int HandOut(HisBatch& batch, QelTime now, bool final_pass);
};

// One STRING or BLOB tag.
struct TagVarRecord {
  uint32_t tagId;
  uint8_t valueType;  // 6 or 7
  uint8_t zero[2];
  CVarVal value;      // time 0: no value yet
};

// What became of one run of samples handed to the end of a chain.
enum class HisAppendOutcome : uint8_t {
  kStored,  // every sample dealt with: stored, or passed over as not newer
  kPartly,  // only the first `consumed` samples were dealt with
  kFailed,  // nothing stored: no volume, a damaged chain or a failed write/sync
  kNotVol,  // nothing stored: the main volume is closed
};

// What one run handed to the end of a chain came to: a run with nothing in
// it is kStored with nothing stored, a refused one kFailed.
struct HisRunResult {
  HisAppendOutcome outcome = HisAppendOutcome::kFailed;
  int32_t stored = 0;    // samples now in the chain
  int32_t consumed = 0;  // leading samples dealt with (stored or passed over)
};

// One run of samples of one tag and one month (ascending) for the end of the
// tag's chain, as one member of a group of appends written together.
struct HisAppend {
  uint32_t tagId = 0;
  int32_t type = 0;  // ValueType
  const CBaseVal* samples = nullptr;
  int32_t count = 0;
  // Filled by the store.
  int32_t stored = 0;    // samples now in the chain
  int32_t consumed = 0;  // leading samples dealt with (stored or passed over)
  HisAppendOutcome outcome = HisAppendOutcome::kFailed;
};

// What the table needs from the history volumes. The history store implements
// it; every call takes the volume-set lock itself, so callers must hold no
// table mutex.
class IHisStore {
 public:
  virtual ~IHisStore() = default;
  // Appends samples of one tag and one month to the tag's chain; `stored`
  // counts only the samples now in it (those passed over because they were
  // not newer than the chain's end are consumed, not stored).
  virtual HisRunResult SaveRealValues(uint32_t tag_id, int type, const CBaseVal* samples, int count) = 0;
  // Appends several runs together (at most one per tag); each member's
  // stored, consumed and outcome are filled. A store that has nothing to
  // gain from grouping takes them one by one.
  virtual void SaveRealGroup(HisAppend* items, int n) {
    for (int i = 0; i < n; ++i) {
      HisAppend& a = items[i];
      const HisRunResult r = SaveRealValues(a.tagId, a.type, a.samples, a.count);
      a.stored = r.stored;
      a.consumed = r.consumed;
      a.outcome = r.outcome;
    }
  }
  // The newest stored sample of a numeric tag.
  virtual bool LastStoredValue(uint32_t tag_id, CBaseVal& out) = 0;
  // The newest stored item of a string or blob tag.
  virtual bool LastStoredVarValue(uint32_t tag_id, CVarVal& out) = 0;
  // Starts, together, the chains of tags that have none yet in the month of
  // their `first` time; returns how many were started. A store that starts
  // chains one by one in SaveRealValues need not do anything here.
  virtual int StartChains(const ChainStart* /*wants*/, int /*n*/) { return 0; }
};

// A string or blob value as a tag holds it: the tag's type, at most 1000
// data bytes, and a STRING ends in a NUL inside them (at most 999 bytes),
// whatever the sender or a stored item claimed.
void FitVarToTag(CVarVal& v, uint8_t tag_type);

// Walk position of the snapshot saver: bucket and position in its chain;
// bucket 0xFFFFFFFF restarts at the first non-empty bucket.
struct RtCursor {
  uint32_t bucket = 0;
  uint32_t pos = 0;
};
inline constexpr uint32_t kCursorRestart = 0xFFFFFFFFu;

// Chained hash table by tag id (bucket = id mod bucket count, new nodes at
// the head). Owns its records. The chains are not locked: the owner guards
// each chain with a lock of its choice (one for the whole table, or one per
// group of buckets), and calls on different chains may run at once, since
// what the chains share (the bucket array, the count and the node pool)
// looks after itself.
// Nodes are carved from 2 MB regions on huge pages (an erased node is used
// again by the next insertion): defining many tags then costs a page fault
// per 2 MB of records instead of one per record.
template <class Rec>
class TagChainTable {
 public:
  // The id sits beside the link, so a chain walk reads one cache line per
  // node and lands on the record's head.
  struct Node {
    Node* next;
    uint32_t id;
    Rec rec;
  };
  explicit TagChainTable(uint32_t buckets) : m_buckets(buckets ? buckets : 1) {}
  ~TagChainTable();
  TagChainTable(const TagChainTable&) = delete;
  TagChainTable& operator=(const TagChainTable&) = delete;

  Rec* Find(uint32_t id) const;
  // A zeroed record for a new id; nullptr when memory runs out.
  Rec* Insert(uint32_t id);
  // Once the newest region is half used, maps regions for the next nodes
  // and touches their pages here, outside every lock and off the path of
  // the thread that defines a tag (a fresh region's page faults, the
  // largest part of a new record's cost on a virtual machine), until
  // kSpares wait. A thread that runs anyway calls it (the snapshot-save
  // thread). False when none was needed or none could be mapped.
  bool PrepareSpare() { return m_pool.PrepareSpare(kSpares); }
  bool Erase(uint32_t id);
  uint32_t Count() const { return m_count.load(std::memory_order_relaxed); }
  uint32_t Buckets() const { return m_buckets; }
  uint32_t BucketOf(uint32_t id) const { return id % m_buckets; }
  Node* Head(uint32_t bucket) const {
    Node** heads = m_heads.load(std::memory_order_acquire);
    return heads ? heads[bucket] : nullptr;
  }
  // Cache hints ahead of Find(id): the bucket's slot; then the first node of
  // its chain, `bytes` bytes of it from the start.
  void PrefetchSlot(uint32_t id) const {
    if (Node** heads = m_heads.load(std::memory_order_acquire)) __builtin_prefetch(&heads[id % m_buckets]);
  }
  void PrefetchHead(uint32_t id, size_t bytes) const {
    const Node* n = Head(id % m_buckets);
    if (!n) return;
    const char* p = reinterpret_cast<const char*>(n);
    for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
    __builtin_prefetch(p + bytes - 1);
  }

 private:
  static constexpr size_t kSpares = 2;
  // The bucket array, created at the first insertion; nullptr when memory
  // runs out.
  Node** Heads();

  uint32_t m_buckets;
  std::atomic<Node**> m_heads{nullptr};
  std::atomic<uint32_t> m_count{0};
  QEL::CMutex m_heads_lock;  // creating the bucket array
  QEL::CRegionPool<Node> m_pool;
};

class CRealTagTab {
 public:
  using ClockFn = QelTime (*)();  // server time in tenths

  // clock nullptr: NowTenths. The clock serves CollectChanged, ArchiveTest
  // and SaveAll's deadline; SetValue takes the caller's time.
  explicit CRealTagTab(ClockFn clock = nullptr, uint32_t buckets = kEdition.tag_buckets);
  CRealTagTab(const CRealTagTab&) = delete;
  CRealTagTab& operator=(const CRealTagTab&) = delete;

  // ---- definitions ----
  bool AddTag(const t_qeltag& def);
  bool AddNumeric(const t_qeltag& def);
  bool Remove(uint32_t id);
  uint32_t NumericCount();
  // Touches the memory of the next numeric records ahead (TagChainTable::
  // PrepareSpare); takes no table lock.
  void PrepareRecords() {
    while (m_num.PrepareSpare()) {
    }
  }
  uint32_t VarCount();

  // ---- numeric values and the archive decision ----
  // 0, kRtNoTag or kRtBadTime (not newer than current). A batch with count
  // above 0 on return must be written with WriteOut before this thread
  // offers the same tag another value.
  uint8_t SetValue(uint32_t id, const CBaseVal& v, HisBatch& batch, QelTime now);
  // SetValue for a request's records, taken stripe by stripe: each stripe
  // is locked once per call and its records are handled in their order, so
  // every tag still takes its values in the order sent. Record i goes to
  // tag ids[i] and its outcome to status[i]; a handled record's id becomes
  // 0 (an id of 0 is passed over, its status untouched). Hand-outs collect
  // in batches[*handed ..] (*handed: the batches the caller holds already,
  // on entry and on return) until max_batches are held; the call also
  // stops, with hand-outs in hand, before a record whose tag would have to
  // wait for a batch on its way to disk. Returns the number of records
  // still to do: the caller writes its hand-outs with WriteOutGroup and
  // calls again. With no hand-out held on entry the call does them all.
  int SetValuesByStripe(uint32_t* ids, const CNameBaseVal* recs, int n, uint8_t* status, HisBatch* batches,
                        int max_batches, int* handed, QelTime now);
  // Record offset 88 holds the tag id on entry; fills time, value, type,
  // quality and bytes 18..23, status 48 (no numeric tag) or 67 (no value).
  // The records' stripes are held together for the whole call, so the
  // answer is the table at one instant.
  void GetValues(CNameBaseVal* recs, int n);
  // One client-written history sample; false when the tag has no numeric
  // record or the sample is older than anything it holds (back-fill). A
  // non-empty batch goes to WriteOut.
  bool ArchiveTest(uint32_t id, CBaseVal& s, HisBatch* batch);
  // The next tag with samples due; 0 when none in this slice. A non-empty
  // batch goes to WriteOut. The walk goes stripe by stripe (a stripe's
  // buckets in rising order), holding one stripe at a time.
  int CollectChanged(RtCursor& c, HisBatch& batch);
  // Writes a handed-out batch through the store (no table mutex held) and
  // reports back to the tag; returns the samples stored.
  int WriteOut(IHisStore& store, const HisBatch& batch);
  // WriteOut for several batches of different tags, written by the store
  // as one group (their new pages share the ordering syncs); returns the
  // samples stored.
  int WriteOutGroup(IHisStore& store, const HisBatch* batches, int n);
  // For callers that write a batch themselves: ends the tag's hand-out.
  void EndFlush(const HisBatch& batch, int stored);
  // Samples handed out that the store did not take, and samples a full
  // pending list had no room for.
  uint64_t LostSamples();
  // Where lost samples are counted and logged (may be null; set before use).
  void SetLossReport(CSampleLoss* loss) { m_loss = loss; }

  // ---- history readers (they may hold the volume-set lock) ----
  // "Pending" here means every sample the tag holds in memory, a batch on
  // its way to disk included (TagRtRecord::CopyTail), so a read between a
  // hand-out and its write misses nothing.
  int ReadTail(uint32_t id, CBaseVal* out, int max, int* type);
  int ReadPending(uint32_t id, CBaseVal* out, int max, int* type);
  bool ValueAtTime(uint32_t id, CBaseVal& out, QelTime t, const CBaseVal* before);
  bool FindPending(uint32_t id, CBaseVal& out, QelTime t, int direction);
  // As WithNumeric, but first waits (bounded) until no handed-out batch of
  // the tag is still on its way to the pages: a sample that a caller then
  // writes to the pages itself can no longer overtake that batch's older
  // samples, which would be passed over as not newer.
  template <class Fn>
  bool WithNumericSettled(uint32_t id, Fn&& fn) {
    NumStripe& st = StripeOf(id);
    QEL::CSafeLock lock(&st.lock);
    TagRtRecord* r = WaitForRoom(st, id, FindNum(st, id), 0);
    if (!r) return false;
    fn(*r);
    return true;
  }
  // Runs fn(TagRtRecord&) under the tag's stripe; false when no record.
  template <class Fn>
  bool WithNumeric(uint32_t id, Fn&& fn) {
    NumStripe& st = StripeOf(id);
    QEL::CSafeLock lock(&st.lock);
    TagRtRecord* r = FindNum(st, id);
    if (!r) return false;
    fn(*r);
    return true;
  }

  // ---- string and blob values ----
  // 0, kRtNoTag, or kRtBadTime when the stored value is as new or newer.
  uint8_t SetVar(uint32_t id, const CVarVal& v);
  // 0, kRtNoTag, or kRtNoData when the tag never received a value.
  uint8_t GetVar(uint32_t id, CVarVal& out);
  bool HasVar(uint32_t id);
  // Record offset 92 (upper half of the value slot) holds the tag id on entry.
  void ReadVars(CNameVarVal* recs, int n);

  // ---- start and stop (no other thread uses the table) ----
  // These run alone. SaveAll and LoadNumeric walk the numeric records
  // without their stripes (nobody else uses them now; the chains carry no
  // GUARDED_BY to check); LoadVars takes the var lock around each record,
  // never across a call into the store (which takes the volume-set lock,
  // ordered before it).
  // Final hand-out within deadline_seconds; returns the samples stored.
  // What is still held when the time is up is counted and reported as lost
  // (*unsaved: how many, when given).
  int SaveAll(IHisStore& store, int deadline_seconds, uint64_t* unsaved = nullptr);
  int LoadAll(IHisStore& store);
  int LoadNumeric(IHisStore& store);
  int LoadVars(IHisStore& store);

 private:
  // Stripes of the numeric records (a power of two; see the lock order at
  // the top of this file).
  static constexpr uint32_t kNumStripes = 64;
  static_assert((kNumStripes & (kNumStripes - 1)) == 0);
  // One stripe: its mutex, and the writers waiting on it for a batch of one
  // of its tags to reach disk. A line of its own, so that workers on
  // different stripes do not share one.
  struct alignas(128) NumStripe {
    QEL::CMutex lock;
    std::condition_variable_any flushDone;  // waits on lock
  };
  static_assert(kNumStripes <= 64, "a set of stripes is a 64-bit mask");
  uint32_t StripeIndex(uint32_t id) const { return m_num.BucketOf(id) % kNumStripes; }
  NumStripe& StripeOf(uint32_t id) { return m_stripes[StripeIndex(id)]; }
  // What the analysis sees of a set of stripes held together: one
  // capability, which a StripeSetLock holds for its scope. It has no state;
  // which stripes are held is the lock's own business (StripeSetLock::Holds).
  struct CAPABILITY("stripe set") StripeSetCap {};
  // Holds the stripes of a set (bit s: stripe s) for its scope: taken in
  // ascending order, the only order in which several are held, and given
  // back in the reverse order.
  class SCOPED_CAPABILITY StripeSetLock {
   public:
    StripeSetLock(CRealTagTab& tab, uint64_t set) ACQUIRE(tab.m_stripeSet) : m_tab(tab), m_set(set) {
      for (uint32_t s = 0; s < kNumStripes; ++s)
        if (set & (uint64_t{1} << s)) m_tab.m_stripes[s].lock.lock();
    }
    ~StripeSetLock() RELEASE() {
      for (uint32_t s = kNumStripes; s-- > 0;)
        if (m_set & (uint64_t{1} << s)) m_tab.m_stripes[s].lock.unlock();
    }
    StripeSetLock(const StripeSetLock&) = delete;
    StripeSetLock& operator=(const StripeSetLock&) = delete;
    bool Holds(uint32_t stripe) const { return (m_set >> stripe) & 1u; }

   private:
    CRealTagTab& m_tab;
    const uint64_t m_set;
  };
  // The record of `id`, whose stripe must be one of the set held.
  const TagRtRecord* FindHeld(const StripeSetLock& held, uint32_t id) const REQUIRES(m_stripeSet) {
    assert(held.Holds(StripeIndex(id)));
    (void)held;
    return m_num.Find(id);
  }
  // The record of `id`, which must belong to the stripe held.
  TagRtRecord* FindNum(NumStripe& st, uint32_t id) REQUIRES(st.lock) {
    assert(&st == &StripeOf(id));
    (void)st;
    return m_num.Find(id);
  }

  // Waits (bounded) while one of the tag's batches is being written and at
  // least `room` samples wait; returns the record, or nullptr when it
  // disappeared meanwhile.
  TagRtRecord* WaitForRoom(NumStripe& st, uint32_t id, TagRtRecord* r, int room = kHandOutByWriter)
      REQUIRES(st.lock);
  // SetValue's work, with the tag's stripe held.
  uint8_t SetLocked(NumStripe& st, uint32_t id, const CBaseVal& v, HisBatch& batch, QelTime now) REQUIRES(st.lock);

  // Batch work on records: with tens of thousands of them little is in the
  // cache, so the memory of the records ahead is requested while the current
  // one is worked on, and the misses overlap: the bucket slot 2 x kAhead
  // records ahead, the record head (up to the pending list) kAhead ahead,
  // and, when asked for, its next free pending slot kAhead / 2 ahead.
  // id_at(k) gives the id of the k-th of n records (0: none). Call it for
  // i = 0, 1, ... before working on record i; the stripes of all n records
  // held.
  static constexpr int kAhead = 16;
  template <class IdAt>
  void PrefetchAhead(IdAt id_at, int i, int n, bool pending_slot) const {
    constexpr size_t kHead = offsetof(TagChainTable<TagRtRecord>::Node, rec) + offsetof(TagRtRecord, pending);
    if (i == 0) {
      // Start the pipeline: the first records have had no slot requested.
      for (int k = 0; k < 2 * kAhead && k < n; ++k)
        if (const uint32_t id = id_at(k)) m_num.PrefetchSlot(id);
      for (int k = 0; k < kAhead && k < n; ++k)
        if (const uint32_t id = id_at(k)) m_num.PrefetchHead(id, kHead);
    }
    if (i + 2 * kAhead < n)
      if (const uint32_t id = id_at(i + 2 * kAhead)) m_num.PrefetchSlot(id);
    if (i + kAhead < n)
      if (const uint32_t id = id_at(i + kAhead)) m_num.PrefetchHead(id, kHead);
    if (pending_slot && i + kAhead / 2 < n) {
      const uint32_t id = id_at(i + kAhead / 2);
      const TagRtRecord* r = id ? m_num.Find(id) : nullptr;
      if (r && r->pendingCount >= 0 && r->pendingCount < kPendingMax) __builtin_prefetch(&r->pending[r->pendingCount]);
    }
  }
  QelTime Now() const { return m_clock(); }
  // Counts and reports the samples the record's full pending list dropped
  // (its stripe held).
  void TakeDropped(TagRtRecord& r);
  // SaveAll past its deadline: every sample a record would still have
  // handed out is taken from it and counted as lost, one report per tag;
  // returns the samples dropped.
  uint64_t DropUnsaved(TagRtRecord& r);
  // EndFlush's work: the samples not stored counted and noted as lost, the
  // tag's hand-out ended.
  void EndFlushLocked(NumStripe& st, const HisBatch& batch, int stored) REQUIRES(st.lock);
  // The first bucket of the snapshot walk from `b` on (walk order) that has
  // a record; kCursorRestart when none. Takes the stripes it looks into.
  uint32_t FirstInWalk(uint32_t b);
  // The bucket after `b` in the walk order: stripe by stripe, and in a
  // stripe by rising bucket; kCursorRestart after the last.
  uint32_t NextInWalk(uint32_t b) const;

  ClockFn m_clock;
  CSampleLoss* m_loss = nullptr;
  std::array<NumStripe, kNumStripes> m_stripes;
  StripeSetCap m_stripeSet;
  // Each chain guarded by its stripe: reached through FindNum, or under
  // every stripe the code in question holds.
  TagChainTable<TagRtRecord> m_num;
  std::atomic<uint64_t> m_lost{0};
  QEL::CMutex m_var_lock;
  TagChainTable<TagVarRecord> m_var GUARDED_BY(m_var_lock);
};

// ---- TagChainTable ---------------------------------------------------------

template <class Rec>
TagChainTable<Rec>::~TagChainTable() {
  delete[] m_heads.load();
}

template <class Rec>
typename TagChainTable<Rec>::Node** TagChainTable<Rec>::Heads() {
  Node** heads = m_heads.load(std::memory_order_acquire);
  if (heads) return heads;
  QEL::CSafeLock lock(&m_heads_lock);
  heads = m_heads.load(std::memory_order_relaxed);
  if (!heads) {
    heads = new (std::nothrow) Node*[m_buckets]();
    m_heads.store(heads, std::memory_order_release);
  }
  return heads;
}

template <class Rec>
Rec* TagChainTable<Rec>::Find(uint32_t id) const {
  for (Node* n = Head(id % m_buckets); n; n = n->next)
    if (n->id == id) return &n->rec;
  return nullptr;
}

template <class Rec>
Rec* TagChainTable<Rec>::Insert(uint32_t id) {
  Node** heads = Heads();
  if (!heads) return nullptr;
  Node* n = m_pool.Get();
  if (!n) return nullptr;
  n->id = id;
  Node*& head = heads[id % m_buckets];
  n->next = head;
  head = n;
  m_count.fetch_add(1, std::memory_order_relaxed);
  return &n->rec;
}

template <class Rec>
bool TagChainTable<Rec>::Erase(uint32_t id) {
  Node** heads = m_heads.load(std::memory_order_acquire);
  if (!heads) return false;
  for (Node** link = &heads[id % m_buckets]; *link; link = &(*link)->next) {
    if ((*link)->id != id) continue;
    Node* dead = *link;
    *link = dead->next;
    m_pool.Put(dead);
    m_count.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}
