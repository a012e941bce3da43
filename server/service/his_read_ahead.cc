#include "server/service/his_read_ahead.h"

#include <chrono>

#include "server/storage/history/vol_set.h"

int CHisReadAhead::FindLocked(uint32_t wid) const {
  for (int i = 0; i < kSlots; ++i) {
    if (m_slots[i].state != State::kFree && m_slots[i].key.wid == wid) return i;
  }
  return -1;
}

void CHisReadAhead::FreeLocked(Slot& s) {
  s.state = State::kFree;
  s.key = HisPageKey{};
  s.frame.Clear();
}

int CHisReadAhead::Claim(const HisPageKey& key) {
  QEL::CSafeLock lock(&m_mu);
  int pick = FindLocked(key.wid);
  if (pick >= 0) {
    // Its earlier page is still being prepared: let that one finish.
    if (m_slots[pick].state == State::kBuilding) return -1;
  } else {
    // A free slot, else the one whose page waited longest for its request.
    for (int i = 0; i < kSlots; ++i) {
      const Slot& s = m_slots[i];
      if (s.state == State::kBuilding) continue;
      if (pick < 0 || s.state == State::kFree || (m_slots[pick].state != State::kFree && s.used < m_slots[pick].used)) {
        pick = i;
        if (s.state == State::kFree) break;
      }
    }
    if (pick < 0) return -1;
  }
  Slot& s = m_slots[pick];
  s.frame.Clear();
  s.key = key;
  s.state = State::kBuilding;
  s.used = ++m_tick;
  return pick;
}

bool CHisReadAhead::Unchanged(const Slot& s) {
  auto same = [&](int32_t volume) {
    return CVolFile::WriteCount(volume) == s.stamps.count[CVolFile::StampBucket(volume)];
  };
  // The catalogue of months lives in the main volume.
  if (!same(0)) return false;
  // The page's samples lie in [key.t0, after.t0): the months walked.
  uint32_t month = CVolSet::MonthOf(s.key.t0);
  const uint32_t last = CVolSet::MonthOf(s.after.t0 - 1);
  for (int i = 0; i < CVolFile::kStampBuckets; ++i) {
    if (!same(static_cast<int32_t>(month))) return false;
    if (month >= last) return true;
    month = CVolSet::NextMonth(month);
  }
  // More months than buckets: month numbers are not consecutive, so they
  // need not have met every bucket; ask all of them.
  for (int b = 0; b < CVolFile::kStampBuckets; ++b) {
    if (!same(b)) return false;
  }
  return true;
}

void CHisReadAhead::Fill(int slot, const HisPageKey& key, ReplyBuilder& frame, const CVolFile::WriteStamps& stamps,
                         bool usable, const HisPageKey& after) {
  if (slot < 0 || slot >= kSlots) return;
  {
    QEL::CSafeLock lock(&m_mu);
    Slot& s = m_slots[slot];
    if (s.state != State::kBuilding || !(s.key == key)) return;
    if (usable) {
      s.frame.Swap(frame);
      s.stamps = stamps;
      s.after = after;
      s.state = State::kReady;
    } else {
      FreeLocked(s);
    }
  }
  m_cv.notify_all();
}

bool CHisReadAhead::Take(const HisPageKey& key, ReplyBuilder& out, HisPageKey* after) {
  QEL::CSafeLock lock(&m_mu);
  const int i = FindLocked(key.wid);
  if (i < 0) return false;
  Slot& s = m_slots[i];
  if (!(s.key == key)) {
    // The client asked for something else: the page prepared is of no use.
    if (s.state == State::kReady) FreeLocked(s);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (s.state == State::kBuilding && s.key == key) {
    if (!m_mu.WaitUntil(m_cv, deadline)) break;
  }
  if (s.state != State::kReady || !(s.key == key)) return false;
  // Checked last, after the wait: a page written while the read-ahead ran,
  // or since, may have changed what the read would give.
  const bool current = Unchanged(s);
  if (current) {
    out.Swap(s.frame);
    out.Seal();
    *after = s.after;
    ++m_served;
  }
  FreeLocked(s);
  return current;
}

uint64_t CHisReadAhead::Served() const {
  QEL::CSafeLock lock(&m_mu);
  return m_served;
}
