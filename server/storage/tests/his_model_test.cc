// End-to-end model of the history store. Random writes go through the real
// path: current values through CRealTagTab::SetValue (the archive decision)
// with every handed-out batch written through the volume set, client history
// samples through CRealTagTab::ArchiveTest and, when older than anything the
// table holds, CVolSet::SaveHisItems (as the history-save thread does), and
// string/blob records through the append and insert operations. An
// in-memory reference says what history must hold; everything is read back
// through CVolSet::ReadHis (raw) and compared sample by sample, live, after
// the final hand-out, and after closing and reopening the volume set, when
// the current values are restored from the newest stored samples.
//
// The reference is exact where the tags are configured to make it so:
//  - numeric tags without a deadband or compression deviation worth the
//    name, fed values of which no three neighbours lie on a straight line:
//    every accepted value (and every client history sample) is stored;
//  - a DIGITAL tag, whose rule (archive on a change of value or quality,
//    a repeat again after an hour of sample time, a held value after an
//    hour of server time or at shutdown) is restated here.
// Tags with real compression are checked for the weaker property that
// every stored sample is a value written at its time and that the first
// and the last accepted values are stored.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base_util.h"
#include "server/storage/real_tag_tab.h"
#include "server/storage/tag_name_idx.h"
#include "server/storage/value_convert.h"
#include "server/storage/vol_set.h"

namespace {

// ---- the server clock -----------------------------------------------------------
std::atomic<QelTime> g_now{0};
QelTime ClockTenths() { return g_now.load(); }
int64_t ClockSeconds() { return g_now.load() / 10; }
int64_t PlentyFree(const char*) { return 1 << 20; }

QelTime Utc(int y, int mo, int d) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  return static_cast<QelTime>(timegm(&tm)) * 10;
}

const QelTime kBackfillFrom = Utc(2015, 1, 1);  // late samples reach back to here
const QelTime kStart = Utc(2015, 2, 14);        // first in-order value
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

