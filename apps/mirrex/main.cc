// mirrex from a shell: connection settings, jobs, runs and status of the
// history synchronisation tool. Exit status: 0 done, 2 tags not copied,
// 1 error.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apps/mirrex/mirrex_front.h"

namespace {

using tools::Gbk;
using tools::ToolShell;
using tools::Utf8;

void PrintJobs(tools::CSyncEngine& e) {
  for (const tools::SyncJob& j : e.Jobs()) {
    const std::vector<std::string> row = mirrex::JobRow(j);
    printf("%-6s %s  %s  %s%s%s\n", row[0].c_str(), row[1].c_str(), row[2].c_str(), Utf8(row[3]).c_str(),
           row[4].empty() ? "" : "  ", row[4].c_str());
  }
}

// A job id as typed; 0 for anything else (no job has id 0).
uint32_t JobId(const std::string& text) {
  char* end = nullptr;
  const unsigned long v = strtoul(text.c_str(), &end, 10);
  return text.empty() || *end != '\0' || v > 0xFFFFFFFFul ? 0 : static_cast<uint32_t>(v);
}

int Job(tools::CSyncEngine& e, const std::vector<std::string>& a, const ToolShell& shell) {
  if (a.size() == 1 && a[0] == "list") {
    PrintJobs(e);
    return 0;
  }
  int64_t s = 0, t = 0;
  if (a.size() == 3 && a[0] == "add") {
    const std::string msg = mirrex::CheckJob(a[1], a[2], &s, &t);
    if (!msg.empty()) {
      ToolShell::Say(msg);
      return 1;
    }
    const uint32_t id = e.AddJob(s, t);
    if (id == 0) {
      fprintf(stderr, "mirrex: the job table is full of unfinished jobs, or could not be written\n");
      return 1;
    }
    printf("%u\n", id);
    return 0;
  }
  if ((a.size() == 4 && a[0] == "edit") || (a.size() == 2 && a[0] == "delete")) {
    const uint32_t id = JobId(a[1]);
    const std::optional<tools::SyncJob> job = id != 0 ? e.GetJob(id) : std::nullopt;
    if (!job) {
      ToolShell::Say(Gbk("请选择一个任务!"));
      return 1;
    }
    if (a[0] == "delete") return e.DeleteJob(id) ? 0 : 1;
    if (job->state != tools::kJobPending) {
      ToolShell::Say(Gbk("只有状态为<待处理>的才能编辑!"));
      return 1;
    }
    const std::string msg = mirrex::CheckJob(a[2], a[3], &s, &t);
    if (!msg.empty()) {
      ToolShell::Say(msg);
      return 1;
    }
    if ((s != job->start || t != job->end) && !e.ModifyJob(id, s, t)) return 1;
    return 0;
  }
  return shell.Usage();
}

}  // namespace

int main(int argc, char** argv) {
  tools::CSyncEngine e;
  ToolShell shell({"mirrex", "mirrex.pgf", "_QEL4_MIRRAX_OPEN",
                   "  config --source ADDR:PORT --source-user U --target ADDR:PORT --target-user U [--keep-passwords]\n"
                   "         (passwords from standard input: source, then target)\n"
                   "  job add START END | job edit ID START END | job delete ID | job list\n"
                   "         (times as YYYY-MM-DD[ hh:mm[:ss]], local time)\n"
                   "  run [--until-idle] [--window N]   (N: batches written at the same time, 1..10, default 8)\n",
                   false, &mirrex::CheckSetUp, &mirrex::ConfigLine},
                  e);
  const int rc = shell.Main(argc, argv, [&] { PrintJobs(e); });
  if (rc >= 0) return rc;
  const std::string& cmd = shell.Command();
  const std::vector<std::string>& args = shell.Args();
  if (cmd == "job") return Job(e, args, shell);
  if (cmd == "run" && (args.empty() || (args.size() == 1 && args[0] == "--until-idle"))) {
    const bool until_idle = !args.empty();
    const uint64_t idle0 = e.IdleCount();
    std::map<uint32_t, uint32_t> states;
    for (const tools::SyncJob& j : e.Jobs()) states[j.id] = j.state;
    auto tick = [&] {
      for (const tools::SyncJob& j : e.Jobs()) {
        auto it = states.find(j.id);
        if (it != states.end() && it->second == j.state) continue;
        states[j.id] = j.state;
        printf("job %u: %s\n", j.id, Utf8(tools::JobStateText(j.state)).c_str());
      }
    };
    return shell.Run(until_idle ? std::function<bool()>([&] { return e.IdleCount() > idle0; }) : nullptr, tick);
  }
  return shell.Usage();
}
