// CSrv_Soe: the store operations - storing a record, fetching the next
// record of a range through a filter, inserting a backup record.
#include "server/storage/soe/soe_store.h"

#include <cinttypes>
#include <cstring>

#include "common/safe_lock.h"
#include "server/storage/soe/soe_filter.h"

namespace {

bool TimeInRange(int64_t t) { return t >= kQelTimeMin && t <= kQelTimeMax; }

// "0" is the clients' way of saying "no filter"; so is an empty text.
bool IsNoFilter(const char* filter) {
  return filter == nullptr || filter[0] == '\0' || (filter[0] == '0' && filter[1] == '\0');
}

}  // namespace

SoeWrite CSrv_Soe::Write(SoeRecord& rec) {
  QEL::CSafeLock lock(&m_lock);
  if (!IsOpen()) return SoeWrite::kNotVol;
  if (!TimeInRange(rec.time)) return SoeWrite::kBadTime;
  NormalizeSoe(rec);
  // A key is used up even when storing then fails; 0 is never given.
  const uint32_t key = m_keyCounter == 0 ? 1u : m_keyCounter;
  if (!CoverKey(key)) return SoeWrite::kFailed;
  m_keyCounter = key + 1u;
  rec.key = static_cast<int32_t>(key);
  return Place(rec);
}

SoeWrite CSrv_Soe::BakWrite(const SoeRecord& in) {
  QEL::CSafeLock lock(&m_lock);
  if (!IsOpen()) return SoeWrite::kNotVol;
  SoeRecord rec = in;
  // Readers get texts that end inside their fields and an arglen within arg.
  ForceSoeBounds(rec);
  // Key 0 is the walkers' "from the first record" cursor: a stored record
  // with key 0 would be returned again and again.
  if (rec.key == 0) return SoeWrite::kFailed;
  if (!TimeInRange(rec.time)) return SoeWrite::kBadTime;
  // A second record of one (time, key) would make every walk over it loop.
  if (Exists(rec)) return SoeWrite::kStored;
  return Place(rec);
}

SoeWrite CSrv_Soe::Place(const SoeRecord& rec) {
  const SoeIndex::Spot spot = m_index.FindForInsert(rec.time);
  if (spot.entry == 0) return WriteNewPage(rec);
  BufLease a(*this);
  if (!a) return SoeWrite::kFailed;
  const SoeIndexEntry cur = m_index.Entry(spot.entry);
  const uint32_t page = static_cast<uint32_t>(cur.page);
  switch (ReadRecPage(page, *a, true)) {
    case PageState::kIoError: return SoeWrite::kFailed;
    case PageState::kDamaged:
      NoteDamaged(page);
      return WriteNewPage(rec);
    case PageState::kOk: break;
  }
  const uint32_t n = a->Count();
  const uint32_t used = a->Header().used;
  const int64_t last = n > 0 ? a->Recs()[n - 1].time : INT64_MIN;

  if (spot.next == 0) {
    // The newest page takes records in time order at its end.
    if (rec.time >= last) {
      if (SoePageHasRoom(n, used)) {
        a->Recs()[n] = rec;
        if (a->Pack(a->Recs(), n + 1, a->Page())) {
          if (WriteRecPage(page, a->Page()) != 0) return SoeWrite::kFailed;
          if (n == 0 && rec.time != cur.first) m_index.UpdateFirstTime(page, cur.first, rec.time);
          return SoeWrite::kStored;
        }
      }
      return WriteNewPage(rec);
    }
    return InsertIntoPage(rec, page, cur.first, *a);
  }

  if (rec.time < last) return InsertIntoPage(rec, page, cur.first, *a);
  const SoeIndexEntry nxt = m_index.Entry(spot.next);
  if (rec.time >= nxt.first || !SoePageHasRoom(n, used)) {
    const uint32_t npage = static_cast<uint32_t>(nxt.page);
    switch (ReadRecPage(npage, *a, true)) {
      case PageState::kIoError: return SoeWrite::kFailed;
      case PageState::kDamaged:
        NoteDamaged(npage);
        return WriteNewPage(rec);
      case PageState::kOk: break;
    }
    return InsertIntoPage(rec, npage, nxt.first, *a);
  }
  return InsertIntoPage(rec, page, cur.first, *a);
}

