/*
 * Binds the exported functions of a driver library to pointers, runs one device instance through
 * them, and passes the driver's callbacks on to the value store. The order is LoadDriver, Create,
 * then EnableIndexValues and the calls that take the handle; the instance must be destroyed before
 * the library is unloaded. Callbacks are plain functions with no item at hand, so they find the
 * store through a global pointer and name the device by the handle's user1.
 */
#include "acq/core/drv_item.h"

#include <atomic>
#include <strings.h>

#include <cstring>

#include "acq/core/log_queue.h"
#include "acq/core/value_store.h"
#include "common/gbk.h"

namespace acq {
namespace {

// Atomic because a driver may call back while the pointer is being set. Each callback loads it
// once, so the null test and the call see the same store; with null the data is dropped.
std::atomic<CValueStore*> g_store{nullptr};

// An export that is not found leaves its pointer null, which is why the callers test the pointer
// before use.
template <class F>
void Bind(plat::HMODULE m, const char* name, F* fn) {
  *fn = reinterpret_cast<F>(plat::GetProcAddress(m, name));
}

}  // namespace

// An empty result means the name is refused: with a separator or ".." it could lead out of the
// driver folder.
std::string DriverFileName(const std::string& stored) {
  if (stored.empty() || stored.find('/') != std::string::npos || stored.find('\\') != std::string::npos ||
      stored.find("..") != std::string::npos)
    return std::string();
  const size_t n = stored.size();
  // The suffix matches in any case: "abc.DLL" becomes "abc.so". The name must be longer than the
  // suffix, so ".dll" alone is returned unchanged.
  if (n > 4 && strcasecmp(stored.c_str() + n - 4, ".dll") == 0) return stored.substr(0, n - 4) + ".so";
  return stored;
}

int CDrvWap::LoadDriver(std::string& error) {
  if (m_module) return 1;
  const std::string file = DriverFileName(drv_file);
  const std::string path = drv_folder + file;
  // The empty name is tested first, since the path would then be just the folder.
  if (file.empty() || (m_module = plat::LoadLibrary(path.c_str())) == nullptr) {
    error = "Err:can't find driver<" + path + ">";
    return 0;
  }
  Bind(m_module, "DC_Create", &m_Create);
  Bind(m_module, "DC_Destroy", &m_Destroy);
  Bind(m_module, "DC_Start", &m_Start);
  Bind(m_module, "DC_Stop", &m_Stop);
  Bind(m_module, "DC_GetDrvInfo", &m_GetDrvInfo);
  Bind(m_module, "DC_GetErrMsg", &m_GetErrMsg);
  Bind(m_module, "DC_GetTagDef", &m_GetTagDef);
  Bind(m_module, "DC_GetRunStatus", &m_GetRunStatus);
  Bind(m_module, "DC_GetConfigSize", &m_GetConfigSize);
  Bind(m_module, "DC_GetConfigData", &m_GetConfigData);
  Bind(m_module, "DC_Config", &m_Config);
  Bind(m_module, "DC_WriteVal", &m_WriteVal);
  Bind(m_module, "DC_WriteVar", &m_WriteVar);
  Bind(m_module, "DC_Control", &m_Control);
  Bind(m_module, kDrvIndexExportName, &m_SetIndexValuesProc);
  memset(&info, 0, sizeof(info));
  // The library counts as loaded only if it exports DC_GetDrvInfo and that call returns 0;
  // otherwise it is released again.
  if (m_GetDrvInfo && m_GetDrvInfo(&info) == 0) return 1;
  Unload();
  return 0;
}

void CDrvWap::Unload() {
  if (m_module) plat::FreeLibrary(m_module);
  m_module = nullptr;
  // The pointers lead into the library just released, so they are all cleared; the null tests then
  // stop later calls.
  m_GetDrvInfo = nullptr;
  m_Create = nullptr;
  m_Destroy = nullptr;
  m_Start = nullptr;
  m_Stop = nullptr;
  m_GetRunStatus = nullptr;
  m_GetErrMsg = nullptr;
  m_GetTagDef = nullptr;
  m_GetConfigSize = nullptr;
  m_GetConfigData = nullptr;
  m_Config = nullptr;
  m_WriteVal = nullptr;
  m_WriteVar = nullptr;
  m_Control = nullptr;
  m_SetIndexValuesProc = nullptr;
}

CDrvItem::~CDrvItem() {
  // Must come first, as m_Destroy is code inside the library.
  DestroyInstance();
  Unload();
}

void CDrvItem::DestroyInstance() {
  if (handle && m_module && m_Destroy) m_Destroy(handle);
  handle = nullptr;
}

DrvHandle* CDrvItem::Create() {
  // An existing instance is returned, so repeated calls do not create a second one whose handle
  // would be lost.
  if (handle) return handle;
  if (!m_module || !m_Create) return nullptr;
  handle = m_Create(key, 0, 0, blob.empty() ? nullptr : blob.data(), static_cast<int>(blob.size()), OnDrvValues,
                    OnDrvVarValue, OnDrvLog, OnDrvSoe);
  return handle;
}

bool CDrvItem::EnableIndexValues() {
  // Needs the handle from Create. False means that there is no instance, the driver lacks the
  // export, or it declined.
  if (!handle || !m_module || !m_SetIndexValuesProc) return false;
  return m_SetIndexValuesProc(handle, OnDrvIndexValues) == 0;
}

int CDrvItem::Start() {
  // Here and in the similar calls below, -1 means no library and -2 a missing export; other
  // results come from the driver unchanged.
  if (!m_module) return -1;
  if (!m_Start) return -2;
  return m_Start(handle);
}

int CDrvItem::Stop() {
  if (!m_module) return -1;
  if (!m_Stop) return -2;
  return m_Stop(handle);
}

int CDrvItem::GetErrMsg(int code, char* buffer, int size, int* length) {
  if (!m_module) return -1;
  if (!m_GetErrMsg) return -2;
  return m_GetErrMsg(handle, code, buffer, size, length);
}

int CDrvItem::GetDrvInfo(DrvInfo* out) {
  if (!m_module) return -1;
  if (!m_GetDrvInfo) return -2;
  return m_GetDrvInfo(out);
}

int CDrvItem::Config(int* arg) {
  if (!m_module) return -1;
  if (!m_Config) return -2;
  return m_Config(handle, arg);
}

int CDrvItem::Control(const char* tag, int type, const void* data, int length, void* out_data, int* out_length,
                      char* text) {
  // Control has its own codes for these two cases, unlike the -1 and -2 of the other calls.
  if (!m_module) return kCtrlNoDriver;
  if (!m_Control) return kCtrlNoEntry;
  return m_Control(handle, tag, type, data, length, out_data, out_length, text);
}

int CDrvItem::GetTagDef(int index, DrvTagDef* out) {
  if (!m_module) return -1;
  if (!m_GetTagDef) return -2;
  return m_GetTagDef(handle, index, out);
}

std::vector<std::string> CDrvItem::DriverTagNames() {
  // A bound on the walk: a driver that never answers "no more tags" must
  // not hold the start of its device for ever.
  constexpr int kMaxDriverTags = 1 << 22;
  std::vector<std::string> names;
  DrvTagDef def;
  // Indexes run from 0 until the first nonzero answer. Without a library GetTagDef gives -1 at
  // once, so the list is empty.
  for (int i = 0; i < kMaxDriverTags && GetTagDef(i, &def) == 0; ++i)
    names.emplace_back(def.name, strnlen(def.name, kDbNameMax));  // as a record name is read
  return names;
}

int CDrvItem::IsRunning() {
  if (!m_module || !m_GetRunStatus) return 0;
  int status = 0;
  // Both the call must succeed and the status must be exactly 1; other status values count as not
  // running.
  return m_GetRunStatus(handle, &status) == 0 && status == 1 ? 1 : 0;
}

int CDrvItem::RefreshConfig() {
  if (!m_module || !m_GetConfigSize || !m_GetConfigData) return 0;
  int size = 0;
  // The upper limit also keeps the room computed below within an int, the type the driver is
  // given.
  if (m_GetConfigSize(handle, &size) != 0 || size < 0 || size > (1 << 30)) return 0;
  // Room for at least 8 more bytes than announced, a multiple of 8.
  const size_t room = static_cast<size_t>(size) / 8 * 8 + 8;
  // The size is rounded down to a multiple of 8 and 8 is added, so 16 and 20 both give 24.
  std::vector<uint8_t> fresh(room);
  int got = 0;
  if (m_GetConfigData(handle, fresh.data(), static_cast<int>(room), &got) != 0) return 0;
  // No data although some was announced counts as a failure, so a configuration is not replaced by
  // an empty one. With an announced size of 0, an empty result is accepted.
  if (got < 0 || static_cast<size_t>(got) > room || (got == 0 && size > 0)) return 0;
  fresh.resize(static_cast<size_t>(got));
  // Swapped in only after every check, so a failed refresh leaves the old blob in place.
  blob.swap(fresh);
  return 1;
}

// ---- callbacks -------------------------------------------------------------------

void SetCallbackStore(CValueStore* store) { g_store.store(store); }

int OnDrvValues(DrvHandle* handle, const CNameBaseVal* records, int count) {
  CValueStore* store = g_store.load();
  if (handle && store) store->OnValues(handle->user1, records, count);
  return 0;
}

int OnDrvIndexValues(DrvHandle* handle, const DrvIndexVal* records, int count) {
  CValueStore* store = g_store.load();
  if (handle && store) store->OnIndexValues(handle->user1, records, count);
  return 0;
}

int OnDrvVarValue(DrvHandle* handle, const char* name, const CVarVal* value) {
  CValueStore* store = g_store.load();
  if (handle && store) store->OnVarValue(handle->user1, name, value);
  return 0;
}

int OnDrvLog(DrvHandle* handle, int64_t time, const char* text) {
  CValueStore* store = g_store.load();
  // Unlike the value callbacks, a log line is posted even without a handle or store; the device
  // name is then empty.
  const std::string device = handle && store ? store->DeviceName(handle->user1) : std::string();
  std::string line = "Device<" + plat::GbkToUtf8(device) + "> ";
  // At most 4096 bytes are read, so a text without a terminator does not run on.
  if (text) line += plat::GbkToUtf8(std::string_view(text, strnlen(text, 4096)));
  PostLogLineAt(time, line);
  return 0;
}

int OnDrvSoe(DrvHandle* handle, const SoeRecord* record) {
  CValueStore* store = g_store.load();
  if (handle && store) store->QueueSoe(handle->user1, record);
  return 0;
}

}  // namespace acq
