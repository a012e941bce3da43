// Window controls in a picture: CDrawCtrl is the base of every object that
// owns a child window of the view (also the ActiveX and plug-in objects);
// it places, shows and enables the window and gives controls their
// rectangle geometry. Push buttons, check boxes, radio buttons and edit
// fields create their windows when attached to a view (disabled in the
// editor, enabled at run time) and hand the windows' events to their
// actions.
//
// Archive: CDrawCtrl adds nothing to the base fields; buttons add the
// caption (text) and the 60-byte font; edit fields the text, the 32-bit
// edit style and the font. Check state, windows and bound actions are not
// stored.
#pragma once

#include <cstdint>
#include <string>

#include "graphics/model/ctrl_wnd.h"
#include "graphics/model/windowed_obj.h"
#include "graphics/doc/draw_obj.h"

class CDrawCtrl : public CDrawObj, public IWindowedObj {
 public:
  CDrawCtrl() = default;
  ~CDrawCtrl() override;

  // The object's child window; not owned through this pointer (the derived
  // class holds the window object itself).
  CCtrlWnd* window = nullptr;

  const char* ArchiveClassName() const override { return "CDrawCtrl"; }
  // Anywhere inside the rectangle is a hit.
  int HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) override;
  void GetInvalRect(const ViewTransform& view, RECT* out) override;
  void DrawTracker(plat::Dc* dc, const ViewTransform& view, int state) override;
  void Mirror(double cx, double cy, int axis) override;
  // At least 12 x 12 once either side is 6 or less.
  void RecalcLayout() override;
  void Enable(int flag) override;
  int GetObjType() override { return kObjCtrl; }
  // Ids 9 to 12 move and size the control.
  int SetProp(int id, intptr_t value) override;
  void CountWindows(int* counter) override;
  // The window where the context's view shows the object.
  void PlaceWindow(void** batch) override;
  // Only 100: a control is a control, whatever its own type.
  int IsType(int code) override { return code == kObjCtrl ? 1 : 0; }
  int Show(int flag) override;
  CDrawObj* FindPlugin(int id) override;

  double GetWidth() const { return position.right - position.left; }
  double GetHeight() const { return position.bottom - position.top; }
  void SetWidth(double w) { position.right = position.left + w; }
  void SetHeight(double h) { position.bottom = position.top + h; }

 protected:
  HWND WindowHandle() const { return window != nullptr ? window->Handle() : 0; }
  // The normalised position in view pixels.
  RECT DeviceRect(const ViewTransform& view) const;
  // How the view the window lives in shows the picture (the run
  // context's transform, owned by that view).
  ViewTransform WindowView() const { return ContextView(context); }
  // TOPX, TOPY, WIDTH and HEIGHT rows.
  void AddPlaceRows(PropList* list);
};

class CDrawPushBt : public CDrawCtrl {
 public:
  CDrawPushBt();
  ~CDrawPushBt() override;

  LOGFONTA font;  // height in picture units
  CStdButton button;
  std::string caption;

  const char* ArchiveClassName() const override { return "CDrawPushBt"; }
  void Serialize(plat::Archive& ar) override;
  int Attach(const ObjContext* ctx, int runMode) override;
  void InitRun(const ObjContext* ctx) override;
  void SetText(const char* text) override;
  void GetText(std::string* out) override;
  void RecalcLayout() override;
  int GetPropList(PropList* list) override;
  int GetObjType() override { return kObjPushButton; }
  int SetProp(int id, intptr_t value) override;
  int GetActionList(ActList* list) override;
  HWND GetWindow() override { return WindowHandle(); }
  void PlaceWindow(void** batch) override;
  void ReleaseWindow() override;
};

class CDrawCheckBt : public CDrawPushBt {
 public:
  CDrawCheckBt();
  const char* ArchiveClassName() const override { return "CDrawCheckBt"; }
  int GetObjType() override { return kObjCheckBox; }
};

class CDrawRadioBt : public CDrawPushBt {
 public:
  CDrawRadioBt();
  const char* ArchiveClassName() const override { return "CDrawRadioBt"; }
  int GetObjType() override { return kObjRadioButton; }
};

// Edit style bits that take effect; other bits of a stored style are kept
// but never reach the window.
inline constexpr uint32_t kEditMultiLine = 0x4;
inline constexpr uint32_t kEditPassword = 0x20;
inline constexpr uint32_t kEditReadOnly = 0x800;
inline constexpr uint32_t kEditStyleBits = kEditMultiLine | kEditPassword | kEditReadOnly;

class CDrawCtrlEdit : public CDrawCtrl {
 public:
  CDrawCtrlEdit();
  ~CDrawCtrlEdit() override;

  LOGFONTA font;  // height in picture units
  uint32_t editStyle = 0;
  CStEdit edit;
  std::string text;

  const char* ArchiveClassName() const override { return "CDrawCtrlEdit"; }
  void Serialize(plat::Archive& ar) override;
  int Attach(const ObjContext* ctx, int runMode) override;
  void InitRun(const ObjContext* ctx) override;
  void SetText(const char* text) override;
  // Refreshed from the window first when there is one.
  void GetText(std::string* out) override;
  // At least the font height + 6 on each side (not the 12 of CDrawCtrl).
  void RecalcLayout() override;
  int GetPropList(PropList* list) override;
  int GetObjType() override { return kObjEdit; }
  int SetProp(int id, intptr_t value) override;
  int GetActionList(ActList* list) override;
  HWND GetWindow() override { return WindowHandle(); }
  void PlaceWindow(void** batch) override;
  void ReleaseWindow() override;

 private:
  // The window style for the current edit style.
  DWORD WindowStyle(DWORD base) const;
  // After a style change: the window made again with the same text and
  // enabled state.
  void Recreate();
};
