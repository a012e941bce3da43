// Groups (type 50) own an ordered list of drawing objects and act for them
// as one; cells (type 51) are groups with a 16-byte identifier and two
// texts that hide their members from the picture-wide name search.
//
// A group stores the base fields, then its members as an owning object
// list; a cell continues with the 16 raw bytes of cellId, text1 and text2.
// A member list that refers back to an object already read, names a class
// that is not a drawing object or nests deeper than the archive allows
// fails to load.
#pragma once

#include <string>

#include "graphics/doc/draw_obj.h"

class CDrawGroup : public CDrawObj {
 public:
  CDrawObjList members;
  // The resize frame; follows the members after every whole-group change
  // and differs from them only during a frame-handle drag.
  CFrect frame;

  const char* ArchiveClassName() const override { return "CDrawGroup"; }
  void Serialize(plat::Archive& ar) override;
  int Attach(const ObjContext* ctx, int runMode) override;
  void InitRun(const ObjContext* ctx) override;
  void GetHandlePoint(CFpoint* out, int handle) override;
  // Frame handles and sides first; inside the members' box, the first
  // member whose body is hit answers (and is marked, unless it is a group
  // or cell) through *hit. With a null hit nothing is marked.
  int HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) override;
  int MoveHandleTo(const ViewTransform& view, int* handle, double x, double y, HWND wnd) override;
  void GetInvalRect(const ViewTransform& view, RECT* out) override;
  // The union of the members' normalised positions; (0, 0, 0, 0) empty.
  void GetPosition(CFrect* out) override;
  int Draw(plat::Dc* dc, const ViewTransform& view, int state) override;
  void DrawTracker(plat::Dc* dc, const ViewTransform& view, int state) override;
  void MoveBy(const CFpoint* delta) override;
  void Rotate(double cx, double cy, const CFpoint* pair) override;
  void Mirror(double cx, double cy, int axis) override;
  void RecalcLayout() override;
  int GetPropList(PropList* list) override;
  int GetObjType() override { return kObjGroup; }
  int SetProp(int id, intptr_t value) override;
  void ScaleAbout(const CFpoint* origin, double factor) override;
  void SetMarked(int flag) override;
  int GetMarked(CDrawObj** out) override;
  int IsType(int code) override;
  void CloneTo(CDrawObjList* list) override;
  CDrawObj* FindByName(const char* name) override;
  CDrawObj* FindByNameLocal(const char* name) override;
  int FireEvent(int event, unsigned tick, HWND view) override;
  int Show(int flag) override;
  void RunInitScripts() override;
  // The members first, then the group's own actions.
  void CompileScripts(HWND notify, const char* compilerPath, int* errorCount) override;
  // The first member that answers.
  CDrawObj* FindPlugin(int id) override;

  // Scales the members uniformly into the frame after a frame drag; a
  // factor outside 0.001 .. 1000 (or not finite) resets the frame.
  void FitToFrame();
  // The frame becomes the members' box again.
  void SyncFrame();

 protected:
  bool FrameDegenerate() const;
  // TOPX / TOPY rows after the object count.
  void AddCountAndTopRows(PropList* list);
};

class CDrawCell : public CDrawGroup {
 public:
  std::string text1;
  std::string text2;
  GUID cellId{};

  const char* ArchiveClassName() const override { return "CDrawCell"; }
  void Serialize(plat::Archive& ar) override;
  int GetObjType() override { return kObjCell; }
  int GetPropList(PropList* list) override;
  int GetActionList(ActList* list) override;
  // The cell's own name only: its members stay hidden from the picture.
  CDrawObj* FindByNameLocal(const char* name) override;
};
