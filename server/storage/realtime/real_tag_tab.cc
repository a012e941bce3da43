#include "server/storage/realtime/real_tag_tab.h"

#include <limits>

#include <chrono>
#include <functional>
#include <thread>
#include <cmath>
#include <cstring>

#include "common/byte_io.h"
#include "common/civil_days.h"
#include "common/base_util.h"
#include "server/storage/realtime/interpolate.h"

namespace {

constexpr float kExcDevFloor = 0.00001f;
// Longest a writer waits for another thread's batch of the same tag to reach
// disk before it goes on (and may then find the pending list full).
constexpr auto kFlushWait = std::chrono::seconds(5);

uint16_t SecondsField(int16_t v) { return v < 0 ? 0 : static_cast<uint16_t>(v); }

float ExcDevOf(const t_qeltag& def) {
  return std::fabs(def.EXCDEV) < kExcDevFloor ? kExcDevFloor : def.EXCDEV;
}


}  // namespace

// ---- TagRtRecord: set-up and reads ------------------------------------------

void TagRtRecord::Init(QelTime now) {
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  lastFlushTime = now;
}

void TagRtRecord::ApplyDef(const t_qeltag& def) {
  tagId = def.id;
  valueType = def.type;
  compMode = def.compMode;
  compDev = def.COMPDEV;
  excDev = ExcDevOf(def);
  excMin = SecondsField(def.EXCMIN);
  excMax = SecondsField(def.EXCMAX);
  compMin = SecondsField(def.COMPMIN);
  compMax = SecondsField(def.COMPMAX);
  archive = def.archive;
  current.type = valueType;
  lastPassed.type = valueType;
  for (CBaseVal& s : window) s.type = valueType;
  for (CBaseVal& s : pending) s.type = valueType;
  windowCount = 0;
  pendingCount = 0;
}

int TagRtRecord::MonthOf(QelTime t) {
  if (t < 0) return 0;
  // The month in UTC, without the C library's time zone state.
  const qelcal::CivilDate c = qelcal::CivilFromDays(t / 10 / 86400);
  return static_cast<int>(c.year * 100 + c.month);
}

void TagRtRecord::MonthSpan(QelTime t, QelTime* begin, QelTime* end) {
  if (t < 0) {
    // MonthOf gives 0 to every time before 1970.
    *begin = std::numeric_limits<QelTime>::min();
    *end = 0;
    return;
  }
  const int month = MonthOf(t);
  const int64_t y = month / 100;
  const int64_t m = month % 100;
  constexpr QelTime kTenthsPerDay = 864000;
  *begin = qelcal::DaysFromCivil(y, m, 1) * kTenthsPerDay;
  *end = qelcal::DaysFromCivil(m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1, 1) * kTenthsPerDay;
}

int TagRtRecord::TailView(const CBaseVal** seq, CBaseVal* buf) const {
  if (handedOut == nullptr || handedCount <= 0) {
    *seq = pending;
    return pendingCount > 0 ? pendingCount : 0;
  }
  *seq = buf;
  return CopyTail(buf, kTailMax);
}

bool TagRtRecord::ValueAt(QelTime t, CBaseVal& out, const CBaseVal* before) const {
  if (!IsNumericType(valueType)) return false;
  const bool has_before = before && before->time != 0;
  CBaseVal buf[kTailMax];
  const CBaseVal* seq = nullptr;
  const int n = TailView(&seq, buf);
  if (n > 0 && t <= seq[n - 1].time) {
    if (t < seq[0].time) {
      return has_before && InterpolateAt(t, *before, seq[0], out);
    }
    for (int i = 0; i < n; ++i) {
      if (seq[i].time == t) {
        out = seq[i];
        return true;
      }
      if (i + 1 < n && seq[i].time < t && t < seq[i + 1].time) return InterpolateAt(t, seq[i], seq[i + 1], out);
    }
    return false;
  }
  if (current.time > 0 && t == current.time) {
    out = current;
    return true;
  }
  if (t > current.time) return false;
  const CBaseVal* p = n > 0 ? &seq[n - 1] : (has_before ? before : nullptr);
  return p && InterpolateAt(t, *p, current, out);
}

// ---- CRealTagTab: definitions ---------------------------------------------

CRealTagTab::CRealTagTab(ClockFn clock, uint32_t buckets)
    : m_clock(clock ? clock : &NowTenths), m_num(buckets), m_var(buckets) {}

