// QtDc: the drawing interface painted with a QPainter onto a QImage.
//
// The GDI-style calls are drawn aliased, with the pen and brush rules of
// the platform the drawing code was written for (a 1-pixel line leaves its
// last pixel out; styled pens wider than one pixel draw solid; hatch gaps
// take the background colour in opaque mode); the "F" calls are drawn
// anti-aliased. Invert and XOR are raster operations on the target, which
// must therefore be Format_RGB32 or Format_ARGB32_Premultiplied. The world
// transform applies to every call.
#pragma once

#include <QFont>
#include <QImage>
#include <QPainter>
#include <cstdint>
#include <string_view>

#include "platform/gdi/dc.h"

namespace plat {

class QtDc : public Dc {
 public:
  // Paints on the image until destroyed; the image must outlive it.
  explicit QtDc(QImage* target);
  ~QtDc() override;

  // The QFont of a font record at its (already zoomed) height; exposed for
  // the tests.
  static QFont MakeQFont(const LOGFONTA& lf);

 protected:
  void Emit(const DrawCall& call) override;
  SIZE MeasureText(const Font& font, std::string_view gbk) override;

 private:
  // The painter set up for one call: transform, raster operation, hints.
  void Prepare(const DrawCall& c, bool antialias);
  const QFont& FontFor(const Font& font);
  void DrawTextCall(const DrawCall& c);
  void TextOutCall(const DrawCall& c);
  void DrawImageCall(const DrawCall& c);

  QPainter painter_;
  // The last font made, reused while the drawing code keeps selecting the
  // same record.
  LOGFONTA cachedLog_{};
  bool cacheValid_ = false;
  QFont cachedFont_;
};

}  // namespace plat
