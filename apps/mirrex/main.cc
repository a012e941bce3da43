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

using tools::CommandCheck;
using tools::Gbk;
using tools::ToolShell;
using tools::Utf8;

// ToolShell prints this text. The command line test compares the first line word for word, on
// standard output after --help and on standard error after a wrong command line.
constexpr char kUsage[] =
    "usage: mirrex [--state DIR] COMMAND [ARGS]\n"
    "Copies time ranges (jobs) of history from a source qel4 server to a target server.\n"
    "Commands:\n"
    "  config --source ADDR:PORT --source-user USER --target ADDR:PORT --target-user USER\n"
    "         [--keep-passwords] [--no-check]\n"
    "      the passwords come from standard input (source, then target); both logins\n"
    "      are tried before anything is stored, unless --no-check\n"
    "  job add START END | job edit ID START END | job delete ID | job list\n"
    "      times as YYYY-MM-DD[ hh:mm[:ss]], local time; add prints the job's id\n"
    "  run [--until-idle [--timeout SECONDS]] [--window N]\n"
    "      takes the jobs in turn; Ctrl-C or SIGTERM pauses the running job;\n"
    "      --until-idle ends once no job is left, and gives up (exit 1) when the\n"
    "      servers have not answered for SECONDS (default 300, 0: never);\n"
    "      N: batches written at the same time, 1..10 (default 8)\n"
    "  status   the state file, the worker and its status line, the settings, the jobs\n"
    "  show     the settings\n"
    "  list     the tags of the current job and how far each was copied\n"
    "status, show, list and job list only read: they work while a run runs.\n"
    "Options:\n"
    "  --state DIR   the state file's folder (default: the program's folder when\n"
    "                writable, else $XDG_STATE_HOME/qel4)\n"
    "  --help        this text\n"
    "  --version     the program's version\n"
    "Exit status: 0 done, 1 failed (the message says why), 2 wrong command line\n"
    "or, after a run, tags not copied (named).\n";

// JobRow gives five cells, the state in GBK and so converted here. The last cell is empty unless
// the job is done, and its two separating blanks are dropped with it so no line ends in blanks.
void PrintJobs(const std::vector<tools::SyncJob>& jobs) {
  for (const tools::SyncJob& j : jobs) {
    const std::vector<std::string> row = mirrex::JobRow(j);
    printf("%-6s %s  %s  %s%s%s\n", row[0].c_str(), row[1].c_str(), row[2].c_str(), Utf8(row[3]).c_str(),
           row[4].empty() ? "" : "  ", row[4].c_str());
  }
}

// Copies only the first count entries; the table's remaining slots hold no jobs to show.
std::vector<tools::SyncJob> JobsOf(const tools::StateView& v) {
  return std::vector<tools::SyncJob>(v.jobs.jobs, v.jobs.jobs + v.jobs.count);
}

// A job id as typed; 0 for anything else (no job has id 0).
uint32_t JobId(const std::string& text) {
  char* end = nullptr;
  const unsigned long v = strtoul(text.c_str(), &end, 10);
  // Trailing characters ("7x") and values above 32 bits give 0 instead of a cut number: 4294967297
  // would otherwise turn into job 1.
  return text.empty() || *end != '\0' || v > 0xFFFFFFFFul ? 0 : static_cast<uint32_t>(v);
}