const TagSpec kTags[] = {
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

t_qeltag DefOf(const TagSpec& t) {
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

double LineDev(QelTime ta, double ya, QelTime tb, double yb, QelTime tc, double yc) {
  const double slope = (yc - ya) / static_cast<double>(tc - ta);
  return std::fabs(ya + slope * static_cast<double>(tb - ta) - yb);
}

// Whether history with (t, v) put into `m` (over an existing time with
// `replace`) keeps every straight-line test near it failing, so that no
// re-compression can drop a sample there.
bool LinesStayBroken(const std::map<QelTime, Val>& m, QelTime t, double v) {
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

// ---- the fixture -------------------------------------------------------------------------
struct ModelParam {
  const EditionTable* ed;
  uint32_t seed;
};

class HisModelTest : public ::testing::TestWithParam<ModelParam> {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    g_now = kStart;
    qel::seam::SetClock(&ClockSeconds);
    qel::seam::SetDiskFree(&PlentyFree);
    char tmpl[] = "/tmp/qel_hismodel_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    rng_.seed(GetParam().seed);
    for (const TagSpec& t : kTags) {
      if (t.kind == Kind::kVar) {
        vars_[t.id].spec = &t;
      } else {
        nums_[t.id].spec = &t;
      }
    }
    Open(true);
  }
  void TearDown() override {
    Close();
    qel::seam::SetDiskFree(nullptr);
    qel::seam::SetClock(nullptr);
    std::filesystem::remove_all(dir_);
  }

  const EditionTable& Ed() const { return *GetParam().ed; }

  // A fresh index and table over the volume set; the definitions come from
  // the main volume (first time: stored there).
  void Open(bool first) {
    idx_ = std::make_unique<CTagNameIdx>(Ed());
    rt_ = std::make_unique<CRealTagTab>(&ClockTenths, Ed().tag_buckets);
    vs_ = std::make_unique<CVolSet>(Ed());
    // Crash ordering is not the subject here; syncing every new page would
    // only slow the run.
    vs_->SetOrderedSync(false);
    ASSERT_TRUE(vs_->Open(nullptr, nullptr, rt_.get(), idx_.get(), 4, 1, dir_.c_str()));
    if (first) {
      for (const TagSpec& t : kTags) ASSERT_TRUE(vs_->SaveTagDef(DefOf(t)));
    }
    ASSERT_TRUE(vs_->LoadTagDefs(*idx_));
    ASSERT_EQ(idx_->DefCount(), static_cast<uint32_t>(kTagCount));
    idx_->FillRealTab(*rt_);
    ASSERT_EQ(rt_->NumericCount() + rt_->VarCount(), static_cast<uint32_t>(kTagCount));
    if (!first) rt_->LoadAll(*vs_);
  }
  void Close() {
    if (vs_) vs_->CloseAll();
    vs_.reset();
    rt_.reset();
    idx_.reset();
  }
  void Reopen() {
    EXPECT_EQ(rt_->LostSamples(), 0u);
    Close();
    Open(false);
    // The table starts over: nothing passed, nothing held.
    for (auto& [id, m] : nums_) {
      m.passedT = 0;
      m.held = false;
    }
  }

  int Rand(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(int percent) { return Rand(0, 99) < percent; }
  uint8_t RandQuality() {
    const int r = Rand(0, 99);
    return r < 85 ? 0 : (r < 95 ? 192 : 1);
  }

  double RandomValue(uint8_t type) {
    switch (type) {
      case VT_DIGITAL: return Rand(0, 3);
      case VT_INT32: return Rand(-100000, 100000);
      case VT_FLOAT32: return Rand(-40000, 40000) * 0.25;  // exact in a float
      case VT_INT64: return static_cast<double>(Rand(-1 << 30, 1 << 30)) * 1024.0 + Rand(0, 1023);
      default: return Chance(20) ? Rand(-1000, 1000) : Rand(-1000000, 1000000) / 1000.0;
    }
  }

  // The sample as a client may send it: sometimes in another numeric type
  // that holds the same value exactly.
  CBaseVal MakeSample(uint8_t tag_type, QelTime t, double v, uint8_t q) {
    CBaseVal s{};
    s.time = t;
    s.quality = q;
    const bool other = Chance(30);
    switch (tag_type) {
      case VT_DIGITAL:
      case VT_INT32:
        if (other) {
          s.type = VT_FLOAT64;
          s.value.f64 = v;
        } else {
          s.type = tag_type;
          s.value.i32 = static_cast<int32_t>(v);
        }
        break;
      case VT_FLOAT32:
        if (other) {
          s.type = VT_FLOAT64;
          s.value.f64 = v;
        } else {
          s.type = VT_FLOAT32;
          s.value.f32 = static_cast<float>(v);
        }
        break;
      case VT_INT64:
        if (other) {
          s.type = VT_FLOAT64;
          s.value.f64 = v;
        } else {
          s.type = VT_INT64;
          s.value.i64 = static_cast<int64_t>(v);
        }
        break;
      default:
        if (other && v == std::floor(v)) {
          s.type = VT_INT32;
          s.value.i32 = static_cast<int32_t>(v);
        } else {
          s.type = VT_FLOAT64;
          s.value.f64 = v;
        }
        break;
    }
    return s;
  }

  // A value for an exact tag at t that keeps every line around it broken
  // (and, for an in-order value, clears the deadband); NaN when none found.
  double ExactValue(const NumModel& m, QelTime t, bool in_order) {
    for (int tries = 0; tries < 200; ++tries) {
      const double v = RandomValue(m.spec->type);
      if (in_order && m.hasCur && std::fabs(v - m.cur.v) <= kLineMargin) continue;
      if (LinesStayBroken(m.archived, t, v)) return v;
    }
    return std::nan("");
  }

  // A time strictly between two neighbouring times of `m` after `from` and
  // before `until`; 0 when there is no gap.
  template <class Map>
  QelTime FreeTimeBetween(const Map& m, QelTime from, QelTime until) {
    for (int tries = 0; tries < 50; ++tries) {
      const QelTime t = from + static_cast<QelTime>(std::uniform_int_distribution<int64_t>(
                                   1, std::max<int64_t>(1, until - from - 1))(rng_));
      if (t > from && t < until && m.find(t) == m.end()) return t;
    }
    return 0;
  }

  // ---- the write paths ----
  void WriteBatch(const HisBatch& b) {
    if (b.count <= 0) return;
    const int stored = rt_->WriteOut(*vs_, b);
    EXPECT_EQ(stored, b.count) << "tag " << b.tagId;
  }

  // The history-save thread's pass over the queued client samples.
  void HisSavePass() {
    std::vector<HisItem> backfill;
    for (HisItem it : queue_) {
      HisBatch b;
      if (rt_->ArchiveTest(it.tagId, it.val, &b)) {
        WriteBatch(b);
      } else {
        backfill.push_back(it);
      }
    }
    queue_.clear();
    if (!backfill.empty()) {
      EXPECT_EQ(vs_->SaveHisItems(backfill.data(), static_cast<int>(backfill.size())), 0);
    }
  }
  void QueueHis(uint32_t id, const CBaseVal& s) {
    HisItem it{};
    it.val = s;
    it.tagId = id;
    queue_.push_back(it);
    if (static_cast<int>(queue_.size()) >= queueLimit_) {
      HisSavePass();
      queueLimit_ = Rand(1, kPassItems);
    }
  }

  // One pass of the snapshot-save thread over the whole table at the
  // current clock.
  void DrainPass() {
    HisSavePass();
    RtCursor c{};
    HisBatch b;
    while (rt_->CollectChanged(c, b) > 0) WriteBatch(b);
    for (auto& [id, m] : nums_) {
      if (m.spec->kind != Kind::kDigital) continue;
      if (m.held && g_now - m.heldSince > 35999 && m.passedT > 0 && m.passedT < m.curT) {
        m.archived[m.curT] = m.cur;
        m.passedT = m.curT;
        m.passed = m.cur;
        m.held = false;
      }
    }
  }
  // Server time moves on past every hand-out age, COMPMAX and the DIGITAL
  // hour: everything decided for history reaches the pages and every exact
  // tag's current value is stored.
  void FlushAll() {
    g_now += 37000;
    for (int pass = 0; pass < 4; ++pass) DrainPass();
  }

  // The DIGITAL rule, restated.
  void DigitalAccept(NumModel& m, QelTime t, Val v) {
    if (m.passedT > 0 && t - m.passedT <= 35999 && v.q == m.passed.q && v.v == m.passed.v) {
      m.held = true;
      m.heldSince = g_now;
    } else {
      if (m.held && m.passedT > 0 && m.passedT < m.curT) m.archived[m.curT] = m.cur;
      m.archived[t] = v;
      m.passedT = t;
      m.passed = v;
      m.held = false;
    }
  }

  // A value accepted as the tag's new current value.
  void Accept(NumModel& m, QelTime t, Val v) {
    switch (m.spec->kind) {
      case Kind::kDigital: DigitalAccept(m, t, v); break;
      case Kind::kExact: m.archived[t] = v; break;
      default:
        m.written[t].push_back(v);
        if (m.firstT == 0) m.firstT = t;
        break;
    }
    m.hasCur = true;
    m.curT = t;
    m.cur = v;
  }

  double NextValue(NumModel& m, QelTime t) {
    const uint8_t type = m.spec->type;
    switch (m.spec->kind) {
      case Kind::kDigital:
        return (m.hasCur && Chance(60)) ? m.cur.v : RandomValue(type);
      case Kind::kExact: return ExactValue(m, t, true);
      default: break;
    }
    // Compressed tags: a noisy walk, a slow ramp with noise, integer steps.
    const double base = m.hasCur ? m.cur.v : 100.0;
    if (type == VT_FLOAT32) return std::max(1.0, base + Rand(-8, 12) * 0.25);
    if (type == VT_INT32) return base + Rand(-6, 6);
    return base + Rand(-3000, 3000) / 1000.0;
  }

  // A current value (or, sometimes, one that is not newer: refused).
  void WriteCurrent(NumModel& m) {
    const uint32_t id = m.spec->id;
    HisBatch b;
    if (m.hasCur && Chance(5)) {
      const QelTime t = m.curT - Rand(0, 50);
      const CBaseVal s = MakeSample(m.spec->type, t, RandomValue(m.spec->type), 0);
      EXPECT_EQ(rt_->SetValue(id, s, b, g_now), kRtBadTime);
      EXPECT_EQ(b.count, 0);
      return;
    }
    QelTime t = g_now - Rand(0, 30);
    if (m.hasCur && t <= m.curT) t = m.curT + 1;
    const double v = NextValue(m, t);
    if (std::isnan(v)) return;
    const Val val{v, RandQuality()};
    const CBaseVal s = MakeSample(m.spec->type, t, v, val.q);
    ASSERT_EQ(rt_->SetValue(id, s, b, g_now), kRtOk) << id;
    Accept(m, t, val);
    WriteBatch(b);
  }

  // A client history sample newer than the current value: it is taken as
  // the new current value.
  void WriteNewerHistory(NumModel& m) {
    QelTime t = g_now - Rand(0, 30);
    if (m.hasCur && t <= m.curT) t = m.curT + 1;
    const double v = NextValue(m, t);
    if (std::isnan(v)) return;
    const Val val{v, RandQuality()};
    HisSavePass();  // queued older samples go first, as in the ring
    QueueHis(m.spec->id, MakeSample(m.spec->type, t, v, val.q));
    HisSavePass();
    Accept(m, t, val);
  }

  // A late client history sample between stored or waiting ones.
  void WriteLateHistory(NumModel& m) {
    if (!m.hasCur || m.spec->kind == Kind::kDigital) return;
    if (m.spec->kind == Kind::kExact) {
      // Somewhere among the newest samples: in the window, among the
      // waiting samples or in the pages.
      auto it = m.archived.end();
      const int back = Rand(1, 40);
      for (int i = 0; i < back && it != m.archived.begin(); ++i) --it;
      const QelTime t = FreeTimeBetween(m.archived, it->first, m.curT);
      if (t == 0) return;
      const double v = ExactValue(m, t, false);
      if (std::isnan(v)) return;
      const Val val{v, RandQuality()};
      m.archived[t] = val;
      QueueHis(m.spec->id, MakeSample(m.spec->type, t, v, val.q));
      return;
    }
    const QelTime t = FreeTimeBetween(m.written, std::max(m.firstT, m.curT - 20 * kHour), m.curT);
    if (t == 0) return;
    const Val val{NextValue(m, t), RandQuality()};
    m.written[t].push_back(val);
    QueueHis(m.spec->id, MakeSample(m.spec->type, t, val.v, val.q));
  }

  // After FlushAll nothing waits in memory: a sample older than the current
  // value goes to its place in the pages, replacing a stored one of the same
  // time.
  void WriteBackfill(NumModel& m) {
    if (!m.hasCur) return;
    const bool exact = m.spec->kind != Kind::kCompressed;
    QelTime t = 0;
    if (Chance(30)) {
      // Over a stored time (never the current value's own).
      if (exact && m.archived.size() > 2) {
        auto it = m.archived.begin();
        std::advance(it, Rand(0, static_cast<int>(m.archived.size()) - 2));
        t = it->first;
      } else if (!exact && m.written.size() > 2) {
        auto it = m.written.begin();
        std::advance(it, Rand(1, static_cast<int>(m.written.size()) - 2));
        t = it->first;
      }
    } else if (exact) {
      t = FreeTimeBetween(m.archived, Chance(30) ? kBackfillFrom : m.curT - 200 * kHour, m.curT);
    } else {
      t = FreeTimeBetween(m.written, m.firstT, m.curT);
    }
    if (t == 0 || t >= m.curT) return;
    Val val{0, RandQuality()};
    if (exact) {
      bool found = false;
      for (int tries = 0; tries < 50 && !found; ++tries) {
        val.v = RandomValue(m.spec->type);
        found = LinesStayBroken(m.archived, t, val.v);
      }
      if (!found) return;
      m.archived[t] = val;
    } else {
      val.v = NextValue(m, t);
      m.written[t].push_back(val);
    }
    HisBatch b;
    CBaseVal s = MakeSample(m.spec->type, t, val.v, val.q);
    // Nothing in memory is that old, so the sample goes to the pages.
    if (exact) {
      EXPECT_FALSE(rt_->ArchiveTest(m.spec->id, s, &b)) << m.spec->name << " t=" << t;
    } else if (rt_->ArchiveTest(m.spec->id, s, &b)) {
      WriteBatch(b);
      return;
    }
    HisItem it{};
    it.val = s;
    it.tagId = m.spec->id;
    EXPECT_EQ(vs_->SaveHisItems(&it, 1), 0);
  }

  // ---- strings and blobs ----
  CVarVal MakeVar(uint8_t type, QelTime t, const VarRec& r) {
    CVarVal v{};
    v.time = t;
    v.type = type;
    v.quality = r.q;
    v.length = static_cast<uint16_t>(r.bytes.size());
    std::memcpy(v.data, r.bytes.data(), r.bytes.size());
    return v;
  }
  VarRec RandomVar(uint8_t type) {
    VarRec r;
    r.q = RandQuality();
    const int n = Chance(10) ? Rand(0, type == VT_STRING ? 999 : 1000) : Rand(0, 120);
    r.bytes.resize(static_cast<size_t>(n));
    for (char& c : r.bytes) c = static_cast<char>(type == VT_STRING ? Rand('a', 'z') : Rand(0, 255));
    return r;
  }
  void WriteVar(VarModel& m, bool late_only) {
    const uint8_t type = m.spec->type;
    const uint32_t id = m.spec->id;
    if (!late_only && (!m.hasCur || Chance(85))) {
      QelTime t = g_now - Rand(0, 30);
      if (m.hasCur && t <= m.curT) t = m.curT + 1;
      const VarRec r = RandomVar(type);
      const CVarVal v = MakeVar(type, t, r);
      ASSERT_EQ(rt_->SetVar(id, v), kRtOk);
      EXPECT_EQ(vs_->AppendVarSample(id, type, v), 1);
      m.hist[t] = r;
      m.hasCur = true;
      m.curT = t;
      m.cur = r;
      return;
    }
    if (!m.hasCur) return;
    QelTime t = 0;
    VarRec r = RandomVar(type);
    if (Chance(30) && !m.hist.empty()) {
      auto it = m.hist.begin();
      std::advance(it, Rand(0, static_cast<int>(m.hist.size()) - 1));
      t = it->first;
      if (Chance(30)) r = it->second;  // the same record again: nothing written
    } else {
      t = FreeTimeBetween(m.hist, Chance(30) ? kBackfillFrom : m.curT - 100 * kHour, m.curT);
    }
    if (t == 0) return;
    EXPECT_EQ(vs_->InsertVarSample(id, type, MakeVar(type, t, r)), 0);
    m.hist[t] = r;
  }

  // Every tag once a second for a while (server time follows), so pending
  // lists reach the writer's and the saver's hand-out counts.
  void BurstAll(int seconds) {
    HisSavePass();
    for (int k = 0; k < seconds; ++k) {
      for (const TagSpec& t : kTags) {
        g_now += 1;
        if (t.kind == Kind::kVar) {
          if (Chance(50)) WriteVar(vars_[t.id], false);
        } else {
          WriteCurrent(nums_[t.id]);
        }
        if (HasFatalFailure()) return;
      }
      g_now += 10 - kTagCount;
      if (Chance(2)) DrainPass();
    }
  }
  // A client writes a block of history ahead of the tag's current value:
  // it reaches the table through the history-save path only.
  void BurstHistory(NumModel& m, int n) {
    HisSavePass();
    // The server clock stands still while the block is queued and taken,
    // so every decision sees the time the reference assumes.
    for (int i = 0; i < n; ++i) {
      const QelTime t = m.hasCur ? std::max<QelTime>(g_now, m.curT + 10) : g_now.load();
      const double v = NextValue(m, t);
      if (std::isnan(v)) continue;
      const Val val{v, RandQuality()};
      Accept(m, t, val);
      QueueHis(m.spec->id, MakeSample(m.spec->type, t, v, val.q));
      if (HasFatalFailure()) return;
    }
    HisSavePass();
    g_now = std::max(g_now.load(), m.curT);
  }

  // ---- rounds ----
  void PhaseLive(int events) {
    for (int e = 0; e < events; ++e) {
      const QelTime before = g_now;
      g_now += Chance(1) ? Rand(3600, 10800) * 10 : Rand(20, 2400);
      if (CVolSet::MonthOf(g_now + 6000) != CVolSet::MonthOf(before)) {
        // Straddle the month boundary with waiting samples of every tag.
        g_now = std::max(before, CVolSet::MonthBegin(CVolSet::MonthOf(g_now + 6000)) - 2000);
        BurstAll(400);
        if (HasFatalFailure()) return;
      }
      const int burst = Rand(0, 999);
      if (burst < 2) {
        BurstAll(Rand(100, 300));
      } else if (burst < 4) {
        const TagSpec& t = kTags[Rand(0, kTagCount - 3)];
        BurstHistory(nums_[t.id], Rand(100, 400));
      }
      if (HasFatalFailure()) return;
      const TagSpec& t = kTags[Rand(0, kTagCount - 1)];
      if (t.kind == Kind::kVar) {
        WriteVar(vars_[t.id], false);
      } else {
        NumModel& m = nums_[t.id];
        const int r = Rand(0, 99);
        if (r < 80 || !m.hasCur) {
          WriteCurrent(m);
        } else if (r < 92) {
          WriteLateHistory(m);
        } else {
          WriteNewerHistory(m);
        }
      }
      if (HasFatalFailure()) return;
      if (Chance(1)) DrainPass();
    }
    HisSavePass();
  }
  void PhaseBackfill(int per_tag) {
    for (int i = 0; i < per_tag; ++i) {
      for (auto& [id, m] : nums_) WriteBackfill(m);
      for (auto& [id, m] : vars_) {
        if (Chance(40)) WriteVar(m, true);
      }
    }
  }

  // ---- checks ----
  // Every stored and waiting sample of the tag, oldest first.
  std::vector<CBaseVal> ReadAll(uint32_t id) {
    std::vector<CBaseVal> out(60000);
    int n = 0;
    const int rc = vs_->ReadHis(id, kBackfillFrom - 400 * kHour, kQelTimeMax, 0, 0, out.data(),
                                static_cast<int>(out.size()), &n);
    EXPECT_TRUE(rc == 0 || rc == RC_NO_DATA) << rc;
    out.resize(static_cast<size_t>(n));
    return out;
  }

  static std::string Show(QelTime t, const Val& v) {
    std::ostringstream os;
    os.precision(17);
    os << "(t=" << t << " v=" << v.v << " q=" << int(v.q) << ")";
    return os.str();
  }

  // `live`: the table still holds values, so the current value may be
  // missing from the read or present though not yet decided for history.
  void CheckNumeric(const NumModel& m, bool live) {
    SCOPED_TRACE(m.spec->name);
    const std::vector<CBaseVal> got = ReadAll(m.spec->id);
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].type, m.spec->type) << i;
      if (i > 0) {
        ASSERT_GT(got[i].time, got[i - 1].time) << i;
      }
    }
    if (m.spec->kind == Kind::kCompressed) {
      for (const CBaseVal& s : got) {
        const Val v{ValueAsDouble(s), s.quality};
        auto it = m.written.find(s.time);
        ASSERT_TRUE(it != m.written.end()) << "never written: " << Show(s.time, v);
        const bool match = std::any_of(it->second.begin(), it->second.end(),
                                       [&](const Val& w) { return w.v == v.v && w.q == v.q; });
        ASSERT_TRUE(match) << "value never written at its time: " << Show(s.time, v);
      }
      auto has = [&](QelTime t) {
        return std::any_of(got.begin(), got.end(), [&](const CBaseVal& s) { return s.time == t; });
      };
      if (m.firstT != 0) {
        EXPECT_TRUE(has(m.firstT)) << "first value missing";
      }
      if (!live && m.hasCur) {
        EXPECT_TRUE(has(m.curT)) << "last value missing";
      }
      return;
    }
    std::vector<std::pair<QelTime, Val>> want(m.archived.begin(), m.archived.end());
    std::vector<std::pair<QelTime, Val>> have;
    for (const CBaseVal& s : got) have.emplace_back(s.time, Val{ValueAsDouble(s), s.quality});
    if (live && m.hasCur) {
      // The current value is compared on its own.
      auto drop = [&](std::vector<std::pair<QelTime, Val>>& v) {
        v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& p) { return p.first == m.curT; }),
                v.end());
      };
      for (const auto& p : have) {
        if (p.first == m.curT) {
          EXPECT_TRUE(p.second.v == m.cur.v && p.second.q == m.cur.q) << Show(p.first, p.second);
        }
      }
      drop(want);
      drop(have);
    }
    const size_t n = std::min(want.size(), have.size());
    for (size_t i = 0; i < n; ++i) {
      if (want[i].first != have[i].first || want[i].second.v != have[i].second.v ||
          want[i].second.q != have[i].second.q) {
        FAIL() << "sample " << i << " of " << want.size() << ": want " << Show(want[i].first, want[i].second)
               << " got " << Show(have[i].first, have[i].second);
      }
    }
    ASSERT_EQ(have.size(), want.size()) << "samples read";
  }

  // The record chains of a string/blob tag, month by month, read straight
  // from the pages (the store has no string history read).
  std::vector<CVarVal> ReadVarChains(uint32_t id) {
    std::vector<CVarVal> out;
    std::lock_guard<std::mutex> lock(vs_->VolLock());
    auto buf = std::make_unique<CHisVarBuf>();
    for (uint32_t month = CVolSet::MonthOf(kBackfillFrom); month <= CVolSet::MonthOf(g_now);
         month = CVolSet::NextMonth(month)) {
      CVolData* vol = vs_->GetDataVol(month, false);
      TagDirEntry e;
      if (vol == nullptr || !vol->FindEntry(e, id)) continue;
      uint32_t page = e.firstPage;
      for (uint32_t steps = 0; ChainContinues(*vol, page); ++steps) {
        if (steps > MaxChainSteps(*vol) || vol->ReadPage(page, buf->Page(), true) != 0 ||
            !buf->Check(id) || !buf->Unpack()) {
          ADD_FAILURE() << "string chain of month " << month << " broken at page " << page;
          break;
        }
        for (int i = 0; i < buf->Count(); ++i) out.push_back(buf->Records()[i]);
        page = buf->Header().next;
      }
    }
    return out;
  }

  void CheckVar(const VarModel& m, bool restored) {
    SCOPED_TRACE(m.spec->name);
    const std::vector<CVarVal> got = ReadVarChains(m.spec->id);
    ASSERT_EQ(got.size(), m.hist.size());
    size_t i = 0;
    for (const auto& [t, r] : m.hist) {
      const CVarVal& g = got[i++];
      ASSERT_EQ(g.time, t) << i;
      EXPECT_EQ(g.type, m.spec->type);
      EXPECT_EQ(g.quality, r.q);
      ASSERT_EQ(g.length, r.bytes.size()) << "t=" << t;
      EXPECT_EQ(std::memcmp(g.data, r.bytes.data(), r.bytes.size()), 0) << "t=" << t;
    }
    if (m.hist.empty()) return;
    const auto& [nt, nr] = *m.hist.rbegin();
    CVarVal last{};
    ASSERT_TRUE(vs_->LastStoredVarValue(m.spec->id, last));
    EXPECT_EQ(last.time, nt);
    EXPECT_EQ(last.length, nr.bytes.size());
    // The table's current value: as last written, or after a restart as
    // last stored.
    CVarVal cur{};
    ASSERT_EQ(rt_->GetVar(m.spec->id, cur), kRtOk);
    const VarRec& want = restored ? nr : m.cur;
    EXPECT_EQ(cur.time, restored ? nt : m.curT);
    ASSERT_EQ(cur.length, want.bytes.size());
    EXPECT_EQ(std::memcmp(cur.data, want.bytes.data(), want.bytes.size()), 0);
  }

  void CheckCurrent(const NumModel& m, bool restored) {
    SCOPED_TRACE(m.spec->name);
    CNameBaseVal r{};
    std::memcpy(r.val.value.raw, &m.spec->id, 4);
    rt_->GetValues(&r, 1);
    if (!m.hasCur) {
      EXPECT_EQ(r.val.status, kRtNoData);
      return;
    }
    QelTime t = m.curT;
    Val v = m.cur;
    if (restored && m.spec->kind != Kind::kCompressed) {
      t = m.archived.rbegin()->first;
      v = m.archived.rbegin()->second;
    }
    EXPECT_EQ(r.val.time, t);
    EXPECT_EQ(r.val.type, m.spec->type);
    EXPECT_EQ(ValueAsDouble(r.val), v.v);
    EXPECT_EQ(r.val.quality, v.q);
  }

  void CheckAll(bool live, bool restored) {
    for (const auto& [id, m] : nums_) {
      CheckNumeric(m, live);
      CheckCurrent(m, restored);
    }
    for (const auto& [id, m] : vars_) CheckVar(m, restored);
  }

  // Final hand-out at shutdown, and what the reference expects of it.
  void SaveAll() {
    HisSavePass();
    rt_->SaveAll(*vs_, 60);
    for (auto& [id, m] : nums_) {
      if (m.spec->kind != Kind::kDigital || !m.hasCur) continue;
      if (m.passedT > 0 && m.passedT < m.curT) m.archived[m.curT] = m.cur;
      m.passedT = m.curT;
      m.passed = m.cur;
      m.held = false;
    }
  }

  std::string dir_;
  std::mt19937 rng_;
  std::unique_ptr<CTagNameIdx> idx_;
  std::unique_ptr<CRealTagTab> rt_;
  std::unique_ptr<CVolSet> vs_;
  std::map<uint32_t, NumModel> nums_;
  std::map<uint32_t, VarModel> vars_;
  std::vector<HisItem> queue_;
  int queueLimit_ = 7;
};

