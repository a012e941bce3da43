/*
 * Puts real child windows into a picture: a base class turns the picture rectangle into a window
 * rectangle, and the button and edit classes add their contents. The fields in picture units are
 * the lasting data. Attach builds the window from them and sets `window`, which from then on marks
 * that a window exists. Setters change the field first and then the window if there is one, so
 * they also work before Attach. InitRun binds actions to window events, PlaceWindow follows the
 * view's position and zoom, and ReleaseWindow drops the window so that Attach can make it again.
 */
#include "graphics/model/draw_ctrl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "graphics/doc/draw_helpers.h"
#include "common/gbk.h"
#include "platform/core/sat_int.h"
#include "platform/core/sys_tables.h"
#include "platform/wnd/wnd_msg.h"

namespace {

// Styles of the control windows.
constexpr DWORD kButtonStyle = 0x5400000B;  // child, visible, clip siblings, owner-draw
constexpr DWORD kEditStyle = 0x54800000;    // child, visible, clip siblings, border
constexpr DWORD kEditRecreateStyle = 0x50800000;  // child, visible, border
constexpr DWORD kMultiLineAdd = 0x00201000;  // vertical scroll bar, want-return
constexpr DWORD kSingleLineAdd = 0x80;       // automatic horizontal scrolling
// The controls made here share this id, so it cannot tell them apart; the lookup by id in
// FindPlugin is limited to plug-in objects.
constexpr int32_t kChildId = -1;


// A new control's font: the default GUI font, height |h| + 2, width 0.
LOGFONTA NewControlFont() {
  LOGFONTA f = plat::DefaultGuiFont();
  // Widened to 64 bits before abs, because the magnitude of INT32_MIN does not fit in 32 bits. A
  // default height of -12 gives 14.
  int64_t h = std::abs(int64_t{f.lfHeight}) + 2;
  f.lfHeight = static_cast<int32_t>(std::min<int64_t>(h, INT32_MAX));
  // Width 0 leaves the font mapper to pick the width that suits the height.
  f.lfWidth = 0;
  return f;
}

// A row with its own label (the table's label of that id differs).
void LabelledRow(PropItem* it, int id, uint32_t kind, const char* gbkLabel) {
  MakePropItem(id, kind, it);
  // Clearing the field and copying at most size - 1 bytes keeps the label terminated even when the
  // text is cut, and leaves no tail of the table's own label.
  std::memset(it->label, 0, sizeof it->label);
  std::strncpy(it->label, gbkLabel, sizeof it->label - 1);
}

// INT32_MIN has no positive counterpart in 32 bits, so it is clamped rather than overflowing.
int32_t AbsSat(int32_t v) { return v == INT32_MIN ? INT32_MAX : std::abs(v); }

}  // namespace

// ---- CDrawCtrl -------------------------------------------------------------

CDrawCtrl::~CDrawCtrl() = default;

RECT CDrawCtrl::DeviceRect(const ViewTransform& view) const {
  // A copy is normalised, so a stored rectangle with swapped sides stays as it is.
  CFrect r = position;
  r.Normalize();
  view.ToView(&r);
  RECT px;
  r.ToRect(&px);
  return px;
}

int CDrawCtrl::HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) {
  // The base class's answer wins. The rectangle is tried only after a -1 from it, and then the
  // body counts as hit 0.
  int h = CDrawObj::HitTest(view, x, y, hit);
  if (h != -1) return h;
  // The comparison is in picture units; the rectangle does not go through the view. Left and top
  // edges are inside, right and bottom are not: a box from 10 to 20 is hit at 10 and 19 but not at
  // 20.
  CFrect r = position;
  r.Normalize();
  RECT box;
  r.ToRect(&box);
  const int32_t px = plat::RoundInt(x);
  const int32_t py = plat::RoundInt(y);
  if (px >= box.left && px < box.right && py >= box.top && py < box.bottom) {
    if (hit) *hit = this;
    return 0;
  }
  return -1;
}

