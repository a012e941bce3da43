/*
 * Runs the child windows behind a picture's buttons and edit fields. Create makes the window and
 * ties the object to it; from then on OnMessage sees the window's messages and OnReflect its
 * notifications, until DestroyWindow or the window's own end cuts the tie. The button keeps its
 * check state itself and paints from it, so clicks, messages and SetCheck all meet in one field.
 * Clicks, edits and focus changes end in RunIfDue on the bound action, called last because the
 * action may release the window.
 */
#include "graphics/model/ctrl_wnd.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include "graphics/doc/action.h"
#include "graphics/doc/draw_helpers.h"
#include "platform/core/sat_int.h"
#include "platform/core/sys_tables.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/edges.h"

LOGFONTA PositiveFont(const LOGFONTA& lf) {
  LOGFONTA f = lf;
  // A height of -13 becomes 13. INT32_MIN has no positive counterpart, so it becomes INT32_MAX.
  // The button also uses the height as the size of its box or circle, which is why it must not be
  // negative.
  if (f.lfHeight < 0) f.lfHeight = f.lfHeight == INT32_MIN ? INT32_MAX : -f.lfHeight;
  f.lfWidth = 0;
  return f;
}

LOGFONTA ZoomedFont(const LOGFONTA& lf, double zoom) {
  LOGFONTA f = lf;
  // Only the height is scaled; the width is passed on as it is.
  f.lfHeight = plat::RoundInt(static_cast<double>(lf.lfHeight) * zoom);
  return f;
}

LOGFONTA FontFromPointer(const LOGFONTA* lf) {
  LOGFONTA f = *lf;
  // The caller's name may fill the whole array without an end mark, so one is forced. The pointer
  // itself must not be null.
  f.lfFaceName[LF_FACESIZE - 1] = '\0';
  return f;
}

// ---- CCtrlWnd --------------------------------------------------------------

CCtrlWnd::~CCtrlWnd() { DestroyWindow(); }

bool CCtrlWnd::Create(const char* className, const char* text, DWORD style, const RECT& rect,
                      HWND parent, int32_t id) {
  DestroyWindow();
  // The adjustment has to come before creation, since the window is made with the style it
  // returns.
  style = PreSubclassWindow(style);
  // The differences are taken in 64 bits, where opposite extremes cannot overflow. A reversed
  // rectangle then gives size 0, and one too wide for 32 bits gives INT32_MAX.
  int64_t cx = int64_t{rect.right} - rect.left;
  int64_t cy = int64_t{rect.bottom} - rect.top;
  HWND h = plat::CreateWindowExA(0, className, text, style, rect.left, rect.top,
                                 static_cast<int32_t>(std::clamp<int64_t>(cx, 0, INT32_MAX)),
                                 static_cast<int32_t>(std::clamp<int64_t>(cy, 0, INT32_MAX)), parent,
                                 id, nullptr);
  if (h == 0) return false;
  hwnd_ = h;
  // The tie is made only after creation, so messages sent while the window is being created do not
  // reach this object.
  plat::SetWindowObject(h, this);
  return true;
}

void CCtrlWnd::DestroyWindow() {
  HWND h = hwnd_;
  if (h == 0) return;
  // The handle is cleared and the tie cut before the window is destroyed. A nested call then finds
  // nothing to do, and no late message reaches the object, which matters when the destructor is
  // the caller.
  hwnd_ = 0;
  plat::SetWindowObject(h, nullptr);
  plat::DestroyWindow(h);
}

// The answer is false even for the window's end, so that normal handling goes on. Comparing the
// handle keeps a message of an earlier window from clearing the handle of a newer one.
bool CCtrlWnd::OnMessage(HWND hwnd, UINT msg, WPARAM, LPARAM, LRESULT*) {
  // Destroyed from outside (the view went first): let go of the handle.
  if (msg == plat::WM_NCDESTROY && hwnd == hwnd_) {
    plat::SetWindowObject(hwnd, nullptr);
    hwnd_ = 0;
  }
  return false;
}

// ---- CStdButton ------------------------------------------------------------

CStdButton::CStdButton()
    : font(PositiveFont(plat::DefaultGuiFont())),
      backgroundBrush(plat::CreateSolidBrush(plat::GetSysColor(plat::COLOR_BTNFACE))),
      background(plat::GetSysColor(plat::COLOR_BTNFACE)) {}

DWORD CStdButton::PreSubclassWindow(DWORD style) {
  // Style 0 becomes owner-drawn, so that WM_DRAWITEM arrives and DrawItem paints the button; a
  // style with one of the masked bits set passes unchanged.
  if ((style & 0xB) == 0) style |= plat::BS_OWNERDRAW;
  return style;
}

