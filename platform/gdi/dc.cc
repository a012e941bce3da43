/*
 * Turns drawing calls into DrawCall records that pair the arguments with a snapshot of the
 * context's state. A state setter checks its value, stores it and only then calls Begin, so its
 * record shows the new state; a drawing method calls Begin, fills in its own arguments and leaves
 * the state alone, except that the position moves with MoveTo and LineTo. Records leave through
 * Send, which shows them to the observer and then to the backend's Emit. Refused arguments return
 * early, before a record exists, so neither of the two sees them. Describe turns a record back
 * into text, which RecordDc joins into its log.
 */
#include "platform/gdi/dc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace plat {

const char* DcOpName(DcOp op) {
  switch (op) {
    case DcOp::kSelectPen: return "SelectPen";
    case DcOp::kSelectBrush: return "SelectBrush";
    case DcOp::kSetROP2: return "SetROP2";
    case DcOp::kSetPolyFillMode: return "SetPolyFillMode";
    case DcOp::kSetBkColor: return "SetBkColor";
    case DcOp::kSetBkMode: return "SetBkMode";
    case DcOp::kMoveTo: return "MoveTo";
    case DcOp::kLineTo: return "LineTo";
    case DcOp::kPolyline: return "Polyline";
    case DcOp::kPolygon: return "Polygon";
    case DcOp::kRectangle: return "Rectangle";
    case DcOp::kEllipse: return "Ellipse";
    case DcOp::kFillSolidRect: return "FillSolidRect";
    case DcOp::kFillRect: return "FillRect";
    case DcOp::kInvertRect: return "InvertRect";
    case DcOp::kSetPixel: return "SetPixel";
    case DcOp::kFillPolygonF: return "FillPolygonF";
    case DcOp::kSetGraphicsMode: return "SetGraphicsMode";
    case DcOp::kSetWorldTransform: return "SetWorldTransform";
    case DcOp::kFillRectF: return "FillRectF";
    case DcOp::kFillEllipseF: return "FillEllipseF";
    case DcOp::kDrawImage: return "DrawImage";
    case DcOp::kSelectFont: return "SelectFont";
    case DcOp::kSetTextColor: return "SetTextColor";
    case DcOp::kTextOut: return "TextOut";
    case DcOp::kDrawText: return "DrawText";
    case DcOp::kBitBlt: return "BitBlt";
  }
  // Reached only for a value outside the enumerators, since each of them has a case; a new DcOp
  // needs its own line above.
  return "?";
}

