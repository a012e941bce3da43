// Definition and read speed of the client library against the real qel4ux64
// daemon on loopback, in a temporary folder, default settings:
//   - QX_TagInport: 10,000 FLOAT64 tags defined one call each, from one
//     client, from 4 and from 8 clients (each its own share of the names);
//   - QX_TagGetAttr round trips (a request that changes nothing) from 1, 4
//     and 8 clients;
//   - QX_ReadHis raw, 1000 FLOAT64 tags x 3600 noisy samples (one hour at
//     1 s), one client reading the tags one after the other, warm;
//   - QX_ReadHis raw, one FLOAT64 tag-month of 1,000,000 noisy samples, warm;
//   - qel4ux64 -stop: how long the command takes to return.
// Each with the daemon's CPU time over the phase.
// Usage: qel4api_read_bench [tags of the hour read, default 1000]
//                           [reads: only the reads, e.g. under a profiler;
//                            tags: only the definitions and round trips;
//                            define: only definitions, from the clients
//                            named by the 4th argument (default 4)]
//                           [rounds of the two reads or of the definitions,
//                            default 1]
//                           [clients of the define mode]
// QEL4UX64 names another daemon binary (an older build to compare with).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_daemon.h"
#include "clientlib/include/qel4api.h"

namespace {

using bench::Clock;
using bench::CpuSeconds;
using bench::Seconds;

constexpr int kDefineTags = 10000;
constexpr int kHourSamples = 3600;
constexpr QelTime kHourBase = 17092512000LL;   // 2024-03-01 00:00:00 UTC
constexpr QelTime kMonthBase = 17119296000LL;  // 2024-04-01 00:00:00 UTC
constexpr int kMonthSamples = 1000000;
constexpr QelTime kMonthSpacing = 20;  // 2 s: a million samples fit in April
constexpr int kBatch = 2000;

std::string Name(const char* prefix, int i) {
  char b[32];
  snprintf(b, sizeof(b), "%s%05d", prefix, i);
  return b;
}

QX_HANDLE Session(const e2e::DaemonRunner& d) { return bench::AdminSessionOrExit(d); }

double g_ownCpu = 0;  // this process's CPU time when the phase began

void Row(const char* name, double units, const char* unit, double wall, double daemon_cpu) {
  printf("%-52s %12.0f %-8s/s  wall %6.2f s  daemon cpu %6.2f s  client cpu %6.2f s\n", name, units / wall, unit,
         wall, daemon_cpu, bench::OwnCpuSeconds() - g_ownCpu);
  fflush(stdout);
}

bool Define(QX_HANDLE h, const std::string& name) {
  t_qeltag def;
  memset(&def, 0, sizeof(def));
  def.type = VT_FLOAT64;
  def.archive = 1;
  // Deviation 0: every noisy sample is kept.
  def.compMode = COMP_ABSOLUTE;
  memcpy(def.name, name.c_str(), name.size());
  uint8_t outcome = 0;
  return QX_TagInport(h, 0xFFFF, &def, &outcome) == RC_OK;
}

// `clients` sessions side by side, each running body(handle, client number),
// which returns the calls that failed; the wall time, the daemon's CPU time
// over it and the failures of all.
struct ClientRun {
  double wall = 0.0;
  double daemonCpu = 0.0;
  int failures = 0;
};
template <class Body>
ClientRun RunClients(const e2e::DaemonRunner& d, int clients, Body body) {
  std::vector<QX_HANDLE> hs;
  for (int c = 0; c < clients; ++c) hs.push_back(Session(d));
  std::atomic<int> failures{0};
  const double cpu0 = CpuSeconds(d.Pid());
  g_ownCpu = bench::OwnCpuSeconds();
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&, c] { failures += body(hs[c], c); });
  }
  for (auto& t : ts) t.join();
  ClientRun r;
  r.wall = Seconds(t0, Clock::now());
  r.daemonCpu = CpuSeconds(d.Pid()) - cpu0;
  r.failures = failures.load();
  for (QX_HANDLE h : hs) QX_Destory(h);
  return r;
}

// `clients` sessions define `count` tags named prefix00000.. between them.
double DefineTags(const e2e::DaemonRunner& d, const char* prefix, int count, int clients) {
  const ClientRun r = RunClients(d, clients, [&](QX_HANDLE h, int c) {
    int refused = 0;
    for (int i = c; i < count; i += clients)
      if (!Define(h, Name(prefix, i))) ++refused;
    return refused;
  });
  char row[96];
  snprintf(row, sizeof(row), "QX_TagInport %d tags, %d client%s", count, clients, clients > 1 ? "s" : "");
  Row(row, count, "tags", r.wall, r.daemonCpu);
  if (r.failures > 0) fprintf(stderr, "%d tags refused\n", r.failures);
  return r.wall;
}

