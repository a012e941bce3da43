// The archive decision of one numeric tag: which accepted values reach
// history. The exception test (EXCDEV within EXCMIN/EXCMAX) decides whether a
// value is interesting; passed values enter a window of at most 8 points whose
// straight-line test (COMPDEV, COMPMIN, COMPMAX) decides which are archived.
// DIGITAL tags skip the window. Archived samples wait in `pending` until a
// hand-out, one month at a time.
#include <cmath>
#include <cstring>

#include "server/storage/realtime/real_tag_tab.h"

namespace {

// Archive requests that one held step may make (quality rule: the window's
// newest point and the held value; or line test plus COMPMAX).
constexpr int kHeldStepRoom = 2;
// ... and the final hand-out's held step plus the window's newest point.
constexpr int kFinalRoom = 3;

}  // namespace

// Every slot's type is the tag's (preset), so the value is converted by the
// record's type and the slot is written whole without being read first: a
// pending slot is usually not in the cache, and reading its type byte would
// wait for the line where a plain store does not.
void TagRtRecord::CopyInto(CBaseVal& slot, const CBaseVal& v) const {
  if (IsNumericType(valueType)) {
    slot = SampleAsType(v, valueType);
  } else {
    ConvertSample(slot, v);
  }
}

void TagRtRecord::AppendPending(const CBaseVal& s) {
  if (pendingCount < 0 || pendingCount >= kPendingMax) {
    ++droppedFull;  // counted and logged by the table
    return;
  }
  CopyInto(pending[pendingCount], s);
  ++pendingCount;
}

void TagRtRecord::RestartWindowAtNewest() {
  if (windowCount > 1) std::memcpy(&window[0], &window[windowCount - 1], sizeof(CBaseVal));
  windowCount = windowCount > 0 ? 1 : 0;
}

int TagRtRecord::Update(const CBaseVal& v, int& status, HisBatch* batch, QelTime now) {
  if (batch) batch->count = 0;
  status = kRtOk;
  if (current.time >= v.time) {
    status = kRtBadTime;
    return pendingCount;
  }
  if (compMode == COMP_NONE) {
    compMode = COMP_ABSOLUTE;
    compDev = 0.0001f;
    compMin = 0;
    compMax = 3600;
    excDev = 0.00001f;
    excMin = 0;
    excMax = 600;
  }
  if (valueType == VT_DIGITAL) {
    DigitalUpdate(v, now);
  } else if (ExceptionTest(v, now)) {
    WindowAdd();
  }
  lastUpdateTime = now;
  if (batch && pendingCount >= kHandOutByWriter) batch->count = DueFlush(*batch, now);
  return pendingCount;
}

bool TagRtRecord::DigitalUpdate(const CBaseVal& v, QelTime now) {
  // Compare the value as the tag holds it: a client may send a DIGITAL
  // value in another numeric type, whose raw bytes would never match.
  CBaseVal as_tag = lastPassed;
  ConvertValue(as_tag, v);
  if (v.time - lastPassed.time <= kDigitalRepeat && v.quality == lastPassed.quality &&
      std::memcmp(as_tag.value.raw, lastPassed.value.raw, 4) == 0) {
    CopyInto(current, v);
    heldSince = now;
    return false;
  }
  // The value held so far goes to history at its own time before the change.
  if (heldSince != 0 && lastPassed.time > 0 && lastPassed.time < current.time) AppendPending(current);
  CopyInto(current, v);
  CopyInto(lastPassed, v);
  AppendPending(lastPassed);
  heldSince = 0;
  return true;
}

// The last value before a change enters the window at its own time.
void TagRtRecord::HeldStep() {
  if (heldSince != 0 && lastPassed.time < current.time) {
    CopyInto(lastPassed, current);
    WindowAdd();
  }
}

bool TagRtRecord::ExceptionTest(const CBaseVal& v, QelTime now) {
  bool pass = false;
  if ((excMin == 0 && excMax == 0) || lastPassed.time == 0) {
    pass = true;
  } else if (v.quality != lastPassed.quality) {
    pass = true;
  } else {
    const QelTime dt = v.time - lastPassed.time;
    if (dt >= static_cast<QelTime>(excMax) * 10) {
      pass = true;
    } else if (dt < static_cast<QelTime>(excMin) * 10) {
      pass = false;
    } else {
      const double n = ValueAsDouble(v);
      const double l = ValueAsDouble(lastPassed);
      if (compMode == COMP_ABSOLUTE) {
        pass = !(excDev > std::fabs(n - l));
      } else {
        const double ratio = std::fabs((n - l) / l) * 100.0;
        pass = !std::isfinite(ratio) || !(excDev > ratio);
      }
    }
  }
  if (!pass) {
    CopyInto(current, v);
    heldSince = now;
    return false;
  }
  // Whatever let the value pass, the last value held before it enters the
  // window first, so a step in a flat signal is stored as a step and not as
  // a ramp from the last passed value.
  HeldStep();
  CopyInto(current, v);
  CopyInto(lastPassed, v);
  heldSince = 0;
  return true;
}

