// One bound chart plug-in library: loaded from the plug-in folder, its five
// ADN_ exports bound, its authenticity checked with the suite's handshake,
// and its description tables (methods, events, enumerations) read.
//
// Pictures come from outside and name their plug-in library; only a bare
// file name from the plug-in folder is ever loaded (PluginPathFor). The
// handshake proves a library was built for the suite, not that it is safe:
// what may be loaded is decided by what lies in that folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graphics/protocol/plug_records.h"
#include "platform/dynlib/dynlib.h"

// The folder plug-ins are loaded from (with a trailing '/'); the program's
// own folder until set (the editing control sets it with PIC_SETPLUGDIR).
void SetPluginFolder(const std::string& folder);
std::string PluginFolder();

// The library a picture's stored path stands for: its base name (after the
// last '/' or '\'), ".dll" becoming ".so", in the plug-in folder. Empty
// (refused) unless the name holds only ASCII letters, digits, '_', '-' and
// '.', and is not "." or "..".
std::string PluginPathFor(const std::string& storedPath, const std::string& folder);

class PlugInDll {
 public:
  static constexpr size_t kMaxPath = 255;

  PlugInDll() { Init(); }
  ~PlugInDll() { Unload(); }
  PlugInDll(const PlugInDll&) = delete;
  PlugInDll& operator=(const PlugInDll&) = delete;

  AdnPlugInfo info;
  std::string path;
  plat::HMODULE module = nullptr;
  AdnCheckPlugInFn checkPlugIn = nullptr;
  AdnGetPlugInfoFn getPlugInfo = nullptr;
  AdnGetInterfaceInfosFn getInterfaceInfos = nullptr;
  AdnGetEventInfosFn getEventInfos = nullptr;
  AdnGetEnumInfosFn getEnumInfos = nullptr;
  // Their lengths are the counts in info (the ones the exports returned).
  std::vector<AdnInterfaceInfo> interfaces;
  std::vector<AdnItemInfo> events;
  std::vector<AdnEnumInfo> enums;

  // The time the handshake's challenge is made from; tests put their own.
  using Clock = uint64_t (*)();
  static void SetClock(Clock clock);

  void Init();
  // 0 bound; -1 no path, an empty or over-long path (more than 255
  // characters) or a library that cannot be loaded; -2 an export missing
  // or the handshake failed; -3 a table could not be allocated. A bound
  // library is unloaded first, and again on every failure after loading.
  int Load(const char* libraryPath);
  void Unload();
  bool IsBound() const { return module != nullptr; }
  // The first method whose name (within 31 bytes) equals `name` without
  // regard to ASCII letter case; null when none.
  const AdnInterfaceInfo* FindMethod(const char* name) const;
  // The window class the library registered (within 31 bytes).
  std::string ObjectName() const;
};
