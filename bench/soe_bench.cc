// Throughput of the SOE exports against the real qel4ux64 daemon on
// loopback, in a temporary folder:
//   - SOE_Write records per second, one request per record, from 1 and 4
//     client threads;
//   - record-set walk records per second: SOE_GetNext over every stored
//     record, without a filter and with a filter that passes one record in
//     four;
// each with the daemon's CPU time (user + system) over the phase.
// A driver program, run by hand.
// Usage: soe_bench [records, default 50000]
#include <atomic>
#include <chrono>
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

constexpr QelTime kBase = 17092512000LL;  // 2024-03-01 00:00:00 UTC

void Report(const char* what, long n, double seconds, double cpu) {
  printf("%-44s %11.0f records/s  (%ld in %.2f s, daemon cpu %.2f s)\n", what, seconds > 0 ? n / seconds : 0.0, n,
         seconds, cpu);
}

SoeRecord Record(long i) {
  SoeRecord r;
  memset(&r, 0, sizeof(r));
  r.time = kBase + i;  // one tenth apart, several pages a second of events
  r.type = static_cast<int32_t>(i % 4);
  r.argtype = 1;
  r.arglen = 8;
  memcpy(r.arg, &i, sizeof(i));
  snprintf(r.src, sizeof(r.src), "station%ld.bay%ld", i % 13, i % 7);
  snprintf(r.des, sizeof(r.des), "breaker %ld changed to state %ld", i % 101, i % 2);
  return r;
}

// Writes records [first, first + n) from `threads` threads; false on any failure.
bool WriteRun(const e2e::DaemonRunner& d, const char* what, int threads, long first, long n) {
  std::atomic<bool> ok{true};
  const double cpu0 = CpuSeconds(d.Pid());
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      QX_HANDLE h = bench::AdminSession(d);
      if (h == nullptr) {
        ok = false;
        return;
      }
      for (long i = first + t; i < first + n && ok; i += threads) {
        const SoeRecord r = Record(i);
        if (SOE_Write(h, &r) != RC_OK) ok = false;
      }
      QX_Destory(h);
    });
  }
  for (std::thread& th : pool) th.join();
  const auto t1 = Clock::now();
  if (ok) Report(what, n, Seconds(t0, t1), CpuSeconds(d.Pid()) - cpu0);
  return ok;
}

// Walks the whole range through one record set; the records seen, or -1.
long Walk(const e2e::DaemonRunner& d, QX_HANDLE h, const char* what, const char* filter) {
  int rst = -1;
  if (SOE_OpenRST(h, kBase, kBase + 100000000, filter, &rst) != RC_OK) return -1;
  SoeRecord r;
  long n = 0;
  const double cpu0 = CpuSeconds(d.Pid());
  const auto t0 = Clock::now();
  int rc;
  while ((rc = SOE_GetNext(h, rst, &r)) == RC_OK) ++n;
  const auto t1 = Clock::now();
  SOE_CloseRST(h, rst);
  if (rc != RC_NO_DATA) {
    fprintf(stderr, "%s: walk ended with %d\n", what, rc);
    return -1;
  }
  Report(what, n, Seconds(t0, t1), CpuSeconds(d.Pid()) - cpu0);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("TZ", "UTC", 1);
  const long records = argc > 1 ? atol(argv[1]) : 50000;
  if (records <= 0) {
    fprintf(stderr, "usage: soe_bench [records]\n");
    return 2;
  }
  e2e::DaemonRunner d;
  std::string out;
  if (!d.Prepare(QEL4UX64_PATH) || !d.Start(&out)) {
    fprintf(stderr, "daemon: %s\n", out.c_str());
    d.CleanUp();
    return 1;
  }
  int rc = 0;
  const long half = records / 2;
  if (!WriteRun(d, "SOE_Write 1 thread", 1, 0, half) ||
      !WriteRun(d, "SOE_Write 4 threads", 4, half, records - half)) {
    fprintf(stderr, "write failed\n");
    rc = 1;
  }
  QX_HANDLE h = rc == 0 ? bench::AdminSession(d) : nullptr;
  if (h != nullptr) {
    if (Walk(d, h, "SOE_GetNext walk, no filter", nullptr) != records) rc = 1;
    if (Walk(d, h, "SOE_GetNext walk, TYPE == 2 (1 in 4 passes)", "TYPE == 2") < 0) rc = 1;
    QX_Destory(h);
  }
  if (!d.Stop(&out)) fprintf(stderr, "stop: %s\n", out.c_str());
  d.CleanUp();
  return rc;
}
