// Expression-filtered history queries: candidate samples evaluated per
// second with 0, 1 and 8 referenced tags, raw and stepped. The filter never
// holds, so every candidate of the range is evaluated and nothing is copied
// out; each referenced tag is as dense as the queried one and lies between
// its samples, so every TV is an interpolation from the tag's cache.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/base_util.h"
#include "common/edition.h"
#include "common/tag_record.h"
#include "server/log/srv_log.h"
#include "server/storage/realtime/real_tag_tab.h"
#include "server/storage/volume/tag_name_idx.h"
#include "server/storage/history/his_store.h"
#include "testsupport/temp_dir.h"

namespace {

constexpr int kSamples = 100000;  // per tag, one per second
constexpr int kRefTags = 8;
constexpr uint32_t kMainId = 1;

int64_t PlentyOfDisk(const char*) { return 100000; }

QelTime Start() {
  int64_t secs = 0;
  CalendarToSeconds(2014, 1, 2, 0, 0, 0, QelZone::kUtc, &secs);
  return secs * 10;
}

// One database for the whole run, removed at exit.
struct BenchDb {
  qel_test::TempDir tmp{"qel_hisexp_bench"};
  std::string dir;
  CSrv_log log;
  CRealTagTab rt;
  CTagNameIdx idx;
  std::unique_ptr<CVolSet> vs;
  std::unique_ptr<CHisStore> hs;
  bool ok = false;

  BenchDb() {
    qel::seam::SetDiskFree(&PlentyOfDisk);
    if (!tmp.Ok()) return;
    dir = tmp.Dir();
    if (!log.AllocBuffer()) return;
    vs = std::make_unique<CVolSet>();
    hs = std::make_unique<CHisStore>(*vs);
    if (!vs->Open(&log, nullptr, &rt, &idx, 64, 8, (dir + "/").c_str())) return;
    const QelTime t0 = Start();
    ok = Fill(kMainId, "main", t0);
    for (int k = 0; ok && k < kRefTags; ++k) {
      ok = Fill(kMainId + 1 + static_cast<uint32_t>(k), ("ref" + std::to_string(k)).c_str(), t0 + 5);
    }
  }
  ~BenchDb() {
    hs.reset();
    vs.reset();
  }

  bool Fill(uint32_t id, const char* name, QelTime from) {
    t_qeltag d{};
    d.id = id;
    d.type = VT_FLOAT64;
    d.archive = 1;
    std::strncpy(d.name, name, sizeof d.name - 1);
    idx.AddDefs(&d, 1);
    std::vector<CBaseVal> s(kSamples);
    for (int i = 0; i < kSamples; ++i) {
      s[i] = CBaseVal{};
      s[i].time = from + 10 * static_cast<QelTime>(i);
      s[i].type = VT_FLOAT64;
      s[i].value.f64 = (i * 37) % 1000;
    }
    size_t at = 0;
    while (at < s.size()) {
      const int consumed = hs->SaveRealValues(id, VT_FLOAT64, s.data() + at, static_cast<int>(s.size() - at)).consumed;
      if (consumed <= 0) return false;
      at += static_cast<size_t>(consumed);
    }
    return true;
  }
};

BenchDb& Db() {
  static BenchDb db;
  return db;
}

std::string Filter(int tags) {
  if (tags == 0) return "val > 1000000";
  std::string s;
  for (int k = 0; k < tags; ++k) s += (k ? " + TV(ref" : "TV(ref") + std::to_string(k) + ")";
  return s + " > 1000000";
}

void Run(benchmark::State& state, QelTime step, QelTime offset) {
  BenchDb& db = Db();
  if (!db.ok) {
    state.SkipWithError("database not built");
    return;
  }
  const std::string expr = Filter(static_cast<int>(state.range(0)));
  const QelTime t0 = Start() + offset;
  const QelTime t1 = Start() + 10 * static_cast<QelTime>(kSamples);
  // Raw: every stored sample; stepped: every grid point between two samples.
  const int64_t candidates = step == 0 ? kSamples : kSamples - 1;
  std::vector<CBaseVal> out(10000);
  int64_t evaluated = 0;
  for (auto _ : state) {
    int count = 0;
    const HisQuery rc = db.hs->QueryHisExp(kMainId, expr.c_str(), t0, t1, step, out.data(), 10000,
                                           &count);
    if (rc != HisQuery::kNoData) {
      state.SkipWithError("unexpected result");
      return;
    }
    evaluated += candidates;
  }
  state.SetItemsProcessed(evaluated);
}

// Stored samples filtered one by one.
void BM_QueryRawHisExp(benchmark::State& state) { Run(state, 0, 0); }
// A one-second grid 0.3 s behind the samples: every point is interpolated.
void BM_QueryStepHisExp(benchmark::State& state) { Run(state, 10, 3); }

}  // namespace

BENCHMARK(BM_QueryRawHisExp)->ArgName("tags")->Arg(0)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryStepHisExp)->ArgName("tags")->Arg(0)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
