// End-to-end model of the history store with the server's threads at once:
// writers of current values, the snapshot saver and the history-save thread
// with its queue, against the reference (his_model_ref.h), read back after
// the final hand-out and after reopening.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base_util.h"
#include "server/storage/history/tests/his_model_fixture.h"
#include "common/safe_lock.h"

namespace {

using namespace his_model;

using HisModelMtTest = HisModelBase;

// The server's threads at once: writers of current values (each with its
// own tags, writing handed-out batches itself), the snapshot saver and the
// history-save thread with its queue. Batches of one tag then race to the
// disk from two threads; none may be lost or skipped, and late samples must
// land whatever the table holds at the time they are taken.
TEST_P(HisModelMtTest, ConcurrentWritersSaverAndHistoryThreadLoseNothing) {
  g_now = Utc(2015, 2, 28);
  constexpr int kWriters = 4;  // tags 1..4, the exact numeric ones
  constexpr int kOps = 4000;
  QEL::CMutex ring_lock;
  std::vector<HisItem> ring;  // guarded by ring_lock
  std::atomic<int> writers_left{kWriters};
  std::atomic<bool> saver_stop{false};

  std::thread saver([&] {
    RtCursor c{};
    HisBatch b;
    while (!saver_stop) {
      if (rt_->CollectChanged(c, b) > 0) {
        EXPECT_EQ(rt_->WriteOut(*hs_, b), b.count);
      } else {
        SleepMs(1);
      }
    }
  });
  std::thread his([&] {
    for (;;) {
      std::vector<HisItem> pass;
      {
        QEL::CSafeLock lock(&ring_lock);
        const size_t n = std::min<size_t>(ring.size(), kPassItems);
        pass.assign(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(n));
        ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(n));
      }
      if (pass.empty()) {
        if (writers_left == 0) break;
        SleepMs(1);
        continue;
      }
      std::vector<HisItem> backfill;
      for (HisItem& it : pass) {
        HisBatch b;
        if (rt_->ArchiveTest(it.tagId, it.val, &b)) {
          if (b.count > 0) {
            EXPECT_EQ(rt_->WriteOut(*hs_, b), b.count);
          }
        } else {
          backfill.push_back(it);
        }
      }
      if (!backfill.empty()) hs_->SaveHisItems(backfill.data(), static_cast<int>(backfill.size()));
    }
  });

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 rng(GetParam().seed * 31 + static_cast<uint32_t>(w));
      auto rand = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
      NumModel& m = nums_[kTags[w].id];
      const uint8_t type = m.spec->type;
      auto value_at = [&](QelTime t, bool in_order) {
        for (int tries = 0; tries < 200; ++tries) {
          const double v = RandomValueOf(type, rng);
          if (in_order && m.hasCur && std::fabs(v - m.cur.v) <= kLineMargin) continue;
          if (LinesStayBroken(m.archived, t, v)) return v;
        }
        return std::nan("");
      };
      auto sample = [&](QelTime t, double v) {
        CBaseVal s{};
        s.time = t;
        s.type = type;
        if (type == VT_INT32) s.value.i32 = static_cast<int32_t>(v);
        else if (type == VT_FLOAT32) s.value.f32 = static_cast<float>(v);
        else if (type == VT_INT64) s.value.i64 = static_cast<int64_t>(v);
        else s.value.f64 = v;
        return s;
      };
      auto push = [&](const CBaseVal& s) {
        HisItem it{};
        it.val = s;
        it.tagId = m.spec->id;
        QEL::CSafeLock lock(&ring_lock);
        ring.push_back(it);
      };
      for (int op = 0; op < kOps; ++op) {
        const QelTime now = g_now.fetch_add(rand(5, 150));
        const int r = rand(0, 99);
        if (r < 10 && m.hasCur) {
          // Late: between the newest stored or waiting samples.
          auto it = m.archived.end();
          const int back = rand(1, 40);
          for (int i = 0; i < back && it != m.archived.begin(); ++i) --it;
          const QelTime lo = it->first;
          if (m.curT - lo < 2) continue;
          const QelTime t = lo + 1 + static_cast<QelTime>(rng() % static_cast<uint32_t>(m.curT - lo - 1));
          if (m.archived.count(t)) continue;
          const double v = value_at(t, false);
          if (std::isnan(v)) continue;
          m.archived[t] = Val{v, 0};
          push(sample(t, v));
          continue;
        }
        QelTime t = now - rand(0, 30);
        if (m.hasCur && t <= m.curT) t = m.curT + 1;
        const double v = value_at(t, true);
        if (std::isnan(v)) continue;
        const CBaseVal s = sample(t, v);
        if (r < 15) {
          push(s);  // client history ahead of the current value
        } else {
          HisBatch b;
          ASSERT_EQ(rt_->SetValue(m.spec->id, s, b, now), kRtOk);
          if (b.count > 0) {
            EXPECT_EQ(rt_->WriteOut(*hs_, b), b.count);
          }
        }
        m.archived[t] = Val{v, 0};
        m.hasCur = true;
        m.curT = t;
        m.cur = Val{v, 0};
      }
      --writers_left;
    });
  }
  for (std::thread& t : writers) t.join();
  his.join();
  saver_stop = true;
  saver.join();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GT(CVolSet::MonthOf(g_now), CVolSet::MonthOf(Utc(2015, 2, 28)));

  SaveAll();
  CheckAll(false, false);
  ASSERT_FALSE(HasFatalFailure());
  Reopen();
  CheckAll(false, true);
}

INSTANTIATE_TEST_SUITE_P(
    EditionsAndSeeds, HisModelMtTest,
    ::testing::Values(ModelParam{&kFullEdition, 1}, ModelParam{&kFullEdition, 20140217},
                      ModelParam{&kSmallEdition, 7}, ModelParam{&kSmallEdition, 99991}),
    [](const auto& info) {
      return std::string(info.param.ed == &kFullEdition ? "Full" : "Small") + "_" +
             std::to_string(info.param.seed);
    });

}  // namespace
