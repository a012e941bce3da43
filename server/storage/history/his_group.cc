// Grouped appends: the archived batches of the real-time table reach the
// ends of their chains in groups that share the ordering syncs.
//
// A small writer that batches the queue. A thread with appends to write (a
// request worker with the hand-outs of its request, the snapshot-save
// thread, the history-save thread) queues its request under m_groupMu and
// waits until the group writer, a thread of the store started with the
// first request, has written every append of it. The writer takes whatever
// has queued up, a round at a time: a round holds each chain (tag and
// month) at most once, so a second append of a chain waits for a later
// round and sees the first one's last page.
//
// One round goes through these steps, under the writer lock:
//   1. each append fills the free room of its tag's last page; what does
//      not fit goes to new pages (for a tag without a chain in the month:
//      its first page and those behind it), a run of pages linked one to
//      the next, written with their samples and named by nothing outside
//      the run yet; a last page that takes everything is written at once;
//   2. one ordering sync per volume that got new pages;
//   3. the last pages with their new samples and the link to the run;
//   4. one ordering sync per volume that got links;
//   5. the directory entries: the new pages' index items, the new chains.
// That is the order of a single append, done for all appends at once: a
// page is on disk before any link or entry names it, and a link before the
// entry that indexes its page.
//
// Rounds overlap by one: while requests keep coming, the sync of step 4 of
// a round is the sync of step 2 of the next one. A cycle of the writer is
//   step 1 of round k; one sync for the links of round k-1 and the new
//   pages of round k; step 5 of round k-1; step 3 of round k,
// so under load each round costs one sync instead of two, and every round
// still has its pages, one sync, its links, one sync, its entries. An append
// that starts a new chain has no link: its entry follows the sync of its
// own pages in the same cycle (step 5 runs for it then), so it is answered
// one sync earlier. Round k
// never holds a chain of round k-1 (those wait for round k+1): the
// entry of a new chain, or the index item of a new last page, is not
// written yet while round k is prepared. When nothing more is queued the
// last round gets a sync of its own. The writer lets the writer lock go
// when it runs out of work, and at least every kCyclesHeld cycles (the
// round in flight finished first), so other writers get their turn.
//
// An ordering sync waits for the pages written for ordering since the last
// one (new pages, the page bitmap, links, entries: CVolFile::SyncWritten),
// not for a last page that took a whole append in place: nothing new points
// at it, and syncing every such rewrite made each page reach the disk three
// or four times while it filled. A crash at any point leaves each chain as
// a single append would (an unnamed page leaked, or an entry's last page
// behind its chain, which the next append follows and repairs). The syncs
// run with the volume-set lock released (OrderSync), so readers go on
// meanwhile and see each chain before or after its link, never half of it.
//
// The page writes of a cycle are held in memory per volume
// (CVolFile::HoldWrites) and reach the file together, neighbouring pages in
// one call, a page written twice (the page bitmap, a directory page) once:
// after step 1, and at the end of the cycle. Nothing waits on a held write:
// every sync writes them out first, and no request is answered before they
// are in the file. A request is answered when the last of its appends is
// through step 5, or at once after step 1 when all of them were done there
// (last pages that took everything need no sync).
#include <algorithm>
#include <cstring>

#include "common/safe_lock.h"
#include "server/storage/history/his_store.h"
#include "server/storage/realtime/value_convert.h"
#include "server/storage/volume/his_page_header.h"

// A new page of an append: its number and its index time (outside the
// file's anonymous namespace: a group slot holds them).
struct GroupRunPage {
  uint32_t page;
  QelTime time;
};

namespace {

// The samples of an append as they are stored: converted to the page's
// type and strictly later than the chain's end; the others are passed over.
// They are converted a chunk at a time into the store's work area, and a
// page takes as much of a chunk as it holds in one AppendRun (a few packs
// of the page, not one per step).
class SampleStream {
 public:
  SampleStream(CHisStore::GroupConv& conv, const CBaseVal* samples, int n, uint8_t page_type, bool have_floor,
               QelTime floor)
      : m_conv(conv.samples.data()), m_src(conv.src.data()), m_s(samples), m_n(n), m_type(page_type),
        m_haveFloor(have_floor), m_floor(floor) {}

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
      const int offered = m_cn - m_ci;
      const int took = buf.AppendRun(m_conv + m_ci, offered, &appended, m_ratio);
      if (took <= 0) break;
      m_ci += took;
      stored += appended;
      // The stream is in order, so a page that took less is full.
      if (took < offered) break;
    }
    return stored;
  }

 private:
  static constexpr int kConvChunk = CHisStore::GroupConv::kChunk;
  CBaseVal* m_conv;
  int* m_src;
  const CBaseVal* m_s;
  int m_n;
  uint8_t m_type;
  bool m_haveFloor;
  QelTime m_floor;
  // Packing ratio of the last page filled, the guess for the next one.
  double m_ratio = 0;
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

