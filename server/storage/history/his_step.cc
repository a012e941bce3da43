#include "server/storage/history/his_step.h"

#include "server/storage/history/his_stat.h"
#include "server/storage/history/his_walk.h"
#include "server/storage/history/his_store.h"

namespace {

bool Kept(IHisSampleFilter* keep, const CBaseVal& s) { return keep == nullptr || keep->Keep(s); }

}  // namespace

HisRead ReadHisRange(CHisStore& vs, uint32_t tag_id, QelTime t0, QelTime t1, IHisSampleFilter* keep,
                     CBaseVal* out, int capacity, int* count, bool* last_pending) {
  if (count != nullptr) *count = 0;
  if (last_pending != nullptr) *last_pending = false;
  CHisStoreWalk walk(vs, HisWalkRange(tag_id, t0, t1));
  if (!walk) return kHisFail;
  int n = 0;
  // The end time is never included.
  if (keep == nullptr) {
    n = walk.Take(out, capacity, t1);
  } else {
    CBaseVal s;
    while (n < capacity && walk.Next(s) && s.time < t1) {
      if (keep->Keep(s)) out[n++] = s;
    }
  }
  LogHisDamage(vs, tag_id, walk.Walker());
  if (count != nullptr) *count = n;
  if (last_pending != nullptr) *last_pending = n > 0 && walk.Walker().FromPending();
  return n > 0 ? kHisOk : kHisNoData;
}

HisRead ReadHisSteps(CHisStore& vs, uint32_t tag_id, const CHisStepGrid& grid, IHisSampleFilter* keep,
                     CBaseVal* out, int capacity, int* count) {
  if (count != nullptr) *count = 0;
  const QelTime t1 = grid.End();
  // The sample in force at t0 is the left neighbour of the first points.
  CHisStoreWalk walk(vs, HisWalkRange(tag_id, grid.Begin(), t1, true));
  if (!walk) return kHisFail;

  int n = 0;
  // A point that fails the test still advances the grid.
  auto offer = [&](const CBaseVal& v) {
    if (Kept(keep, v)) out[n++] = v;
  };
  QelTime e = grid.First();
  bool have_p = false;
  CBaseVal p{};
  CBaseVal c;
  while (e < t1 && n < capacity && walk.Next(c)) {
    if (c.time < e) {
      p = c;
      have_p = true;
      continue;
    }
    if (!have_p) {
      // Before the tag's first sample nothing is known: the grid resumes
      // after it, and the sample itself counts when it lies on the grid.
      if (grid.On(c.time)) offer(c);
      e = grid.After(c.time);
    } else {
      // The walk hands out strictly ascending times, so c is always later
      // than p here.
      while (e < t1 && e <= c.time && n < capacity) {
        // A grid point on a stored sample is that sample, as a point read
        // at that instant gives it (a DIGITAL switch is in force at its own
        // time); between samples the one interpolation rule applies.
        CBaseVal v;
        if (e == c.time) {
          offer(c);
        } else if (InterpolateAt(e, p, c, v)) {
          offer(v);
        }
        e = grid.After(e);
      }
    }
    p = c;
    have_p = true;
  }
  LogHisDamage(vs, tag_id, walk.Walker());
  if (count != nullptr) *count = n;
  return n > 0 ? kHisOk : kHisNoData;
}