bool CRealTagTab::AddTag(const t_qeltag& def) {
  if (IsNumericType(def.type)) return AddNumeric(def);
  if (def.type != VT_STRING && def.type != VT_BLOB) return false;
  QEL::CSafeLock lock(&m_var_lock);
  if (m_var.Find(def.id)) return true;
  TagVarRecord* r = m_var.Insert(def.id);
  if (!r) return false;
  r->tagId = def.id;
  r->valueType = def.type;
  r->value.type = VT_BLOB;
  return true;
}

bool CRealTagTab::AddNumeric(const t_qeltag& def) {
  const QelTime now = Now();
  NumStripe& st = StripeOf(def.id);
  QEL::CSafeLock lock(&st.lock);
  TagRtRecord* r = FindNum(st, def.id);
  if (!r) {
    r = m_num.Insert(def.id);
    if (!r) return false;
    r->Init(now);
    r->ApplyDef(def);
    return true;
  }
  // A new test form or deviation restarts the window from its newest point,
  // which is archived, so the old line is not judged by the new rule.
  if (def.compMode != r->compMode || def.COMPDEV != r->compDev) {
    r->compMode = def.compMode;
    r->compDev = def.COMPDEV;
    if (r->windowCount > 1 && r->pendingCount < kPendingMax) {
      r->AppendPending(r->window[r->windowCount - 1]);
      r->window[0] = r->window[r->windowCount - 1];
      r->windowCount = 1;
    }
  }
  r->excDev = ExcDevOf(def);
  r->excMin = SecondsField(def.EXCMIN);
  r->excMax = SecondsField(def.EXCMAX);
  r->compMin = SecondsField(def.COMPMIN);
  r->compMax = SecondsField(def.COMPMAX);
  r->archive = def.archive;
  return true;
}

bool CRealTagTab::Remove(uint32_t id) {
  {
    NumStripe& st = StripeOf(id);
    QEL::CSafeLock lock(&st.lock);
    if (FindNum(st, id) && m_num.Erase(id)) {
      st.flushDone.notify_all();  // writers waiting for this tag give up
      return true;
    }
  }
  QEL::CSafeLock lock(&m_var_lock);
  return m_var.Erase(id);
}

uint32_t CRealTagTab::NumericCount() { return m_num.Count(); }

uint32_t CRealTagTab::VarCount() {
  QEL::CSafeLock lock(&m_var_lock);
  return m_var.Count();
}

// ---- numeric values ---------------------------------------------------------

TagRtRecord* CRealTagTab::WaitForRoom(NumStripe& st, uint32_t id, TagRtRecord* r, int room) {
  if (!r || !r->flushing || r->pendingCount < room) return r;
  const auto until = std::chrono::steady_clock::now() + kFlushWait;
  while (r && r->flushing && r->pendingCount >= room) {
    if (st.flushDone.wait_until(st.lock, until) == std::cv_status::timeout) break;
    r = FindNum(st, id);
  }
  return r;
}

uint8_t CRealTagTab::SetLocked(NumStripe& st, uint32_t id, const CBaseVal& v, HisBatch& batch, QelTime now) {
  TagRtRecord* r = WaitForRoom(st, id, FindNum(st, id));
  if (!r) return kRtNoTag;
  int status = 0;
  r->Update(v, status, &batch, now);
  return static_cast<uint8_t>(status);
}

uint8_t CRealTagTab::SetValue(uint32_t id, const CBaseVal& v, HisBatch& batch, QelTime now) {
  batch.count = 0;
  NumStripe& st = StripeOf(id);
  QEL::CSafeLock lock(&st.lock);
  return SetLocked(st, id, v, batch, now);
}

