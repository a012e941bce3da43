// Grouped appends: the archived batches of the real-time table reach the
// ends of their chains in groups that share the ordering syncs.
//
// Leader and followers. A thread with appends to write (a request worker
// with the hand-outs of its request, the snapshot-save thread, the
// history-save thread) queues its request under m_groupMu and waits. When no
// leader is at work, a waiting thread takes the whole queue, becomes the
// leader and commits everything in it as one group; requests that arrive
// meanwhile gather for the next leader. The leader then marks its group's
// requests done and wakes the waiting threads, one of which leads the next
// group. A thread waits for at most the group being committed when it came
// plus its own.
//
// One group, under the writer lock (so no other writer in between):
//   1. each append fills the free room of its tag's last page; what does
//      not fit goes to a new page (for a tag without a chain in the month:
//      its first page), written with its samples and named by nothing yet;
//      a last page that takes everything is written at once;
//   2. one ordering sync per volume that got new pages;
//   3. the last pages with their new samples and the link to the new page;
//   4. one ordering sync per volume that got links;
//   5. the directory entries: the new pages' index items, the new chains.
// That is the order of a single append, done for all appends at once: a
// page is on disk before any link or entry names it, and a link before the
// entry that indexes its page. An ordering sync waits for the pages written
// for ordering since the last one (new pages, the page bitmap, links,
// entries: CVolFile::SyncWritten), not for a last page that took a whole
// append in place: nothing new points at it, and syncing every such rewrite
// made each page reach the disk three or four times while it filled. A crash at any point leaves each chain as a
// single append would (an unnamed page leaked, or an entry's last page
// behind its chain, which the next append follows and repairs). The syncs
// run with the volume-set lock released (OrderSync), so readers go on
// meanwhile and see each chain before or after its link, never half of it.
// Two appends for the same chain go into successive rounds of the group.
#include <algorithm>
#include <cstring>

#include "common/safe_lock.h"
#include "server/storage/history/his_store.h"
#include "server/storage/realtime/value_convert.h"
#include "server/storage/volume/his_page_header.h"

namespace {

// Samples converted per step of an archived batch (a stack array, no heap).
constexpr int kConvChunk = 160;

// The samples of an append as they are stored: converted to the page's
// type and strictly later than the chain's end; the others are passed over.
class SampleStream {
 public:
  SampleStream(const CBaseVal* samples, int n, uint8_t page_type, bool have_floor, QelTime floor)
      : m_s(samples), m_n(n), m_type(page_type), m_haveFloor(have_floor), m_floor(floor) {}

  // Whether a sample waits to be stored.
  bool Peek() {
    if (m_ci < m_cn) return true;
    m_ci = m_cn = 0;
    while (m_pos < m_n && m_cn < kConvChunk) {
      const CBaseVal& s = m_s[m_pos];
      if (!m_haveFloor || s.time > m_floor) {
        m_conv[m_cn] = SampleAsType(s, m_type);
        m_src[m_cn] = m_pos;
        ++m_cn;
        m_floor = s.time;
        m_haveFloor = true;
      }
      ++m_pos;
    }
    return m_cn > 0;
  }
  // Index of the first sample not yet dealt with.
  int Dealt() { return Peek() ? m_src[m_ci] : m_n; }
  QelTime NextTime() { return Peek() ? m_conv[m_ci].time : 0; }
  // Appends as much of the stream as fits into the page in `buf`; the
  // samples appended.
  int Fill(CHisPageBuf& buf) {
    int stored = 0;
    while (Peek()) {
      int appended = 0;
      const int took = buf.AppendSamples(m_conv + m_ci, m_cn - m_ci, &appended);
      if (took <= 0) break;
      m_ci += took;
      stored += appended;
    }
    return stored;
  }

 private:
  const CBaseVal* m_s;
  int m_n;
  uint8_t m_type;
  bool m_haveFloor;
  QelTime m_floor;
  CBaseVal m_conv[kConvChunk];
  int m_src[kConvChunk];
  int m_pos = 0;
  int m_ci = 0;
  int m_cn = 0;
};

// The number of leading samples that lie in the first sample's month.
int MonthRun(const CBaseVal* samples, int count, uint32_t month) {
  const QelTime begin = CVolSet::MonthBegin(month);
  const QelTime end = CVolSet::MonthBegin(CVolSet::NextMonth(month));
  int n = 1;
  while (n < count && samples[n].time >= begin && samples[n].time < end) ++n;
  return n;
}

}  // namespace

