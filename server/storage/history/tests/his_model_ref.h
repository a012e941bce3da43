// The reference of the history store's model tests: the tags and their
// configurations, what history must hold for each of them, and the value
// generators that keep that reference exact.
//
// The reference is exact where the tags are configured to make it so:
//  - numeric tags without a deadband or compression deviation worth the
//    name, fed values of which no three neighbours lie on a straight line:
//    every accepted value (and every client history sample) is stored;
//  - a DIGITAL tag, whose rule (archive on a change of value or quality,
//    a repeat again after an hour of sample time, a held value after an
//    hour of server time or at shutdown) is restated in the fixture.
// Tags with real compression are checked for the weaker property that
// every stored sample is a value written at its time and that the first
// and the last accepted values are stored.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/qel_types.h"
#include "common/tag_record.h"

namespace his_model {

// ---- the server clock -----------------------------------------------------------
inline std::atomic<QelTime> g_now{0};
inline QelTime ClockTenths() { return g_now.load(); }
inline int64_t ClockSeconds() { return g_now.load() / 10; }
inline int64_t PlentyFree(const char*) { return 1 << 20; }

inline QelTime Utc(int y, int mo, int d) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  return static_cast<QelTime>(timegm(&tm)) * 10;
}

inline const QelTime kBackfillFrom = Utc(2015, 1, 1);  // late samples reach back to here
inline const QelTime kStart = Utc(2015, 2, 14);        // first in-order value
constexpr QelTime kHour = 36000;
// Client history samples the history-save thread takes per pass.
constexpr int kPassItems = 20;

// ---- tags ---------------------------------------------------------------------------
enum class Kind { kExact, kDigital, kCompressed, kVar };

struct TagSpec {
  uint32_t id;
  const char* name;
  uint8_t type;
  Kind kind;
  uint8_t compMode;
  float compDev, excDev;
  int16_t excMin, excMax, compMin, compMax;
};

inline const TagSpec kTags[] = {
    // CompMode 0 takes the server's own settings at the first value.
    {1, "f64.exact", VT_FLOAT64, Kind::kExact, COMP_NONE, 0, 0, 0, 0, 0, 0},
    // No deadband, no time bounds, zero deviation.
    {2, "f32.exact", VT_FLOAT32, Kind::kExact, COMP_ABSOLUTE, 0, 0, 0, 0, 0, 300},
    {3, "i32.exact", VT_INT32, Kind::kExact, COMP_NONE, 0, 0, 0, 0, 0, 0},
    {4, "i64.exact", VT_INT64, Kind::kExact, COMP_ABSOLUTE, 0, 0, 0, 0, 0, 3600},
    {5, "dig", VT_DIGITAL, Kind::kDigital, COMP_NONE, 0, 0, 0, 0, 0, 0},
    {6, "f64.comp", VT_FLOAT64, Kind::kCompressed, COMP_ABSOLUTE, 1.0f, 0.2f, 0, 600, 0, 1800},
    {7, "f32.pct", VT_FLOAT32, Kind::kCompressed, COMP_PERCENT, 2.0f, 0.5f, 1, 300, 0, 900},
    {8, "i32.comp", VT_INT32, Kind::kCompressed, COMP_ABSOLUTE, 3.0f, 1.0f, 5, 120, 0, 600},
    {9, "str", VT_STRING, Kind::kVar, 0, 0, 0, 0, 0, 0, 0},
    {10, "blob", VT_BLOB, Kind::kVar, 0, 0, 0, 0, 0, 0, 0},
};
constexpr int kTagCount = static_cast<int>(sizeof(kTags) / sizeof(kTags[0]));

inline t_qeltag DefOf(const TagSpec& t) {
  t_qeltag d{};
  d.id = t.id;
  d.type = t.type;
  d.compMode = t.compMode;
  d.COMPDEV = t.compDev;
  std::snprintf(d.name, sizeof d.name, "%s", t.name);
  d.archive = 1;
  d.EXCDEV = t.excDev;
  d.EXCMIN = t.excMin;
  d.EXCMAX = t.excMax;
  d.COMPMIN = t.compMin;
  d.COMPMAX = t.compMax;
  return d;
}

// ---- reference ------------------------------------------------------------------------
struct Val {
  double v = 0;
  uint8_t q = 0;
};

struct NumModel {
  const TagSpec* spec = nullptr;
  // Exact and DIGITAL tags: what history must hold. For exact tags this
  // includes the current value, which the final hand-out stores at the latest.
  std::map<QelTime, Val> archived;
  bool hasCur = false;
  QelTime curT = 0;
  Val cur;
  // The DIGITAL rule's state.
  QelTime passedT = 0;
  Val passed;
  bool held = false;
  QelTime heldSince = 0;
  // Compressed tags: every value written at each time, and the first one.
  std::map<QelTime, std::vector<Val>> written;
  QelTime firstT = 0;
};

struct VarRec {
  uint8_t q = 0;
  std::string bytes;
};
struct VarModel {
  const TagSpec* spec = nullptr;
  std::map<QelTime, VarRec> hist;
  bool hasCur = false;
  QelTime curT = 0;
  VarRec cur;
};

// No straight line may pass this close to a point between its neighbours,
// far above every deviation threshold the exact tags use.
constexpr double kLineMargin = 0.01;

inline double LineDev(QelTime ta, double ya, QelTime tb, double yb, QelTime tc, double yc) {
  const double slope = (yc - ya) / static_cast<double>(tc - ta);
  return std::fabs(ya + slope * static_cast<double>(tb - ta) - yb);
}

// Whether history with (t, v) put into `m` (over an existing time with
// `replace`) keeps every straight-line test near it failing, so that no
// re-compression can drop a sample there.
inline bool LinesStayBroken(const std::map<QelTime, Val>& m, QelTime t, double v) {
  std::vector<std::pair<QelTime, double>> pts;
  auto it = m.lower_bound(t);
  auto back = it;
  for (int i = 0; i < 5 && back != m.begin(); ++i) --back;
  for (auto p = back; p != it; ++p) pts.emplace_back(p->first, p->second.v);
  const int at = static_cast<int>(pts.size());
  pts.emplace_back(t, v);
  if (it != m.end() && it->first == t) ++it;
  for (int i = 0; i < 5 && it != m.end(); ++i, ++it) pts.emplace_back(it->first, it->second.v);
  const int n = static_cast<int>(pts.size());
  for (int c = std::max(1, at - 3); c <= std::min(n - 2, at + 3); ++c) {
    if (LineDev(pts[c - 1].first, pts[c - 1].second, pts[c].first, pts[c].second, pts[c + 1].first,
                pts[c + 1].second) <= kLineMargin) {
      return false;
    }
  }
  return true;
}

// A value of the type, exactly representable in it. The ranges are wide, so
// that three values on one line by chance are out of the question.
inline double RandomValueOf(uint8_t type, std::mt19937& rng) {
  auto pick = [&rng](int64_t lo, int64_t hi) {
    return static_cast<double>(std::uniform_int_distribution<int64_t>(lo, hi)(rng));
  };
  switch (type) {
    case VT_DIGITAL: return pick(0, 3);
    case VT_INT32: return pick(-1000000000, 1000000000);
    case VT_FLOAT32: return pick(-(1 << 23), 1 << 23) * 0.25;  // exact in a float
    case VT_INT64: return pick(-(1LL << 50), 1LL << 50);
    default: return pick(0, 4) == 0 ? pick(-1000, 1000) : pick(-1000000000000LL, 1000000000000LL) / 1000.0;
  }
}

}  // namespace his_model
