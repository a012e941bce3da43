// Throughput of the client library's exports against the real qel4ux64
// daemon on loopback, in a temporary folder:
//   - QX_WriteReal values per second: batches of 2000 over 10000 FLOAT64
//     tags, 1 and 4 client threads, request packing on and off, each run in
//     a fresh daemon. Runs of up to 1.49M values (149 rounds) stay below the
//     point where every tag hands its pending samples to its volume at once
//     (150 waiting); longer runs include those hand-outs;
//   - QX_ReadReal calls per second, 2000 names a call;
//   - QX_ReadHis raw samples per second over one tag-month of 1,000,000
//     samples, warm (read once before timing);
// each with the daemon's CPU time (user + system) over the phase, and the
// daemon's peak resident memory at the end.
// Usage: qel4api_bench [values per write run, default 1000000] [write config
// 1..4: run only that write configuration, e.g. under a profiler]
// QEL_BENCH_INI, when set, is added to the write daemons' settings (for
// example "directio=no" to measure without the ordering syncs).
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_daemon.h"
#include "clientlib/include/qel4api.h"
#include "clientlib/qel_client.h"

namespace {

using bench::Clock;
using bench::CpuSeconds;
using bench::OwnCpuSeconds;
using bench::Seconds;
using bench::StatusKb;

constexpr int kTags = 10000;
constexpr int kBatch = 2000;
constexpr QelTime kWriteBase = 17092512000LL;  // 2024-03-01 00:00:00 UTC
constexpr QelTime kHisBase = 17119296000LL;    // 2024-04-01 00:00:00 UTC
constexpr int kHisSamples = 1000000;
constexpr QelTime kHisSpacing = 20;  // 2 s: a million samples fit in April

std::string TagName(int i) {
  char b[16];
  snprintf(b, sizeof(b), "b.%05d", i);
  return b;
}

QX_HANDLE Session(const e2e::DaemonRunner& d, bool pack = true) {
  QX_HANDLE h = bench::AdminSessionOrExit(d);
  static_cast<CQelClient*>(h)->SetPackRequests(pack);
  return h;
}

struct Phase {
  const char* name;
  double wall;
  double daemon_cpu;
  double units;
  const char* unit;
  double client_cpu;
};

// Measures the daemon's and this process's CPU time around a phase.
struct CpuMark {
  explicit CpuMark(int pid) : pid_(pid), daemon_(CpuSeconds(pid)), own_(OwnCpuSeconds()), t_(Clock::now()) {}
  Phase Done(const char* name, double units, const char* unit) const {
    const auto now = Clock::now();
    return {name, Seconds(t_, now), CpuSeconds(pid_) - daemon_, units, unit, OwnCpuSeconds() - own_};
  }
  int pid_;
  double daemon_;
  double own_;
  Clock::time_point t_;
};

void Report(const Phase& p) {
  printf("%-44s %11.0f %-8s/s  wall %6.2f s  daemon cpu %6.2f s (%3.0f%%)  client cpu %5.2f s (%3.0f%%)\n",
         p.name, p.units / p.wall, p.unit, p.wall, p.daemon_cpu, 100.0 * p.daemon_cpu / p.wall, p.client_cpu,
         100.0 * p.client_cpu / p.wall);
  fflush(stdout);
}

// Values written by `threads` clients, each over its own share of the tags;
// every round gives each tag a new value one second later.
Phase WriteRun(const e2e::DaemonRunner& d, const char* name, int threads, bool pack, long values, int& round) {
  std::vector<QX_HANDLE> hs;
  for (int t = 0; t < threads; ++t) hs.push_back(Session(d, pack));
  const int share = kTags / threads;
  const long per_thread = values / threads;
  const int first_round = round;
  const int rounds = static_cast<int>((per_thread + share - 1) / share);
  round += rounds;
  std::atomic<int> failures{0};
  const CpuMark mark(d.Pid());
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      std::vector<CNameBaseVal> batch(kBatch);
      // The names are made once, so the client's own work is the library's.
      std::vector<CNameBaseVal> named(share);
      for (int k = 0; k < share; ++k) {
        memset(&named[k], 0, sizeof(CNameBaseVal));
        memcpy(named[k].name, TagName(t * share + k).c_str(), 8);
      }
      uint32_t seed = 12345u + static_cast<uint32_t>(t);
      long done = 0;
      int in_batch = 0;
      for (int r = 0; r < rounds && done < per_thread; ++r) {
        for (int k = 0; k < share && done < per_thread; ++k, ++done) {
          const int tag = t * share + k;
          CNameBaseVal& v = batch[in_batch++];
          v = named[k];
          v.val.time = kWriteBase + static_cast<QelTime>(first_round + r) * 10;
          seed = seed * 1664525u + 1013904223u;
          // A noisy signal: most values pass the exception test.
          v.val.value.f64 = 100.0 * std::sin(0.01 * (first_round + r) + tag) + (seed >> 16) * 1e-4;
          v.val.type = VT_FLOAT64;
          if (in_batch == kBatch) {
            if (QX_WriteReal(hs[t], batch.data(), kBatch) != RC_OK) ++failures;
            in_batch = 0;
          }
        }
      }
      if (in_batch > 0 && QX_WriteReal(hs[t], batch.data(), in_batch) != RC_OK) ++failures;
    });
  }
  for (auto& th : ts) th.join();
  const Phase p = mark.Done(name, static_cast<double>(per_thread * threads), "values");
  for (QX_HANDLE h : hs) QX_Destory(h);
  if (failures > 0) fprintf(stderr, "%s: %d failed batches\n", name, failures.load());
  return p;
}