int CRealTagTab::SetValuesByStripe(uint32_t* ids, const CNameBaseVal* recs, int n, uint8_t* status,
                                   HisBatch* batches, int max_batches, int* handed, QelTime now) {
  if (!ids || !recs || !status || !batches || !handed || n <= 0) return 0;
  // The records in stripe order (a counting sort, stable, so each tag keeps
  // its values' order); the scratch lists belong to the calling thread.
  thread_local std::vector<uint32_t> order;
  if (order.size() < static_cast<size_t>(n)) order.resize(static_cast<size_t>(n));
  uint32_t from[kNumStripes + 1] = {};
  int left = 0;
  for (int i = 0; i < n; ++i)
    if (ids[i]) {
      ++from[StripeIndex(ids[i]) + 1];
      ++left;
    }
  if (left == 0) return 0;
  if (*handed >= max_batches) return left;
  for (uint32_t k = 0; k < kNumStripes; ++k) from[k + 1] += from[k];
  {
    uint32_t at[kNumStripes];
    std::memcpy(at, from, sizeof(at));
    for (int i = 0; i < n; ++i)
      if (ids[i]) order[at[StripeIndex(ids[i])]++] = static_cast<uint32_t>(i);
  }
  // Writers start at different stripes, so that they do not queue up
  // behind each other from stripe 0 on.
  thread_local uint32_t turn = static_cast<uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  const uint32_t first = (turn += 7) % kNumStripes;
  for (uint32_t k = 0; k < kNumStripes; ++k) {
    const uint32_t s = (first + k) % kNumStripes;
    const int b = static_cast<int>(from[s]);
    const int e = static_cast<int>(from[s + 1]);
    if (b == e) continue;
    NumStripe& st = m_stripes[s];
    QEL::CSafeLock lock(&st.lock);
    // A value lands in its record's head, current value, last passed value
    // and window, and in the next free pending slot when it is archived:
    // those lines of the records ahead are requested while this one is
    // worked on.
    auto id_at = [&](int j) { return ids[order[b + j]]; };
    for (int j = 0; j < e - b; ++j) {
      PrefetchAhead(id_at, j, e - b, true);
      const uint32_t i = order[b + j];
      const uint32_t id = ids[i];
      // A tag whose batch is on its way would wait; when that batch may be
      // one of ours, ours are written first.
      if (*handed > 0) {
        const TagRtRecord* r = FindNum(st, id);
        if (r && r->flushing && r->pendingCount >= kHandOutByWriter) return left;
      }
      HisBatch& batch = batches[*handed];
      batch.count = 0;
      status[i] = SetLocked(st, id, recs[i].val, batch, now);
      ids[i] = 0;
      --left;
      if (batch.count > 0 && ++*handed == max_batches) return left;
    }
  }
  return left;
}

void CRealTagTab::GetValues(CNameBaseVal* recs, int n) {
  if (!recs || n <= 0) return;
  auto id_of = [recs](int k) { return LoadRaw<uint32_t>(recs[k].val.value.raw); };
  // Every stripe the records touch, taken in ascending order and held
  // together: the records are read at one instant.
  uint64_t held = 0;
  for (int i = 0; i < n; ++i) held |= uint64_t{1} << StripeIndex(id_of(i));
  const StripeSetLock lock(*this, held);
  for (int i = 0; i < n; ++i) {
    PrefetchAhead(id_of, i, n, false);
    CBaseVal& v = recs[i].val;
    const TagRtRecord* r = FindHeld(lock, id_of(i));
    if (!r) {
      v.status = kRtNoTag;
    } else if (r->current.time == 0) {
      v.status = kRtNoData;
      std::memset(v.value.raw, 0, 8);
    } else {
      v = r->current;
    }
  }
}

bool CRealTagTab::ArchiveTest(uint32_t id, CBaseVal& s, HisBatch* batch) {
  if (batch) batch->count = 0;
  const QelTime now = Now();
  NumStripe& st = StripeOf(id);
  QEL::CSafeLock lock(&st.lock);
  // A sample older than everything held here goes to the pages. While a
  // handed-out batch of the tag is still on its way there, the sample could
  // reach the chain's end first, and the batch's samples older than it would
  // then be passed over as not newer: decide only once the batch is stored.
  TagRtRecord* r = WaitForRoom(st, id, FindNum(st, id), 0);
  if (!r) return false;
  return r->ArchiveTest(s, batch, now);
}

uint32_t CRealTagTab::NextInWalk(uint32_t b) const {
  const uint32_t nb = m_num.Buckets();
  if (b + kNumStripes < nb) return b + kNumStripes;
  const uint32_t next_stripe = b % kNumStripes + 1;
  return next_stripe < kNumStripes && next_stripe < nb ? next_stripe : kCursorRestart;
}

uint32_t CRealTagTab::FirstInWalk(uint32_t b) {
  while (b != kCursorRestart) {
    NumStripe& st = m_stripes[b % kNumStripes];
    QEL::CSafeLock lock(&st.lock);
    const uint32_t s = b % kNumStripes;
    for (; b != kCursorRestart && b % kNumStripes == s; b = NextInWalk(b))
      if (m_num.Head(b)) return b;
  }
  return kCursorRestart;
}

