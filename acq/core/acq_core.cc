/*
 * Runs the acquisition core: it reads a project into a map of devices, starts their drivers, and
 * gathers their values in a store from which the writer uploads while MayUpload agrees. Open has
 * to come first, since it sets the folder and connection list that StartServices works with, and
 * the node settings must be in place by then too. A control datagram takes the opposite path,
 * through OnCtrlDatagram and Control down to one driver. StopAll shuts these paths from the
 * outside in, with the writer last. Threads meet at the device map under m_lock, which methods
 * ending in Locked expect to be held already.
 */
#include "acq/core/acq_core.h"

#include <algorithm>
#include <cstring>

#include "common/net/net_util.h"

#include "acq/core/acq_project.h"
#include "acq/core/log_queue.h"
#include "common/base_util.h"
#include "common/gbk.h"
#include "platform/dynlib/dynlib.h"

namespace acq {
namespace {

// Device and driver names are held as GBK while log lines are UTF-8, so names are converted here
// on their way into a log line.
std::string U(const std::string& gbk) { return plat::GbkToUtf8(gbk); }

// The search restarts from the front after each erase, so a ".dap" that an erase has just joined
// together goes too: "a.d.dapap" becomes "a.dap" and then "a". ProjectPath can therefore append
// the suffix exactly once.
std::string StripDap(std::string name) {
  for (size_t at; (at = name.find(".dap")) != std::string::npos;) name.erase(at, 4);
  return name;
}

// An address list setting: its entries, with a log line for those dropped.
CCtrlAllowList AllowListFrom(const char* key, const std::string& text) {
  CCtrlAllowList list;
  const int dropped = list.Parse(text.c_str());
  if (dropped > 0) PostLogLine(std::string(key) + ": " + std::to_string(dropped) + "项不是IPv4地址或网段,已忽略");
  return list;
}

}  // namespace

NodeSettings NodeSettingsFrom(const CIniConfig& ini) {
  NodeSettings s;
  // The casts keep the low 16 bits only, so both ports must already lie in 0 to 65535.
  s.ctrlport = static_cast<uint16_t>(ini.ctrlport);
  s.heartport = static_cast<uint16_t>(ini.heartport);
  s.heartip = ini.heartip;
  s.bindaddr = ini.bindaddr;
  s.ctrlallow = ini.ctrlallow;
  s.heartallow = ini.heartallow;
  return s;
}

// The writer gets the addresses of the link and the store, which are declared before it and so are
// built first. The heartbeat members that MayUpload reads are declared after it, so the predicate
// must not be called before construction ends; StartServices is what starts the writer.
CAcqCore::CAcqCore() : m_writer(&m_link, &m_store, [this] { return MayUpload() != 0; }) {
  SetCallbackStore(&m_store);
}

CAcqCore::~CAcqCore() {
  StopPairServices();  // their threads reach the device map and the link
  m_writer.Stop();
  QEL::CSafeLock g(&m_lock);
  m_devices.clear();  // destroys every driver instance, unloads the libraries
  // Cleared only once the devices are gone, because a driver may deliver values until its instance
  // is destroyed.
  SetCallbackStore(nullptr);
}

std::string CAcqCore::ProjectPath() const { return m_folder + "project/" + m_project_name + ".dap"; }

// Returns 1 even when the project is missing or unreadable: the result of LoadProject is not
// passed on, and the core then runs with the device map it had, which is empty on a first call.
int CAcqCore::Open(const std::string& folder, const std::string& project_name, IDeviceTree* tree) {
  m_folder = folder;
  if (m_folder.empty() || m_folder.back() != '/') m_folder += '/';
  m_project_name = StripDap(project_name);
  m_tree = tree;
  LoadProject(ProjectPath());
  m_dbcon.path = m_folder + "system/dbscon.cfg";
  m_dbcon.Load();
  FillDeviceTree();
  return 1;
}

// Reads and decodes the file before taking the lock, and touches the map only after a complete
// read, so a missing or damaged file leaves the devices and the key counter as they were. Returns
// 1 only when the devices were replaced.
int CAcqCore::LoadProject(const std::string& path) {
  ProjectData p;
  std::string error;
  const LoadResult r = ReadProjectFile(path, &p, &error);
  QEL::CSafeLock g(&m_lock);
  if (r == LoadResult::kMissing) {
    PostLogLine("新建工程<" + path + ">");
    return 0;
  }
  if (r == LoadResult::kUnreadable) {
    // The file is kept as it is; the first save sets it aside first.
    m_bad_pending = true;
    PostLogLine("工程文件<" + path + ">不可读(" + error + "),以空工程运行");
    return 0;
  }
  PostLogLine("读入工程<" + path + ">");
  m_next_key = p.next_key;
  m_reserved = p.reserved;
  m_devices.clear();
  for (DeviceData& d : p.devices) {
    auto item = std::make_unique<CDrvItem>();
    item->key = d.key;
    item->name = d.name;
    item->drv_file = d.driver;
    item->blob = std::move(d.blob);
    for (const CTagItem& t : d.tags) item->tags.AppendLoaded(t);
    // std::move is just a cast here; the pointer is given up in the assignment itself, after
    // item->name has picked the slot. The map is keyed by name, so of two stored devices with one
    // name the later one stays.
    m_devices[item->name] = std::move(item);
  }
  return 1;
}

// Copies everything to be saved under the lock and does the file work without it, so a slow disk
// does not hold up control requests.
int CAcqCore::SaveProject() {
  ProjectData p;
  {
    QEL::CSafeLock g(&m_lock);
    p.next_key = m_next_key;
    p.reserved = m_reserved;
    for (const auto& [name, d] : m_devices) {
      DeviceData dd;
      dd.key = d->key;
      dd.name = d->name;
      dd.driver = d->drv_file;
      dd.blob = d->blob;
      for (size_t i = 0; i < d->tags.Count(); ++i) dd.tags.push_back(*d->tags.At(i));
      p.devices.push_back(std::move(dd));
    }
  }
  // The map yields devices by name; the file lists them by key. Devices with equal keys stay in
  // name order.
  std::stable_sort(p.devices.begin(), p.devices.end(),
                   [](const DeviceData& a, const DeviceData& b) { return a.key < b.key; });
  const std::string path = ProjectPath();
  MakeDirs((m_folder + "project/").c_str());
  // An unreadable project must be set aside before anything is written over it. If that fails,
  // nothing is saved and the flag stays set, so the next save tries again.
  if (m_bad_pending) {
    const std::string kept = KeepBadFile(path);
    if (kept.empty()) {
      PostLogLine("不可读的工程文件<" + path + ">不能保留,不保存工程");
      return 0;
    }
    PostLogLine("不可读的工程文件保留为<" + kept + ">");
    m_bad_pending = false;
  }
  if (!WriteProjectFile(path, EncodeProject(p))) {
    PostLogLine("保存工程<" + path + ">失败!");
    return 0;
  }
  return 1;
}

// Devices that share a driver file each pass that file again; AddDeviceNode is what puts them
// under a single driver node.
void CAcqCore::FillDeviceTree() {
  if (m_tree == nullptr) return;
  std::vector<std::pair<std::string, std::string>> nodes;  // driver file, device
  {
    QEL::CSafeLock g(&m_lock);
    for (const auto& [name, d] : m_devices) nodes.emplace_back(d->drv_file, d->name);
  }
  m_tree->Clear();
  for (const auto& [file, device] : nodes) m_tree->AddDeviceNode(file, device);
}

// A device whose library does not load stays in the map unbound, and the loop goes on with the
// others. Control answers kCtrlNoDevice for it, and StopAll passes over it.
void CAcqCore::CreateDriverInstances(const std::string& driver_folder) {
  QEL::CSafeLock g(&m_lock);
  for (auto& [name, d] : m_devices) {
    d->drv_folder = driver_folder;
    std::string error;
    if (!d->LoadDriver(error)) {
      PostLogLine("加载驱动<" + U(d->drv_file) + ">失败! " + error);
      continue;
    }
    d->Create();
    PostLogLine("创建驱动实例<" + U(d->name) + (d->handle ? ">成功!" : ">失败!"));
  }
}

// The value table is registered before the driver starts, because values can arrive as soon as
// Start runs. When the start fails the table is removed again, and StartDevice relies on that to
// tell the outcome.
void CAcqCore::StartOneLocked(CDrvItem* d) {
  // With the driver's tag list the store takes its values by index.
  const std::vector<std::string> drv_tags = d->DriverTagNames();
  m_store.AddDevice(d->name, d->key, &d->tags, drv_tags);
  // Values by index make sense only when driver and store number the tags alike, so this is
  // switched on only if the list just given to the store is not empty.
  if (!drv_tags.empty()) d->EnableIndexValues();
  const int r = d->Start();
  if (r == 0) {
    PostLogLine("Start device <" + U(d->name) + "> success!");
    return;
  }
  char text[1024] = {};
  int length = 0;
  // A positive result is an error code the driver can put into words. A negative one, or a failed
  // GetErrMsg, ends in the general message below.
  if (r > 0 && d->GetErrMsg(r, text, sizeof(text), &length) == 0) {
    // The length comes from the driver and is forced into 0 to 1023 before it is used: a reported
    // 2000 logs 1023 bytes of the 1024-byte buffer, and -5 logs none.
    if (length < 0) length = 0;
    if (length > static_cast<int>(sizeof(text)) - 1) length = sizeof(text) - 1;
    PostLogLine("Start device <" + U(d->name) + "> error (" + U(std::string(text, static_cast<size_t>(length))) +
                ")");
  } else {
    PostLogLine("Start device <" + U(d->name) + "> error (No Driver)!");
  }
  m_store.RemoveDevice(d->key);
}

void CAcqCore::StartDevices(int autorun) {
  // Instances are created even without autorun, so that StartDevice can start a single device
  // later. The call takes m_lock itself and so has to come before the guard below.
  CreateDriverInstances(m_folder + "drivers/");
  if (!autorun) return;
  QEL::CSafeLock g(&m_lock);
  for (auto& [name, d] : m_devices) StartOneLocked(d.get());
}

bool CAcqCore::LoadClientLib(std::string* error) {
  const std::string lib = m_folder + "system/qel4api.so";
  if (m_link.LoadLib(lib)) return true;
  std::string why = plat::LastLoadError();
  if (why.empty()) why = "not loadable";
  if (error) *error = "cannot load " + lib + ": " + why;
  return false;
}

// The link gets its library and the first connection entry before any device runs. The writer
// starts last, because its predicate reads the heartbeat state that StartPairServices sets up.
void CAcqCore::StartServices(int autorun) {
  PostLogLine(std::string(58, '-'));
  std::string error;
  if (!LoadClientLib(&error)) PostLogLine(error);
  if (m_dbcon.count > 0) m_link.SetConnectArgs(m_dbcon.entries[0]);
  if (!autorun) PostLogLine("autorun没有打开,设备不自动启动");
  StartDevices(autorun);
  StartPairServices();
  m_writer.Start();
}

void CAcqCore::SetNodeSettings(const NodeSettings& s) { m_node = s; }

void CAcqCore::StartPairServices() {
  // A bind address that does not parse opens nothing rather than every
  // address the administrator meant to keep closed.
  uint32_t bind = 0;
  // An empty address counts as valid and leaves bind at 0, which means every local address.
  const bool bind_ok = m_node.bindaddr.empty() || ParseIpv4Address(m_node.bindaddr.c_str(), &bind);
  if (!bind_ok) PostLogLine("bindaddr<" + m_node.bindaddr + ">不是IPv4地址,控制和心跳服务不启动");

  // The control service handles only the senders allowed: by default the
  // loopback network and the server that relays (connection entry 0).
  std::string allow = m_node.ctrlallow;
  if (allow.empty()) {
    allow = "127.0.0.0/8";
    uint32_t server = 0;
    if (m_dbcon.count > 0 && ParseIpv4Address(m_dbcon.entries[0].address, &server))
      allow += std::string(",") + m_dbcon.entries[0].address;
  }
  m_udp.SetAllowList(AllowListFrom("ctrlallow", allow));
  m_udp.SetBindAddress(bind);
  m_udp.SetHandler([this](const uint8_t* data, size_t length, uint8_t* answer) {
    return OnCtrlDatagram(data, length, answer);
  });
  m_udp.SetLog([](const std::string& line) { PostLogLine(line); });
  if (bind_ok && m_udp.Open(m_node.ctrlport))
    PostLogLine("启动控制服务<端口" + std::to_string(m_udp.Port()) + ">成功!");
  else
    PostLogLine("启动控制服务<端口" + std::to_string(m_node.ctrlport) + ">失败!请检查该端口是否被占用");

  if (IsMainNode()) {
    if (m_node.heartallow.empty()) {
      m_heartServer.SetAllowList(nullptr);
    } else {
      // The server is given a pointer to this list, so the list is a member that lives as long as
      // the core and not a local.
      m_heartAllow = AllowListFrom("heartallow", m_node.heartallow);
      m_heartServer.SetAllowList(&m_heartAllow);
    }
    char err[CAsynTcpServer::kErrTextSize] = {0};
    // Start is skipped for a bad bind address and cannot fill err, so the reason is written here
    // for the failure line below.
    if (!bind_ok) snprintf(err, sizeof(err), "bindaddr<%s>无效", m_node.bindaddr.c_str());
    if (bind_ok && m_heartServer.Start(m_node.heartport, bind, [](const std::string& line) { PostLogLine(line); },
                                       err))
      PostLogLine("启动心跳服务成功!服务端口<" + std::to_string(m_heartServer.ListenPort()) + ">");
    else
      PostLogLine(std::string("启动心跳服务失败! ") + err + "!");
  } else {
    m_heartClient.SetEndpoint(m_node.heartip, m_node.heartport);
    m_heartClient.SetLog([](const std::string& line) { PostLogLine(line); });
    m_heartClient.Start();
    PostLogLine("启动心跳客服端!");
  }
  m_udp.Start();  // also without a socket: it then only waits
}

// Stops server and client whatever the role, and also runs after StopAll has stopped one of them,
// so Stop has to accept a service that is not running.
void CAcqCore::StopPairServices() {
  m_udp.Stop();
  m_heartServer.Stop();
  m_heartClient.Stop();
}

// Control requests are cut off first so that none reaches a driver being stopped. The drivers
// follow, and the writer keeps running through the wait for pending values, which takes at most
// 300 steps of 10 ms and ends early when the link drops or the upload right is lost.
void CAcqCore::StopAll() {
  PostLogLine("停止控制服务...");
  m_udp.Stop();
  if (IsMainNode()) {
    PostLogLine("停止双前置心跳服务...");
    m_heartServer.Stop();
  } else {
    PostLogLine("停止双前置心跳客户...");
    m_heartClient.Stop();
  }
  PostLogLine("停止所有驱动...");
  {
    QEL::CSafeLock g(&m_lock);
    for (auto& [name, d] : m_devices)
      if (d->IsBound()) d->Stop();
  }
  SleepMs(200);
  // What the drivers delivered last is still sent while the link is up.
  for (int waited = 0; waited < kDrainMs && m_link.IsConnected() && MayUpload() && m_store.PendingValues() > 0;
       waited += 10)
    SleepMs(10);
  PostLogLine("停止ZRB数据转发...");
  m_writer.Stop();
}

// The counter is saved with the project, so the key of a removed device is not handed out again
// after a save and reload.
int CAcqCore::NextDeviceKey() {
  QEL::CSafeLock g(&m_lock);
  return static_cast<int>(m_next_key++);
}

CDrvItem* CAcqCore::FindDevice(const std::string& name) {
  QEL::CSafeLock g(&m_lock);
  return FindDeviceLocked(name);
}

CDrvItem* CAcqCore::FindDeviceLocked(const std::string& name) {
  auto it = m_devices.find(name);
  return it == m_devices.end() ? nullptr : it->second.get();
}

int CAcqCore::HasDevice(const std::string& name) { return FindDevice(name) ? 1 : 0; }

int CAcqCore::IsDeviceRunning(const std::string& name) {
  QEL::CSafeLock g(&m_lock);
  CDrvItem* d = FindDeviceLocked(name);
  return d ? d->IsRunning() : 0;
}

void CAcqCore::InsertDevice(std::unique_ptr<CDrvItem> device) {
  // The name is copied because the device is moved into the map below.
  const std::string name = device->name;
  if (m_tree) m_tree->AddDeviceNode(device->drv_file, name);
  QEL::CSafeLock g(&m_lock);
  m_devices[name] = std::move(device);
}

void CAcqCore::RemoveDevice(const std::string& name) {
  std::unique_ptr<CDrvItem> gone;
  QEL::CSafeLock g(&m_lock);
  auto it = m_devices.find(name);
  if (it == m_devices.end()) return;
  gone = std::move(it->second);
  m_devices.erase(it);
  // The key is needed for the store after reset has freed the device.
  const int key = gone->key;
  gone.reset();  // stops and destroys the driver instance, outside the store lock
  m_store.RemoveDevice(key);
}

int CAcqCore::StartDevice(const std::string& name) {
  QEL::CSafeLock g(&m_lock);
  CDrvItem* d = FindDeviceLocked(name);
  if (d == nullptr) return 0;
  StartOneLocked(d);
  // StartOneLocked returns nothing, but it drops the table of a device that failed to start, so a
  // table still present means success.
  return m_store.HasDevice(d->key) ? 1 : 0;
}

// The driver stops before its table is removed. The result says whether the device exists, not how
// its driver took the stop.
int CAcqCore::StopDevice(const std::string& name) {
  QEL::CSafeLock g(&m_lock);
  CDrvItem* d = FindDeviceLocked(name);
  if (d == nullptr) return 0;
  d->Stop();
  m_store.RemoveDevice(d->key);
  return 1;
}

std::vector<std::string> CAcqCore::DeviceNames() {
  QEL::CSafeLock g(&m_lock);
  std::vector<std::string> names;
  for (const auto& [name, d] : m_devices) names.push_back(name);
  return names;
}

std::string CAcqCore::RoleText() const { return RoleTextFor(IsMainNode(), m_heartClient.IsLinked() != 0); }

int CAcqCore::MayUpload() {
  const bool main = IsMainNode();
  // A standby runs no heartbeat server, so its count is given as 0.
  const uint32_t connections = main ? m_heartServer.ConnectionCount() : 0;
  const int may = MayUploadOver(m_heart, main, connections, SteadyMs(), [this] { return m_link.IsConnected() != 0; });
  // A main held back by its standby still mends its own link, so it takes
  // over again once its server is back instead of leaning on the standby.
  if (main && may == 0) m_link.EnsureConnected();
  return may;
}

// AnswerCtrlDatagram takes the request apart and builds the answer; the lambda only passes the
// fields on, so relayed requests meet the same checks as direct calls to Control.
int CAcqCore::OnCtrlDatagram(const uint8_t* data, size_t length, uint8_t* answer) {
  return AnswerCtrlDatagram(data, length, answer,
                            [this](const char* device, const char* tag, int type, const void* value, int value_length,
                                   void* out_data, int* out_length, char* text) {
                              return Control(device, tag, type, value, value_length, out_data, out_length, text);
                            });
}

int CAcqCore::Control(const char* device, const char* tag, int type, const void* data, int length, void* out_data,
                      int* out_length, char* text) {
  QEL::CSafeLock g(&m_lock);
  // The outputs are emptied before the first check, so a refused request leaves no stale length or
  // text. Both pointers may be null; device may not, since the lookup makes a string of it.
  if (out_length) *out_length = 0;
  if (text) text[0] = '\0';
  auto it = m_devices.find(device);
  if (it == m_devices.end() || !it->second->IsBound()) return kCtrlNoDevice;
  CDrvItem* d = it->second.get();
  if (!d->IsRunning()) return kCtrlNotRunning;
  return d->Control(tag, type, data, length, out_data, out_length, text);
}

}  // namespace acq