// One append of a round and what step 1 left for the steps after it.
struct CHisStore::GroupSlot {
  enum class Step : uint8_t {
    kDone,      // finished in step 1 (written, nothing to write, or failed)
    kLink,      // a new page to link from the last page, then index
    kNewChain,  // a new chain whose entry is written in step 5
  };
  HisAppend* a = nullptr;
  CVolData* vol = nullptr;
  uint32_t month = 0;
  Step step = Step::kDone;
  uint32_t lastPage = kNoPage;  // kLink: the page that gets the link
  size_t image = 0;             // kLink: its image in m_groupImages
  uint32_t newPage = kNoPage;
  uint32_t extraPage = kNoPage;  // kNewChain: a second page behind the first
  QelTime newTime = 0;          // the new page's index time
  TagDirEntry entry{};
  int storedOld = 0;  // samples that go into the last page
  int storedNew = 0;  // samples in the new page
  int consumed = 0;
};

struct CHisStore::GroupReq {
  HisAppend* items;
  int n;
  bool done = false;
};

HisWriteStats CHisStore::WriteStats() const {
  HisWriteStats s;
  s.dataSyncs = m_vs.m_statSyncs.load(std::memory_order_relaxed);
  s.groups = m_statGroups.load(std::memory_order_relaxed);
  s.appends = m_statAppends.load(std::memory_order_relaxed);
  s.newPages = m_statNewPages.load(std::memory_order_relaxed);
  return s;
}

HisRunResult CHisStore::SaveRealValues(uint32_t tag_id, int type, const CBaseVal* samples, int count) {
  HisAppend a;
  a.tagId = tag_id;
  a.type = type;
  a.samples = samples;
  a.count = count;
  SaveRealGroup(&a, 1);
  return HisRunResult{a.outcome, a.stored, a.consumed};
}

void CHisStore::SaveRealGroup(HisAppend* items, int n) {
  if (items == nullptr || n <= 0) return;
  GroupReq req{items, n};
  std::unique_lock<std::mutex> g(m_groupMu);
  m_groupQueue.push_back(&req);
  while (!req.done) {
    if (m_groupLeader) {
      m_groupCv.wait(g);
      continue;
    }
    m_groupLeader = true;
    std::vector<GroupReq*> group;
    group.swap(m_groupQueue);
    g.unlock();
    std::vector<HisAppend*> all;
    for (GroupReq* r : group)
      for (int i = 0; i < r->n; ++i) all.push_back(&r->items[i]);
    {
      WriteScope lock(m_vs);
      CommitAppends(all.data(), static_cast<int>(all.size()));
    }
    g.lock();
    for (GroupReq* r : group) r->done = true;
    m_groupLeader = false;
    m_groupCv.notify_all();
  }
}

void CHisStore::CommitAppends(HisAppend* const* items, int n) {
  std::vector<GroupSlot> round;
  std::vector<HisAppend*> later(items, items + n);
  std::vector<HisAppend*> rest;
  m_statGroups.fetch_add(1, std::memory_order_relaxed);
  m_statAppends.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  while (!later.empty()) {
    // A chain appears at most once per round: a second append of the same
    // tag and month must see the first one's last page.
    round.clear();
    rest.clear();
    for (HisAppend* a : later) {
      const bool numeric = a->samples != nullptr && a->count > 0 && HisTimeOk(a->samples[0].time);
      const uint32_t month = numeric ? MonthOf(a->samples[0].time) : 0;
      bool twice = false;
      for (const GroupSlot& s : round) twice = twice || (s.a->tagId == a->tagId && s.month == month && month != 0);
      if (twice) {
        rest.push_back(a);
        continue;
      }
      GroupSlot s;
      s.a = a;
      s.month = month;
      round.push_back(s);
    }
    CommitRound(round);
    later.swap(rest);
  }
}