// Sorts a job command into reading or changing before any state is opened; a non-empty message
// marks a wrong command line. Other commands get the default answer. Job relies on the argument
// counts settled here.
CommandCheck Check(const std::string& cmd, const std::vector<std::string>& a) {
  if (cmd != "job") return {};
  if (a.size() == 1 && a[0] == "list") return {CommandCheck::kReads, ""};
  // A job may be added before the servers are set.
  if (a.size() == 3 && a[0] == "add") return {CommandCheck::kChanges, "", true};
  // The verb counts as an argument: edit with id, start and end makes four, delete with its id
  // two.
  if ((a.size() == 4 && a[0] == "edit") || (a.size() == 2 && a[0] == "delete")) return {CommandCheck::kChanges, ""};
  if (a.empty()) return {CommandCheck::kChanges, "job needs add, edit, delete or list"};
  // Reached only when the count did not fit, so a known verb here means wrong arguments: "job add
  // 2024-01-01" has two instead of three.
  for (const char* verb : {"add", "edit", "delete", "list"})
    if (a[0] == verb) return {CommandCheck::kChanges, std::string("wrong arguments for job ") + verb};
  return {CommandCheck::kChanges, "unknown job command '" + a[0] + "'"};
}

// Carries out add, edit and delete and returns the exit status. It indexes a[1] to a[3] without
// looking at the size, because Check has already refused other counts.
int Job(tools::CSyncEngine& e, const std::vector<std::string>& a) {
  int64_t s = 0, t = 0;
  if (a[0] == "add") {
    const std::string msg = mirrex::CheckJob(a[1], a[2], &s, &t);
    if (!msg.empty()) {
      ToolShell::SayError(msg);
      return 1;
    }
    const uint32_t id = e.AddJob(s, t);
    if (id == 0) {
      fprintf(stderr, "mirrex: the job table is full of unfinished jobs, or could not be written\n");
      return 1;
    }
    // The bare id is all that goes to standard output, so a script can take it as it is.
    printf("%u\n", id);
    return 0;
  }
  const uint32_t id = JobId(a[1]);
  // Id 0 stands for an unreadable id and is not looked up; it ends in the same message as an id no
  // job has.
  const std::optional<tools::SyncJob> job = id != 0 ? e.GetJob(id) : std::nullopt;
  if (!job) {
    ToolShell::SayError(Gbk("请选择一个任务!"));
    return 1;
  }
  if (a[0] == "delete") return e.DeleteJob(id) ? 0 : 1;
  // Tested before the new times are parsed, so a job that is done or paused is refused whatever
  // times are given.
  if (job->state != tools::kJobPending) {
    ToolShell::SayError(Gbk("只有状态为<待处理>的才能编辑!"));
    return 1;
  }
  const std::string msg = mirrex::CheckJob(a[2], a[3], &s, &t);
  if (!msg.empty()) {
    ToolShell::SayError(msg);
    return 1;
  }
  // Unchanged times count as success without calling ModifyJob.
  if ((s != job->start || t != job->end) && !e.ModifyJob(id, s, t)) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Declared before the shell, which is built on its core, so the engine outlives the shell.
  tools::CSyncEngine e;
  ToolShell shell({"mirrex", "mirrex.pgf", "_QEL4_MIRRAX_OPEN", kUsage, tools::ToolKind::kMirrex, false,
                   "--until-idle", "停止", &mirrex::CheckSetUp, &mirrex::ConfigLine},
                  e.Core());
  tools::ToolHooks hooks;
  hooks.check = &Check;
  hooks.read = [](const std::string&, const std::vector<std::string>&, const tools::StateView& v) {
    PrintJobs(JobsOf(v));
    return 0;
  };
  hooks.status_extra = [](const tools::StateView& v) { PrintJobs(JobsOf(v)); };
  const int rc = shell.Main(argc, argv, hooks);
  // A status of 0 or more means the shell finished the command itself. Below 0, a job change or a
  // run is left to do here.
  if (rc >= 0) return rc;
  if (shell.Command() == "job") return Job(e, shell.Args());
  // run
  const uint64_t idle0 = e.Core().IdleCount();
  // The states before the run begins, so that the tick reports changes and not the jobs as they
  // were found.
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
  // idle0 was taken before the run, so only an idle pass counted after it ends --until-idle.
  // Without that option there is no end condition.
  return shell.Run(shell.Until() ? std::function<bool()>([&] { return e.Core().IdleCount() > idle0; }) : nullptr, tick);
}
