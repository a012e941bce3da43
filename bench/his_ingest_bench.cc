// History ingest through the client library into the real qel4ux64 daemon,
// default settings but for the ordering syncs, each run in a fresh daemon in
// a temporary folder:
//   - QX_WriteReal values per second from 1 and 4 clients, noisy FLOAT64
//     values, compression deviation 0 (every value kept), batches of 2000,
//     on two datasets: 200 tags x 5000 steps and 10,000 tags x 200 steps;
//     with the ordering syncs on (default) and off (directio = no);
//   - data syncs per 1000 values, from the daemon's "History writes before
//     the final save" log line (the final save's own syncs are left out);
//   - a reader's QX_ReadHis latency (one tag, 100 samples) alone and while
//     4 writers run with syncs on.
// The daemon is the one built beside it unless QEL_BENCH_DAEMON names another.
// Usage: his_ingest_bench [scale, default 1: steps multiplied by it]
//                         [run 1..8: only that ingest run, e.g. under a
//                          profiler; the runs in the order printed]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_daemon.h"
#include "clientlib/include/qel4api.h"

namespace {

using bench::Clock;
using bench::Seconds;

constexpr int kBatch = 2000;
constexpr QelTime kBase = 17092512000LL;  // 2024-03-01 00:00:00 UTC

struct Dataset {
  const char* name;
  int tags;
  int steps;
};

std::string TagName(int i) {
  char b[16];
  snprintf(b, sizeof(b), "w.%05d", i);
  return b;
}

// The daemon built beside the benchmark, or QEL_BENCH_DAEMON (a kept copy
// of an older build, run alternately with the new one).
const char* DaemonPath() {
  const char* p = getenv("QEL_BENCH_DAEMON");
  return p != nullptr && *p != '\0' ? p : QEL4UX64_PATH;
}

QX_HANDLE Session(const e2e::DaemonRunner& d) { return bench::AdminSessionOrExit(d); }

bool DefineTags(QX_HANDLE h, int tags, const char* extra_name = nullptr) {
  for (int i = 0; i < tags + (extra_name ? 1 : 0); ++i) {
    t_qeltag def;
    memset(&def, 0, sizeof(def));
    def.type = VT_FLOAT64;
    def.archive = 1;
    def.COMPDEV = 0;
    const std::string name = i < tags ? TagName(i) : std::string(extra_name);
    memcpy(def.name, name.c_str(), name.size());
    uint8_t outcome = 0;
    if (QX_TagInport(h, 0xFFFF, &def, &outcome) != RC_OK) {
      fprintf(stderr, "tag %d refused\n", i);
      return false;
    }
  }
  return true;
}

// Every step gives each of the client's tags a new value one second later;
// the client's tags are its share of the dataset.
void WriteShare(QX_HANDLE h, const Dataset& ds, int clients, int t, std::atomic<int>& failures) {
  const int share = ds.tags / clients;
  std::vector<CNameBaseVal> named(share);
  for (int k = 0; k < share; ++k) {
    memset(&named[k], 0, sizeof(CNameBaseVal));
    const std::string n = TagName(t * share + k);
    memcpy(named[k].name, n.c_str(), n.size());
  }
  std::vector<CNameBaseVal> batch(kBatch);
  uint32_t seed = 12345u + static_cast<uint32_t>(t);
  int in_batch = 0;
  for (int r = 0; r < ds.steps; ++r) {
    for (int k = 0; k < share; ++k) {
      CNameBaseVal& v = batch[in_batch++];
      v = named[k];
      v.val.time = kBase + static_cast<QelTime>(r) * 10;
      seed = seed * 1664525u + 1013904223u;
      v.val.value.f64 = 100.0 * std::sin(0.01 * r + k) + (seed >> 8) * 1e-5;
      v.val.type = VT_FLOAT64;
      if (in_batch == kBatch) {
        if (QX_WriteReal(h, batch.data(), kBatch) != RC_OK) ++failures;
        in_batch = 0;
      }
    }
  }
  if (in_batch > 0 && QX_WriteReal(h, batch.data(), in_batch) != RC_OK) ++failures;
}

// The numbers of the daemon's "History writes <when>:" log line.
bool WriteStats(const e2e::DaemonRunner& d, const char* when, unsigned long long* syncs,
                unsigned long long* groups, unsigned long long* pages) {
  const std::string cmd = "cat '" + d.Dir() + "/work/logs/'* 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char line[512];
  const std::string key = std::string("History writes ") + when + ":";
  bool found = false;
  while (fgets(line, sizeof line, p) != nullptr) {
    const char* at = strstr(line, key.c_str());
    if (at == nullptr) continue;
    unsigned long long appends = 0;
    found = sscanf(at + key.size(), " %llu data syncs, %llu groups, %llu appends, %llu new pages", syncs, groups,
                   &appends, pages) == 4;
  }
  pclose(p);
  return found;
}

struct Result {
  double valuesPerSecond = 0;
  double syncsPer1000 = -1;
  double groups = 0;
  double pages = 0;
};

Result IngestRun(const Dataset& ds, int clients, bool syncs) {
  Result res;
  e2e::DaemonRunner d;
  std::string out;
  if (!d.Prepare(DaemonPath(), syncs ? "" : "directio=no\n") || !d.Start(&out)) {
    fprintf(stderr, "daemon: %s\n", out.c_str());
    d.CleanUp();
    return res;
  }
  QX_HANDLE admin = Session(d);
  if (!DefineTags(admin, ds.tags)) {
    d.CleanUp();
    return res;
  }
  std::vector<QX_HANDLE> hs;
  for (int t = 0; t < clients; ++t) hs.push_back(Session(d));
  std::atomic<int> failures{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < clients; ++t) ts.emplace_back([&, t] { WriteShare(hs[t], ds, clients, t, failures); });
  for (auto& th : ts) th.join();
  const double wall = Seconds(t0, Clock::now());
  const double values = static_cast<double>(ds.tags / clients) * clients * ds.steps;
  res.valuesPerSecond = values / wall;
  for (QX_HANDLE h : hs) QX_Destory(h);
  QX_Destory(admin);
  if (failures > 0) fprintf(stderr, "%d failed batches\n", failures.load());
  if (!d.Stop(&out)) fprintf(stderr, "stop: %s\n", out.c_str());
  unsigned long long s = 0, g = 0, p = 0;
  if (WriteStats(d, "before the final save", &s, &g, &p)) {
    res.syncsPer1000 = 1000.0 * static_cast<double>(s) / values;
    res.groups = static_cast<double>(g);
    res.pages = static_cast<double>(p);
  }
  d.CleanUp();
  return res;
}

// Latencies of QX_ReadHis (100 samples of a tag written beforehand) from one
// reader, alone and while 4 writers ingest with syncs on.
void ReaderLatency(const Dataset& ds) {
  e2e::DaemonRunner d;
  std::string out;
  if (!d.Prepare(DaemonPath()) || !d.Start(&out)) {
    fprintf(stderr, "daemon: %s\n", out.c_str());
    d.CleanUp();
    return;
  }
  QX_HANDLE admin = Session(d);
  if (!DefineTags(admin, ds.tags, "w.reader")) {
    d.CleanUp();
    return;
  }
  {
    // The reader's tag: 1000 values a second apart, stored by the stop of
    // nothing: its history is made by writing well past them.
    std::vector<CNameBaseVal> v(1000);
    for (int i = 0; i < 1000; ++i) {
      memset(&v[i], 0, sizeof(CNameBaseVal));
      strcpy(v[i].name, "w.reader");
      v[i].val.time = kBase + static_cast<QelTime>(i) * 10;
      v[i].val.type = VT_FLOAT64;
      v[i].val.value.f64 = std::sin(0.1 * i) * 10 + i;
    }
    QX_WriteReal(admin, v.data(), 1000);
  }
  QX_HANDLE reader = Session(d);
  auto measure = [&](std::atomic<bool>& stop, std::vector<double>& lat) {
    CBaseVal buf[128];
    while (!stop.load()) {
      int count = 0, done = 0;
      const auto a = Clock::now();
      QX_ReadHis(reader, "w.reader", kBase + 1000, kBase + 2000, 0, 0, buf, 128, &count, &done);
      lat.push_back(Seconds(a, Clock::now()) * 1e6);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  auto report = [](const char* name, std::vector<double>& lat) {
    if (lat.empty()) return;
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) { return lat[static_cast<size_t>(p * static_cast<double>(lat.size() - 1))]; };
    printf("%-46s reads %6zu  p50 %7.0f us  p99 %7.0f us  max %8.0f us\n", name, lat.size(), pct(0.5), pct(0.99),
           lat.back());
    fflush(stdout);
  };
  {
    std::atomic<bool> stop{false};
    std::vector<double> lat;
    std::thread r([&] { measure(stop, lat); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    r.join();
    report("QX_ReadHis latency, reader alone", lat);
  }
  {
    std::vector<QX_HANDLE> hs;
    for (int t = 0; t < 4; ++t) hs.push_back(Session(d));
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::vector<double> lat;
    std::thread r([&] { measure(stop, lat); });
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) ts.emplace_back([&, t] { WriteShare(hs[t], ds, 4, t, failures); });
    for (auto& th : ts) th.join();
    stop = true;
    r.join();
    for (QX_HANDLE h : hs) QX_Destory(h);
    report("QX_ReadHis latency, 4 writers, syncs on", lat);
  }
  QX_Destory(reader);
  QX_Destory(admin);
  d.Stop(&out);
  d.CleanUp();
}

}  // namespace

int main(int argc, char** argv) {
  const int scale = argc > 1 ? std::max(1, atoi(argv[1])) : 1;
  const int only = argc > 2 ? atoi(argv[2]) : 0;
  setenv("TZ", "UTC", 1);
  const Dataset sets[] = {{"200 tags x 5000 steps", 200, 5000 * scale}, {"10000 tags x 200 steps", 10000, 200 * scale}};
  printf("%u cores; batches of %d, noisy FLOAT64, compression deviation 0\n", std::thread::hardware_concurrency(),
         kBatch);
  int run = 0;
  for (const Dataset& ds : sets) {
    for (bool syncs : {true, false}) {
      for (int clients : {1, 4}) {
        if (only > 0 && ++run != only) continue;
        const Result r = IngestRun(ds, clients, syncs);
        printf("%-24s %d client%s syncs %-3s %10.0f values/s  %6.2f data syncs per 1000 values  (%0.f groups, %0.f new "
               "pages)\n",
               ds.name, clients, clients > 1 ? "s" : " ", syncs ? "on" : "off", r.valuesPerSecond, r.syncsPer1000,
               r.groups, r.pages);
        fflush(stdout);
      }
    }
  }
  if (only == 0) ReaderLatency(sets[0]);
  return 0;
}
