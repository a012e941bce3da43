// Backup merge: a sample of another server's stored history meets the part
// of this tag's history that is still in memory (pending samples, the
// compression window and the current value).
//
// The pending list continues the stored chain: the history writer appends
// it behind the chain's end and passes over what is not newer. A backup
// sample may therefore go to the pages only when it is older than the whole
// in-memory part; anything later joins that part, or the pending samples
// behind it would later be passed over and lost.
#include <algorithm>
#include <cstring>

#include "common/base_util.h"
#include "server/storage/realtime/real_tag_tab.h"

uint8_t TagRtRecord::WriteBaseYb(const CBaseVal& s, HisBatch* batch) {
  return WriteBaseYb(s, batch, NowTenths());
}

int TagRtRecord::HandOutPending(HisBatch& batch, QelTime now) {
  batch.tagId = tagId;
  batch.type = valueType;
  batch.count = 0;
  if (!IsNumericType(valueType)) return 0;
  return HandOut(batch, now, false);
}

uint8_t TagRtRecord::WriteBaseYb(const CBaseVal& s, HisBatch* batch, QelTime now) {
  if (batch) batch->count = 0;
  // A backup sample is history decided on the other server: no exception
  // or compression test, and nothing kept for a tag without history.
  if (archive == 0 || !IsNumericType(valueType)) return kRtOk;
  if (s.time < kQelTimeMin || s.time > kQelTimeMax) return kRtBadTime;
  if (s.time == current.time) return kRtOk;

  const bool digital = valueType == VT_DIGITAL;
  const CBaseVal conv = SampleAsType(s, valueType);

  // Archived samples keep the pending list ascending: one not later than
  // its newest sample would be passed over by the writer anyway.
  auto archive_point = [&](const CBaseVal& x) {
    if (pendingCount > 0 && x.time <= pending[pendingCount - 1].time) return;
    AppendPending(x);
  };
  // With the list (nearly) full, the oldest month is handed out first when
  // the caller can take a batch and none of the tag's is on its way to disk.
  auto make_room = [&](int need) {
    if (pendingCount + need <= kPendingMax) return;
    if (batch == nullptr || batch->count > 0 || flushing) return;
    batch->tagId = tagId;
    batch->type = valueType;
    HandOut(*batch, now, false);
  };

  if (s.time > current.time) {
    // The newest window point is decided history; so is a held current
    // value, which would otherwise vanish when s takes its place.
    const bool held = heldSince != 0 && current.time > 0 && current.time > lastPassed.time;
    make_room(3);
    if (!digital && windowCount > 1) archive_point(window[windowCount - 1]);
    if (held) archive_point(current);
    archive_point(conv);
    EndAtArchived(conv);
  } else if (!digital && windowCount > 1 && s.time > window[windowCount - 1].time) {
    make_room(2);
    archive_point(window[windowCount - 1]);
    archive_point(conv);
    CopyInto(window[0], conv);
    windowCount = 1;
  } else if (pendingCount == 0) {
    // Nothing waits: the in-memory part starts after the newest archived
    // point (the window's anchor; for DIGITAL the last passed value). Later
    // samples wait here, so that a batch still on its way to disk is not
    // overtaken by a page write.
    const bool have = digital ? lastPassed.time > 0 : windowCount > 0;
    const QelTime anchor = digital ? lastPassed.time : window[0].time;
    if (!have || s.time < anchor) return kRtBadTime;
    if (s.time == anchor) return kRtOk;
    AppendPending(conv);
  } else {
    if (s.time < pending[0].time) return kRtBadTime;
    CBaseVal* end = pending + pendingCount;
    CBaseVal* at = std::lower_bound(pending, end, s.time,
                                    [](const CBaseVal& p, QelTime t) { return p.time < t; });
    if (at != end && at->time == s.time) return kRtOk;  // that sample stays
    int pos = static_cast<int>(at - pending);
    if (pendingCount >= kPendingMax) {
      make_room(1);
      if (pendingCount >= kPendingMax) return kRtOk;  // no room and no hand-out: dropped
      // The hand-out took the oldest month; s goes to whichever of the
      // batch and the list its time falls in.
      const int k = batch->count;
      if (pendingCount > 0 && s.time > pending[0].time) {
        pos = static_cast<int>(std::lower_bound(pending, pending + pendingCount, s.time,
                                                [](const CBaseVal& p, QelTime t) {
                                                  return p.time < t;
                                                }) -
                               pending);
      } else if (k > 0 && s.time < batch->samples[k - 1].time) {
        int n = k;
        if (n >= kPendingMax) {
          // All of the list went out: its newest sample comes back.
          std::memmove(&pending[1], &pending[0], sizeof(CBaseVal) * static_cast<size_t>(pendingCount));
          pending[0] = batch->samples[n - 1];
          ++pendingCount;
          --n;
        }
        CBaseVal* b = batch->samples;
        const int bpos = static_cast<int>(
            std::lower_bound(b, b + n, s.time, [](const CBaseVal& p, QelTime t) { return p.time < t; }) -
            b);
        std::memmove(&b[bpos + 1], &b[bpos], sizeof(CBaseVal) * static_cast<size_t>(n - bpos));
        b[bpos] = conv;
        batch->count = n + 1;
        return kRtOk;
      } else {
        pos = 0;
      }
    }
    std::memmove(&pending[pos + 1], &pending[pos],
                 sizeof(CBaseVal) * static_cast<size_t>(pendingCount - pos));
    pending[pos] = conv;
    ++pendingCount;
  }

  if (batch && batch->count == 0 && pendingCount >= kHandOutByWriter) {
    batch->count = DueFlush(*batch, now);
  }
  return kRtOk;
}