// QX_TagGetAttr of tags defined before ("d." names), `clients` sessions
// side by side, 5000 calls each.
void RoundTrips(const e2e::DaemonRunner& d, int clients) {
  constexpr int kCalls = 5000;
  const ClientRun r = RunClients(d, clients, [&](QX_HANDLE h, int c) {
    int failed = 0;
    for (int i = 0; i < kCalls; ++i) {
      t_qeltag rec;
      memset(&rec, 0, sizeof(rec));
      const std::string n = Name("d.", (i * clients + c) % kDefineTags);
      memcpy(rec.name, n.c_str(), n.size());
      if (QX_TagGetAttr(h, &rec) != RC_OK) ++failed;
    }
    return failed;
  });
  char row[96];
  snprintf(row, sizeof(row), "QX_TagGetAttr round trips, %d client%s", clients, clients > 1 ? "s" : "");
  Row(row, static_cast<double>(kCalls) * clients, "calls", r.wall, r.daemonCpu);
  if (r.failures > 0) fprintf(stderr, "%d round trips failed\n", r.failures);
}

// Noisy FLOAT64 values: a slow wave plus a random part, so no three
// neighbours lie on a line and the compression keeps them all.
double Noisy(uint32_t& seed, int step, int tag) {
  seed = seed * 1664525u + 1013904223u;
  return 100.0 * std::sin(0.01 * step + tag) + (seed >> 8) * 1e-5;
}

// Records of a written batch that the server refused (nonzero status byte).
long g_refused = 0;

bool WriteBatch(QX_HANDLE h, CNameBaseVal* batch, int n) {
  if (QX_WriteReal(h, batch, n) != RC_OK) return false;
  for (int i = 0; i < n; ++i)
    if (batch[i].val.status != 0) ++g_refused;
  return true;
}

bool WriteHour(QX_HANDLE h, int tags) {
  std::vector<CNameBaseVal> batch(kBatch);
  std::vector<std::string> names;
  for (int t = 0; t < tags; ++t) names.push_back(Name("r.", t));
  uint32_t seed = 7;
  int n = 0;
  for (int s = 0; s < kHourSamples; ++s) {
    for (int t = 0; t < tags; ++t) {
      CNameBaseVal& v = batch[n++];
      memset(&v, 0, sizeof(v));
      memcpy(v.name, names[t].c_str(), names[t].size());
      v.val.time = kHourBase + static_cast<QelTime>(s) * 10;
      v.val.type = VT_FLOAT64;
      v.val.value.f64 = Noisy(seed, s, t);
      if (n == kBatch) {
        if (!WriteBatch(h, batch.data(), n)) return false;
        n = 0;
      }
    }
  }
  return n == 0 || WriteBatch(h, batch.data(), n);
}

bool WriteMonth(QX_HANDLE h, const char* name) {
  std::vector<CNameBaseVal> batch(kBatch);
  uint32_t seed = 11;
  for (int i = 0; i < kMonthSamples; i += kBatch) {
    for (int k = 0; k < kBatch; ++k) {
      CNameBaseVal& v = batch[k];
      memset(&v, 0, sizeof(v));
      strcpy(v.name, name);
      v.val.time = kMonthBase + static_cast<QelTime>(i + k) * kMonthSpacing;
      v.val.type = VT_FLOAT64;
      v.val.value.f64 = Noisy(seed, i + k, 0);
    }
    if (!WriteBatch(h, batch.data(), kBatch)) return false;
  }
  return true;
}

// Every tag's raw samples over [t0, t1), one tag after the other; the
// samples read in all.
long ReadTags(QX_HANDLE h, const std::vector<std::string>& names, QelTime t0, QelTime t1, std::vector<CBaseVal>& out) {
  long total = 0;
  for (const std::string& n : names) {
    int count = 0, done = 0;
    if (QX_ReadHis(h, n.c_str(), t0, t1, 0, 0, out.data(), static_cast<int>(out.size()), &count, &done) != RC_OK ||
        done != 1)
      fprintf(stderr, "read %s: %d samples, done %d\n", n.c_str(), count, done);
    total += count;
  }
  return total;
}

