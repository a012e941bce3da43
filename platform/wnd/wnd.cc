/*
 * Keeps the windows and window classes of the process in tables under one lock, and builds
 * creation, message delivery, destruction, geometry, update rectangles and focus on them. Public
 * calls read or change records under g_tableLock and let go of it before they run a window
 * procedure, an attached object or the backend, because those may call back in. SendMessageA
 * raises a window's depth while it delivers. DestroyWindow queues a window whose subtree is in a
 * handler, and the Leave that ends the last handler carries the destruction out. InvalidateRect
 * grows one rectangle for each window until ValidateRect drops it.
 */
#include "platform/wnd/wnd.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "platform/wnd/wnd_backend.h"
#include "platform/wnd/wnd_table.h"

namespace plat {
namespace detail {
namespace {

// Handles start high enough that small integers (0, 1, -1 as u32) never
// name a window by accident.
constexpr HWND kFirstHandle = 0x00010000;
// Only moves forward, so a destroyed window's handle is not given out again until the counter
// wraps.
HWND g_nextHandle GUARDED_BY(g_tableLock) = kFirstHandle;

// Windows whose destruction waits for a handler of theirs to return.
std::vector<HWND>& Pending() REQUIRES(g_tableLock) {
  // Never deleted, so it is still there if a static destructor destroys windows at process exit.
  static auto* pending = new std::vector<HWND>();
  return *pending;
}

// Folds ASCII letters only, so "button" finds "BUTTON" ('b' is 98, and 98 - 32 is 'B'). Bytes
// outside a to z must match exactly, whatever the locale.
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
  // Filled once, on first use, so the built-in classes exist before any lookup or registration can
  // reach the list.
  static auto* classes = [] {
    auto* c = new std::deque<ClassRec>();
    c->push_back(ClassRec{"BUTTON", &ButtonProc, BuiltinKind::kButton, 0, kNoBackground, 32512});
    c->push_back(ClassRec{"EDIT", &EditProc, BuiltinKind::kEdit, 0, kNoBackground, 32513});
    c->push_back(ClassRec{"#plain", &DefWindowProcA, BuiltinKind::kNone, 0, kNoBackground, 32512});
    return c;
  }();
  return *classes;
}

// The window, the pop-ups it owns and all their descendants, owned and
// children before their owners and parents.
void CollectPostOrder(HWND hwnd, std::vector<HWND>* out) REQUIRES(g_tableLock) {
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return;
  for (HWND o : w->owned) CollectPostOrder(o, out);
  for (HWND c : w->children) CollectPostOrder(c, out);
  out->push_back(hwnd);
}

// Looks at the whole subtree, because destroying a parent also takes away a child whose handler
// may be on the stack.
bool SubtreeBusy(HWND hwnd) REQUIRES(g_tableLock) {
  std::vector<HWND> all;
  CollectPostOrder(hwnd, &all);
  for (HWND h : all) {
    // No null check is needed: the list was collected under the same lock, so every handle in it
    // is still in the table.
    if (Find(h)->depth > 0) return true;
  }
  return false;
}

// 0 when no window has the focus. Destruction clears it too, so it does not name a window that has
// left the table.
HWND g_focus GUARDED_BY(g_tableLock) = 0;

// Removes every reference to the handle before the record itself goes: the parent's and owner's
// lists, focus, input state and waiting destructions. Anything left behind would later look up a
// dead handle. Windows below this one are expected to be gone already, as the post-order
// guarantees.
void Erase(HWND hwnd) REQUIRES(g_tableLock) {
  auto& t = Table();
  auto it = t.find(hwnd);
  if (it == t.end()) return;
  if (WindowRec* p = Find(it->second.parent)) {
    auto& c = p->children;
    c.erase(std::remove(c.begin(), c.end(), hwnd), c.end());
  }
  if (WindowRec* o = Find(it->second.owner)) {
    auto& c = o->owned;
    c.erase(std::remove(c.begin(), c.end(), hwnd), c.end());
  }
  if (g_focus == hwnd) g_focus = 0;
  ForgetInputWindow(hwnd);
  auto& pending = Pending();
  pending.erase(std::remove(pending.begin(), pending.end(), hwnd), pending.end());
  // Comes last, since the lines above still read parent and owner through this iterator.
  t.erase(it);
}

// Destroys the subtree now: each window, children first, gets WM_DESTROY
// and then WM_NCDESTROY (on its own thread) and leaves the table.
void DestroyNow(HWND hwnd) {
  // The list is fixed here under the lock, while the messages go out without it, so handlers are
  // free to call window functions.
  std::vector<HWND> doomed;
  {
    QEL::CSafeLock lock(&g_tableLock);
    CollectPostOrder(hwnd, &doomed);
    for (HWND h : doomed) {
      WindowRec* w = Find(h);
      // Set on the whole subtree before the first message goes out. From then on its windows
      // accept no children, pop-ups or focus, and a further DestroyWindow on them returns FALSE.
      w->destroying = true;
      // A window in the subtree that was waiting for its own destruction is covered by this one.
      w->destroyPending = false;
      if (g_focus == h) g_focus = 0;
    }
  }
  for (HWND h : doomed) {
    SendMessageA(h, WM_DESTROY, 0, 0);
    SendMessageA(h, WM_NCDESTROY, 0, 0);
    if (WindowBackend* backend = GetWindowBackend()) backend->WindowDestroyed(h);
    // Read before Erase, because DropQueued needs the thread after the record is gone.
    std::thread::id thread;
    {
      QEL::CSafeLock lock(&g_tableLock);
      if (WindowRec* w = Find(h)) thread = w->thread;
      Erase(h);
    }
    DropQueued(h, thread);
  }
}

// After a handler returned: destructions that waited for it run now.
void RunPendingDestroys() {
  // Takes one window at a time and scans again from the start. DestroyNow runs handlers and edits
  // the waiting list, so an iterator kept across the call would not survive.
  for (;;) {
    HWND ready = 0;
    {
      QEL::CSafeLock lock(&g_tableLock);
      for (HWND h : Pending()) {
        WindowRec* w = Find(h);
        // Only the creating thread can deliver the destroy messages, so windows of other threads
        // are left for their own thread to find.
        if (w != nullptr && !w->destroying && w->thread == std::this_thread::get_id() &&
            !SubtreeBusy(h)) {
          ready = h;
          break;
        }
      }
      if (ready == 0) return;
      auto& pending = Pending();
      // Taken off the list before DestroyNow, whose messages end in Leave and come back into this
      // function.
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
      // These messages carry the control's handle in lParam. A WM_COMMAND that comes from no
      // control has 0 there and is not reflected.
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
  // A window is served only by the thread that created it; other threads are turned away, not
  // queued.
  if (w == nullptr || w->thread != std::this_thread::get_id()) return false;
  ++w->depth;
  if (object != nullptr) *object = w->object;
  if (proc != nullptr) *proc = w->cls->proc;
  return true;
}

// Runs the waiting destructions after giving up the lock. With nested deliveries the inner calls
// find the subtree still busy, and the outermost one gets it done.
void Leave(HWND hwnd) {
  bool run = false;
  {
    QEL::CSafeLock lock(&g_tableLock);
    // The record may have gone during the handler, in which case there is no depth to lower.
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

// Call with g_tableLock held. The pointer stays good while other windows are added, since an
// unordered_map does not move its elements, but not once this window is erased.
WindowRec* Find(HWND hwnd) {
  auto& t = Table();
  auto it = t.find(hwnd);
  return it == t.end() ? nullptr : &it->second;
}

const ClassRec* FindClass(const char* name) {
  if (name == nullptr) return nullptr;
  for (const ClassRec& c : Classes()) {
    // Unregistered classes stay in the list, so they have to be passed over here.
    if (!c.gone && EqualNoCase(c.name, name)) return &c;
  }
  return nullptr;
}

// Call with the lock held. Only the record is made: style, text and owner are up to the caller,
// and no message is sent.
HWND NewWindow(HWND parent, const RECT& rect, const ClassRec* cls) {
  WindowRec* p = nullptr;
  if (parent != 0) {
    p = Find(parent);
    // A parent being destroyed has already listed its children; one added now would be left in the
    // table without it.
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
  // The client size last reported to the window. The full extent is right for a window without a
  // frame; CreateWindowExA sets it again once the style is known.
  rec.toldCx = RectWidth(rect);
  rec.toldCy = RectHeight(rect);
  t.emplace(h, std::move(rec));
  if (parent != 0) Find(parent)->children.push_back(h);
  return h;
}

// The four sides hold thicknesses, not coordinates. A thick frame takes precedence over a thin
// border. With a caption it gives 4, 27, 4, 4, the top being 4 + 23.
RECT FrameOf(DWORD style) {
  RECT f{};
  if ((style & WS_THICKFRAME) != 0) {
    f = RECT{kFrameCx, kFrameCy, kFrameCx, kFrameCy};
  } else if ((style & (WS_BORDER | WS_DLGFRAME)) != 0) {
    f = RECT{kBorderCx, kBorderCy, kBorderCx, kBorderCy};
  }
  // WS_CAPTION is made of the WS_BORDER and WS_DLGFRAME bits, so both must be set; testing for
  // either would give a merely bordered window a caption.
  if ((style & WS_CAPTION) == WS_CAPTION) f.top += kCaptionCy;
  return f;
}

RECT ClientOf(const WindowRec& w) {
  RECT f = FrameOf(w.style);
  // In 64 bits, and cut off at 0 below, so a window smaller than its own frame has an empty client
  // area and not a negative one. A 300 x 200 window with thick frame and caption gets 292 x 169.
  int64_t cx = int64_t{RectWidth(w.rect)} - f.left - f.right;
  int64_t cy = int64_t{RectHeight(w.rect)} - f.top - f.bottom;
  // Shown scroll bars sit inside the frame, right and below the client area.
  if ((w.style & WS_VSCROLL) != 0) cx -= kScrollBar;
  if ((w.style & WS_HSCROLL) != 0) cy -= kScrollBar;
  return RECT{0, 0, static_cast<int32_t>(std::max<int64_t>(cx, 0)),
              static_cast<int32_t>(std::max<int64_t>(cy, 0))};
}

// A child at (5, 6) in a view with a 1 pixel border, inside a frameless window at (100, 50),
// starts at (106, 57). The sums are kept in 64 bits and clamped at the end.
POINT ClientOriginOnScreen(HWND hwnd) {
  int64_t x = 0, y = 0;
  // Up the parent chain; every step adds a window's corner and its frame.
  for (int guard = 0; hwnd != 0 && guard < 4096; ++guard) {
    WindowRec* w = Find(hwnd);
    if (w == nullptr) break;
    RECT f = FrameOf(w->style);
    x += int64_t{w->rect.left} + f.left;
    y += int64_t{w->rect.top} + f.top;
    // Follows the parent and not the owner, so a pop-up stays put when its owner moves.
    hwnd = w->parent;
  }
  return POINT{static_cast<int32_t>(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX)),
               static_cast<int32_t>(std::clamp<int64_t>(y, INT32_MIN, INT32_MAX))};
}

// A window is seen only if it and every ancestor have WS_VISIBLE. A hidden owner does not matter,
// as owners are not on this chain.
bool VisibleChain(HWND hwnd) {
  for (int guard = 0; hwnd != 0 && guard < 4096; ++guard) {
    WindowRec* w = Find(hwnd);
    if (w == nullptr || (w->style & WS_VISIBLE) == 0) return false;
    hwnd = w->parent;
  }
  return true;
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

// Right and bottom lie outside the rectangle, so equal edges already mean empty.
bool IsEmptyRect(const RECT& r) { return r.left >= r.right || r.top >= r.bottom; }

// The desktop's handle: below the first window handle, never in the table.
constexpr HWND kDesktopHandle = 0x0000FFF0;
// A flag of its own, since an empty rectangle may be set as the override too.
bool g_hasDesktopOverride GUARDED_BY(g_tableLock) = false;
RECT g_desktopOverride GUARDED_BY(g_tableLock){};

// The test override comes first, then the backend, then a fixed size. The lock is released before
// the backend is asked.
RECT DesktopRect() {
  {
    QEL::CSafeLock lock(&g_tableLock);
    if (g_hasDesktopOverride) return g_desktopOverride;
  }
  if (WindowBackend* backend = GetWindowBackend()) return backend->DesktopRect();
  return RECT{0, 0, 1280, 800};
}

}  // namespace

ATOM RegisterClassA(const WNDCLASSA* wc) {
  if (wc == nullptr || wc->lpfnWndProc == nullptr || wc->lpszClassName == nullptr ||
      wc->lpszClassName[0] == '\0') {
    return 0;
  }
  QEL::CSafeLock lock(&g_tableLock);
  // Built-in names count as taken as well, in any spelling of upper and lower case.
  if (detail::FindClass(wc->lpszClassName) != nullptr) return 0;
  auto& classes = detail::Classes();
  if (classes.size() >= 0xBFFF) return 0;
  classes.push_back(detail::ClassRec{wc->lpszClassName, wc->lpfnWndProc, detail::BuiltinKind::kNone,
                                     wc->style, wc->background, wc->hCursor, false});
  return static_cast<ATOM>(0xC000 + classes.size() - 1);
}

BOOL UnregisterClassA(const char* name) {
  QEL::CSafeLock lock(&g_tableLock);
  const detail::ClassRec* cls = detail::FindClass(name);
  // "#plain" needs its own test, because its kind is kNone like that of a registered class.
  // CreatePlainWindow relies on it being there.
  if (cls == nullptr || cls->kind != detail::BuiltinKind::kNone || cls->name == "#plain") {
    return FALSE;
  }
  // Window records hold a pointer to their class, and messages still go through its procedure.
  for (const auto& [h, w] : detail::Table()) {
    if (w.cls == cls) return FALSE;
  }
  // Records stay where they are: the deque never moves them.
  for (detail::ClassRec& c : detail::Classes()) {
    // Marked and not removed. A later registration under the same name adds a new record and
    // leaves this one gone.
    if (&c == cls) c.gone = true;
  }
  return TRUE;
}

bool IsClassRegistered(const char* name) {
  QEL::CSafeLock lock(&g_tableLock);
  return detail::FindClass(name) != nullptr;
}

// Makes a bare window: the backend hears of it, but no WM_CREATE or WM_SIZE is sent.
HWND CreatePlainWindow(HWND parent, const RECT& rect) {
  HWND h = 0;
  {
    QEL::CSafeLock lock(&g_tableLock);
    h = detail::NewWindow(parent, rect, detail::FindClass("#plain"));
  }
  if (h != 0) {
    if (WindowBackend* backend = GetWindowBackend()) backend->WindowCreated(h);
  }
  return h;
}

// The record is completed under the lock, so the first message already finds style, text and owner
// in place. After that the lock is free, and the window may be destroyed by its own handlers at
// any step.
HWND CreateWindowExA(DWORD exStyle, const char* className, const char* windowName, DWORD style,
                     int32_t x, int32_t y, int32_t cx, int32_t cy, HWND parent, int32_t id,
                     void* param) {
  if ((style & WS_CHILD) != 0 && parent == 0) return 0;
  // WS_CHILD wins if both styles are given.
  const bool popup = (style & WS_POPUP) != 0 && (style & WS_CHILD) == 0;
  HWND h = 0;
  {
    QEL::CSafeLock lock(&g_tableLock);
    const detail::ClassRec* cls = detail::FindClass(className);
    if (cls == nullptr) return 0;
    // A negative width or height counts as 0, and a far edge beyond the int32_t range stops at
    // INT32_MAX.
    int64_t right = static_cast<int64_t>(x) + std::max(cx, 0);
    int64_t bottom = static_cast<int64_t>(y) + std::max(cy, 0);
    RECT r{x, y, static_cast<int32_t>(std::min<int64_t>(right, INT32_MAX)),
           static_cast<int32_t>(std::min<int64_t>(bottom, INT32_MAX))};
    HWND owner = 0;
    if (popup && parent != 0) {
      // The owner is the top-level window above the parent given.
      owner = parent;
      for (int guard = 0; guard < 4096; ++guard) {
        WindowRec* o = Find(owner);
        if (o == nullptr || o->destroying) return 0;
        if (o->parent == 0) break;
        owner = o->parent;
      }
    }
    // A pop-up gets no parent, so its position is read as screen coordinates. The window it was
    // given is kept as owner only.
    h = detail::NewWindow(popup ? 0 : parent, r, cls);
    if (h == 0) return 0;
    WindowRec* w = Find(h);
    w->style = style;
    w->exStyle = exStyle;
    // The number is kept for child windows only, though WM_CREATE gets it as passed.
    w->id = (style & WS_CHILD) != 0 ? id : 0;
    if (windowName != nullptr) w->text = windowName;
    // Only now is the style known, so the size reported later is compared with the area inside the
    // frame.
    RECT client = detail::ClientOf(*w);
    w->toldCx = client.right;
    w->toldCy = client.bottom;
    if (owner != 0) {
      w->owner = owner;
      Find(owner)->owned.push_back(h);
    }
  }
  WindowBackend* backend = GetWindowBackend();
  if (backend != nullptr) backend->WindowCreated(h);
  CREATESTRUCTA cs{param, parent, id, x, y, cx, cy, style, exStyle, windowName, className};
  // The window's way to refuse creation: -1 destroys it again and the caller gets 0.
  if (SendMessageA(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(h);
    return 0;
  }
  RECT client{};
  if (!GetClientRect(h, &client)) return 0;  // WM_CREATE destroyed it
  SendMessageA(h, WM_SIZE, SIZE_RESTORED,
               MAKELPARAM(static_cast<WORD>(client.right & 0xFFFF),
                          static_cast<WORD>(client.bottom & 0xFFFF)));
  // The update rectangle is set before the backend is told to show the window, so there is already
  // something to paint when it appears.
  if (IsWindowVisible(h)) {
    InvalidateRect(h, nullptr, TRUE);
    if (backend != nullptr) backend->WindowShown(h, true);
  }
  // The WM_SIZE handler may have destroyed the window too.
  return IsWindow(h) ? h : 0;
}

BOOL IsWindow(HWND hwnd) {
  QEL::CSafeLock lock(&g_tableLock);
  return Find(hwnd) != nullptr ? TRUE : FALSE;
}

// TRUE does not mean that the window is gone. Called from one of its own handlers, it leaves
// IsWindow true until that handler has returned.
BOOL DestroyWindow(HWND hwnd) {
  {
    QEL::CSafeLock lock(&g_tableLock);
    WindowRec* w = Find(hwnd);
    if (w == nullptr || w->destroying) return FALSE;
    // Already waiting, so it must not be queued a second time.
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

// Tries up to three receivers and stops at the first that handles the message: the object of the
// control that sent a notification, the window's own object, and last the class procedure. Returns
// 0 without delivering if the window is gone or belongs to another thread.
LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  WndObject* object = nullptr;
  WNDPROC proc = nullptr;
  if (!detail::Enter(hwnd, &object, &proc)) return 0;
  detail::EnterHandler();
  LRESULT result = 0;
  bool handled = false;
  HWND source = detail::ReflectSource(msg, lParam);
  // Only a window directly below this one gets its notification back. A handle that merely happens
  // to be in lParam is ignored.
  if (source != 0 && source != hwnd && GetParent(source) == hwnd) {
    WndObject* child = nullptr;
    // The control is entered as well, so its object is not destroyed while it runs OnReflect.
    if (detail::Enter(source, &child, nullptr)) {
      if (child != nullptr) handled = child->OnReflect(source, msg, wParam, lParam, &result);
      detail::Leave(source);
    }
    // The reflected handler may have detached this window's object.
    object = detail::CurrentObject(hwnd);
  }
  if (!handled && object != nullptr) handled = object->OnMessage(hwnd, msg, wParam, lParam, &result);
  if (!handled) result = proc(hwnd, msg, wParam, lParam);
  // Before Leave, so that destructions started there run after this handler counts as finished.
  detail::LeaveHandler();
  detail::Leave(hwnd);
  return result;
}

BOOL SetWindowObject(HWND hwnd, WndObject* object) {
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return FALSE;
  // Only the pointer is stored and nothing here deletes it, so its owner must detach it with null
  // before the object goes.
  w->object = object;
  return TRUE;
}

WndObject* GetWindowObject(HWND hwnd) { return detail::CurrentObject(hwnd); }

HWND GetParent(HWND hwnd) {
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return 0;
  // Children give their parent and pop-ups their owner; a top-level window without an owner gives
  // 0.
  return w->parent != 0 ? w->parent : w->owner;
}

HWND GetWindow(HWND hwnd, UINT cmd) {
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return 0;
  switch (cmd) {
    case GW_OWNER:
      return w->owner;
    case GW_CHILD:
      // The child created first among those still alive.
      return w->children.empty() ? 0 : w->children.front();
    default:
      return 0;
  }
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  if (rect == nullptr) return FALSE;
  // Answered before the lock is taken, because DesktopRect takes it itself.
  if (hwnd == kDesktopHandle) {
    RECT d = DesktopRect();
    *rect = RECT{0, 0, detail::RectWidth(d), detail::RectHeight(d)};
    return TRUE;
  }
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return FALSE;
  *rect = detail::ClientOf(*w);
  return TRUE;
}

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  if (rect == nullptr) return FALSE;
  if (hwnd == kDesktopHandle) {
    *rect = DesktopRect();
    return TRUE;
  }
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return FALSE;
  int64_t x = w->rect.left, y = w->rect.top;
  // A child's rectangle is relative to its parent's client area, so the walk starts at the parent.
  // Without a parent the rectangle is in screen coordinates already.
  if (w->parent != 0) {
    POINT o = detail::ClientOriginOnScreen(w->parent);
    x += o.x;
    y += o.y;
  }
  auto clamp = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  *rect = RECT{clamp(x), clamp(y), clamp(x + detail::RectWidth(w->rect)),
               clamp(y + detail::RectHeight(w->rect))};
  return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT* point) {
  QEL::CSafeLock lock(&g_tableLock);
  if (point == nullptr || Find(hwnd) == nullptr) return FALSE;
  POINT o = detail::ClientOriginOnScreen(hwnd);
  point->x = static_cast<int32_t>(std::clamp<int64_t>(int64_t{point->x} + o.x, INT32_MIN, INT32_MAX));
  point->y = static_cast<int32_t>(std::clamp<int64_t>(int64_t{point->y} + o.y, INT32_MIN, INT32_MAX));
  return TRUE;
}

BOOL ScreenToClient(HWND hwnd, POINT* point) {
  QEL::CSafeLock lock(&g_tableLock);
  if (point == nullptr || Find(hwnd) == nullptr) return FALSE;
  // The same origin as in ClientToScreen, subtracted: screen point (34, 67) in a client area
  // starting at (106, 57) becomes (-72, 10).
  POINT o = detail::ClientOriginOnScreen(hwnd);
  point->x = static_cast<int32_t>(std::clamp<int64_t>(int64_t{point->x} - o.x, INT32_MIN, INT32_MAX));
  point->y = static_cast<int32_t>(std::clamp<int64_t>(int64_t{point->y} - o.y, INT32_MIN, INT32_MAX));
  return TRUE;
}

HWND GetDesktopWindow() { return kDesktopHandle; }

void SetDesktopRectForTest(const RECT* rect) {
  QEL::CSafeLock lock(&g_tableLock);
  g_hasDesktopOverride = rect != nullptr;
  g_desktopOverride = rect != nullptr ? *rect : RECT{};
}

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN:
      return detail::RectWidth(DesktopRect());
    case SM_CYSCREEN:
      return detail::RectHeight(DesktopRect());
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
      return detail::kScrollBar;
    case SM_CYCAPTION:
      return detail::kCaptionCy;
    case SM_CXBORDER:
      return detail::kBorderCx;
    case SM_CYBORDER:
      return detail::kBorderCy;
    case SM_CXFRAME:
      return detail::kFrameCx;
    case SM_CYFRAME:
      return detail::kFrameCy;
    default:
      return 0;
  }
}

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  std::thread::id thread;
  {
    QEL::CSafeLock lock(&g_tableLock);
    WindowRec* w = Find(hwnd);
    if (w == nullptr) return FALSE;
    // Nothing inside the client area was touched. That is still a success, but nobody is woken for
    // it.
    if (!detail::AddUpdate(w, rect, erase != FALSE)) return TRUE;
    thread = w->thread;
  }
  detail::WakeThread(thread);
  if (WindowBackend* backend = GetWindowBackend()) backend->UpdatePending(hwnd);
  return TRUE;
}

namespace detail {

// Clips first and joins afterwards, so the update rectangle never reaches outside the client area
// as it was at that moment. One bounding box is kept and not a list of parts, so it can cover more
// than was asked for.
bool AddUpdate(WindowRec* w, const RECT* rect, bool erase) {
  RECT client = ClientOf(*w);
  RECT r = rect != nullptr ? *rect : client;
  r.left = std::max(r.left, client.left);
  r.top = std::max(r.top, client.top);
  r.right = std::min(r.right, client.right);
  r.bottom = std::min(r.bottom, client.bottom);
  // Returns before the erase flag is touched, so an empty request cannot cause erasing.
  if (IsEmptyRect(r)) return false;
  if (!w->hasUpdate) {
    w->update = r;
    w->hasUpdate = true;
  } else {
    w->update.left = std::min(w->update.left, r.left);
    w->update.top = std::min(w->update.top, r.top);
    w->update.right = std::max(w->update.right, r.right);
    w->update.bottom = std::max(w->update.bottom, r.bottom);
  }
  // Set but never cleared here: one request to erase holds for the whole rectangle, even if later
  // ones do not ask for it.
  if (erase) w->erase = true;
  return true;
}

}  // namespace detail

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

// All or nothing: the update rectangle goes only if the given one covers it completely, and null
// covers everything. A smaller one changes nothing and still returns TRUE.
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

// Passing 0 takes the focus away from every window. A return of 0 can mean a refused window as
// well as no earlier focus.
HWND SetFocus(HWND hwnd) {
  HWND old = 0;
  {
    QEL::CSafeLock lock(&g_tableLock);
    if (hwnd != 0) {
      WindowRec* w = Find(hwnd);
      if (w == nullptr || w->destroying || (w->style & WS_DISABLED) != 0) return 0;
    }
    old = detail::g_focus;
    // No messages when nothing changes.
    if (old == hwnd) return old;
    // Switched before the messages go out, so a WM_KILLFOCUS handler that calls GetFocus already
    // sees the new window.
    detail::g_focus = hwnd;
  }
  // The old window hears first, and each of the two messages names the other window in wParam.
  if (old != 0) SendMessageA(old, WM_KILLFOCUS, hwnd, 0);
  if (hwnd != 0) SendMessageA(hwnd, WM_SETFOCUS, old, 0);
  return old;
}

HWND GetFocus() {
  QEL::CSafeLock lock(&g_tableLock);
  return detail::g_focus;
}

}  // namespace plat
