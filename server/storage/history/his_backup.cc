// Backup transfers of the history store: the backup and sync tools read a tag's
// raw history from one server and write it into another, numeric samples
// as stored (no re-compression: they are history already decided) and
// string/blob records through the tag's current value.
//
// Numeric reads go through the shared month/chain walker; string/blob
// reads walk the chains with the page helpers, on through later pages and
// months so that a tool reading "the next record after t" never stalls at
// a page end. Numeric writes place one page's worth of a run per call; a
// full page is split by the late-sample insert, and a run past the chain's
// end starts a new last page, so that a copied history fills its pages.
#include <algorithm>
#include <cstring>

#include "common/safe_lock.h"
#include "common/tag_record.h"
#include "server/log/srv_log.h"
#include "server/storage/history/his_stat.h"
#include "server/storage/history/his_walk.h"
#include "server/storage/volume/tag_name_idx.h"
#include "server/storage/realtime/value_convert.h"
#include "server/storage/history/his_store.h"

namespace {

// The samples a page could still take if they packed as its samples so far
// do, with a tenth to spare; 0 for a page with too few samples to tell.
int RoomByPacking(const HisPageHeader& h) {
  const int64_t packed = static_cast<int64_t>(h.used) - kHisHeaderSize;
  const int64_t free_bytes = static_cast<int64_t>(kHisUsedSoft) - h.used;
  if (h.count < 16 || packed <= 0 || free_bytes <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(free_bytes * h.count * 9 / (packed * 10), kHisMaxSamples));
}

// A backup sample as the page stores it: converted to the tag's type, then
// to the page's own (a retyped tag keeps its older pages as written).
CBaseVal ToPageType(const CBaseVal& s, int tag_type, uint8_t page_type) {
  const CBaseVal c = SampleAsType(s, static_cast<uint8_t>(tag_type));
  return c.type != page_type ? SampleAsType(c, page_type) : c;
}

}  // namespace

// The samples of one call: from `from` on while they stay in range, in the
// first sample's month and not earlier than the one before.
struct CHisStore::BackupRun {
  const CBaseVal* s;
  int n;
  QelTime monthEnd;

  bool In(int i, int from) const {
    if (i >= n) return false;
    if (!HisTimeOk(s[i].time) || s[i].time >= monthEnd) return false;
    return i == from || s[i].time >= s[i - 1].time;
  }
};

