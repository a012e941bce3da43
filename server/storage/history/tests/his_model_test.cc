// End-to-end model of the history store, one writer at a time. Random
// writes go through the real path: current values through
// CRealTagTab::SetValue (the archive decision) with every handed-out batch
// written through the volume set, client history samples through
// CRealTagTab::ArchiveTest and, when older than anything the table holds,
// CHisStore::SaveHisItems (as the history-save thread does), and string/blob
// records through the append and insert operations: in order, late, with
// duplicate times, in bursts that fill pending lists and straddle a month
// boundary, and back-filled into older months. Everything is read back
// against the reference (his_model_ref.h) live, after the final hand-out,
// and after closing and reopening the volume set, when the current values
// are restored from the newest stored samples.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/storage/history/tests/his_model_fixture.h"

namespace {

using namespace his_model;

class HisModelTest : public HisModelBase {
 protected:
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
    EXPECT_EQ(hs_->SaveHisItems(&it, 1), 0);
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
      EXPECT_EQ(hs_->AppendVarSample(id, type, v), HisWrite::kStored);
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
    EXPECT_EQ(hs_->InsertVarSample(id, type, MakeVar(type, t, r)), HisWrite::kStored);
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
