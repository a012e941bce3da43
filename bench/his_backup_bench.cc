// Backup transfers per second: numeric samples and string records read from
// a volume set the way the backup tools ask for them (1024 samples or 32
// records a request) and written into tags that have no history yet. Writes
// run with the ordering syncs on (argument 1, the server's default) and off
// (0). The volumes lie in $QEL_BENCH_DIR (default /var/tmp): point it at the
// disk the server's data folder will use.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/base_util.h"
#include "server/storage/volume/tag_name_idx.h"
#include "server/storage/history/his_store.h"

namespace {

constexpr int kSamples = 20000;  // numeric samples a run
constexpr int kRecords = 2000;   // string records a run
constexpr int kRecordBytes = 120;
// Tag ids the two read benchmarks fill once and then read repeatedly; the write benchmarks use a
// new id for each iteration instead.
constexpr uint32_t kReadNum = 1;
constexpr uint32_t kReadStr = 2;

// Times count tenths of a second, hence the factor 10; the benchmarks' "+ 100" therefore starts
// the data ten seconds into the month.
QelTime MonthStart(int y, int m) {
  int64_t secs = 0;
  CalendarToSeconds(y, m, 1, 0, 0, 0, QelZone::kUtc, &secs);
  return secs * 10;
}

t_qeltag Def(uint32_t id, uint8_t type) {
  t_qeltag d{};
  d.id = id;
  d.type = type;
  d.archive = 1;
  std::snprintf(d.name, sizeof d.name, "bench%u", id);
  return d;
}

// A volume set in its own folder, removed again at the end.
class BenchDb {
 public:
  explicit BenchDb(bool ordered_sync) {
    setenv("TZ", "UTC", 1);
    tzset();
    const char* base = getenv("QEL_BENCH_DIR");
    dir_ = std::string(base != nullptr ? base : "/var/tmp") + "/qel_hisbackup_bench_" +
           std::to_string(getpid());
    // The process id keeps concurrent runs apart; anything left under the same name is cleared so
    // that the set starts empty.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // A fixed free-space figure replaces the real one before the volumes open; the destructor puts
    // the default back.
    qel::seam::SetDiskFree([](const char*) -> int64_t { return 1 << 20; });
    vs_.SetOrderedSync(ordered_sync);
    ok_ = vs_.Open(nullptr, nullptr, &rt_, &idx_, 64, 4, dir_.c_str());
  }
  // The volumes are closed before their folder is deleted.
  ~BenchDb() {
    vs_.CloseAll();
    qel::seam::SetDiskFree(nullptr);
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  CHisStore& hs() { return hs_; }
  // Enters the tag in both tables that the volume set was given at Open. The string benchmarks
  // need this before writing; the numeric ones pass the type with each write and skip it.
  void AddTag(uint32_t id, uint8_t type) {
    const t_qeltag d = Def(id, type);
    idx_.AddDefs(&d, 1);
    rt_.AddTag(d);
  }

 private:
  std::string dir_;
  CTagNameIdx idx_;
  CRealTagTab rt_;
  CVolSet vs_;
  // Declared after the volume set it refers to, so it is destroyed first; the set in turn comes
  // after the index and tag table it points to.
  CHisStore hs_{vs_};
  bool ok_ = false;
};

// The fixed seed gives every run the same values, multiples of 1/8 from 0 to 12499.875. Samples
// lie 5 s apart, so 20000 of them span 99995 s, under 28 hours, and stay within the month.
std::vector<CBaseVal> NumericRun(QelTime from) {
  std::mt19937 rng(1);
  std::vector<CBaseVal> s(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    s[i] = CBaseVal{};
    s[i].time = from + i * 50;
    s[i].type = VT_FLOAT64;
    s[i].value.f64 = static_cast<double>(rng() % 100000) / 8.0;
  }
  return s;
}

std::vector<CVarVal> StringRun(QelTime from) {
  std::mt19937 rng(2);
  std::vector<CVarVal> r(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    r[i] = CVarVal{};
    r[i].time = from + i * 50;
    r[i].type = VT_STRING;
    r[i].length = kRecordBytes;
    for (int b = 0; b < kRecordBytes; ++b) r[i].data[b] = static_cast<uint8_t>('a' + rng() % 26);
  }
  return r;
}

// The numeric backup write's loop of the command handler.
bool WriteNumeric(CHisStore& hs, uint32_t tag, const std::vector<CBaseVal>& s) {
  size_t i = 0;
  while (i < s.size()) {
    int c = 0;
    // Each call is offered the whole remainder and reports in c how many samples it took; the next
    // call resumes there. The loop relies on a successful call taking at least one.
    if (!hs.WriteHisBaseYbVals(tag, VT_FLOAT64, s.data() + i, static_cast<int>(s.size() - i), &c))
      return false;
    i += static_cast<size_t>(c);
  }
  return true;
}

bool WriteStrings(CHisStore& hs, uint32_t tag, const std::vector<CVarVal>& r) {
  for (size_t i = 0; i < r.size(); i += 32) {
    const int n = static_cast<int>(std::min<size_t>(32, r.size() - i));
    int c = 0;
    // The index moves on by a fixed 32, so a partly written batch counts as failure. 2000 records
    // make 62 full batches and a last one of 16.
    if (hs.VarBakWrite(tag, r.data() + i, n, &c) != HisVarBackup::kDone || c != n) return false;
  }
  return true;
}

void BM_NumericBackupWrite(benchmark::State& state) {
  BenchDb db(state.range(0) != 0);
  if (!db.ok()) {
    state.SkipWithError("cannot open the bench volume set");
    return;
  }
  const std::vector<CBaseVal> s = NumericRun(MonthStart(2014, 3) + 100);
  uint32_t tag = 1000;
  for (auto _ : state) {
    // A new tag for each iteration, from 1001 on, lets the same timestamps be written again into
    // an empty history.
    if (!WriteNumeric(db.hs(), ++tag, s)) {
      state.SkipWithError("backup write failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_NumericBackupWrite)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_NumericBackupRead(benchmark::State& state) {
  BenchDb db(false);
  const std::vector<CBaseVal> s = NumericRun(MonthStart(2014, 3) + 100);
  if (!db.ok() || !WriteNumeric(db.hs(), kReadNum, s)) {
    state.SkipWithError("cannot prepare the bench history");
    return;
  }
  std::vector<CBaseVal> buf(1024);
  for (auto _ : state) {
    QelTime t = s.front().time;
    int total = 0;
    for (;;) {
      int n = 0;
      // The start time is inclusive, so the next request begins one tenth after the last sample
      // received. With full buffers, 20000 samples take 19 reads of 1024 and one of 544; a further
      // call finds nothing and ends the loop.
      if (db.hs().GetHisBaseYbVal(kReadNum, t, buf.data(), 1024, &n) != HisRead::kOk) break;
      total += n;
      t = buf[static_cast<size_t>(n) - 1].time + 1;
    }
    // End of data and a read error both leave the loop above, so only the total tells them apart.
    if (total != kSamples) {
      state.SkipWithError("backup read incomplete");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_NumericBackupRead)->Unit(benchmark::kMillisecond);

void BM_StringBackupWrite(benchmark::State& state) {
  BenchDb db(state.range(0) != 0);
  if (!db.ok()) {
    state.SkipWithError("cannot open the bench volume set");
    return;
  }
  const std::vector<CVarVal> r = StringRun(MonthStart(2014, 3) + 100);
  uint32_t tag = 5000;
  for (auto _ : state) {
    // Registering the tag is kept out of the measured time.
    state.PauseTiming();
    db.AddTag(++tag, VT_STRING);
    state.ResumeTiming();
    if (!WriteStrings(db.hs(), tag, r)) {
      state.SkipWithError("backup write failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_StringBackupWrite)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_StringBackupRead(benchmark::State& state) {
  BenchDb db(false);
  db.AddTag(kReadStr, VT_STRING);
  const std::vector<CVarVal> r = StringRun(MonthStart(2014, 3) + 100);
  if (!db.ok() || !WriteStrings(db.hs(), kReadStr, r)) {
    state.SkipWithError("cannot prepare the bench history");
    return;
  }
  std::vector<CVarVal> buf(32);
  for (auto _ : state) {
    // Unlike the numeric read, this one returns records after the given time: it starts one tenth
    // before the first record and continues from the last record's own time, with nothing added.
    QelTime t = r.front().time - 1;
    int total = 0;
    for (;;) {
      int n = 0;
      if (db.hs().VarBakRead(kReadStr, t, buf.data(), 32, &n) != HisRead::kOk) break;
      total += n;
      t = buf[static_cast<size_t>(n) - 1].time;
    }
    if (total != kRecords) {
      state.SkipWithError("backup read incomplete");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_StringBackupRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
