// qelacq-cfg: builds and edits the folder of a headless qelacq: settings,
// devices, driver configuration, tags and the server connection. A verb
// that changes the folder takes the folder's lock, so it never edits a
// project while qelacq runs it; the verbs that only read work beside a
// running node.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "acq/core/acq_core.h"
#include "acq/core/acq_folder.h"
#include "acq/core/log_queue.h"
#include "acq/core/tag_exchange.h"
#include "common/base_util.h"
#include "common/cli.h"
#include "common/gbk.h"
#include "common/file_io.h"
#include "platform/dynlib/dynlib.h"

namespace {

using acq::CAcqCore;
using acq::CDrvItem;

constexpr const char* kProg = "qelacq-cfg";
// The defaults and ranges quoted here are coded again in Run, ParsePolicy and CheckConnection, so
// a change to one of them has to be made in both places.
constexpr const char* kUsage =
    "usage: qelacq-cfg [--folder DIR] COMMAND ...\n"
    "       qelacq-cfg --help | --version\n"
    "  init NAME                      settings for project NAME (autorun on), folders, libraries\n"
    "  add-device NAME DRIVER         a device on drivers/DRIVER with the driver's default configuration\n"
    "  delete-device NAME\n"
    "  set-config NAME FILE           the driver configuration blob from FILE\n"
    "  pull-tags NAME [POLICY] [--tag-name-as-db]\n"
    "                                 tags from the driver (POLICY: 1 description, 2 unit, 4 type, 8 new; 8)\n"
    "  check-tags NAME                tags whose driver tag the driver does not list\n"
    "  import-tags NAME FILE [POLICY] a dactags file (POLICY as the import dialog; 511)\n"
    "  export-tags NAME FILE          the device's tags as a dactags file\n"
    "  export-qel4tag NAME FILE       the device's tags as the database's qel4tag table\n"
    "  set-connection ADDR PORT USER  the server of entry 0: a dotted IPv4 address (not 0.0.0.0),\n"
    "                                 port 1024..65535, user of 1..15 bytes; the password\n"
    "                                 (1..15 bytes) is read from the first line of stdin\n"
    "  list                           the devices and the connection\n"
    "  status                         the folder, its project and whether qelacq runs there\n"
    "                                 (exit 0 running, 3 not running)\n"
    "DIR defaults to the program's folder. list, status, check-tags and the exports only\n"
    "read the folder and work while qelacq runs.\n";

// One row per verb: its argument counts (after the verb) and whether it
// changes the folder (and so takes the lock).
struct Verb {
  const char* name;
  // POLICY counts as an argument, options do not: "pull-tags NAME 12" has two arguments,
  // "pull-tags NAME --tag-name-as-db" has one.
  size_t min_args;
  size_t max_args;
  bool changes_folder;
};

// A new verb needs a row here and a branch in Run. init and status have rows too, but main answers
// them before Run is reached.
constexpr Verb kVerbs[] = {
    {"init", 1, 1, true},          {"add-device", 2, 2, true},     {"delete-device", 1, 1, true},
    {"set-config", 2, 2, true},    {"pull-tags", 1, 2, true},      {"check-tags", 1, 1, false},
    {"import-tags", 2, 3, true},   {"export-tags", 2, 2, false},   {"export-qel4tag", 2, 2, false},
    {"set-connection", 3, 3, true}, {"list", 0, 0, false},         {"status", 0, 0, false},
};

// The result points into the static table, so Request can keep it for the whole run.
const Verb* FindVerb(std::string_view name) {
  for (const Verb& v : kVerbs)
    if (name == v.name) return &v;
  return nullptr;
}

// Accepts decimal digits only, so "-1" and "0x8" fail. The four-character limit keeps atoi far
// from overflow, and the bound is all nine policy bits: "511" passes, "512" does not. *out is
// written before the bound is tested, so it counts only when the result is true.
bool ParsePolicy(const std::string& text, int* out) {
  if (text.empty() || text.size() > 4) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *out = atoi(text.c_str());
  return *out <= 0x1FF;
}

// The connection of entry 0 as given on the command line, checked as the
// connection dialog checks it; empty when good, else why not.
std::string CheckConnection(const std::string& address, const std::string& port, const std::string& user,
                            const std::string& password, acq::DbConEntry* e) {
  in_addr a;
  if (address.size() > 15 || inet_pton(AF_INET, address.c_str(), &a) != 1)
    return "not a dotted IPv4 address: '" + address + "'";
  if (a.s_addr == 0) return "0.0.0.0 is not a server address";
  long value = 0;
  // The digit test comes before strtol, which would otherwise accept leading blanks, a sign or
  // trailing text. Five digits cannot overflow a long, and value is set only once both tests pass:
  // "70000" gets as far as the upper bound and is refused there.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      (value = strtol(port.c_str(), nullptr, 10)) < 1024 || value > 65535)
    return "port 1024..65535 expected: '" + port + "'";
  if (user.empty() || user.size() > 15) return "user of 1 to 15 bytes expected";
  if (password.empty()) return "empty password (give it on the first line of standard input)";
  if (password.size() > 15) return "password of at most 15 bytes expected";
  *e = acq::DbConEntry{};
  // memcpy adds no terminator, and the list verb prints address and account as C strings, so the
  // zero byte after each text has to come from the freshly initialized entry. The failing paths
  // above leave *e untouched.
  memcpy(e->address, address.data(), address.size());
  memcpy(e->account, user.data(), user.size());
  memcpy(e->password, password.data(), password.size());
  e->port = static_cast<uint16_t>(value);
  return std::string();
}

// Log lines of the engine go to stderr at once.
void FlushLog() {
  std::string line;
  while (acq::TheLogQueue().Pop(&line)) fprintf(stderr, "%s\n", line.c_str());
}

// Engine log lines go out first, so the details they give stand above this summary. Callers return
// the result directly as the exit code.
int Fail(const std::string& text) {
  FlushLog();
  fprintf(stderr, "qelacq-cfg: %s\n", text.c_str());
  return qelcli::kExitFailed;
}

// Appends to *out, and an empty file is a success that adds nothing. After false, *out may hold
// part of the file and must not be used.
bool ReadBytes(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
    out->insert(out->end(), buf, buf + n);
    // Ends a huge or endless input at most one buffer past 64 MiB; the size test below then turns
    // it into a failure. Exactly 64 MiB is accepted.
    if (out->size() > (64u << 20)) break;
  }
  // fread returns 0 both at the end of the file and on an error, so ferror has to tell them apart
  // while the file is still open.
  const bool ok = !ferror(f) && out->size() <= (64u << 20);
  fclose(f);
  return ok;
}

