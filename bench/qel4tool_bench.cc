// The management tool's tag table work at 100,000 tags: parsing the CSV
// text, importing it into a new database against a bare QX_TagInport loop
// over the same records in the same run, listing the tags (query and every
// column text) and exporting them. Goals: parse under 150 ms, import at
// 80 % of the bare loop or better, list and export under 1 s each. A
// driver program, run by hand: qel4tool_bench [tags]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/manage/tag_list.h"
#include "tools/manage/tag_runs.h"
#include "bench/bench_daemon.h"
#include "common/tag_csv.h"
#include "common/gbk.h"
#include "testsupport/temp_dir.h"

namespace {

using bench::Clock;
using bench::Seconds;

// The names end in the running index, so they stay distinct although plant and unit repeat: i =
// 1000 gives plant00.unit003.tag001000. The later checks rely on this, since each expects exactly
// n tags.
std::string MakeTable(int n) {
  std::vector<TagCsvRow> rows;
  rows.reserve(static_cast<size_t>(n));
  const std::string desc = plat::Utf8ToGbk("锅炉温度测点");
  for (int i = 0; i < n; ++i) {
    t_qeltag t{};
    snprintf(t.name, sizeof(t.name), "plant%02d.unit%03d.tag%06d", i % 40, i % 997, i);
    // The copy brings no terminator. The zeroed t supplies it, which holds only while the text is
    // shorter than the field.
    memcpy(t.description, desc.data(), desc.size());
    strcpy(t.unit, "kPa");
    t.type = static_cast<uint8_t>(1 + i % 5);
    t.compMode = static_cast<uint8_t>(i % 3);
    // A deviation goes only with a compression mode: i = 7 gives type 3, mode 1 and 0.5, while i =
    // 6 gives mode 0 and 0.
    t.COMPDEV = t.compMode ? 0.5f : 0.0f;
    t.COMPMAX = 600;
    t.EXCMAX = 60;
    t.archive = 1;
    t.precision = 2;
    t.high = 100;
    rows.push_back(FormatTagCsvRow(t));
  }
  return TagCsvText(rows);
}

struct Daemon {
  e2e::DaemonRunner runner;
  bool Start() {
    std::string out;
    if (!runner.Prepare(QEL4UX64_PATH) || !runner.Start(&out)) {
      fprintf(stderr, "daemon: %s\n", out.c_str());
      return false;
    }
    return true;
  }
  bool Login(apiwrap::CQelApi& api) {
    // LoadLib reports success as 1, whereas Connect below reports it as 0. Start has to come first
    // because the login needs the runner's port.
    if (api.LoadLib(apiwrap::QelApiLibFor(apiwrap::QelApiVariant::kTool).c_str()) != 1 || api.Create() == nullptr)
      return false;
    return qel_test::LoginWhileStarting(
               [&] { return api.Connect("127.0.0.1", runner.Port(), "admin", e2e::kAdminPassword); },
               qel_test::LoginRetry::kUntilAccepted) == 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? atoi(argv[1]) : 100000;
  const std::string text = MakeTable(n);

  double parse_best = 1e9;
  TagCsvRead read;
  for (int r = 0; r < 5; ++r) {
    const auto t0 = Clock::now();
    // The smallest of the five times is kept. The result of the last pass stays in read and feeds
    // both imports below.
    read = ReadTagCsv(text);
    parse_best = std::min(parse_best, Seconds(t0, Clock::now()));
  }
  printf("parse %d rows (%zu bytes): %.1f ms (goal < 150 ms)\n", n, text.size(), parse_best * 1e3);
  if (read.items.size() != static_cast<size_t>(n)) {
    fprintf(stderr, "parse: %zu rows\n", read.items.size());
    return 1;
  }

  // The bare loop and the tool's run, each into a new database.
  double bare = 0, tool = 0;
  {
    Daemon d;
    apiwrap::CQelApi api;
    if (!d.Start() || !d.Login(api)) return 1;
    // The loop hands out pointers into a copy, made before the clock starts, so read reaches the
    // second import unchanged.
    std::vector<TagCsvItem> items = read.items;
    const auto t0 = Clock::now();
    for (TagCsvItem& it : items) {
      uint8_t outcome = 0;
      if (api.TagInport(0, &it.tag, &outcome) != 0) return 1;
    }
    bare = Seconds(t0, Clock::now());
  }
  {
    // A second daemon gives ImportRun an empty database too. It is declared before api, so the
    // client object is destroyed while the daemon object still exists.
    Daemon d;
    apiwrap::CQelApi api;
    if (!d.Start() || !d.Login(api)) return 1;
    const auto t0 = Clock::now();
    // Constructing the run is part of the measured time, as is every step up to Done().
    qel4tool::ImportRun run(api, read, 0);
    while (!run.Done()) run.Step(500, std::chrono::milliseconds(1000));
    tool = Seconds(t0, Clock::now());
    // Anything but n insertions means the two imports did different work, and their rates could
    // not be compared.
    if (run.Inserted() != n) {
      fprintf(stderr, "import: %d inserted\n", run.Inserted());
      return 1;
    }
    // The share is the inverse ratio of the times: 2.0 s for the loop and 2.5 s for the run give
    // 80 %.
    printf("import %d new tags: bare QX_TagInport loop %.0f tags/s, ImportRun %.0f tags/s (%.0f %% of the loop, goal >= 80 %%)\n",
           n, n / bare, n / tool, 100.0 * bare / tool);

    qel_test::TempDir dir("qel4tool_bench");
    double list_best = 1e9, export_best = 1e9;
    for (int r = 0; r < 3; ++r) {
      auto t1 = Clock::now();
      qel4tool::TagList list;
      if (list.Refresh(api) != 0 || list.Count() != static_cast<size_t>(n)) return 1;
      // Adding up the text sizes uses every cell, and the check against zero at the end of the
      // round keeps the sum needed.
      size_t bytes = 0;
      for (size_t row = 0; row < list.Count(); ++row)
        for (const std::string& cell : list.RowTexts(row)) bytes += cell.size();
      list_best = std::min(list_best, Seconds(t1, Clock::now()));
      t1 = Clock::now();
      // The export gets a list of its own, so its time includes a full query instead of profiting
      // from the one just listed.
      qel4tool::TagList again;
      if (again.Refresh(api) != 0) return 1;
      const qel4tool::ExportResult e = qel4tool::ExportJob(again, false, dir.File("x.csv"));
      if (!e.written || e.count != n) return 1;
      export_best = std::min(export_best, Seconds(t1, Clock::now()));
      if (bytes == 0) return 1;
    }
    printf("list %d tags (query, sort, 18 column texts): %.0f ms (goal < 1 s)\n", n, list_best * 1e3);
    printf("export %d tags (query, sort, write): %.0f ms (goal < 1 s)\n", n, export_best * 1e3);
  }
  return 0;
}
