/*
 * Keeps a process-wide, mutex-guarded list of class ids and factories, and creates objects by
 * looking up the id and calling its factory. Registration replaces an existing row, so an id has
 * at most one.
 */
#include "platform/com/com_base.h"

#include <cstdlib>
#include <vector>

#include "common/safe_lock.h"

namespace plat::com {
namespace {

struct ClassRow {
  CLSID clsid;
  Factory factory;
};

struct ClassTable {
  QEL::CMutex lock;
  std::vector<ClassRow> rows GUARDED_BY(lock);
};
// Made on first use, so a class registered by another file's static
// initialiser finds it ready.
ClassTable& Table() {
  static ClassTable table;
  return table;
}

}  // namespace

bool RegisterClass(const CLSID& clsid, Factory factory) {
  if (IsNullGuid(clsid) || !factory) return false;
  ClassTable& t = Table();
  QEL::CSafeLock lock(&t.lock);
  for (auto& row : t.rows) {
    if (row.clsid == clsid) {
      row.factory = std::move(factory);
      return true;
    }
  }
  t.rows.push_back(ClassRow{clsid, std::move(factory)});
  return true;
}

bool UnregisterClass(const CLSID& clsid) {
  ClassTable& t = Table();
  QEL::CSafeLock lock(&t.lock);
  auto& rows = t.rows;
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    if (it->clsid == clsid) {
      // Erasing invalidates the iterator, so the loop must end here.
      rows.erase(it);
      return true;
    }
  }
  return false;
}

bool IsClassRegistered(const CLSID& clsid) {
  ClassTable& t = Table();
  QEL::CSafeLock lock(&t.lock);
  for (const auto& row : t.rows) {
    if (row.clsid == clsid) return true;
  }
  return false;
}

}  // namespace plat::com

namespace plat {

HRESULT CoCreateInstance(const CLSID& clsid, const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // A copy taken under the lock stays valid if another thread replaces or removes the row before
  // the call.
  com::Factory factory;
  {
    com::ClassTable& t = com::Table();
    QEL::CSafeLock lock(&t.lock);
    for (const auto& row : t.rows) {
      if (row.clsid == clsid) factory = row.factory;
    }
  }
  // Still empty when no row matched; the caller's pointer is already null by then.
  if (!factory) return REGDB_E_CLASSNOTREG;
  // The factory runs unlocked: it may create further objects.
  return factory(iid, out);
}

// malloc(0) may return null, so a zero size asks for one byte and null is left to mean failure.
void* CoTaskMemAlloc(size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
void CoTaskMemFree(void* p) { std::free(p); }

}  // namespace plat
