// The device context the picture model draws through. The context keeps
// the drawing state (selected pen and brush, raster operation, fill rule,
// background colour and mode, current position) and hands every call,
// with the state it is drawn in, to its backend as one DrawCall record:
// the painter backend turns the records into pixels, RecordDc keeps them
// so that tests can compare what an object drew.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/core/win_types.h"
#include "platform/gdi/gdi_objects.h"

namespace plat {

enum class DcOp {
  kSelectPen,
  kSelectBrush,
  kSetROP2,
  kSetPolyFillMode,
  kSetBkColor,
  kSetBkMode,
  kMoveTo,
  kLineTo,
  kPolyline,
  kPolygon,
  kRectangle,
  kEllipse,
  kFillSolidRect,
  kFillRect,
  kInvertRect,
  kSetPixel,
  kFillPolygonF,
};

const char* DcOpName(DcOp op);

// One call with its arguments and the state it is drawn in.
struct DrawCall {
  DcOp op = DcOp::kMoveTo;
  // MoveTo: the new position; LineTo: from and to; Polyline and Polygon:
  // the points; SetPixel: the pixel.
  std::vector<POINT> points;
  std::vector<PointF> pointsF;  // FillPolygonF
  RECT rect{};                  // Rectangle, Ellipse and the rectangle fills
  COLORREF color = 0;           // FillSolidRect, SetPixel, SetBkColor
  int value = 0;                // SetROP2, SetPolyFillMode, SetBkMode
  Brush fillBrush;              // FillRect
  PlusBrush plusBrush;          // FillPolygonF
  // The state at the call (after it, for the state-changing calls).
  Pen pen;
  Brush brush;
  int rop2 = R2_COPYPEN;
  int polyFillMode = ALTERNATE;
  COLORREF bkColor = 0xFFFFFF;
  int bkMode = OPAQUE;

  // One line: the operation, its arguments, then pen and brush.
  std::string Describe() const;
};

class Dc {
 public:
  Dc() = default;
  virtual ~Dc() = default;
  Dc(const Dc&) = delete;
  Dc& operator=(const Dc&) = delete;

  // Selecting returns what was selected before, to restore it with. An
  // invalid pen or brush selects nothing and returns an invalid one.
  Pen SelectPen(const Pen& pen);
  Brush SelectBrush(const Brush& brush);
  const Pen& CurrentPen() const { return pen_; }
  const Brush& CurrentBrush() const { return brush_; }
  // R2_COPYPEN, R2_XORPEN or R2_NOT; the previous mode, 0 for another value
  // (the mode is then unchanged).
  int SetROP2(int mode);
  // ALTERNATE or WINDING; the previous rule, 0 for another value.
  int SetPolyFillMode(int mode);
  COLORREF SetBkColor(COLORREF color);
  // TRANSPARENT or OPAQUE; the previous mode, 0 for another value.
  int SetBkMode(int mode);

  void MoveTo(int32_t x, int32_t y);
  void LineTo(int32_t x, int32_t y);
  POINT CurrentPosition() const { return pos_; }
  // Fewer than two points draw nothing.
  void Polyline(std::span<const POINT> pts);
  // Outline with the pen, inside with the brush; fewer than two points draw
  // nothing.
  void Polygon(std::span<const POINT> pts);
  void Rectangle(int32_t l, int32_t t, int32_t r, int32_t b);
  void Ellipse(int32_t l, int32_t t, int32_t r, int32_t b);
  void FillSolidRect(const RECT& r, COLORREF color);
  void FillRect(const RECT& r, const Brush& brush);
  void InvertRect(const RECT& r);
  void SetPixel(int32_t x, int32_t y, COLORREF color);

  // Fills the polygon with an anti-aliased brush (alternate or winding
  // rule); false without drawing for an invalid brush or fewer than three
  // points.
  bool FillPolygonF(const PlusBrush& brush, std::span<const PointF> pts, int fillMode = ALTERNATE);

 protected:
  // The backend's one entry: every call, state included.
  virtual void Emit(const DrawCall& call) = 0;

 private:
  DrawCall Begin(DcOp op) const;

  Pen pen_;
  Brush brush_;
  int rop2_ = R2_COPYPEN;
  int polyFillMode_ = ALTERNATE;
  COLORREF bkColor_ = 0xFFFFFF;
  int bkMode_ = OPAQUE;
  POINT pos_{};
};

// A device context that draws nothing and keeps every call.
class RecordDc : public Dc {
 public:
  const std::vector<DrawCall>& Calls() const { return calls_; }
  // The calls of one operation, in order.
  std::vector<DrawCall> CallsOf(DcOp op) const;
  // One Describe line per call, each followed by a line feed.
  std::string Log() const;
  void Clear() { calls_.clear(); }

 protected:
  void Emit(const DrawCall& call) override { calls_.push_back(call); }

 private:
  std::vector<DrawCall> calls_;
};

}  // namespace plat