SoeWrite CSrv_Soe::WriteNewPage(const SoeRecord& rec) {
  BufLease b(*this);
  if (!b) return SoeWrite::kFailed;
  if (!b->Pack(&rec, 1, b->Page())) return SoeWrite::kFailed;
  const uint32_t p = AllocPage();
  if (p == kNoPage) return SoeWrite::kFailed;
  // A page that could not be written or listed is given back, not leaked.
  // It is on disk before the entry that lists it.
  if (WriteRecPage(p, b->Page()) != 0 || !OrderPoint()) {
    ReleasePage(p);
    return SoeWrite::kFailed;
  }
  Step("new page written");
  if (!m_index.InsertEntry(rec.time, static_cast<int32_t>(p))) {
    ReleasePage(p);
    return SoeWrite::kFailed;
  }
  return SoeWrite::kStored;
}

SoeWrite CSrv_Soe::InsertIntoPage(const SoeRecord& rec, uint32_t page, int64_t entry_first, SoePackBuf& a) {
  BufLease b(*this);
  if (!b) return SoeWrite::kFailed;
  const uint32_t n = a.Count();
  const uint32_t used = a.Header().used;
  // rec goes after every record of its time.
  uint32_t at = 0;
  while (at < n && a.Recs()[at].time <= rec.time) ++at;
  SoeRecord* m = b->Recs();
  std::memcpy(m, a.Recs(), static_cast<size_t>(at) * sizeof(SoeRecord));
  m[at] = rec;
  std::memcpy(m + at + 1, a.Recs() + at, static_cast<size_t>(n - at) * sizeof(SoeRecord));
  const uint32_t total = n + 1;

  if (SoePageHasRoom(n, used) && b->Pack(m, total, b->Page())) {
    if (WriteRecPage(page, b->Page()) != 0) return SoeWrite::kFailed;
    if (m[0].time != entry_first) m_index.UpdateFirstTime(page, entry_first, m[0].time);
    return SoeWrite::kStored;
  }

  // Split: the older half (with rec when its place is there) stays, the
  // newer half goes to a new page listed right after this one.
  const uint32_t h = n / 2;
  const uint32_t cut = h + 1 + (at <= h ? 1 : 0);
  if (cut >= total) return SoeWrite::kFailed;
  if (!b->Pack(m, cut, b->Page()) || !b->Pack(m + cut, total - cut, a.Page())) return SoeWrite::kFailed;
  const uint32_t q = AllocPage();
  if (q == kNoPage) return SoeWrite::kFailed;
  if (q == page) {
    // The volume is full and this page held its oldest records, so it has
    // just been unlisted for reuse: its older half gives way, as the oldest
    // page would have, and the newer half stays on it.
    if (WriteRecPage(page, a.Page()) != 0 || !OrderPoint()) {
      m_index.InsertEntry(entry_first, static_cast<int32_t>(page));
      return SoeWrite::kFailed;
    }
    Step("split half written");
    return m_index.InsertEntry(m[cut].time, static_cast<int32_t>(page)) ? SoeWrite::kStored : SoeWrite::kFailed;
  }
  // The new page first, on disk before this page is cut to its older half:
  // a failed write leaves this page whole and q unused, and a crash leaves
  // q unlisted, which the next opening sorts out.
  if (WriteRecPage(q, a.Page()) != 0 || !OrderPoint()) {
    ReleasePage(q);
    return SoeWrite::kFailed;
  }
  Step("split half written");
  if (WriteRecPage(page, b->Page()) != 0) {
    ReleasePage(q);
    return SoeWrite::kFailed;
  }
  Step("split page cut");
  if (m[0].time != entry_first) m_index.UpdateFirstTime(page, entry_first, m[0].time);
  if (!m_index.InsertEntry(m[cut].time, static_cast<int32_t>(q), static_cast<int32_t>(page), m[0].time)) {
    return SoeWrite::kFailed;
  }
  return SoeWrite::kStored;
}

bool CSrv_Soe::Exists(const SoeRecord& rec) {
  uint32_t e = m_index.FindFirst(rec.time);
  if (e == 0) return false;
  BufLease buf(*this);
  if (!buf) return false;
  for (uint32_t steps = 0; e != 0 && steps <= m_index.LiveCount(); ++steps, e = m_index.Next(e)) {
    const SoeIndexEntry entry = m_index.Entry(e);
    if (rec.time < entry.first) return false;
    const uint32_t page = static_cast<uint32_t>(entry.page);
    const PageState st = ReadRecPage(page, *buf, true);
    if (st != PageState::kOk) {
      if (st == PageState::kDamaged) NoteDamaged(page);
      continue;
    }
    for (uint32_t i = 0; i < buf->Count(); ++i) {
      const SoeRecord& r = buf->Recs()[i];
      if (r.time == rec.time && r.key == rec.key) return true;
      if (r.time > rec.time) return false;
    }
  }
  return false;
}

