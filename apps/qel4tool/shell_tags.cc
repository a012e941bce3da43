// tags list | export | import | delete
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/manage/tag_list.h"
#include "tools/manage/tag_runs.h"
#include "tools/manage/tool_texts.h"
#include "apps/qel4tool/shell.h"
#include "common/result_codes.h"
#include "common/gbk.h"
#include "common/file_io.h"

namespace qel4tool {

namespace {

// Records per step of the runs and the time a step may take; between steps
// the progress line is written and Ctrl-C is looked at once more.
constexpr int kTagRunStep = 500;
constexpr std::chrono::milliseconds kTagRunBudget{1000};

// The list filters of "tags list|export" and "tags delete --name".
struct TagFilter {
  // Both are GBK. An empty text and a type of -1 stand for a filter that was not given.
  std::string name, desc;
  int type = -1;
};

// False means the reason has been shown, and the callers then end with kExitUsage.
bool ReadTagFilter(const CmdArgs& a, TagFilter* f) {
  if (!Shell::ArgToGbk(a.Get("--name"), kTagNameLen - 1, "--name", &f->name) ||
      !Shell::ArgToGbk(a.Get("--desc"), kTagDescLen - 1, "--desc", &f->desc))
    return false;
  if (a.Has("--type")) {
    f->type = TagTypeCode(a.Get("--type"));
    // TagTypeCode answers 0 for an unknown word, which is distinct from the -1 of a missing
    // option.
    if (f->type == 0) {
      Usage("--type: digital, int32, float32, int64, float64, string or blob");
      return false;
    }
  }
  return true;
}

void PrintTagList(const TagList& list) {
  std::string line;
  // The tab goes before each column but the first, so no line begins or ends with a separator.
  for (int c = 0; c < kTagColumns; ++c) line += (c ? "\t" : "") + TagList::HeadText(c);
  Shell::Say(line);
  for (size_t r = 0; r < list.Count(); ++r) {
    line.clear();
    const auto cells = list.RowTexts(r);
    for (int c = 0; c < kTagColumns; ++c) {
      if (c) line += '\t';
      line += cells[static_cast<size_t>(c)];
    }
    Shell::Say(line);
  }
}

void PrintFailures(const std::vector<RunFailure>& failures) {
  for (const RunFailure& f : failures) {
    const std::string where = f.line > 0 ? Format("%d\t", f.line) : std::string();
    Shell::Warn(where + f.name + "\t" + f.text);
  }
}

// The progress of a run on a terminal, rewritten in place.
void ShowProgress(const std::string& text) {
  // Nothing is written when standard error is a file or a pipe, so logs hold no carriage returns.
  if (isatty(STDERR_FILENO)) {
    fprintf(stderr, "\r%s", text.c_str());
    fflush(stderr);
  }
}

// Runs an import or a deletion to its end (or Ctrl-C) with its progress on
// a terminal; the exit status when the server stopped it (its message
// shown), else -1.
template <class Run>
int DriveTagRun(Run& run, const char* no_right_utf8, const char* no_link_utf8) {
  // The flag is tested before the first step as well, so a Ctrl-C during the login leaves every
  // record untouched. Step gets the same flag to look at while it works.
  while (!run.Done() && !StopFlag().load()) {
    run.Step(kTagRunStep, kTagRunBudget, &StopFlag());
    ShowProgress(run.ProgressText());
  }
  // Ends the progress line, so that the messages after it start on a line of their own.
  if (isatty(STDERR_FILENO)) fprintf(stderr, "\n");
  // Missing rights and a lost connection concern the run as a whole, so one message replaces the
  // summary and the list of failures. Each caller brings its own wording.
  if (run.StopResult() == RC_NO_RIGHT || run.StopResult() == RC_NOT_CONNECTED) {
    Shell::Warn(Gbk(run.StopResult() == RC_NO_RIGHT ? no_right_utf8 : no_link_utf8));
    return kExitRefused;
  }
  // A stopped run still returns -1, which is no exit status, so the callers go on to report what
  // was done.
  if (StopFlag().load()) Shell::Warn(Format("stopped after %s records", run.ProgressText().c_str()));
  return -1;
}

int TagsImport(Shell& sh, const CmdArgs& a) {
  if (a.Pos().size() != 2) return Usage("tags import FILE");
  TagModifyMask mask = 0;
  if (a.Has("--update") && !ParseUpdateMask(a.Get("--update"), &mask))
    return Usage("--update: desc, unit, comp, archive, precision, interp, limits or all, separated by commas");
  TagCsvEncoding enc = TagCsvEncoding::kAuto;
  if (a.Has("--encoding")) {
    const std::string e = a.Get("--encoding");
    if (e == "gbk") enc = TagCsvEncoding::kGbk;
    else if (e == "utf8") enc = TagCsvEncoding::kUtf8;
    else return Usage("--encoding: gbk or utf8");
  }
  const std::string& path = a.Pos()[1];
  std::string why;
  std::vector<uint8_t> bytes;
  // The limit is one byte above kTagCsvMaxBytes, which leaves room for a file just over the size,
  // the case kTooLarge below answers for.
  if (!plat::CheckInputFile(path, &why) || !plat::ReadFileBytes(path, bytes, &why, kTagCsvMaxBytes + 1)) {
    fprintf(stderr, "qel4tool: 不能打开文件! %s: %s\n", path.c_str(), why.c_str());
    return kExitRefused;
  }
  // The view does not own the text; bytes stays alive until the function returns.
  const TagCsvRead read =
      ReadTagCsv(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), enc);
  // Everything but kOk ends here, so a file that cannot be used is reported without asking for a
  // password.
  switch (read.status) {
    case TagCsvStatus::kOk: break;
    case TagCsvStatus::kNotTagCsv: Shell::Warn(Gbk("不是qel4库标签表格式文件")); return kExitUsage;
    case TagCsvStatus::kNoRows: Shell::Warn(Gbk("导入 0 条记录!")); return kExitUsage;
    case TagCsvStatus::kTooLarge: return Usage("the file is larger than 64 MiB");
    case TagCsvStatus::kTooManyRows: return Usage("the file holds more than 102400 tags");
  }
  if (const int rc = sh.Login(); rc != kExitDone) return rc;
  ImportRun run(sh.Api(), read, mask);
  if (const int rc = DriveTagRun(run, "当前登录账号没有标签管理权限!", "没有连接实时数据库!"); rc >= 0) return rc;
  std::string summary = run.Summary();
  // Relies on the summary having at least its two closing bytes; on a shorter text the unsigned
  // subtraction would wrap.
  summary.resize(summary.size() - 2);  // the closing CR LF: Say ends the line
  Shell::Say(summary);
  PrintFailures(run.Failures());
  // Both tests are needed: a run stopped by Ctrl-C may have no failures, yet it is not done and
  // must not end with 0.
  return run.Failures().empty() && run.Done() ? kExitDone : kExitRefused;
}

int TagsDelete(Shell& sh, const CmdArgs& a) {
  std::vector<std::string> names;
  // Starts at 1 because word 0 is "delete" itself.
  for (size_t i = 1; i < a.Pos().size(); ++i) {
    std::string g;
    if (!Shell::ArgToGbk(a.Pos()[i], kTagNameLen - 1, "the tag name", &g)) return kExitUsage;
    names.push_back(g);
  }
  // Exactly one of the two forms is allowed. With names and --name both sides are false, with
  // neither both are true, and either way they are equal and the usage is shown.
  if (names.empty() == !a.Has("--name")) return Usage("tags delete NAME... or tags delete --name PAT");
  TagFilter f;
  if (!ReadTagFilter(a, &f)) return kExitUsage;
  // The question comes before the login, so a refusal costs nothing.
  const std::string warning = Gbk(
      "删除选择的标签，同时要删除这些标签的历史数据,时间可能会很长，删除的标签和数据无法恢复。\n\n是要要删除?");
  if (!a.Has("--yes") && isatty(STDIN_FILENO) == 0) {
    Shell::Confirm(warning, false);
    return kExitUsage;
  }
  if (const int rc = sh.Login(); rc != kExitDone) return rc;
  // The pattern is turned into a fixed list of names first, so the question can give their number
  // and the run deletes just those.
  if (a.Has("--name")) {
    TagList list;
    if (const int rc = list.Refresh(sh.Api(), f.name, "", -1); rc != 0) return sh.Refused(rc);
    for (size_t i = 0; i < list.Count(); ++i)
      names.emplace_back(list.At(i).tag.name, FieldLen(list.At(i).tag.name, kTagNameLen));
    // A pattern that matches nothing counts as done: there is nothing to ask and nothing to
    // delete.
    if (names.empty()) {
      Shell::Say("0/0");
      return kExitDone;
    }
  }
  // On a terminal the question comes here, after the login, since the number of tags behind a
  // pattern is known only once the list is read.
  if (!Shell::Confirm(Format("%s (%zu)", warning.c_str(), names.size()), a.Has("--yes"))) return kExitUsage;
  DeleteRun run(sh.Api(), names);
  if (const int rc = DriveTagRun(run, "登录用户无权限!", "连接错误!"); rc >= 0) return rc;
  Shell::Say(run.ProgressText());
  PrintFailures(run.Failures());
  return run.Failures().empty() && run.Done() ? kExitDone : kExitRefused;
}

}  // namespace

