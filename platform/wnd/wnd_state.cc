// Window state behind messages: text, font, style words, enabling, showing
// and placing, one window or a deferred batch at a time.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/wnd/wnd_backend.h"
#include "platform/wnd/wnd_msg.h"
#include "platform/wnd/wnd_table.h"

namespace plat {

using detail::Find;
using detail::g_tableLock;
using detail::WindowRec;

namespace {

// Called only once the table lock is released, as the backend is code outside this table.
void Changed(HWND hwnd) {
  if (WindowBackend* backend = GetWindowBackend()) backend->WindowChanged(hwnd);
}

// The class background of the window, kNoBackground for none.
COLORREF ClassBackground(HWND hwnd) {
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  return w != nullptr ? w->cls->background : kNoBackground;
}

}  // namespace

LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  LRESULT input = 0;
  // Input messages get the first look; the switch sees only what DefInput declines.
  if (detail::DefInput(hwnd, msg, wParam, lParam, &input)) return input;
  switch (msg) {
    case WM_SETTEXT: {
      {
        QEL::CSafeLock lock(&g_tableLock);
        WindowRec* w = Find(hwnd);
        if (w == nullptr) return FALSE;
        const char* text = reinterpret_cast<const char*>(lParam);
        // Null text empties the title; the string is the record's own copy.
        w->text = text != nullptr ? text : "";
      }
      Changed(hwnd);
      return TRUE;
    }
    case WM_GETTEXT: {
      QEL::CSafeLock lock(&g_tableLock);
      WindowRec* w = Find(hwnd);
      char* buffer = reinterpret_cast<char*>(lParam);
      if (w == nullptr || buffer == nullptr || wParam == 0) return 0;
      // wParam counts the terminator. With a 10-byte text and wParam 4, three bytes and the NUL
      // are written and 3 is returned.
      size_t n = std::min<size_t>(w->text.size(), wParam - 1);
      std::memcpy(buffer, w->text.data(), n);
      buffer[n] = '\0';
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
      QEL::CSafeLock lock(&g_tableLock);
      WindowRec* w = Find(hwnd);
      return w != nullptr ? static_cast<LRESULT>(w->text.size()) : 0;
    }
    case WM_SETFONT: {
      {
        QEL::CSafeLock lock(&g_tableLock);
        WindowRec* w = Find(hwnd);
        if (w == nullptr) return 0;
        const LOGFONTA* font = reinterpret_cast<const LOGFONTA*>(wParam);
        // A null font clears the flag, after which WM_GETFONT answers 0 instead of pointing at a
        // blank LOGFONTA.
        w->hasFont = font != nullptr;
        w->font = font != nullptr ? *font : LOGFONTA{};
      }
      Changed(hwnd);
      if (lParam != 0) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case WM_GETFONT: {
      QEL::CSafeLock lock(&g_tableLock);
      WindowRec* w = Find(hwnd);
      return w != nullptr && w->hasFont ? reinterpret_cast<LRESULT>(&w->font) : 0;
    }
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_ERASEBKGND: {
      COLORREF background = ClassBackground(hwnd);
      Dc* dc = reinterpret_cast<Dc*>(wParam);
      // The 0 reaches BeginPaint, which then reports fErase as TRUE: a class without a background
      // leaves erasing to the painter.
      if (background == kNoBackground || dc == nullptr) return 0;
      RECT box{};
      if (dc->GetClipBox(&box) == SIMPLEREGION) dc->FillSolidRect(box, background);
      return 1;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // The pair is needed even though nothing is drawn: BeginPaint clears the update mark, and
      // without that PaintPending would send WM_PAINT again in every round.
      if (BeginPaint(hwnd, &ps) != nullptr) EndPaint(hwnd, &ps);
      return 0;
    }
    default:
      return 0;
  }
}

LONG GetWindowLongA(HWND hwnd, int index) {
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return 0;
  switch (index) {
    case GWL_STYLE:
      return static_cast<LONG>(w->style);
    case GWL_EXSTYLE:
      return static_cast<LONG>(w->exStyle);
    case GWL_ID:
      return w->id;
    default:
      return 0;
  }
}

// Returns the previous word; 0 may also mean no such window or an unknown index. The backend hears
// of the two style words only, and only after the lock is released.
LONG SetWindowLongA(HWND hwnd, int index, LONG value) {
  LONG old = 0;
  {
    QEL::CSafeLock lock(&g_tableLock);
    WindowRec* w = Find(hwnd);
    if (w == nullptr) return 0;
    old = detail::SetLong(w, index, value);
  }
  if (index == GWL_STYLE || index == GWL_EXSTYLE) Changed(hwnd);
  return old;
}

namespace detail {

LONG SetLong(WindowRec* w, int index, LONG value) {
  LONG old = 0;
  switch (index) {
    case GWL_STYLE:
      old = static_cast<LONG>(w->style);
      w->style = static_cast<DWORD>(value);
      break;
    case GWL_EXSTYLE:
      old = static_cast<LONG>(w->exStyle);
      w->exStyle = static_cast<DWORD>(value);
      break;
    case GWL_ID:
      old = w->id;
      w->id = value;
      break;
    default:
      break;
  }
  return old;
}

}  // namespace detail

int32_t GetDlgCtrlID(HWND hwnd) { return GetWindowLongA(hwnd, GWL_ID); }

std::string GetClassName(HWND hwnd) {
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  return w != nullptr ? w->cls->name : std::string();
}

namespace {

// Sets or clears style bits; whether they were set before, or -1 for a
// handle that is not a window.
int ChangeStyle(HWND hwnd, DWORD bits, bool set) {
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return -1;
  // True if any of the given bits was set; the callers here pass a single bit, so the answer is
  // exact for them.
  bool was = (w->style & bits) != 0;
  w->style = set ? (w->style | bits) : (w->style & ~bits);
  return was ? 1 : 0;
}

}  // namespace

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  // The bit is the opposite of the argument: enable FALSE sets WS_DISABLED.
  int was_disabled = ChangeStyle(hwnd, WS_DISABLED, enable == FALSE);
  if (was_disabled < 0) return FALSE;
  // True only when the state really flips. An enabled window (0) with enable FALSE compares false
  // with false and goes on; disabling it again (1) compares true with false and sends nothing.
  if ((was_disabled == 1) == (enable != FALSE)) {
    // A disabled window must not keep the keyboard, so the focus goes before WM_ENABLE is sent.
    if (enable == FALSE && GetFocus() == hwnd) SetFocus(0);
    Changed(hwnd);
    SendMessageA(hwnd, WM_ENABLE, enable != FALSE ? TRUE : FALSE, 0);
  }
  // Reports the earlier state, not success: TRUE if the window was disabled before the call.
  return was_disabled == 1 ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hwnd) {
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  return w != nullptr && (w->style & WS_DISABLED) == 0 ? TRUE : FALSE;
}

