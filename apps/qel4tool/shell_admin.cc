// stats ... | vol list|load|unload | account ... | role ...
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/manage/account_book.h"
#include "tools/manage/stats_request.h"
#include "tools/manage/tool_texts.h"
#include "tools/manage/volume_table.h"
#include "apps/qel4tool/shell.h"

namespace qel4tool {

namespace {

// Accepts the text only as a whole decimal number from lo to hi. strtol stops at the first
// character it cannot use, so "12x" leaves *end at 'x' and is refused. For an empty text end
// already points at the terminator, which is why emptiness has its own test. *out is written only
// on success.
bool AdminInt(const std::string& text, long lo, long hi, long* out) {
  char* end = nullptr;
  const long v = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A new password from standard input, asked twice.
bool NewPassword(std::string* gbk, std::string* repeat_gbk) {
  std::string p, r;
  // Both lines are read before either is converted. They are not compared here: passwd compares
  // them itself, while account add hands both to the book's check.
  if (!Shell::ReadSecret("new password: ", &p) || !Shell::ReadSecret("new password again: ", &r)) {
    fprintf(stderr, "qel4tool: the new password and its repetition are expected on standard input\n");
    return false;
  }
  // ArgToGbk shows its own reason, so a failed conversion needs no further message from the
  // caller.
  return Shell::ArgToGbk(p, kAccountMax, "the password", gbk) && Shell::ArgToGbk(r, kAccountMax, "the password", repeat_gbk);
}

// Logs in, then fills the book from the server. The book needs the session, so the order is fixed.
// Whatever fails has been shown already, and callers just pass the status on.
int AdminRefresh(Shell& sh, AccountBook* book) {
  if (const int rc = sh.Login(); rc != kExitDone) return rc;
  if (const int rc = book->Refresh(sh.Api()); rc != 0) return sh.Refused(rc);
  return kExitDone;
}

}  // namespace

int StatsCommand(Shell& sh, const std::vector<std::string>& words) {
  CmdArgs a;
  std::string why;
  if (!a.Parse(words, {"--expr", "--open", "--closed"}, {}, &why)) return Usage(why);
  const auto& p = a.Pos();
  // The help needs neither a tag nor the server, so it is answered before the word count is
  // checked and before any login.
  if (p.size() == 1 && p[0] == "help") {
    Shell::Say(ExprHelpText());
    return kExitDone;
  }
  // From here on p[0] to p[3] exist: the kind, the tag, the start and the end.
  if (p.size() != 4) return Usage("stats minmax|duration|switch TAG START END");
  StatsKind kind;
  if (p[0] == "minmax") kind = StatsKind::kMinMax;
  else if (p[0] == "duration") kind = StatsKind::kDuration;
  else if (p[0] == "switch") kind = StatsKind::kSwitch;
  else return Usage("stats: minmax, duration, switch or help");
  // An option of another kind is refused instead of ignored. minmax and duration take --expr,
  // switch takes --open and --closed.
  if (kind == StatsKind::kSwitch && a.Has("--expr")) return Usage("stats switch takes --open and --closed");
  if (kind != StatsKind::kSwitch && (a.Has("--open") || a.Has("--closed"))) return Usage("--open and --closed: stats switch");
  StatsArgs args;
  args.start = p[2];
  args.end = p[3];
  long open_value = 0, closed_value = 1;
  // An option left out is parsed from its fallback text, so open is 0 and closed is 1. The int32
  // bounds keep the casts below from losing anything.
  if (!AdminInt(a.Get("--open", "0"), INT32_MIN, INT32_MAX, &open_value) ||
      !AdminInt(a.Get("--closed", "1"), INT32_MIN, INT32_MAX, &closed_value))
    return Usage("--open and --closed: whole numbers");
  args.open_value = static_cast<int>(open_value);
  args.closed_value = static_cast<int>(closed_value);
  // Names and expressions reach the server as GBK; the field limits are
  // the request's own checks.
  if (!Shell::ArgToGbk(p[1], 1024, "the tag name", &args.tag) ||
      !Shell::ArgToGbk(a.Get("--expr"), 1024, "the expression", &args.expr))
    return kExitUsage;
  StatsRequest req(kind);
  // An empty message means the arguments passed. A failed check ends with kExitUsage, before the
  // password is asked for; a refusal by the server further down gives kExitRefused.
  if (const std::string msg = req.Check(args); !msg.empty()) {
    Shell::Warn(msg);
    return kExitUsage;
  }
  if (const int rc = sh.Login(); rc != kExitDone) return rc;
  if (const int rc = req.Run(sh.Api()); rc != 0) return sh.Refused(rc);
  Shell::Say(req.ResultText(req.ElapsedMs()));
  return kExitDone;
}

int VolCommand(Shell& sh, const std::vector<std::string>& words) {
  CmdArgs a;
  std::string why;
  if (!a.Parse(words, {}, {"--yes"}, &why)) return Usage(why);
  const auto& p = a.Pos();
  const bool list = p.size() == 1 && p[0] == "list";
  long number = 0;
  // AdminInt comes last in the condition, so it sees p[1] only when there are two words and the
  // first is load or unload. "vol load 3" sets number to 3; "vol load -1" ends in the usage text.
  if (!list && !(p.size() == 2 && (p[0] == "load" || p[0] == "unload") && AdminInt(p[1], 0, INT32_MAX, &number)))
    return Usage("vol list | vol load N | vol unload N [--yes]");
  const std::string note = Gbk("卷被卸载后可以拷贝，删除。在卷卸载状态下，任何对该卷的数据读写访问都将失败。");
  // With no terminal and no --yes the answer can only be no, so this is settled before the login.
  // Confirm is called just for its hint, and its result is not needed.
  if (!list && p[0] == "unload" && !a.Has("--yes") && isatty(STDIN_FILENO) == 0) {
    Shell::Confirm(note, false);
    return kExitUsage;
  }
  if (const int rc = sh.Login(); rc != kExitDone) return rc;
  VolumeTable table;
  // The table has to be current before CheckLoad or CheckUnload judges the volume by it.
  if (const int rc = table.Refresh(sh.Api()); rc != 0) return sh.Refused(rc);
  if (list) {
    Shell::Say(VolumeTable::HeadLine());
    for (const VolumeEntry& e : table.Entries()) Shell::Say(VolumeTable::RowLine(e));
    return kExitDone;
  }
  const int n = static_cast<int>(number);
  const bool load = p[0] == "load";
  if (const std::string msg = load ? table.CheckLoad(n) : table.CheckUnload(n); !msg.empty()) {
    Shell::Warn(msg);
    return kExitUsage;
  }
  // Only unload asks. The question carries the volume number, so unloading volume 3 ends it with "
  // (3)".
  if (!load && !Shell::Confirm(note + Format(" (%d)", n), a.Has("--yes"))) return kExitUsage;
  if (const int rc = load ? sh.Api().VolLoad(n) : sh.Api().VolDown(n); rc != 0) return sh.Refused(rc);
  // The message repeats the number as typed: "vol load 007" loads volume 7 and reports 007.
  Shell::Say(Format(Gbk(load ? "卷<%s>成功加载!" : "卷<%s>成功卸载!").c_str(), p[1].c_str()));
  return kExitDone;
}

int AccountCommand(Shell& sh, const std::vector<std::string>& words) {
  CmdArgs a;
  std::string why;
  if (!a.Parse(words, {"--role", "--desc"}, {"--enabled", "--disabled", "--yes"}, &why)) return Usage(why);
  const auto& p = a.Pos();
  const std::string sub = p.empty() ? "" : p[0];
  AccountBook book;
  if (sub == "list" && p.size() == 1) {
    if (const int rc = AdminRefresh(sh, &book); rc != kExitDone) return rc;
    Shell::Say(AccountBook::AccountHead());
    for (const OptRecord& op : book.Accounts()) Shell::Say(AccountBook::AccountLine(op));
    return kExitDone;
  }
  if (sub == "passwd" && p.size() <= 2) {
    std::string name;
    if (p.size() == 2 && !Shell::ArgToGbk(p[1], kAccountMax, "the account", &name)) return kExitUsage;
    if (const int rc = sh.Login(); rc != kExitDone) return rc;
    // No name, or an empty one, means the account logged in with.
    if (name.empty()) name = sh.User();
    std::string old = sh.LoginPassword();
    // The login password serves as the old one for the own account; for another account it is read
    // as a further line. Standard input therefore holds the login password, the old password
    // (another account only), then the new one twice.
    if (name != sh.User()) {
      std::string o;
      if (!Shell::ReadSecret("old password: ", &o) || !Shell::ArgToGbk(o, kAccountMax, "the password", &old))
        return kExitUsage;
    }
    std::string pw, repeat;
    if (!NewPassword(&pw, &repeat)) return kExitUsage;
    if (pw != repeat) {
      Shell::Warn(Gbk("两次密码填写不正确!"));
      return kExitUsage;
    }
    // Two empty lines are equal and pass the comparison above, so emptiness is tested separately.
    if (pw.empty()) {
      Shell::Warn(Gbk("请填写密码!"));
      return kExitUsage;
    }
    if (const int rc = sh.Api().OptModPass(name.c_str(), old.c_str(), pw.c_str()); rc != 0) return sh.Refused(rc);
    return kExitDone;
  }
  // A known word with the wrong number of names, such as "list x" or "passwd a b", also falls
  // through to this usage text.
  if (p.size() != 2 || (sub != "add" && sub != "modify" && sub != "delete"))
    return Usage("account list | add NAME [--role R] [--desc D] [--disabled] | modify NAME [--role R] [--desc D] "
                 "[--enabled|--disabled] | delete NAME [--yes] | passwd [NAME]");
  AccountFields f;
  if (!Shell::ArgToGbk(p[1], 1024, "the account", &f.name) || !Shell::ArgToGbk(a.Get("--role"), 1024, "the role", &f.role) ||
      !Shell::ArgToGbk(a.Get("--desc"), 1024, "the description", &f.description))
    return kExitUsage;
  if (sub == "delete" && !a.Has("--yes") && isatty(STDIN_FILENO) == 0) {
    Shell::Confirm("", false);
    return kExitUsage;
  }
  if (const int rc = AdminRefresh(sh, &book); rc != kExitDone) return rc;
  std::string msg;
  OptRecord op{};
  if (sub == "add") {
    // The new password is read after the login, so the login password is the first line on
    // standard input and a failed login never asks for a new one.
    if (!NewPassword(&f.password, &f.repeat)) return kExitUsage;
    // No role given: the first listed, as the dialog preselects it.
    if (f.role.empty() && !book.Roles().empty()) f.role.assign(book.Roles()[0].name, FieldLen(book.Roles()[0].name, kOptNameLen));
    f.enabled = !a.Has("--disabled");
    msg = book.CheckAddAccount(sh.Api(), f, &op);
  } else if (sub == "modify") {
    // What is not given stays as listed.
    if (const OptRecord* cur = book.FindAccount(f.name)) {
      // The length is taken with the size of the record's field, so assign copies that many bytes
      // and does not search for a terminator itself.
      if (!a.Has("--role")) f.role.assign(cur->role, FieldLen(cur->role, sizeof(cur->role)));
      if (!a.Has("--desc")) f.description.assign(cur->description, FieldLen(cur->description, sizeof(cur->description)));
      // --enabled is looked at first and wins if both flags are given; with neither, the listed
      // state stays.
      f.enabled = a.Has("--enabled") ? true : a.Has("--disabled") ? false : cur->enabled != 0;
    }
    msg = book.CheckModifyAccount(sh.Api(), f, &op);
  } else {
    msg = book.CheckDeleteAccount(sh.Api(), f.name);
    // The question follows the check, so a deletion the book refuses is never asked about.
    if (msg.empty() && !Shell::Confirm(Format(Gbk("删除账号 %s?").c_str(), f.name.c_str()), a.Has("--yes"))) return kExitUsage;
  }
  if (!msg.empty()) {
    Shell::Warn(msg);
    return kExitUsage;
  }
  // add and modify share one call, which takes the record handed to their checks; a deletion needs
  // only the name.
  const int rc = sub == "delete" ? sh.Api().OptDelOpt(f.name.c_str()) : sh.Api().OptAddOpt(&op);
  return rc != 0 ? sh.Refused(rc) : kExitDone;
}

int RoleCommand(Shell& sh, const std::vector<std::string>& words) {
  CmdArgs a;
  std::string why;
  if (!a.Parse(words, {"--desc", "--rights"}, {"--yes"}, &why)) return Usage(why);
  const auto& p = a.Pos();
  const std::string sub = p.empty() ? "" : p[0];
  AccountBook book;
  if (sub == "list" && p.size() == 1) {
    if (const int rc = AdminRefresh(sh, &book); rc != kExitDone) return rc;
    Shell::Say(AccountBook::RoleHead());
    for (const ActRecord& act : book.Roles()) Shell::Say(AccountBook::RoleLine(act));
    return kExitDone;
  }
  if (p.size() != 2 || (sub != "add" && sub != "modify" && sub != "delete"))
    return Usage("role list | add NAME [--desc D] [--rights read,write,tag,admin,control] | modify NAME [...] | "
                 "delete NAME [--yes]");
  RoleFields f;
  if (!Shell::ArgToGbk(p[1], 1024, "the role", &f.name) ||
      !Shell::ArgToGbk(a.Get("--desc"), 1024, "the description", &f.description))
    return kExitUsage;
  // Parsed only when given and before the login, so a misspelt right costs no connection.
  if (a.Has("--rights") && !AccountBook::ParseRights(a.Get("--rights"), &f.rights))
    return Usage("--rights: read, write, tag, admin, control, separated by commas");
  if (sub == "delete" && !a.Has("--yes") && isatty(STDIN_FILENO) == 0) {
    Shell::Confirm("", false);
    return kExitUsage;
  }
  if (const int rc = AdminRefresh(sh, &book); rc != kExitDone) return rc;
  std::string msg;
  ActRecord act{};
  if (sub == "add") {
    msg = book.CheckAddRole(sh.Api(), f, &act);
  } else if (sub == "modify") {
    if (const ActRecord* cur = book.FindRole(f.name)) {
      if (!a.Has("--desc")) f.description.assign(cur->description, FieldLen(cur->description, sizeof(cur->description)));
      // Given rights replace the listed ones and are not added to them: for a role with read and
      // write, "--rights read" passes on read alone.
      if (!a.Has("--rights")) f.rights = cur->rights;
    }
    msg = book.CheckModifyRole(sh.Api(), f, &act);
  } else {
    msg = book.CheckDeleteRole(sh.Api(), f.name);
    if (msg.empty() && !Shell::Confirm(Format(Gbk("删除角色 %s?").c_str(), f.name.c_str()), a.Has("--yes"))) return kExitUsage;
  }
  if (!msg.empty()) {
    Shell::Warn(msg);
    return kExitUsage;
  }
  // As with accounts, add and modify end in the same call, and only a deletion goes by name.
  const int rc = sub == "delete" ? sh.Api().OptDelAct(f.name.c_str()) : sh.Api().OptAddAct(&act);
  return rc != 0 ? sh.Refused(rc) : kExitDone;
}

}  // namespace qel4tool