SoeQuery CSrv_Soe::Query(int64_t t0, int64_t t1, int32_t key, SoeRecord& out, const char* filter) {
  QEL::CSafeLock lock(&m_lock);
  if (!IsOpen()) return SoeQuery::kNotVol;
  if (!TimeInRange(t0) || !TimeInRange(t1) || t0 > t1) return SoeQuery::kBadTime;
  SoeFilter compiled;
  const bool filtered = !IsNoFilter(filter);
  if (filtered && compiled.Compile(filter) != SOEF_OK) return SoeQuery::kBadFilter;

  uint32_t e = m_index.FindFirst(t0);
  if (e == 0) return SoeQuery::kNoData;
  if (static_cast<uint32_t>(m_index.Entry(e).page) < kFirstRecordPage) return SoeQuery::kVolIo;
  if (t1 < m_index.Entry(e).first) return SoeQuery::kNoData;
  BufLease buf(*this);
  if (!buf) return SoeQuery::kFailed;

  bool passed = key == 0;
  for (uint32_t steps = 0; e != 0 && steps <= m_index.LiveCount(); ++steps, e = m_index.Next(e)) {
    const SoeIndexEntry entry = m_index.Entry(e);
    const uint32_t page = static_cast<uint32_t>(entry.page);
    if (page < kFirstRecordPage || page == kNoPage) return SoeQuery::kNoData;
    if (t1 < entry.first) return SoeQuery::kNoData;
    // One bad page must not end every later walk: skip it and go on.
    PageState st = ReadRecPage(page, *buf, false);
    if (st != PageState::kOk) {
      NoteDamaged(page);
      continue;
    }
    if (t1 < buf->Header().first_time) return SoeQuery::kNoData;
    if (buf->Header().last_time < t0) continue;
    if (!buf->Unpack()) {
      NoteDamaged(page);
      continue;
    }
    for (uint32_t i = 0; i < buf->Count(); ++i) {
      const SoeRecord& r = buf->Recs()[i];
      if (r.time < t0) continue;
      bool candidate;
      if (r.time == t0) {
        if (key == 0) {
          candidate = true;
        } else if (r.key == key) {
          // The cursor's own record is never returned again.
          passed = true;
          candidate = false;
        } else {
          candidate = passed;
        }
      } else if (r.time > t1) {
        return SoeQuery::kNoData;
      } else {
        candidate = true;
      }
      if (candidate && (!filtered || compiled.Passes(r))) {
        out = r;
        return SoeQuery::kFound;
      }
    }
  }
  return SoeQuery::kNoData;
}

int CSrv_Soe::DumpPages(FILE* out) {
  QEL::CSafeLock lock(&m_lock);
  if (!IsOpen() || m_index.Empty()) return 0;
  BufLease buf(*this);
  if (!buf) return 0;
  int total = 0, shown = 0;
  uint32_t e = 1;
  for (uint32_t steps = 0; e != 0 && steps <= m_index.LiveCount(); ++steps, e = m_index.Next(e)) {
    const uint32_t page = static_cast<uint32_t>(m_index.Entry(e).page);
    if (ReadRecPage(page, *buf, true) != PageState::kOk) break;
    const SoePageHeader& h = buf->Header();
    if (out != nullptr) {
      std::fprintf(out, "pgno = %d,ts=%" PRId64 ",te = %" PRId64 ",recs = %d \n", static_cast<int>(page),
                   h.first_time, h.last_time, static_cast<int>(buf->Count()));
      if (shown < 2) {
        for (uint32_t i = 0; i < 3 && i < buf->Count(); ++i) {
          std::fprintf(out, "r[%d].time = %" PRId64 ",key = %d\n", static_cast<int>(i), buf->Recs()[i].time,
                       buf->Recs()[i].key);
        }
      }
    }
    ++shown;
    total += static_cast<int>(buf->Count());
  }
  return total;
}
