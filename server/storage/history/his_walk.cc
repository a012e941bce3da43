#include "server/storage/history/his_walk.h"

#include <algorithm>

#include "server/storage/realtime/real_tag_tab.h"
#include "server/storage/volume/vol_data.h"
#include "server/storage/history/his_store.h"

static_assert(kHisPendingMax >= 2 * kPendingMax + 1, "a batch on its way, the pending samples and current");

namespace {

// A page that holds no samples yet (created for a chain, never packed).
bool IsEmptyPage(const HisPageHeader& h) {
  return h.used == kHisHeaderSize || h.count <= 0;
}

// Reads and checks one page of the tag's chain into buf's image.
bool ReadChainPage(CVolData& vol, CHisPageBuf& buf, uint32_t page, uint32_t tag_id) {
  return vol.IsHisPage(page) && vol.ReadPage(page, buf.Page(), true) == 0 && buf.Check(tag_id);
}

}  // namespace

// ---- the history store as a source ------------------------------------------------

CVolData* CHisStoreSource::MonthVol(uint32_t month) { return m_vs.GetDataVol(month, false); }

uint32_t CHisStoreSource::NewestMonth() { return m_vs.NewestMonth(); }

uint32_t CHisStoreSource::OldestMonth() { return m_vs.OldestMonth(); }

uint32_t CHisStore::NewestMonth() { return MainVol().IsOpen() ? MainVol().NewestVolume() : 0; }

uint32_t CHisStore::OldestMonth() {
  if (!MainVol().IsOpen()) return 0;
  const uint32_t m = MainVol().OldestVolume();
  return m == kNoOldestVolume ? 0 : m;
}

int CHisStoreSource::Pending(uint32_t tag_id, CBaseVal* out, int max, bool with_current) {
  CRealTagTab* rt = m_vs.RealTab();
  if (rt == nullptr || out == nullptr || max <= 0) return 0;
  const int n = with_current ? rt->ReadTail(tag_id, out, max, nullptr)
                             : rt->ReadPending(tag_id, out, max, nullptr);
  return std::clamp(n, 0, max);
}

CHisStoreWalk::CHisStoreWalk(CHisStore& vs, const HisWalkSpec& spec)
    : m_buf(vs.TakePageBuf()), m_src(vs) {
  if (m_buf) m_walk.emplace(m_src, *m_buf, spec);
}

// ---- CHisWalker ---------------------------------------------------------------------

CHisWalker::CHisWalker(IHisSource& src, CHisPageBuf& buf, const HisWalkSpec& spec)
    : m_src(src), m_buf(buf), m_spec(spec) {
  const uint32_t newest = src.NewestMonth();
  const uint32_t oldest = src.OldestMonth();
  uint32_t first = CVolSet::MonthOf(spec.from);
  const uint32_t last = std::min(CVolSet::MonthOf(spec.until), newest);
  // Months before the oldest volume hold nothing; starting there keeps a
  // read from 2010 from asking for hundreds of missing months.
  if (oldest != 0 && first < oldest) first = oldest;
  m_firstMonth = first;
  m_month = first;
  m_lastMonth = (newest == 0 || spec.tagId == 0 || first > last) ? 0 : last;
  m_state = m_lastMonth == 0 ? State::kPending : State::kMonth;
  if (m_state == State::kPending && m_spec.withBefore && newest != 0 && spec.tagId != 0) {
    // Nothing to walk inside the horizon, but the month before may still
    // hold the sample in force.
    HoldLastOfMonth(CVolSet::PrevMonth(first));
  }
}

bool CHisWalker::Next(CBaseVal& out) {
  for (;;) {
    if (m_queued) {
      m_queued = false;
      out = m_queuedSample;
      m_lastFromPending = m_queuedFromPending;
      return true;
    }
    switch (m_state) {
      case State::kMonth:
        StartMonth();
        break;
      case State::kChain:
        StepChain();
        break;
      case State::kSamples: {
        const int n = m_buf.Count();
        while (m_index < n) {
          if (Offer(m_buf.Samples()[m_index++], false, out)) return true;
        }
        m_page = m_nextPage;
        m_state = State::kChain;
        break;
      }
      case State::kPending:
        if (m_spec.pending && m_spec.tagId != 0 && m_pendCount == 0 && m_pendIndex == 0) {
          m_pendCount = m_src.Pending(m_spec.tagId, m_pend, kHisPendingMax, m_spec.withCurrent);
        }
        while (m_pendIndex < m_pendCount) {
          if (Offer(m_pend[m_pendIndex++], true, out)) return true;
        }
        m_state = State::kDone;
        break;
      case State::kDone:
        // Nothing at or after `from`: the sample before it is all there is.
        if (m_held) {
          m_held = false;
          out = m_heldSample;
          m_lastFromPending = false;
          return true;
        }
        return false;
    }
  }
}

