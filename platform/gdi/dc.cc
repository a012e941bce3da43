#include "platform/gdi/dc.h"

#include <cstdio>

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
  }
  return "?";
}

std::string DrawCall::Describe() const {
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
    case DcOp::kSetBkColor: add_color(color); return s;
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

DrawCall Dc::Begin(DcOp op) const {
  DrawCall c;
  c.op = op;
  c.pen = pen_;
  c.brush = brush_;
  c.rop2 = rop2_;
  c.polyFillMode = polyFillMode_;
  c.bkColor = bkColor_;
  c.bkMode = bkMode_;
  return c;
}

Pen Dc::SelectPen(const Pen& pen) {
  if (!pen.IsValid()) return pen;
  Pen old = pen_;
  pen_ = pen;
  Emit(Begin(DcOp::kSelectPen));
  return old;
}

Brush Dc::SelectBrush(const Brush& brush) {
  if (!brush.IsValid()) return brush;
  Brush old = brush_;
  brush_ = brush;
  Emit(Begin(DcOp::kSelectBrush));
  return old;
}

int Dc::SetROP2(int mode) {
  if (mode != R2_COPYPEN && mode != R2_XORPEN && mode != R2_NOT) return 0;
  int old = rop2_;
  rop2_ = mode;
  DrawCall c = Begin(DcOp::kSetROP2);
  c.value = mode;
  Emit(c);
  return old;
}

int Dc::SetPolyFillMode(int mode) {
  if (mode != ALTERNATE && mode != WINDING) return 0;
  int old = polyFillMode_;
  polyFillMode_ = mode;
  DrawCall c = Begin(DcOp::kSetPolyFillMode);
  c.value = mode;
  Emit(c);
  return old;
}

COLORREF Dc::SetBkColor(COLORREF color) {
  COLORREF old = bkColor_;
  bkColor_ = color & 0x00FFFFFF;
  DrawCall c = Begin(DcOp::kSetBkColor);
  c.color = bkColor_;
  Emit(c);
  return old;
}

int Dc::SetBkMode(int mode) {
  if (mode != TRANSPARENT && mode != OPAQUE) return 0;
  int old = bkMode_;
  bkMode_ = mode;
  DrawCall c = Begin(DcOp::kSetBkMode);
  c.value = mode;
  Emit(c);
  return old;
}

void Dc::MoveTo(int32_t x, int32_t y) {
  pos_ = {x, y};
  DrawCall c = Begin(DcOp::kMoveTo);
  c.points = {pos_};
  Emit(c);
}

void Dc::LineTo(int32_t x, int32_t y) {
  DrawCall c = Begin(DcOp::kLineTo);
  c.points = {pos_, POINT{x, y}};
  pos_ = {x, y};
  Emit(c);
}

void Dc::Polyline(std::span<const POINT> pts) {
  if (pts.size() < 2) return;
  DrawCall c = Begin(DcOp::kPolyline);
  c.points.assign(pts.begin(), pts.end());
  Emit(c);
}

void Dc::Polygon(std::span<const POINT> pts) {
  if (pts.size() < 2) return;
  DrawCall c = Begin(DcOp::kPolygon);
  c.points.assign(pts.begin(), pts.end());
  Emit(c);
}

void Dc::Rectangle(int32_t l, int32_t t, int32_t r, int32_t b) {
  DrawCall c = Begin(DcOp::kRectangle);
  c.rect = {l, t, r, b};
  Emit(c);
}

void Dc::Ellipse(int32_t l, int32_t t, int32_t r, int32_t b) {
  DrawCall c = Begin(DcOp::kEllipse);
  c.rect = {l, t, r, b};
  Emit(c);
}

void Dc::FillSolidRect(const RECT& r, COLORREF color) {
  DrawCall c = Begin(DcOp::kFillSolidRect);
  c.rect = r;
  c.color = color & 0x00FFFFFF;
  Emit(c);
}

void Dc::FillRect(const RECT& r, const Brush& brush) {
  if (!brush.IsValid()) return;
  DrawCall c = Begin(DcOp::kFillRect);
  c.rect = r;
  c.fillBrush = brush;
  Emit(c);
}

void Dc::InvertRect(const RECT& r) {
  DrawCall c = Begin(DcOp::kInvertRect);
  c.rect = r;
  Emit(c);
}

void Dc::SetPixel(int32_t x, int32_t y, COLORREF color) {
  DrawCall c = Begin(DcOp::kSetPixel);
  c.points = {POINT{x, y}};
  c.color = color & 0x00FFFFFF;
  Emit(c);
}

bool Dc::FillPolygonF(const PlusBrush& brush, std::span<const PointF> pts, int fillMode) {
  if (!brush.IsValid() || pts.size() < 3) return false;
  DrawCall c = Begin(DcOp::kFillPolygonF);
  c.plusBrush = brush;
  c.pointsF.assign(pts.begin(), pts.end());
  c.value = fillMode == WINDING ? WINDING : ALTERNATE;
  Emit(c);
  return true;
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