TEST_P(HisModelTest, RandomWritesReadBackExactlyAcrossMonthsAndRestarts) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PhaseLive(4000);
    ASSERT_FALSE(HasFatalFailure());
    CheckAll(true, false);
    ASSERT_FALSE(HasFatalFailure());
    FlushAll();
    PhaseBackfill(40);
    ASSERT_FALSE(HasFatalFailure());
    CheckAll(true, false);
    ASSERT_FALSE(HasFatalFailure());
  }
  // The history reaches back into the month before the first value and
  // across the month boundary of the live writes.
  EXPECT_LT(CVolSet::MonthOf(nums_[1].archived.begin()->first), CVolSet::MonthOf(kStart));
  EXPECT_GT(CVolSet::MonthOf(g_now), CVolSet::MonthOf(kStart));

  SaveAll();
  CheckAll(false, false);
  ASSERT_FALSE(HasFatalFailure());
  Reopen();
  ASSERT_FALSE(HasFatalFailure());
  CheckAll(false, true);
  ASSERT_FALSE(HasFatalFailure());

  // Writing goes on after the restart from the restored current values.
  PhaseLive(1500);
  ASSERT_FALSE(HasFatalFailure());
  CheckAll(true, false);
  ASSERT_FALSE(HasFatalFailure());
  SaveAll();
  Reopen();
  ASSERT_FALSE(HasFatalFailure());
  CheckAll(false, true);
  EXPECT_EQ(rt_->LostSamples(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    EditionsAndSeeds, HisModelTest,
    ::testing::Values(ModelParam{&kFullEdition, 1}, ModelParam{&kFullEdition, 20140217},
                      ModelParam{&kSmallEdition, 7}, ModelParam{&kSmallEdition, 99991}),
    [](const auto& info) {
      return std::string(info.param.ed == &kFullEdition ? "Full" : "Small") + "_" +
             std::to_string(info.param.seed);
    });

}  // namespace
