/*
 * Makes a list of owned objects behave as one by passing calls on to them and combining the
 * answers. Two boxes matter: `position` is the members' united box, rewritten by every GetPosition
 * call, and `frame` is the box that the handles drag. MoveHandleTo changes just the frame;
 * FitToFrame then scales and moves the members towards it and takes the frame from them again. The
 * cell adds an id and two texts and keeps local name searches out of its members.
 */
#include "graphics/doc/draw_group.h"

#include <algorithm>
#include <cmath>

#include "graphics/doc/draw_helpers.h"
#include "graphics/doc/draw_poly.h"
#include "graphics/doc/model_classes.h"
#include "platform/core/archive.h"
#include "platform/core/sat_int.h"
#include "graphics/doc/view_services.h"

namespace {

constexpr double kDegenerate = 1e-7;

// HitTest leaves such a hit unmarked, because a group's SetMarked passes the flag to every member.
bool IsGroupLike(CDrawObj* obj) {
  const int t = obj->GetObjType();
  return t == kObjGroup || t == kObjCell;
}

// The normalised frame in view pixels, grown by `grow`.
RECT ViewRect(const ViewTransform& view, CFrect r, int32_t grow) {
  r.Normalize();
  view.ToView(&r);
  RECT px;
  r.ToRect(&px);
  InflateRectSat(&px, grow);
  return px;
}

}  // namespace

void CDrawGroup::Serialize(plat::Archive& ar) {
  CDrawObj::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteObjectList(members);
    return;
  }
  // Loading into a used group replaces its members. The frame is not in the archive, so it is
  // rebuilt from them once all are read.
  members.clear();
  ar.ReadObjectList<CDrawObj>(kClassDrawObj,
                              [this](std::unique_ptr<CDrawObj> o) { members.push_back(std::move(o)); });
  GetPosition(&frame);
}

int CDrawGroup::Attach(const ObjContext* ctx, int runMode) {
  CDrawObj::Attach(ctx, runMode);
  for (auto& m : members) m->Attach(ctx, runMode);
  return 1;
}

void CDrawGroup::InitRun(const ObjContext* ctx) {
  CDrawObj::InitRun(ctx);
  for (auto& m : members) m->InitRun(ctx);
}

// One thin side is enough: a group holding just a horizontal line has height 0. Its handles then
// follow `position`, and HitTest tries neither handles nor sides.
bool CDrawGroup::FrameDegenerate() const {
  // A frame that is not finite is not degenerate: FitToFrame resets it.
  return std::fabs(frame.Width()) < kDegenerate || std::fabs(frame.Height()) < kDegenerate;
}

void CDrawGroup::GetHandlePoint(CFpoint* out, int handle) {
  // `position` is as the last GetPosition call left it; it is not refreshed here.
  HandlePointOn(FrameDegenerate() ? position : frame, handle, out);
}

// Tries handles in view pixels, then the frame's sides, then the members. A handle or side reports
// the group itself, while a member hit leaves in `hit` what that member's HitTestBody put there.
int CDrawGroup::HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) {
  if (!FrameDegenerate()) {
    CFpoint v(x, y);
    view.ToView(&v);
    for (int h = 1; h <= 8; ++h) {
      RECT box;
      GetHandleRect(view, &box, h);
      if (v.x >= box.left && v.x < box.right && v.y >= box.top && v.y < box.bottom) {
        if (hit) *hit = this;
        return h;
      }
    }
    const double l = plat::SatInt(frame.left), t = plat::SatInt(frame.top);
    const double r = plat::SatInt(frame.right), b = plat::SatInt(frame.bottom);
    const double sides[4][4] = {{l, t, r, t}, {r, t, r, b}, {r, b, l, b}, {l, b, l, t}};
    for (const auto& s : sides) {
      // The tolerance of 3 is in picture units, since x and y are not mapped to the view, so on
      // screen it changes with the zoom.
      if (HitSegment(s[0], s[1], s[2], s[3], x, y, 3.0) == 0) {
        if (hit) *hit = this;
        return 0;
      }
    }
  }
  // The members' box is refreshed in either case: a member may have been
  // edited on its own since the frame was last set.
  CFrect box;
  GetPosition(&box);
  RECT r;
  box.ToRect(&r);
  const int32_t px = plat::RoundInt(x), py = plat::RoundInt(y);
  // Members are asked only inside their common box; the first in list order to report a hit ends
  // the search.
  if (px < r.left || px >= r.right || py < r.top || py >= r.bottom) return -1;
  for (auto& m : members) {
    if (m->HitTestBody(view, x, y, hit) >= 0) {
      // Without an out parameter the member is unknown here: mark nothing.
      if (hit && *hit && !IsGroupLike(*hit)) (*hit)->SetMarked(1);
      return 0;
    }
  }
  return -1;
}

