// Transfer rates of the sync and backup engines between two real daemons,
// beside a bare read/write loop over the same backup calls in the same run:
// numeric samples, string items and SOE records per second, each kind from
// a source daemon of its own, with the target's ordering syncs on
// (directio=yes) and off. A driver program, run by hand:
// transfer_bench [tags samples_per_tag [rounds]] (default: 20 x 100000 with
// the strings and SOE records, then 2000 x 1000, then 200 x 5000; one
// round). Numeric rows also show one client's raw QX_ReadHis of the same
// history in the same round, and the engines' rate as a share of it.
// QEL_BENCH_WINDOW sets the engines' write window (batches in flight).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apiwrap/qel_api.h"
#include "bench/bench_daemon.h"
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
    // QEL_BENCH_DAEMON runs another build's daemon (a kept older one).
    const char* other = getenv("QEL_BENCH_DAEMON");
    if (!r.Prepare(other != nullptr ? other : QEL4UX64_PATH, syncs ? "directio=yes\n" : "directio=no\n") || !r.Start(&out)) {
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

void FillNumeric(CQelApi& a, int tags, int samples) {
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
}

void FillStrings(CQelApi& a) {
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
}

void FillSoe(CQelApi& a) {
  for (int i = 0; i < kSoeRecords; ++i) {
    SoeRecord r{};
    r.time = (kStart + i / 2) * 10;
    r.key = i % 2 + 1;
    strcpy(r.src, "bench");
    a.SoeBakWrite(&r);
  }
}

struct Run {
  double records = 0, secs = 0, src_cpu = 0, dst_cpu = 0, own_cpu = 0;
  std::string writes;  // the target's history write counters of the run
  double Rate() const { return secs > 0 ? records / secs : 0; }
};

enum class Kind { kNumeric, kStrings, kSoe };
const char* KindUnit(Kind k) { return k == Kind::kNumeric ? "samples/s" : k == Kind::kStrings ? "items/s" : "records/s"; }

// The target gets the source's tag definitions before any run, so each run
// times the history transfer alone (the engines' tag-list copy then finds
// every tag equal and writes nothing).
void CopyTags(CQelApi& src, CQelApi& dst) {
  std::vector<t_qeltag> defs;
  src.TagQuery(
      "", "", -1, -1,
      [](const t_qeltag* r, int n, void* user) {
        auto* v = static_cast<std::vector<t_qeltag>*>(user);
        if (r != nullptr && n > 0) v->insert(v->end(), r, r + n);
      },
      &defs);
  for (t_qeltag& d : defs) {
    uint8_t outcome = 0;
    dst.TagInport(0xFFFF, &d, &outcome);
  }
}

int64_t BareNumeric(CQelApi& a, CQelApi& b, int tags) {
  std::vector<CBaseVal> buf(1024);
  int64_t moved = 0;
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
  return moved;
}

int64_t BareStrings(CQelApi& a, CQelApi& b) {
  std::vector<CVarVal> items(32);
  int64_t moved = 0;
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
  return moved;
}

int64_t BareSoe(CQelApi& a, CQelApi& b) {
  int64_t moved = 0;
  QelTime pos = tools::kQelTime2010;
  uint32_t key = 0;
  SoeRecord rec;
  while (a.SoeGetNextForBak(pos, key, &rec) == 0) {
    b.SoeBakWrite(&rec);
    pos = rec.time;
    key = static_cast<uint32_t>(rec.key);
    ++moved;
  }
  return moved;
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

int WindowSetting() {
  const char* w = getenv("QEL_BENCH_WINDOW");
  return w != nullptr ? atoi(w) : tools::kDefaultWindow;
}

template <class Engine>
void StartEngine(Engine& e, const std::string& state, uint16_t a, uint16_t b) {
  if (e.Core().Start(state.c_str()) != 1) {
    fprintf(stderr, "engine start failed: %d\n", e.Core().StartError());
    exit(1);
  }
  e.Core().SetConfig(Config(a, b));
  if (e.Core().SetWindow(WindowSetting()) != 1) {
    fprintf(stderr, "window %d refused (1..%d)\n", WindowSetting(), tools::kMaxWindow);
    exit(1);
  }
}

// One source daemon per kind, filled once and restarted so that all of it
// is in its pages.
struct Source {
  Daemon d;
  Kind kind;
  int tags = 0;
  int64_t records = 0;
  int64_t range_s = 0;  // seconds from kStart that hold the records
};

bool FillSource(Source& s, Kind kind, int tags, int samples) {
  s.kind = kind;
  if (!s.d.Start(false)) return false;
  {
    auto c = Client(s.d.r.Port());
    if (kind == Kind::kNumeric) {
      FillNumeric(*c, tags, samples);
      s.tags = tags;
      s.records = static_cast<int64_t>(tags) * samples;
      s.range_s = samples;
    } else if (kind == Kind::kStrings) {
      FillStrings(*c);
      s.tags = kStringTags;
      s.records = static_cast<int64_t>(kStringTags) * kItemsPerTag;
      s.range_s = static_cast<int64_t>(kItemsPerTag) * 10;
    } else {
      FillSoe(*c);
      s.records = kSoeRecords;
      s.range_s = kSoeRecords / 2 + 1;
    }
  }
  s.d.r.Stop();
  std::string out;
  if (!s.d.r.Start(&out)) {
    fprintf(stderr, "source restart: %s\n", out.c_str());
    return false;
  }
  // One read of everything, so the first measured run does not meet a
  // cold source the later ones no longer see.
  auto c = Client(s.d.r.Port());
  Daemon sink;
  if (!sink.Start(false)) return false;
  auto d = Client(sink.r.Port());
  if (kind == Kind::kNumeric) BareNumeric(*c, *d, s.tags);
  else if (kind == Kind::kStrings) BareStrings(*c, *d);
  else BareSoe(*c, *d);
  return true;
}

// One client reads every tag's whole history raw with QX_ReadHis, tag
// after tag, three times (what a reader of the source gets; the copy's
// yardstick).
Run ReadHisAll(Source& s, int samples) {
  Run run;
  auto c = Client(s.d.r.Port());
  std::vector<CBaseVal> buf(static_cast<size_t>(std::min(samples, 200000)) + 16);
  const QelTime t_end = (kStart + s.range_s + 1) * 10;
  const double src0 = bench::CpuSeconds(s.d.r.Pid());
  const double own0 = bench::OwnCpuSeconds();
  const auto t0 = Clock::now();
  int64_t total = 0;
  // Three reads of everything: a single one is over in tens of
  // milliseconds.
  for (int rep = 0; rep < 3; ++rep)
  for (int t = 0; t < s.tags; ++t) {
    QelTime from = kStart * 10;
    for (;;) {
      int count = 0, done = 0;
      if (c->ReadHis(NumName(t).c_str(), from, t_end, 0, 0, buf.data(), static_cast<int>(buf.size()), &count,
                     &done) != 0 ||
          count <= 0)
        break;
      total += count;
      if (done == 1) break;
      from = buf[count - 1].time + 1;
    }
  }
  run.secs = Since(t0);
  run.records = static_cast<double>(total);
  run.src_cpu = bench::CpuSeconds(s.d.r.Pid()) - src0;
  run.own_cpu = bench::OwnCpuSeconds() - own0;
  return run;
}

// 0 bare loop, 1 sync engine, 2 backup engine; a fresh target each time.
Run Measure(Source& s, int who, bool syncs) {
  Run run;
  Daemon b;
  if (!b.Start(syncs)) exit(1);
  {
    auto ca = Client(s.d.r.Port());
    auto cb = Client(b.r.Port());
    CopyTags(*ca, *cb);
  }
  // QEL_BENCH_PIDS names a file that gets the three process ids before
  // each run (for a profiler to attach to); the run then starts a second
  // later.
  if (const char* pids = getenv("QEL_BENCH_PIDS")) {
    if (FILE* f = fopen(pids, "w")) {
      fprintf(f, "%d %d %d %s %d\n", s.d.r.Pid(), b.r.Pid(), static_cast<int>(getpid()), KindUnit(s.kind), who);
      fclose(f);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const double src0 = bench::CpuSeconds(s.d.r.Pid()), dst0 = bench::CpuSeconds(b.r.Pid());
  const double own0 = bench::OwnCpuSeconds();
  qel_test::TempDir dir("transfer_bench");
  if (!dir.Ok()) exit(1);
  if (who == 0) {
    auto ca = Client(s.d.r.Port());
    auto cb = Client(b.r.Port());
    const auto t0 = Clock::now();
    run.records = static_cast<double>(s.kind == Kind::kNumeric   ? BareNumeric(*ca, *cb, s.tags)
                                      : s.kind == Kind::kStrings ? BareStrings(*ca, *cb)
                                                                 : BareSoe(*ca, *cb));
    run.secs = Since(t0);
  } else if (who == 1) {
    tools::CSyncEngine e;
    StartEngine(e, dir.File("mirrex.pgf"), s.d.r.Port(), b.r.Port());
    e.AddJob(kStart, kStart + s.range_s + 1);
    const auto t0 = Clock::now();
    e.Core().StartWorker();
    while (e.Jobs()[0].state != tools::kJobDone) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    run.secs = Since(t0);
    e.Core().StopWorker();
    run.records = static_cast<double>(s.records);
  } else {
    tools::CBackupEngine e;
    StartEngine(e, dir.File("stowex.pgf"), s.d.r.Port(), b.r.Port());
    const uint64_t idle = e.Core().IdleCount();
    const auto t0 = Clock::now();
    e.Core().StartWorker();
    while (e.Core().IdleCount() == idle) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    run.secs = Since(t0);
    e.Core().StopWorker();
    run.records = static_cast<double>(s.records);
  }
  run.src_cpu = bench::CpuSeconds(s.d.r.Pid()) - src0;
  run.dst_cpu = bench::CpuSeconds(b.r.Pid()) - dst0;
  run.own_cpu = bench::OwnCpuSeconds() - own0;
  dir.Remove();
  // The target's counters of the run (its log at a graceful stop): the
  // ordering syncs and groups the copy cost, which the load of the machine
  // moves much less than the times.
  if (b.r.Stop()) {
    const std::string log = b.r.LogTail(SIZE_MAX);
    const char* kWrites = "History writes before the final save: ";
    const size_t at = log.rfind(kWrites);
    if (at != std::string::npos) {
      const size_t from = at + strlen(kWrites);
      run.writes = log.substr(from, log.find_first_of("\r\n", from) - from);
    }
  }
  return run;
}

void Report(const char* who, const Run& r, const Run* bare, Kind k, const Run* read = nullptr) {
  printf("    %-7s %10.0f %-9s over %6.2f s", who, r.Rate(), KindUnit(k), r.secs);
  if (bare != nullptr && bare->Rate() > 0) printf("  %4.0f%% of bare", 100.0 * r.Rate() / bare->Rate());
  else printf("              ");
  if (read != nullptr && read->Rate() > 0) printf("  %5.1f%% of ReadHis", 100.0 * r.Rate() / read->Rate());
  printf("   cpu s: source %5.2f target %5.2f own %5.2f", r.src_cpu, r.dst_cpu, r.own_cpu);
  if (!r.writes.empty()) printf("   target: %s", r.writes.c_str());
  printf("\n");
  fflush(stdout);
}

void MeasureAll(int tags, int samples, int rounds, bool strings_soe) {
  std::vector<std::unique_ptr<Source>> sources;
  for (Kind k : {Kind::kNumeric, Kind::kStrings, Kind::kSoe}) {
    if (k != Kind::kNumeric && !strings_soe) continue;
    sources.push_back(std::make_unique<Source>());
    if (!FillSource(*sources.back(), k, tags, samples)) exit(1);
  }
  // QEL_BENCH_SYNCS=on or off measures with that setting alone.
  const char* only = getenv("QEL_BENCH_SYNCS");
  for (bool syncs : {true, false}) {
    if (only != nullptr && (strcmp(only, "on") == 0) != syncs) continue;
    for (auto& src : sources) {
      Source& s = *src;
      if (s.kind == Kind::kNumeric)
        printf("\n%d FLOAT64 tags x %d samples, target syncs %s, window %d\n", tags, samples, syncs ? "on" : "off",
               WindowSetting());
      else if (s.kind == Kind::kStrings)
        printf("\n%d string tags x %d items, target syncs %s\n", kStringTags, kItemsPerTag, syncs ? "on" : "off");
      else
        printf("\n%d SOE records, target syncs %s\n", kSoeRecords, syncs ? "on" : "off");
      // Bare loop and engines alternate, so a change of load touches all.
      for (int round = 0; round < rounds; ++round) {
        Run read;
        const bool numeric = s.kind == Kind::kNumeric;
        if (numeric) {
          read = ReadHisAll(s, samples);
          Report("ReadHis", read, nullptr, s.kind);
        }
        const Run bare = Measure(s, 0, syncs);
        Report("bare", bare, nullptr, s.kind, numeric ? &read : nullptr);
        Report("sync", Measure(s, 1, syncs), &bare, s.kind, numeric ? &read : nullptr);
        Report("backup", Measure(s, 2, syncs), &bare, s.kind, numeric ? &read : nullptr);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // transfer_bench [tags samples_per_tag [rounds]]
  const int rounds = argc >= 4 ? std::max(1, atoi(argv[3])) : 1;
  // QEL_BENCH_NUMERIC_ONLY leaves out the strings and SOE records.
  const bool strings_soe = getenv("QEL_BENCH_NUMERIC_ONLY") == nullptr;
  if (argc >= 3) {
    MeasureAll(atoi(argv[1]), atoi(argv[2]), rounds, strings_soe);
    return 0;
  }
  MeasureAll(20, 100000, rounds, strings_soe);
  MeasureAll(2000, 1000, rounds, false);
  // 1 M samples over 200 tags: the copy against one reader of the same
  // history.
  MeasureAll(200, 5000, rounds, false);
  return 0;
}
