// Messages, window classes and the built-in controls, headless. A window
// belongs to a class (registered by name, or one of the built-in "BUTTON"
// and "EDIT"); every message is delivered synchronously by SendMessage on
// the thread that created the window: first to the window's object (the
// C++ object standing behind a control, which sees every message before
// the class procedure), then to the class procedure. Notifications that a
// control sends to its parent (WM_COMMAND, WM_DRAWITEM, WM_CTLCOLOR*) are
// first offered back to the control's own object ("reflected"), so that a
// control class can handle its own clicks and paint itself.
//
// Nothing here reaches the screen: a display backend (or a test) drives
// the input entries (BM_CLICK, EditTypeText, SetFocus) and asks a control
// to paint into a device context with WM_PRINTCLIENT.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/core/win_types.h"
#include "platform/gdi/dc.h"
#include "platform/wnd/msg_loop.h"
#include "platform/wnd/wnd.h"
#include "platform/wnd/wnd_backend.h"

namespace plat {

using ATOM = uint16_t;
// A cursor is named by its standard id (IDC_ARROW ..., wnd_input.h).
using HCURSOR = uint32_t;
using WNDPROC = LRESULT (*)(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// ---- messages -------------------------------------------------------------
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_DRAWITEM = 0x002B;
constexpr UINT WM_SETFONT = 0x0030;
constexpr UINT WM_GETFONT = 0x0031;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_CTLCOLOREDIT = 0x0133;
constexpr UINT WM_CTLCOLORBTN = 0x0135;
constexpr UINT WM_CTLCOLORSTATIC = 0x0138;
constexpr UINT WM_PRINTCLIENT = 0x0318;
constexpr UINT WM_USER = 0x0400;

// WM_SIZE: wParam, lParam = MAKELPARAM(client width, client height).
constexpr WPARAM SIZE_RESTORED = 0;

// Button messages, notifications and states.
constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr UINT BM_GETSTATE = 0x00F2;
constexpr UINT BM_SETSTATE = 0x00F3;
constexpr UINT BM_CLICK = 0x00F5;
constexpr WORD BN_CLICKED = 0;
constexpr int BST_UNCHECKED = 0;
constexpr int BST_CHECKED = 1;
constexpr int BST_INDETERMINATE = 2;
constexpr int BST_PUSHED = 4;
constexpr int BST_FOCUS = 8;

// Edit messages and notifications.
constexpr UINT EM_SETREADONLY = 0x00CF;
constexpr WORD EN_SETFOCUS = 0x0100;
constexpr WORD EN_KILLFOCUS = 0x0200;
constexpr WORD EN_CHANGE = 0x0300;

// ---- styles ---------------------------------------------------------------
constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_HSCROLL = 0x00100000;
constexpr DWORD WS_DLGFRAME = 0x00400000;
constexpr DWORD WS_CAPTION = 0x00C00000;  // WS_BORDER | WS_DLGFRAME
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
constexpr DWORD WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;

// Class styles (kept with the class; of them the window layer acts on
// CS_DBLCLKS only: presses become double clicks, wnd_input.h).
constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;
constexpr UINT CS_DBLCLKS = 0x0008;
constexpr UINT CS_GLOBALCLASS = 0x4000;

constexpr DWORD BS_PUSHBUTTON = 0x0;
constexpr DWORD BS_CHECKBOX = 0x2;
constexpr DWORD BS_AUTOCHECKBOX = 0x3;
constexpr DWORD BS_RADIOBUTTON = 0x4;
constexpr DWORD BS_AUTORADIOBUTTON = 0x9;
constexpr DWORD BS_OWNERDRAW = 0xB;
constexpr DWORD BS_TYPEMASK = 0xF;

constexpr DWORD ES_MULTILINE = 0x0004;
constexpr DWORD ES_PASSWORD = 0x0020;
constexpr DWORD ES_AUTOHSCROLL = 0x0080;
constexpr DWORD ES_READONLY = 0x0800;
constexpr DWORD ES_WANTRETURN = 0x1000;

// Window words.
constexpr int GWL_EXSTYLE = -20;
constexpr int GWL_STYLE = -16;
constexpr int GWL_ID = -12;

// ShowWindow commands.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;

// SetWindowPos flags.
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_NOOWNERZORDER = 0x0200;

// Owner-draw records.
constexpr UINT ODT_BUTTON = 4;
constexpr UINT ODA_DRAWENTIRE = 1;
constexpr UINT ODS_SELECTED = 0x0001;
constexpr UINT ODS_DISABLED = 0x0004;
constexpr UINT ODS_FOCUS = 0x0010;

// In-process only: the device context is a pointer to ours.
struct DRAWITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemAction;
  UINT itemState;
  HWND hwndItem;
  Dc* hDC;
  RECT rcItem;
  uintptr_t itemData;
};

constexpr WPARAM MAKEWPARAM(WORD lo, WORD hi) {
  return static_cast<WPARAM>(lo) | (static_cast<WPARAM>(hi) << 16);
}
constexpr WORD LOWORD(uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr LPARAM MAKELPARAM(WORD lo, WORD hi) {
  return static_cast<LPARAM>(static_cast<uint32_t>(lo) | (static_cast<uint32_t>(hi) << 16));
}

// What WM_CREATE points to.
struct CREATESTRUCTA {
  void* lpCreateParams;
  HWND hwndParent;
  int32_t id;
  int32_t x, y, cx, cy;
  DWORD style;
  DWORD exStyle;
  const char* lpszName;
  const char* lpszClass;
};

// ---- classes --------------------------------------------------------------
// The class has no background: WM_ERASEBKGND leaves the window as it is.
constexpr COLORREF kNoBackground = 0xFFFFFFFF;

struct WNDCLASSA {
  WNDPROC lpfnWndProc = nullptr;
  const char* lpszClassName = nullptr;  // ASCII; compared without case
  UINT style = 0;                       // CS_*
  COLORREF background = kNoBackground;  // what DefWindowProcA erases with
  HCURSOR hCursor = 0;                  // the class cursor (0: none set)
};

// The class's atom, 0 when the name is empty or taken or the procedure is
// null. A library that registered a class keeps its procedure mapped until
// it unregisters it.
ATOM RegisterClassA(const WNDCLASSA* wc);
// Removes a registered class; FALSE for a built-in or unknown class and
// while a window of the class exists. The name may be registered again.
BOOL UnregisterClassA(const char* name);
// Whether a class of that name exists (the built-in ones included).
bool IsClassRegistered(const char* name);

// ---- windows --------------------------------------------------------------
// Creates a window of a registered or built-in class; the id goes to child
// windows (GetDlgCtrlID). WM_CREATE answering -1 destroys it again; after
// WM_CREATE comes WM_SIZE with the client size. 0 when the class is
// unknown, the parent is given but is not a window, or a child style comes
// without a parent.
//
// Three kinds: a child window (WS_CHILD, or any window given a parent
// without WS_POPUP) is placed in its parent's client coordinates; a
// top-level window (no parent) and an owned pop-up (WS_POPUP with a parent
// handle) are placed in screen coordinates. A pop-up's owner is the
// top-level window of the parent given (the parent itself when it is not a
// child); GetWindow(GW_OWNER) and GetParent answer it, and it is destroyed
// with its owner. (x, y, cx, cy) is the window rectangle; the client area
// is what remains inside the frame the style asks for: WS_THICKFRAME
// SM_CXFRAME / SM_CYFRAME on each side, else WS_BORDER (or WS_CAPTION)
// SM_CXBORDER / SM_CYBORDER, and WS_CAPTION SM_CYCAPTION above (children
// included: a child with WS_BORDER has a one-pixel frame).
HWND CreateWindowExA(DWORD exStyle, const char* className, const char* windowName, DWORD style,
                     int32_t x, int32_t y, int32_t cx, int32_t cy, HWND parent, int32_t id,
                     void* param);

// Delivers the message on the window's own thread and returns the answer;
// 0 for a handle that is not a window or a call from another thread.
LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
inline LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return SendMessageA(hwnd, msg, wParam, lParam);
}
// The common handling for class procedures: text and font; WM_CLOSE
// destroys the window; WM_ERASEBKGND fills the clip box of the context in
// wParam with the class background and answers 1 (0 for a class without
// one); WM_PAINT validates through BeginPaint / EndPaint. Input
// (wnd_input.h): WM_RBUTTONUP sends WM_CONTEXTMENU (wParam the window,
// lParam the screen point) to the window; WM_CONTEXTMENU and WM_MOUSEWHEEL
// of a child go on to its parent; WM_SETCURSOR asks the parent of a child
// first, then sets the class cursor over the client area.
LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// The C++ object behind a window. It sees every message first and is
// offered the notifications its window sends to the parent.
class WndObject {
 public:
  virtual ~WndObject() = default;
  // True when handled; *result is then the answer.
  virtual bool OnMessage(HWND /*hwnd*/, UINT /*msg*/, WPARAM /*wParam*/, LPARAM /*lParam*/,
                         LRESULT* /*result*/) {
    return false;
  }
  // A notification this window sent to its parent; true when handled here
  // (the parent then does not see it).
  virtual bool OnReflect(HWND /*hwnd*/, UINT /*msg*/, WPARAM /*wParam*/, LPARAM /*lParam*/,
                         LRESULT* /*result*/) {
    return false;
  }
};
// Attaches (or with null detaches) the object; an object must detach before
// it dies. FALSE for a handle that is not a window.
BOOL SetWindowObject(HWND hwnd, WndObject* object);
WndObject* GetWindowObject(HWND hwnd);

// ---- state ----------------------------------------------------------------
LONG GetWindowLongA(HWND hwnd, int index);
// Changes the style or id word; the previous value (0 for another index).
LONG SetWindowLongA(HWND hwnd, int index, LONG value);
int32_t GetDlgCtrlID(HWND hwnd);
// The class name as registered, empty for a handle that is not a window.
std::string GetClassName(HWND hwnd);

// Nonzero when the window was disabled before. WM_ENABLE on a change.
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowEnabled(HWND hwnd);
// Nonzero when the window was visible before. WM_SHOWWINDOW on a change.
BOOL ShowWindow(HWND hwnd, int cmd);
BOOL IsWindowVisible(HWND hwnd);

// GBK text through WM_SETTEXT / WM_GETTEXT.
BOOL SetWindowTextA(HWND hwnd, const char* text);
// Copies at most max - 1 bytes and a NUL; the bytes copied.
int GetWindowTextA(HWND hwnd, char* buffer, int max);
int GetWindowTextLengthA(HWND hwnd);
std::string GetWindowTextString(HWND hwnd);

// Fonts are the records themselves: WM_SETFONT takes the address of a
// LOGFONTA in wParam (copied; null: the default font), lParam nonzero
// repaints; WM_GETFONT answers the address of the window's copy, 0 for the
// default font.
const LOGFONTA* GetWindowFont(HWND hwnd);

// The window's rectangle in its parent's client coordinates (for windows
// without a parent: screen coordinates).
BOOL GetWindowRectInParent(HWND hwnd, RECT* rect);
// The window's rectangle in screen coordinates (the desktop window's: the
// desktop rectangle).
BOOL GetWindowRect(HWND hwnd, RECT* rect);
// Client and screen coordinates of a window (top-left of the client area
// inside the frame).
BOOL ClientToScreen(HWND hwnd, POINT* point);
BOOL ScreenToClient(HWND hwnd, POINT* point);

// GetWindow relations.
constexpr UINT GW_OWNER = 4;  // the owner of a pop-up, else 0
constexpr UINT GW_CHILD = 5;  // the first child created, else 0
HWND GetWindow(HWND hwnd, UINT cmd);

// The desktop: a fixed handle that is not in the window table (IsWindow
// says FALSE) and whose rectangle (GetWindowRect, GetClientRect) is the
// desktop rectangle: the one set for tests, else the backend's, else
// (0, 0, 1280, 800).
HWND GetDesktopWindow();
// Overrides the desktop rectangle; null removes the override.
void SetDesktopRectForTest(const RECT* rect);
inline void SetDesktopRectForTest(const RECT& rect) { SetDesktopRectForTest(&rect); }

// System metrics: a fixed table; the screen size from the desktop
// rectangle; 0 for an index not in the table.
constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_CXVSCROLL = 2;
constexpr int SM_CYHSCROLL = 3;
constexpr int SM_CYCAPTION = 4;
constexpr int SM_CXBORDER = 5;
constexpr int SM_CYBORDER = 6;
constexpr int SM_CXFRAME = 32;
constexpr int SM_CYFRAME = 33;
int GetSystemMetrics(int index);
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int32_t x, int32_t y, int32_t cx, int32_t cy,
                  UINT flags);