// Links the program folder's client library and drivers into a folder
// built elsewhere, unless the folder has its own.
void LinkLibraries(const std::string& folder) {
  const std::string prog = plat::ProgramFolder();
  if (prog.empty() || prog == folder) return;
  auto link_one = [](const std::string& from, const std::string& to) {
    // An existing target is left alone, so a second init does not replace a driver. A missing
    // source is skipped silently, and a failed link is only reported: init goes on without it.
    if (access(to.c_str(), F_OK) != 0 && access(from.c_str(), F_OK) == 0 && symlink(from.c_str(), to.c_str()) != 0)
      fprintf(stderr, "qelacq-cfg: cannot link %s\n", to.c_str());
  };
  link_one(prog + "system/qel4api.so", folder + "system/qel4api.so");
  if (DIR* dir = opendir((prog + "drivers").c_str())) {
    while (struct dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      // "x.so" qualifies; "x.so.1" and a bare ".so" do not.
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0)
        link_one(prog + "drivers/" + name, folder + "drivers/" + name);
    }
    closedir(dir);
  }
}

int Init(const std::string& folder, const std::string& name) {
  for (const char* sub : {"system/", "project/", "drivers/", "logs/"})
    if (!MakeDirs((folder + sub).c_str())) return Fail("cannot create " + folder + sub);
  acq::CIniTool tool;
  tool.path = folder + "system/qelacq.ini";
  // The project name is stored as typed, whereas Run converts device names to GBK before the core
  // sees them.
  tool.projectname = name;
  tool.autorun = 1;
  if (!tool.Write()) return Fail("cannot write " + tool.path);
  LinkLibraries(folder);
  return 0;
}