// The hour of every tag, warm: one untimed read first, then the timed one.
void ReadHour(const e2e::DaemonRunner& d, QX_HANDLE h, int hour_tags) {
  std::vector<std::string> names;
  for (int t = 0; t < hour_tags; ++t) names.push_back(Name("r.", t));
  std::vector<CBaseVal> buf(kHourSamples + 10);
  const QelTime t1 = kHourBase + static_cast<QelTime>(kHourSamples) * 10;
  const long warm = ReadTags(h, names, kHourBase, t1, buf);
  const double cpu0 = CpuSeconds(d.Pid());
  g_ownCpu = bench::OwnCpuSeconds();
  const auto t0 = Clock::now();
  const long total = ReadTags(h, names, kHourBase, t1, buf);
  char row[96];
  snprintf(row, sizeof(row), "QX_ReadHis raw, %d FLOAT64 tags x 1 h, warm", hour_tags);
  Row(row, static_cast<double>(total), "samples", Seconds(t0, Clock::now()), CpuSeconds(d.Pid()) - cpu0);
  // A tag's newest value is its current value; the archive decision holds
  // it back, and a read shows it only while older samples of the tag still
  // wait to be written. So up to one sample per tag may be short here.
  printf("%-52s %ld samples per read (%ld written, newest of each tag held back)\n", "", total,
         static_cast<long>(hour_tags) * kHourSamples);
  if (warm != total) fprintf(stderr, "warm read gave %ld samples, timed read %ld\n", warm, total);
}

// The month tag, warm: one untimed read, then 5 timed ones.
void ReadMonth(const e2e::DaemonRunner& d, QX_HANDLE h) {
  std::vector<CBaseVal> buf(kMonthSamples + 10);
  const QelTime t1 = kMonthBase + static_cast<QelTime>(kMonthSamples) * kMonthSpacing;
  const std::vector<std::string> month{"m.month"};
  ReadTags(h, month, kMonthBase, t1, buf);
  const int reads = 5;
  const double cpu0 = CpuSeconds(d.Pid());
  g_ownCpu = bench::OwnCpuSeconds();
  const auto t0 = Clock::now();
  long total = 0;
  for (int r = 0; r < reads; ++r) total += ReadTags(h, month, kMonthBase, t1, buf);
  Row("QX_ReadHis raw, 1M-sample FLOAT64 tag-month, warm", static_cast<double>(total), "samples",
      Seconds(t0, Clock::now()), CpuSeconds(d.Pid()) - cpu0);
}

}  // namespace

int main(int argc, char** argv) {
  const int hour_tags = argc > 1 ? atoi(argv[1]) : 1000;
  const bool reads_only = argc > 2 && strcmp(argv[2], "reads") == 0;
  const bool tags_only = argc > 2 && strcmp(argv[2], "tags") == 0;
  const bool define_only = argc > 2 && strcmp(argv[2], "define") == 0;
  const int rounds = argc > 3 ? std::max(1, atoi(argv[3])) : 1;
  const int define_clients = argc > 4 ? std::max(1, atoi(argv[4])) : 4;
  const char* daemon = getenv("QEL4UX64") != nullptr ? getenv("QEL4UX64") : QEL4UX64_PATH;
  setenv("TZ", "UTC", 1);
  printf("%u cores\n", std::thread::hardware_concurrency());

  e2e::DaemonRunner d;
  std::string out;
  if (!d.Prepare(daemon) || !d.Start(&out)) {
    fprintf(stderr, "daemon: %s\n", out.c_str());
    d.CleanUp();
    return 1;
  }
  if (define_only) {
    // Each round defines new names, so every call creates a tag.
    for (int round = 0; round < rounds; ++round) {
      char prefix[16];
      snprintf(prefix, sizeof(prefix), "g%d.", round);
      DefineTags(d, prefix, kDefineTags, define_clients);
    }
    d.Stop(&out);
    d.CleanUp();
    return 0;
  }
  if (!reads_only) {
    DefineTags(d, "d.", kDefineTags, 1);
    DefineTags(d, "e.", kDefineTags, 4);
    DefineTags(d, "f.", kDefineTags, 8);
    // The floor under one call per tag: a request that changes nothing.
    RoundTrips(d, 1);
    RoundTrips(d, 4);
    RoundTrips(d, 8);
  }
  if (tags_only) {
    d.Stop(&out);
    d.CleanUp();
    return 0;
  }

  QX_HANDLE h = Session(d);
  DefineTags(d, "r.", hour_tags, 1);
  if (!Define(h, "m.month")) fprintf(stderr, "month tag refused\n");
  if (!WriteHour(h, hour_tags) || !WriteMonth(h, "m.month")) fprintf(stderr, "writes failed\n");
  if (g_refused > 0) fprintf(stderr, "%ld written samples refused\n", g_refused);
  if (reads_only) printf("written; reading\n");
  fflush(stdout);

  for (int round = 0; round < rounds; ++round) {
    ReadHour(d, h, hour_tags);
    ReadMonth(d, h);
  }
  QX_Destory(h);

  const auto stop_from = Clock::now();
  if (!d.Stop(&out)) fprintf(stderr, "stop: %s\n", out.c_str());
  printf("%-52s %12.3f s\n", "qel4ux64 -stop returns after", Seconds(stop_from, Clock::now()));
  d.CleanUp();
  return 0;
}