BOOL MoveWindow(HWND hwnd, int32_t x, int32_t y, int32_t cx, int32_t cy, BOOL repaint);

// A batch of window moves that takes effect at once in EndDeferWindowPos.
struct DeferBatch;
using HDWP = DeferBatch*;
// Null for a negative count.
HDWP BeginDeferWindowPos(int count);
// The batch to go on with; null (and the batch freed) when the batch is
// null or the handle is not a window.
HDWP DeferWindowPos(HDWP batch, HWND hwnd, HWND insertAfter, int32_t x, int32_t y, int32_t cx,
                    int32_t cy, UINT flags);
// Applies every move and frees the batch; FALSE for a null batch.
BOOL EndDeferWindowPos(HDWP batch);
// Batches applied so far in the process (for tests that count them).
size_t DeferBatchesApplied();

// ---- painting -------------------------------------------------------------
// In-process only: the device context is a pointer to ours.
struct PAINTSTRUCT {
  Dc* hdc = nullptr;
  // The background still needs erasing: erasing was asked for and
  // WM_ERASEBKGND answered 0.
  BOOL fErase = FALSE;
  RECT rcPaint{};  // the clip box, client coordinates
};

// Starts painting the window: the update rectangle becomes the clip box of
// the context (from the backend, else a recording one), WM_ERASEBKGND
// (wParam = the context) is sent when an invalidation asked for erasing,
// and the window is validated. An empty clip box when nothing was invalid.
// Null (and *ps zeroed) for a handle that is not a window or a null ps.
Dc* BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
// Hands the context of BeginPaint back (to the backend, or frees it).
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
// WM_PAINT now when something of the window waits to be repainted.
BOOL UpdateWindow(HWND hwnd);

// Sees every call drawn into a context that BeginPaint handed out, and into
// every memory context made from one, with the window painted (tests read
// the texts a window drew). Process-wide; the previous observer is
// returned. An empty one removes it.
using PaintObserver = std::function<void(HWND hwnd, const DrawCall& call)>;
PaintObserver SetPaintObserver(PaintObserver observer);

// ---- input entries --------------------------------------------------------
// Moves the keyboard focus: WM_KILLFOCUS to the old window, WM_SETFOCUS to
// the new one. A disabled window or a non-window takes no focus (0, nothing
// sent); 0 clears it. The previous focus window otherwise.
HWND SetFocus(HWND hwnd);
HWND GetFocus();

// The user replaced the content of an edit field: the text is stored and
// EN_CHANGE goes to the parent. A disabled or read-only field, or a window
// that is not an edit field, ignores it (FALSE).
BOOL EditTypeText(HWND hwnd, const char* text);

}  // namespace plat