void CDrawCtrl::GetInvalRect(const ViewTransform& view, RECT* out) {
  *out = DeviceRect(view);
  // The margin takes in the frames DrawTracker draws around the window, so they are repainted with
  // the object.
  InflateRectSat(out, 4);
}

void CDrawCtrl::DrawTracker(plat::Dc* dc, const ViewTransform& view, int state) {
  if (state != 1 && state != 2) return;
  RECT r;
  GetInvalRect(view, &r);
  // Starting from the 4-pixel margin, -2 and then another -1 put the two dotted frames 2 pixels
  // and 1 pixel outside the window rectangle.
  InflateRectSat(&r, -2);
  DrawDottedFrame(dc, r);
  InflateRectSat(&r, -1);
  DrawDottedFrame(dc, r);
  // Handles are numbered from 1 up to the count less one: a count of 9 gives handles 1 to 8.
  const int handles = GetHandleCount() - 1;
  for (int h = 1; h <= handles; ++h) {
    CFpoint p;
    GetHandlePoint(&p, h);
    view.ToView(&p);
    FillHandleBox(dc, plat::SatInt(p.x), plat::SatInt(p.y), kHandleLight, kHandleDark);
  }
}

// Axis 0 reflects x about cx, any other value reflects y about cy. Reflecting swaps the sides:
// with cx 50, left 10 and right 30 become 90 and 70, and Normalize turns them into 70 and 90.
void CDrawCtrl::Mirror(double cx, double cy, int axis) {
  if (axis == 0) {
    position.left = 2 * cx - position.left;
    position.right = 2 * cx - position.right;
  } else {
    position.top = 2 * cy - position.top;
    position.bottom = 2 * cy - position.bottom;
  }
  position.Normalize();
}

void CDrawCtrl::RecalcLayout() {
  CFrect r = position;
  r.Normalize();
  bool changed = false;
  // The left and top edges stay where they are and the far edge moves: a width of 6 becomes 12,
  // while 7 is kept.
  if (r.Width() <= 6) {
    r.right = r.left + 12;
    changed = true;
  }
  if (r.Height() <= 6) {
    r.bottom = r.top + 12;
    changed = true;
  }
  // A rectangle that is large enough is not written back, so swapped sides can remain in
  // `position`.
  if (changed) position = r;
}

void CDrawCtrl::Enable(int flag) {
  // The flag is not kept in the object. Without a window the call has no effect, and a later
  // Attach chooses the state from the run mode.
  if (HWND h = WindowHandle()) plat::EnableWindow(h, flag != 0 ? TRUE : FALSE);
}

int CDrawCtrl::SetProp(int id, intptr_t value) {
  if (CDrawObj::SetProp(id, value)) return 1;
  // The low 32 bits are taken as a signed number, so negative coordinates survive the trip through
  // intptr_t.
  const double v = static_cast<double>(static_cast<int32_t>(value));
  switch (id) {
    case kPropTopX: {
      // Moving by the difference carries the far edge along: left 10 set to 25 is a shift of 15
      // with the width unchanged.
      CFpoint d(v - position.left, 0);
      MoveBy(&d);
      break;
    }
    case kPropTopY: {
      CFpoint d(0, v - position.top);
      MoveBy(&d);
      break;
    }
    case kPropWidth: SetWidth(v); break;
    case kPropHeight: SetHeight(v); break;
    default: return 0;
  }
  // This is a virtual call, so the minimum size of the object's own class applies: a button given
  // width 4 ends up 12 wide.
  RecalcLayout();
  return 1;
}

void CDrawCtrl::CountWindows(int* counter) {
  // The window test is the same as in PlaceWindow, so an object without a window is neither
  // counted nor placed.
  if (WindowHandle() != 0 && counter != nullptr) ++*counter;
}

