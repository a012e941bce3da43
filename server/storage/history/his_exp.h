// Expression-filtered history queries: the samples or step values of a tag
// that satisfy a filter text (CHisStore::QueryHisExp and its raw and stepped
// bodies), how long and how often the filter held (CHisStore::CountHisExp),
// and the statistics of the samples that satisfy it (CHisStore::GetHisSumExp).
// The operations are CHisStore members declared in his_store.h; their bodies
// live in his_exp.cc.
//
// The filter is compiled once per query by CXE_TokenExp (expr.h). It sees
// the candidate through `val` and `qa`, and other tags through TV(name) and
// QV(name): their value and quality at the candidate's time, interpolated
// from their own history. Each referenced tag has one ExpTagSlot, whose
// sample cache moves forward with the candidates (they come in ascending
// time), so a query reads each referenced tag's pages in one forward pass.
//
// Outcomes (HisQuery, his_store.h): kBadTime for times or step, kBadExpr for
// a text that does not parse, kTooManyTags for more than kExpMaxTags
// distinct referenced names, kUnknownTag for a referenced name that is not a
// numeric tag (a name of kTagSlot bytes or more cannot be one), kFailed for
// a closed main volume, no free page work buffer or no memory for the
// caches, kNoData when nothing passed. The expression is checked
// completely before any page is read.
//
// Limit of a filtered step query: its grid t0 + k * step below t1 may hold
// at most kExpStepGridMax points (one million; a year at one-minute steps,
// eleven days at one-second steps). A larger grid is refused with
// kBadTime before anything is read, whatever the client's paging cursor:
// a filter that never holds would otherwise have every point of the grid
// evaluated under the volume-set lock, blocking all history traffic. The
// unfiltered step read needs no such limit, since it stops at its capacity.
//
// A filter result passes when it is true as the logical operators see it:
// an integer other than 0, a double other than 0. An evaluation error, or a
// referenced tag without a value at the candidate's time, fails the
// candidate; the query goes on.
//
// Everything runs under the volume-set lock, the referenced tags' cache
// loads included.
#pragma once

#include <cstdint>
#include <memory>

#include "common/qel_types.h"
#include "common/value_records.h"
#include "server/storage/expr/expr.h"
#include "server/storage/history/his_store.h"

class CTagNameIdx;
class CHisStore;

// Distinct tags one filter may reference with TV / QV.
inline constexpr int kExpMaxTags = 8;
// Most grid points of one filtered step query (see above).
inline constexpr int64_t kExpStepGridMax = 1000000;

// One referenced tag of a query: its id, its name as written between the
// parentheses, and a forward-moving cache of its samples. Slots live on the
// heap for one query; nothing is kept between queries.
struct ExpTagSlot {
  static constexpr int kCacheSize = 2048;

  uint32_t tagId = 0;
  char name[CXE_TokenExp::kTagSlot] = {};
  int count = 0;           // samples in cache
  bool exhausted = false;  // the last load reached the end of what there is
  CBaseVal cache[kCacheSize];

  // The tag's value at t (the sample at t, or the interpolation between the
  // samples around it); false when it has none there. t never goes back
  // within a query; t1 is the query's end. Caller holds the volume-set lock.
  bool ValueAt(CHisStore& vs, QelTime t, QelTime t1, CBaseVal& out) REQUIRES(vs.VolLock());

 private:
  // Fills the cache from t on, led by the tag's newest sample before t.
  void Load(CHisStore& vs, QelTime t, QelTime t1) REQUIRES(vs.VolLock());
};

// How a sample binds to `val` / TV (FLOAT32 and FLOAT64 as a double,
// DIGITAL and INT32 as the int32, INT64 by its low 32 bits, others 0) and
// to `qa` / QV (the quality byte as a signed 8-bit number).
CXE_Value ExpBindValue(const CBaseVal& s);
CXE_Value ExpBindQuality(const CBaseVal& s);

// The filter of one query: the compiled expression and the slots of its
// referenced tags. Built on the caller's stack; the slots' caches are on
// the heap.
class CHisExpFilter {
 public:
  CHisExpFilter() = default;
  CHisExpFilter(const CHisExpFilter&) = delete;
  CHisExpFilter& operator=(const CHisExpFilter&) = delete;

  // Compiles text and resolves its referenced names through idx (which may
  // be null: then no name resolves). A null or empty text is no filter.
  // kOk, kBadExpr, kTooManyTags, kUnknownTag or kFailed (no memory).
  HisQuery Prepare(CTagNameIdx* idx, const char* text);
  // False for no filter: every candidate passes and nothing is evaluated.
  bool Active() const { return m_active; }
  // Whether the candidate passes; its time is the instant of the TV / QV
  // values. Caller holds the volume-set lock.
  bool Pass(CHisStore& vs, const CBaseVal& cand, QelTime t1) REQUIRES(vs.VolLock());

  CXE_TokenExp& Exp() { return m_exp; }
  ExpTagSlot* Slots() { return m_slots.get(); }
  int SlotCount() const { return m_nslots; }

 private:
  CXE_TokenExp m_exp;
  std::unique_ptr<ExpTagSlot[]> m_slots;
  int m_nslots = 0;
  bool m_active = false;
};
