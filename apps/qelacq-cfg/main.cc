// qelacq-cfg: builds and edits the folder of a headless qelacq: settings,
// devices, driver configuration, tags and the server connection. It takes
// the folder's lock, so it never edits a project while qelacq runs it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <iostream>
#include <string>
#include <vector>

#include "apps/qelacq/core/acq_core.h"
#include "apps/qelacq/core/acq_folder.h"
#include "apps/qelacq/core/log_queue.h"
#include "apps/qelacq/core/tag_exchange.h"
#include "common/base_util.h"
#include "platform/core/gbk.h"
#include "platform/dynlib/dynlib.h"

namespace {

using acq::CAcqCore;
using acq::CDrvItem;

int Usage() {
  fprintf(stderr,
          "usage: qelacq-cfg [--folder DIR] COMMAND ...\n"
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
          "  set-connection ADDR PORT USER  the server of entry 0; the password is read from stdin\n"
          "  list\n");
  return 2;
}

// Log lines of the engine go to stderr at once.
void FlushLog() {
  std::string line;
  while (acq::TheLogQueue().Pop(&line)) fprintf(stderr, "%s\n", line.c_str());
}

int Fail(const std::string& text) {
  FlushLog();
  fprintf(stderr, "qelacq-cfg: %s\n", text.c_str());
  return 1;
}

bool ReadBytes(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
    out->insert(out->end(), buf, buf + n);
    if (out->size() > (64u << 20)) break;
  }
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
    if (access(to.c_str(), F_OK) != 0 && access(from.c_str(), F_OK) == 0 && symlink(from.c_str(), to.c_str()) != 0)
      fprintf(stderr, "qelacq-cfg: cannot link %s\n", to.c_str());
  };
  link_one(prog + "system/qel4api.so", folder + "system/qel4api.so");
  if (DIR* dir = opendir((prog + "drivers").c_str())) {
    while (struct dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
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
  if (d->Create() == nullptr) {
    *error = "创建驱动实例<" + plat::GbkToUtf8(d->name) + ">失败!";
    return false;
  }
  return true;
}

int Save(CAcqCore& core) {
  if (!core.SaveProject()) return Fail("cannot save " + core.ProjectPath());
  FlushLog();
  return 0;
}

int Run(CAcqCore& core, const std::vector<std::string>& args) {
  const std::string& cmd = args[0];
  auto device = [&](CDrvItem** out) -> bool {
    *out = core.FindDevice(plat::Utf8ToGbk(args[1]));
    return *out != nullptr;
  };
  CDrvItem* d = nullptr;
  std::string error;
  if (cmd == "list" && args.size() == 1) {
    for (const std::string& name : core.DeviceNames()) {
      CDrvItem* item = core.FindDevice(name);
      printf("%s\tkey=%d\tdriver=%s\ttags=%zu\tconfig=%zu bytes\n", plat::GbkToUtf8(name).c_str(), item->key,
             plat::GbkToUtf8(item->drv_file).c_str(), item->tags.Count(), item->blob.size());
    }
    const acq::DbConList& c = core.Connections();
    if (c.count > 0)
      printf("connection: %s:%d user %s\n", c.entries[0].address, c.entries[0].port, c.entries[0].account);
    else
      printf("connection: none\n");
    return 0;
  }
  if (cmd == "add-device" && args.size() == 3) {
    const std::string name = plat::Utf8ToGbk(args[1]);
    if (core.HasDevice(name)) return Fail("device exists: " + args[1]);
    if (acq::DriverFileName(args[2]).empty()) return Fail("not a driver file name: " + args[2]);
    auto item = std::make_unique<CDrvItem>();
    item->name = name;
    item->drv_file = args[2];
    item->key = core.NextDeviceKey();
    if (!Bind(core, item.get(), &error)) return Fail(error);
    item->RefreshConfig();
    core.InsertDevice(std::move(item));
    return Save(core);
  }
  if (cmd == "delete-device" && args.size() == 2) {
    if (!device(&d)) return Fail("no device " + args[1]);
    core.RemoveDevice(d->name);
    return Save(core);
  }
  if (cmd == "set-config" && args.size() == 3) {
    if (!device(&d)) return Fail("no device " + args[1]);
    std::vector<uint8_t> blob;
    if (!ReadBytes(args[2], &blob)) return Fail("cannot read " + args[2]);
    // The blob is kept only when the driver reads it back whole.
    d->DestroyInstance();
    d->blob = blob;
    if (!Bind(core, d, &error)) return Fail(error);
    if (!d->RefreshConfig() || d->blob != blob) return Fail("the driver does not take this configuration whole");
    return Save(core);
  }
  if (cmd == "pull-tags" && args.size() >= 2 && args.size() <= 4) {
    if (!device(&d)) return Fail("no device " + args[1]);
    int policy = 8;
    bool tag_name_db = false;
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--tag-name-as-db") tag_name_db = true;
      else policy = atoi(args[i].c_str());
    }
    if (!Bind(core, d, &error)) return Fail(error);
    const acq::ExchangeResult r = acq::PullTags(d, policy, tag_name_db);
    printf("%s\n", r.message.c_str());
    if (r.refused) return 1;
    return r.changed ? Save(core) : 0;
  }
  if (cmd == "check-tags" && args.size() == 2) {
    if (!device(&d)) return Fail("no device " + args[1]);
    if (!Bind(core, d, &error)) return Fail(error);
    std::vector<std::string> unmatched;
    const acq::ExchangeResult r = acq::CheckTags(d, &unmatched);
    for (const std::string& n : unmatched) printf("%s\n", plat::GbkToUtf8(n).c_str());
    printf("%s\n", r.message.c_str());
    return r.refused ? 1 : 0;
  }
  if (cmd == "import-tags" && (args.size() == 3 || args.size() == 4)) {
    if (!device(&d)) return Fail("no device " + args[1]);
    const int policy = args.size() == 4 ? atoi(args[3].c_str()) : 0x1FF;
    const acq::ExchangeResult r = acq::ImportTags(d, args[2], policy);
    printf("%s\n", r.message.c_str());
    if (r.refused) return 1;
    return r.changed ? Save(core) : 0;
  }
  if ((cmd == "export-tags" || cmd == "export-qel4tag") && args.size() == 3) {
    if (!device(&d)) return Fail("no device " + args[1]);
    const acq::ExchangeResult r = acq::ExportTags(d, args[2], cmd == "export-qel4tag", false);
    printf("%s\n", r.message.c_str());
    return r.refused ? 1 : 0;
  }
  if (cmd == "set-connection" && args.size() == 4) {
    acq::DbConEntry e{};
    const long port = strtol(args[2].c_str(), nullptr, 10);
    if (args[1].empty() || args[1].size() > 15) return Fail("address of 1 to 15 characters expected");
    if (args[3].empty() || args[3].size() > 15) return Fail("user of 1 to 15 characters expected");
    if (port <= 0 || port > 65535) return Fail("port 1..65535 expected");
    std::string password;
    if (!std::getline(std::cin, password)) password.clear();
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.size() > 15) return Fail("a password of at most 15 bytes expected");
    memcpy(e.address, args[1].data(), args[1].size());
    memcpy(e.account, args[3].data(), args[3].size());
    memcpy(e.password, password.data(), password.size());
    e.port = static_cast<uint16_t>(port);
    acq::DbConList& list = core.Connections();
    list.entries[0] = e;
    if (list.count < 1) list.count = 1;
    if (!list.Save(&error)) return Fail("cannot save " + list.path + ": " + error);
    FlushLog();
    return 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder_arg;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--folder") == 0 && i + 1 < argc) folder_arg = argv[++i];
    else args.push_back(argv[i]);
  }
  if (args.empty()) return Usage();
  const std::string folder = acq::ResolveFolder(folder_arg);
  if (args[0] == "init") {
    if (args.size() != 2) return Usage();
    if (!MakeDirs((folder + "system/").c_str())) return Fail("cannot create " + folder + "system/");
  }
  acq::CFolderLock lock;
  const int locked = lock.Take(folder);
  if (locked == 0) return Fail("qelacq or qelacq-cfg runs in " + folder);
  if (args[0] == "init") return Init(folder, args[1]);
  acq::CIniConfig ini;
  std::string message;
  if (locked < 0 || !acq::ReadSettings(folder, &ini, &message)) {
    fprintf(stderr, "%s\n", message.empty() ? "读入系统配置文件出错!" : message.c_str());
    return 2;
  }
  int rc;
  {
    CAcqCore core;
    core.Open(folder, ini.projectname, nullptr);
    rc = Run(core, args);
  }
  FlushLog();
  return rc;
}