// The batch handle is replaced by the one DeferWindowPos returns, which may differ from the one
// passed in. The window moves when the owner of the batch ends it.
void CDrawCtrl::PlaceWindow(void** batch) {
  HWND h = WindowHandle();
  if (h == 0 || batch == nullptr) return;
  position.Normalize();
  // The floor is written into the stored position, not just applied to the window: a width of 2
  // becomes 6 for good.
  if (position.Width() < 6) position.right = position.left + 6;
  if (position.Height() < 6) position.bottom = position.top + 6;
  RECT r = DeviceRect(WindowView());
  // Edges at opposite ends of the 32-bit range are further apart than 32 bits can hold, so the
  // size is taken in 64 bits and clamped below.
  const int64_t cx = int64_t{r.right} - r.left;
  const int64_t cy = int64_t{r.bottom} - r.top;
  *batch = plat::DeferWindowPos(static_cast<plat::HDWP>(*batch), h, 0, r.left, r.top,
                                static_cast<int32_t>(std::min<int64_t>(cx, INT32_MAX)),
                                static_cast<int32_t>(std::min<int64_t>(cy, INT32_MAX)),
                                plat::SWP_NOZORDER | plat::SWP_NOACTIVATE | plat::SWP_NOOWNERZORDER);
}

int CDrawCtrl::Show(int flag) {
  visible = flag;
  // GetWindow is virtual: a class that answers 0 there just has the flag recorded. Otherwise the
  // result is ShowWindow's, nonzero when the window was visible before.
  if (HWND h = GetWindow()) return plat::ShowWindow(h, flag != 0 ? plat::SW_SHOW : plat::SW_HIDE);
  return 0;
}

CDrawObj* CDrawCtrl::FindPlugin(int id) {
  HWND h = WindowHandle();
  if (GetObjType() != kObjPlugin || h == 0) return nullptr;
  // Only the low 16 bits count, so 0x10005 finds the window with id 5.
  return (plat::GetDlgCtrlID(h) & 0xFFFF) == (id & 0xFFFF) ? this : nullptr;
}

void CDrawCtrl::AddPlaceRows(PropList* list) {
  // Rows go after those already in the list, and the count moves on once all four are filled; the
  // list must have room for them.
  PropItem* it = list->items + list->count;
  MakePropItem(kPropTopX, kKindInt, &it[0]);
  it[0].value = plat::SatInt(position.left);
  MakePropItem(kPropTopY, kKindInt, &it[1]);
  it[1].value = plat::SatInt(position.top);
  MakePropItem(kPropWidth, kKindHasMin, &it[2]);
  it[2].value = plat::RoundInt(GetWidth());
  it[2].min = 4;
  MakePropItem(kPropHeight, kKindHasMin, &it[3]);
  it[3].value = plat::RoundInt(GetHeight());
  it[3].min = 4;
  list->count += 4;
}

// ---- buttons ---------------------------------------------------------------

CDrawPushBt::CDrawPushBt() : font(NewControlFont()), caption(plat::Utf8ToGbk("按钮")) {
  color = 0;
  fillColor = plat::kBtnFaceColor;
}

// The button is a member and is destroyed before the base part, so the pointer to it is cleared
// first.
CDrawPushBt::~CDrawPushBt() { window = nullptr; }

CDrawCheckBt::CDrawCheckBt() {
  caption = "check";
  // The three button classes create their windows with the same owner-draw style, so this value is
  // what sets a check box apart.
  button.kind = kButtonCheck;
}

CDrawRadioBt::CDrawRadioBt() {
  caption = "radio";
  button.kind = kButtonRadio;
}

void CDrawPushBt::Serialize(plat::Archive& ar) {
  // Nothing in the stream names the fields, so both branches must keep the order base, caption,
  // font. Loading does not update an existing window; Attach applies the loaded values.
  CDrawObj::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteString(caption);
    ar.WriteRaw(font);
  } else {
    caption = ar.ReadString();
    ar.ReadRaw(font);
  }
}