// The window is not told: DrawItem makes its font from this field at each paint, so the new one
// shows with the next repaint.
void CStdButton::SetFont(const LOGFONTA& lf) { font = PositiveFont(lf); }

void CStdButton::SetColors(COLORREF text, COLORREF back) {
  background = back;
  backgroundBrush = plat::CreateSolidBrush(back);
  textColour = text;
}

void CStdButton::SetCheck(int state, int redraw) {
  checkState = state;
  if (redraw && Handle() != 0) plat::InvalidateRect(Handle(), nullptr, TRUE);
}

bool CStdButton::OnMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (msg) {
    case plat::BM_SETCHECK:
      // The message stores only 0 or 1, unlike SetCheck, whose raw state BM_GETCHECK may hand back
      // as 2.
      checkState = (wParam == 1 || wParam == 2) ? 1 : 0;
      plat::InvalidateRect(hwnd, nullptr, TRUE);
      *result = 0;
      return true;
    case plat::BM_GETCHECK:
      *result = checkState;
      return true;
    default:
      return CCtrlWnd::OnMessage(hwnd, msg, wParam, lParam, result);
  }
}

bool CStdButton::OnReflect(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (msg) {
    case plat::WM_COMMAND:
      if (plat::HIWORD(wParam) != plat::BN_CLICKED) return false;
      OnClicked(hwnd);
      *result = 0;
      return true;
    case plat::WM_DRAWITEM:
      DrawItem(*reinterpret_cast<const plat::DRAWITEMSTRUCT*>(lParam));
      *result = TRUE;
      return true;
    // The answer is the address of the object's own brush, so it holds only while the object
    // lives; after SetColors the same address gives the new colour.
    case plat::WM_CTLCOLORBTN:
      if (wParam != 0) {
        auto* dc = reinterpret_cast<plat::Dc*>(wParam);
        dc->SetTextColor(textColour);
        dc->SetBkColor(background);
      }
      *result = reinterpret_cast<LRESULT>(&backgroundBrush);
      return true;
    default:
      return false;
  }
}

void CStdButton::OnClicked(HWND hwnd) {
  if (kind == kButtonCheck) {
    // Any non-zero state, a stored 2 included, goes to 0. The state changes before the action
    // runs, so the action already reads the new one.
    checkState = checkState == 0 ? 1 : 0;
    plat::InvalidateRect(hwnd, nullptr, TRUE);
  } else if (kind == kButtonRadio) {
    // A radio button is only ever set by a click; nothing here clears its neighbours.
    checkState = 1;
    plat::InvalidateRect(hwnd, nullptr, TRUE);
  }
  // The action may release this very window (and so this object's window);
  // nothing of the object is used after it ran.
  if (CAction* a = clickAction) a->RunIfDue(kEventButtonClicked, 0, plat::GetParent(hwnd));
}