int CRealTagTab::CollectChanged(RtCursor& c, HisBatch& batch) {
  constexpr int kMaxExamined = 2000;
  batch.count = 0;
  const QelTime now = Now();
  if (c.bucket == kCursorRestart || c.bucket >= m_num.Buckets()) {
    c.bucket = FirstInWalk(0);
    c.pos = 0;
  }
  int examined = 0;
  while (c.bucket != kCursorRestart) {
    // One stripe at a time: its buckets follow each other in the walk.
    const uint32_t s = c.bucket % kNumStripes;
    NumStripe& st = m_stripes[s];
    QEL::CSafeLock lock(&st.lock);
    while (c.bucket != kCursorRestart && c.bucket % kNumStripes == s) {
      // The chain may have shrunk since the cursor was left here.
      auto* node = m_num.Head(c.bucket);
      for (uint32_t i = 0; node && i < c.pos; ++i) node = node->next;
      if (!node) {
        c.bucket = NextInWalk(c.bucket);
        c.pos = 0;
        continue;
      }
      if (examined >= kMaxExamined) return 0;
      if (node->next) {
        ++c.pos;
      } else {
        c.bucket = NextInWalk(c.bucket);
        c.pos = 0;
      }
      ++examined;
      TakeDropped(node->rec);
      const int k = node->rec.DueFlush(batch, now);
      if (k > 0) return k;
    }
  }
  c.bucket = FirstInWalk(0);  // end of the table: start over next time
  c.pos = 0;
  return 0;
}

int CRealTagTab::WriteOut(IHisStore& store, const HisBatch& batch) {
  if (batch.count <= 0) return 0;
  const int count = batch.count > kPendingMax ? kPendingMax : batch.count;
  int stored = store.SaveRealValues(batch.tagId, batch.type, batch.samples, count).stored;
  if (stored < 0) stored = 0;
  if (stored > count) stored = count;
  EndFlush(batch, stored);
  return stored;
}

int CRealTagTab::WriteOutGroup(IHisStore& store, const HisBatch* batches, int n) {
  if (batches == nullptr || n <= 0) return 0;
  if (n == 1) return WriteOut(store, batches[0]);
  thread_local std::vector<HisAppend> items_buf;
  if (items_buf.size() < static_cast<size_t>(kHandOutGroupMax)) items_buf.resize(kHandOutGroupMax);
  HisAppend* const items = items_buf.data();
  int total = 0;
  for (int at = 0; at < n; at += kHandOutGroupMax) {
    const int m = n - at < kHandOutGroupMax ? n - at : kHandOutGroupMax;
    for (int i = 0; i < m; ++i) {
      const HisBatch& b = batches[at + i];
      items[i] = HisAppend{};
      items[i].tagId = b.tagId;
      items[i].type = b.type;
      items[i].samples = b.samples;
      items[i].count = b.count < 0 ? 0 : b.count > kPendingMax ? kPendingMax : b.count;
    }
    store.SaveRealGroup(items, m);
    // The tags' hand-outs end stripe by stripe, each stripe taken once.
    uint64_t todo = 0;
    for (int i = 0; i < m; ++i) todo |= uint64_t{1} << StripeIndex(batches[at + i].tagId);
    for (uint32_t s = 0; s < kNumStripes; ++s) {
      if (!(todo & (uint64_t{1} << s))) continue;
      NumStripe& st = m_stripes[s];
      QEL::CSafeLock lock(&st.lock);
      for (int i = 0; i < m; ++i) {
        const HisBatch& b = batches[at + i];
        if (StripeIndex(b.tagId) != s) continue;
        const int stored =
            items[i].stored < 0 ? 0 : items[i].stored > items[i].count ? items[i].count : items[i].stored;
        EndFlushLocked(st, b, stored);
        total += stored;
      }
      st.flushDone.notify_all();
    }
  }
  return total;
}

void CRealTagTab::EndFlush(const HisBatch& batch, int stored) {
  NumStripe& st = StripeOf(batch.tagId);
  QEL::CSafeLock lock(&st.lock);
  EndFlushLocked(st, batch, stored);
  st.flushDone.notify_all();
}

void CRealTagTab::EndFlushLocked(NumStripe& st, const HisBatch& batch, int stored) {
  if (batch.count > stored) {
    const uint64_t lost = static_cast<uint64_t>(batch.count - (stored < 0 ? 0 : stored));
    m_lost.fetch_add(lost, std::memory_order_relaxed);
    if (m_loss != nullptr)
      m_loss->Note(batch.tagId, SampleLossCause::kHandOut, static_cast<uint32_t>(TagRtRecord::MonthOf(batch.samples[0].time)),
                   lost);
  }
  if (TagRtRecord* r = FindNum(st, batch.tagId)) {
    r->EndFlush();
    TakeDropped(*r);
  }
}

