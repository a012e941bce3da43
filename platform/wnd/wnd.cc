#include "platform/wnd/wnd.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "platform/wnd/wnd_table.h"

namespace plat {
namespace detail {
namespace {

// Handles start high enough that small integers (0, 1, -1 as u32) never
// name a window by accident.
constexpr HWND kFirstHandle = 0x00010000;
HWND g_nextHandle GUARDED_BY(g_tableLock) = kFirstHandle;

// Windows whose destruction waits for a handler of theirs to return.
std::vector<HWND>& Pending() REQUIRES(g_tableLock) {
  static auto* pending = new std::vector<HWND>();
  return *pending;
}

bool EqualNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Registered classes; a deque keeps their addresses fixed for the records
// that point at them.
std::deque<ClassRec>& Classes() REQUIRES(g_tableLock) {
  static auto* classes = [] {
    auto* c = new std::deque<ClassRec>();
    c->push_back(ClassRec{"BUTTON", &ButtonProc, BuiltinKind::kButton});
    c->push_back(ClassRec{"EDIT", &EditProc, BuiltinKind::kEdit});
    c->push_back(ClassRec{"#plain", &DefWindowProcA, BuiltinKind::kNone});
    return c;
  }();
  return *classes;
}

// The window and all its descendants, children before their parents.
void CollectPostOrder(HWND hwnd, std::vector<HWND>* out) REQUIRES(g_tableLock) {
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return;
  for (HWND c : w->children) CollectPostOrder(c, out);
  out->push_back(hwnd);
}

bool SubtreeBusy(HWND hwnd) REQUIRES(g_tableLock) {
  std::vector<HWND> all;
  CollectPostOrder(hwnd, &all);
  for (HWND h : all) {
    if (Find(h)->depth > 0) return true;
  }
  return false;
}

HWND g_focus GUARDED_BY(g_tableLock) = 0;

void Erase(HWND hwnd) REQUIRES(g_tableLock) {
  auto& t = Table();
  auto it = t.find(hwnd);
  if (it == t.end()) return;
  if (WindowRec* p = Find(it->second.parent)) {
    auto& c = p->children;
    c.erase(std::remove(c.begin(), c.end(), hwnd), c.end());
  }
  if (g_focus == hwnd) g_focus = 0;
  auto& pending = Pending();
  pending.erase(std::remove(pending.begin(), pending.end(), hwnd), pending.end());
  t.erase(it);
}

// Destroys the subtree now: each window, children first, gets WM_DESTROY
// and then WM_NCDESTROY (on its own thread) and leaves the table.
void DestroyNow(HWND hwnd) {
  std::vector<HWND> doomed;
  {
    QEL::CSafeLock lock(&g_tableLock);
    CollectPostOrder(hwnd, &doomed);
    for (HWND h : doomed) {
      WindowRec* w = Find(h);
      w->destroying = true;
      w->destroyPending = false;
      if (g_focus == h) g_focus = 0;
    }
  }
  for (HWND h : doomed) {
    SendMessageA(h, WM_DESTROY, 0, 0);
    SendMessageA(h, WM_NCDESTROY, 0, 0);
    QEL::CSafeLock lock(&g_tableLock);
    Erase(h);
  }
}

// After a handler returned: destructions that waited for it run now.
void RunPendingDestroys() {
  for (;;) {
    HWND ready = 0;
    {
      QEL::CSafeLock lock(&g_tableLock);
      for (HWND h : Pending()) {
        WindowRec* w = Find(h);
        if (w != nullptr && !w->destroying && w->thread == std::this_thread::get_id() &&
            !SubtreeBusy(h)) {
          ready = h;
          break;
        }
      }
      if (ready == 0) return;
      auto& pending = Pending();
      pending.erase(std::remove(pending.begin(), pending.end(), ready), pending.end());
    }
    DestroyNow(ready);
  }
}

// The control whose notification to its parent this message is, or 0.
HWND ReflectSource(UINT msg, LPARAM lParam) {
  switch (msg) {
    case WM_COMMAND:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
      return static_cast<HWND>(static_cast<uintptr_t>(lParam));
    case WM_DRAWITEM:
      return lParam != 0 ? reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)->hwndItem : 0;
    default:
      return 0;
  }
}

// Enters a window for delivery: its object and procedure, depth raised.
// False for a window that cannot take the message on this thread.
bool Enter(HWND hwnd, WndObject** object, WNDPROC* proc) {
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  if (w == nullptr || w->thread != std::this_thread::get_id()) return false;
  ++w->depth;
  if (object != nullptr) *object = w->object;
  if (proc != nullptr) *proc = w->cls->proc;
  return true;
}

void Leave(HWND hwnd) {
  bool run = false;
  {
    QEL::CSafeLock lock(&g_tableLock);
    if (WindowRec* w = Find(hwnd)) --w->depth;
    run = !Pending().empty();
  }
  if (run) RunPendingDestroys();
}

WndObject* CurrentObject(HWND hwnd) {
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  return w != nullptr ? w->object : nullptr;
}

}  // namespace

// Constant-initialised, so it is there before any static constructor runs.
QEL::CMutex g_tableLock;

std::unordered_map<HWND, WindowRec>& Table() {
  static auto* table = new std::unordered_map<HWND, WindowRec>();
  return *table;
}

WindowRec* Find(HWND hwnd) {
  auto& t = Table();
  auto it = t.find(hwnd);
  return it == t.end() ? nullptr : &it->second;
}

const ClassRec* FindClass(const char* name) {
  if (name == nullptr) return nullptr;
  for (const ClassRec& c : Classes()) {
    if (EqualNoCase(c.name, name)) return &c;
  }
  return nullptr;
}

HWND NewWindow(HWND parent, const RECT& rect, const ClassRec* cls) {
  WindowRec* p = nullptr;
  if (parent != 0) {
    p = Find(parent);
    if (p == nullptr || p->destroying) return 0;
  }
  auto& t = Table();
  HWND h = g_nextHandle;
  // 2^32 - 2^16 windows in one process would be needed to wrap.
  while (h == 0 || t.count(h) != 0) ++h;
  g_nextHandle = h + 1;
  WindowRec rec;
  rec.parent = parent;
  rec.rect = rect;
  rec.cls = cls;
  rec.thread = std::this_thread::get_id();
  t.emplace(h, std::move(rec));
  if (parent != 0) Find(parent)->children.push_back(h);
  return h;
}

// Extents of any rectangle, without overflow for extreme corners.
int32_t RectWidth(const RECT& r) {
  int64_t d = static_cast<int64_t>(r.right) - r.left;
  return static_cast<int32_t>(std::clamp<int64_t>(d, 0, INT32_MAX));
}
int32_t RectHeight(const RECT& r) {
  int64_t d = static_cast<int64_t>(r.bottom) - r.top;
  return static_cast<int32_t>(std::clamp<int64_t>(d, 0, INT32_MAX));
}

}  // namespace detail

