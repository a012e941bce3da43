/*
 * Turns the library path a picture stores into a file in the plug-in folder, and binds such a
 * file: exports first, then the handshake, then the description tables. The caller joins the two
 * halves, since Load takes its path as given and does not call PluginPathFor. Load sets module
 * last, so IsBound turns true only once every step has succeeded. The folder and the handshake
 * clock are shared by the whole process; the folder is read and replaced under a lock.
 */
#include "graphics/model/plugin_dll.h"

#include <chrono>
#include <cstring>
#include <new>

#include "common/safe_lock.h"

namespace {

QEL::CMutex g_folderLock;
// A plain pointer has no destructor to run at exit, so the folder stays readable while other
// static objects are torn down.
std::string* g_folder GUARDED_BY(g_folderLock) = nullptr;  // null: the program's folder

uint64_t SystemClock() {
  return static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}
PlugInDll::Clock g_clock = &SystemClock;

// A fixed-size text field that may lack its NUL: at most 31 bytes of it.
std::string Field(const char* text) { return std::string(text, strnlen(text, 31)); }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The count an export returned, kept within what was asked for.
uint16_t Clamp(int returned, uint16_t asked) {
  // With 5 asked for, a return of 3 gives 3, 9 gives 5 and -1 gives 0, so the later resize never
  // grows a table beyond the entries the export was given.
  if (returned < 0) return 0;
  return returned > asked ? asked : static_cast<uint16_t>(returned);
}

}  // namespace

void SetPluginFolder(const std::string& folder) {
  QEL::CSafeLock lock(&g_folderLock);
  std::string f = folder;
  // An empty folder stays empty instead of becoming "/", and PluginPathFor then refuses every
  // name.
  if (!f.empty() && f.back() != '/') f += '/';
  delete g_folder;
  g_folder = new std::string(f);
}

std::string PluginFolder() {
  QEL::CSafeLock lock(&g_folderLock);
  return g_folder != nullptr ? *g_folder : plat::ProgramFolder();
}

std::string PluginPathFor(const std::string& storedPath, const std::string& folder) {
  // Both separators count, whatever the platform: "C:\plug\Gauge.DLL" with folder "/opt/p" gives
  // "/opt/p/Gauge.so". A name that is just ".dll" is too short for the suffix swap and stays as it
  // is.
  size_t cut = storedPath.find_last_of("/\\");
  std::string name = cut == std::string::npos ? storedPath : storedPath.substr(cut + 1);
  if (name.size() > 4 && EqualNoCase(name.substr(name.size() - 4), ".dll")) {
    name = name.substr(0, name.size() - 4) + ".so";
  }
  if (name.empty() || name == "." || name == "..") return {};
  for (char c : name) {
    if (!IsNameChar(c)) return {};
  }
  if (folder.empty()) return {};
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

void PlugInDll::SetClock(Clock clock) { g_clock = clock != nullptr ? clock : &SystemClock; }

// Only forgets, never frees: calling this on a bound object would lose the library handle. Unload
// is the way to release one.
void PlugInDll::Init() {
  std::memset(&info, 0, sizeof info);
  path.clear();
  module = nullptr;
  checkPlugIn = nullptr;
  getPlugInfo = nullptr;
  getInterfaceInfos = nullptr;
  getEventInfos = nullptr;
  getEnumInfos = nullptr;
  interfaces.clear();
  events.clear();
  enums.clear();
}

void PlugInDll::Unload() {
  if (module == nullptr) return;
  // Init clears module, so the handle is kept aside for the call that frees it.
  plat::HMODULE m = module;
  Init();
  plat::FreeLibrary(m);
}

int PlugInDll::Load(const char* libraryPath) {
  // This comes before the path checks, so even a refused path leaves nothing bound. It also clears
  // path, so libraryPath must not point into that string.
  Unload();
  if (libraryPath == nullptr || libraryPath[0] == '\0') return -1;
  // A longer path would be cut and name another file.
  if (std::strlen(libraryPath) > kMaxPath) return -1;
  plat::HMODULE m = plat::LoadLibrary(libraryPath);
  if (m == nullptr) return -1;
  // Drops the bound pointers and tables before the library goes. The module field is still null
  // here, so the destructor will not free the handle a second time.
  auto fail = [&](int code) {
    Init();
    plat::FreeLibrary(m);
    return code;
  };
  checkPlugIn = reinterpret_cast<AdnCheckPlugInFn>(plat::GetProcAddress(m, "ADN_CheckPlugIn"));
  getPlugInfo = reinterpret_cast<AdnGetPlugInfoFn>(plat::GetProcAddress(m, "ADN_GetPlugInfo"));
  getInterfaceInfos =
      reinterpret_cast<AdnGetInterfaceInfosFn>(plat::GetProcAddress(m, "ADN_GetInterfaceInfos"));
  getEventInfos = reinterpret_cast<AdnGetEventInfosFn>(plat::GetProcAddress(m, "ADN_GetEventInfos"));
  getEnumInfos = reinterpret_cast<AdnGetEnumInfosFn>(plat::GetProcAddress(m, "ADN_GetEnumInfos"));
  if (!checkPlugIn || !getPlugInfo || !getInterfaceInfos || !getEventInfos || !getEnumInfos) return fail(-2);

  uint8_t challenge[kAdnChallengeSize];
  AdnMakeChallenge(g_clock(), challenge);
  uint8_t expected[kAdnChallengeSize];
  // The expected answer is worked out on a copy, because the library transforms the challenge in
  // place.
  std::memcpy(expected, challenge, sizeof challenge);
  AdnTransformChallenge(expected);
  checkPlugIn(challenge);
  if (std::memcmp(challenge, expected, sizeof challenge) != 0) return fail(-2);

  getPlugInfo(&info);
  try {
    if (info.nInterfaces != 0) {
      // Entries start zeroed, so one the export counts but does not fill reads as empty.
      interfaces.assign(info.nInterfaces, AdnInterfaceInfo{});
      info.nInterfaces = Clamp(getInterfaceInfos(interfaces.data(), info.nInterfaces), info.nInterfaces);
      interfaces.resize(info.nInterfaces);
    }
    if (info.nEvents != 0) {
      events.assign(info.nEvents, AdnItemInfo{});
      info.nEvents = Clamp(getEventInfos(events.data(), info.nEvents), info.nEvents);
      events.resize(info.nEvents);
    }
    if (info.nEnums != 0) {
      enums.assign(info.nEnums, AdnEnumInfo{});
      info.nEnums = Clamp(getEnumInfos(enums.data(), info.nEnums), info.nEnums);
      enums.resize(info.nEnums);
    }
  } catch (const std::bad_alloc&) {
    return fail(-3);
  }
  path = libraryPath;
  module = m;
  return 0;
}

// The result points into interfaces and is valid until the next Load or Unload.
const AdnInterfaceInfo* PlugInDll::FindMethod(const char* name) const {
  if (name == nullptr) return nullptr;
  const std::string wanted(name);
  for (const AdnInterfaceInfo& m : interfaces) {
    if (EqualNoCase(Field(m.item[0].name), wanted)) return &m;
  }
  return nullptr;
}

std::string PlugInDll::ObjectName() const { return Field(info.objName); }