int CDrawPushBt::Attach(const ObjContext* ctx, int runMode) {
  if (window != nullptr) return 1;
  // The view handle and the zoom are read from `context` right below, so the base call that
  // receives `ctx` has to come first.
  CDrawObj::Attach(ctx, runMode);
  DWORD style = kButtonStyle | (runMode == kRunModeEdit ? plat::WS_DISABLED : 0);
  if (!button.Create("BUTTON", caption.c_str(), style, DeviceRect(WindowView()), context.view, kChildId)) {
    return 0;
  }
  button.SetFont(ZoomedFont(font, WindowView().zoom));
  button.SetColors(color, fillColor);
  // Set last: after a failed Create it is still null, and a later Attach tries again.
  window = &button;
  return 1;
}

void CDrawPushBt::InitRun(const ObjContext* ctx) {
  CDrawObj::InitRun(ctx);
  if (CAction* a = FindAction(kEventButtonClicked)) {
    button.clickAction = a;
    a->trigger = kEventButtonClicked;
  }
}

void CDrawPushBt::SetText(const char* t) {
  // Null counts as empty text. Without a window the caption simply waits for Attach.
  caption = t != nullptr ? t : "";
  if (HWND h = WindowHandle()) plat::SetWindowTextA(h, caption.c_str());
}

void CDrawPushBt::GetText(std::string* out) { *out = caption; }

void CDrawPushBt::RecalcLayout() {
  CDrawCtrl::RecalcLayout();
  button.SetFont(ZoomedFont(font, WindowView().zoom));
}

int CDrawPushBt::GetPropList(PropList* list) {
  CDrawObj::GetPropList(list);
  static const std::string kTextColour = plat::Utf8ToGbk("字体颜色");
  static const std::string kBackColour = plat::Utf8ToGbk("背景颜色");
  PropItem* it = list->items + list->count;
  MakePropItem(kPropText, kKindText, &it[0]);
  // The row points into the caption itself and the font row at the member, so both are valid only
  // while the object lives and the text is unchanged.
  it[0].value = reinterpret_cast<intptr_t>(caption.c_str());
  LabelledRow(&it[1], kPropColor, kKindColor, kTextColour.c_str());
  it[1].value = static_cast<intptr_t>(color);
  MakePropItem(kPropFont, kKindFont, &it[2]);
  it[2].value = reinterpret_cast<intptr_t>(&font);
  LabelledRow(&it[3], kPropFillColor, kKindColor, kBackColour.c_str());
  it[3].value = static_cast<intptr_t>(fillColor);
  list->count += 4;
  AddPlaceRows(list);
  return list->count;
}

int CDrawPushBt::SetProp(int id, intptr_t value) {
  if (CDrawCtrl::SetProp(id, value)) return 1;
  switch (id) {
    case kPropText:
      if (value == 0) return 0;
      SetText(reinterpret_cast<const char*>(value));
      return 1;
    case kPropColor:
      color = static_cast<COLORREF>(value);
      button.SetColors(color, fillColor);
      break;
    case kPropFillColor:
      fillColor = static_cast<COLORREF>(value);
      button.SetColors(color, fillColor);
      break;
    case kPropFont:
      if (value == 0) return 0;
      font = PositiveFont(FontFromPointer(reinterpret_cast<const LOGFONTA*>(value)));
      button.SetFont(ZoomedFont(font, WindowView().zoom));
      break;
    default:
      return 0;
  }
  // The colour and font cases arrive here for a repaint; text and refused values have already
  // returned.
  if (HWND h = WindowHandle()) plat::InvalidateRect(h, nullptr, TRUE);
  return 1;
}

int CDrawPushBt::GetActionList(ActList* list) {
  // The event kinds end with 0. The click stands third, which is why items[2] is changed below.
  int n = FillActionList(*this, list, {2, 3, kEventButtonClicked, 0});
  // Check boxes and radio buttons take a script for their click, never an
  // expression.
  if (GetObjType() != kObjPushButton) list->items[2].flags &= ~kActCanExpression;
  return n;
}

