// The device context the picture model draws through. The context keeps
// the drawing state (selected pen and brush, raster operation, fill rule,
// background colour and mode, current position) and hands every call,
// with the state it is drawn in, to its backend as one DrawCall record:
// the painter backend turns the records into pixels, RecordDc keeps them
// so that tests can compare what an object drew.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/win_types.h"
#include "platform/gdi/gdi_objects.h"
#include "platform/gdi/image.h"

namespace plat {

// Graphics modes: the world transform takes effect only in the advanced
// mode, and the compatible mode can only come back with the identity.
constexpr int GM_COMPATIBLE = 1;
constexpr int GM_ADVANCED = 2;

// DrawText format bits this interface honours; every other bit is ignored
// (formats are ORed from picture fields, so a bit that would write into
// the text or skip the drawing must not take effect).
constexpr uint32_t DT_LEFT = 0x0000;
constexpr uint32_t DT_CENTER = 0x0001;
constexpr uint32_t DT_RIGHT = 0x0002;
constexpr uint32_t DT_VCENTER = 0x0004;
constexpr uint32_t DT_WORDBREAK = 0x0010;
constexpr uint32_t DT_SINGLELINE = 0x0020;
constexpr uint32_t DT_EXPANDTABS = 0x0040;
constexpr uint32_t DT_EXTERNALLEADING = 0x0200;
constexpr uint32_t DT_HONOURED = DT_CENTER | DT_RIGHT | DT_VCENTER | DT_WORDBREAK |
                                 DT_SINGLELINE | DT_EXPANDTABS | DT_EXTERNALLEADING;

constexpr XFORM kIdentityXform{1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
inline bool IsIdentity(const XFORM& x) {
  return x.eM11 == 1.0f && x.eM12 == 0.0f && x.eM21 == 0.0f && x.eM22 == 1.0f && x.eDx == 0.0f &&
         x.eDy == 0.0f;
}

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
  kSetGraphicsMode,
  kSetWorldTransform,
  kFillRectF,
  kFillEllipseF,
  kDrawImage,
  kSelectFont,
  kSetTextColor,
  kTextOut,
  kDrawText,
  kBitBlt,
};

// BitBlt's one raster operation: the source pixels as they are.
constexpr DWORD SRCCOPY = 0x00CC0020;

// What GetClipBox says of the clip area.
constexpr int RGN_ERROR = 0;
constexpr int NULLREGION = 1;
constexpr int SIMPLEREGION = 2;

class Dc;

const char* DcOpName(DcOp op);

// One call with its arguments and the state it is drawn in.
struct DrawCall {
  DcOp op = DcOp::kMoveTo;
  // MoveTo: the new position; LineTo: from and to; Polyline and Polygon:
  // the points; SetPixel: the pixel.
  std::vector<POINT> points;
  // FillPolygonF; DrawImage: the image's upper-left, upper-right and
  // lower-left corners.
  std::vector<PointF> pointsF;
  RECT rect{};       // Rectangle, Ellipse, the rectangle fills, DrawText
  RectF rectF;       // FillRectF, FillEllipseF
  COLORREF color = 0;  // FillSolidRect, SetPixel, SetBkColor, SetTextColor
  // SetROP2, SetPolyFillMode, SetBkMode, SetGraphicsMode; DrawText: the
  // format (honoured bits only).
  int value = 0;
  Brush fillBrush;      // FillRect
  PlusBrush plusBrush;  // FillPolygonF, FillRectF, FillEllipseF
  Image image;          // DrawImage
  std::string text;     // TextOut, DrawText (GBK)
  // BitBlt: rect is the destination rectangle, points[0] the source's
  // corner, value the raster operation; the source context is valid only
  // for the duration of the call (a backend copies its pixels then).
  const Dc* source = nullptr;
  // The state at the call (after it, for the state-changing calls).
  Pen pen;
  Brush brush;
  int rop2 = R2_COPYPEN;
  int polyFillMode = ALTERNATE;
  COLORREF bkColor = 0xFFFFFF;
  int bkMode = OPAQUE;
  Font font;
  COLORREF textColor = 0;
  int graphicsMode = GM_COMPATIBLE;
  XFORM xform = kIdentityXform;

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
  // Anti-aliased fills of a rectangle and of the ellipse inscribed in it;
  // false without drawing for an invalid brush or a non-finite rectangle.
  bool FillRectF(const PlusBrush& brush, const RectF& r);
  bool FillEllipseF(const PlusBrush& brush, const RectF& r);
  // The whole image stretched onto the parallelogram whose upper-left,
  // upper-right and lower-left corners are dest[0..2]; false without
  // drawing for an undecoded image or non-finite corners.
  bool DrawImage(const Image& image, const PointF dest[3]);