BOOL ShowWindow(HWND hwnd, int cmd) {
  // Every command but SW_HIDE counts as showing.
  bool show = cmd != SW_HIDE;
  int was_visible = ChangeStyle(hwnd, WS_VISIBLE, show);
  if (was_visible < 0) return FALSE;
  // WS_VISIBLE is already changed when WM_SHOWWINDOW arrives, so a handler that asks
  // IsWindowVisible sees the new state. Repeating the current state sends nothing.
  if ((was_visible == 1) != show) {
    SendMessageA(hwnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    // A window that appears has everything to paint.
    if (show) InvalidateRect(hwnd, nullptr, TRUE);
    if (WindowBackend* backend = GetWindowBackend()) backend->WindowShown(hwnd, show);
  }
  return was_visible == 1 ? TRUE : FALSE;
}

// Looks at the window's own bit only; a window under a hidden parent still answers TRUE.
// VisibleChain is the test that includes the parents.
BOOL IsWindowVisible(HWND hwnd) {
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  return w != nullptr && (w->style & WS_VISIBLE) != 0 ? TRUE : FALSE;
}

// Goes through the message so that the class procedure can act on the new text; DefWindowProcA
// does the storing.
BOOL SetWindowTextA(HWND hwnd, const char* text) {
  if (!IsWindow(hwnd)) return FALSE;
  return SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) != 0 ? TRUE : FALSE;
}

