// The history store under a plant-like load: 10000 tags (2000 of each
// numeric type) receive one value a second each, a noisy, a ramp or a
// constant signal, through the real path: CRealTagTab::SetValue with its
// archive decision, every handed-out batch written through the volume set at
// once (as the value write command does), and after every simulated second
// one pass of the snapshot saver over the table. At the end the shutdown
// hand-out stores what is still held. Reported per signal:
//   - values per second through SetValue, batch writes and saver passes
//     included, and the share of that time spent writing batches;
//   - archived samples per second (samples stored during the run over the
//     same time);
//   - bytes on disk per archived sample per type: the history pages of the
//     tags' chains (4096 bytes each) over the samples they hold, the same
//     over closed pages only (pages the chain has moved past: the steady
//     state), and the packed bytes (the pages' used length) per sample;
//   - raw history reads of every tag over the whole run, warm (a second
//     pass), in samples and reads per second.
// These runs keep the data volume's ordering syncs off, so they show what
// the engine itself costs; two runs of 1000 tags with the syncs on (the
// server's default) show what the syncs of each new page add: the noisy
// signal, and one value per tag, whose shutdown hand-out starts every tag's
// chain as the first hand-out of a month does.
// Usage: his_store_bench [seconds_noisy seconds_ramp seconds_constant]
//        [--sync]  (--sync: the 10000-tag runs with syncs on; slow).
// Volumes lie in $QEL_BENCH_DIR (default /var/tmp) and are removed after
// each run; one run's database at a time (at most about 200 MB).
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/base_util.h"
#include "server/storage/realtime/real_tag_tab.h"
#include "server/storage/volume/tag_name_idx.h"
#include "server/storage/realtime/value_convert.h"
#include "server/storage/history/his_store.h"
#include "server/storage/history/tests/vol_set_access.h"

namespace {

constexpr uint32_t kTags = 10000;
constexpr uint32_t kSyncTags = 1000;
constexpr int kTypes = 5;  // DIGITAL .. FLOAT64, round robin by tag id

QelTime g_now = 0;
QelTime ClockTenths() { return g_now; }
int64_t ClockSeconds() { return g_now / 10; }

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

enum class Signal { kNoisy, kRamp, kConstant };
const char* SignalName(Signal s) {
  return s == Signal::kNoisy ? "noisy" : (s == Signal::kRamp ? "ramp" : "constant");
}
const char* TypeName(int type) {
  static const char* const kNames[] = {"?", "DIGITAL", "INT32", "FLOAT32", "INT64", "FLOAT64"};
  return type >= 1 && type <= 5 ? kNames[type] : "?";
}

uint8_t TypeOf(uint32_t id) { return static_cast<uint8_t>(VT_DIGITAL + id % kTypes); }

// A typical configuration: absolute deadband and deviation, the usual time
// bounds.
t_qeltag Def(uint32_t id) {
  t_qeltag d{};
  d.id = id;
  d.type = TypeOf(id);
  d.compMode = COMP_ABSOLUTE;
  d.COMPDEV = 0.5f;
  d.EXCDEV = 0.25f;
  d.EXCMIN = 0;
  d.EXCMAX = 600;
  d.COMPMIN = 0;
  d.COMPMAX = 3600;
  d.archive = 1;
  std::snprintf(d.name, sizeof d.name, "bench.%u", id);
  return d;
}

// The signal of tag `id` at second k.
class SignalGen {
 public:
  explicit SignalGen(Signal s) : sig_(s), rng_(12345) {}
  double Value(uint32_t id, int64_t k) {
    const uint8_t type = TypeOf(id);
    switch (sig_) {
      case Signal::kConstant: return type == VT_DIGITAL ? 1 : 42.0;
      case Signal::kRamp: {
        // A sawtooth: 0.5 per second, back to 0 every two minutes (a
        // square wave for DIGITAL).
        const int64_t p = (k + id) % 120;
        return type == VT_DIGITAL ? (p < 60 ? 0 : 1) : 0.5 * static_cast<double>(p);
      }
      default: {
        if (type == VT_DIGITAL) return rng_() & 1;
        // A level around 100 with measurement noise well above the deadband.
        return 100.0 + 2.0 * noise_(rng_);
      }
    }
  }

