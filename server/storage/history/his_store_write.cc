// History writes of the history store: late numeric samples at their place in a
// chain (with the page split), the start of a tag's chain in a month, string
// and blob appends and inserts, the chains of many tags started together,
// and the newest stored values read back at start-up. Archived batches at
// the end of a chain go in groups (his_group.cc).
//
// Write order: a page is rebuilt completely in a work buffer before it
// replaces the stored one, and a page that a link or an index item will name
// is written and synced before the page or entry naming it. A failed step
// therefore leaves what was stored as it was; at worst a page is leaked or
// an entry's last page lags behind its chain, which ChainEnd repairs.
#include <algorithm>
#include <cstring>

#include "common/safe_lock.h"
#include "server/log/sample_loss.h"
#include "server/storage/volume/tag_name_idx.h"
#include "server/storage/realtime/value_convert.h"
#include "server/storage/history/his_store.h"

namespace {

// Equal as stored: the quality and the value bytes the page keeps.
bool SameSample(const CBaseVal& a, const CBaseVal& b, uint8_t type) {
  if (a.quality != b.quality) return false;
  return type <= VT_FLOAT32 ? a.value.i32 == b.value.i32 : a.value.i64 == b.value.i64;
}

// Equal as stored: low 32 bits of the value slot, quality, length and data.
bool SameVar(const CVarVal& a, const CVarVal& b) {
  if (a.quality != b.quality || a.length != b.length) return false;
  if (std::memcmp(a.zero, b.zero, 4) != 0) return false;
  const size_t n = std::min<size_t>(a.length, kVarDataMax);
  return std::memcmp(a.data, b.data, n) == 0;
}

// A client's record as it is stored: length bounded, bytes past the data
// cleared so every stored entry is deterministic (and a STRING ends in NUL).
bool PrepareVar(CVarVal& out, const CVarVal& rec, int type) {
  if (type != VT_STRING && type != VT_BLOB) return false;
  if (!HisTimeOk(rec.time) || rec.length > kVarDataMax) return false;
  out = rec;
  std::memset(out.data + out.length, 0, static_cast<size_t>(kVarDataMax - out.length));
  return true;
}

// The newest page of the chain that holds anything: walks from the newest
// index point on, and from older ones when that stretch is empty (a new
// page whose first write failed).
uint32_t NewestFilledPage(CVolData& vol, const TagDirEntry& e, uint8_t* image, bool numeric) {
  const uint32_t max_steps = MaxChainSteps(vol);
  for (int i = std::min<int>(e.count, kMaxIndexItems) - 1; i >= 0; --i) {
    uint32_t page = e.items[i].page;
    uint32_t found = kNoPage;
    for (uint32_t steps = 0; ChainContinues(vol, page); ++steps) {
      if (!vol.IsHisPage(page) || steps > max_steps) break;
      if (vol.ReadPage(page, image, true) != 0) break;
      HisPageHeader h;
      std::memcpy(&h, image, sizeof h);
      if (!CheckHisHeader(h, e.tagId, numeric)) break;
      if (h.count > 0) found = page;
      page = h.next;
    }
    if (found != kNoPage) return found;
  }
  return kNoPage;
}

// The items of a page being rewritten, seen as one sequence: the stored
// ones with `extra` put in before index `at` (or over it with `replace`).
template <class T>
struct Merged {
  const T* src;
  int n;
  const T* extra;
  int at;
  bool replace;