int CDrawGroup::MoveHandleTo(const ViewTransform& view, int* handle, double x, double y, HWND wnd) {
  const int h = *handle;
  // A number outside 1..8 moves nothing and comes back less one, so 0 gives -1.
  if (h < 1 || h > 8) return h - 1;
  // The old area is invalidated before the frame changes and the new one after, so both get
  // repainted. Without a window just the frame changes.
  if (wnd != 0) {
    const RECT old = ViewRect(view, frame, 3);
    CurrentViewServices().Invalidate(wnd, old, false);
  }
  // Handles run clockwise from the upper left: odd ones are corners and set two sides, even ones
  // set one. Dragging past the opposite side leaves the frame reversed, which is why ViewRect
  // normalises its copy.
  switch (h) {
    case 1: frame.left = x; frame.top = y; break;
    case 2: frame.top = y; break;
    case 3: frame.right = x; frame.top = y; break;
    case 4: frame.right = x; break;
    case 5: frame.right = x; frame.bottom = y; break;
    case 6: frame.bottom = y; break;
    case 7: frame.left = x; frame.bottom = y; break;
    case 8: frame.left = x; break;
  }
  if (wnd != 0) {
    const RECT now = ViewRect(view, frame, 3);
    CurrentViewServices().Invalidate(wnd, now, false);
  }
  return h;
}

void CDrawGroup::GetInvalRect(const ViewTransform& view, RECT* out) {
  CFrect box;
  // Covers the members and not the frame, which a drag can carry outside them; MoveHandleTo
  // invalidates that area itself.
  GetPosition(&box);
  view.ToView(&box);
  box.ToRect(out);
  InflateRectSat(out, 4);
}

void CDrawGroup::GetPosition(CFrect* out) {
  bool any = false;
  CFrect u;
  for (auto& m : members) {
    CFrect r;
    m->GetPosition(&r);
    r.Normalize();
    // The first box starts the union, so the origin is not drawn in: 10..20 and 30..40 give
    // 10..40, not 0..40.
    if (!any) {
      u = r;
      any = true;
    } else {
      u = {std::min(u.left, r.left), std::min(u.top, r.top), std::max(u.right, r.right),
           std::max(u.bottom, r.bottom)};
    }
  }
  position = u;
  *out = u;
}

int CDrawGroup::Draw(plat::Dc* dc, const ViewTransform& view, int state) {
  for (auto& m : members) m->Draw(dc, view, state);
  return 1;
}

void CDrawGroup::DrawTracker(plat::Dc* dc, const ViewTransform& view, int state) {
  if (state != 1 && state != 2) return;
  for (int h = 1; h <= 8; ++h) {
    CFpoint p;
    GetHandlePoint(&p, h);
    view.ToView(&p);
    dc->InvertRect(HandleBoxAt(plat::RoundInt(p.x), plat::RoundInt(p.y)));
  }
  RECT r;
  if (FrameDegenerate()) {
    // Grown by the same 4 pixels as the other branch, so the two insets below leave dotted frames
    // 2 and 1 pixels outside the box in both cases.
    GetInvalRect(view, &r);
  } else {
    r = ViewRect(view, frame, 4);
  }
  InflateRectSat(&r, -2);
  DrawDottedFrame(dc, r);
  InflateRectSat(&r, -1);
  DrawDottedFrame(dc, r);
}

void CDrawGroup::MoveBy(const CFpoint* delta) {
  for (auto& m : members) m->MoveBy(delta);
  // Takes the frame from the moved members, which discards a dragged frame that FitToFrame has not
  // yet applied.
  GetPosition(&frame);
}

void CDrawGroup::Rotate(double cx, double cy, const CFpoint* pair) {
  for (auto& m : members) m->Rotate(cx, cy, pair);
  GetPosition(&frame);
}

void CDrawGroup::Mirror(double cx, double cy, int axis) {
  for (auto& m : members) m->Mirror(cx, cy, axis);
  GetPosition(&frame);
}

void CDrawGroup::RecalcLayout() {
  for (auto& m : members) m->RecalcLayout();
}

void CDrawGroup::AddCountAndTopRows(PropList* list) {
  AddPropRow(list, kPropObjCount, kKindInt | kKindReadOnly, static_cast<intptr_t>(members.size()));
  CFrect box;
  GetPosition(&box);
  AddTopRows(list, box);
}

int CDrawGroup::GetPropList(PropList* list) {
  CDrawObj::GetPropList(list);
  AddCountAndTopRows(list);
  return list->count;
}

int CDrawGroup::SetProp(int id, intptr_t value) {
  if (CDrawObj::SetProp(id, value)) return 1;
  CFrect box;
  GetPosition(&box);
  return SetTopProp(this, id, value, box) ? 1 : 0;
}

// Unlike MoveBy, this leaves the frame alone: FitToFrame still needs the dragged one after
// scaling. The MoveBy that follows there also refreshes the frames of nested groups.
void CDrawGroup::ScaleAbout(const CFpoint* origin, double factor) {
  for (auto& m : members) m->ScaleAbout(origin, factor);
}

void CDrawGroup::SetMarked(int flag) {
  for (auto& m : members) m->SetMarked(flag);
}

