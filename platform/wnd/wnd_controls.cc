// The built-in control classes "BUTTON" and "EDIT", headless: their state,
// the notifications they send their parent, and owner-drawn painting.
#include "platform/wnd/wnd_backend.h"
#include "platform/wnd/wnd_msg.h"
#include "platform/wnd/wnd_table.h"

namespace plat {

using detail::Find;
using detail::g_tableLock;
using detail::WindowRec;

namespace {

// Call this with g_tableLock released: the backend may read the window back from inside
// WindowChanged. Headless, it does nothing.
void ControlChanged(HWND hwnd) {
  if (WindowBackend* backend = GetWindowBackend()) backend->WindowChanged(hwnd);
}

}  // namespace

namespace detail {

// Packs the control's id into the low word and the code into the high word: id 5 with EN_CHANGE
// (0x0300) gives wParam 0x03000005. The parent's handler runs before this returns and may do
// anything, even destroy the control, so callers release the table lock first and don't touch the
// record afterwards.
void NotifyParent(HWND control, WORD code) {
  HWND parent = GetParent(control);
  if (parent == 0) return;
  WORD id = static_cast<WORD>(GetDlgCtrlID(control) & 0xFFFF);
  SendMessageA(parent, WM_COMMAND, MAKEWPARAM(id, code), static_cast<LPARAM>(control));
}

// State lives in the WindowRec and is looked up afresh under the lock for each message. Backend
// calls, invalidation and messages wait until the lock is released.
LRESULT ButtonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case BM_GETCHECK: {
      QEL::CSafeLock lock(&g_tableLock);
      WindowRec* w = Find(hwnd);
      return w != nullptr ? w->check : 0;
    }
    case BM_SETCHECK: {
      {
        QEL::CSafeLock lock(&g_tableLock);
        WindowRec* w = Find(hwnd);
        if (w == nullptr) return 0;
        // Any other value is stored as unchecked, so check stays within the two bits that
        // BM_GETSTATE masks out.
        w->check = wParam == BST_CHECKED || wParam == BST_INDETERMINATE
                       ? static_cast<int32_t>(wParam)
                       : BST_UNCHECKED;
      }
      ControlChanged(hwnd);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case BM_GETSTATE: {
      bool focus = GetFocus() == hwnd;
      QEL::CSafeLock lock(&g_tableLock);
      WindowRec* w = Find(hwnd);
      if (w == nullptr) return 0;
      // A checked, pushed button with the focus gives 1 | 4 | 8 = 13.
      return (w->check & 3) | (w->pushed ? BST_PUSHED : 0) | (focus ? BST_FOCUS : 0);
    }
    case BM_SETSTATE: {
      {
        QEL::CSafeLock lock(&g_tableLock);
        WindowRec* w = Find(hwnd);
        if (w == nullptr) return 0;
        w->pushed = wParam != 0;
      }
      ControlChanged(hwnd);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case BM_CLICK: {
      // The click of a disabled button never reaches anyone.
      bool checkChanged = false;
      {
        QEL::CSafeLock lock(&g_tableLock);
        WindowRec* w = Find(hwnd);
        if (w == nullptr || (w->style & WS_DISABLED) != 0) return 0;
        DWORD type = w->style & BS_TYPEMASK;
        int32_t before = w->check;
        // An indeterminate box goes to unchecked, as a checked one does.
        if (type == BS_AUTOCHECKBOX) w->check = w->check == BST_UNCHECKED ? BST_CHECKED : BST_UNCHECKED;
        if (type == BS_AUTORADIOBUTTON) w->check = BST_CHECKED;
        checkChanged = before != w->check;
      }
      if (checkChanged) ControlChanged(hwnd);
      // Sent even when the check state stayed the same, as for a plain push button. The new state
      // is already stored, so a parent that asks BM_GETCHECK in its handler reads the value after
      // the click.
      NotifyParent(hwnd, BN_CLICKED);
      return 0;
    }
    case WM_PRINTCLIENT: {
      // An owner-drawn button asks its parent to draw it (reflected to the
      // button's own object first); other styles have no headless look.
      DRAWITEMSTRUCT dis{};
      HWND parent = 0;
      bool focus = GetFocus() == hwnd;
      {
        QEL::CSafeLock lock(&g_tableLock);
        WindowRec* w = Find(hwnd);
        if (w == nullptr || (w->style & BS_TYPEMASK) != BS_OWNERDRAW || wParam == 0) return 0;
        parent = w->parent;
        dis.CtlType = ODT_BUTTON;
        dis.CtlID = static_cast<UINT>(w->id);
        dis.itemAction = ODA_DRAWENTIRE;
        dis.itemState = (w->pushed ? ODS_SELECTED : 0) |
                        ((w->style & WS_DISABLED) != 0 ? ODS_DISABLED : 0) | (focus ? ODS_FOCUS : 0);
        dis.hwndItem = hwnd;
        dis.hDC = reinterpret_cast<Dc*>(wParam);
        // The item rectangle starts at the button's own corner: a button at (10, 20, 90, 44) in
        // its parent is drawn in (0, 0, 80, 24).
        dis.rcItem = RECT{0, 0, RectWidth(w->rect), RectHeight(w->rect)};
      }
      if (parent != 0) {
        // The struct lives on this stack frame, so the parent may use the pointer only while it
        // handles the message.
        SendMessageA(parent, WM_DRAWITEM, dis.CtlID, reinterpret_cast<LPARAM>(&dis));
      }
      return 0;
    }
    default:
      return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

LRESULT EditProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_SETFOCUS:
      NotifyParent(hwnd, EN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      NotifyParent(hwnd, EN_KILLFOCUS);
      return 0;
    case EM_SETREADONLY: {
      {
        QEL::CSafeLock lock(&g_tableLock);
        WindowRec* w = Find(hwnd);
        if (w == nullptr) return FALSE;
        // Only the style bit changes; EditTypeText tests it before accepting text.
        w->style = wParam != 0 ? (w->style | ES_READONLY) : (w->style & ~ES_READONLY);
      }
      ControlChanged(hwnd);
      return TRUE;
    }
    default:
      return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

}  // namespace detail

BOOL EditTypeText(HWND hwnd, const char* text) {
  {
    QEL::CSafeLock lock(&g_tableLock);
    WindowRec* w = Find(hwnd);
    // Refusals come before the text is touched, so FALSE means no change and no EN_CHANGE.
    if (w == nullptr || w->cls->kind != detail::BuiltinKind::kEdit) return FALSE;
    if ((w->style & (WS_DISABLED | ES_READONLY)) != 0) return FALSE;
    // Replaces the whole text rather than appending; null counts as empty.
    w->text = text != nullptr ? text : "";
  }
  ControlChanged(hwnd);
  detail::NotifyParent(hwnd, EN_CHANGE);
  return TRUE;
}

}  // namespace plat
