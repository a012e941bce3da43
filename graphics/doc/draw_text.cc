/*
 * Draws, hit-tests, edits and stores single-line text, wrapped text in a frame, and a one-line
 * value display. The single-line kind is a segment plus a font height. Its four box corners are
 * computed from these on demand, and handles, hit test and repaint area follow from them, so edits
 * change just the two end points or the font. The framed kinds share one drawing routine and
 * differ in inset and format flags. Fonts are held at picture size, and a zoomed copy is made for
 * each drawing.
 */
#include "graphics/doc/draw_text.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "graphics/doc/view_services.h"
#include "graphics/doc/draw_line.h"
#include "graphics/doc/draw_poly.h"
#include "platform/core/archive.h"
#include "common/gbk.h"
#include "platform/core/region.h"
#include "platform/core/sat_int.h"
#include "platform/core/sys_tables.h"
#include "platform/gdi/dc.h"

namespace {

// A text is turned only from this far from its anchor.
constexpr double kMinTurnDistance = 10.0;
// Multi-line text: word-wrapped, tabs expanded, external leading.
constexpr uint32_t kMtextFormat = plat::DT_WORDBREAK | plat::DT_EXPANDTABS | plat::DT_EXTERNALLEADING;
// Value display: one line, vertically centred.
constexpr uint32_t kTagValFormat =
    plat::DT_SINGLELINE | plat::DT_VCENTER | plat::DT_EXPANDTABS | plat::DT_EXTERNALLEADING;

// |height| without overflow for INT_MIN.
double AbsHeight(const LOGFONTA& lf) { return std::fabs(static_cast<double>(lf.lfHeight)); }

// Reading must follow the order of writing, text before font, since each read starts where the
// last one ended.
void SerializeTextAndFont(plat::Archive& ar, std::string& text, LOGFONTA& font) {
  if (ar.IsStoring()) {
    ar.WriteString(text);
    ar.WriteRaw(font);
  } else {
    text = ar.ReadString();
    ar.ReadRaw(font);
  }
}

// Text colour, zoomed font and transparent background for the frame texts;
// restores all three when it goes.
class TextState {
 public:
  // The old mode is saved only when transparency is asked for. Otherwise oldMode_ stays 0, which
  // is no valid background mode, and the destructor leaves the mode to the caller.
  TextState(plat::Dc* dc, COLORREF color, const LOGFONTA& font, double zoom, bool transparent)
      : dc_(dc) {
    oldColor_ = dc_->SetTextColor(color);
    oldFont_ = dc_->SelectFont(plat::CreateFontIndirect(ZoomedTextFont(font, zoom)));
    if (transparent) oldMode_ = dc_->SetBkMode(plat::TRANSPARENT);
  }
  ~TextState() {
    if (oldMode_ != 0) dc_->SetBkMode(oldMode_);
    dc_->SelectFont(oldFont_);
    dc_->SetTextColor(oldColor_);
  }
  // A copy would put the saved colour, font and mode back a second time, perhaps after others had
  // been selected.
  TextState(const TextState&) = delete;
  TextState& operator=(const TextState&) = delete;

 private:
  plat::Dc* dc_;
  COLORREF oldColor_ = 0;
  plat::Font oldFont_;
  int oldMode_ = 0;
};

}  // namespace

LOGFONTA DefaultTextFont() {
  LOGFONTA lf = plat::DefaultGuiFont();
  // Dropping the sign also changes its meaning for GDI: a height of -12 (character height) becomes
  // 14 (cell height).
  lf.lfHeight = plat::SatInt(AbsHeight(lf) + 2);
  lf.lfWidth = 0;
  return lf;
}

// Works on a copy, so the stored height never picks up the zoom. The sign survives. A height of 14
// at zoom 0.05 gives 0.7, which truncates to 0, and GDI takes 0 as its default height.
LOGFONTA ZoomedTextFont(const LOGFONTA& lf, double zoom) {
  LOGFONTA z = lf;
  z.lfHeight = plat::SatInt(static_cast<double>(lf.lfHeight) * zoom);
  return z;
}

// ---- CDrawText ----

CDrawText::CDrawText() : text(plat::Utf8ToGbk("单行文字")), font(DefaultTextFont()) {
  exactHeight = font.lfHeight;
}

void CDrawText::Serialize(plat::Archive& ar) {
  CDrawObj::Serialize(ar);
  anchor.Serialize(ar);
  direction.Serialize(ar);
  SerializeTextAndFont(ar, text, font);
  // The fractional height is not archived, so after loading it starts again from the stored
  // integer.
  if (ar.IsLoading()) exactHeight = font.lfHeight;
}