void TagRtRecord::WindowAdd() {
  const int n = windowCount;
  if (archive == 0) {
    windowCount = 0;
    return;
  }
  // A client-written sample merged at the held value's own time is already
  // the window's newest point; adding the held value again would archive
  // that instant twice.
  if (n > 0 && lastPassed.time <= window[n - 1].time) return;
  if (n > 0 && window[n - 1].quality != lastPassed.quality) {
    if (n != 1) AppendPending(window[n - 1]);
    AppendPending(lastPassed);
    CopyInto(window[0], lastPassed);
    windowCount = 1;
    return;
  }
  if (n > 0 && lastPassed.time - window[n - 1].time < static_cast<QelTime>(compMin) * 10) return;
  if (n >= kWindowMax) return;  // cannot happen: the line test keeps it at 7 between calls
  CopyInto(window[n], lastPassed);
  windowCount = n + 1;
  if (n == 0) {
    AppendPending(lastPassed);  // the new anchor
    return;
  }
  CompressTest();
  if (windowCount >= 2 &&
      window[windowCount - 1].time - window[0].time >= static_cast<QelTime>(compMax) * 10) {
    AppendPending(window[windowCount - 1]);
    RestartWindowAtNewest();
  }
}

void TagRtRecord::CompressTest() {
  if (CompressWindowStep(window, windowCount, compMode == COMP_PERCENT, compDev)) AppendPending(window[0]);
}

int TagRtRecord::HandOut(HisBatch& batch, QelTime now, bool final_pass) {
  if (flushing && !final_pass) return 0;  // the previous batch is not on disk yet
  if (pendingCount <= 0) {
    pendingCount = 0;
    if (!final_pass) lastFlushTime = now;
    return 0;
  }
  QelTime begin = 0;
  QelTime end = 0;
  MonthSpan(pending[0].time, &begin, &end);
  int k = 0;
  while (k < pendingCount && pending[k].time >= begin && pending[k].time < end) {
    std::memcpy(&batch.samples[k], &pending[k], sizeof(CBaseVal));
    ++k;
  }
  if (k < pendingCount) {
    std::memmove(&pending[0], &pending[k], static_cast<size_t>(pendingCount - k) * sizeof(CBaseVal));
    pendingCount -= k;
  } else {
    pendingCount = 0;
    if (!final_pass) lastFlushTime = now;
  }
  batch.count = k;
  flushing = 1;
  handedOut = batch.samples;
  handedCount = k;
  return k;
}

int TagRtRecord::CopyTail(CBaseVal* out, int max) const {
  int k = 0;
  if (out == nullptr) return 0;
  for (int i = 0; handedOut != nullptr && i < handedCount && k < max; ++i) out[k++] = handedOut[i];
  for (int i = 0; i < pendingCount && k < max; ++i) out[k++] = pending[i];
  return k;
}

int TagRtRecord::DueFlush(HisBatch& batch, QelTime now) {
  batch.tagId = tagId;
  batch.type = valueType;
  batch.count = 0;
  if (!IsNumericType(valueType)) {
    pendingCount = 0;
    return 0;
  }
  if (valueType == VT_DIGITAL) {
    if (heldSince > 0 && now - heldSince > kDigitalRepeat && lastPassed.time > 0 &&
        lastPassed.time < current.time && pendingCount < kPendingMax) {
      CopyInto(lastPassed, current);
      AppendPending(lastPassed);
      heldSince = 0;
    }
  } else {
    // A value held for EXCMAX seconds enters the window (once, as in the
    // exception test). With the pending list nearly full it waits for room.
    if (excMax != 0 && heldSince > 0 && now - heldSince >= static_cast<QelTime>(excMax) * 10 &&
        lastPassed.time > 0 && lastPassed.time < current.time &&
        pendingCount <= kPendingMax - kHeldStepRoom) {
      CopyInto(lastPassed, current);
      heldSince = 0;
      WindowAdd();
    }
    // No new value for COMPMAX seconds: archive the newest window point. With
    // a full pending list the window is kept, so the point is not lost.
    if (windowCount >= 2 && lastUpdateTime > 0 &&
        now - lastUpdateTime >= static_cast<QelTime>(compMax) * 10 && pendingCount < kPendingMax) {
      AppendPending(window[windowCount - 1]);
      RestartWindowAtNewest();
    }
  }
  if (pendingCount < kHandOutBySaver && now - lastFlushTime <= kHandOutAge) return 0;
  return HandOut(batch, now, false);
}

