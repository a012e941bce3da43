// CDrawObj: the base of every drawing object of a picture. It holds what all
// objects share (position in picture coordinates, name, comment, colours,
// line and fill settings, visibility, the owned actions), the geometry the
// editor's mouse tools drive (handles, hit tests, invalidation rectangles,
// moving, scaling), the run context and the run-time delivery of events to
// the actions. How a view shows the object (zoom, scroll origin) is not
// kept here: painting, hit tests and view rectangles take the view's
// ViewTransform as an argument and change nothing in the object.
//
// Archived as class "CDrawObj", schema 0: name, comment, position (four
// doubles), eleven 32-bit words (color, textColor, lineWidth, lineStyle,
// fillMode, fillColor, fillColor2, visible, reserved1..3), reservedText,
// then the actions as an owning object list. Derived classes store the base
// first and their own fields after it.
//
// Pixel values are computed from doubles that may come from a file (NaN,
// 1e300): every conversion saturates, and so does every pixel sum.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graphics/doc/action.h"
#include "graphics/doc/geometry.h"
#include "graphics/doc/model_tables.h"
#include "graphics/doc/obj_context.h"
#include "platform/core/archive.h"
#include "platform/core/win_types.h"

namespace plat {
class Dc;
}

class CDrawObj;
using CDrawObjList = std::vector<std::unique_ptr<CDrawObj>>;
using CActionList = std::vector<std::unique_ptr<CAction>>;

// Cursor shown over a handle; the control maps it to its platform cursor.
enum class HandleCursor {
  kHand,      // point handles (100 and above) and handle 9
  kSizeNWSE,  // 1, 5
  kSizeNS,    // 2, 6
  kSizeNESW,  // 3, 7
  kSizeWE,    // 4, 8
  kSizeAll,   // 0 and anything else: move
};

// Run modes of Attach.
inline constexpr int kRunModeEdit = 0;
inline constexpr int kRunModeRun = 1;

class CDrawObj : public plat::ArchObject {
 public:
  CDrawObj();
  ~CDrawObj() override;
  CDrawObj(const CDrawObj&) = delete;
  CDrawObj& operator=(const CDrawObj&) = delete;

  // ---- archived ----
  CFrect position;
  std::string name;
  std::string comment;
  COLORREF color = 0;
  COLORREF textColor = 0;
  int32_t lineWidth = 1;
  int32_t lineStyle = 0;
  int32_t fillMode = 0;
  COLORREF fillColor = 0xFFFFFF;
  COLORREF fillColor2 = 0;
  int32_t visible = 1;
  uint32_t reserved1 = 0;
  uint32_t reserved2 = 0;
  uint32_t reserved3 = 0;
  std::string reservedText;
  CActionList actions;

  // ---- run time ----
  int32_t running = 0;
  std::string tipText;
  ObjContext context;
  int32_t hasMouseActions = 0;
  int32_t marked = 0;
  double levelRatio = 0.0;
  int32_t levelDirection = -1;
  COLORREF levelColor = 255;