void CHisStore::PrepareSlot(GroupSlot& s) {
  HisAppend& a = *s.a;
  a.stored = 0;
  a.consumed = 0;
  a.outcome = HisAppendOutcome::kFailed;
  if (!MainVol().IsOpen()) {
    a.outcome = HisAppendOutcome::kNotVol;
    return;
  }
  if (a.samples == nullptr || a.count <= 0) {
    a.outcome = HisAppendOutcome::kStored;
    return;
  }
  if (a.tagId == 0 || !IsNumericType(a.type) || s.month == 0) return;
  const int n = MonthRun(a.samples, a.count, s.month);
  CVolData* vol = GetDataVol(s.month, true);
  if (vol == nullptr || !vol->IsOpen()) return;
  s.vol = vol;
  if (!m_vs.IsPinned(vol)) m_vs.m_pinned.push_back(vol);

  TagDirEntry e;
  const CVolData::Lookup found = vol->LookupEntry(e, a.tagId, nullptr);
  if (found == CVolData::Lookup::kAbsent) {
    // The chain's first page and, for what does not fit, one more behind
    // it; nothing names them before the entry written in step 5.
    const T_U32 p = vol->AllocPage(vol->GetLog());
    if (p == kNoPage) return;
    CHisPagePool::Lease b = TakePageBuf();
    bool ok = static_cast<bool>(b);
    SampleStream stream(a.samples, n, static_cast<uint8_t>(a.type), false, 0);
    int stored = 0;
    if (ok) {
      CVolData::BuildNewHisPage(b->Page(), a.tagId, static_cast<T_U8>(a.type), 0, 0);
      ok = b->Check(a.tagId) && b->Unpack();
    }
    if (ok) {
      stored = stream.Fill(*b);
      ok = stored > 0;
    }
    if (!ok) {
      vol->FreePage(p);
      return;
    }
    TagDirEntry first = vol->FirstEntry(a.tagId, static_cast<T_U8>(a.type), p, a.samples[0].time);
    if (stream.Dealt() < n) {
      const QelTime t = stream.NextTime();
      const T_U32 p2 = vol->AllocPage(vol->GetLog());
      CHisPagePool::Lease b2 = TakePageBuf();
      int more = 0;
      bool ok2 = p2 != kNoPage && static_cast<bool>(b2);
      if (ok2) {
        CVolData::BuildNewHisPage(b2->Page(), a.tagId, static_cast<T_U8>(a.type), t, t);
        ok2 = b2->Check(a.tagId) && b2->Unpack();
      }
      if (ok2) {
        more = stream.Fill(*b2);
        ok2 = more > 0 && vol->WritePage(p2, b2->Page(), true) == 0;
      }
      if (ok2) {
        HisPageHeader h;
        std::memcpy(&h, b->Page(), sizeof h);
        h.next = p2;
        std::memcpy(b->Page(), &h, sizeof h);
        first.items[first.count++] = {p2, IndexOffset(t, vol->GetMonthStart())};
        first.lastPage = p2;
        stored += more;
        s.extraPage = p2;
      } else if (p2 != kNoPage) {
        vol->FreePage(p2);
      }
    }
    if (vol->WritePage(p, b->Page(), true) != 0) {
      vol->FreePage(p);
      if (s.extraPage != kNoPage) vol->FreePage(s.extraPage);
      s.extraPage = kNoPage;
      return;
    }
    s.step = GroupSlot::Step::kNewChain;
    s.newPage = p;
    s.entry = first;
    s.storedNew = stored;
    s.consumed = stream.Dealt();
    return;
  }
  if (found != CVolData::Lookup::kFound) return;

  CHisPagePool::Lease b = TakePageBuf();
  if (!b) return;
  const uint32_t tail = TailPage(*vol, e, b->Page(), true);
  if (tail == kNoPage) return;
  const HisPageHeader h = b->Header();
  // An empty last page starts at the time it was added for.
  SampleStream stream(a.samples, n, h.type, h.count > 0 || h.lastTime != 0,
                      h.count > 0 ? h.lastTime : h.lastTime - 1);
  int first = 0;
  if (b->Room() > 0) {
    if (!b->Unpack()) return;
    first = stream.Fill(*b);
  }
  if (stream.Dealt() >= n) {
    // Everything went into the last page (or was not newer than it). No
    // link or entry is made to point at anything new, so no ordering point
    // has to wait for this rewrite.
    if (first > 0 && vol->WritePageUnordered(tail, b->Page(), true) != 0) return;
    a.stored = first;
    a.consumed = n;
    a.outcome = n == a.count ? HisAppendOutcome::kStored : HisAppendOutcome::kPartly;
    if (first > 0) MainVol().RaiseLatestVolume(a.tagId, s.month);
    return;
  }

  // A new page for the rest, written now, linked from the last page in
  // step 3 (whose new samples go in the same write). Without a new page the
  // last page's new samples are still stored, and the rest is the caller's.
  const int dealt_old = stream.Dealt();
  const QelTime t = stream.NextTime();
  const T_U32 np = vol->AllocPage(vol->GetLog());
  CHisPagePool::Lease nb = TakePageBuf();
  int second = 0;
  bool ok = np != kNoPage && static_cast<bool>(nb);
  if (ok) {
    CVolData::BuildNewHisPage(nb->Page(), a.tagId, e.type, t, t);
    ok = nb->Check(a.tagId) && nb->Unpack();
  }
  if (ok) {
    second = stream.Fill(*nb);
    ok = second > 0 && vol->WritePage(np, nb->Page(), true) == 0;
  }
  if (!ok) {
    if (np != kNoPage) vol->FreePage(np);
    if (first > 0 && vol->WritePageUnordered(tail, b->Page(), true) == 0) {
      a.stored = first;
      a.consumed = dealt_old;
      a.outcome = HisAppendOutcome::kPartly;
      MainVol().RaiseLatestVolume(a.tagId, s.month);
    }
    return;
  }
  HisPageHeader th;
  std::memcpy(&th, b->Page(), sizeof th);
  th.next = np;
  std::memcpy(b->Page(), &th, sizeof th);
  s.image = m_groupImages.size();
  m_groupImages.insert(m_groupImages.end(), b->Page(), b->Page() + kPageSize);
  s.step = GroupSlot::Step::kLink;
  s.lastPage = tail;
  s.newPage = np;
  s.newTime = t;
  s.entry = e;
  s.storedOld = first;
  s.storedNew = second;
  s.consumed = stream.Dealt();
}

