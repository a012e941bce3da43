// Transfer rates of the sync and backup engines between two real daemons,
// beside a bare read/write loop over the same backup calls in the same run:
// numeric samples, string items and SOE records per second, with the
// target's ordering syncs on (directio=yes) and off. A driver program, run
// by hand: transfer_bench [tags samples_per_tag] (default: both 20 x 100000
// and 2000 x 1000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apiwrap/qel_api.h"
#include "testsupport/daemon_runner.h"
#include "tools/backupengine/backup_engine.h"
#include "tools/syncengine/sync_engine.h"
#include "testsupport/temp_dir.h"

namespace {

using apiwrap::CQelApi;
using Clock = std::chrono::steady_clock;

constexpr int64_t kStart = 1706745600;  // 2024-02-01 00:00:00 UTC
constexpr int kStringTags = 20;
constexpr int kItemsPerTag = 2000;
constexpr int kSoeRecords = 5000;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Daemon {
  e2e::DaemonRunner r;
  bool Start(bool syncs) {
    std::string out;
    if (!r.Prepare(QEL4UX64_PATH, syncs ? "directio=yes\n" : "directio=no\n") || !r.Start(&out)) {
      fprintf(stderr, "daemon: %s\n", out.c_str());
      return false;
    }
    return true;
  }
  ~Daemon() { r.CleanUp(); }
};

std::unique_ptr<CQelApi> Client(uint16_t port) {
  auto api = std::make_unique<CQelApi>(apiwrap::QelApiVariant::kX64);
  if (api->LoadLib("qel4api_x64.so") != 1 || api->Create() == nullptr ||
      api->Connect("127.0.0.1", port, "admin", e2e::kAdminPassword) != 0) {
    fprintf(stderr, "cannot log in to port %u\n", port);
    exit(1);
  }
  return api;
}

void MakeTag(CQelApi& api, const std::string& name, uint8_t type) {
  t_qeltag t{};
  strncpy(t.name, name.c_str(), sizeof(t.name) - 1);
  t.type = type;
  t.archive = 1;
  t.COMPMAX = 600;
  uint8_t outcome = 0;
  api.TagInport(0xFFFF, &t, &outcome);
}

std::string NumName(int i) { return "n" + std::to_string(i); }
std::string StrName(int i) { return "s" + std::to_string(i); }

void Fill(CQelApi& a, int tags, int samples) {
  std::vector<CBaseVal> buf(1024);
  for (int t = 0; t < tags; ++t) {
    MakeTag(a, NumName(t), VT_FLOAT64);
    for (int i = 0; i < samples; i += 1024) {
      const int n = std::min(1024, samples - i);
      for (int k = 0; k < n; ++k) {
        buf[k] = CBaseVal{};
        buf[k].time = (kStart + i + k) * 10;
        buf[k].type = VT_FLOAT64;
        buf[k].value.f64 = (i + k) * 0.25 + t;
      }
      int64_t last = 0;
      a.WriteHisBaseYbVals(NumName(t).c_str(), buf.data(), n, &last);
    }
  }
  std::vector<CVarVal> items(32);
  for (int t = 0; t < kStringTags; ++t) {
    MakeTag(a, StrName(t), VT_STRING);
    for (int i = 0; i < kItemsPerTag; i += 32) {
      for (int k = 0; k < 32; ++k) {
        items[k] = CVarVal{};
        items[k].time = (kStart + (i + k) * 10) * 10;
        items[k].type = VT_STRING;
        items[k].length = static_cast<uint16_t>(snprintf(reinterpret_cast<char*>(items[k].data), 100,
                                                         "value %d of tag %d", i + k, t));
      }
      int written = 0;
      a.VarBakWrite(StrName(t).c_str(), items.data(), 32, &written);
    }
  }
  for (int i = 0; i < kSoeRecords; ++i) {
    SoeRecord r{};
    r.time = (kStart + i / 2) * 10;
    r.key = i % 2 + 1;
    strcpy(r.src, "bench");
    a.SoeBakWrite(&r);
  }
}

struct Rates {
  double numeric = 0, items = 0, soe = 0, total_s = 0;
};

Rates BareLoop(CQelApi& a, CQelApi& b, int tags) {
  Rates r;
  std::vector<CBaseVal> buf(1024);
  for (int t = 0; t < tags; ++t) MakeTag(b, NumName(t), VT_FLOAT64);
  for (int t = 0; t < kStringTags; ++t) MakeTag(b, StrName(t), VT_STRING);
  int64_t moved = 0;
  auto t0 = Clock::now();
  for (int t = 0; t < tags; ++t) {
    QelTime from = tools::kQelTime2010;
    for (;;) {
      int n = 0;
      if (a.GetHisBaseYbVal(NumName(t).c_str(), from, buf.data(), 1024, &n) != 0 || n <= 0) break;
      int64_t last = 0;
      b.WriteHisBaseYbVals(NumName(t).c_str(), buf.data(), n, &last);
      moved += n;
      from = buf[n - 1].time + 1;
    }
  }
  r.numeric = moved / Since(t0);
  std::vector<CVarVal> items(32);
  moved = 0;
  t0 = Clock::now();
  for (int t = 0; t < kStringTags; ++t) {
    QelTime after = tools::kQelTime2010;
    for (;;) {
      int n = 0;
      if (a.VarBakRead(StrName(t).c_str(), after, items.data(), 32, &n) != 0 || n <= 0) break;
      int written = 0;
      b.VarBakWrite(StrName(t).c_str(), items.data(), n, &written);
      moved += n;
      after = items[n - 1].time;
    }
  }
  r.items = moved / Since(t0);
  moved = 0;
  t0 = Clock::now();
  QelTime pos = tools::kQelTime2010;
  uint32_t key = 0;
  SoeRecord rec;
  while (a.SoeGetNextForBak(pos, key, &rec) == 0) {
    b.SoeBakWrite(&rec);
    pos = rec.time;
    key = static_cast<uint32_t>(rec.key);
    ++moved;
  }
  r.soe = moved / Since(t0);
  return r;
}

tools::TransferConfig Config(uint16_t a, uint16_t b) {
  tools::TransferConfig c{};
  strcpy(c.srcAddr, "127.0.0.1");
  strcpy(c.dstAddr, "127.0.0.1");
  strcpy(c.srcUser, "admin");
  strcpy(c.dstUser, "admin");
  strcpy(c.srcPass, e2e::kAdminPassword);
  strcpy(c.dstPass, e2e::kAdminPassword);
  c.srcPort = a;
  c.dstPort = b;
  c.interval = 5;
  return c;
}

template <class Engine, class Done>
double RunEngine(Engine& e, const std::string& state, uint16_t a, uint16_t b, Done done) {
  if (e.Start(state.c_str()) != 1) {
    fprintf(stderr, "engine start failed: %d\n", e.StartError());
    exit(1);
  }
  e.SetConfig(Config(a, b));
  return done(e);
}

void Measure(int tags, int samples, bool syncs) {
  Daemon a;
  if (!a.Start(true)) return;
  {
    auto ca = Client(a.r.Port());
    Fill(*ca, tags, samples);
  }
  a.r.Stop();
  std::string out;
  a.r.Start(&out);
  const double total = static_cast<double>(tags) * samples;
  printf("\n%d FLOAT64 tags x %d samples, %d strings, %d SOE; target syncs %s\n", tags, samples,
         kStringTags * kItemsPerTag, kSoeRecords, syncs ? "on" : "off");

  Rates bare;
  {
    Daemon b;
    if (!b.Start(syncs)) return;
    auto ca = Client(a.r.Port());
    auto cb = Client(b.r.Port());
    bare = BareLoop(*ca, *cb, tags);
  }
  printf("  bare loop:     %10.0f samples/s  %8.0f items/s  %8.0f SOE/s\n", bare.numeric, bare.items, bare.soe);

  for (int engine = 0; engine < 2; ++engine) {
    Daemon b;
    if (!b.Start(syncs)) return;
    qel_test::TempDir dir("transfer_bench");
    if (!dir.Ok()) return;
    double secs = 0;
    if (engine == 0) {
      tools::CSyncEngine e;
      secs = RunEngine(e, dir.File("mirrex.pgf"), a.r.Port(), b.r.Port(), [&](tools::CSyncEngine& s) {
        s.AddJob(kStart, kStart + std::max<int64_t>(samples, kItemsPerTag * 10) + 1);
        const auto t0 = Clock::now();
        s.StartWorker();
        while (s.Jobs()[0].state != tools::kJobDone) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const double d = Since(t0);
        s.StopWorker();
        return d;
      });
    } else {
      tools::CBackupEngine e;
      secs = RunEngine(e, dir.File("stowex.pgf"), a.r.Port(), b.r.Port(), [&](tools::CBackupEngine& k) {
        const auto t0 = Clock::now();
        const uint64_t idle = k.IdleCount();
        k.StartWorker();
        while (k.IdleCount() == idle) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const double d = Since(t0);
        k.StopWorker();
        return d;
      });
    }
    dir.Remove();
    const double records = total + kStringTags * kItemsPerTag + kSoeRecords;
    printf("  %s engine: %10.0f records/s over %.2f s (%.0f%% of the bare loop's combined rate)\n",
           engine == 0 ? "sync  " : "backup", records / secs, secs,
           100.0 * (records / secs) /
               (records / (total / bare.numeric + kStringTags * kItemsPerTag / bare.items + kSoeRecords / bare.soe)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) {
    for (bool syncs : {true, false}) Measure(atoi(argv[1]), atoi(argv[2]), syncs);
    return 0;
  }
  for (bool syncs : {true, false}) {
    Measure(20, 100000, syncs);
    Measure(2000, 1000, syncs);
  }
  return 0;
}