  // ---- virtual operations ----
  const char* ArchiveClassName() const override { return "CDrawObj"; }
  void Serialize(plat::Archive& ar) override;
  // Keeps the context with `owner` set to this object; 1.
  virtual int Attach(const ObjContext* ctx, int runMode);
  // Binds the actions and their scripts to the context, once.
  virtual void InitRun(const ObjContext* ctx);
  // 1 when the normalised position lies strictly inside the normalised area.
  virtual int IsInside(const CFrect* area);
  virtual int GetHandleCount();
  virtual void GetHandlePoint(CFpoint* out, int handle);
  // Handle number, 0 on the object, -1 missed; the object hit goes to *hit.
  virtual int HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit);
  virtual int HitTestBody(const ViewTransform& view, double x, double y, CDrawObj** hit);
  // Moves the frame side(s) of handles 1..8; any other handle changes
  // nothing and answers handle - 1. With a view window, the old and the
  // new invalidation rectangles (as `view` shows them) are invalidated
  // there without erasing.
  virtual int MoveHandleTo(const ViewTransform& view, int* handle, double x, double y, HWND wnd);
  virtual HandleCursor GetHandleCursor(int handle);
  // The 6 x 6 pixel box around a handle, in view pixels.
  virtual void GetHandleRect(const ViewTransform& view, RECT* out, int handle);
  virtual void GetInvalRect(const ViewTransform& view, RECT* out);
  virtual void GetPosition(CFrect* out);
  // Destroys an object that no list owns.
  virtual void Delete();
  // Draws the object; the base draws only the focus frame while marked.
  virtual int Draw(plat::Dc* dc, const ViewTransform& view, int state);
  // States 1 and 2 (selected) invert the handle boxes; others draw nothing.
  virtual void DrawTracker(plat::Dc* dc, const ViewTransform& view, int state);
  virtual void SetText(const char* text);
  virtual void GetText(std::string* out);
  virtual void MoveBy(const CFpoint* delta);
  virtual int Stretch(const CFpoint* anchor, const CFpoint* from, const CFpoint* to);
  virtual void Rotate(double cx, double cy, const CFpoint* pair);
  virtual void Mirror(double cx, double cy, int axis);
  virtual void RecalcLayout();
  virtual void Enable(int flag);
  // Fills list->items (at least kMaxPropItems rows); the row count.
  virtual int GetPropList(PropList* list);
  virtual int GetObjType();
  // `value` is the integer or the address of a NUL-terminated GBK text; 1
  // when the id was taken.
  virtual int SetProp(int id, intptr_t value);
  virtual int GetActionList(ActList* list);
  virtual void ScaleAbout(const CFpoint* origin, double factor);
  virtual void SetMarked(int flag);
  virtual int GetMarked(CDrawObj** out);
  // The double dotted frame around the normalised position; nothing while
  // running.
  virtual void DrawFocus(plat::Dc* dc, const ViewTransform& view);
  virtual int IsType(int code);
  // Appends a deep copy (nothing when the copy fails).
  virtual void CloneTo(CDrawObjList* list);
  // A null name is a caller error and finds nothing.
  virtual CDrawObj* FindByName(const char* name);
  virtual CDrawObj* FindByNameLocal(const char* name);
  // Offers the event to each action in order; the number that ran and
  // answered nonzero.
  virtual int FireEvent(int event, unsigned tick, HWND view);
  virtual int Show(int flag);
  virtual int IsVisible();
  virtual void SetPointerAngle(double degrees);
  virtual void RunInitScripts();
  // Compiles the script actions; the messages of each failing script go to
  // `notify` as one PICN_COMPILEMSG under a header naming the object, and
  // the failures are added to *errorCount.
  virtual void CompileScripts(HWND notify, const char* compilerPath, int* errorCount);
  // The plug-in object whose window has the control id (low 16 bits of the
  // argument), or null.
  virtual CDrawObj* FindPlugin(int id);

  // ---- non-virtual operations ----
  // Handle points 1..8 of a rectangle as stored (any other number gives
  // (0, 0)); the base's handles on its position.
  static void HandlePointOn(const CFrect& r, int handle, CFpoint* out);
  CFpoint GetCenter() const;
  // Moves the object (MoveBy) so that the midpoint of its GetPosition
  // rectangle lands on (x, y).
  void MoveCenterTo(double x, double y);
  // Unites GetInvalRect into an accumulator (which is normalised first).
  void AddInvalRect(const ViewTransform& view, RECT* acc);
  void SetColor(COLORREF c);
  uint32_t GetActionLink(int kind) const;
  CAction* FindAction(int kind) const;
  int RemoveAction(int kind);
  // A deep copy through the archive (same class, archived fields and
  // actions, fresh run-time fields); null when the copy fails.
  std::unique_ptr<CDrawObj> Clone() const;
  // Type name of GetObjType, or null.
  const char* GetTypeName();
  // The first non-empty action tip followed by a line feed.
  void GetActionTip(std::string* out) const;

 protected:
  // The actions as one owning list, for Serialize of derived classes too.
  void SerializeActions(plat::Archive& ar);
};

// Pixel rectangle helpers that saturate instead of overflowing.
void InflateRectSat(RECT* r, int32_t d);
bool IsRectEmptyPx(const RECT& r);