// Places samples of the run from `from` on into the page where the first
// belongs; returns how many were dealt with (placed or found stored), 0
// when not even the first could be placed. Caller holds the lock.
int CHisStore::PlaceOnPage(CHisStore& set, CVolData& vol, uint32_t tag_id, int type,
                           const BackupRun& run, int from, uint32_t month) {
  CHisPagePool::Lease cur = set.TakePageBuf();
  CHisPagePool::Lease nb = set.TakePageBuf();
  if (!cur || !nb) return 0;
  const CBaseVal& first = run.s[from];
  HisPageLoc loc;
  if (LocateHisPage(vol, *cur, tag_id, first.time, loc) != kHisOk || loc.page == kNoPage) return 0;
  if (!cur->Check(tag_id) || !cur->Unpack()) return 0;
  const HisPageHeader hdr = cur->Header();
  const CBaseVal* a = cur->Samples();
  const int count = cur->Count();

  // Samples from the next page's first time on belong to that page.
  const bool has_next = ChainContinues(vol, hdr.next);
  bool bounded = false;
  QelTime next_first = 0;
  if (has_next) {
    alignas(16) uint8_t img[kPageSize];
    if (!vol.IsHisPage(hdr.next) || vol.ReadPage(hdr.next, img, true) != 0) return 0;
    HisPageHeader nh;
    std::memcpy(&nh, img, sizeof nh);
    if (!CheckHisHeader(nh, tag_id, true)) return 0;
    bounded = nh.count > 0 || nh.firstTime > 0;
    next_first = nh.firstTime;
  }
  if (bounded && first.time >= next_first) return 0;  // chain out of order: damage

  // The page rebuilt in `nb` with at most `limit` new samples merged in.
  int taken = 0;
  int added = 0;
  auto build = [&](int limit) {
    CBaseVal* o = nb->Samples();
    int on = 0;
    int ai = 0;
    taken = 0;
    added = 0;
    for (int i = from; run.In(i, from); ++i) {
      const QelTime t = run.s[i].time;
      if (bounded && t >= next_first) break;
      while (ai < count && a[ai].time < t) o[on++] = a[ai++];
      const bool stored = (ai < count && a[ai].time == t) || (on > 0 && o[on - 1].time == t);
      if (!stored) {
        if (added >= limit) break;
        o[on++] = ToPageType(run.s[i], type, hdr.type);
        ++added;
      }
      ++taken;
    }
    while (ai < count) o[on++] = a[ai++];
    nb->SetCount(on);
    nb->SetHeader(hdr);
  };

  // The room assumes samples that do not pack at all, so a page of samples
  // that pack well would take a dozen calls to fill, each packing all of
  // it; the page's own packing so far guesses higher. A guess the page
  // cannot take within the room's bound is halved, down to the sure room.
  // A page without room by that bound stays full.
  const int room = std::clamp(cur->Room(), 0, kHisMaxSamples - count);
  int limit = room > 0 ? std::clamp(RoomByPacking(hdr), room, kHisMaxSamples - count) : room;
  for (;;) {
    build(limit);
    if (added == 0) break;
    if (nb->Pack() && (added <= room || nb->Header().used <= kHisUsedSoft)) break;
    limit = added / 2;
  }
  if (added > 0) {
    if (vol.WritePage(loc.page, nb->Page(), true) != 0) return 0;
    const HisPageHeader nh = nb->Header();
    if (nh.firstTime != hdr.firstTime) vol.UpdateIndexTime(tag_id, loc.page, nh.firstTime);
    set.MainVol().RaiseLatestVolume(tag_id, month);
    return taken;
  }
  if (taken > 0) return taken;  // all of them stored already

  // The first sample is new and its page is full.
  if (!has_next && (count == 0 || first.time > a[count - 1].time)) {
    // Past the chain's end: a new last page, so copied history fills its
    // pages instead of leaving half-filled ones behind.
    TagDirEntry e;
    if (vol.LookupEntry(e, tag_id, nullptr) != CVolData::Lookup::kFound) return 0;
    e.lastPage = loc.page;  // the chain's real end, also when the entry lagged behind
    if (!vol.AppendPage(e, first.time)) return 0;
    cur->Clear();
    if (vol.ReadPage(e.lastPage, cur->Page(), true) != 0 || !cur->Check(tag_id) || !cur->Unpack())
      return 0;
    const CBaseVal v = ToPageType(first, type, cur->Header().type);
    int appended = 0;
    if (cur->AppendSamples(&v, 1, &appended) != 1 || appended != 1) return 0;
    if (vol.WritePage(e.lastPage, cur->Page(), true) != 0) return 0;
    set.MainVol().RaiseLatestVolume(tag_id, month);
    return 1;
  }
  // Inside the chain the late-sample insert splits the page; it stores the
  // sample unchanged when the page has no room (it only re-compresses when
  // there is room, which an estimate above 0 would claim).
  if (room > 0) return 0;
  cur.Release();
  nb.Release();
  return set.InsertSample(tag_id, type, COMP_NONE, first, 0.0f) == HisWrite::kStored ? 1 : 0;
}

namespace {

// ---- string and blob reads ----------------------------------------------------------

// A search for string/blob records from an instant on: the record at the
// instant (`at`) and/or those after it (`after`), ascending, at most `cap`.
struct VarSearch {
  QelTime cursor;
  bool at;
  bool after;
  CVarVal* out;
  int cap;
  int n = 0;
  bool stop = false;
  bool error = false;
  int damaged = 0;
  uint32_t damagedMonth = 0;
  uint32_t damagedPage = kNoPage;

