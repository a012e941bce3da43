// The fixture of the history store's model tests: a volume set with its tag
// index and real-time table over a temporary folder, closed and reopened as
// the server does at a restart; the history-save thread's and the snapshot
// saver's passes; and the read-back of everything against the reference
// (his_model_ref.h): raw history reads, string/blob chains read from the
// pages, and the current values.
#pragma once

#include <stdlib.h>

#include <algorithm>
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
#include "server/storage/realtime/real_tag_tab.h"
#include "server/storage/volume/tag_name_idx.h"
#include "server/storage/history/tests/his_model_ref.h"
#include "server/storage/realtime/value_convert.h"
#include "server/storage/history/his_store.h"
#include "server/storage/history/tests/vol_set_access.h"
#include "testsupport/temp_dir.h"

namespace his_model {

// ---- the fixture -------------------------------------------------------------------------
struct ModelParam {
  const EditionTable* ed;
  uint32_t seed;
};

class HisModelBase : public ::testing::TestWithParam<ModelParam> {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    g_now = kStart;
    qel::seam::SetClock(&ClockSeconds);
    qel::seam::SetDiskFree(&PlentyFree);
    ASSERT_TRUE(tmp_.Ok());
    dir_ = tmp_.Dir();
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
  }

  const EditionTable& Ed() const { return *GetParam().ed; }

  // A fresh index and table over the volume set; the definitions come from
  // the main volume (first time: stored there).
  void Open(bool first) {
    idx_ = std::make_unique<CTagNameIdx>(Ed());
    rt_ = std::make_unique<CRealTagTab>(&ClockTenths, Ed().tag_buckets);
    vs_ = std::make_unique<CVolSet>(Ed());
    hs_ = std::make_unique<CHisStore>(*vs_);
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
    if (!first) rt_->LoadAll(*hs_);
  }
  void Close() {
    if (vs_) vs_->CloseAll();
    hs_.reset();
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

  double RandomValue(uint8_t type) { return RandomValueOf(type, rng_); }

  // ---- the writers of the server threads ----
  void WriteBatch(const HisBatch& b) {
    if (b.count <= 0) return;
    const int stored = rt_->WriteOut(*hs_, b);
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
      EXPECT_EQ(hs_->SaveHisItems(backfill.data(), static_cast<int>(backfill.size())), 0);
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

  // ---- checks ----
  // Every stored and waiting sample of the tag, oldest first.
  std::vector<CBaseVal> ReadAll(uint32_t id) {
    std::vector<CBaseVal> out(60000);
    int n = 0;
    const HisRead rc = hs_->ReadHis(id, kBackfillFrom - 400 * kHour, kQelTimeMax, 0, 0, out.data(),
                                static_cast<int>(out.size()), &n);
    EXPECT_TRUE(rc == HisRead::kOk || rc == HisRead::kNoData) << static_cast<int>(rc);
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
    CVolSet::ReadScope lock(*vs_);
    auto buf = std::make_unique<CHisVarBuf>();
    for (uint32_t month = CVolSet::MonthOf(kBackfillFrom); month <= CVolSet::MonthOf(g_now);
         month = CVolSet::NextMonth(month)) {
      CVolData* vol = VolSetTestAccess::GetDataVol(*vs_, month, false);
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
    ASSERT_TRUE(hs_->LastStoredVarValue(m.spec->id, last));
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
    rt_->SaveAll(*hs_, 60);
    for (auto& [id, m] : nums_) {
      if (m.spec->kind != Kind::kDigital || !m.hasCur) continue;
      if (m.passedT > 0 && m.passedT < m.curT) m.archived[m.curT] = m.cur;
      m.passedT = m.curT;
      m.passed = m.cur;
      m.held = false;
    }
  }

  qel_test::TempDir tmp_{"qel_hismodel"};
  std::string dir_;
  std::mt19937 rng_;
  std::unique_ptr<CTagNameIdx> idx_;
  std::unique_ptr<CRealTagTab> rt_;
  std::unique_ptr<CVolSet> vs_;
  std::unique_ptr<CHisStore> hs_;
  std::map<uint32_t, NumModel> nums_;
  std::map<uint32_t, VarModel> vars_;
  std::vector<HisItem> queue_;
  int queueLimit_ = 7;
};

}  // namespace his_model