  // GM_COMPATIBLE or GM_ADVANCED; the previous mode, 0 when refused (an
  // unknown mode, or compatible while the transform is not the identity).
  int SetGraphicsMode(int mode);
  int GetGraphicsMode() const { return graphicsMode_; }
  // Refused (false) outside the advanced mode and for a transform that is
  // not finite or not invertible. Every drawing call honours it.
  bool SetWorldTransform(const XFORM& x);
  bool GetWorldTransform(XFORM* out) const;

  // Selecting returns the previous font.
  Font SelectFont(const Font& font);
  const Font& CurrentFont() const { return font_; }
  COLORREF SetTextColor(COLORREF color);
  // The text (GBK) with its top-left corner at (x, y), turned by the
  // font's escapement about that point; the background behind it in the
  // background colour when the mode is opaque.
  void TextOut(int32_t x, int32_t y, std::string_view gbk);
  // The text formatted into the rectangle by the honoured format bits,
  // clipped to it; an empty rectangle draws nothing.
  void DrawText(std::string_view gbk, const RECT& r, uint32_t format);
  // Width and height of one line of the text in the selected font.
  SIZE GetTextExtent(std::string_view gbk);

  // The clip box in logical coordinates: what a paint may change. Whoever
  // hands the context out sets it (BeginPaint: the update rectangle; a
  // memory context: its area); a context nobody set one for has an empty
  // box. Drawing outside it is not an error: the recording context keeps
  // every call, a pixel backend clips.
  // SIMPLEREGION, NULLREGION for an empty box, RGN_ERROR for a null out.
  int GetClipBox(RECT* out) const;
  void SetClipBox(const RECT& box);

  // A memory context over `area` (logical coordinates of this context's
  // kind: drawing at area.left, area.top lands on the new context's first
  // pixel), its clip box the area, this context's draw observer carried
  // over. Copy it back with BitBlt. The default makes a RecordDc; a pixel
  // backend returns a context over an image of the area's size and, in its
  // override, calls InheritInto(made, area) so that the clip box and the
  // observer carry over. Null for an area too large to allocate.
  virtual std::unique_ptr<Dc> CreateCompatible(const RECT& area);

  // Sees every call this context hands its backend, before the backend
  // does (the paint observer of the window layer reads the texts a window
  // painted through it). Empty: none.
  using DrawObserver = std::function<void(const DrawCall&)>;
  void SetDrawObserver(DrawObserver observer) { observer_ = std::move(observer); }
  const DrawObserver& GetDrawObserver() const { return observer_; }

 protected:
  // What every memory context takes from the context it was made from.
  void InheritInto(Dc* made, const RECT& area) const;

  // The backend's one entry: every call, state included.
  virtual void Emit(const DrawCall& call) = 0;
  // The text's extent in the font. The default is the fixed metrics of the
  // recording context: |height| / 2 pixels per byte, |height| high (12 for
  // height 0), so that measurements never depend on installed fonts.
  virtual SIZE MeasureText(const Font& font, std::string_view gbk);

 private:
  DrawCall Begin(DcOp op) const;
  COLORREF SetColorState(DcOp op, COLORREF* field, COLORREF color);
  bool FillBoxF(DcOp op, const PlusBrush& brush, const RectF& r);
  // The observer first, then the backend.
  void Send(const DrawCall& call);
  friend BOOL BitBlt(Dc* dst, int32_t x, int32_t y, int32_t cx, int32_t cy, Dc* src, int32_t sx,
                     int32_t sy, DWORD rop);

  Pen pen_;
  Brush brush_;
  int rop2_ = R2_COPYPEN;
  int polyFillMode_ = ALTERNATE;
  COLORREF bkColor_ = 0xFFFFFF;
  int bkMode_ = OPAQUE;
  POINT pos_{};
  Font font_;
  COLORREF textColor_ = 0;
  int graphicsMode_ = GM_COMPATIBLE;
  XFORM xform_ = kIdentityXform;
  RECT clip_{};
  DrawObserver observer_;
};

// Copies cx x cy pixels from src at (sx, sy) to dst at (x, y), both in
// their contexts' logical coordinates (untransformed). SRCCOPY is the one
// operation; FALSE for another, a null context or a negative extent, TRUE
// without a call for an empty one.
BOOL BitBlt(Dc* dst, int32_t x, int32_t y, int32_t cx, int32_t cy, Dc* src, int32_t sx, int32_t sy,
            DWORD rop);
// The context's clip box: SIMPLEREGION, NULLREGION when empty, RGN_ERROR
// for a null context or rectangle.
int GetClipBox(Dc* dc, RECT* rect);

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