int TagRtRecord::FinalFlush(HisBatch& batch) {
  batch.tagId = tagId;
  batch.type = valueType;
  batch.count = 0;
  if (!IsNumericType(valueType)) {
    pendingCount = 0;
    return 0;
  }
  // With the pending list (nearly) full, hand out first: the held value and
  // the newest window point follow in the next pass instead of being dropped.
  if (pendingCount <= kPendingMax - kFinalRoom) {
    if (valueType == VT_DIGITAL) {
      if (lastPassed.time > 0 && lastPassed.time < current.time) {
        CopyInto(lastPassed, current);
        AppendPending(lastPassed);
      }
      heldSince = 0;
    } else {
      if (heldSince > 0 && lastPassed.time < current.time) {
        CopyInto(lastPassed, current);
        heldSince = 0;
        WindowAdd();
      }
      if (windowCount >= 2) AppendPending(window[windowCount - 1]);
      windowCount = 0;
    }
  }
  if (pendingCount <= 0) return 0;
  return HandOut(batch, 0, true);
}

void TagRtRecord::AddFinalChains(std::vector<ChainStart>& out) const {
  if (!IsNumericType(valueType)) return;
  const bool held = valueType == VT_DIGITAL
                        ? lastPassed.time > 0 && lastPassed.time < current.time
                        : (heldSince > 0 && lastPassed.time < current.time) || windowCount >= 2;
  if (pendingCount <= 0 && !held) return;
  const int pending_month = pendingCount > 0 ? MonthOf(pending[0].time) : 0;
  if (pendingCount > 0) out.push_back({tagId, valueType, pending[0].time});
  const int current_month = MonthOf(current.time);
  if (current.time <= 0 || current_month == pending_month) return;
  // The chain's first sample: the oldest of that month among the samples
  // the hand-outs may take (pending, window, last passed and current).
  QelTime first = current.time;
  auto consider = [&](const CBaseVal& v) {
    if (v.time > 0 && v.time < first && MonthOf(v.time) == current_month) first = v.time;
  };
  for (int k = 0; k < pendingCount && k < kPendingMax; ++k) consider(pending[k]);
  for (int k = 0; k < windowCount && k < kWindowMax; ++k) consider(window[k]);
  consider(lastPassed);
  out.push_back({tagId, valueType, first});
}

bool TagRtRecord::ArchiveTest(CBaseVal& s, HisBatch* batch, QelTime now) {
  if (batch) batch->count = 0;
  if (!IsNumericType(valueType) || archive == 0) return true;  // dropped
  {
    CBaseVal conv = s;
    conv.type = valueType;
    ConvertValue(conv, s);
    s = conv;
  }
  if (s.time > current.time) {
    int status = 0;
    Update(s, status, batch, now);
    return true;
  }
  if (windowCount > 0 && s.time > window[0].time) {
    const int n = windowCount;
    for (int i = 0; i < n; ++i) {
      if (window[i].time == s.time) {
        ConvertValue(window[i], s);
        return true;
      }
    }
    int at = n;
    for (int i = 0; i < n; ++i) {
      if (window[i].time > s.time) {
        at = i;
        break;
      }
    }
    // Keep the first 8 points: with a full window the newest falls off.
    const int keep = n < kWindowMax ? n + 1 : kWindowMax;
    const int move = keep - at - 1;
    if (move > 0) std::memmove(&window[at + 1], &window[at], static_cast<size_t>(move) * sizeof(CBaseVal));
    if (at < kWindowMax) CopyInto(window[at], s);
    windowCount = keep;
    if (windowCount > 2) CompressTest();
    return true;
  }
  if (pendingCount > 0 && s.time >= pending[0].time) {
    HisRecompressor rc;
    rc.Reset(valueType, compMode, compDev, s.time);
    bool fed = false;
    for (int i = 0; i < pendingCount; ++i) {
      if (!fed && pending[i].time > s.time) {
        rc.Feed(s);
        fed = true;
      }
      rc.Feed(pending[i]);
    }
    if (!fed) rc.Feed(s);
    rc.Finish();
    std::memcpy(pending, rc.output, rc.outCount * sizeof(CBaseVal));
    pendingCount = static_cast<int32_t>(rc.outCount);
    if (batch && pendingCount >= kHandOutByWriter) batch->count = DueFlush(*batch, now);
    return true;
  }
  return false;
}