// The font follows the view's zoom with the window.
void CDrawPushBt::PlaceWindow(void** batch) {
  CDrawCtrl::PlaceWindow(batch);
  button.SetFont(ZoomedFont(font, WindowView().zoom));
}

void CDrawPushBt::ReleaseWindow() {
  button.DestroyWindow();
  window = nullptr;
}

// ---- edit fields -----------------------------------------------------------

CDrawCtrlEdit::CDrawCtrlEdit() : font(NewControlFont()), text("edit") {
  color = 0;
  fillColor = plat::kBtnFaceColor;
}

CDrawCtrlEdit::~CDrawCtrlEdit() { window = nullptr; }

void CDrawCtrlEdit::Serialize(plat::Archive& ar) {
  CDrawObj::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteString(text);
    ar << editStyle;
    ar.WriteRaw(font);
  } else {
    text = ar.ReadString();
    ar >> editStyle;
    ar.ReadRaw(font);
  }
}

DWORD CDrawCtrlEdit::WindowStyle(DWORD base) const {
  // Only the three edit bits a control offers reach the window; a stored
  // word may carry anything.
  DWORD style = base | (editStyle & kEditStyleBits);
  // The two additions exclude each other. Base 0x54800000 with multi-line and read-only (0x804)
  // gives 0x54A01804.
  style |= (editStyle & kEditMultiLine) != 0 ? kMultiLineAdd : kSingleLineAdd;
  return style;
}

int CDrawCtrlEdit::Attach(const ObjContext* ctx, int runMode) {
  if (window != nullptr) return 1;
  CDrawObj::Attach(ctx, runMode);
  DWORD style = WindowStyle(kEditStyle | (runMode == kRunModeEdit ? plat::WS_DISABLED : 0));
  if (!edit.Create("EDIT", "", style, DeviceRect(WindowView()), context.view, kChildId)) return 0;
  edit.SetFont(ZoomedFont(font, WindowView().zoom));
  plat::SetWindowTextA(edit.Handle(), text.c_str());
  window = &edit;
  return 1;
}

void CDrawCtrlEdit::InitRun(const ObjContext* ctx) {
  CDrawObj::InitRun(ctx);
  // Pairs each event with the edit window's slot for it; an event without an action leaves its
  // slot as it was. The slots hold bare pointers, so the actions must outlive their use by the
  // window.
  struct Bind {
    int kind;
    CAction** slot;
  } binds[] = {{kEventChanged, &edit.changeAction},
               {kEventFocusLost, &edit.killFocusAction},
               {kEventFocusGained, &edit.setFocusAction}};
  for (const Bind& b : binds) {
    if (CAction* a = FindAction(b.kind)) {
      *b.slot = a;
      a->trigger = static_cast<uint32_t>(b.kind);
    }
  }
}

void CDrawCtrlEdit::SetText(const char* t) {
  text = t != nullptr ? t : "";
  if (HWND h = WindowHandle()) plat::SetWindowTextA(h, text.c_str());
}

void CDrawCtrlEdit::GetText(std::string* out) {
  // Typed text replaces the stored text, so the object still has it once the window is gone.
  if (HWND h = WindowHandle()) text = plat::GetWindowTextString(h);
  *out = text;
}

void CDrawCtrlEdit::RecalcLayout() {
  edit.SetFont(ZoomedFont(font, WindowView().zoom));
  // The unzoomed font height is used because the position is in picture units too. A height of 14
  // gives a minimum of 20: a box 10 high grows to 20, one 25 high is kept.
  const double min = static_cast<double>(AbsSat(font.lfHeight)) + 6;
  CFrect r = position;
  r.Normalize();
  bool changed = false;
  if (r.Width() < min) {
    r.right = r.left + min;
    changed = true;
  }
  if (r.Height() < min) {
    r.bottom = r.top + min;
    changed = true;
  }
  if (changed) position = r;
}

