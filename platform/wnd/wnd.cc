#include "platform/wnd/wnd.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace plat {
namespace {

struct WindowRec {
  HWND parent = 0;
  RECT rect{};  // position in the parent and size
  RECT update{};
  bool hasUpdate = false;
  bool erase = false;
};

// Handles start high enough that small integers (0, 1, -1 as u32) never
// name a window by accident.
constexpr HWND kFirstHandle = 0x00010000;

std::mutex g_lock;
// guarded by g_lock
std::unordered_map<HWND, WindowRec>& Table() {
  static auto* table = new std::unordered_map<HWND, WindowRec>();
  return *table;
}
HWND g_nextHandle = kFirstHandle;  // guarded by g_lock

WindowRec* Find(HWND hwnd) {
  auto& t = Table();
  auto it = t.find(hwnd);
  return it == t.end() ? nullptr : &it->second;
}

// Extents of any rectangle, without overflow for extreme corners.
int32_t Extent(int32_t from, int32_t to) {
  int64_t d = static_cast<int64_t>(to) - from;
  return static_cast<int32_t>(std::clamp<int64_t>(d, 0, INT32_MAX));
}
int32_t Width(const RECT& r) { return Extent(r.left, r.right); }
int32_t Height(const RECT& r) { return Extent(r.top, r.bottom); }
bool IsEmptyRect(const RECT& r) { return r.left >= r.right || r.top >= r.bottom; }

}  // namespace

HWND CreatePlainWindow(HWND parent, const RECT& rect) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (parent != 0 && Find(parent) == nullptr) return 0;
  auto& t = Table();
  HWND h = g_nextHandle;
  // 2^32 - 2^16 windows in one process would be needed to wrap.
  while (h == 0 || t.count(h) != 0) ++h;
  g_nextHandle = h + 1;
  WindowRec rec;
  rec.parent = parent;
  rec.rect = rect;
  t.emplace(h, rec);
  return h;
}

BOOL IsWindow(HWND hwnd) {
  std::lock_guard<std::mutex> lock(g_lock);
  return Find(hwnd) != nullptr ? TRUE : FALSE;
}

BOOL DestroyWindow(HWND hwnd) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto& t = Table();
  if (t.count(hwnd) == 0) return FALSE;
  // Collect the window and all its descendants, then erase them together.
  std::vector<HWND> doomed{hwnd};
  for (size_t i = 0; i < doomed.size(); ++i) {
    for (const auto& [h, rec] : t) {
      if (rec.parent == doomed[i]) doomed.push_back(h);
    }
  }
  for (HWND h : doomed) t.erase(h);
  return TRUE;
}

HWND GetParent(HWND hwnd) {
  std::lock_guard<std::mutex> lock(g_lock);
  WindowRec* w = Find(hwnd);
  return w != nullptr ? w->parent : 0;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  std::lock_guard<std::mutex> lock(g_lock);
  WindowRec* w = Find(hwnd);
  if (w == nullptr || rect == nullptr) return FALSE;
  *rect = RECT{0, 0, Width(w->rect), Height(w->rect)};
  return TRUE;
}

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  std::lock_guard<std::mutex> lock(g_lock);
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return FALSE;
  RECT client{0, 0, Width(w->rect), Height(w->rect)};
  RECT r = rect != nullptr ? *rect : client;
  r.left = std::max(r.left, client.left);
  r.top = std::max(r.top, client.top);
  r.right = std::min(r.right, client.right);
  r.bottom = std::min(r.bottom, client.bottom);
  if (IsEmptyRect(r)) return TRUE;
  if (!w->hasUpdate) {
    w->update = r;
    w->hasUpdate = true;
  } else {
    w->update.left = std::min(w->update.left, r.left);
    w->update.top = std::min(w->update.top, r.top);
    w->update.right = std::max(w->update.right, r.right);
    w->update.bottom = std::max(w->update.bottom, r.bottom);
  }
  if (erase) w->erase = true;
  return TRUE;
}

BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL /*erase*/) {
  std::lock_guard<std::mutex> lock(g_lock);
  WindowRec* w = Find(hwnd);
  bool has = w != nullptr && w->hasUpdate;
  if (rect != nullptr) *rect = has ? w->update : RECT{};
  return has ? TRUE : FALSE;
}

bool UpdateNeedsErase(HWND hwnd) {
  std::lock_guard<std::mutex> lock(g_lock);
  WindowRec* w = Find(hwnd);
  return w != nullptr && w->hasUpdate && w->erase;
}

BOOL ValidateRect(HWND hwnd, const RECT* rect) {
  std::lock_guard<std::mutex> lock(g_lock);
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return FALSE;
  if (!w->hasUpdate) return TRUE;
  const RECT& u = w->update;
  if (rect == nullptr || (rect->left <= u.left && rect->top <= u.top && rect->right >= u.right &&
                          rect->bottom >= u.bottom)) {
    w->hasUpdate = false;
    w->erase = false;
    w->update = RECT{};
  }
  return TRUE;
}

size_t WindowCount() {
  std::lock_guard<std::mutex> lock(g_lock);
  return Table().size();
}

}  // namespace plat