void CStdButton::DrawItem(const plat::DRAWITEMSTRUCT& item) {
  plat::Dc* dc = item.hDC;
  if (dc == nullptr) return;
  const RECT rc = item.rcItem;
  const COLORREF oldText = dc->SetTextColor(textColour);
  const COLORREF oldBk = dc->SetBkColor(background);
  const plat::Font oldFont = dc->SelectFont(plat::CreateFontIndirect(font));
  const std::string caption = plat::GetWindowTextString(item.hwndItem);
  // The background goes down first, because the caption and the box or circle are painted over it.
  dc->FillRect(rc, plat::CreateSolidBrush(background));
  const int32_t c = font.lfHeight;
  // Coordinates are worked out in 64 bits and brought back by sat, so extreme rectangles saturate
  // instead of overflowing.
  const int64_t l = rc.left, t = rc.top, r = rc.right, b = rc.bottom;
  auto sat = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  // Beside a box or circle the caption starts a fraction of the font height
  // (truncated) to the right of the item's left side.
  auto indent = [c](double f) { return static_cast<int64_t>(f * c); };
  constexpr uint32_t kBeside = plat::DT_LEFT | plat::DT_VCENTER | plat::DT_SINGLELINE;
  constexpr uint32_t kCentred = plat::DT_CENTER | plat::DT_VCENTER | plat::DT_SINGLELINE;
  if (kind == kButtonRadio) {
    dc->DrawText(caption, RECT{sat(l + indent(1.25)), rc.top, rc.right, rc.bottom}, kBeside);
    // The circle is centred by height: top 10, bottom 40 and font height 16 give 10 + (30 - 16) /
    // 2 = 17. A font taller than the item puts it above the item's top.
    const int64_t top = t + (b - t - c) / 2;
    // Each smaller ellipse covers the middle of the one before, so the order from large to small
    // leaves a black rim, a grey ring and a white centre.
    for (const auto& [inset, colour] : {std::pair<int, COLORREF>{0, 0x000000}, {1, 0xC0C0C0}, {2, 0xFFFFFF}}) {
      FillEllipse(dc, RECT{sat(l + inset), sat(top + inset), sat(l + c - inset), sat(top + c - inset)}, colour);
    }
    if (checkState != 0) FillEllipse(dc, RECT{sat(l + 4), sat(top + 4), sat(l + c - 4), sat(top + c - 4)}, 0x000000);
  } else if (kind == kButtonCheck) {
    // With font height 16 and left side 0 the caption starts at 1 + 19 = 20, three pixels past the
    // box, which ends at 17.
    dc->DrawText(caption, RECT{sat(l + 1 + indent(1.2)), sat(t + 1), sat(r - 1), sat(b - 1)}, kBeside);
    const int64_t left = l + 1;
    const int64_t top = t + 1 + (b - t - c) / 2;
    RECT box{sat(left), sat(top), sat(left + c), sat(top + c)};
    dc->FillSolidRect(box, 0xFFFFFF);
    plat::DrawEdge(dc, box, plat::EDGE_SUNKEN, plat::BF_RECT);
    if (checkState != 0) {
      plat::Pen old = dc->SelectPen(plat::CreatePen(plat::PS_SOLID, 2, 0x000000));
      dc->MoveTo(sat(int64_t{box.left} + 3), sat(int64_t{box.top} + 3));
      // The right and bottom sides lie just outside the box, so 4 here leaves the same margin as 3
      // at the left and top.
      dc->LineTo(sat(int64_t{box.right} - 4), sat(int64_t{box.bottom} - 4));
      dc->MoveTo(sat(int64_t{box.right} - 4), sat(int64_t{box.top} + 3));
      dc->LineTo(sat(int64_t{box.left} + 3), sat(int64_t{box.bottom} - 4));
      dc->SelectPen(old);
    }
  } else if ((item.itemState & plat::ODS_SELECTED) != 0) {
    // Pressed: the caption sinks by one pixel with the frame.
    dc->DrawText(caption, RECT{sat(l + 1), sat(t + 1), sat(r + 1), sat(b + 1)}, kCentred);
    // Dark above and light below makes the button look sunken; the released state swaps the two.
    plat::Draw3dRect(dc, rc.left, rc.top, sat(r - l), sat(b - t), 0x000000, 0xFFFFFF);
    plat::Draw3dRect(dc, sat(l + 1), sat(t + 1), sat(r - l - 2), sat(b - t - 2), 0x808080, background);
  } else {
    dc->DrawText(caption, rc, kCentred);
    plat::Draw3dRect(dc, rc.left, rc.top, sat(r - l), sat(b - t), 0xFFFFFF, 0x000000);
    plat::Draw3dRect(dc, sat(l + 1), sat(t + 1), sat(r - l - 2), sat(b - t - 2), background, 0x808080);
  }
  // The context belongs to the caller, so its font and colours are put back.
  dc->SelectFont(oldFont);
  dc->SetBkColor(oldBk);
  dc->SetTextColor(oldText);
}

// ---- CStEdit ---------------------------------------------------------------

CStEdit::CStEdit() : font(PositiveFont(plat::DefaultGuiFont())) {}

void CStEdit::SetFont(const LOGFONTA& lf) {
  font = PositiveFont(lf);
  // The window is given the address of the member, not of the argument, which may be gone after
  // the call.
  if (Handle() != 0) plat::SendMessageA(Handle(), plat::WM_SETFONT, reinterpret_cast<WPARAM>(&font), TRUE);
}

bool CStEdit::OnReflect(HWND hwnd, UINT msg, WPARAM wParam, LPARAM, LRESULT* result) {
  if (msg != plat::WM_COMMAND) return false;
  CAction* action = nullptr;
  int trigger = 0;
  switch (plat::HIWORD(wParam)) {
    case plat::EN_CHANGE: action = changeAction; trigger = kEventChanged; break;
    case plat::EN_KILLFOCUS: action = killFocusAction; trigger = kEventFocusLost; break;
    case plat::EN_SETFOCUS: action = setFocusAction; trigger = kEventFocusGained; break;
    default: return false;
  }
  *result = 0;
  // A notification without a bound action still counts as handled. As with the button, nothing of
  // this object is used once the action has run.
  if (action != nullptr) action->RunIfDue(trigger, 0, plat::GetParent(hwnd));
  return true;
}