// New pages one append may start. An append that takes a whole run of
// pages in one round pays one pair of ordering syncs for all of them, where
// an append per page paid a round trip to the writer, a tail re-read and
// two syncs each; the bound keeps the writes held for a cycle small.
constexpr size_t kGroupRunPagesMax = 64;

// Fills new pages behind the one in `cur` (pages.back(), filled, not yet
// written) while the stream holds samples of the first `n`, at most
// kGroupRunPagesMax pages in all. A page is written once the next one is
// filled, with the link to it, and the last one at the end: none of them is
// named from outside the run before the caller's link or entry. A page that
// cannot be had or filled ends the run early (the rest is the caller's).
// False when a page could not be written: the run is then unusable, since
// the page before it names it.
bool FillRun(CVolData& vol, uint32_t tag_id, uint8_t type, SampleStream& stream, int n, CHisPageBuf& cur,
             CHisPageBuf& spare, std::vector<GroupRunPage>& pages, int& stored) {
  CHisPageBuf* c = &cur;
  CHisPageBuf* sp = &spare;
  while (stream.Dealt() < n && pages.size() < kGroupRunPagesMax) {
    const QelTime t = stream.NextTime();
    const T_U32 p = vol.AllocPage(vol.GetLog());
    if (p == kNoPage) break;
    sp->Clear();
    CVolData::BuildNewHisPage(sp->Page(), tag_id, type, t, t);
    const int more = sp->Check(tag_id) && sp->Unpack() ? stream.Fill(*sp) : 0;
    if (more <= 0) {
      vol.FreePage(p);
      break;
    }
    HisPageHeader h;
    std::memcpy(&h, c->Page(), sizeof h);
    h.next = p;
    std::memcpy(c->Page(), &h, sizeof h);
    const bool written = vol.WritePage(pages.back().page, c->Page(), true) == 0;
    pages.push_back(GroupRunPage{p, t});
    if (!written) return false;
    stored += more;
    std::swap(c, sp);
  }
  return vol.WritePage(pages.back().page, c->Page(), true) == 0;
}

}  // namespace

// One append of a round and what step 1 left for the steps after it.
struct CHisStore::GroupSlot {
  enum class Step : uint8_t {
    kDone,      // finished in step 1 (written, nothing to write, or failed)
    kLink,      // a new page to link from the last page, then index
    kNewChain,  // a new chain whose entry is written in step 5
  };
  HisAppend* a = nullptr;  // the requester's: gone once its request is answered
  uint32_t tagId = 0;
  GroupReq* req = nullptr;
  CVolData* vol = nullptr;
  uint32_t month = 0;
  Step step = Step::kDone;
  uint32_t lastPage = kNoPage;  // kLink: the page that gets the link
  size_t image = 0;             // kLink: its image in m_groupImages
  // The new pages, in chain order (kNewChain: the first is the entry's
  // first page); each links to the next.
  std::vector<GroupRunPage> pages;
  TagDirEntry entry{};
  bool entryWritten = false;  // step 5 done, the append reported
  int storedOld = 0;  // samples that go into the last page
  int storedNew = 0;  // samples in the new page
  int consumed = 0;
};

struct CHisStore::GroupReq {
  GroupReq(HisAppend* i, int count) : items(i), n(count) {}
  HisAppend* items;
  int n;
  int left = 0;  // appends not yet through; the writer's alone
  GroupWaiter* waiter = nullptr;
  // The writer wakes the first thread of a batch of answers, each woken
  // thread the next one, so the writer pays for one wake per batch. Set by
  // the writer before the batch is released.
  GroupWaiter* next = nullptr;
};

