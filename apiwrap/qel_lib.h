// The client library as the wrappers hold it: loaded by path, never through
// the loader's search path, with one entry address per export of a binding
// list. Not locked; the owning wrapper serialises access.
#pragma once

#include <array>
#include <span>
#include <string>

#include "apiwrap/bind_names.h"
#include "platform/dynlib/dynlib.h"

namespace apiwrap {

inline constexpr size_t kLibPathSize = 260;

// The client library's file names, found in the program's own folder.
inline constexpr const char* kQelApiLib = "qel4api.so";
inline constexpr const char* kQelApiLibX64 = "qel4api_x64.so";

// The file the loader opens for a library path: a path with '/' as given,
// a bare name in the program's own folder.
std::string ResolveLibPath(const char* path);

class QelLib {
 public:
  explicit QelLib(const char* default_path);
  ~QelLib() { Unload(); }
  QelLib(const QelLib&) = delete;
  QelLib& operator=(const QelLib&) = delete;

  // Loads the library (a path of at most 259 characters, kept as the
  // library path) and binds every name of `names`; an export the library
  // lacks stays null. false when the path is null, too long or the file
  // does not load; nothing is bound then.
  bool Load(const char* path, std::span<const Qx> names);
  // Frees the library and forgets every address.
  void Unload();

  bool Loaded() const { return module_ != nullptr; }
  const char* Path() const { return path_; }
  void* Proc(Qx e) const { return procs_[static_cast<size_t>(e)]; }
  template <Qx E>
  typename QxFn<E>::type Fn() const {
    return reinterpret_cast<typename QxFn<E>::type>(procs_[static_cast<size_t>(E)]);
  }

 private:
  plat::HMODULE module_ = nullptr;
  std::array<void*, kQxCount> procs_{};
  char path_[kLibPathSize] = {};
};

}  // namespace apiwrap