void CRealTagTab::TakeDropped(TagRtRecord& r) {
  if (r.droppedFull == 0) return;
  m_lost.fetch_add(r.droppedFull, std::memory_order_relaxed);
  if (m_loss != nullptr) m_loss->Note(r.tagId, SampleLossCause::kPendingFull, 0, r.droppedFull);
  r.droppedFull = 0;
}

uint64_t CRealTagTab::LostSamples() { return m_lost.load(std::memory_order_relaxed); }

// ---- history readers --------------------------------------------------------

int CRealTagTab::ReadPending(uint32_t id, CBaseVal* out, int max, int* type) {
  NumStripe& st = StripeOf(id);
  QEL::CSafeLock lock(&st.lock);
  const TagRtRecord* r = FindNum(st, id);
  if (!r) return 0;
  if (type) *type = r->valueType;
  return r->CopyTail(out, max);
}

int CRealTagTab::ReadTail(uint32_t id, CBaseVal* out, int max, int* type) {
  NumStripe& st = StripeOf(id);
  QEL::CSafeLock lock(&st.lock);
  const TagRtRecord* r = FindNum(st, id);
  if (!r) return 0;
  if (type) *type = r->valueType;
  int k = r->CopyTail(out, max);
  if (k > 0 && k < max && r->current.time > 0 && r->current.time > out[k - 1].time) {
    out[k++] = r->current;
  }
  return k;
}

bool CRealTagTab::ValueAtTime(uint32_t id, CBaseVal& out, QelTime t, const CBaseVal* before) {
  NumStripe& st = StripeOf(id);
  QEL::CSafeLock lock(&st.lock);
  const TagRtRecord* r = FindNum(st, id);
  return r && r->ValueAt(t, out, before);
}

bool CRealTagTab::FindPending(uint32_t id, CBaseVal& out, QelTime t, int direction) {
  NumStripe& st = StripeOf(id);
  QEL::CSafeLock lock(&st.lock);
  const TagRtRecord* r = FindNum(st, id);
  if (!r) return false;
  CBaseVal buf[TagRtRecord::kTailMax];
  const CBaseVal* seq = nullptr;
  const int n = r->TailView(&seq, buf);
  if (direction == -1) {
    for (int i = n - 1; i >= 0; --i) {
      if (seq[i].time <= t) {
        out = seq[i];
        return true;
      }
    }
    return false;
  }
  for (int i = 0; i < n; ++i) {
    if (seq[i].time >= t) {
      out = seq[i];
      return true;
    }
  }
  return false;
}

// ---- string and blob values -------------------------------------------------

void FitVarToTag(CVarVal& v, uint8_t tag_type) {
  v.type = tag_type;
  if (v.length > kVarDataMax) v.length = kVarDataMax;
  if (tag_type == VT_STRING) {
    if (v.length > kVarDataMax - 1) v.length = kVarDataMax - 1;
    v.data[v.length] = 0;
  }
}

uint8_t CRealTagTab::SetVar(uint32_t id, const CVarVal& v) {
  QEL::CSafeLock lock(&m_var_lock);
  TagVarRecord* r = m_var.Find(id);
  if (!r) return kRtNoTag;
  if (r->value.time >= v.time) return kRtBadTime;
  r->value = v;
  FitVarToTag(r->value, r->valueType);
  return kRtOk;
}

uint8_t CRealTagTab::GetVar(uint32_t id, CVarVal& out) {
  QEL::CSafeLock lock(&m_var_lock);
  const TagVarRecord* r = m_var.Find(id);
  if (!r) return kRtNoTag;
  if (r->value.time == 0) return kRtNoData;
  out = r->value;
  return kRtOk;
}

bool CRealTagTab::HasVar(uint32_t id) {
  QEL::CSafeLock lock(&m_var_lock);
  return m_var.Find(id) != nullptr;
}

void CRealTagTab::ReadVars(CNameVarVal* recs, int n) {
  if (!recs) return;
  QEL::CSafeLock lock(&m_var_lock);
  for (int i = 0; i < n; ++i) {
    CVarVal& v = recs[i].val;
    const TagVarRecord* r = m_var.Find(LoadRaw<uint32_t>(v.zero + 4));
    if (!r || r->value.time == 0) {
      // The record stays as sent but for its status byte and the id word.
      v.reserved[0] = r ? kRtNoData : kRtNoTag;
      std::memset(v.zero + 4, 0, 4);
    } else {
      v = r->value;
    }
  }
}