  int Size() const { return (extra != nullptr && !replace) ? n + 1 : n; }
  const T& operator[](int i) const {
    if (extra == nullptr) return src[i];
    if (replace) return i == at ? *extra : src[i];
    if (i < at) return src[i];
    return i == at ? *extra : src[i - 1];
  }
};

bool FillHalf(CHisPageBuf& b, const HisPageHeader& hdr, const Merged<CBaseVal>& m, int from,
              int to) {
  if (!b.SetCount(to - from)) return false;
  for (int i = from; i < to; ++i) b.Samples()[i - from] = m[i];
  b.SetHeader(hdr);
  return b.Pack();
}

bool FillHalf(CHisVarBuf& b, const HisPageHeader& hdr, const Merged<CVarVal>& m, int from,
              int to) {
  if (!b.SetCount(to - from)) return false;
  for (int i = from; i < to; ++i) b.Records()[i - from] = m[i];
  b.SetHeader(hdr);
  return b.Pack();
}

// Packs the first k items into `first` and the rest into `second`; when a
// half does not fit, k moves toward the other half. Both halves always hold
// at least one item, so neither page of a split is empty.
template <class Buf, class T>
bool PackHalves(Buf& first, Buf& second, const HisPageHeader& hdr, const Merged<T>& m, int k) {
  const int n = m.Size();
  if (n < 2) return false;
  int lo = 1;
  int hi = n - 1;
  k = std::clamp(k, lo, hi);
  for (int tries = 0; tries < 24 && lo <= hi; ++tries) {
    if (!FillHalf(first, hdr, m, 0, k)) {
      hi = k - 1;
      k = (lo + hi) / 2;
      continue;
    }
    if (!FillHalf(second, hdr, m, k, n)) {
      lo = k + 1;
      k = (lo + hi + 1) / 2;
      continue;
    }
    return true;
  }
  return false;
}

// Replaces page `old_page` by the two packed halves: the second goes to a
// new page, synced, then the first over the old page (now linking the new
// one), then the index. When a page write fails the new page is released
// and the old page keeps every item it had.
template <class Buf>
bool WriteSplit(CVolData& vol, uint32_t tag_id, uint32_t old_page, const HisPageHeader& old_hdr,
                Buf& first, Buf& second) {
  const T_U32 np = vol.AllocPage(vol.GetLog());
  if (np == kNoPage) return false;
  HisPageHeader h2 = second.Header();
  h2.next = old_hdr.next;
  second.SetHeader(h2);
  HisPageHeader h1 = first.Header();
  h1.next = np;
  first.SetHeader(h1);
  if (vol.WritePage(np, second.Page(), true) != 0 || !vol.OrderPoint() ||
      vol.WritePage(old_page, first.Page(), true) != 0) {
    vol.FreePage(np);
    return false;
  }
  // The items are stored and linked from here on; the index only speeds up
  // the walk, and a last page it misses is found by ChainEnd.
  if (h1.firstTime != old_hdr.firstTime) vol.UpdateIndexTime(tag_id, old_page, h1.firstTime);
  vol.AddIndexItem(tag_id, np, h2.firstTime, !ChainContinues(vol, h2.next));
  return true;
}

}  // namespace

// ---- late numeric samples ---------------------------------------------------------

int CHisStore::SaveHisItems(const HisItem* items, int count) {
  WriteScope lock(m_vs);
  if (items == nullptr || count <= 0) return 1;
  const bool open = MainVol().IsOpen();
  for (int i = 0; i < count; ++i) {
    const HisItem& it = items[i];
    // A sample of a tag deleted meanwhile has nowhere to go and is no loss.
    t_qeltag def;
    if (TagIdx() == nullptr || !TagIdx()->GetDef(it.tagId, def)) continue;
    if (!IsNumericType(def.type)) continue;
    if (open && InsertSample(it.tagId, def.type, def.compMode, it.val, def.COMPDEV) == HisWrite::kStored) continue;
    if (m_loss != nullptr) m_loss->Note(it.tagId, SampleLossCause::kLateSample, MonthOf(it.val.time), 1);
  }
  return open ? 0 : 1;
}