// Finds the two lower corners by turning a point back until the text lies along +x, adding the
// height to y, and turning it forward again. With anchor (0,0), direction (0,100) and height 14,
// the direction point goes to (100,0), then (100,14), then (-14,100).
void CDrawText::BoxCorners(CFpoint out[4]) const {
  CFpoint t;
  SegmentSinCos(anchor.x, anchor.y, direction.x, direction.y, &t);
  const double h = AbsHeight(font);
  const auto below = [&](const CFpoint& p, CFpoint* o) {
    CFpoint q;
    RotateAboutBack(&q, anchor.x, anchor.y, p.x, p.y, t);
    q.y += h;
    RotateAbout(o, anchor.x, anchor.y, q.x, q.y, t);
  };
  out[0] = anchor;
  out[1] = direction;
  below(direction, &out[2]);
  below(anchor, &out[3]);
}

// Handles 1 and 2 are the first two corners in swapped order. A number outside 1 to 4 gives the
// picture origin.
void CDrawText::GetHandlePoint(CFpoint* out, int handle) {
  CFpoint box[4];
  BoxCorners(box);
  switch (handle) {
    case 1: *out = box[1]; break;
    case 2: *out = box[0]; break;
    case 3: *out = box[2]; break;
    case 4: *out = box[3]; break;
    default: *out = {0.0, 0.0}; break;
  }
}

// Returns 1 for the turning handle, 0 for the text box and -1 for a miss. The handle is tested
// first because it overlaps the box. `hit` may be null when the caller needs just the code.
int CDrawText::HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) {
  CFpoint v(x, y);
  view.ToView(&v);
  const int32_t px = plat::SatInt(v.x), py = plat::SatInt(v.y);
  RECT box;
  GetHandleRect(view, &box, 1);
  // At zoom 3 the handle's box is inflated by 3 pixels, so the target grows with the picture.
  if (view.zoom > 2.0) InflateRectSat(&box, plat::SatInt(view.zoom));
  if (px >= box.left && px < box.right && py >= box.top && py < box.bottom) {
    if (hit) *hit = this;
    return 1;
  }
  // The body is tested in picture units, unlike the handle above, so the untransformed x and y are
  // used. The corners must run round the outline; in another order the sides would cross and leave
  // parts of the box out.
  CFpoint c[4];
  BoxCorners(c);
  POINT pts[4];
  for (int i = 0; i < 4; ++i) pts[i] = {plat::SatInt(c[i].x), plat::SatInt(c[i].y)};
  if (plat::Region(pts).PtInRegion(plat::SatInt(x), plat::SatInt(y))) {
    if (hit) *hit = this;
    return 0;
  }
  return -1;
}

int CDrawText::MoveHandleTo(const ViewTransform& view, int* handle, double x, double y, HWND wnd) {
  const int h = *handle;
  if (h != 1) return h;
  // Close to the anchor a tiny mouse movement would swing the angle wildly, so nothing turns
  // there.
  if (std::hypot(x - anchor.x, y - anchor.y) < kMinTurnDistance) return h;
  // Invalidated before and after the turn, so that both the old and the new place of the text are
  // repainted.
  InvalidateObject(this, view, wnd);
  CFpoint a, b;
  SegmentSinCos(anchor.x, anchor.y, direction.x, direction.y, &a);
  SegmentSinCos(anchor.x, anchor.y, x, y, &b);
  // Sine and cosine of the angle from the present direction to the mouse. With the anchor at
  // (0,0), direction (100,0) and mouse (0,50), the pair is (1,0) and the direction becomes
  // (0,100): the text keeps its length of 100 whatever the mouse distance.
  const CFpoint turn(a.y * b.x - a.x * b.y, a.y * b.y + b.x * a.x);
  RotateAbout(&direction, anchor.x, anchor.y, direction.x, direction.y, turn);
  InvalidateObject(this, view, wnd);
  return h;
}

HandleCursor CDrawText::GetHandleCursor(int handle) {
  return handle != 0 ? HandleCursor::kHand : HandleCursor::kSizeAll;
}

void CDrawText::GetPosition(CFrect* out) {
  CFpoint c[4];
  BoxCorners(c);
  BoxOfPoints(c, out);
  // Besides filling `out`, this refreshes the stored position. Draw and Stretch call the method
  // for that effect alone and ignore the box they get.
  position = *out;
}

void CDrawText::GetInvalRect(const ViewTransform& view, RECT* out) {
  CFrect box;
  GetPosition(&box);
  box.Normalize();
  view.ToView(&box);
  box.ToRect(out);
  // The margin is added after zooming, so it stays 4 pixels at any zoom.
  InflateRectSat(out, 4);
}