// A device bound to its driver with an instance made from its stored blob.
bool Bind(CAcqCore& core, CDrvItem* d, std::string* error) {
  d->drv_folder = core.Folder() + "drivers/";
  if (!d->LoadDriver(*error)) return false;
  // A caller that wants another configuration has to assign d->blob and drop the old instance
  // before Bind, as set-config does.
  if (d->Create() == nullptr) {
    *error = "创建驱动实例<" + plat::GbkToUtf8(d->name) + ">失败!";
    return false;
  }
  return true;
}

int Save(CAcqCore& core) {
  // The changes made in Run live in memory until this call, so a verb that returns earlier leaves
  // the project on disk as it was.
  if (!core.SaveProject()) return Fail("cannot save " + core.ProjectPath());
  FlushLog();
  return 0;
}

// A command line read whole before anything is touched.
struct Request {
  std::string folder_arg;
  std::vector<std::string> args;  // the verb and its arguments
  // Not null once ParseArgs has returned with done false.
  const Verb* verb = nullptr;
  bool tag_name_db = false;
  int policy = -1;                 // -1: the verb's default
  acq::DbConEntry connection{};    // set-connection, checked
};

// Each branch returns the process exit code, and the devices it finds stay owned by core.
// ParseArgs has checked the argument counts against kVerbs, which is why args[1] and args[2] are
// read without a test.
int Run(CAcqCore& core, const Request& req) {
  const std::vector<std::string>& args = req.args;
  const std::string& cmd = args[0];
  // Command line names are UTF-8 and the core's are GBK, hence the conversion. Only verbs with at
  // least one argument may call this.
  auto device = [&](CDrvItem** out) -> bool {
    *out = core.FindDevice(plat::Utf8ToGbk(args[1]));
    return *out != nullptr;
  };
  CDrvItem* d = nullptr;
  std::string error;
  if (cmd == "list") {
    for (const std::string& name : core.DeviceNames()) {
      CDrvItem* item = core.FindDevice(name);
      printf("%s\tkey=%d\tdriver=%s\ttags=%zu\tconfig=%zu bytes\n", plat::GbkToUtf8(name).c_str(), item->key,
             plat::GbkToUtf8(item->drv_file).c_str(), item->tags.Count(), item->blob.size());
    }
    const acq::DbConList& c = core.Connections();
    // Only entry 0 is shown, and its password is left out.
    if (c.count > 0)
      printf("connection: %s:%d user %s\n", c.entries[0].address, c.entries[0].port, c.entries[0].account);
    else
      printf("connection: none\n");
    return 0;
  }
  if (cmd == "add-device") {
    const std::string name = plat::Utf8ToGbk(args[1]);
    // InsertDevice replaces a device of the same name, so a duplicate has to be refused here.
    if (core.HasDevice(name)) return Fail("device exists: " + args[1]);
    if (acq::DriverFileName(args[2]).empty()) return Fail("not a driver file name: " + args[2]);
    auto item = std::make_unique<CDrvItem>();
    item->name = name;
    item->drv_file = args[2];
    item->key = core.NextDeviceKey();
    // The item is still owned by this branch: when the driver cannot be bound, it is freed on
    // return and the core never holds it.
    if (!Bind(core, item.get(), &error)) return Fail(error);
    item->RefreshConfig();
    core.InsertDevice(std::move(item));
    return Save(core);
  }
  if (cmd == "delete-device") {
    if (!device(&d)) return Fail("no device " + args[1]);
    core.RemoveDevice(d->name);
    return Save(core);
  }
  if (cmd == "set-config") {
    if (!device(&d)) return Fail("no device " + args[1]);
    std::vector<uint8_t> blob;
    // The file is read before the device is touched, because the next step already gives up the
    // old instance.
    if (!ReadBytes(args[2], &blob)) return Fail("cannot read " + args[2]);
    // The blob is kept only when the driver reads it back whole.
    d->DestroyInstance();
    d->blob = blob;
    if (!Bind(core, d, &error)) return Fail(error);
    // RefreshConfig puts the driver's own version into d->blob. If the file has 100 bytes and the
    // driver gives back 96, or 100 with one changed, the command fails; as Save is not reached,
    // the stored configuration stays.
    if (!d->RefreshConfig() || d->blob != blob) return Fail("the driver does not take this configuration whole");
    return Save(core);
  }
  if (cmd == "pull-tags") {
    if (!device(&d)) return Fail("no device " + args[1]);
    // 0 is a valid POLICY, so "not given" has to be negative.
    const int policy = req.policy < 0 ? 8 : req.policy;
    const bool tag_name_db = req.tag_name_db;
    if (!Bind(core, d, &error)) return Fail(error);
    const acq::ExchangeResult r = acq::PullTags(d, policy, tag_name_db);
    printf("%s\n", r.message.c_str());
    if (r.refused) return 1;
    // When nothing changed, the project file is not written and the exit code is still 0.
    return r.changed ? Save(core) : 0;
  }
  if (cmd == "check-tags") {
    if (!device(&d)) return Fail("no device " + args[1]);
    if (!Bind(core, d, &error)) return Fail(error);
    std::vector<std::string> unmatched;
    const acq::ExchangeResult r = acq::CheckTags(d, &unmatched);
    for (const std::string& n : unmatched) printf("%s\n", plat::GbkToUtf8(n).c_str());
    printf("%s\n", r.message.c_str());
    // Unmatched tags are a result and not a failure, so they do not affect the exit code.
    return r.refused ? 1 : 0;
  }
  if (cmd == "import-tags") {
    if (!device(&d)) return Fail("no device " + args[1]);
    // The default sets all nine policy bits. There is no Bind in this branch, as the tags come
    // from the file.
    const int policy = req.policy < 0 ? 0x1FF : req.policy;
    const acq::ExchangeResult r = acq::ImportTags(d, args[2], policy);
    printf("%s\n", r.message.c_str());
    if (r.refused) return 1;
    return r.changed ? Save(core) : 0;
  }
  if (cmd == "export-tags" || cmd == "export-qel4tag") {
    if (!device(&d)) return Fail("no device " + args[1]);
    // An export runs without the lock: it must not replace a file of the
    // folder under a running node.
    for (const std::string& own : {core.ProjectPath(), core.Folder() + "system/qelacq.ini",
                                   core.Folder() + "system/dbscon.cfg", core.Folder() + "system/qelacq.lock"})
      if (plat::SameFile(args[2], own)) return qelcli::UsageError(kProg, "the output " + args[2] + " is " + own, kUsage);
    const acq::ExchangeResult r = acq::ExportTags(d, args[2], cmd == "export-qel4tag", false);
    printf("%s\n", r.message.c_str());
    return r.refused ? 1 : 0;
  }
  if (cmd == "set-connection") {
    const acq::DbConEntry e = req.connection;
    acq::DbConList& list = core.Connections();
    list.entries[0] = e;
    // The count only grows from 0 to 1, so in a list of three, entries 1 and 2 survive the change
    // of entry 0.
    if (list.count < 1) list.count = 1;
    if (!list.Save(&error)) return Fail("cannot save " + list.path + ": " + error);
    FlushLog();
    return 0;
  }
  // Reached only by a verb that has a row in kVerbs but no branch above.
  return Fail("unknown command " + cmd);
}