using detail::Find;
using detail::g_tableLock;
using detail::WindowRec;

namespace {
bool IsEmptyRect(const RECT& r) { return r.left >= r.right || r.top >= r.bottom; }
}  // namespace

ATOM RegisterClassA(const WNDCLASSA* wc) {
  if (wc == nullptr || wc->lpfnWndProc == nullptr || wc->lpszClassName == nullptr ||
      wc->lpszClassName[0] == '\0') {
    return 0;
  }
  QEL::CSafeLock lock(&g_tableLock);
  if (detail::FindClass(wc->lpszClassName) != nullptr) return 0;
  auto& classes = detail::Classes();
  if (classes.size() >= 0xBFFF) return 0;
  classes.push_back(detail::ClassRec{wc->lpszClassName, wc->lpfnWndProc, detail::BuiltinKind::kNone});
  return static_cast<ATOM>(0xC000 + classes.size() - 1);
}

bool IsClassRegistered(const char* name) {
  QEL::CSafeLock lock(&g_tableLock);
  return detail::FindClass(name) != nullptr;
}

HWND CreatePlainWindow(HWND parent, const RECT& rect) {
  QEL::CSafeLock lock(&g_tableLock);
  return detail::NewWindow(parent, rect, detail::FindClass("#plain"));
}