int CHisWalker::Take(CBaseVal* out, int max, QelTime below) {
  int n = 0;
  while (n < max && !m_taken) {
    if (m_state == State::kSamples && !m_queued && !m_held && !m_spec.withBefore) {
      // Straight over the unpacked page, with the tests Offer makes.
      const CBaseVal* a = m_buf.Samples();
      const int count = m_buf.Count();
      while (m_index < count && n < max) {
        const CBaseVal& s = a[m_index++];
        if (m_seen && s.time <= m_lastTime) continue;
        m_seen = true;
        m_lastTime = s.time;
        if (s.time < m_spec.from) continue;
        m_handed = true;
        m_lastFromPending = false;
        if (s.time >= below) {
          m_taken = true;
          return n;
        }
        out[n++] = s;
      }
      if (m_index >= count) {
        m_page = m_nextPage;
        m_state = State::kChain;
      }
      continue;
    }
    CBaseVal s;
    if (!Next(s) || s.time >= below) {
      m_taken = true;
      break;
    }
    out[n++] = s;
  }
  return n;
}

void CHisWalker::StartMonth() {
  const bool first = m_month == m_firstMonth;
  m_vol = m_src.MonthVol(m_month);
  m_lastSkipped = kNoPage;
  PageIndexList index;
  // Later months are walked from their first index point.
  const int32_t n = m_vol ? m_vol->GetPageIndex(m_spec.tagId, index, first ? m_spec.from : 0) : 0;
  if (first && m_spec.withBefore && (n <= 0 || index.times[0] > m_spec.from)) {
    // Nothing of this month lies before `from`: the sample in force comes
    // from the month before. That may open another volume, so this one is
    // asked for again afterwards.
    HoldLastOfMonth(CVolSet::PrevMonth(m_month));
    m_vol = n > 0 ? m_src.MonthVol(m_month) : nullptr;
  }
  if (n <= 0 || m_vol == nullptr) {
    EndMonth();
    return;
  }
  m_page = index.pages[0];
  m_chainSeen = false;
  m_steps = 0;
  m_maxSteps = MaxChainSteps(*m_vol);
  m_state = State::kChain;
}

void CHisWalker::StepChain() {
  // Asked for again at every step: a consumer that reads other tags between
  // two samples (the filtered queries) may open other months' volumes, and
  // opening one can close this one.
  m_vol = m_src.MonthVol(m_month);
  if (m_vol == nullptr) {
    m_lastSkipped = kNoPage;
    EndMonth();
    return;
  }
  CVolData& vol = *m_vol;
  if (!ChainContinues(vol, m_page)) {
    EndMonth();
    return;
  }
  // A page outside the history area or a chain longer than the volume is
  // damage, not something to follow.
  if (++m_steps > m_maxSteps || !ReadChainPage(vol, m_buf, m_page, m_spec.tagId)) {
    Damage(m_page);
    EndMonth();
    return;
  }
  const HisPageHeader h = m_buf.Header();
  if (IsEmptyPage(h)) {
    m_page = h.next;
    return;
  }
  // Pages of a chain follow one another in time; one that does not (a link
  // back into the chain) is damage.
  if ((m_chainSeen && h.firstTime <= m_chainLast) || h.lastTime < h.firstTime) {
    Damage(m_page);
    EndMonth();
    return;
  }
  m_chainSeen = true;
  m_chainLast = h.lastTime;
  if (h.lastTime < m_spec.from) {
    m_lastSkipped = m_page;
    m_page = h.next;
    return;
  }
  if (h.firstTime > m_spec.until) {
    if (m_lastSkipped != kNoPage) HoldLastOfPage(vol, m_lastSkipped);
    // Pending samples are newer still: the walk is over.
    m_horizon = true;
    m_state = State::kDone;
    return;
  }
  if (m_spec.withBefore && !m_handed && h.firstTime >= m_spec.from && m_lastSkipped != kNoPage) {
    // The sample before `from` ends the page before this one; reading it
    // takes the buffer, so this page is read again (from the cache).
    HoldLastOfPage(vol, m_lastSkipped);
    if (!ReadChainPage(vol, m_buf, m_page, m_spec.tagId)) {
      Damage(m_page);
      EndMonth();
      return;
    }
  }
  m_lastSkipped = kNoPage;
  if (!m_buf.Unpack()) {
    Damage(m_page);
    EndMonth();
    return;
  }
  // From the last sample before `from` (the one a withBefore walk wants).
  bool found = false;
  const int i = m_buf.FindInsert(m_spec.from, found);
  m_index = i > 0 ? i - 1 : 0;
  m_nextPage = h.next;
  m_state = State::kSamples;
}

void CHisWalker::EndMonth() {
  if (m_lastSkipped != kNoPage && m_vol != nullptr) HoldLastOfPage(*m_vol, m_lastSkipped);
  m_lastSkipped = kNoPage;
  m_vol = nullptr;
  if (m_month >= m_lastMonth) {
    m_state = State::kPending;
    return;
  }
  m_month = CVolSet::NextMonth(m_month);
  m_state = State::kMonth;
}

void CHisWalker::Damage(uint32_t page) {
  if (m_damaged++ == 0) {
    m_damagedMonth = m_month;
    m_damagedPage = page;
  }
}