// Cases that return end the line with their own arguments. Those that break are the operations
// drawn with the pen, plus MoveTo, and they go on to the state suffix: a Rectangle gives
// "Rectangle (0,0,10,5) pen=... brush=...", with the raster operation last if it is not the
// default.
std::string DrawCall::Describe() const {
  // Holds one numeric piece at a time, cut to size by snprintf. Text and object descriptions have
  // no fixed length, so they are appended to the string directly.
  char buf[96];
  std::string s = DcOpName(op);
  auto add_rect = [&] {
    std::snprintf(buf, sizeof buf, " (%d,%d,%d,%d)", rect.left, rect.top, rect.right, rect.bottom);
    s += buf;
  };
  auto add_color = [&](COLORREF c) {
    std::snprintf(buf, sizeof buf, " #%06X", c);
    s += buf;
  };
  switch (op) {
    case DcOp::kSelectPen: s += " " + pen.Describe(); return s;
    case DcOp::kSelectBrush: s += " " + brush.Describe(); return s;
    case DcOp::kSetROP2:
    case DcOp::kSetPolyFillMode:
    case DcOp::kSetBkMode: s += " " + std::to_string(value); return s;
    case DcOp::kSetBkColor:
    case DcOp::kSetTextColor: add_color(color); return s;
    case DcOp::kSetGraphicsMode: s += " " + std::to_string(value); return s;
    case DcOp::kSetWorldTransform:
      std::snprintf(buf, sizeof buf, " [%g %g %g %g %g %g]", xform.eM11, xform.eM12, xform.eM21,
                    xform.eM22, xform.eDx, xform.eDy);
      return s + buf;
    case DcOp::kSelectFont: return s + " " + font.Describe();
    case DcOp::kFillRectF:
    case DcOp::kFillEllipseF:
      std::snprintf(buf, sizeof buf, " (%g,%g %gx%g) ", rectF.x, rectF.y, rectF.width, rectF.height);
      return s + buf + plusBrush.Describe();
    case DcOp::kDrawImage:
      s += " " + image.Describe();
      for (const PointF& p : pointsF) {
        std::snprintf(buf, sizeof buf, " (%g,%g)", p.x, p.y);
        s += buf;
      }
      return s;
    case DcOp::kTextOut:
      std::snprintf(buf, sizeof buf, " (%d,%d) \"", points[0].x, points[0].y);
      return s + buf + text + "\"";
    case DcOp::kDrawText:
      add_rect();
      std::snprintf(buf, sizeof buf, " 0x%X \"", static_cast<unsigned>(value));
      return s + buf + text + "\"";
    case DcOp::kBitBlt:
      add_rect();
      std::snprintf(buf, sizeof buf, " from (%d,%d) rop=0x%08X", points[0].x, points[0].y,
                    static_cast<unsigned>(value));
      return s + buf;
    case DcOp::kRectangle:
    case DcOp::kEllipse: add_rect(); break;
    case DcOp::kFillSolidRect: add_rect(); add_color(color); return s;
    case DcOp::kFillRect: add_rect(); s += " " + fillBrush.Describe(); return s;
    case DcOp::kInvertRect: add_rect(); return s;
    case DcOp::kSetPixel:
      std::snprintf(buf, sizeof buf, " (%d,%d)", points[0].x, points[0].y);
      s += buf;
      add_color(color);
      return s;
    case DcOp::kFillPolygonF:
      s += " " + plusBrush.Describe() + (value == WINDING ? " winding" : " alternate");
      for (const PointF& p : pointsF) {
        std::snprintf(buf, sizeof buf, " (%g,%g)", p.x, p.y);
        s += buf;
      }
      return s;
    // MoveTo, LineTo, Polyline and Polygon arrive here, as their only arguments are integer
    // points.
    default:
      for (const POINT& p : points) {
        std::snprintf(buf, sizeof buf, " (%d,%d)", p.x, p.y);
        s += buf;
      }
      break;
  }
  s += " pen=" + pen.Describe();
  if (op == DcOp::kPolygon || op == DcOp::kRectangle || op == DcOp::kEllipse) {
    s += " brush=" + brush.Describe();
  }
  if (rop2 != R2_COPYPEN) s += " rop=" + std::to_string(rop2);
  return s;
}

// Copies the state as it is at this moment, so setters must store the new value before calling it.
// The current position and the clip box are not part of the record; LineTo therefore passes its
// start as a point.
DrawCall Dc::Begin(DcOp op) const {
  DrawCall c;
  c.op = op;
  c.pen = pen_;
  c.brush = brush_;
  c.rop2 = rop2_;
  c.polyFillMode = polyFillMode_;
  c.bkColor = bkColor_;
  c.bkMode = bkMode_;
  c.font = font_;
  c.textColor = textColor_;
  c.graphicsMode = graphicsMode_;
  c.xform = xform_;
  return c;
}

Pen Dc::SelectPen(const Pen& pen) {
  // The refused pen itself is returned, so a caller that later "restores" it is refused again and
  // the selection stays untouched throughout.
  if (!pen.IsValid()) return pen;
  Pen old = pen_;
  pen_ = pen;
  Send(Begin(DcOp::kSelectPen));
  return old;
}

Brush Dc::SelectBrush(const Brush& brush) {
  if (!brush.IsValid()) return brush;
  Brush old = brush_;
  brush_ = brush;
  Send(Begin(DcOp::kSelectBrush));
  return old;
}

int Dc::SetROP2(int mode) {
  if (mode != R2_COPYPEN && mode != R2_XORPEN && mode != R2_NOT) return 0;
  int old = rop2_;
  rop2_ = mode;
  DrawCall c = Begin(DcOp::kSetROP2);
  c.value = mode;
  Send(c);
  return old;
}

