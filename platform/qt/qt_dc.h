// QtDc: the drawing interface painted with a QPainter onto a QImage.
//
// The GDI-style calls are drawn aliased, with the pen and brush rules of
// the platform the drawing code was written for (a 1-pixel line leaves its
// last pixel out; styled pens wider than one pixel draw solid; hatch gaps
// take the background colour in opaque mode); the "F" calls are drawn
// anti-aliased. Invert and XOR are raster operations on the target, which
// must therefore be Format_RGB32 or Format_ARGB32_Premultiplied. The world
// transform applies to every call but BitBlt.
//
// Memory contexts (CreateCompatible) are QtDcs over images of their own
// whose first pixel is the logical corner of their area; BitBlt copies the
// pixels of another QtDc.
#pragma once

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QPoint>
#include <QTransform>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gdi/dc.h"

namespace plat {

class QtDc : public Dc {
 public:
  // Paints on the image until destroyed; the image must outlive it. The
  // image's pixel (0, 0) is the logical point `origin`.
  explicit QtDc(QImage* target, QPoint origin = QPoint(0, 0));
  ~QtDc() override;

  // A context over a new white image of the area's size (nothing to draw
  // on for an empty area); null when a side is over kMaxMemorySide pixels
  // or the image over kMaxMemoryPixels.
  std::unique_ptr<Dc> CreateCompatible(const RECT& area) override;
  static constexpr int64_t kMaxMemorySide = 16384;
  static constexpr int64_t kMaxMemoryPixels = int64_t{64} << 20;

  // The image painted on (null for none) and the logical point of its
  // first pixel.
  const QImage* Target() const { return target_; }
  QPoint Origin() const { return origin_; }

  // The QFont of a font record at its (already zoomed) height; exposed for
  // the tests.
  static QFont MakeQFont(const LOGFONTA& lf);

 protected:
  void Emit(const DrawCall& call) override;
  SIZE MeasureText(const Font& font, std::string_view gbk) override;

 private:
  // The painter set up for one call: transform, raster operation, hints.
  void Prepare(const DrawCall& c, bool antialias);
  // The painter's transform was changed behind Prepare's back.
  void ForgetTransform() { transformKnown_ = false; }
  const QFont& FontFor(const Font& font);
  const QPen& PenFor(const Pen& pen);
  // Shapes filled in from the pixels Qt drew for the same shape before
  // (false: Qt draws this one).
  bool CanStamp(const DrawCall& c, const QPen& pen) const;
  bool DrawStamped(const DrawCall& c, const QPen& pen, bool wide);
  void LineCall(const DrawCall& c);
  void PolylineCall(const DrawCall& c);
  void DrawTextCall(const DrawCall& c);
  void TextOutCall(const DrawCall& c);
  void DrawImageCall(const DrawCall& c);
  void BitBltCall(const DrawCall& c);

  QImage* target_ = nullptr;
  QPoint origin_;
  QPainter painter_;
  // The target's pixels when they can be written directly (32 bits a pixel,
  // opaque colours stored as they are), else null.
  uchar* bits_ = nullptr;
  qsizetype bytesPerLine_ = 0;
  int width_ = 0, height_ = 0;  // of the target while painting on it
  // Setting a transform makes the raster engine rebuild its pen and brush
  // state at the next call, so the one in effect is remembered.
  QTransform transform_;
  bool transformKnown_ = false;
  // Fonts made in this context: drawings switch between a few fonts, and
  // making one asks the font database.
  std::vector<std::pair<LOGFONTA, QFont>> fonts_;
  size_t lastFont_ = 0;
  std::vector<QPoint> relPoints_;  // scratch of DrawStamped
  Pen lastPen_;
  QPen lastQPen_;
  bool penValid_ = false;
};

}  // namespace plat