HisWrite CHisStore::InsertSample(uint32_t tag_id, int type, int comp_mode, const CBaseVal& s,
                          float comp_dev) {
  if (tag_id == 0 || !HisTimeOk(s.time)) return HisWrite::kFailed;
  const uint32_t month = MonthOf(s.time);
  CVolData* vol = GetDataVol(month, true);
  if (vol == nullptr || !vol->IsOpen()) return HisWrite::kFailed;
  CBaseVal v = SampleAsType(s, static_cast<uint8_t>(type));
  if (!IsNumericType(v.type)) return HisWrite::kFailed;

  TagDirEntry e;
  switch (vol->LookupEntry(e, tag_id, nullptr)) {
    case CVolData::Lookup::kFound:
      break;
    case CVolData::Lookup::kAbsent:
      if (!StartChain(*vol, tag_id, v.type, v)) return HisWrite::kFailed;
      MainVol().RaiseLatestVolume(tag_id, month);
      return HisWrite::kStored;
    default:
      return HisWrite::kFailed;
  }

  CHisPagePool::Lease cur = TakePageBuf();
  if (!cur) return HisWrite::kFailed;
  HisPageLoc loc;
  if (LocateHisPage(*vol, *cur, tag_id, v.time, loc) != kHisOk || loc.page == kNoPage) return HisWrite::kFailed;
  if (!cur->Check(tag_id) || !cur->Unpack()) return HisWrite::kFailed;
  const HisPageHeader hdr = cur->Header();
  // Stored samples carry their page's type (a retyped tag keeps its older
  // pages as they were written).
  if (v.type != hdr.type) v = SampleAsType(v, hdr.type);

  bool found = false;
  const int at = cur->FindInsert(v.time, found);
  const int count = cur->Count();
  CBaseVal* a = cur->Samples();

  if (found) {
    if (SameSample(a[at], v, hdr.type)) return HisWrite::kStored;
    const CBaseVal old = a[at];
    a[at].value = v.value;
    a[at].quality = v.quality;
    if (cur->Pack()) {
      if (vol->WritePage(loc.page, cur->Page(), true) != 0) return HisWrite::kFailed;
      MainVol().RaiseLatestVolume(tag_id, month);
      return HisWrite::kStored;
    }
    // A new quality byte no longer fits: the page is split around it.
    a[at] = old;
    CHisPagePool::Lease b1 = TakePageBuf();
    CHisPagePool::Lease b2 = TakePageBuf();
    if (!b1 || !b2) return HisWrite::kFailed;
    const Merged<CBaseVal> m{a, count, &v, at, true};
    if (!PackHalves(*b1, *b2, hdr, m, count / 2)) return HisWrite::kFailed;
    if (!WriteSplit(*vol, tag_id, loc.page, hdr, *b1, *b2)) return HisWrite::kFailed;
    MainVol().RaiseLatestVolume(tag_id, month);
    return HisWrite::kStored;
  }

  if (cur->Room() > 0) {
    // Work the compression of the neighbourhood out again with the new
    // sample among its stored neighbours.
    const int m0 = std::max(at - 3, 0);
    const int e0 = std::min(at + 3, count);
    HisRecompressor& rc = m_recomp;
    rc.Reset(hdr.type, comp_mode, comp_dev, v.time);
    for (int i = m0; i < e0; ++i) {
      if (i == at) rc.Feed(v);
      rc.Feed(a[i]);
    }
    if (e0 == at) rc.Feed(v);
    rc.Finish();
    // Without the new sample the output is a subset of what is stored:
    // nothing to write.
    if (!rc.found) return HisWrite::kStored;

    CHisPagePool::Lease nb = TakePageBuf();
    if (!nb) return HisWrite::kFailed;
    const int n = m0 + static_cast<int>(rc.outCount) + (count - e0);
    if (!nb->SetCount(n)) return HisWrite::kFailed;
    CBaseVal* o = nb->Samples();
    std::memcpy(o, a, sizeof(CBaseVal) * static_cast<size_t>(m0));
    std::memcpy(o + m0, rc.output, sizeof(CBaseVal) * rc.outCount);
    std::memcpy(o + m0 + rc.outCount, a + e0, sizeof(CBaseVal) * static_cast<size_t>(count - e0));
    nb->SetHeader(hdr);
    if (nb->Pack()) {
      if (vol->WritePage(loc.page, nb->Page(), true) != 0) return HisWrite::kFailed;
      const HisPageHeader nh = nb->Header();
      if (nh.firstTime != hdr.firstTime) vol->UpdateIndexTime(tag_id, loc.page, nh.firstTime);
      MainVol().RaiseLatestVolume(tag_id, month);
      return HisWrite::kStored;
    }
    // The room estimate was too kind: split the rebuilt page instead.
    CHisPagePool::Lease b1 = TakePageBuf();
    CHisPagePool::Lease b2 = TakePageBuf();
    if (!b1 || !b2) return HisWrite::kFailed;
    const Merged<CBaseVal> m{o, n, nullptr, 0, false};
    if (!PackHalves(*b1, *b2, hdr, m, n / 2)) return HisWrite::kFailed;
    if (!WriteSplit(*vol, tag_id, loc.page, hdr, *b1, *b2)) return HisWrite::kFailed;
    MainVol().RaiseLatestVolume(tag_id, month);
    return HisWrite::kStored;
  }

  // A full page: stored samples below half the count stay, the rest move to
  // a new page; the new sample goes with its later neighbour.
  CHisPagePool::Lease b1 = TakePageBuf();
  CHisPagePool::Lease b2 = TakePageBuf();
  if (!b1 || !b2) return HisWrite::kFailed;
  const int half = count / 2;
  const Merged<CBaseVal> m{a, count, &v, at, false};
  if (!PackHalves(*b1, *b2, hdr, m, half + (at < half ? 1 : 0))) return HisWrite::kFailed;
  if (!WriteSplit(*vol, tag_id, loc.page, hdr, *b1, *b2)) return HisWrite::kFailed;
  MainVol().RaiseLatestVolume(tag_id, month);
  return HisWrite::kStored;
}

