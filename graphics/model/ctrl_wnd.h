// The window objects of the picture's window controls: CCtrlWnd owns one
// child window of the view and stands behind it (it sees the window's
// messages first and gets its notifications reflected); CStdButton is the
// owner-drawn button of push buttons, check boxes and radio buttons;
// CStEdit the edit field. They hand their events to the bound actions.
#pragma once

#include <cstdint>

#include "platform/core/win_types.h"
#include "platform/gdi/gdi_objects.h"
#include "platform/wnd/wnd_msg.h"

class CAction;

namespace plat {
class Dc;
}

class CCtrlWnd : public plat::WndObject {
 public:
  CCtrlWnd() = default;
  ~CCtrlWnd() override;
  CCtrlWnd(const CCtrlWnd&) = delete;
  CCtrlWnd& operator=(const CCtrlWnd&) = delete;

  // Creates the window and stands behind it; false (no window) on failure.
  bool Create(const char* className, const char* text, DWORD style, const RECT& rect, HWND parent,
              int32_t id);
  // Destroys the window when there is one. The object lets go of it at
  // once, so it can create a new one even while the old one's destruction
  // waits for a handler of its own to return.
  void DestroyWindow();
  HWND Handle() const { return hwnd_; }

  bool OnMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

 protected:
  // Adjusts the style before the window is created.
  virtual DWORD PreSubclassWindow(DWORD style) { return style; }

 private:
  HWND hwnd_ = 0;
};

// Button kinds.
inline constexpr int kButtonPush = 1;
inline constexpr int kButtonCheck = 2;
inline constexpr int kButtonRadio = 4;

class CStdButton : public CCtrlWnd {
 public:
  CStdButton();

  CAction* clickAction = nullptr;  // not owned
  int kind = kButtonPush;
  int checkState = 0;
  LOGFONTA font;  // height positive, width 0
  plat::Brush backgroundBrush;
  COLORREF background;
  COLORREF textColour = 0;

  void SetFont(const LOGFONTA& lf);
  void SetColors(COLORREF text, COLORREF back);
  // Not normalised (scripts may store 2).
  void SetCheck(int state, int redraw);
  int GetCheck() const { return checkState; }

  bool OnMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  bool OnReflect(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  // Paints the button in the item's context and rectangle.
  void DrawItem(const plat::DRAWITEMSTRUCT& item);

 protected:
  DWORD PreSubclassWindow(DWORD style) override;

 private:
  void OnClicked(HWND hwnd);
};

class CStEdit : public CCtrlWnd {
 public:
  CStEdit();

  CAction* changeAction = nullptr;     // 520
  CAction* killFocusAction = nullptr;  // 511
  CAction* setFocusAction = nullptr;   // 510
  LOGFONTA font;                       // height positive, width 0

  // Keeps the font and hands it to the window (repainted) when there is one.
  void SetFont(const LOGFONTA& lf);

  bool OnReflect(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
};

// A stored font's copy for a window: height positive (saturated), width 0.
LOGFONTA PositiveFont(const LOGFONTA& lf);
// The font at a zoom: height (int)(height x zoom + 0.5), saturated.
LOGFONTA ZoomedFont(const LOGFONTA& lf, double zoom);
// A font record from a host or a script: face name cut to 31 bytes.
LOGFONTA FontFromPointer(const LOGFONTA* lf);
