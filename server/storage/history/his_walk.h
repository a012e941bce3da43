// The month and chain walk that every history reader shares: raw and step
// reads, point values, statistics and filtered queries all see a tag's
// history as one stream of samples in ascending time, taken month by month
// from the data volumes' page chains and ended with the samples that the
// real-time tag table still holds.
//
// CHisWalker is that stream (pull style: Next() until false). It reads one
// page at a time into the caller's numeric work buffer, skips the pages that
// end before the instant of interest without unpacking them (the tag's index
// points find the month's starting page), and stops reading pages once a
// page begins past the horizon. A page that cannot be read, belongs to
// another tag or does not unpack ends that month's chain only; the walk goes
// on with the next month and counts the damage for the caller to report.
// Samples come out strictly ascending: a sample not later than the one
// before it (damage, or a pending sample already on disk) is passed over.
//
// Everything here runs under the volume-set lock; the pending samples are
// read under the real-time tag table's own mutex, taken inside the source.
#pragma once

#include <cstdint>
#include <optional>

#include "common/qel_types.h"
#include "common/value_records.h"
#include "server/storage/history/his_page.h"
#include "server/storage/history/his_store.h"

class CVolData;
class CHisStore;

// Samples a tag can have in the real-time table: a batch on its way to
// disk, its waiting samples and, behind them, its current value.
inline constexpr int kHisPendingMax = 320;

// What a walk needs from its surroundings. The history store is the source of
// the server (CHisStoreSource); all calls happen under its lock.
class IHisSource {
 public:
  virtual ~IHisSource() = default;
  // The data volume of a month (YYYYMM), opened when catalogued, never
  // created; nullptr when the month has none. A pointer is good only until
  // the next call, which may close least recently used volumes.
  virtual CVolData* MonthVol(uint32_t month) = 0;
  // Newest and oldest catalogued month; 0 when the catalogue is empty.
  virtual uint32_t NewestMonth() = 0;
  virtual uint32_t OldestMonth() = 0;
  // The tag's samples waiting in the real-time table, oldest first, at most
  // `max`; with `with_current` its current value follows when it is newer
  // than the last of them (only when at least one waits). The count.
  virtual int Pending(uint32_t tag_id, CBaseVal* out, int max, bool with_current) = 0;
};

// The history store as a walk's source; the caller holds the volume-set lock.
// The analysis checks that for every direct call and where a CHisStoreWalk
// is built (only with the lock held); a call through IHisSource it cannot
// follow, as it knows nothing of the object behind the interface.
class CHisStoreSource final : public IHisSource {
 public:
  explicit CHisStoreSource(CHisStore& vs) : m_vs(vs) {}
  CVolData* MonthVol(uint32_t month) override REQUIRES(m_vs.VolLock());
  uint32_t NewestMonth() override REQUIRES(m_vs.VolLock());
  uint32_t OldestMonth() override REQUIRES(m_vs.VolLock());
  int Pending(uint32_t tag_id, CBaseVal* out, int max, bool with_current) override;

 private:
  CHisStore& m_vs;
};

// What to walk.
struct HisWalkSpec {
  uint32_t tagId = 0;
  // Samples are handed out from this instant on.
  QelTime from = 0;
  // Horizon: months after the month of `until` are not walked, and a page
  // whose first sample is later than `until` ends the stored part (and the
  // walk). Samples later than `until` on a page that is read still come
  // out: the consumer stops at its own bound. kQelTimeMax walks to the
  // newest catalogued month.
  QelTime until = kQelTimeMax;
  // First hand out the newest sample before `from`: found before the first
  // page it reaches, in the last page that ends before `from`, or, when the
  // first month walked has nothing before `from` (no volume, no index, or
  // an index that starts later), as the last sample of the month before it;
  // a pending sample before `from` supersedes it.
  bool withBefore = false;
  // End with the real-time table's pending samples (and its current value
  // behind them with `withCurrent`).
  bool pending = true;
  bool withCurrent = true;
};

// The walk of a range read: the tag's samples from `from` on, up to the
// horizon `until`, led by the sample in force at `from` with `with_before`.
inline HisWalkSpec HisWalkRange(uint32_t tag_id, QelTime from, QelTime until,
                                bool with_before = false) {
  HisWalkSpec spec;
  spec.tagId = tag_id;
  spec.from = from;
  spec.until = until;
  spec.withBefore = with_before;
  return spec;
}

// The walk of the "next samples from t" lookups: everything stored or
// waiting from t on, up to the newest catalogued month, without the
// current value.
inline HisWalkSpec HisWalkOnwards(uint32_t tag_id, QelTime t) {
  HisWalkSpec spec = HisWalkRange(tag_id, t, kQelTimeMax);
  spec.withCurrent = false;
  return spec;
}

class CHisWalker {
 public:
  // `buf` is the caller's leased work buffer; it is overwritten at every
  // page the walk reads.
  CHisWalker(IHisSource& src, CHisPageBuf& buf, const HisWalkSpec& spec);
  CHisWalker(const CHisWalker&) = delete;
  CHisWalker& operator=(const CHisWalker&) = delete;

  // The next sample in ascending time; false when the walk is over.
  bool Next(CBaseVal& out);
  // The samples earlier than `below`, at most `max`, into out: exactly what
  // Next hands out one by one until it gives a sample at or after `below`
  // (which ends the walk) or nothing more. The count. The bulk of a range
  // read, so a page's samples go out without a call per sample.
  int Take(CBaseVal* out, int max, QelTime below);