 private:
  Signal sig_;
  std::mt19937 rng_;
  std::normal_distribution<double> noise_{0.0, 1.0};
};

CBaseVal Sample(uint8_t type, QelTime t, double v) {
  CBaseVal s{};
  s.time = t;
  s.type = type;
  switch (type) {
    case VT_DIGITAL:
    case VT_INT32: s.value.i32 = static_cast<int32_t>(std::lround(v)); break;
    case VT_FLOAT32: s.value.f32 = static_cast<float>(v); break;
    case VT_INT64: s.value.i64 = std::llround(v * 1000.0); break;  // a counter in milli-units
    default: s.value.f64 = v; break;
  }
  return s;
}

struct TypeDisk {
  uint64_t pages = 0;
  uint64_t usedBytes = 0;
  uint64_t samples = 0;
  uint64_t closedPages = 0;    // pages with a next page
  uint64_t closedSamples = 0;
};

struct RunResult {
  uint64_t values = 0;
  uint64_t archived = 0;       // stored during the run
  uint64_t finalStored = 0;    // stored by the shutdown hand-out
  double runSeconds = 0;
  double writeSeconds = 0;     // inside the batch writes
  double finalSeconds = 0;
  TypeDisk disk[kTypes + 1];
  uint32_t volumePages = 0;    // pages the data volume file has
  uint64_t readSamples = 0;
  uint64_t reads = 0;
  double readSeconds = 0;
};

class BenchDb {
 public:
  BenchDb(const std::string& dir, bool sync, uint32_t tags) : dir_(dir), tags_(tags) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    rt_ = std::make_unique<CRealTagTab>(&ClockTenths);
    vs_.SetOrderedSync(sync);
    ok_ = vs_.Open(nullptr, nullptr, rt_.get(), &idx_, 256, 16, dir_.c_str());
    for (uint32_t id = 1; ok_ && id <= tags_; ++id) {
      const t_qeltag d = Def(id);
      idx_.AddDefs(&d, 1);
      ok_ = rt_->AddTag(d);
    }
  }
  ~BenchDb() {
    vs_.CloseAll();
    std::filesystem::remove_all(dir_);
  }
  bool Ok() const { return ok_; }

  RunResult Run(Signal sig, int seconds) {
    RunResult r;
    SignalGen gen(sig);
    HisBatch batch;
    const QelTime t0 = g_now;
    auto write = [&](const HisBatch& b) {
      const auto w0 = Clock::now();
      r.archived += static_cast<uint64_t>(rt_->WriteOut(hs_, b));
      r.writeSeconds += Seconds(Clock::now() - w0);
    };
    const auto start = Clock::now();
    for (int64_t k = 0; k < seconds; ++k) {
      g_now = t0 + k * 10;
      for (uint32_t id = 1; id <= tags_; ++id) {
        const CBaseVal s = Sample(TypeOf(id), g_now, gen.Value(id, k));
        if (rt_->SetValue(id, s, batch, g_now) == kRtOk) ++r.values;
        if (batch.count > 0) write(batch);
      }
      // The snapshot saver's pass over the table.
      RtCursor c{};
      while (rt_->CollectChanged(c, batch) > 0) write(batch);
    }
    r.runSeconds = Seconds(Clock::now() - start);

    const auto f0 = Clock::now();
    r.finalStored = static_cast<uint64_t>(rt_->SaveAll(hs_, 600));
    r.finalSeconds = Seconds(Clock::now() - f0);

    MeasureDisk(CVolSet::MonthOf(t0), r);
    ReadAll(t0, r);  // cold: fills the caches
    r.readSamples = 0;
    r.reads = 0;
    const auto rd0 = Clock::now();
    ReadAll(t0, r);
    r.readSeconds = Seconds(Clock::now() - rd0);
    return r;
  }

 private:
  void MeasureDisk(uint32_t month, RunResult& r) {
    CVolSet::ReadScope lock(vs_);
    CVolData* vol = VolSetTestAccess::GetDataVol(vs_, month, false);
    if (vol == nullptr) return;
    r.volumePages = vol->GetAllocPageCount();
    auto buf = std::make_unique<CHisPageBuf>();
    for (uint32_t id = 1; id <= tags_; ++id) {
      TagDirEntry e;
      if (!vol->FindEntry(e, id)) continue;
      TypeDisk& d = r.disk[TypeOf(id)];
      uint32_t page = e.firstPage;
      for (uint32_t steps = 0; ChainContinues(*vol, page) && steps < 100000; ++steps) {
        if (vol->ReadPage(page, buf->Page(), true) != 0) break;
        const HisPageHeader h = buf->Header();
        ++d.pages;
        d.usedBytes += static_cast<uint64_t>(h.used);
        d.samples += static_cast<uint64_t>(h.count);
        if (ChainContinues(*vol, h.next)) {
          ++d.closedPages;
          d.closedSamples += static_cast<uint64_t>(h.count);
        }
        page = h.next;
      }
    }
  }

  void ReadAll(QelTime t0, RunResult& r) {
    std::vector<CBaseVal> out(20000);
    for (uint32_t id = 1; id <= tags_; ++id) {
      int n = 0;
      hs_.ReadHis(id, t0, g_now + 10, 0, 0, out.data(), static_cast<int>(out.size()), &n);
      r.readSamples += static_cast<uint64_t>(n);
      ++r.reads;
    }
  }