bool CHisWalker::Offer(const CBaseVal& s, bool from_pending, CBaseVal& out) {
  if (m_seen && s.time <= m_lastTime) return false;
  m_seen = true;
  m_lastTime = s.time;
  if (s.time < m_spec.from) {
    if (m_spec.withBefore) {
      m_held = true;
      m_heldSample = s;
    }
    return false;
  }
  m_handed = true;
  if (m_held) {
    m_held = false;
    out = m_heldSample;
    m_lastFromPending = false;
    m_queued = true;
    m_queuedSample = s;
    m_queuedFromPending = from_pending;
    return true;
  }
  out = s;
  m_lastFromPending = from_pending;
  return true;
}

void CHisWalker::Hold(const CBaseVal& s) {
  if (!m_spec.withBefore || m_handed || s.time >= m_spec.from) return;
  if (m_seen && s.time <= m_lastTime) return;
  m_seen = true;
  m_lastTime = s.time;
  m_held = true;
  m_heldSample = s;
}

void CHisWalker::HoldLastOfPage(CVolData& vol, uint32_t page) {
  if (!m_spec.withBefore || m_handed) return;
  CBaseVal s;
  if (LastSampleOfHisPage(vol, m_buf, page, m_spec.tagId, s)) {
    Hold(s);
  } else {
    Damage(page);
  }
}

void CHisWalker::HoldLastOfMonth(uint32_t month) {
  CVolData* vol = m_src.MonthVol(month);
  CBaseVal s;
  if (vol != nullptr && LastSampleOfMonth(*vol, m_buf, m_spec.tagId, s)) Hold(s);
}

// ---- one month's chain ----------------------------------------------------------------

void FindChainSpot(CVolData& vol, CHisPageBuf& buf, uint32_t tag_id, QelTime t, HisChainSpot& out) {
  out = HisChainSpot{};
  PageIndexList index;
  if (tag_id == 0 || vol.GetPageIndex(tag_id, index, t) <= 0) return;
  uint32_t page = index.pages[0];
  uint32_t last_with_samples = kNoPage;
  bool seen = false;
  QelTime prev_last = 0;
  const uint32_t max_steps = MaxChainSteps(vol);
  for (uint32_t steps = 0; ChainContinues(vol, page); ) {
    if (++steps > max_steps || !ReadChainPage(vol, buf, page, tag_id)) {
      out.kind = HisChainSpot::kDamaged;
      out.page = page;
      return;
    }
    const HisPageHeader h = buf.Header();
    if (!IsEmptyPage(h)) {
      if ((seen && h.firstTime <= prev_last) || h.lastTime < h.firstTime) {
        out.kind = HisChainSpot::kDamaged;
        out.page = page;
        return;
      }
      seen = true;
      prev_last = h.lastTime;
      if (t < h.firstTime) {
        out.kind = HisChainSpot::kBefore;
        out.page = page;
        out.prevPage = last_with_samples;
        return;
      }
      if (t <= h.lastTime) {
        out.kind = HisChainSpot::kWithin;
        out.page = page;
        return;
      }
      last_with_samples = page;
    }
    page = h.next;
  }
  if (last_with_samples != kNoPage) {
    out.kind = HisChainSpot::kAfterAll;
    out.page = last_with_samples;
  }
}

bool FirstSampleOfMonth(CVolData& vol, CHisPageBuf& buf, uint32_t tag_id, CBaseVal& out) {
  PageIndexList index;
  if (tag_id == 0 || vol.GetPageIndex(tag_id, index, 0) <= 0) return false;
  uint32_t page = index.pages[0];
  const uint32_t max_steps = MaxChainSteps(vol);
  for (uint32_t steps = 0; ChainContinues(vol, page); ) {
    if (++steps > max_steps || !ReadChainPage(vol, buf, page, tag_id)) return false;
    const HisPageHeader h = buf.Header();
    if (!IsEmptyPage(h)) {
      if (!buf.Unpack() || buf.Count() <= 0) return false;
      out = buf.Samples()[0];
      return true;
    }
    page = h.next;
  }
  return false;
}

bool LastSampleOfMonth(CVolData& vol, CHisPageBuf& buf, uint32_t tag_id, CBaseVal& out) {
  TagDirEntry e;
  if (tag_id == 0 || !vol.FindEntry(e, tag_id)) return false;
  if (LastSampleOfHisPage(vol, buf, e.lastPage, tag_id, out)) return true;
  // The tail page is still empty (or damaged): the last page with samples
  // on the chain holds the newest sample.
  PageIndexList index;
  if (vol.GetPageIndex(tag_id, index, 0) <= 0) return false;
  uint32_t page = index.pages[0];
  uint32_t last_with_samples = kNoPage;
  const uint32_t max_steps = MaxChainSteps(vol);
  for (uint32_t steps = 0; ChainContinues(vol, page) && page != e.lastPage; ) {
    if (++steps > max_steps || !ReadChainPage(vol, buf, page, tag_id)) break;
    const HisPageHeader h = buf.Header();
    if (!IsEmptyPage(h)) last_with_samples = page;
    page = h.next;
  }
  return last_with_samples != kNoPage &&
         LastSampleOfHisPage(vol, buf, last_with_samples, tag_id, out);
}
