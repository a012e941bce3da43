/*
 * Loads shared libraries by absolute path, looks up their symbols, and builds paths beside the
 * running executable. Failed loads and lookups leave a text per thread, which success does not
 * clear, so LastLoadError means something only right after a failure on the same thread.
 */
#include "platform/dynlib/dynlib.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace plat {
namespace {

thread_local std::string g_lastError;

}  // namespace

HMODULE LoadLibrary(const char* path) {
  if (path == nullptr || path[0] != '/') {
    g_lastError = std::string("refusing to load a library by a relative name: ") +
                  (path != nullptr ? path : "(null)");
    return nullptr;
  }
  // RTLD_NOW makes unresolved functions fail here, not at first call; RTLD_NODELETE keeps the code
  // mapped after FreeLibrary.
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (h == nullptr) {
    const char* e = dlerror();
    g_lastError = e != nullptr ? e : std::string("cannot load ") + path;
  }
  return h;
}

void* GetProcAddress(HMODULE module, const char* name) {
  if (module == nullptr || name == nullptr) {
    g_lastError = "no module or no symbol name";
    return nullptr;
  }
  // Drops any older error, so that a null symbol can be told from a failed lookup.
  dlerror();
  void* p = dlsym(module, name);
  if (p == nullptr) {
    const char* e = dlerror();
    g_lastError = e != nullptr ? e : std::string("symbol is null: ") + name;
  }
  return p;
}

bool FreeLibrary(HMODULE module) { return module != nullptr && dlclose(module) == 0; }

std::string LastLoadError() { return g_lastError; }

std::string ProgramFolder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  // Keeps the slash: "/a/b/prog" gives "/a/b/", ready for InProgramFolder to append a name.
  return path.substr(0, slash + 1);
}

std::string InProgramFolder(std::string_view bareName) {
  if (bareName.empty() || bareName == "." || bareName == ".." ||
      bareName.find('/') != std::string_view::npos ||
      bareName.find('\0') != std::string_view::npos) {
    return {};
  }
  std::string folder = ProgramFolder();
  if (folder.empty()) return {};
  return folder + std::string(bareName);
}

}  // namespace plat