void CHisStore::CommitRound(std::vector<GroupSlot>& slots) {
  m_groupImages.clear();
  // 1. The last pages that take everything, and the new pages.
  for (GroupSlot& s : slots) PrepareSlot(s);

  auto fail = [](GroupSlot& s) {
    if (s.newPage != kNoPage && s.vol != nullptr) s.vol->FreePage(s.newPage);
    if (s.extraPage != kNoPage && s.vol != nullptr) s.vol->FreePage(s.extraPage);
    s.step = GroupSlot::Step::kDone;
    s.a->stored = 0;
    s.a->consumed = 0;
    s.a->outcome = HisAppendOutcome::kFailed;
  };
  // One ordering sync per volume for the slots in `step`; the slots of a
  // volume whose sync failed are given up with `on_fail`.
  auto sync_volumes = [&](auto wants, auto on_fail) REQUIRES(m_vs.m_lock) {
    std::vector<CVolData*> done;
    for (GroupSlot& s : slots) {
      if (!wants(s) || std::find(done.begin(), done.end(), s.vol) != done.end()) continue;
      done.push_back(s.vol);
      if (s.vol->OrderPoint()) continue;
      for (GroupSlot& o : slots)
        if (o.vol == s.vol && wants(o)) on_fail(o);
    }
  };
  auto has_new_page = [](const GroupSlot& s) { return s.step != GroupSlot::Step::kDone; };
  auto has_link = [](const GroupSlot& s) { return s.step == GroupSlot::Step::kLink; };

  // 2. The new pages on disk before anything names them.
  sync_volumes(has_new_page, fail);
  // 3. The links (with the last pages' new samples).
  for (GroupSlot& s : slots) {
    if (!has_link(s)) continue;
    if (s.vol->WritePage(s.lastPage, m_groupImages.data() + s.image, true) != 0) fail(s);
  }
  // 4. The links on disk before the entries that index their pages. A
  // failed sync leaves the pages linked; their samples are not reported as
  // stored, since the disk may not hold them.
  sync_volumes(has_link, [](GroupSlot& s) {
    s.step = GroupSlot::Step::kDone;
    s.a->stored = 0;
    s.a->consumed = 0;
    s.a->outcome = HisAppendOutcome::kFailed;
  });
  // 5. The entries.
  uint64_t new_pages = 0;
  for (GroupSlot& s : slots) {
    if (s.step == GroupSlot::Step::kDone) continue;
    if (s.step == GroupSlot::Step::kNewChain) {
      if (!s.vol->StoreEntry(s.entry)) {
        fail(s);
        continue;
      }
    } else {
      // The items are stored and linked from here on; the index only speeds
      // up the walk, and a last page it misses is found by ChainEnd.
      s.vol->AddIndexItem(s.entry, s.newPage, s.newTime, true);
    }
    new_pages += s.extraPage != kNoPage ? 2 : 1;
    HisAppend& a = *s.a;
    a.stored = s.storedOld + s.storedNew;
    a.consumed = s.consumed;
    a.outcome = s.consumed == a.count ? HisAppendOutcome::kStored : HisAppendOutcome::kPartly;
    MainVol().RaiseLatestVolume(a.tagId, s.month);
  }
  m_statNewPages.fetch_add(new_pages, std::memory_order_relaxed);
  m_vs.m_pinned.clear();
}