  void Offer(const CVarVal& r) {
    if (r.time < cursor) return;
    if (r.time == cursor) {
      if (at && n == 0) Take(r);
      return;
    }
    if (!after) {
      stop = true;
      return;
    }
    Take(r);
  }
  void Take(const CVarVal& r) {
    out[n++] = r;
    cursor = r.time;
    if (n >= cap) stop = true;
  }
  void Damage(uint32_t month, uint32_t page) {
    if (damaged++ == 0) {
      damagedMonth = month;
      damagedPage = page;
    }
  }
};

// One month's chain of the search. A page that cannot be read or is not
// the tag's ends the month; one that does not unpack is passed over by a
// search for later records (it stops a search for the record at t).
void SearchVarMonth(CVolData& vol, CHisVarBuf& buf, uint32_t tag_id, uint32_t month, VarSearch& q) {
  PageIndexList index;
  if (vol.GetPageIndex(tag_id, index, q.cursor) <= 0) return;
  uint32_t page = index.pages[0];
  const uint32_t max_steps = MaxChainSteps(vol);
  for (uint32_t steps = 0; ChainContinues(vol, page);) {
    if (++steps > max_steps || !vol.IsHisPage(page) || vol.ReadPage(page, buf.Page(), true) != 0 ||
        !buf.Check(tag_id)) {
      q.Damage(month, page);
      return;
    }
    const HisPageHeader h = buf.Header();
    if (h.count <= 0 || h.lastTime < q.cursor) {
      page = h.next;
      continue;
    }
    if (!buf.Unpack()) {
      q.Damage(month, page);
      if (!q.after) {
        q.error = true;
        q.stop = true;
        return;
      }
      page = h.next;
      continue;
    }
    for (int i = buf.FindFloor(q.cursor); i < buf.Count() && !q.stop; ++i) q.Offer(buf.Records()[i]);
    // The page that should hold t answers a search for t alone.
    if (!q.after) q.stop = true;
    if (q.stop) return;
    page = h.next;
  }
}

}  // namespace

// The search over t's month and, looking for later records, every later
// catalogued month. Caller holds the lock.
HisRead CHisStore::ReadVarLocked(CHisStore& set, uint32_t tag_id, QelTime t, uint32_t mode,
                                 CVarVal* out, int cap, int* got) {
  *got = 0;
  if (!HisTimeOk(t)) return kHisBadTime;
  if (!set.MainVol().IsOpen() || out == nullptr || cap <= 0) return kHisFail;
  CHisVarPool::Lease buf = set.TakeVarBuf();
  if (!buf) return kHisFail;
  VarSearch q{t, (mode & 1) != 0, (mode & 2) != 0, out, cap};
  if (tag_id == 0 || (!q.at && !q.after)) return kHisNoData;

  const uint32_t newest = set.MainVol().NewestVolume();
  const uint32_t oldest = set.MainVol().OldestVolume();
  uint32_t month = CVolSet::MonthOf(t);
  // Months before the oldest volume hold nothing.
  if (q.after && oldest != kNoOldestVolume && month < oldest) month = oldest;
  for (; newest != 0 && month <= newest && CVolSet::IsMonthNumber(month);
       month = CVolSet::NextMonth(month)) {
    CVolData* vol = set.GetDataVol(month, false);
    if (vol != nullptr) SearchVarMonth(*vol, *buf, tag_id, month, q);
    // Only t's month can hold the record at t.
    if (q.stop || !q.after) break;
  }
  if (q.damaged > 0 && set.Log() != nullptr) {
    set.Log()->AddLog("string history of tag %u: %d damaged page(s) passed, first %u in month %u",
                      tag_id, q.damaged, q.damagedPage, q.damagedMonth);
  }
  *got = q.n;
  if (q.n > 0) return kHisOk;
  return q.error ? kHisFail : kHisNoData;
}

// ---- numeric samples ------------------------------------------------------------------

HisRead CHisStore::GetHisBaseYbVal(uint32_t tag_id, QelTime t, CBaseVal* out, int capacity, int* count) {
  if (count != nullptr) *count = 0;
  QEL::CSafeLock lock(&m_vs.m_lock);
  if (!HisTimeOk(t)) return kHisBadTime;
  if (!MainVol().IsOpen() || out == nullptr || capacity <= 0) return kHisFail;
  CHisStoreWalk walk(*this, HisWalkOnwards(tag_id, t));
  if (!walk) return kHisFail;
  int n = 0;
  while (n < capacity && walk.Next(out[n])) ++n;
  LogHisDamage(*this, tag_id, walk.Walker());
  if (count != nullptr) *count = n;
  return n > 0 ? kHisOk : kHisNoData;
}

