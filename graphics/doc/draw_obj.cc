/*
 * Gives drawing objects their common behaviour: storing and loading, frame handles and hit tests,
 * invalidation boxes, property rows, cloning and the delivery of events to the owned actions.
 * InitRun binds the actions once and sets `running`; from then on marks are frozen and no focus
 * frame is drawn, while FireEvent walks the action list in order. The frame lives in `position` in
 * picture coordinates, and the view transform is applied to local copies. Shared steps call
 * virtual methods such as GetHandlePoint, GetPosition and MoveBy, so a derived class that
 * overrides those also changes the hit tests, trackers and moves built on them.
 */
#include "graphics/doc/draw_obj.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "graphics/doc/draw_helpers.h"
#include "graphics/doc/model_classes.h"
#include "graphics/doc/pic_archive.h"
#include "graphics/doc/view_services.h"
#include "graphics/protocol/hmi_request.h"
#include "common/mem_file.h"
#include "platform/core/sat_int.h"

namespace {

// Callers do their sums in 64 bits and narrow here, so a coordinate near the 32-bit limit sticks
// to the limit instead of wrapping to the other side of the view.
int32_t ClampPx(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Pixel box of half-width 3 around a point.
void BoxAround(RECT* out, int32_t cx, int32_t cy) {
  out->left = ClampPx(int64_t{cx} - 3);
  out->top = ClampPx(int64_t{cy} - 3);
  out->right = ClampPx(int64_t{cx} + 3);
  out->bottom = ClampPx(int64_t{cy} + 3);
}

}  // namespace

// A negative `d` shrinks the rectangle, which DrawFocus uses to step its frame inwards. The edges
// are not reordered, so a rectangle that is shrunk too far ends up reversed and counts as empty.
void InflateRectSat(RECT* r, int32_t d) {
  r->left = ClampPx(int64_t{r->left} - d);
  r->top = ClampPx(int64_t{r->top} - d);
  r->right = ClampPx(int64_t{r->right} + d);
  r->bottom = ClampPx(int64_t{r->bottom} + d);
}

bool IsRectEmptyPx(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

ViewTransform ContextView(const ObjContext& ctx) {
  return ctx.transform != nullptr ? *ctx.transform : ViewTransform{};
}

CDrawObj::CDrawObj() = default;

// Actions go in array order, before the texts.
CDrawObj::~CDrawObj() {
  // Members are destroyed in reverse order of declaration, which would take `tipText` before
  // `actions`, and a vector does not promise an order for its elements. Resetting here in the
  // destructor body settles both.
  for (auto& a : actions) a.reset();
}

// Loading empties the list first, so reading into an object that already has actions replaces them
// rather than appending. The callback takes ownership of the loaded actions in stream order, which
// is also the order FireEvent later uses.
void CDrawObj::SerializeActions(plat::Archive& ar) {
  if (ar.IsStoring()) {
    ar.WriteObjectList(actions);
  } else {
    actions.clear();
    ar.ReadObjectList<CAction>(kClassAction,
                               [this](std::unique_ptr<CAction> a) { actions.push_back(std::move(a)); });
  }
}

// The field order is the stored format, so the two branches have to change together. Derived
// classes call this before their own fields, which puts the action list between the base fields
// and theirs.
void CDrawObj::Serialize(plat::Archive& ar) {
  if (ar.IsStoring()) {
    ar.WriteString(name);
    ar.WriteString(comment);
    position.Serialize(ar);
    ar << color << textColor << lineWidth << lineStyle << fillMode << fillColor << fillColor2
       << visible << reserved1 << reserved2 << reserved3;
    ar.WriteString(reservedText);
  } else {
    name = ar.ReadString();
    comment = ar.ReadString();
    position.Serialize(ar);
    ar >> color >> textColor >> lineWidth >> lineStyle >> fillMode >> fillColor >> fillColor2 >>
        visible >> reserved1 >> reserved2 >> reserved3;
    reservedText = ar.ReadString();
  }
  SerializeActions(ar);
}

int CDrawObj::Attach(const ObjContext* ctx, int /*runMode*/) {
  // A null context resets the stored one to its defaults. The owner is overwritten after the copy,
  // because the caller's record may name another object.
  context = ctx ? *ctx : ObjContext{};
  context.owner = this;
  return 1;
}

// Unlike Attach, this hands the actions a local record and leaves `context` alone. Each action's
// `script` is dereferenced untested, so an action must carry one even when it is not
// script-linked.
void CDrawObj::InitRun(const ObjContext* ctx) {
  if (running) return;
  ObjContext rec = ctx ? *ctx : ObjContext{};
  rec.owner = this;
  // Handlers must not add or remove actions; the walk stays in bounds if
  // one does anyway.
  const size_t n = actions.size();
  for (size_t i = 0; i < n && i < actions.size(); ++i) {
    CAction* a = actions[i].get();
    // The script is prepared before the action is bound, both with the same record.
    a->script->PrepareVm(rec);
    a->Bind(rec);
    // The comparison relies on the mouse event codes being contiguous from kEventClick to
    // kEventRightUp; a code added outside that range would not set the flag.
    const int kind = a->GetKind();
    if (kind >= kEventClick && kind <= kEventRightUp) hasMouseActions = 1;
  }
  // Set after the loop, so code called while binding still sees the object as not running.
  running = 1;
}

// Both rectangles are normalised as copies, so a frame dragged inside out is still judged by its
// real extent. A shared edge does not count: with an area from 0 to 10, a frame from 0 to 5 is not
// inside.
int CDrawObj::IsInside(const CFrect* area) {
  CFrect a = *area;
  a.Normalize();
  CFrect p = position;
  p.Normalize();
  return (p.left > a.left && p.top > a.top && p.right < a.right && p.bottom < a.bottom) ? 1 : 0;
}

int CDrawObj::GetHandleCount() { return 9; }

// Handles run clockwise from the top left corner: odd numbers are corners, even ones side
// midpoints. For a rectangle (0, 0, 10, 4), handle 4 is (10, 2) and handle 6 is (5, 4). The
// rectangle is not normalised, so on a reversed frame handle 1 still follows the stored left and
// top, matching the sides MoveHandleTo changes.
void CDrawObj::HandlePointOn(const CFrect& r, int handle, CFpoint* out) {
  const double mx = r.left + (r.right - r.left) * 0.5;
  const double my = r.top + (r.bottom - r.top) * 0.5;
  switch (handle) {
    case 1: *out = {r.left, r.top}; break;
    case 2: *out = {mx, r.top}; break;
    case 3: *out = {r.right, r.top}; break;
    case 4: *out = {r.right, my}; break;
    case 5: *out = {r.right, r.bottom}; break;
    case 6: *out = {mx, r.bottom}; break;
    case 7: *out = {r.left, r.bottom}; break;
    case 8: *out = {r.left, my}; break;
    default: *out = {0.0, 0.0}; break;
  }
}

void CDrawObj::GetHandlePoint(CFpoint* out, int handle) { HandlePointOn(position, handle, out); }

// Handles are compared in view pixels, so they keep their size on screen at low zoom, while the
// sides are compared in picture units with a tolerance of 3. Handles go first because a corner
// also lies on two sides and would otherwise answer 0. Only the outline counts: a point well
// inside the frame gives -1.
int CDrawObj::HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) {
  CFpoint p(x, y);
  view.ToView(&p);
  const int32_t px = plat::RoundInt(p.x);
  const int32_t py = plat::RoundInt(p.y);
  const int handles = GetHandleCount();
  for (int h = 1; h <= handles; ++h) {
    RECT box;
    GetHandleRect(view, &box, h);
    // Above a zoom of 2 the box grows by the whole part of the zoom: at zoom 4 its half-width goes
    // from 3 to 7 pixels.
    if (view.zoom > 2.0) InflateRectSat(&box, plat::SatInt(view.zoom));
    if (InBox(box, px, py)) {
      if (hit) *hit = this;
      return h;
    }
  }
  const CFrect& r = position;
  const double sides[4][4] = {
      {r.left, r.top, r.right, r.top},
      {r.right, r.top, r.right, r.bottom},
      {r.right, r.bottom, r.left, r.bottom},
      {r.left, r.bottom, r.left, r.top},
  };
  for (const auto& s : sides) {
    if (HitSegment(s[0], s[1], s[2], s[3], x, y, 3.0) == 0) {
      if (hit) *hit = this;
      return 0;
    }
  }
  return -1;
}

int CDrawObj::HitTestBody(const ViewTransform& view, double x, double y, CDrawObj** hit) {
  return HitTest(view, x, y, hit);
}

int CDrawObj::MoveHandleTo(const ViewTransform& view, int* handle, double x, double y, HWND wnd) {
  const int h = *handle;
  // The answer handle - 1 turns handle 0 into -1, and nothing is moved or invalidated.
  if (h < 1 || h > 8) return h - 1;
  if (wnd != 0) {
    RECT old;
    // The old rectangle has to be taken before `position` changes; otherwise the pixels the object
    // leaves behind would not be repainted.
    GetInvalRect(view, &old);
    CurrentViewServices().Invalidate(wnd, old, false);
  }
  // The frame is not normalised afterwards, so dragging a side past its opposite leaves it
  // reversed and `*handle` keeps its number. Code that needs ordered edges normalises its own
  // copy.
  CFrect& r = position;
  switch (h) {
    case 1: r.left = x; r.top = y; break;
    case 2: r.top = y; break;
    case 3: r.right = x; r.top = y; break;
    case 4: r.right = x; break;
    case 5: r.right = x; r.bottom = y; break;
    case 6: r.bottom = y; break;
    case 7: r.left = x; r.bottom = y; break;
    case 8: r.left = x; break;
  }
  if (wnd != 0) {
    RECT now;
    GetInvalRect(view, &now);
    CurrentViewServices().Invalidate(wnd, now, false);
  }
  return h;
}

HandleCursor CDrawObj::GetHandleCursor(int handle) {
  if (handle >= 100 || handle == 9) return HandleCursor::kHand;
  switch (handle) {
    case 1: case 5: return HandleCursor::kSizeNWSE;
    case 2: case 6: return HandleCursor::kSizeNS;
    case 3: case 7: return HandleCursor::kSizeNESW;
    case 4: case 8: return HandleCursor::kSizeWE;
    default: return HandleCursor::kSizeAll;
  }
}

// Coordinates are truncated here, while DrawTracker rounds them, so the tested and the inverted
// box can lie a pixel apart.
void CDrawObj::GetHandleRect(const ViewTransform& view, RECT* out, int handle) {
  CFpoint p;
  GetHandlePoint(&p, handle);
  view.ToView(&p);
  BoxAround(out, plat::SatInt(p.x), plat::SatInt(p.y));
}

void CDrawObj::GetInvalRect(const ViewTransform& view, RECT* out) {
  CFrect r = position;
  view.ToView(&r);
  // Normalised after the transform, so the edges are in order before the margin is added. Four
  // pixels cover the handle boxes, which reach 3 pixels out, and the focus frame, which reaches 2.
  r.Normalize();
  r.ToRect(out);
  InflateRectSat(out, 4);
}

void CDrawObj::GetPosition(CFrect* out) { *out = position; }

// The object must come from `new` and must not be used after the call. If a CDrawObjList still
// held it, the list would destroy it a second time.
void CDrawObj::Delete() { delete this; }

// The derived Draw methods end with this call, so the focus frame lands on top of what they
// painted.
int CDrawObj::Draw(plat::Dc* dc, const ViewTransform& view, int /*state*/) {
  if (marked) DrawFocus(dc, view);
  return 1;
}

void CDrawObj::DrawTracker(plat::Dc* dc, const ViewTransform& view, int state) {
  if (state != 1 && state != 2) return;
  const int handles = GetHandleCount();
  for (int h = 1; h <= handles; ++h) {
    CFpoint p;
    GetHandlePoint(&p, h);
    view.ToView(&p);
    RECT box;
    // The boxes are inverted rather than painted, so a second call with the same view and position
    // restores the pixels beneath.
    BoxAround(&box, plat::RoundInt(p.x), plat::RoundInt(p.y));
    dc->InvertRect(box);
  }
}

void CDrawObj::DrawFocus(plat::Dc* dc, const ViewTransform& view) {
  if (running) return;
  CFrect r = position;
  r.Normalize();
  view.ToView(&r);
  RECT px;
  r.ToRect(&px);
  // Growing by 2 and then shrinking by 1 puts the two dotted frames 2 and 1 pixels outside the
  // object.
  InflateRectSat(&px, 2);
  DrawDottedFrame(dc, px);
  InflateRectSat(&px, -1);
  DrawDottedFrame(dc, px);
}

void CDrawObj::SetText(const char* /*text*/) {}

void CDrawObj::GetText(std::string* out) { out->clear(); }

void CDrawObj::MoveBy(const CFpoint* delta) {
  if (delta->x == 0.0 && delta->y == 0.0) return;
  position.left += delta->x;
  position.right += delta->x;
  position.top += delta->y;
  position.bottom += delta->y;
}

int CDrawObj::Stretch(const CFpoint*, const CFpoint*, const CFpoint*) { return 0; }

void CDrawObj::Rotate(double, double, const CFpoint*) {}

void CDrawObj::Mirror(double, double, int) {}

void CDrawObj::RecalcLayout() {}

void CDrawObj::Enable(int) {}

// Rows hold raw pointers into `name` and `comment`, so the list is valid only until either text
// changes or the object goes away. The count is set outright rather than added to, so a derived
// class must call this first and append its rows afterwards.
int CDrawObj::GetPropList(PropList* list) {
  PropItem* it = list->items;
  MakePropItem(kPropType, kKindText | kKindReadOnly, &it[0]);
  // Codes without a type name (0, 100) show an empty row rather than null.
  const char* type = GetTypeName();
  it[0].value = reinterpret_cast<intptr_t>(type ? type : "");
  MakePropItem(kPropName, kKindText, &it[1]);
  it[1].value = reinterpret_cast<intptr_t>(name.c_str());
  MakePropItem(kPropComment, kKindText, &it[2]);
  it[2].value = reinterpret_cast<intptr_t>(comment.c_str());
  list->count = 3;
  return 3;
}

int CDrawObj::GetObjType() { return kObjBase; }

// A null text clears the field. Returning 0 for an unknown id is what lets a derived SetProp try
// the base first and then its own ids; the type row is read-only and also ends there.
int CDrawObj::SetProp(int id, intptr_t value) {
  const char* text = reinterpret_cast<const char*>(value);
  switch (id) {
    case kPropName: name = text ? text : ""; return 1;
    case kPropComment: comment = text ? text : ""; return 1;
    default: return 0;
  }
}


int CDrawObj::GetActionList(ActList* list) {
  list->count = 0;
  return 0;
}

// The top left corner is scaled about the origin and the other corner is rebuilt from the absolute
// size. With the origin at 0 and a factor of 2, a frame from 10 to 16 becomes 20 to 32.
void CDrawObj::ScaleAbout(const CFpoint* o, double f) {
  const double w = position.right - position.left;
  const double h = position.bottom - position.top;
  position.left = o->x + (position.left - o->x) * f;
  position.top = o->y + (position.top - o->y) * f;
  position.right = position.left + f * std::fabs(w);
  position.bottom = position.top + f * std::fabs(h);
}

// Ignored while running, so a mark set in the editor keeps its value until the run ends.
void CDrawObj::SetMarked(int flag) {
  if (!running) marked = flag;
}

int CDrawObj::GetMarked(CDrawObj** out) {
  if (!marked) return 0;
  if (out) *out = this;
  return 1;
}

int CDrawObj::IsType(int code) { return GetObjType() == code ? 1 : 0; }

void CDrawObj::CloneTo(CDrawObjList* list) {
  if (auto copy = Clone()) list->push_back(std::move(copy));
}

CDrawObj* CDrawObj::FindByName(const char* text) {
  if (text == nullptr) return nullptr;
  return name == text ? this : nullptr;
}

CDrawObj* CDrawObj::FindByNameLocal(const char* text) {
  if (text == nullptr) return nullptr;
  return name == text ? this : nullptr;
}

// The size is taken once, so an action appended by a handler does not receive the event that added
// it, and the second bound stops the walk if a handler shortens the list.
int CDrawObj::FireEvent(int event, unsigned tick, HWND view) {
  const size_t n = actions.size();
  int ran = 0;
  for (size_t i = 0; i < n && i < actions.size(); ++i) {
    if (actions[i]->RunIfDue(event, tick, view) != 0) ++ran;
  }
  return ran;
}

// The base has no window; window classes show or hide theirs on top.
int CDrawObj::Show(int flag) {
  // `visible` is an archived field, so hiding an object also changes what a later store or Clone
  // writes.
  visible = flag;
  return 0;
}

int CDrawObj::IsVisible() { return visible; }

void CDrawObj::SetPointerAngle(double) {}

void CDrawObj::RunInitScripts() {
  const size_t n = actions.size();
  for (size_t i = 0; i < n && i < actions.size(); ++i) {
    CAction* a = actions[i].get();
    // Script-linked actions without a machine are passed over, so scripts have to be prepared, as
    // InitRun does, before this has any effect.
    if (a->linkMode == kLinkScript && a->script->HasMachine()) a->script->RunInit();
  }
}


// The total is added to `*errorCount`, which lets a caller sum over many objects but means it must
// be initialised beforehand. Actions that are not script-linked or have no source are skipped and
// count as no failure.
void CDrawObj::CompileScripts(HWND notify, const char* compilerPath, int* errorCount) {
  const size_t n = actions.size();
  for (size_t i = 0; i < n && i < actions.size(); ++i) {
    CAction* a = actions[i].get();
    if (a->linkMode != kLinkScript || a->script->source.empty()) continue;
    std::string message;
    const int failed = a->script->Compile(compilerPath, &message);
    if (failed == 0) continue;
    if (errorCount != nullptr) *errorCount += failed;
    CFrect r = position;
    r.Normalize();
    // Types 0 and 100 have no type name; kinds without a name print empty.
    const char* type = GetTypeName();
    const char* kind = GetActionName(a->GetKind());
    // The largest double prints 309 digits with "%.0f", so 400 bytes hold any coordinate with its
    // sign and terminator.
    char left[400];
    char top[400];
    std::snprintf(left, sizeof left, "%.0f", r.left);
    std::snprintf(top, sizeof top, "%.0f", r.top);
    std::string text = "\n\t";
    text += type ? type : "";
    text += "(" + name + "@LEFT=" + left + ",TOP=" + top + ") - (";
    text += kind ? kind : "";
    text += "):\n\t\t";
    text += message;
    // The message passes the address of a local string that is gone after this iteration, so a
    // receiver that wants to keep the text must copy it during the call.
    CurrentViewServices().Notify(notify, PICN_COMPILEMSG, 1, reinterpret_cast<intptr_t>(text.c_str()));
  }
}

CDrawObj* CDrawObj::FindPlugin(int) { return nullptr; }

// Goes through the virtual GetPosition and MoveBy, so it also works for classes whose shape is not
// just the frame. A frame from 0 to 10 sent to x = 20 has its middle at 5 and moves by 15.
void CDrawObj::MoveCenterTo(double x, double y) {
  CFrect r;
  GetPosition(&r);
  const CFpoint delta{x - (r.left + r.right) / 2, y - (r.top + r.bottom) / 2};
  MoveBy(&delta);
}

// Reads the stored `position` rather than calling GetPosition, so a class that derives its frame
// from other data must have refreshed it first.
CFpoint CDrawObj::GetCenter() const {
  CFrect r = position;
  r.Normalize();
  return {r.left + (r.right - r.left) * 0.5, r.top + (r.bottom - r.top) * 0.5};
}

void CDrawObj::AddInvalRect(const ViewTransform& view, RECT* acc) {
  if (acc->right < acc->left) std::swap(acc->left, acc->right);
  if (acc->bottom < acc->top) std::swap(acc->top, acc->bottom);
  RECT mine;
  GetInvalRect(view, &mine);
  // An empty accumulator is replaced, not united; otherwise one starting as (0, 0, 0, 0) would
  // stretch the result to the view's origin.
  if (IsRectEmptyPx(*acc)) {
    *acc = mine;
    return;
  }
  acc->left = std::min(acc->left, mine.left);
  acc->top = std::min(acc->top, mine.top);
  acc->right = std::max(acc->right, mine.right);
  acc->bottom = std::max(acc->bottom, mine.bottom);
}

void CDrawObj::SetColor(COLORREF c) {
  color = c;
  textColor = c;
}

// The answer 0 also stands for an object with no action of that kind.
uint32_t CDrawObj::GetActionLink(int kind) const {
  const CAction* a = FindAction(kind);
  return a ? a->linkMode : 0;
}

// Returns the first match. The pointer is borrowed from the list and dies when the action is
// removed or the list is reloaded.
CAction* CDrawObj::FindAction(int kind) const {
  for (const auto& a : actions)
    if (a->GetKind() == kind) return a.get();
  return nullptr;
}

// Removes only the first match, so a duplicate of the same kind stays. Returning right after the
// erase matters because it invalidates the iterator.
int CDrawObj::RemoveAction(int kind) {
  for (auto it = actions.begin(); it != actions.end(); ++it) {
    if ((*it)->GetKind() == kind) {
      actions.erase(it);
      return 1;
    }
  }
  return 0;
}

std::unique_ptr<CDrawObj> CDrawObj::Clone() const {
  // The copy goes through the clipboard's stream, so it carries exactly
  // what a stored picture would and none of the run-time state.
  plat::MemFile file(1024);
  const CDrawObj* self = this;
  if (!StoreObjectList(std::span<const CDrawObj* const>(&self, 1), file)) return nullptr;
  // Anything but exactly one loaded object counts as failure, and whatever was loaded is freed
  // with the local list.
  CDrawObjList copies;
  if (!LoadObjectList(file.Bytes(), &copies) || copies.size() != 1) return nullptr;
  return std::move(copies.front());
}

const char* CDrawObj::GetTypeName() { return ObjTypeName(GetObjType()); }

void CDrawObj::GetActionTip(std::string* out) const {
  out->clear();
  std::string tip;
  for (const auto& a : actions) {
    a->GetTip(tip);
    if (!tip.empty()) {
      *out = tip + "\n";
      return;
    }
  }
}