int CDrawCtrlEdit::GetPropList(PropList* list) {
  CDrawObj::GetPropList(list);
  PropItem* it = list->items + list->count;
  MakePropItem(kPropText, kKindText, &it[0]);
  it[0].value = reinterpret_cast<intptr_t>(text.c_str());
  MakePropItem(kPropFont, kKindFont, &it[1]);
  it[1].value = reinterpret_cast<intptr_t>(&font);
  MakePropItem(kPropPassword, kKindBool, &it[2]);
  // Style bits are shown as 0 or 1; SetProp takes any nonzero 32-bit value as set.
  it[2].value = (editStyle & kEditPassword) != 0 ? 1 : 0;
  MakePropItem(kPropReadOnly, kKindBool, &it[3]);
  it[3].value = (editStyle & kEditReadOnly) != 0 ? 1 : 0;
  MakePropItem(kPropMultiLine, kKindBool, &it[4]);
  it[4].value = (editStyle & kEditMultiLine) != 0 ? 1 : 0;
  list->count += 5;
  AddPlaceRows(list);
  return list->count;
}

int CDrawCtrlEdit::SetProp(int id, intptr_t value) {
  if (CDrawCtrl::SetProp(id, value)) return 1;
  uint32_t bit = 0;
  switch (id) {
    case kPropText:
      if (value == 0) return 0;
      SetText(reinterpret_cast<const char*>(value));
      return 1;
    case kPropFont: {
      if (value == 0) return 0;
      font = PositiveFont(FontFromPointer(reinterpret_cast<const LOGFONTA*>(value)));
      const double z = static_cast<double>(AbsSat(plat::RoundInt(font.lfHeight * WindowView().zoom)));
      CFrect r = position;
      r.Normalize();
      const bool single = (editStyle & kEditMultiLine) == 0;
      if (r.Height() < z + 6 || (single && r.Height() > z + 6)) {
        r.bottom = r.top + z + 6;
        position = r;
        RecalcLayout();
      }
      edit.SetFont(ZoomedFont(font, WindowView().zoom));
      if (HWND h = WindowHandle()) plat::InvalidateRect(h, nullptr, TRUE);
      return 1;
    }
    case kPropReadOnly: bit = kEditReadOnly; break;
    case kPropMultiLine: bit = kEditMultiLine; break;
    case kPropPassword: bit = kEditPassword; break;
    default: return 0;
  }
  editStyle = static_cast<int32_t>(value) != 0 ? (editStyle | bit) : (editStyle & ~bit);
  // Windows does not let an existing edit control change between single and multi-line, so the
  // window is made anew for all three bits.
  Recreate();
  return 1;
}

void CDrawCtrlEdit::Recreate() {
  HWND old = WindowHandle();
  if (old == 0) return;
  // Has to be read before the old window is destroyed, as the object does not store it.
  const bool enabled = plat::IsWindowEnabled(old) != FALSE;
  edit.DestroyWindow();
  // Cleared before the new Create, so a failure leaves an object without a window rather than a
  // pointer to a dead one.
  window = nullptr;
  DWORD style = WindowStyle(kEditRecreateStyle | (enabled ? 0 : plat::WS_DISABLED));
  if (!edit.Create("EDIT", "", style, DeviceRect(WindowView()), context.view, kChildId)) return;
  edit.SetFont(ZoomedFont(font, WindowView().zoom));
  plat::SetWindowTextA(edit.Handle(), text.c_str());
  window = &edit;
}

int CDrawCtrlEdit::GetActionList(ActList* list) {
  int n = FillActionList(*this, list, {kEventChanged, kEventFocusLost, kEventFocusGained, 0});
  // As with check boxes, edit events take a script but no expression, here on each row.
  for (int i = 0; i < n; ++i) list->items[i].flags &= ~kActCanExpression;
  return n;
}

void CDrawCtrlEdit::PlaceWindow(void** batch) {
  CDrawCtrl::PlaceWindow(batch);
  edit.SetFont(ZoomedFont(font, WindowView().zoom));
}

void CDrawCtrlEdit::ReleaseWindow() {
  edit.DestroyWindow();
  window = nullptr;
}