bool CHisStore::WriteHisBaseYbVals(uint32_t tag_id, int type, const CBaseVal* samples, int n,
                                 int* count) {
  if (count != nullptr) *count = 0;
  WriteScope lock(m_vs);
  if (!MainVol().IsOpen() || tag_id == 0 || samples == nullptr || n <= 0 || !IsNumericType(type))
    return false;
  if (!HisTimeOk(samples[0].time)) return false;
  const uint32_t month = MonthOf(samples[0].time);
  const BackupRun run{samples, n, MonthBegin(NextMonth(month))};
  CVolData* vol = GetDataVol(month, true);
  if (vol == nullptr || !vol->IsOpen()) return false;

  int done = 0;
  TagDirEntry e;
  switch (vol->LookupEntry(e, tag_id, nullptr)) {
    case CVolData::Lookup::kFound:
      break;
    case CVolData::Lookup::kAbsent:
      // The chain starts with the first sample; the rest of the run follows
      // in this call rather than being left to a caller that may stop here.
      if (!StartChain(*vol, tag_id, type, samples[0])) return false;
      MainVol().RaiseLatestVolume(tag_id, month);
      done = 1;
      break;
    default:
      return false;
  }
  if (run.In(done, 0)) {
    done += PlaceOnPage(*this, *vol, tag_id, type, run, done, month);
  }
  if (count != nullptr) *count = done;
  return done > 0;
}

// ---- string and blob records ------------------------------------------------------------

HisRead CHisStore::ReadHisVar(uint32_t tag_id, QelTime t, uint32_t mode, CVarVal& out) {
  QEL::CSafeLock lock(&m_vs.m_lock);
  int got = 0;
  return ReadVarLocked(*this, tag_id, t, mode, &out, 1, &got);
}

HisRead CHisStore::VarBakRead(uint32_t tag_id, QelTime t, CVarVal* out, int capacity, int* count) {
  if (count != nullptr) *count = 0;
  if (out == nullptr || capacity <= 0) return kHisFail;
  int got = 0;
  HisRead rc;
  {
    // One search for the whole request: each record is strictly later than
    // the one before, across pages and months.
    QEL::CSafeLock lock(&m_vs.m_lock);
    rc = ReadVarLocked(*this, tag_id, t, 2, out, capacity, &got);
  }
  for (int i = 0; i < got; ++i) {
    CVarVal& r = out[i];
    const size_t len = std::min<size_t>(r.length, kVarDataMax);
    std::memset(r.data + len, 0, static_cast<size_t>(kVarDataMax) - len);
  }
  if (count != nullptr) *count = got;
  return rc;
}

HisVarBackup CHisStore::VarBakWrite(uint32_t tag_id, const CVarVal* recs, int n, int* count) {
  if (count != nullptr) *count = 0;
  if (recs == nullptr || n <= 0) return HisVarBackup::kDone;
  // The chain is the tag's, typed as the tag (as the value write makes it);
  // the record's type serves only when the definition cannot be had.
  uint8_t tag_type = 0;
  t_qeltag def;
  if (TagIdx() != nullptr && TagIdx()->GetDef(tag_id, def) &&
      (def.type == VT_STRING || def.type == VT_BLOB)) {
    tag_type = def.type;
  }
  HisVarBackup result = HisVarBackup::kDone;
  int done = 0;
  for (int i = 0; i < n; ++i, ++done) {
    const CVarVal& in = recs[i];
    if ((in.type != VT_STRING && in.type != VT_BLOB) || !HisTimeOk(in.time) ||
        in.length > kVarDataMax) {
      continue;  // not a record: passed over
    }
    const int chain_type = tag_type != 0 ? tag_type : in.type;
    // Only the current value takes the tag's type (SetVar fits it); the
    // history keeps the record exactly as the source server stored it, type
    // byte and length included, so a copy reads back byte for byte. The
    // table's string lock is held inside SetVar only, never together with
    // the volume-set lock the writes below take.
    const uint8_t rc = RealTab() != nullptr ? RealTab()->SetVar(tag_id, in) : kRtNoTag;
    HisVarBackup res;
    if (rc == kRtOk) {
      res = AppendVarSample(tag_id, chain_type, in) == HisWrite::kStored ? HisVarBackup::kDone : HisVarBackup::kFailed;
    } else if (rc == kRtBadTime) {
      const HisWrite w = InsertVarSample(tag_id, chain_type, in);
      res = w == HisWrite::kStored   ? HisVarBackup::kDone
            : w == HisWrite::kNotVol ? HisVarBackup::kNotVol
                                     : HisVarBackup::kFailed;
    } else {
      res = HisVarBackup::kNoTag;
    }
    if (res != HisVarBackup::kDone) {
      // The caller resumes from this record, knowing it was not stored.
      result = res;
      break;
    }
  }
  if (count != nullptr) *count = done;
  return result;
}