// The 10000 FLOAT64 tags of the write runs.
bool DefineTags(QX_HANDLE h, double* per_second) {
  const auto t0 = Clock::now();
  for (int i = 0; i < kTags; ++i) {
    t_qeltag def;
    memset(&def, 0, sizeof(def));
    def.type = VT_FLOAT64;
    def.archive = 1;
    memcpy(def.name, TagName(i).c_str(), 8);
    uint8_t outcome = 0;
    if (QX_TagInport(h, 0xFFFF, &def, &outcome) != RC_OK) {
      fprintf(stderr, "tag %d refused\n", i);
      return false;
    }
  }
  if (per_second != nullptr) *per_second = kTags / Seconds(t0, Clock::now());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long values = argc > 1 ? atol(argv[1]) : 1000000;
  const int only = argc > 2 ? atoi(argv[2]) : 0;
  setenv("TZ", "UTC", 1);
  printf("%u cores; %ld values per write run, %d tags, batches of %d\n", std::thread::hardware_concurrency(), values,
         kTags, kBatch);

  // Each write configuration gets a fresh daemon and fresh tags, so that
  // none inherits the history hand-outs that another one set going.
  struct WriteConfig {
    const char* name;
    int threads;
    bool pack;
  } const kConfigs[] = {
      {"QX_WriteReal 1 thread, packed", 1, true},
      {"QX_WriteReal 1 thread, plain", 1, false},
      {"QX_WriteReal 4 threads, packed", 4, true},
      {"QX_WriteReal 4 threads, plain", 4, false},
  };
  for (const WriteConfig& c : kConfigs) {
    if (only > 0 && &c != &kConfigs[only - 1]) continue;
    e2e::DaemonRunner w;
    std::string out;
    if (!w.Prepare(QEL4UX64_PATH, getenv("QEL_BENCH_INI") ? getenv("QEL_BENCH_INI") : "") || !w.Start(&out)) {
      fprintf(stderr, "daemon: %s\n", out.c_str());
      w.CleanUp();
      return 1;
    }
    QX_HANDLE h = Session(w);
    if (!DefineTags(h, nullptr)) {
      w.CleanUp();
      return 1;
    }
    QX_Destory(h);
    int round = 0;
    Report(WriteRun(w, c.name, c.threads, c.pack, values, round));
    printf("%-44s daemon peak resident %ld kB\n", "", StatusKb(w.Pid(), "VmHWM"));
    // The stop hands every tag's held and pending samples to its chain.
    const auto stop_from = Clock::now();
    if (!w.Stop(&out)) fprintf(stderr, "stop: %s\n", out.c_str());
    printf("%-44s daemon stop with the final hand-out %.2f s\n", "", Seconds(stop_from, Clock::now()));
    w.CleanUp();
  }
  if (only > 0) return 0;

  e2e::DaemonRunner d;
  std::string out;
  if (!d.Prepare(QEL4UX64_PATH) || !d.Start(&out)) {
    fprintf(stderr, "daemon: %s\n", out.c_str());
    d.CleanUp();
    return 1;
  }
  QX_HANDLE admin = Session(d);
  double tag_rate = 0;
  if (!DefineTags(admin, &tag_rate)) {
    d.CleanUp();
    return 1;
  }
  printf("%-44s %11.0f %-8s/s\n", "QX_TagInport (10000 tags)", tag_rate, "tags");
  int round = 0;
  WriteRun(d, "one round of values for the reads", 1, true, kTags, round);

  {
    std::vector<CNameBaseVal> names(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      memset(&names[i], 0, sizeof(CNameBaseVal));
      memcpy(names[i].name, TagName(i * 5).c_str(), 8);
    }
    const int calls = 2000;
    const CpuMark mark(d.Pid());
    for (int c = 0; c < calls; ++c) {
      if (QX_ReadReal(admin, names.data(), kBatch) != RC_OK) {
        fprintf(stderr, "read failed\n");
        break;
      }
    }
    Report(mark.Done("QX_ReadReal 2000 names a call", calls, "calls"));
  }

  {
    // One DIGITAL tag whose every change is archived: a tag-month of samples.
    t_qeltag def;
    memset(&def, 0, sizeof(def));
    def.type = VT_DIGITAL;
    def.archive = 1;
    strcpy(def.name, "b.history");
    uint8_t outcome = 0;
    QX_TagInport(admin, 0xFFFF, &def, &outcome);
    std::vector<CNameBaseVal> batch(kBatch);
    const CpuMark write_mark(d.Pid());
    for (int i = 0; i < kHisSamples; i += kBatch) {
      for (int k = 0; k < kBatch; ++k) {
        CNameBaseVal& v = batch[k];
        memset(&v, 0, sizeof(v));
        strcpy(v.name, "b.history");
        v.val.time = kHisBase + static_cast<QelTime>(i + k) * kHisSpacing;
        v.val.type = VT_DIGITAL;
        v.val.value.i32 = (i + k) % 2;
      }
      if (QX_WriteReal(admin, batch.data(), kBatch) != RC_OK) fprintf(stderr, "history write failed\n");
    }
    Report(write_mark.Done("QX_WriteReal one DIGITAL tag, every change kept", kHisSamples, "values"));

    std::vector<CBaseVal> samples(kHisSamples + 10);
    int count = 0, done = 0;
    const QelTime until = kHisBase + static_cast<QelTime>(kHisSamples) * kHisSpacing;
    QX_ReadHis(admin, "b.history", kHisBase, until, 0, 0, samples.data(), kHisSamples + 10, &count, &done);
    if (count != kHisSamples || done != 1) fprintf(stderr, "history holds %d samples (done %d)\n", count, done);
    const int reads = 5;
    const CpuMark read_mark(d.Pid());
    long total = 0;
    for (int r = 0; r < reads; ++r) {
      QX_ReadHis(admin, "b.history", kHisBase, until, 0, 0, samples.data(), kHisSamples + 10, &count, &done);
      total += count;
    }
    Report(read_mark.Done("QX_ReadHis raw, 1M-sample tag-month, warm", static_cast<double>(total), "samples"));
  }

  printf("read daemon: peak resident %ld kB (VmHWM), now %ld kB (VmRSS)\n", StatusKb(d.Pid(), "VmHWM"),
         StatusKb(d.Pid(), "VmRSS"));
  std::string du = "du -sh '" + d.Dir() + "/work/data' 2>/dev/null";
  if (system(du.c_str()) != 0) fprintf(stderr, "du failed\n");
  QX_Destory(admin);
  if (!d.Stop(&out)) fprintf(stderr, "stop: %s\n", out.c_str());
  d.CleanUp();
  return 0;
}
