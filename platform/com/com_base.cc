#include "platform/com/com_base.h"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace plat::com {
namespace {

struct ClassRow {
  CLSID clsid;
  Factory factory;
};

std::mutex g_lock;
std::vector<ClassRow>& Table() {  // guarded by g_lock
  static std::vector<ClassRow> rows;
  return rows;
}

}  // namespace

bool RegisterClass(const CLSID& clsid, Factory factory) {
  if (IsNullGuid(clsid) || !factory) return false;
  std::lock_guard<std::mutex> lock(g_lock);
  for (auto& row : Table()) {
    if (row.clsid == clsid) {
      row.factory = std::move(factory);
      return true;
    }
  }
  Table().push_back(ClassRow{clsid, std::move(factory)});
  return true;
}

bool UnregisterClass(const CLSID& clsid) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto& rows = Table();
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    if (it->clsid == clsid) {
      rows.erase(it);
      return true;
    }
  }
  return false;
}

bool IsClassRegistered(const CLSID& clsid) {
  std::lock_guard<std::mutex> lock(g_lock);
  for (const auto& row : Table()) {
    if (row.clsid == clsid) return true;
  }
  return false;
}

}  // namespace plat::com

namespace plat {

HRESULT CoCreateInstance(const CLSID& clsid, const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  com::Factory factory;
  {
    std::lock_guard<std::mutex> lock(com::g_lock);
    for (const auto& row : com::Table()) {
      if (row.clsid == clsid) factory = row.factory;
    }
  }
  if (!factory) return REGDB_E_CLASSNOTREG;
  // The factory runs unlocked: it may create further objects.
  return factory(iid, out);
}

void* CoTaskMemAlloc(size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
void CoTaskMemFree(void* p) { std::free(p); }

}  // namespace plat