bool TagRtRecord::BaseYbInPages(QelTime t) const {
  // The cases in which WriteBaseYb answers 64, in its order.
  if (archive == 0 || !IsNumericType(valueType)) return false;
  if (t < kQelTimeMin || t > kQelTimeMax) return true;
  if (t >= current.time) return false;
  const bool digital = valueType == VT_DIGITAL;
  if (!digital && windowCount > 1 && t > window[windowCount - 1].time) return false;
  if (pendingCount == 0) {
    const bool have = digital ? lastPassed.time > 0 : windowCount > 0;
    const QelTime anchor = digital ? lastPassed.time : window[0].time;
    return !have || t < anchor;
  }
  return t < pending[0].time;
}

void TagRtRecord::EndAtArchived(const CBaseVal& v) {
  CopyInto(current, v);
  // v is archived: the exception test and the DIGITAL change test go on
  // from it, not from an older value the history no longer ends with.
  CopyInto(lastPassed, v);
  heldSince = 0;
  // DIGITAL tags keep no window (nothing would ever hand its points out).
  if (valueType != VT_DIGITAL) {
    CopyInto(window[0], v);
    windowCount = 1;
  }
}

int TagRtRecord::NewerBaseYbRun(const CBaseVal* s, int n) const {
  if (archive == 0 || !IsNumericType(valueType) || s == nullptr) return 0;
  QelTime last = current.time;
  int k = 0;
  while (k < n && s[k].time >= kQelTimeMin && s[k].time <= kQelTimeMax && s[k].time > last) last = s[k++].time;
  return k;
}

int TagRtRecord::TakeBaseYbRun(const CBaseVal* s, int n, std::vector<CBaseVal>& out, QelTime now) {
  out.clear();
  if (flushing) return -1;
  if (n <= 0 || s == nullptr || archive == 0 || !IsNumericType(valueType)) return 0;
  const bool digital = valueType == VT_DIGITAL;
  out.reserve(static_cast<size_t>(pendingCount) + static_cast<size_t>(n) + 2);
  out.assign(pending, pending + (pendingCount > 0 ? pendingCount : 0));
  // What WriteBaseYb archives for the run: for its first sample the
  // newest window point and a held current value, then every sample.
  auto archive_point = [&](const CBaseVal& x) {
    if (!out.empty() && x.time <= out.back().time) return;
    out.push_back(SampleAsType(x, valueType));
  };
  const bool held = heldSince != 0 && current.time > 0 && current.time > lastPassed.time;
  if (!digital && windowCount > 1) archive_point(window[windowCount - 1]);
  if (held) archive_point(current);
  for (int i = 0; i < n; ++i) archive_point(s[i]);
  EndAtArchived(SampleAsType(s[n - 1], valueType));
  pendingCount = 0;
  lastFlushTime = now;
  if (!out.empty()) flushing = 1;
  return static_cast<int>(out.size());
}