int TagsCommand(Shell& sh, const std::vector<std::string>& words) {
  CmdArgs a;
  std::string why;
  // One set of options is accepted for all the subcommands, so an option that belongs to another
  // one passes this parse.
  if (!a.Parse(words, {"--name", "--desc", "--type", "--update", "--encoding"}, {"--yes"}, &why)) return Usage(why);
  const std::string sub = a.Pos().empty() ? "" : a.Pos()[0];
  if (sub == "import") return TagsImport(sh, a);
  if (sub == "delete") return TagsDelete(sh, a);
  if (sub != "list" && sub != "export") return Usage(sub.empty() ? "tags: list, export, import or delete" : "tags " + sub + "?");
  // list stands alone, export needs its file as a second word; this also guarantees a.Pos()[1] for
  // the export below.
  if (a.Pos().size() != (sub == "list" ? 1u : 2u)) return Usage("tags " + sub + (sub == "list" ? "" : " FILE"));
  TagFilter f;
  if (!ReadTagFilter(a, &f)) return kExitUsage;
  const char* const file_not_written = "文件不能写！";
  // Checked before the login, so a path that cannot be written costs neither a password nor a read
  // of the whole list. The message is UTF-8 and goes out with fprintf, because Warn expects GBK.
  if (std::string why; sub == "export" && !plat::CheckOutputFile(a.Pos()[1], &why)) {
    fprintf(stderr, "qel4tool: %s %s: %s\n", file_not_written, a.Pos()[1].c_str(), why.c_str());
    return kExitRefused;
  }
  if (const int rc = sh.Login(); rc != kExitDone) return rc;
  TagList list;
  if (const int rc = list.Refresh(sh.Api(), f.name, f.desc, f.type); rc != 0) return sh.Refused(rc);
  if (sub == "list") {
    PrintTagList(list);
    return kExitDone;
  }
  const ExportResult r = ExportJob(list, false, a.Pos()[1]);
  // Writing can still fail after the check above, for example when the disk fills up.
  if (!r.written) {
    fprintf(stderr, "qel4tool: %s %s\n", file_not_written, r.error.c_str());
    return kExitRefused;
  }
  Shell::Say(Format(Gbk("导出 %d 个标签!").c_str(), r.count));
  for (const std::string& name : r.refused)
    Shell::Warn(name + "\t" + "a text holds a comma or a line end; not exported");
  // The other tags are in the file even when some were refused; the exit status tells a script
  // that the export is not complete.
  return r.refused.empty() ? kExitDone : kExitRefused;
}

}  // namespace qel4tool