bool CHisStore::StartChain(CVolData& vol, uint32_t tag_id, int type, const CBaseVal& s) {
  if (!IsNumericType(type)) return false;
  TagDirEntry e;
  if (!vol.GetEntry(e, tag_id, static_cast<T_U8>(type), true, s.time)) return false;
  CHisPagePool::Lease b = TakePageBuf();
  if (!b) return false;
  if (!vol.IsHisPage(e.firstPage) || vol.ReadPage(e.firstPage, b->Page(), true) != 0) return false;
  if (!b->Check(tag_id) || !b->Unpack()) return false;
  const CBaseVal v = SampleAsType(s, b->Header().type);
  int appended = 0;
  if (b->AppendSamples(&v, 1, &appended) != 1 || appended != 1) return false;
  return vol.WritePage(e.firstPage, b->Page(), true) == 0;
}

// ---- string and blob records ------------------------------------------------------

// The record into the stored chain at its time (a new chain takes the tag's
// type); 0 stored or already there, 1 failure. Caller holds the lock.
HisWrite CHisStore::InsertVarLocked(CHisStore& set, CVolData& vol, uint32_t tag_id, int type,
                                    const CVarVal& r) {
  TagDirEntry e;
  switch (vol.LookupEntry(e, tag_id, nullptr)) {
    case CVolData::Lookup::kFound:
      break;
    case CVolData::Lookup::kAbsent:
      return set.StartVarChain(vol, tag_id, type, r);
    default:
      return HisWrite::kFailed;
  }
  CHisVarPool::Lease cur = set.TakeVarBuf();
  if (!cur) return HisWrite::kFailed;
  HisPageLoc loc;
  if (LocateVarHisPage(vol, *cur, tag_id, r.time, loc) != kHisOk || loc.page == kNoPage) return HisWrite::kFailed;
  if (!cur->Check(tag_id) || !cur->Unpack()) return HisWrite::kFailed;
  const HisPageHeader hdr = cur->Header();
  const CVarVal* recs = cur->Records();
  const int count = cur->Count();
  const int at = static_cast<int>(
      std::lower_bound(recs, recs + count, r.time,
                       [](const CVarVal& x, QelTime t) { return x.time < t; }) -
      recs);
  const bool same_time = at < count && recs[at].time == r.time;

  if (same_time) {
    if (SameVar(recs[at], r)) return HisWrite::kStored;
    CHisVarPool::Lease out = set.TakeVarBuf();
    if (!out) return HisWrite::kFailed;
    // Same time, so the page's first time stays as it is.
    if (cur->PackReplacing(r, at, out->Page()))
      return vol.WritePage(loc.page, out->Page(), true) == 0 ? HisWrite::kStored : HisWrite::kFailed;
  } else {
    const int32_t raw_size = VarEntryLen(r) - static_cast<int32_t>(sizeof(VarEntry));
    if (count < kHisMaxRecords && kHisUsedSoft - hdr.used >= raw_size / 2) {
      CHisVarPool::Lease nb = set.TakeVarBuf();
      if (!nb) return HisWrite::kFailed;
      if (!nb->SetCount(count + 1)) return HisWrite::kFailed;
      CVarVal* o = nb->Records();
      std::memcpy(o, recs, sizeof(CVarVal) * static_cast<size_t>(at));
      o[at] = r;
      std::memcpy(o + at + 1, recs + at, sizeof(CVarVal) * static_cast<size_t>(count - at));
      nb->SetHeader(hdr);
      if (nb->Pack()) {
        if (vol.WritePage(loc.page, nb->Page(), true) != 0) return HisWrite::kFailed;
        if (at == 0) vol.UpdateIndexTime(tag_id, loc.page, r.time);
        return HisWrite::kStored;
      }
    }
  }

  // Split: the first SplitPoint records stay; the new record goes with its
  // later neighbour (or takes the place of the one with its time).
  const int k = cur->SplitPoint();
  CHisVarPool::Lease b1 = set.TakeVarBuf();
  CHisVarPool::Lease b2 = set.TakeVarBuf();
  if (!b1 || !b2) return HisWrite::kFailed;
  const Merged<CVarVal> m{recs, count, &r, at, same_time};
  const int first = (!same_time && at < k) ? k + 1 : k;
  if (!PackHalves(*b1, *b2, hdr, m, first)) return HisWrite::kFailed;
  return WriteSplit(vol, tag_id, loc.page, hdr, *b1, *b2) ? HisWrite::kStored : HisWrite::kFailed;
}