int CDrawText::Draw(plat::Dc* dc, const ViewTransform& view, int state) {
  if (!visible) return 0;
  // Tenths of a degree, negative because y grows downwards; kept in the
  // stored font.
  font.lfEscapement = plat::SatInt(SegmentAngle(anchor, direction) * 180.0 / (-kPi) * 10.0);
  {
    // The escapement has to be set before this, because the constructor copies the font. The block
    // ends before the base draws, so the base finds the old font and colours selected.
    TextState ts(dc, color, font, view.zoom, fillColor == kNoColor);
    COLORREF oldBk = 0;
    int oldMode = 0;
    // With a fill colour TextState left the background mode alone, so mode and colour are saved
    // and put back here.
    if (fillColor != kNoColor) {
      oldBk = dc->SetBkColor(fillColor);
      oldMode = dc->SetBkMode(plat::OPAQUE);
    }
    CFpoint at = anchor;
    view.ToView(&at);
    dc->TextOut(plat::SatInt(at.x), plat::SatInt(at.y), text);
    if (fillColor != kNoColor) {
      dc->SetBkMode(oldMode);
      dc->SetBkColor(oldBk);
    }
  }
  CFrect box;
  GetPosition(&box);
  return CDrawObj::Draw(dc, view, state);
}

// Handle 1, the one that turns the text, is inverted as a solid block; the others are hollow XOR
// outlines. Both ways of drawing undo themselves when repeated on the same pixels.
void CDrawText::DrawTracker(plat::Dc* dc, const ViewTransform& view, int state) {
  if (state != 1 && state != 2) return;
  for (int n = 1; n <= 4; ++n) {
    CFpoint p;
    GetHandlePoint(&p, n);
    view.ToView(&p);
    const RECT box = HandleBoxAt(plat::SatInt(p.x), plat::SatInt(p.y));
    if (n == 1) {
      dc->InvertRect(box);
      continue;
    }
    const plat::Pen oldPen = dc->SelectPen(plat::CreatePen(plat::PS_SOLID, 0, 0x808080));
    const plat::Brush oldBrush = dc->SelectBrush(plat::GetHollowBrush());
    const int oldRop = dc->SetROP2(plat::R2_XORPEN);
    dc->Rectangle(box.left, box.top, box.right, box.bottom);
    dc->SetROP2(oldRop);
    dc->SelectBrush(oldBrush);
    dc->SelectPen(oldPen);
  }
}

void CDrawText::SetText(const char* s) { text = s ? s : ""; }

void CDrawText::GetText(std::string* out) { *out = text; }

void CDrawText::MoveBy(const CFpoint* d) {
  if (d->x == 0.0 && d->y == 0.0) return;
  anchor.x += d->x;
  anchor.y += d->y;
  direction.x += d->x;
  direction.y += d->y;
}

// Each axis gets its own factor. Where `from` shares a coordinate with the origin, the factor is 1
// rather than a division by zero. With origin (0,0), from (100,50) and to (200,50), a text from
// (0,0) to (100,0) becomes 200 long and its height goes from 14 to 28.
int CDrawText::Stretch(const CFpoint* o, const CFpoint* from, const CFpoint* to) {
  const double fx = from->x != o->x ? (to->x - o->x) / (from->x - o->x) : 1.0;
  const double fy = from->y != o->y ? (to->y - o->y) / (from->y - o->y) : 1.0;
  if (fx == 1.0 && fy == 1.0) return 0;
  const double before = std::hypot(direction.x - anchor.x, direction.y - anchor.y);
  for (CFpoint* p : {&anchor, &direction}) {
    p->x = o->x + (p->x - o->x) * fx;
    p->y = o->y + (p->y - o->y) * fy;
  }
  const double after = std::hypot(direction.x - anchor.x, direction.y - anchor.y);
  // A segment without length has no scale to give the height.
  if (before > 0.0 && std::isfinite(after / before)) {
    // Scaling the unrounded height keeps small steps from being lost. Two steps of 1.05 from 14
    // give 14.7 and 15.435, so the font gets 14 and then 15; scaling the integer would stay at 14.
    exactHeight *= after / before;
    font.lfHeight = plat::SatInt(exactHeight);
  }
  CFrect box;
  GetPosition(&box);
  return 0;
}

void CDrawText::Rotate(double cx, double cy, const CFpoint* pair) {
  RotateAbout(&anchor, cx, cy, anchor.x, anchor.y, *pair);
  RotateAbout(&direction, cx, cy, direction.x, direction.y, *pair);
}

