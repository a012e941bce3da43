/*
 * Loads the client library by path and keeps its entry addresses in a table indexed by Qx, which
 * Unload empties again.
 */
#include "apiwrap/qel_lib.h"

#include <cstring>

namespace apiwrap {

std::string ResolveLibPath(const char* path) {
  if (strchr(path, '/') != nullptr) return path;
  return plat::InProgramFolder(path);
}

QelLib::QelLib(const char* default_path) { strncpy(path_, default_path, kLibPathSize - 1); }

bool QelLib::Load(const char* path, std::span<const Qx> names) {
  // A longer path would be cut and another file opened than the one asked for.
  if (path == nullptr || strlen(path) >= kLibPathSize) return false;
  // Zeroed first because the copy leaves out the terminator; the length check above guarantees at
  // least one zero after the text.
  memset(path_, 0, sizeof(path_));
  memcpy(path_, path, strlen(path));
  plat::HMODULE module = plat::LoadLibrary(ResolveLibPath(path).c_str());
  if (module == nullptr) return false;
  module_ = module;
  for (Qx e : names) procs_[static_cast<size_t>(e)] = plat::GetProcAddress(module_, QxName(e));
  return true;
}

void QelLib::Unload() {
  procs_.fill(nullptr);
  if (module_ != nullptr) plat::FreeLibrary(module_);
  module_ = nullptr;
}

}  // namespace apiwrap