HisWrite CHisStore::StartVarChain(CVolData& vol, uint32_t tag_id, int type, const CVarVal& rec) {
  if (type != VT_STRING && type != VT_BLOB) return HisWrite::kFailed;
  TagDirEntry e;
  if (!vol.GetEntry(e, tag_id, static_cast<T_U8>(type), true, rec.time)) return HisWrite::kFailed;
  CHisVarPool::Lease b = TakeVarBuf();
  if (!b) return HisWrite::kFailed;
  if (!vol.IsHisPage(e.firstPage) || vol.ReadPage(e.firstPage, b->Page(), true) != 0) return HisWrite::kFailed;
  if (!b->Check(tag_id) || !b->Unpack()) return HisWrite::kFailed;
  if (b->AppendRecord(rec) != 1) return HisWrite::kFailed;
  return vol.WritePage(e.firstPage, b->Page(), true) == 0 ? HisWrite::kStored : HisWrite::kFailed;
}

HisWrite CHisStore::AppendVarSample(uint32_t tag_id, int type, const CVarVal& rec) {
  WriteScope lock(m_vs);
  if (!MainVol().IsOpen() || tag_id == 0) return HisWrite::kFailed;
  CVarVal r;
  if (!PrepareVar(r, rec, type)) return HisWrite::kFailed;
  const uint32_t month = MonthOf(r.time);
  CVolData* vol = GetDataVol(month, true);
  if (vol == nullptr || !vol->IsOpen()) return HisWrite::kFailed;

  TagDirEntry e;
  if (!vol->GetEntry(e, tag_id, static_cast<T_U8>(type), true, r.time)) return HisWrite::kFailed;
  CHisVarPool::Lease b = TakeVarBuf();
  if (!b) return HisWrite::kFailed;
  const uint32_t tail = TailPage(*vol, e, b->Page(), false);
  if (tail == kNoPage) return HisWrite::kFailed;
  const HisPageHeader h = b->Header();

  // Two writers of one tag may reach the lock in either order; a record not
  // newer than the chain's end goes to its place instead of behind it. (An
  // empty tail page starts at the time it was added for.)
  const bool behind = h.count > 0 ? r.time <= h.lastTime : r.time < h.lastTime;
  if (behind) {
    b.Release();
    if (InsertVarLocked(*this, *vol, tag_id, type, r) != HisWrite::kStored) return HisWrite::kFailed;
    MainVol().RaiseLatestVolume(tag_id, month);
    return HisWrite::kStored;
  }

  const int32_t raw_size = VarEntryLen(r) - static_cast<int32_t>(sizeof(VarEntry));
  if (kHisUsedSoft - h.used >= raw_size / 2 && h.count < kHisMaxRecords) {
    if (!b->Unpack()) return HisWrite::kFailed;
    if (b->AppendRecord(r) == 1) {
      if (vol->WritePage(tail, b->Page(), true) != 0) return HisWrite::kFailed;
      MainVol().RaiseLatestVolume(tag_id, month);
      return HisWrite::kStored;
    }
  }
  if (!vol->AppendPage(e, r.time)) return HisWrite::kFailed;
  b->Clear();
  if (vol->ReadPage(e.lastPage, b->Page(), true) != 0 || !b->Check(tag_id) || !b->Unpack())
    return HisWrite::kFailed;
  if (b->AppendRecord(r) != 1) return HisWrite::kFailed;
  if (vol->WritePage(e.lastPage, b->Page(), true) != 0) return HisWrite::kFailed;
  MainVol().RaiseLatestVolume(tag_id, month);
  return HisWrite::kStored;
}