// Reads the whole command line; kExitOk to go on, else the exit code (help,
// version and usage errors are answered here).
int ParseArgs(int argc, char** argv, Request* req, bool* done) {
  *done = true;
  // A separate first pass lets help and version win over errors elsewhere on the line: "bogus
  // --help" prints the help.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (qelcli::IsHelp(a)) return qelcli::PrintHelp(kUsage);
    if (qelcli::IsVersion(a)) return qelcli::PrintVersion(kProg);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--folder") {
      if (i + 1 >= argc) return qelcli::UsageError(kProg, "option '--folder' needs a folder", kUsage);
      // The next argument is taken whatever it looks like, and a repeated --folder overrides the
      // earlier one.
      req->folder_arg = argv[++i];
    } else if (a == "--tag-name-as-db") {
      req->tag_name_db = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return qelcli::UnknownOption(kProg, a, kUsage);
    } else {
      // A lone "-" and an empty string land here too, which is why init tests for an empty name
      // below.
      req->args.push_back(a);
    }
  }
  if (req->args.empty()) return qelcli::UsageError(kProg, "a command is needed", kUsage);
  req->verb = FindVerb(req->args[0]);
  if (req->verb == nullptr) return qelcli::UsageError(kProg, "unknown command '" + req->args[0] + "'", kUsage);
  const Verb& v = *req->verb;
  const size_t n = req->args.size() - 1;
  if (n < v.min_args || n > v.max_args)
    return qelcli::UsageError(kProg, std::string("wrong number of arguments for ") + v.name, kUsage);
  // Tested after the loop because the option may stand before the verb.
  if (req->tag_name_db && req->args[0] != "pull-tags")
    return qelcli::UnknownOption(kProg, "--tag-name-as-db", kUsage);
  const std::string& cmd = req->args[0];
  // Taking POLICY off args leaves the same fixed arguments for Run whether or not it was given; n
  // still counts it.
  if ((cmd == "pull-tags" && n == 2) || (cmd == "import-tags" && n == 3)) {
    if (!ParsePolicy(req->args.back(), &req->policy))
      return qelcli::UsageError(kProg, "POLICY 0..511 expected: '" + req->args.back() + "'", kUsage);
    req->args.pop_back();
  }
  if (cmd == "init" && req->args[1].empty()) return qelcli::UsageError(kProg, "an empty project name", kUsage);
  // Standard input is read only after the verb and its argument count have passed, so a mistyped
  // command does not wait for a password.
  if (cmd == "set-connection") {
    std::string password;
    if (!std::getline(std::cin, password)) password.clear();
    // Input with CRLF line ends leaves a '\r' that would otherwise become part of the password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    const std::string why = CheckConnection(req->args[1], req->args[2], req->args[3], password, &req->connection);
    std::fill(password.begin(), password.end(), '\0');
    if (!why.empty()) return qelcli::UsageError(kProg, why, kUsage);
  }
  *done = false;
  return qelcli::kExitOk;
}