int CDrawGroup::GetMarked(CDrawObj** out) {
  for (auto& m : members) {
    if (m->GetMarked(out)) return 1;
  }
  return 0;
}

int CDrawGroup::IsType(int code) {
  if (GetObjType() == code) return 1;
  for (auto& m : members) {
    if (m->IsType(code)) return 1;
  }
  return 0;
}

// Adds nothing for the group itself, so the members' clones arrive in the list without it.
void CDrawGroup::CloneTo(CDrawObjList* list) {
  for (auto& m : members) m->CloneTo(list);
}

CDrawObj* CDrawGroup::FindByName(const char* text) {
  if (CDrawObj* self = CDrawObj::FindByName(text)) return self;
  for (auto& m : members) {
    if (CDrawObj* f = m->FindByName(text)) return f;
  }
  return nullptr;
}

// The group's own name comes before its members', which are searched in order and in depth. A
// nested cell ends the descent at itself.
CDrawObj* CDrawGroup::FindByNameLocal(const char* text) {
  if (CDrawObj* self = CDrawObj::FindByNameLocal(text)) return self;
  for (auto& m : members) {
    if (CDrawObj* f = m->FindByNameLocal(text)) return f;
  }
  return nullptr;
}

int CDrawGroup::FireEvent(int event, unsigned tick, HWND view) {
  int ran = CDrawObj::FireEvent(event, tick, view);
  for (auto& m : members) ran += m->FireEvent(event, tick, view);
  return ran;
}

// The result is the last member's, or the group's own when it has no members.
int CDrawGroup::Show(int flag) {
  int result = CDrawObj::Show(flag);
  for (auto& m : members) result = m->Show(flag);
  return result;
}

void CDrawGroup::RunInitScripts() {
  // Members run first, so the group's own script finds them initialised; InitRun goes the other
  // way round.
  for (auto& m : members) m->RunInitScripts();
  CDrawObj::RunInitScripts();
}

void CDrawGroup::CompileScripts(HWND notify, const char* compilerPath, int* errorCount) {
  for (auto& m : members) m->CompileScripts(notify, compilerPath, errorCount);
  CDrawObj::CompileScripts(notify, compilerPath, errorCount);
}

CDrawObj* CDrawGroup::FindPlugin(int id) {
  for (auto& m : members) {
    if (CDrawObj* found = m->FindPlugin(id)) return found;
  }
  return nullptr;
}

// Scales by one factor to keep proportions, so the frame may end up different from the dragged
// one. Members of 100 x 50 with a frame of 150 x 60 differ by 50 and 10, so the width decides: the
// factor is 1.5 and the result 150 x 75.
void CDrawGroup::FitToFrame() {
  if (FrameDegenerate()) return;
  CFrect r;
  GetPosition(&r);
  const double sx = std::fabs(frame.Width() / r.Width());
  const double sy = std::fabs(frame.Height() / r.Height());
  const double dw = std::fabs(frame.Width() - r.Width());
  const double dh = std::fabs(frame.Height() - r.Height());
  const double s = dh > dw ? sy : sx;
  // NaN and infinities fail the range test as well.
  if (!(s >= 0.001 && s <= 1000.0)) {
    // Undoes the drag; this is also the way out when the members' box has a zero side and the
    // division gives infinity.
    frame = position;
    return;
  }
  const CFpoint origin(position.left, position.top);
  for (auto& m : members) m->ScaleAbout(&origin, s);
  // Scaling about the upper-left corner left it in place, and `position` still holds it, so the
  // difference is the whole move. It must be computed before MoveBy overwrites the frame.
  const CFpoint delta(frame.left - position.left, frame.top - position.top);
  MoveBy(&delta);
  GetPosition(&frame);
}

void CDrawGroup::SyncFrame() {
  GetPosition(&frame);
  frame.Normalize();
}

// ---- cell ----

void CDrawCell::Serialize(plat::Archive& ar) {
  CDrawGroup::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteRaw(cellId);
    ar.WriteString(text1);
    ar.WriteString(text2);
  } else {
    ar.ReadRaw(cellId);
    text1 = ar.ReadString();
    text2 = ar.ReadString();
  }
}

int CDrawCell::GetPropList(PropList* list) {
  // Goes past the group's version to place the id row ahead of the count. The row holds the
  // address of cellId, so it is good only while the cell exists.
  CDrawObj::GetPropList(list);
  AddPropRow(list, kPropSubPicId, kKindSubPic | kKindReadOnly, reinterpret_cast<intptr_t>(&cellId));
  AddCountAndTopRows(list);
  return list->count;
}

int CDrawCell::GetActionList(ActList* list) {
  return FillActionList(*this, list, {7, 4, 5, 6, 101, 102, 103, 0});
}

// Stops at the cell's own name, so names inside it stay hidden from local searches; FindByName
// still looks inside.
CDrawObj* CDrawCell::FindByNameLocal(const char* text) { return CDrawObj::FindByNameLocal(text); }