HisWrite CHisStore::InsertVarSample(uint32_t tag_id, int type, const CVarVal& rec) {
  WriteScope lock(m_vs);
  if (!MainVol().IsOpen()) return HisWrite::kNotVol;
  CVarVal r;
  if (tag_id == 0 || !PrepareVar(r, rec, type)) return HisWrite::kFailed;
  const uint32_t month = MonthOf(r.time);
  CVolData* vol = GetDataVol(month, true);
  if (vol == nullptr || !vol->IsOpen()) return HisWrite::kFailed;
  if (InsertVarLocked(*this, *vol, tag_id, type, r) != HisWrite::kStored) return HisWrite::kFailed;
  MainVol().RaiseLatestVolume(tag_id, month);
  return HisWrite::kStored;
}

// ---- chain starts ---------------------------------------------------------------------

int CHisStore::StartChains(const ChainStart* wants, int n) {
  WriteScope lock(m_vs);
  if (!MainVol().IsOpen() || wants == nullptr || n <= 0) return 0;
  std::vector<bool> taken(static_cast<size_t>(n), false);
  std::vector<ChainStart> month_wants;
  int made = 0;
  for (int i = 0; i < n; ++i) {
    if (taken[i]) continue;
    taken[i] = true;
    if (!IsNumericType(wants[i].type) || !HisTimeOk(wants[i].first)) continue;
    const uint32_t month = MonthOf(wants[i].first);
    month_wants.assign(1, wants[i]);
    for (int j = i + 1; j < n; ++j) {
      if (taken[j] || !IsNumericType(wants[j].type) || !HisTimeOk(wants[j].first) ||
          MonthOf(wants[j].first) != month)
        continue;
      taken[j] = true;
      month_wants.push_back(wants[j]);
    }
    CVolData* vol = GetDataVol(month, true);
    if (vol != nullptr && vol->IsOpen())
      made += vol->CreateEntries(month_wants.data(), static_cast<int>(month_wants.size()));
  }
  return made;
}

// ---- last stored values ---------------------------------------------------------------

// The open data volume of the tag's latest month and the tag's entry in
// it; nullptr when there is none. Caller holds the volume-set lock.
CVolData* CHisStore::LatestMonthEntry(CHisStore& vs, uint32_t tag_id, TagDirEntry& e) {
  if (!vs.MainVol().IsOpen()) return nullptr;
  const uint32_t month = vs.MainVol().GetLatestVolume(tag_id);
  if (month == 0) return nullptr;
  CVolData* vol = vs.GetDataVol(month, false);
  if (vol == nullptr || !vol->IsOpen()) return nullptr;
  if (vol->LookupEntry(e, tag_id, nullptr) != CVolData::Lookup::kFound) return nullptr;
  return vol;
}

bool CHisStore::LastStoredValue(uint32_t tag_id, CBaseVal& out) {
  QEL::CSafeLock lock(&m_vs.m_lock);
  TagDirEntry e;
  CVolData* vol = LatestMonthEntry(*this, tag_id, e);
  if (vol == nullptr) return false;
  CHisPagePool::Lease b = TakePageBuf();
  if (!b) return false;
  const uint32_t page = NewestFilledPage(*vol, e, b->Page(), true);
  if (page == kNoPage) return false;
  return LastSampleOfHisPage(*vol, *b, page, tag_id, out);
}

bool CHisStore::LastStoredVarValue(uint32_t tag_id, CVarVal& out) {
  QEL::CSafeLock lock(&m_vs.m_lock);
  TagDirEntry e;
  CVolData* vol = LatestMonthEntry(*this, tag_id, e);
  if (vol == nullptr) return false;
  CHisVarPool::Lease b = TakeVarBuf();
  if (!b) return false;
  const uint32_t page = NewestFilledPage(*vol, e, b->Page(), false);
  if (page == kNoPage) return false;
  if (vol->ReadPage(page, b->Page(), true) != 0 || !b->Check(tag_id) || !b->Unpack() ||
      b->Count() <= 0) {
    return false;
  }
  out = b->Records()[b->Count() - 1];
  return true;
}