// The exit code speaks only of the node: unreadable settings print "project: none" and do not
// change it.
int Status(const std::string& folder) {
  printf("folder: %s\n", folder.c_str());
  acq::CIniConfig ini;
  std::string message;
  if (acq::ReadSettings(folder, &ini, &message)) printf("project: %s\n", ini.projectname.c_str());
  else printf("project: none (system/qelacq.ini)\n");
  const bool runs = acq::NodeRunsIn(folder) != 0;
  printf("qelacq: %s\n", runs ? "running" : "not running");
  return runs ? qelcli::kExitOk : qelcli::kExitNotRunning;
}

}  // namespace

int main(int argc, char** argv) {
  Request req;
  bool done = false;
  const int parsed = ParseArgs(argc, argv, &req, &done);
  if (done) return parsed;
  const std::string folder = acq::ResolveFolder(req.folder_arg);
  if (folder.empty()) return Fail("cannot name the working folder");
  const std::string& cmd = req.args[0];
  // Answered before the lock and the settings checks, so status also works on a folder that has no
  // settings yet.
  if (cmd == "status") return Status(folder);

  // Declared outside the block that holds the core, so the lock is given up only after the core is
  // destroyed. For the reading verbs it stays untaken.
  acq::CFolderLock lock;
  if (req.verb->changes_folder) {
    // Take reports a missing folder as negative, so init has to create system/ before it asks for
    // the lock.
    if (cmd == "init" && !MakeDirs((folder + "system/").c_str())) return Fail("cannot create " + folder + "system/");
    const int locked = lock.Take(folder);
    if (locked == 0) return Fail("qelacq or qelacq-cfg runs in " + folder);
    if (locked < 0) return Fail("no qelacq folder: " + folder + " (qelacq-cfg init NAME makes one)");
    if (cmd == "init") return Init(folder, req.args[1]);
  }
  acq::CIniConfig ini;
  std::string message;
  // Tested apart from ReadSettings so that a missing file gets the hint about init.
  if (access((folder + "system/qelacq.ini").c_str(), F_OK) != 0)
    return Fail("no qelacq folder: " + folder + " (qelacq-cfg init NAME makes one)");
  if (!acq::ReadSettings(folder, &ini, &message)) {
    // The settings' messages are worded for a message box; one line here.
    std::string line = message.empty() ? "读入系统配置文件出错!" : message;
    // Each pass turns two newlines into one blank, so the loop ends; single newlines stay.
    for (size_t at; (at = line.find("\n\n")) != std::string::npos;) line.replace(at, 2, " ");
    return Fail(line);
  }
  int rc;
  {
    // The inner block destroys the core before the last FlushLog, so lines logged while it closes
    // are printed as well.
    CAcqCore core;
    core.Open(folder, ini.projectname, nullptr);
    rc = Run(core, req);
  }
  FlushLog();
  return rc;
}