// Reflects the two points, not the letters. With cx 100 and axis 0, a text from x 10 to 110 runs
// from 190 to 90, so it is drawn upside down and its box lies above the line.
void CDrawText::Mirror(double cx, double cy, int axis) {
  for (CFpoint* p : {&anchor, &direction}) {
    if (axis != 0) {
      p->y = 2 * cy - p->y;
    } else {
      p->x = 2 * cx - p->x;
    }
  }
}

// Moves the two points only; unlike Stretch it leaves the font height as it is.
void CDrawText::ScaleAbout(const CFpoint* o, double f) {
  for (CFpoint* p : {&anchor, &direction}) {
    p->x = o->x + (p->x - o->x) * f;
    p->y = o->y + (p->y - o->y) * f;
  }
}

int CDrawText::GetPropList(PropList* list) {
  static const std::string kTextColor = plat::Utf8ToGbk("字体颜色");
  static const std::string kBackColor = plat::Utf8ToGbk("背景颜色");
  CDrawObj::GetPropList(list);
  // This row and the font row are given addresses inside this object, so they hold good only until
  // the text is replaced or the object goes.
  AddPropRow(list, kPropText, kKindText, reinterpret_cast<intptr_t>(text.c_str()));
  AddLabelledRow(list, kPropColor, kKindColor, static_cast<intptr_t>(color), 0, 0, kTextColor);
  AddPropRow(list, kPropFont, kKindFont, reinterpret_cast<intptr_t>(&font));
  AddLabelledRow(list, kPropFillColor, kKindColor, static_cast<intptr_t>(fillColor), 1, 0, kBackColor);
  CFrect box;
  GetPosition(&box);
  AddTopRows(list, box);
  return list->count;
}

// The base is asked first, then this class's own ids, then fill, then the box. The first to accept
// an id ends the search, so the order decides who owns it.
int CDrawText::SetProp(int id, intptr_t value) {
  if (CDrawObj::SetProp(id, value)) return 1;
  switch (id) {
    case kPropText:
      if (value != 0) text = reinterpret_cast<const char*>(value);
      return 1;
    case kPropFont:
      if (value != 0) {
        std::memcpy(&font, reinterpret_cast<const void*>(value), sizeof(LOGFONTA));
        // Without this the next Stretch would scale from the previous font's height.
        exactHeight = font.lfHeight;
      }
      return 1;
    case kPropLineStyle: lineStyle = static_cast<int32_t>(value); return 1;
    case kPropLineWidth: lineWidth = static_cast<int32_t>(value); return 1;
    case kPropColor: color = static_cast<COLORREF>(value); return 1;
    default: break;
  }
  if (SetFillProp(this, id, value)) return 1;
  CFrect box;
  GetPosition(&box);
  return SetTopProp(this, id, value, box) ? 1 : 0;
}

int CDrawText::GetActionList(ActList* list) {
  return FillActionList(*this, list, {2, 3, 4, 7, 5, 6, 101, 102, 103, 0});
}

void CDrawText::RecalcExtent(const ViewTransform& view, HWND wnd) {
  if (wnd == 0) return;
  SIZE size{};
  if (!CurrentViewServices().TextExtent(wnd, font, text, &size)) return;
  CFpoint t;
  SegmentSinCos(anchor.x, anchor.y, direction.x, direction.y, &t);
  // The unzoomed font is measured, so the width is in picture units. The height as lower limit
  // keeps an empty text from shrinking to a point and losing its angle.
  const double len = std::max(static_cast<double>(size.cx), AbsHeight(font));
  // The new end is laid out along +x and then turned to the old angle, which was taken before
  // `direction` is overwritten. A width of 80 from (10,10) for a text pointing down gives (90,10),
  // then (10,90).
  RotateAbout(&direction, anchor.x, anchor.y, anchor.x + len, anchor.y, t);
  InvalidateObject(this, view, wnd);
}

// ---- CDrawMtext ----

CDrawMtext::CDrawMtext() : text(plat::Utf8ToGbk("多行文本")), font(DefaultTextFont()) {}

void CDrawMtext::Serialize(plat::Archive& ar) {
  CDrawRect::Serialize(ar);
  SerializeTextAndFont(ar, text, font);
}

int CDrawMtext::HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) {
  return HitTestFilledFrame(view, x, y, hit);
}