// ---- start and stop ---------------------------------------------------------

int CRealTagTab::SaveAll(IHisStore& store, int deadline_seconds, uint64_t* unsaved) {
  if (unsaved != nullptr) *unsaved = 0;
  const QelTime deadline = Now() / 10 + deadline_seconds;
  // Starting a tag's chain in a month costs a data sync; at the start of a
  // month every tag may need one, which alone could use up the deadline on
  // a slow disk. The chains the passes below will need are started first,
  // sharing one sync.
  {
    std::vector<ChainStart> wants;
    for (uint32_t b = 0; b < m_num.Buckets(); ++b)
      for (auto* node = m_num.Head(b); node; node = node->next) node->rec.AddFinalChains(wants);
    if (!wants.empty()) store.StartChains(wants.data(), static_cast<int>(wants.size()));
  }
  HisBatch batch;
  int stored = 0;
  for (bool handed = true; handed;) {
    handed = false;
    for (uint32_t b = 0; b < m_num.Buckets(); ++b) {
      for (auto* node = m_num.Head(b); node; node = node->next) {
        TakeDropped(node->rec);
        if (node->rec.FinalFlush(batch) > 0) {
          handed = true;
          stored += WriteOut(store, batch);
        }
        if (Now() / 10 > deadline) {
          // Out of time: what the walk has not handed out would vanish with
          // the process; every such sample is accounted for instead.
          uint64_t dropped = 0;
          for (uint32_t d = 0; d < m_num.Buckets(); ++d)
            for (auto* rest = m_num.Head(d); rest; rest = rest->next) dropped += DropUnsaved(rest->rec);
          if (unsaved != nullptr) *unsaved = dropped;
          return stored;
        }
      }
    }
  }
  return stored;
}

uint64_t CRealTagTab::DropUnsaved(TagRtRecord& r) {
  TakeDropped(r);
  HisBatch batch;
  uint64_t dropped = 0;
  uint32_t first_month = 0;
  // Each hand-out takes at least one sample and the held value and window
  // point join only once, so the loop ends; the bound guards the record.
  for (int pass = 0; pass < 2 * kPendingMax + 8; ++pass) {
    if (r.FinalFlush(batch) <= 0) break;
    if (first_month == 0) first_month = static_cast<uint32_t>(TagRtRecord::MonthOf(batch.samples[0].time));
    dropped += static_cast<uint64_t>(batch.count);
    r.EndFlush();
  }
  r.EndFlush();
  if (dropped == 0) return 0;
  m_lost.fetch_add(dropped, std::memory_order_relaxed);
  if (m_loss != nullptr) m_loss->Note(r.tagId, SampleLossCause::kShutdown, first_month, dropped);
  return dropped;
}

int CRealTagTab::LoadNumeric(IHisStore& store) {
  int restored = 0;
  for (uint32_t b = 0; b < m_num.Buckets(); ++b) {
    for (auto* node = m_num.Head(b); node; node = node->next) {
      CBaseVal s{};
      if (!store.LastStoredValue(node->id, s)) continue;
      TagRtRecord& r = node->rec;
      ConvertSample(r.current, s);
      ++restored;
    }
  }
  return restored;
}

int CRealTagTab::LoadVars(IHisStore& store) {
  // The ids first, in table order; each value is then read from the store
  // with no lock of the table held, and put in under the var lock.
  std::vector<uint32_t> ids;
  {
    QEL::CSafeLock lock(&m_var_lock);
    ids.reserve(m_var.Count());
    for (uint32_t b = 0; b < m_var.Buckets(); ++b)
      for (auto* node = m_var.Head(b); node; node = node->next) ids.push_back(node->id);
  }
  int restored = 0;
  for (const uint32_t id : ids) {
    CVarVal v{};
    if (!store.LastStoredVarValue(id, v)) continue;
    QEL::CSafeLock lock(&m_var_lock);
    TagVarRecord* r = m_var.Find(id);
    if (r == nullptr) continue;
    r->value = v;
    FitVarToTag(r->value, r->valueType);
    ++restored;
  }
  return restored;
}

int CRealTagTab::LoadAll(IHisStore& store) { return LoadNumeric(store) + LoadVars(store); }