int Dc::SetPolyFillMode(int mode) {
  if (mode != ALTERNATE && mode != WINDING) return 0;
  int old = polyFillMode_;
  polyFillMode_ = mode;
  DrawCall c = Begin(DcOp::kSetPolyFillMode);
  c.value = mode;
  Send(c);
  return old;
}

// Shared by the background and text colour setters, with field pointing at the member to change.
// The top byte is dropped before storing, so 0xFF112233 is kept, recorded and later returned as
// 0x112233.
COLORREF Dc::SetColorState(DcOp op, COLORREF* field, COLORREF color) {
  COLORREF old = *field;
  *field = color & 0x00FFFFFF;
  DrawCall c = Begin(op);
  c.color = *field;
  Send(c);
  return old;
}

COLORREF Dc::SetBkColor(COLORREF color) { return SetColorState(DcOp::kSetBkColor, &bkColor_, color); }

int Dc::SetBkMode(int mode) {
  if (mode != TRANSPARENT && mode != OPAQUE) return 0;
  int old = bkMode_;
  bkMode_ = mode;
  DrawCall c = Begin(DcOp::kSetBkMode);
  c.value = mode;
  Send(c);
  return old;
}

void Dc::MoveTo(int32_t x, int32_t y) {
  pos_ = {x, y};
  DrawCall c = Begin(DcOp::kMoveTo);
  c.points = {pos_};
  Send(c);
}

void Dc::LineTo(int32_t x, int32_t y) {
  // The record takes the old position as its start before pos_ moves on. After MoveTo(1,1),
  // LineTo(5,1) records (1,1),(5,1), and a following LineTo(5,4) records (5,1),(5,4).
  DrawCall c = Begin(DcOp::kLineTo);
  c.points = {pos_, POINT{x, y}};
  pos_ = {x, y};
  Send(c);
}

void Dc::Polyline(std::span<const POINT> pts) {
  if (pts.size() < 2) return;
  DrawCall c = Begin(DcOp::kPolyline);
  c.points.assign(pts.begin(), pts.end());
  Send(c);
}

void Dc::Polygon(std::span<const POINT> pts) {
  if (pts.size() < 2) return;
  DrawCall c = Begin(DcOp::kPolygon);
  c.points.assign(pts.begin(), pts.end());
  Send(c);
}

void Dc::Rectangle(int32_t l, int32_t t, int32_t r, int32_t b) {
  // The corners go out as given, neither ordered nor tested for emptiness, so a backend must cope
  // with right < left. The same holds for Ellipse and the integer rectangle fills.
  DrawCall c = Begin(DcOp::kRectangle);
  c.rect = {l, t, r, b};
  Send(c);
}

void Dc::Ellipse(int32_t l, int32_t t, int32_t r, int32_t b) {
  DrawCall c = Begin(DcOp::kEllipse);
  c.rect = {l, t, r, b};
  Send(c);
}

void Dc::FillSolidRect(const RECT& r, COLORREF color) {
  DrawCall c = Begin(DcOp::kFillSolidRect);
  c.rect = r;
  c.color = color & 0x00FFFFFF;
  Send(c);
}

void Dc::FillRect(const RECT& r, const Brush& brush) {
  if (!brush.IsValid()) return;
  DrawCall c = Begin(DcOp::kFillRect);
  c.rect = r;
  // The brush travels beside the selected one, which stays selected and is still in the record as
  // its state.
  c.fillBrush = brush;
  Send(c);
}

void Dc::InvertRect(const RECT& r) {
  DrawCall c = Begin(DcOp::kInvertRect);
  c.rect = r;
  Send(c);
}

void Dc::SetPixel(int32_t x, int32_t y, COLORREF color) {
  DrawCall c = Begin(DcOp::kSetPixel);
  c.points = {POINT{x, y}};
  c.color = color & 0x00FFFFFF;
  Send(c);
}