int GetWindowTextA(HWND hwnd, char* buffer, int max) {
  if (buffer == nullptr || max <= 0) return 0;
  // Leaves a valid empty string even if the handler writes nothing.
  buffer[0] = '\0';
  return static_cast<int>(
      SendMessageA(hwnd, WM_GETTEXT, static_cast<WPARAM>(max), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthA(HWND hwnd) {
  return static_cast<int>(SendMessageA(hwnd, WM_GETTEXTLENGTH, 0, 0));
}

std::string GetWindowTextString(HWND hwnd) {
  int n = GetWindowTextLengthA(hwnd);
  if (n <= 0) return {};
  // One byte more for the terminator: for "abc" n is 3, the buffer is 4 bytes and 3 are copied.
  std::string s(static_cast<size_t>(n) + 1, '\0');
  int got = GetWindowTextA(hwnd, s.data(), n + 1);
  // Cut to what was really copied, since the text may have become shorter between the two
  // messages.
  s.resize(static_cast<size_t>(std::max(got, 0)));
  return s;
}

// With the default handler this points into the window's record, so the caller must not free it;
// null when no font is set.
const LOGFONTA* GetWindowFont(HWND hwnd) {
  return reinterpret_cast<const LOGFONTA*>(SendMessageA(hwnd, WM_GETFONT, 0, 0));
}

BOOL GetWindowRectInParent(HWND hwnd, RECT* rect) {
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  if (w == nullptr || rect == nullptr) return FALSE;
  *rect = w->rect;
  return TRUE;
}

// One window move of SetWindowPos or of a deferred batch. Outside the
// anonymous namespace: the batch type, declared in the header, holds these.
struct Move {
  HWND hwnd;
  int32_t x, y, cx, cy;
  // Only SWP_NOMOVE and SWP_NOSIZE have an effect in SetRectOf.
  UINT flags;
};

namespace {

// A snapshot taken under the table lock, so that TellMoved can work without it. A zero hwnd means
// the window was gone.
struct Moved {
  HWND hwnd = 0;
  bool moved = false;    // the window's corner changed
  bool resized = false;  // the window's size changed
  bool sized = false;    // the client size differs from the last WM_SIZE
  bool visible = false;
  POINT clientOrigin{};  // in the parent's client coordinates (WM_MOVE)
  SIZE client{};
};

// Puts the window where the move says; what changed.
Moved SetRectOf(const Move& m) {
  Moved out;
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(m.hwnd);
  if (w == nullptr) return out;
  RECT r = w->rect;
  int32_t width = detail::RectWidth(r);
  int32_t height = detail::RectHeight(r);
  int32_t x = (m.flags & SWP_NOMOVE) != 0 ? r.left : m.x;
  int32_t y = (m.flags & SWP_NOMOVE) != 0 ? r.top : m.y;
  if ((m.flags & SWP_NOSIZE) == 0) {
    // Negative sizes become 0, so right and bottom never lie before left and top.
    width = std::max(m.cx, 0);
    height = std::max(m.cy, 0);
  }
  // Added in 64 bits and capped: x 2147483000 with width 1000 gives a right edge of 2147483647
  // instead of overflowing.
  RECT n{x, y, static_cast<int32_t>(std::min<int64_t>(int64_t{x} + width, INT32_MAX)),
         static_cast<int32_t>(std::min<int64_t>(int64_t{y} + height, INT32_MAX))};
  out.hwnd = m.hwnd;
  out.moved = n.left != r.left || n.top != r.top;
  out.resized = detail::RectWidth(n) != detail::RectWidth(r) ||
                detail::RectHeight(n) != detail::RectHeight(r);
  w->rect = n;
  RECT client = detail::ClientOf(*w);
  RECT frame = detail::FrameOf(w->style);
  out.clientOrigin = POINT{n.left + frame.left, n.top + frame.top};
  out.client = SIZE{client.right, client.bottom};
  // Compared with the last size told, not the old rectangle. As toldCx starts at -1, the first
  // placement yields WM_SIZE even if the rectangle stays the same.
  out.sized = client.right != w->toldCx || client.bottom != w->toldCy;
  // Noted before the message goes out, so a WM_SIZE handler that places its window at the same
  // size again does not cause another WM_SIZE.
  w->toldCx = client.right;
  w->toldCy = client.bottom;
  out.visible = detail::VisibleChain(m.hwnd);
  // A visible window whose size changed repaints all of itself.
  if (out.sized && out.visible) detail::AddUpdate(w, nullptr, true);
  return out;
}

// WM_MOVE and WM_SIZE tell the window what changed, and the backend hears
// of it.
void TellMoved(const Moved& m) {
  if (m.hwnd == 0) return;
  if (m.moved) {
    // Each coordinate keeps its low 16 bits: an x of -5 travels as 65531, and the receiver must
    // read it back as signed.
    SendMessageA(m.hwnd, WM_MOVE, 0,
                 MAKELPARAM(static_cast<WORD>(m.clientOrigin.x & 0xFFFF),
                            static_cast<WORD>(m.clientOrigin.y & 0xFFFF)));
  }
  if (m.sized) {
    SendMessageA(m.hwnd, WM_SIZE, SIZE_RESTORED,
                 MAKELPARAM(static_cast<WORD>(m.client.cx & 0xFFFF),
                            static_cast<WORD>(m.client.cy & 0xFFFF)));
  }
  WindowBackend* backend = GetWindowBackend();
  if (backend == nullptr) return;
  if (m.moved || m.resized) backend->WindowPlaced(m.hwnd);
  // Matches the condition under which SetRectOf added to the update area.
  if (m.sized && m.visible) backend->UpdatePending(m.hwnd);
}

size_t g_batchesApplied GUARDED_BY(g_tableLock) = 0;

}  // namespace

BOOL SetWindowPos(HWND hwnd, HWND /*insertAfter*/, int32_t x, int32_t y, int32_t cx, int32_t cy,
                  UINT flags) {
  if (!IsWindow(hwnd)) return FALSE;
  TellMoved(SetRectOf(Move{hwnd, x, y, cx, cy, flags}));
  return TRUE;
}

BOOL MoveWindow(HWND hwnd, int32_t x, int32_t y, int32_t cx, int32_t cy, BOOL repaint) {
  // The flags change nothing here. Without repaint, a visible window whose client size changes is
  // still marked for painting by SetRectOf.
  if (!SetWindowPos(hwnd, 0, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE)) return FALSE;
  if (repaint) InvalidateRect(hwnd, nullptr, TRUE);
  return TRUE;
}

// Owned through the HDWP: freed by EndDeferWindowPos, or by DeferWindowPos when it fails.
struct DeferBatch {
  std::vector<Move> moves;
};

HDWP BeginDeferWindowPos(int count) {
  if (count < 0) return nullptr;
  auto* batch = new DeferBatch();
  // The count is only a hint; the cap limits the memory set aside up front, and the list grows
  // past it if needed.
  batch->moves.reserve(static_cast<size_t>(std::min(count, 4096)));
  return batch;
}

HDWP DeferWindowPos(HDWP batch, HWND hwnd, HWND /*insertAfter*/, int32_t x, int32_t y, int32_t cx,
                    int32_t cy, UINT flags) {
  if (batch == nullptr) return nullptr;
  if (!IsWindow(hwnd)) {
    // One bad window drops the whole batch. The old handle is dead from here on, so callers must
    // carry on with the returned value; EndDeferWindowPos answers FALSE to null.
    delete batch;
    return nullptr;
  }
  batch->moves.push_back(Move{hwnd, x, y, cx, cy, flags});
  return batch;
}

BOOL EndDeferWindowPos(HDWP batch) {
  if (batch == nullptr) return FALSE;
  // Every rectangle first, then the messages: a window told of its move
  // already finds its siblings where the batch put them.
  std::vector<Move> moves = std::move(batch->moves);
  // Freed before any message is sent; the moves live on in the local list.
  delete batch;
  std::vector<Moved> done;
  done.reserve(moves.size());
  // A window destroyed since it was added gives an empty Moved, which TellMoved skips. One listed
  // twice is placed twice, in order.
  for (const Move& m : moves) done.push_back(SetRectOf(m));
  {
    QEL::CSafeLock lock(&g_tableLock);
    // Counts an empty batch too.
    ++g_batchesApplied;
  }
  for (const Moved& m : done) TellMoved(m);
  return TRUE;
}

size_t DeferBatchesApplied() {
  QEL::CSafeLock lock(&g_tableLock);
  return g_batchesApplied;
}

}  // namespace plat