  std::string dir_;
  uint32_t tags_;
  CTagNameIdx idx_;
  std::unique_ptr<CRealTagTab> rt_;
  CVolSet vs_;
  CHisStore hs_{vs_};
  bool ok_ = false;
};

void Report(Signal sig, uint32_t tags, int seconds, bool sync, const RunResult& r) {
  std::printf("\n## %s signal: %u tags x %d s at 1 Hz, ordered syncs %s\n", SignalName(sig), tags,
              seconds, sync ? "on" : "off");
  std::printf("values through SetValue   %10llu  %10.0f values/s (batch writes %.0f%% of the time)\n",
              static_cast<unsigned long long>(r.values), r.values / r.runSeconds,
              100.0 * r.writeSeconds / r.runSeconds);
  std::printf("archived samples stored   %10llu  %10.0f samples/s (%.1f%% of the values)\n",
              static_cast<unsigned long long>(r.archived), r.archived / r.runSeconds,
              100.0 * static_cast<double>(r.archived) / static_cast<double>(r.values));
  std::printf("shutdown hand-out         %10llu  samples in %.2f s (%.2f ms per tag)\n",
              static_cast<unsigned long long>(r.finalStored), r.finalSeconds,
              1000.0 * r.finalSeconds / tags);
  std::printf("raw read, warm            %10llu  %10.0f samples/s, %.0f reads/s\n",
              static_cast<unsigned long long>(r.readSamples), r.readSamples / r.readSeconds,
              r.reads / r.readSeconds);
  std::printf("data volume file          %10u  pages (%.0f MB)\n", r.volumePages,
              r.volumePages * 4096.0 / 1048576.0);
  std::printf("| type | samples | pages | bytes/sample, all pages | bytes/sample, closed pages | packed bytes/sample |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (int t = 1; t <= kTypes; ++t) {
    const TypeDisk& d = r.disk[t];
    if (d.samples == 0) continue;
    char closed[32] = "-";
    if (d.closedSamples > 0) {
      std::snprintf(closed, sizeof closed, "%.1f", d.closedPages * 4096.0 / static_cast<double>(d.closedSamples));
    }
    std::printf("| %s | %llu | %llu | %.1f | %s | %.1f |\n", TypeName(t),
                static_cast<unsigned long long>(d.samples), static_cast<unsigned long long>(d.pages),
                d.pages * 4096.0 / static_cast<double>(d.samples), closed,
                static_cast<double>(d.usedBytes) / static_cast<double>(d.samples));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int secs[3] = {600, 1800, 1800};
  bool sync = false;
  int n = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sync") == 0) {
      sync = true;
    } else if (n < 3) {
      secs[n++] = std::max(1, std::atoi(argv[i]));
    }
  }
  setenv("TZ", "UTC", 1);
  tzset();
  const char* base = getenv("QEL_BENCH_DIR");
  const std::string dir = std::string(base != nullptr ? base : "/var/tmp") + "/qel_hisstore_bench_" +
                          std::to_string(getpid()) + "/";
  // A fixed day well inside one month, and the server clock with it.
  const QelTime start = static_cast<QelTime>(1431648000) * 10;  // 2015-05-15 00:00 UTC
  qel::seam::SetClock(&ClockSeconds);
  qel::seam::SetDiskFree([](const char*) -> int64_t { return 1 << 20; });
  struct RunSpec {
    Signal sig;
    uint32_t tags;
    int seconds;
    bool sync;
  };
  // The last run writes one value per tag: its shutdown hand-out starts
  // every tag's chain in the month, the cost of a month's first hour.
  const RunSpec runs[] = {{Signal::kNoisy, kTags, secs[0], sync},
                          {Signal::kRamp, kTags, secs[1], sync},
                          {Signal::kConstant, kTags, secs[2], sync},
                          {Signal::kNoisy, kSyncTags, secs[0], true},
                          {Signal::kConstant, kSyncTags, 1, true}};
  for (const RunSpec& rs : runs) {
    if (rs.tags == kSyncTags && sync) break;  // already seen with syncs on
    g_now = start;
    BenchDb db(dir, rs.sync, rs.tags);
    if (!db.Ok()) {
      std::fprintf(stderr, "cannot open the database in %s\n", dir.c_str());
      return 1;
    }
    const RunResult r = db.Run(rs.sig, rs.seconds);
    Report(rs.sig, rs.tags, rs.seconds, rs.sync, r);
    std::fflush(stdout);
  }
  qel::seam::SetDiskFree(nullptr);
  qel::seam::SetClock(nullptr);
  return 0;
}
