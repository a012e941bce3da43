// Painting: BeginPaint / EndPaint over the update rectangle, the paint
// observer, and the WM_PAINT round of Pump.
#include <algorithm>
#include <vector>

#include "common/safe_lock.h"
#include "platform/gdi/dc.h"
#include "platform/wnd/wnd_backend.h"
#include "platform/wnd/wnd_msg.h"
#include "platform/wnd/wnd_table.h"

namespace plat {
namespace {

// A context handed out by BeginPaint and not yet back.
struct PaintSession {
  Dc* dc = nullptr;
  HWND hwnd = 0;
  WindowBackend* backend = nullptr;  // null: a recording context of ours
  RECT clip{};
};

QEL::CMutex g_paintLock;
PaintObserver g_observer GUARDED_BY(g_paintLock);

// Allocated once and never freed, so the list still stands while other statics are torn down at
// exit.
std::vector<PaintSession>& Sessions() REQUIRES(g_paintLock) {
  static auto* sessions = new std::vector<PaintSession>();
  return *sessions;
}

}  // namespace

Dc* BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  if (ps == nullptr) return nullptr;
  *ps = PAINTSTRUCT{};
  RECT clip{};
  bool erase = false;
  {
    QEL::CSafeLock lock(&detail::g_tableLock);
    detail::WindowRec* w = detail::Find(hwnd);
    if (w == nullptr) return nullptr;
    // With no update pending the clip stays empty, yet painting goes ahead: the caller gets a
    // context with an empty clip box.
    if (w->hasUpdate) {
      clip = w->update;
      erase = w->erase;
    }
    // Cleared before any drawing, so an area invalidated while the handler paints stays marked for
    // the next round.
    w->hasUpdate = false;
    w->erase = false;
    w->update = RECT{};
  }
  WindowBackend* backend = GetWindowBackend();
  Dc* dc = backend != nullptr ? backend->BeginPaintDc(hwnd, clip) : nullptr;
  if (dc == nullptr) {
    // A null backend is EndPaint's cue to delete the context itself, also when a backend exists
    // but supplied none.
    backend = nullptr;
    dc = new RecordDc();
  }
  dc->SetClipBox(clip);
  PaintObserver observer;
  {
    QEL::CSafeLock lock(&g_paintLock);
    observer = g_observer;
    Sessions().push_back(PaintSession{dc, hwnd, backend, clip});
  }
  if (observer) {
    dc->SetDrawObserver([observer, hwnd](const DrawCall& call) { observer(hwnd, call); });
  } else {
    dc->SetDrawObserver(Dc::DrawObserver());
  }
  ps->hdc = dc;
  ps->rcPaint = clip;
  // Comes last and runs without the locks: DefWindowProcA fills the clip box set above. A reply of
  // 0 means nobody erased, and fErase passes that job on to the caller.
  if (erase) {
    LRESULT erased = SendMessageA(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    ps->fErase = erased == 0 ? TRUE : FALSE;
  }
  return dc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
  if (ps == nullptr || ps->hdc == nullptr) return FALSE;
  PaintSession session;
  {
    QEL::CSafeLock lock(&g_paintLock);
    auto& sessions = Sessions();
    auto it = std::find_if(sessions.begin(), sessions.end(), [&](const PaintSession& s) {
      return s.dc == ps->hdc && s.hwnd == hwnd;
    });
    if (it == sessions.end()) return FALSE;
    // Taken off the list under the lock, so a second EndPaint with the same context returns FALSE.
    // The release then goes to the backend that supplied the context, even if another has been
    // installed since.
    session = *it;
    sessions.erase(it);
  }
  session.dc->SetDrawObserver(Dc::DrawObserver());
  if (session.backend != nullptr) {
    session.backend->EndPaintDc(hwnd, session.dc, session.clip);
  } else {
    delete session.dc;
  }
  return TRUE;
}

BOOL UpdateWindow(HWND hwnd) {
  if (!IsWindow(hwnd)) return FALSE;
  if (GetUpdateRect(hwnd, nullptr, FALSE)) SendMessageA(hwnd, WM_PAINT, 0, 0);
  return TRUE;
}

// Takes effect from the next BeginPaint; contexts already handed out keep the observer they were
// given.
PaintObserver SetPaintObserver(PaintObserver observer) {
  QEL::CSafeLock lock(&g_paintLock);
  PaintObserver old = std::move(g_observer);
  g_observer = std::move(observer);
  return old;
}

namespace detail {

size_t PaintPending() {
  const std::thread::id me = std::this_thread::get_id();
  std::vector<HWND> todo;
  {
    // Only handles are collected here, because the lock must be free again before any message is
    // sent.
    QEL::CSafeLock lock(&g_tableLock);
    for (const auto& [h, w] : Table()) {
      if (w.thread == me && w.hasUpdate && !w.destroying && VisibleChain(h)) todo.push_back(h);
    }
  }
  // Handles grow with creation: parents before their children.
  std::sort(todo.begin(), todo.end());
  size_t sent = 0;
  for (HWND h : todo) {
    // An earlier handler in this round may already have painted this window.
    if (!GetUpdateRect(h, nullptr, FALSE)) continue;
    SendMessageA(h, WM_PAINT, 0, 0);
    ++sent;
  }
  return sent;
}

}  // namespace detail
}  // namespace plat
