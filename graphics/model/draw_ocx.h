// CDrawCtrlOcx (type 150): an ActiveX control as a drawing object. It keeps
// the control's class id and the bytes the control saved of itself,
// creates the control in a child window of the view when attached, lets
// the user edit it in its own property pages and stores the state with the
// picture.
//
// Only controls in this process's COM-lite class table can be created. A
// picture naming any other control keeps its class id and state bytes
// through load and store unchanged; the object then has no window and
// draws only its focus frame.
//
// Archive, after the base fields: the class id (16 bytes, the GUID's memory
// layout), the state length (u32), then exactly that many state bytes.
#pragma once

#include <cstdint>
#include <memory>

#include "graphics/model/draw_ctrl.h"
#include "platform/com/container.h"
#include "common/mem_file.h"

// The window object hosting one control: a child window of the view with
// the control behind it.
class COcxWnd : public CCtrlWnd {
 public:
  ~COcxWnd() override;
  // False (no window left) when the class is unknown or the window or the
  // control cannot be made.
  bool CreateControl(const CLSID& clsid, DWORD style, const RECT& rect, HWND parent, int32_t id);
  void Destroy();

  plat::com::ControlSite site;
};

class CDrawCtrlOcx : public CDrawCtrl {
 public:
  CDrawCtrlOcx();
  ~CDrawCtrlOcx() override;

  CLSID clsid{};  // all zero: no control chosen
  plat::MemFile state{1024};
  uint32_t stateLength = 0;
  std::unique_ptr<COcxWnd> ocxWnd;

  const char* ArchiveClassName() const override { return "CDrawCtrlOcx"; }
  void Serialize(plat::Archive& ar) override;
  void SetClsid(const CLSID& id) { clsid = id; }
  // 1 when the control window exists already; else 0, also after creating
  // it (disabled in the editor, enabled at run time) and restoring its
  // state.
  int Attach(const ObjContext* ctx, int runMode) override;
  int GetPropList(PropList* list) override;
  int GetObjType() override { return kObjOcx; }
  // The control's property frame; 1 when it was shown and closed normally
  // (the state was captured then). Without pages: a message box and 0.
  int ShowPropPage(HWND parent) override;
  int GetActionList(ActList* list) override;
  // Scripts reach the control through its method list, never its window.
  HWND GetWindow() override { return 0; }
  void ReleaseWindow() override;

  // Saves the control's current state into `state`; false (the old state
  // kept) without a control window or when the control cannot save.
  bool CaptureState();
  // The control behind the window; null without one.
  IUnknown* Control() const;
};