// An append waiting for its round, and the request it belongs to.
struct CHisStore::GroupWait {
  HisAppend* a;
  GroupReq* req;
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
  GroupReq req(items, n);
  {
    QEL::CSafeLock g(&m_groupMu);
    if (!m_groupWriter.joinable()) m_groupWriter = std::thread(&CHisStore::GroupWriter, this);
    if (m_freeWaiters.empty()) {
      req.waiter = &m_waiters.emplace_back();
    } else {
      req.waiter = m_freeWaiters.back();
      m_freeWaiters.pop_back();
    }
    req.waiter->released.store(0, std::memory_order_relaxed);
    m_groupQueue.push_back(&req);
    m_writerCv.notify_one();
  }
  // Once released, the writer touches the request no more.
  GroupWaiter* const w = req.waiter;
  while (w->released.load(std::memory_order_acquire) == 0) w->released.wait(0, std::memory_order_acquire);
  if (req.next != nullptr) {
    req.next->released.store(1, std::memory_order_release);
    req.next->released.notify_one();
  }
  QEL::CSafeLock g(&m_groupMu);
  m_freeWaiters.push_back(w);
}

void CHisStore::StopGroupWriter() {
  {
    QEL::CSafeLock g(&m_groupMu);
    m_writerStop = true;
    m_writerCv.notify_one();
  }
  if (m_groupWriter.joinable()) m_groupWriter.join();
}