HWND CreateWindowExA(DWORD exStyle, const char* className, const char* windowName, DWORD style,
                     int32_t x, int32_t y, int32_t cx, int32_t cy, HWND parent, int32_t id,
                     void* param) {
  if ((style & WS_CHILD) != 0 && parent == 0) return 0;
  HWND h = 0;
  {
    QEL::CSafeLock lock(&g_tableLock);
    const detail::ClassRec* cls = detail::FindClass(className);
    if (cls == nullptr) return 0;
    int64_t right = static_cast<int64_t>(x) + std::max(cx, 0);
    int64_t bottom = static_cast<int64_t>(y) + std::max(cy, 0);
    RECT r{x, y, static_cast<int32_t>(std::min<int64_t>(right, INT32_MAX)),
           static_cast<int32_t>(std::min<int64_t>(bottom, INT32_MAX))};
    h = detail::NewWindow(parent, r, cls);
    if (h == 0) return 0;
    WindowRec* w = Find(h);
    w->style = style;
    w->exStyle = exStyle;
    w->id = (style & WS_CHILD) != 0 ? id : 0;
    if (windowName != nullptr) w->text = windowName;
  }
  CREATESTRUCTA cs{param, parent, id, x, y, cx, cy, style, exStyle, windowName, className};
  if (SendMessageA(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(h);
    return 0;
  }
  return h;
}

BOOL IsWindow(HWND hwnd) {
  QEL::CSafeLock lock(&g_tableLock);
  return Find(hwnd) != nullptr ? TRUE : FALSE;
}

BOOL DestroyWindow(HWND hwnd) {
  {
    QEL::CSafeLock lock(&g_tableLock);
    WindowRec* w = Find(hwnd);
    if (w == nullptr || w->destroying) return FALSE;
    if (w->destroyPending) return TRUE;
    if (detail::SubtreeBusy(hwnd)) {
      // A handler of the window (or of a descendant) is still running: its
      // object must not vanish under it, so the destruction waits.
      w->destroyPending = true;
      detail::Pending().push_back(hwnd);
      return TRUE;
    }
  }
  detail::DestroyNow(hwnd);
  return TRUE;
}

LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  WndObject* object = nullptr;
  WNDPROC proc = nullptr;
  if (!detail::Enter(hwnd, &object, &proc)) return 0;
  LRESULT result = 0;
  bool handled = false;
  HWND source = detail::ReflectSource(msg, lParam);
  if (source != 0 && source != hwnd && GetParent(source) == hwnd) {
    WndObject* child = nullptr;
    if (detail::Enter(source, &child, nullptr)) {
      if (child != nullptr) handled = child->OnReflect(source, msg, wParam, lParam, &result);
      detail::Leave(source);
    }
    // The reflected handler may have detached this window's object.
    object = detail::CurrentObject(hwnd);
  }
  if (!handled && object != nullptr) handled = object->OnMessage(hwnd, msg, wParam, lParam, &result);
  if (!handled) result = proc(hwnd, msg, wParam, lParam);
  detail::Leave(hwnd);
  return result;
}

BOOL SetWindowObject(HWND hwnd, WndObject* object) {
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return FALSE;
  w->object = object;
  return TRUE;
}

WndObject* GetWindowObject(HWND hwnd) { return detail::CurrentObject(hwnd); }

HWND GetParent(HWND hwnd) {
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  return w != nullptr ? w->parent : 0;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  if (w == nullptr || rect == nullptr) return FALSE;
  *rect = RECT{0, 0, detail::RectWidth(w->rect), detail::RectHeight(w->rect)};
  return TRUE;
}

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return FALSE;
  RECT client{0, 0, detail::RectWidth(w->rect), detail::RectHeight(w->rect)};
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
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  bool has = w != nullptr && w->hasUpdate;
  if (rect != nullptr) *rect = has ? w->update : RECT{};
  return has ? TRUE : FALSE;
}

bool UpdateNeedsErase(HWND hwnd) {
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  return w != nullptr && w->hasUpdate && w->erase;
}

BOOL ValidateRect(HWND hwnd, const RECT* rect) {
  QEL::CSafeLock lock(&g_tableLock);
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
  QEL::CSafeLock lock(&g_tableLock);
  return detail::Table().size();
}

HWND SetFocus(HWND hwnd) {
  HWND old = 0;
  {
    QEL::CSafeLock lock(&g_tableLock);
    if (hwnd != 0) {
      WindowRec* w = Find(hwnd);
      if (w == nullptr || w->destroying || (w->style & WS_DISABLED) != 0) return 0;
    }
    old = detail::g_focus;
    if (old == hwnd) return old;
    detail::g_focus = hwnd;
  }
  if (old != 0) SendMessageA(old, WM_KILLFOCUS, hwnd, 0);
  if (hwnd != 0) SendMessageA(hwnd, WM_SETFOCUS, old, 0);
  return old;
}

HWND GetFocus() {
  QEL::CSafeLock lock(&g_tableLock);
  return detail::g_focus;
}

}  // namespace plat