  // True when the last sample handed out came from the real-time table.
  bool FromPending() const { return m_lastFromPending; }
  // The month whose chain is being walked (0 before the first, and once the
  // stored months are done).
  uint32_t Month() const { return m_state == State::kPending || m_state == State::kDone ? 0 : m_month; }
  // True when the walk ended at a stored page that begins after `until`
  // (rather than by running out of samples).
  bool PassedHorizon() const { return m_horizon; }
  // Pages that ended a month's chain as damaged, and the first of them.
  int Damaged() const { return m_damaged; }
  uint32_t DamagedMonth() const { return m_damagedMonth; }
  uint32_t DamagedPage() const { return m_damagedPage; }

 private:
  enum class State : uint8_t { kMonth, kChain, kSamples, kPending, kDone };

  void StartMonth();
  void StepChain();
  void EndMonth();
  void Damage(uint32_t page);
  // Passes the ordering and `from` filters: true with `out` set when the
  // sample is to be handed out now.
  bool Offer(const CBaseVal& s, bool from_pending, CBaseVal& out);
  // Keeps s as the sample before `from` when it is one (withBefore only).
  void Hold(const CBaseVal& s);
  void HoldLastOfPage(CVolData& vol, uint32_t page);
  void HoldLastOfMonth(uint32_t month);

  IHisSource& m_src;
  CHisPageBuf& m_buf;
  const HisWalkSpec m_spec;

  State m_state = State::kMonth;
  uint32_t m_month = 0;      // month being walked
  uint32_t m_firstMonth = 0;
  uint32_t m_lastMonth = 0;  // 0: no month to walk
  CVolData* m_vol = nullptr; // asked for again at every chain step
  uint32_t m_page = kNoPage;
  uint32_t m_nextPage = kNoPage;
  uint32_t m_lastSkipped = kNoPage;  // last page of this month ending before `from`
  bool m_chainSeen = false;  // a page with samples was met in this month
  QelTime m_chainLast = 0;   // ... and its last time
  uint32_t m_steps = 0;
  uint32_t m_maxSteps = 0;
  int m_index = 0;           // next sample of the unpacked page

  bool m_seen = false;       // a sample passed the ordering filter
  QelTime m_lastTime = 0;    // ... and its time
  bool m_handed = false;     // a sample at or after `from` was handed out
  bool m_held = false;
  CBaseVal m_heldSample{};   // newest sample before `from`
  bool m_queued = false;
  bool m_queuedFromPending = false;
  CBaseVal m_queuedSample{}; // handed out after the held one
  bool m_lastFromPending = false;
  bool m_horizon = false;
  bool m_taken = false;      // Take met the end of the walk or `below`

  int m_pendCount = 0;
  int m_pendIndex = 0;
  CBaseVal m_pend[kHisPendingMax];

  int m_damaged = 0;
  uint32_t m_damagedMonth = 0;
  uint32_t m_damagedPage = kNoPage;
};

// A walk of the history store on a page work buffer leased for its lifetime:
// what every history read of the server sets up. Caller holds the
// volume-set lock.
class CHisStoreWalk {
 public:
  CHisStoreWalk(CHisStore& vs, const HisWalkSpec& spec) REQUIRES(vs.VolLock());
  CHisStoreWalk(const CHisStoreWalk&) = delete;
  CHisStoreWalk& operator=(const CHisStoreWalk&) = delete;

  // False when no page work buffer was free: there is nothing to walk and
  // the operation fails.
  explicit operator bool() const { return m_walk.has_value(); }
  bool Next(CBaseVal& out) { return m_walk->Next(out); }
  int Take(CBaseVal* out, int max, QelTime below) { return m_walk->Take(out, max, below); }
  const CHisWalker& Walker() const { return *m_walk; }

 private:
  CHisPagePool::Lease m_buf;
  CHisStoreSource m_src;
  std::optional<CHisWalker> m_walk;
};

// ---- one month's chain, for the point readers ------------------------------------

// Where an instant falls in a tag's chain of one month, from the tag's
// index looked up at the instant. Empty pages are passed over.
struct HisChainSpot {
  enum Kind : uint8_t {
    kNone,      // no index, or no page with samples
    kDamaged,   // a page on the way could not be read or is not the tag's
    kWithin,    // t lies within `page`'s span (first..last)
    kBefore,    // t lies before `page`, the first page after it
    kAfterAll,  // t lies after `page`, the chain's last page with samples
  };
  Kind kind = kNone;
  uint32_t page = kNoPage;
  // The page with samples visited before `page` (kBefore), kNoPage when
  // `page` was the first.
  uint32_t prevPage = kNoPage;
};
// For kWithin and kBefore the page image of `page` is left in `buf`,
// checked but not unpacked.
void FindChainSpot(CVolData& vol, CHisPageBuf& buf, uint32_t tag_id, QelTime t, HisChainSpot& out);

// The first sample of the tag's first page with samples in the volume.
bool FirstSampleOfMonth(CVolData& vol, CHisPageBuf& buf, uint32_t tag_id, CBaseVal& out);
// The last sample of the tag's tail page named in its directory entry; when
// that page is empty or damaged, of the last page with samples on its chain.
bool LastSampleOfMonth(CVolData& vol, CHisPageBuf& buf, uint32_t tag_id, CBaseVal& out);