bool Dc::FillPolygonF(const PlusBrush& brush, std::span<const PointF> pts, int fillMode) {
  if (!brush.IsValid() || pts.size() < 3) return false;
  DrawCall c = Begin(DcOp::kFillPolygonF);
  c.plusBrush = brush;
  c.pointsF.assign(pts.begin(), pts.end());
  // The rule comes from the argument, not from SetPolyFillMode, and a value other than WINDING
  // becomes ALTERNATE, so backends meet only these two.
  c.value = fillMode == WINDING ? WINDING : ALTERNATE;
  Send(c);
  return true;
}

namespace {

// Rejects NaN and infinity only; zero and negative sizes pass.
bool Finite(const RectF& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
         std::isfinite(r.height);
}

}  // namespace

bool Dc::FillBoxF(DcOp op, const PlusBrush& brush, const RectF& r) {
  if (!brush.IsValid() || !Finite(r)) return false;
  DrawCall c = Begin(op);
  c.plusBrush = brush;
  c.rectF = r;
  Send(c);
  return true;
}

bool Dc::FillRectF(const PlusBrush& brush, const RectF& r) { return FillBoxF(DcOp::kFillRectF, brush, r); }

bool Dc::FillEllipseF(const PlusBrush& brush, const RectF& r) {
  return FillBoxF(DcOp::kFillEllipseF, brush, r);
}

bool Dc::DrawImage(const Image& image, const PointF dest[3]) {
  if (!image.IsDecoded() || image.Width() <= 0 || image.Height() <= 0) return false;
  // Three corners fix the parallelogram; the fourth follows as upper-right + lower-left -
  // upper-left.
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(dest[i].x) || !std::isfinite(dest[i].y)) return false;
  }
  DrawCall c = Begin(DcOp::kDrawImage);
  c.image = image;
  c.pointsF.assign(dest, dest + 3);
  Send(c);
  return true;
}

int Dc::SetGraphicsMode(int mode) {
  if (mode != GM_COMPATIBLE && mode != GM_ADVANCED) return 0;
  // To go back to the compatible mode, first set the identity while still in the advanced mode,
  // because SetWorldTransform is refused outside it.
  if (mode == GM_COMPATIBLE && !IsIdentity(xform_)) return 0;
  int old = graphicsMode_;
  graphicsMode_ = mode;
  DrawCall c = Begin(DcOp::kSetGraphicsMode);
  c.value = mode;
  Send(c);
  return old;
}

bool Dc::SetWorldTransform(const XFORM& x) {
  if (graphicsMode_ != GM_ADVANCED) return false;
  const float v[6] = {x.eM11, x.eM12, x.eM21, x.eM22, x.eDx, x.eDy};
  for (float f : v) {
    if (!std::isfinite(f)) return false;
  }
  // The products are taken in double because small scales would underflow in float: 1e-30 * 1e-30
  // is 0 there but 1e-60 here. A matrix 1 2 2 4 gives 4 - 4 = 0 and is refused, as it flattens the
  // plane to a line.
  const double det = static_cast<double>(x.eM11) * x.eM22 - static_cast<double>(x.eM12) * x.eM21;
  if (det == 0.0 || !std::isfinite(det)) return false;
  xform_ = x;
  Send(Begin(DcOp::kSetWorldTransform));
  return true;
}

bool Dc::GetWorldTransform(XFORM* out) const {
  if (out == nullptr) return false;
  *out = xform_;
  return true;
}

Font Dc::SelectFont(const Font& font) {
  Font old = font_;
  font_ = font;
  Send(Begin(DcOp::kSelectFont));
  return old;
}

COLORREF Dc::SetTextColor(COLORREF color) {
  return SetColorState(DcOp::kSetTextColor, &textColor_, color);
}

void Dc::TextOut(int32_t x, int32_t y, std::string_view gbk) {
  DrawCall c = Begin(DcOp::kTextOut);
  // Describe reads points[0] unchecked for this operation, so the point must be set even for empty
  // text, which is still sent.
  c.points = {POINT{x, y}};
  c.text.assign(gbk);
  Send(c);
}