int CDrawMtext::DrawFramedText(plat::Dc* dc, const ViewTransform& view, int state, int32_t dx,
                               int32_t dy, uint32_t format) {
  if (!visible) return 0;
  CDrawRect::Draw(dc, view, state);
  {
    // The scope ends the frame and the text state before the base step draws. The text background
    // is transparent, so the rectangle's fill shows behind it.
    RectFrame frame(dc, *this, view);
    if (frame.ok) {
      TextState ts(dc, textColor, font, view.zoom, true);
      // The inset counts on both sides: a frame 100 wide with dx 4 leaves the text 4 to 96.
      const RECT r{dx, dy, plat::SatInt(static_cast<double>(frame.W) - dx),
                   plat::SatInt(static_cast<double>(frame.H) - dy)};
      dc->DrawText(text, r, format);
    }
  }
  return DrawBaseStep(dc, view, state);
}

int CDrawMtext::Draw(plat::Dc* dc, const ViewTransform& view, int state) {
  return DrawFramedText(dc, view, state, 4, 4, kMtextFormat);
}

void CDrawMtext::SetText(const char* s) { text = s ? s : ""; }

void CDrawMtext::GetText(std::string* out) { *out = text; }

int CDrawMtext::GetPropList(PropList* list) {
  static const std::string kEditText = plat::Utf8ToGbk("编辑文本");
  static const std::string kTextColor = plat::Utf8ToGbk("字体颜色");
  CDrawObj::GetPropList(list);
  // The text is offered through a button row, not as a value row; SetTextProp still accepts it
  // under kPropText.
  AddLabelledRow(list, kPropPage, kKindPageButton, 0, 0, 0, kEditText);
  AddLabelledRow(list, kPropTextColor, kKindColor, static_cast<intptr_t>(textColor), 0, 0, kTextColor);
  AddPropRow(list, kPropFont, kKindFont, reinterpret_cast<intptr_t>(&font));
  AddBorderFillRows(this, list);
  AddRectSizeRows(this, list);
  return list->count;
}

bool CDrawMtext::SetTextProp(int id, intptr_t value) {
  switch (id) {
    case kPropText:
      if (value != 0) text = reinterpret_cast<const char*>(value);
      return true;
    case kPropFont:
      if (value != 0) std::memcpy(&font, reinterpret_cast<const void*>(value), sizeof(LOGFONTA));
      return true;
    case kPropTextColor: textColor = static_cast<COLORREF>(value); return true;
    default: return false;
  }
}

int CDrawMtext::SetProp(int id, intptr_t value) {
  if (CDrawRect::SetProp(id, value)) return 1;
  return SetTextProp(id, value) ? 1 : 0;
}

// ---- CDrawTagVal ----

CDrawTagVal::CDrawTagVal() { text = "##.##"; }

void CDrawTagVal::Serialize(plat::Archive& ar) {
  CDrawMtext::Serialize(ar);
  if (ar.IsStoring()) {
    ar << align;
  } else {
    ar >> align;
  }
}

uint32_t CDrawTagVal::AlignFlags() const {
  // The stored word is ORed into the format on the original; only the
  // three alignments may take effect here.
  return align == 1 ? plat::DT_CENTER : align == 2 ? plat::DT_RIGHT : plat::DT_LEFT;
}

int CDrawTagVal::Draw(plat::Dc* dc, const ViewTransform& view, int state) {
  // GDI honours DT_VCENTER only together with DT_SINGLELINE, so the two flags must stay together.
  // DT_LEFT is 0 and adds no bit.
  return DrawFramedText(dc, view, state, 3, 2, AlignFlags() | kTagValFormat);
}

int CDrawTagVal::GetPropList(PropList* list) {
  static const std::string kTextColor = plat::Utf8ToGbk("字体颜色");
  CDrawObj::GetPropList(list);
  AddLabelledRow(list, kPropTextColor, kKindColor, static_cast<intptr_t>(textColor), 0, 0, kTextColor);
  AddPropRow(list, kPropFont, kKindFont, reinterpret_cast<intptr_t>(&font));
  AddBorderFillRows(this, list);
  AddPropRow(list, kPropAlign, kKindAlign, static_cast<intptr_t>(align));
  AddRectSizeRows(this, list);
  return list->count;
}

int CDrawTagVal::SetProp(int id, intptr_t value) {
  if (CDrawMtext::SetProp(id, value)) return 1;
  if (id == kPropAlign) {
    // Stored without a range check; AlignFlags narrows the value at drawing time.
    align = static_cast<uint32_t>(value);
    return 1;
  }
  return 0;
}

int CDrawTagVal::GetActionList(ActList* list) {
  return FillActionList(*this, list, {1, 2, 3, 4, 7, 5, 6, 101, 102, 103, 0});
}