void CHisStore::GroupWriter() {
  std::vector<GroupWait> waiting;  // in the order queued
  std::vector<GroupWait> rest;
  std::vector<GroupSlot> round, flight;
  std::vector<GroupReq*> finished;
  for (;;) {
    {
      QEL::CSafeLock g(&m_groupMu);
      while (!m_writerStop && m_groupQueue.empty() && waiting.empty()) m_groupMu.Wait(m_writerCv);
      if (m_groupQueue.empty() && waiting.empty()) return;  // stopped, nothing left
    }
    {
      WriteScope lock(m_vs);
      for (int cycle = 0;; ++cycle) {
        {
          QEL::CSafeLock q(&m_groupMu);
          for (GroupReq* r : m_groupQueue) {
            r->left = r->n;
            for (int i = 0; i < r->n; ++i) waiting.push_back(GroupWait{&r->items[i], r});
          }
          m_groupQueue.clear();
        }
        round.clear();
        rest.clear();
        if (cycle < kCyclesHeld) {
          m_groupChains.clear();
          // The round in flight's appends still to finish (the others may
          // belong to requests already answered: their appends are gone).
          for (const GroupSlot& s : flight)
            if (s.step != GroupSlot::Step::kDone && s.month != 0) m_groupChains.insert(ChainKey(s.tagId, s.month));
          for (const GroupWait& w : waiting) {
            HisAppend* a = w.a;
            const bool numeric = a->samples != nullptr && a->count > 0 && HisTimeOk(a->samples[0].time);
            const uint32_t month = numeric ? MonthOf(a->samples[0].time) : 0;
            // Taken by this round or the one in flight: a later round.
            if (month != 0 && !m_groupChains.insert(ChainKey(a->tagId, month)).second) {
              rest.push_back(w);
              continue;
            }
            GroupSlot s;
            s.a = a;
            s.tagId = a->tagId;
            s.req = w.req;
            s.month = month;
            round.push_back(s);
          }
        } else {
          rest.swap(waiting);
        }
        waiting.swap(rest);
        if (round.empty() && flight.empty()) break;
        if (!round.empty()) {
          m_statGroups.fetch_add(1, std::memory_order_relaxed);
          m_statAppends.fetch_add(round.size(), std::memory_order_relaxed);
        }
        CommitCycle(round, flight, finished);
        flight.swap(round);
        Answer(finished);
      }
      m_vs.m_pinned.clear();
    }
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
    SampleStream stream(m_groupConv, a.samples, n, static_cast<uint8_t>(a.type), false, 0);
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
    s.pages.push_back(GroupRunPage{p, a.samples[0].time});
    CHisPagePool::Lease b2 = TakePageBuf();
    const bool written = b2 ? FillRun(*vol, a.tagId, static_cast<T_U8>(a.type), stream, n, *b, *b2, s.pages, stored)
                            : vol->WritePage(p, b->Page(), true) == 0;
    if (!written) {
      for (const GroupRunPage& r : s.pages) vol->FreePage(r.page);
      s.pages.clear();
      return;
    }
    for (size_t i = 1; i < s.pages.size(); ++i) vol->PutIndexItem(first, s.pages[i].page, s.pages[i].time, true);
    s.step = GroupSlot::Step::kNewChain;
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
  SampleStream stream(m_groupConv, a.samples, n, h.type, h.count > 0 || h.lastTime != 0,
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
  CHisPagePool::Lease spare = TakePageBuf();
  int second = 0;
  bool ok = np != kNoPage && static_cast<bool>(nb) && static_cast<bool>(spare);
  if (ok) {
    CVolData::BuildNewHisPage(nb->Page(), a.tagId, e.type, t, t);
    ok = nb->Check(a.tagId) && nb->Unpack();
  }
  if (ok) {
    second = stream.Fill(*nb);
    ok = second > 0;
  }
  if (ok) {
    s.pages.push_back(GroupRunPage{np, t});
    ok = FillRun(*vol, a.tagId, e.type, stream, n, *nb, *spare, s.pages, second);
    if (!ok) {
      for (size_t i = 1; i < s.pages.size(); ++i) vol->FreePage(s.pages[i].page);
      s.pages.clear();
    }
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
  s.entry = e;
  s.storedOld = first;
  s.storedNew = second;
  s.consumed = stream.Dealt();
}

void CHisStore::Answer(std::vector<GroupReq*>& finished) {
  if (finished.empty()) return;
  for (size_t i = 0; i + 1 < finished.size(); ++i) finished[i]->next = finished[i + 1]->waiter;
  finished.back()->next = nullptr;
  // From the release on, the requests may end: only the waiter is used.
  GroupWaiter* const first = finished[0]->waiter;
  finished.clear();
  first->released.store(1, std::memory_order_release);
  first->released.notify_one();
}

void CHisStore::CommitCycle(std::vector<GroupSlot>& round, std::vector<GroupSlot>& flight,
                            std::vector<GroupReq*>& finished) {
  // An append through: its request is answered once all of its are.
  auto through = [&](GroupSlot& s) {
    if (--s.req->left == 0) finished.push_back(s.req);
  };
  auto fail = [&](GroupSlot& s) {
    if (s.vol != nullptr)
      for (const GroupRunPage& r : s.pages) s.vol->FreePage(r.page);
    s.pages.clear();
    s.step = GroupSlot::Step::kDone;
    s.a->stored = 0;
    s.a->consumed = 0;
    s.a->outcome = HisAppendOutcome::kFailed;
    through(s);
  };
  // A link written, its sync failed: the page stays linked, but its samples
  // are not reported as stored, since the disk may not hold them.
  auto fail_linked = [&](GroupSlot& s) {
    s.step = GroupSlot::Step::kDone;
    s.a->stored = 0;
    s.a->consumed = 0;
    s.a->outcome = HisAppendOutcome::kFailed;
    through(s);
  };
  auto has_new_page = [](const GroupSlot& s) { return s.step != GroupSlot::Step::kDone; };
  auto has_link = [](const GroupSlot& s) { return s.step == GroupSlot::Step::kLink; };
  // The cycle's page writes are held per volume and written out together
  // (CVolFile::HoldWrites) before anything waits for them: after step 1,
  // and at the end of the cycle.
  // The main volume's writes (latest-volume slots) are held too; one that
  // never reached the file only leaves a tag's latest month older on disk,
  // which the start-up read of the current value tolerates.
  std::vector<CVolFile*> held;
  auto hold = [&](CVolFile* vol) {
    if (vol == nullptr || vol->Holding()) return;
    vol->HoldWrites();
    held.push_back(vol);
  };
  // A reported append whose held writes never reached the file.
  auto unreport = [](GroupSlot& s) {
    s.a->stored = 0;
    s.a->consumed = 0;
    s.a->outcome = HisAppendOutcome::kFailed;
  };

  // 1. This round's last pages that take everything, and its new pages.
  m_groupImages.clear();
  hold(&MainVol());
  for (GroupSlot& s : round) {
    PrepareSlot(s);
    hold(s.vol);
    if (s.step == GroupSlot::Step::kDone) through(s);
  }
  for (CVolFile* vol : held) {
    if (vol->FlushHeld() == 0) continue;
    for (GroupSlot& s : round) {
      if (s.vol != vol) continue;
      if (has_new_page(s)) {
        fail(s);
      } else if (s.a->outcome == HisAppendOutcome::kStored || s.a->outcome == HisAppendOutcome::kPartly) {
        unreport(s);
      }
    }
  }
  // Requests whose appends all took their last pages in place (or failed)
  // need none of the syncs below.
  Answer(finished);

  // 2. (this round) and 4. (the round in flight): one ordering sync per
  // volume that got new pages now or links in the last cycle. The new pages
  // are then on disk before anything names them, the links before the
  // entries that index their pages. The slots of a volume whose sync failed
  // are given up.
  std::vector<CVolData*> synced;
  auto sync_of = [&](CVolData* vol) {
    if (std::find(synced.begin(), synced.end(), vol) != synced.end()) return;
    synced.push_back(vol);
    if (vol->OrderPoint()) return;
    for (GroupSlot& o : flight)
      if (o.vol == vol && has_link(o)) fail_linked(o);
    for (GroupSlot& o : round)
      if (o.vol == vol && has_new_page(o)) fail(o);
  };
  for (GroupSlot& s : flight)
    if (has_link(s)) sync_of(s.vol);
  for (GroupSlot& s : round)
    if (has_new_page(s)) sync_of(s.vol);

  // 5. The round in flight's entries, and this round's new chains: a new
  // chain needs only its pages on disk before its entry (the sync just
  // done), so its entry need not wait for the next cycle's sync.
  // Taken here, where the lock is seen held: the lambda below runs within
  // this function, but the analysis does not follow the lock into it.
  CVolDb& main_vol = MainVol();
  hold(&main_vol);
  for (GroupSlot& s : flight)
    if (s.step != GroupSlot::Step::kDone) hold(s.vol);
  uint64_t new_pages = 0;
  auto entries = [&](GroupSlot& s) {
    if (s.step == GroupSlot::Step::kNewChain) {
      if (!s.vol->StoreEntry(s.entry)) {
        fail(s);
        return;
      }
    } else {
      // The items are stored and linked from here on; the index only speeds
      // up the walk, and a last page it misses is found by ChainEnd.
      bool indexed = true;
      for (const GroupRunPage& r : s.pages) indexed = indexed && s.vol->PutIndexItem(s.entry, r.page, r.time, true);
      if (indexed) s.vol->StoreEntry(s.entry);
    }
    new_pages += s.pages.size();
    HisAppend& a = *s.a;
    a.stored = s.storedOld + s.storedNew;
    a.consumed = s.consumed;
    a.outcome = s.consumed == a.count ? HisAppendOutcome::kStored : HisAppendOutcome::kPartly;
    main_vol.RaiseLatestVolume(a.tagId, s.month);
    s.step = GroupSlot::Step::kDone;
    s.entryWritten = true;
    through(s);
  };
  for (GroupSlot& s : flight) {
    // A new chain finished in its own cycle was answered then: its append
    // may be gone, and nothing below may report on it again.
    if (s.step == GroupSlot::Step::kDone) {
      s.entryWritten = false;
      continue;
    }
    entries(s);
  }
  for (GroupSlot& s : round)
    if (s.step == GroupSlot::Step::kNewChain) entries(s);
  m_statNewPages.fetch_add(new_pages, std::memory_order_relaxed);

  // 3. This round's links (with the last pages' new samples); their sync is
  // the next cycle's.
  for (GroupSlot& s : round) {
    if (!has_link(s)) continue;
    if (s.vol->WritePage(s.lastPage, m_groupImages.data() + s.image, true) != 0) fail(s);
  }
  for (CVolFile* vol : held) {
    if (vol->EndHold() == 0) continue;
    // Entries or links that never reached the file: the appends are not
    // reported as stored (their pages stay where they are).
    for (GroupSlot& s : flight)
      if (s.vol == vol && s.entryWritten) unreport(s);
    for (GroupSlot& s : round) {
      if (s.vol != vol) continue;
      if (has_link(s)) {
        fail(s);
      } else if (s.entryWritten) {
        unreport(s);
      }
    }
  }
}