void Dc::DrawText(std::string_view gbk, const RECT& r, uint32_t format) {
  if (r.right <= r.left || r.bottom <= r.top) return;
  DrawCall c = Begin(DcOp::kDrawText);
  c.rect = r;
  // Bits outside the mask are dropped before the record is made: 0x0425 & 0x0277 leaves 0x0025,
  // which is centred, vertically centred and single-line.
  c.value = static_cast<int>(format & DT_HONOURED);
  c.text.assign(gbk);
  Send(c);
}

SIZE Dc::GetTextExtent(std::string_view gbk) { return MeasureText(font_, gbk); }

void Dc::Send(const DrawCall& call) {
  // Calling an empty std::function throws, hence the test.
  if (observer_) observer_(call);
  Emit(call);
}

int Dc::GetClipBox(RECT* out) const {
  if (out == nullptr) return RGN_ERROR;
  *out = clip_;
  // The box is written out even when it is empty; only the return value tells the two cases apart.
  return clip_.left >= clip_.right || clip_.top >= clip_.bottom ? NULLREGION : SIMPLEREGION;
}

void Dc::SetClipBox(const RECT& box) { clip_ = box; }

std::unique_ptr<Dc> Dc::CreateCompatible(const RECT& area) {
  auto made = std::make_unique<RecordDc>();
  // Only the clip box and the observer carry over. Pen, brush, font, colours, modes and transform
  // start from their defaults, so the caller must select them again.
  InheritInto(made.get(), area);
  return made;
}

void Dc::InheritInto(Dc* made, const RECT& area) const {
  // Null is accepted so that an override may pass on the result of a failed allocation without a
  // test of its own.
  if (made == nullptr) return;
  made->clip_ = area;
  made->observer_ = observer_;
}

BOOL BitBlt(Dc* dst, int32_t x, int32_t y, int32_t cx, int32_t cy, Dc* src, int32_t sx, int32_t sy,
            DWORD rop) {
  if (dst == nullptr || src == nullptr || rop != SRCCOPY || cx < 0 || cy < 0) return FALSE;
  if (cx == 0 || cy == 0) return TRUE;
  DrawCall c = dst->Begin(DcOp::kBitBlt);
  // The sums are made in 64 bits because x + cx may pass the int32 range: 2147483000 + 1000 is
  // capped at 2147483647. No lower cap is needed, as cx and cy are not negative here.
  const int64_t right = static_cast<int64_t>(x) + cx;
  const int64_t bottom = static_cast<int64_t>(y) + cy;
  c.rect = RECT{x, y, static_cast<int32_t>(std::min<int64_t>(right, INT32_MAX)),
                static_cast<int32_t>(std::min<int64_t>(bottom, INT32_MAX))};
  c.points = {POINT{sx, sy}};
  c.value = static_cast<int>(rop);
  // A borrowed pointer. RecordDc stores it with its copy of the call, so code reading the records
  // later must not follow it; Describe prints only the corner and the operation.
  c.source = src;
  dst->Send(c);
  return TRUE;
}

int GetClipBox(Dc* dc, RECT* rect) {
  if (dc == nullptr) return RGN_ERROR;
  return dc->GetClipBox(rect);
}

SIZE Dc::MeasureText(const Font& font, std::string_view gbk) {
  // |INT_MIN| has no int value: the height saturates.
  const int64_t h64 = std::llabs(static_cast<int64_t>(font.Height()));
  const int32_t h = h64 == 0 ? 12 : static_cast<int32_t>(std::min<int64_t>(h64, INT32_MAX));
  // The half height is rounded down before multiplying: height -15 with 3 bytes gives 7 * 3 = 21
  // wide and 15 high. A two-byte GBK character thus counts as two cells.
  const int64_t w = static_cast<int64_t>(h / 2) * static_cast<int64_t>(gbk.size());
  return SIZE{static_cast<int32_t>(std::min<int64_t>(w, INT32_MAX)), h};
}

std::vector<DrawCall> RecordDc::CallsOf(DcOp op) const {
  std::vector<DrawCall> out;
  for (const DrawCall& c : calls_)
    if (c.op == op) out.push_back(c);
  return out;
}

std::string RecordDc::Log() const {
  std::string s;
  for (const DrawCall& c : calls_) s += c.Describe() + "\n";
  return s;
}

}  // namespace plat
