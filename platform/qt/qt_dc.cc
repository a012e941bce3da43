#include "platform/qt/qt_dc.h"

#include <QBrush>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPen>
#include <QPolygon>
#include <QPolygonF>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/gbk.h"
#include "platform/qt/qt_image.h"

namespace plat {
namespace {

// Glyphs are rasterised at their full size: a height from a picture file is
// held to this many pixels so that one text cannot cost a fortune to draw.
constexpr int kMaxFontPixels = 2048;
// The default size of a font record with height 0 (an em height).
constexpr int kDefaultFontPixels = 12;
// Image corners further out than this are never on a surface; the
// rasteriser's fixed-point arithmetic is not asked to go there.
constexpr float kMaxImageCoord = 1 << 24;

QColor FromRef(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }

QColor Lerp(uint32_t a, uint32_t b, float f) {
  const auto ch = [f](uint32_t x, uint32_t y, int shift) {
    const float u = static_cast<float>((x >> shift) & 0xFF);
    const float v = static_cast<float>((y >> shift) & 0xFF);
    return std::clamp(static_cast<int>(std::lround(u + (v - u) * f)), 0, 255);
  };
  return QColor(ch(a, b, 16), ch(a, b, 8), ch(a, b, 0), ch(a, b, 24));
}

QTransform ToQ(const XFORM& x) { return QTransform(x.eM11, x.eM12, x.eM21, x.eM22, x.eDx, x.eDy); }

QPen ToQPen(const Pen& p) {
  if (!p.IsValid() || p.IsNull()) return QPen(Qt::NoPen);
  QPen q(FromRef(p.Color()));
  if (!p.IsGeometric()) {
    if (p.Width() > 1) {
      // A wide cosmetic pen draws solid with round ends, whatever its style.
      q.setWidth(p.Width());
      q.setCapStyle(Qt::RoundCap);
      q.setJoinStyle(Qt::RoundJoin);
      return q;
    }
    q.setWidth(1);
    q.setCosmetic(true);
    // The last pixel of a thin line is left out.
    q.setCapStyle(Qt::FlatCap);
    switch (p.Style()) {
      case PS_DASH: q.setDashPattern({18, 6}); break;
      case PS_DOT: q.setDashPattern({3, 3}); break;
      case PS_DASHDOT: q.setDashPattern({9, 6, 3, 6}); break;
      case PS_DASHDOTDOT: q.setDashPattern({9, 3, 3, 3, 3, 3}); break;
      default: break;
    }
    return q;
  }
  q.setWidth(std::max(p.Width(), 1));
  switch (p.EndCap()) {
    case PS_ENDCAP_FLAT: q.setCapStyle(Qt::FlatCap); break;
    case PS_ENDCAP_SQUARE: q.setCapStyle(Qt::SquareCap); break;
    default: q.setCapStyle(Qt::RoundCap); break;
  }
  q.setJoinStyle(Qt::RoundJoin);
  switch (p.Style()) {
    case PS_DASH: q.setStyle(Qt::DashLine); break;
    case PS_DOT: q.setStyle(Qt::DotLine); break;
    case PS_DASHDOT: q.setStyle(Qt::DashDotLine); break;
    case PS_DASHDOTDOT: q.setStyle(Qt::DashDotDotLine); break;
    default: break;
  }
  return q;
}

Qt::BrushStyle HatchStyle(uint32_t hatch) {
  switch (hatch) {
    case HS_HORIZONTAL: return Qt::HorPattern;
    case HS_VERTICAL: return Qt::VerPattern;
    case HS_FDIAGONAL: return Qt::FDiagPattern;  // top-left to bottom-right
    case HS_BDIAGONAL: return Qt::BDiagPattern;
    case HS_CROSS: return Qt::CrossPattern;
    default: return Qt::DiagCrossPattern;
  }
}

QBrush ToQBrush(const Brush& b) {
  if (!b.IsValid() || b.IsHollow()) return QBrush(Qt::NoBrush);
  if (b.Style() == BS_HATCHED) return QBrush(FromRef(b.Color()), HatchStyle(b.Hatch()));
  return QBrush(FromRef(b.Color()));
}

QBrush ToQBrush(const PlusBrush& b) {
  if (!b.IsGradient()) return QBrush(QColor::fromRgba(b.Color1()));
  QLinearGradient g(QPointF(b.P1().x, b.P1().y), QPointF(b.P2().x, b.P2().y));
  switch (b.Wrap()) {
    case WrapMode::kTile: g.setSpread(QGradient::RepeatSpread); break;
    case WrapMode::kClamp: g.setSpread(QGradient::PadSpread); break;
    default: g.setSpread(QGradient::ReflectSpread); break;
  }
  if (b.BlendCount() == 0) {
    g.setColorAt(0.0, QColor::fromRgba(b.Color1()));
    g.setColorAt(1.0, QColor::fromRgba(b.Color2()));
  } else {
    for (int i = 0; i < b.BlendCount(); ++i) {
      g.setColorAt(b.BlendPosition(i), Lerp(b.Color1(), b.Color2(), b.BlendFactor(i)));
    }
  }
  return QBrush(g);
}

QPainter::CompositionMode RopMode(int rop2) {
  switch (rop2) {
    case R2_XORPEN: return QPainter::RasterOp_SourceXorDestination;
    case R2_NOT: return QPainter::RasterOp_NotDestination;
    default: return QPainter::CompositionMode_SourceOver;
  }
}

QPolygon ToQPolygon(const std::vector<POINT>& pts) {
  QPolygon q(static_cast<int>(pts.size()));
  for (size_t i = 0; i < pts.size(); ++i) q.setPoint(static_cast<int>(i), pts[i].x, pts[i].y);
  return q;
}

// The outline box of Rectangle and Ellipse: the right and bottom edges are
// outside, as on screen.
QRect OutlineBox(const RECT& r) {
  const int64_t l = std::min(r.left, r.right), rr = std::max(r.left, r.right);
  const int64_t t = std::min(r.top, r.bottom), b = std::max(r.top, r.bottom);
  const auto clampi = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  return QRect(clampi(l), clampi(t), clampi(rr - l - 1), clampi(b - t - 1));
}

QRect FillBox(const RECT& r) {
  const auto clampi = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  return QRect(r.left, r.top, clampi(int64_t{r.right} - r.left), clampi(int64_t{r.bottom} - r.top));
}

QString ToQString(std::string_view gbk) { return QString::fromStdString(GbkToUtf8(gbk)); }

// Shapes drawn again and again. Qt strokes a wide line with round ends into
// an outline of curves and flattens them at every call, which made the
// pipes (dozens of wide lines each) most of a picture's repaint; thin
// outlines (rectangles, ellipses, lines) go through its line stepper call
// by call. The pixels of such an aliased shape depend only on its pen and on
// where its points lie from its first one, so each shape is drawn once by
// Qt itself into a scratch image, kept as rows of pixel runs, and afterwards
// only filled in at each place it is drawn. Flat and square ends take
// another way through Qt, whose pixels also depend on the position, and a
// thin outline is cut where it leaves the image in a way that depends on
// the position too: those are left to Qt.
constexpr int kMaxStampReach = 256;    // extent of a shape kept, either way
constexpr int kMaxStampPenWidth = 16;
constexpr size_t kMaxStampPoints = 128;
// Far out Qt clips a line's outline before filling it, which a shape drawn
// elsewhere would not reproduce.
constexpr int32_t kMaxStampCoord = 16384;
constexpr size_t kMaxStamps = 4096;    // shapes kept per thread before starting over
// A picture may hold thousands of different zigzags, each of up to tens of
// thousands of runs: a shape of more runs than this is left to Qt, and the
// kept shapes start over once all of them together hold more.
constexpr size_t kMaxStampRuns = 4096;
constexpr size_t kMaxKeptRuns = size_t{1} << 20;  // 12 MB per thread

enum class StampKind : int32_t { kWideLine, kThinPolyline };

// Run of covered pixels on one row, relative to the shape's first point.
struct StampRun {
  int32_t dy;
  int32_t x0, x1;  // [x0, x1)
};
// Kind, pen width, cap and join, then the points relative to the first.
using StampKey = std::vector<int32_t>;
struct StampKeyHash {
  size_t operator()(const StampKey& k) const {
    uint64_t h = 1469598103934665603u;
    for (int32_t v : k) h = (h ^ static_cast<uint32_t>(v)) * 1099511628211u;
    return static_cast<size_t>(h ^ (h >> 31));
  }
};
struct Stamp {
  bool usable = false;  // false: the shape did not fit its scratch image; Qt draws it
  std::vector<StampRun> runs;
};

// Qt's own drawing of the shape in white on a clear scratch image with room
// on every side, read back as runs. rel: the points less the first one.
Stamp MakeStamp(StampKind kind, const QPen& pen, const std::vector<QPoint>& rel) {
  Stamp st;
  int minX = 0, minY = 0, maxX = 0, maxY = 0;
  for (const QPoint& p : rel) {
    minX = std::min(minX, p.x());
    minY = std::min(minY, p.y());
    maxX = std::max(maxX, p.x());
    maxY = std::max(maxY, p.y());
  }
  const int margin = pen.width() + 4;
  const int w = maxX - minX + 2 * margin + 1;
  const int h = maxY - minY + 2 * margin + 1;
  const QPoint origin(margin - minX, margin - minY);
  QImage scratch(w, h, QImage::Format_ARGB32_Premultiplied);
  scratch.fill(0);
  {
    QPainter p(&scratch);
    p.setRenderHint(QPainter::Antialiasing, false);
    QPen white = pen;
    white.setColor(Qt::white);
    p.setPen(white);
    QPolygon q(static_cast<int>(rel.size()));
    for (size_t i = 0; i < rel.size(); ++i) q.setPoint(static_cast<int>(i), rel[i] + origin);
    if (kind == StampKind::kWideLine) {
      p.drawLine(q.point(0), q.point(1));
    } else {
      p.drawPolyline(q);
    }
  }
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(scratch.constScanLine(y));
    for (int x = 0; x < w;) {
      if (row[x] == 0) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < w && row[x] != 0) ++x;
      // Anything on the scratch image's border may have been cut off. A
      // shape left to Qt keeps no runs.
      if (y == 0 || y == h - 1 || start == 0 || x == w || st.runs.size() >= kMaxStampRuns) {
        std::vector<StampRun>().swap(st.runs);
        return st;
      }
      st.runs.push_back({y - origin.y(), start - origin.x(), x - origin.x()});
    }
  }
  st.usable = true;
  return st;
}

const Stamp& FindStamp(StampKind kind, const QPen& pen, const std::vector<QPoint>& rel) {
  thread_local std::unordered_map<StampKey, Stamp, StampKeyHash> stamps;
  thread_local StampKey key;
  thread_local size_t keptRuns = 0;
  key.clear();
  key.push_back(static_cast<int32_t>(kind));
  key.push_back(pen.width());
  key.push_back(static_cast<int32_t>(pen.capStyle()));
  key.push_back(static_cast<int32_t>(pen.joinStyle()));
  for (const QPoint& p : rel) {
    key.push_back(p.x());
    key.push_back(p.y());
  }
  auto it = stamps.find(key);
  if (it != stamps.end()) return it->second;
  if (stamps.size() >= kMaxStamps || keptRuns >= kMaxKeptRuns) {
    stamps.clear();
    keptRuns = 0;
  }
  const Stamp& st = stamps.emplace(key, MakeStamp(kind, pen, rel)).first->second;
  keptRuns += st.runs.size();
  return st;
}

// The shape's points relative to the first, when it is small enough to keep
// and near enough to the image; false otherwise.
bool RelativePoints(const std::vector<POINT>& pts, std::vector<QPoint>* rel, int64_t* minX,
                    int64_t* minY, int64_t* maxX, int64_t* maxY) {
  if (pts.size() < 2 || pts.size() > kMaxStampPoints) return false;
  const POINT o = pts[0];
  if (std::abs(int64_t{o.x}) > kMaxStampCoord || std::abs(int64_t{o.y}) > kMaxStampCoord) return false;
  rel->clear();
  *minX = *maxX = o.x;
  *minY = *maxY = o.y;
  for (const POINT& p : pts) {
    const int64_t dx = int64_t{p.x} - o.x, dy = int64_t{p.y} - o.y;
    if (std::abs(dx) > kMaxStampReach || std::abs(dy) > kMaxStampReach) return false;
    rel->emplace_back(static_cast<int>(dx), static_cast<int>(dy));
    *minX = std::min<int64_t>(*minX, p.x);
    *minY = std::min<int64_t>(*minY, p.y);
    *maxX = std::max<int64_t>(*maxX, p.x);
    *maxY = std::max<int64_t>(*maxY, p.y);
  }
  return true;
}

}  // namespace

namespace {

// A memory context's own image, made before the context paints on it.
struct MemoryImage {
  QImage image;
};
class QtMemoryDc : private MemoryImage, public QtDc {
 public:
  QtMemoryDc(QImage img, QPoint origin) : MemoryImage{std::move(img)}, QtDc(&image, origin) {}
};

}  // namespace

QtDc::QtDc(QImage* target, QPoint origin) : target_(target), origin_(origin) {
  if (target == nullptr || target->isNull()) return;  // nothing to paint on
  painter_.begin(target);
  // Beginning to paint has made the image's pixels its own; they stay put
  // while the painter works on them.
  if (!painter_.isActive()) return;
  width_ = target->width();
  height_ = target->height();
  const QImage::Format f = target->format();
  if (f == QImage::Format_RGB32 || f == QImage::Format_ARGB32_Premultiplied) {
    bits_ = target->bits();
    bytesPerLine_ = target->bytesPerLine();
  }
}

QtDc::~QtDc() {
  if (painter_.isActive()) painter_.end();
}

std::unique_ptr<Dc> QtDc::CreateCompatible(const RECT& area) {
  const int64_t w = std::max<int64_t>(0, int64_t{area.right} - area.left);
  const int64_t h = std::max<int64_t>(0, int64_t{area.bottom} - area.top);
  if (w > kMaxMemorySide || h > kMaxMemorySide || w * h > kMaxMemoryPixels) return nullptr;
  QImage image;
  if (w > 0 && h > 0) {
    image = QImage(static_cast<int>(w), static_cast<int>(h), QImage::Format_RGB32);
    if (image.isNull()) return nullptr;
    image.fill(Qt::white);
  }
  auto made = std::make_unique<QtMemoryDc>(std::move(image), QPoint(area.left, area.top));
  InheritInto(made.get(), area);
  return made;
}

QFont QtDc::MakeQFont(const LOGFONTA& lf) {
  QFont q;
  const size_t n = strnlen(lf.lfFaceName, LF_FACESIZE - 1);
  if (n > 0) q.setFamily(ToQString(std::string_view(lf.lfFaceName, n)));
  const int32_t weight = lf.lfWeight <= 0 ? FW_NORMAL : std::min<int32_t>(lf.lfWeight, 1000);
  q.setWeight(static_cast<QFont::Weight>(weight));
  q.setItalic(lf.lfItalic != 0);
  q.setUnderline(lf.lfUnderline != 0);
  q.setStrikeOut(lf.lfStrikeOut != 0);
  const int64_t h = lf.lfHeight;
  if (h == 0) {
    q.setPixelSize(kDefaultFontPixels);
  } else if (h < 0) {
    q.setPixelSize(static_cast<int>(std::min<int64_t>(-h, kMaxFontPixels)));
  } else {
    // A cell height: the em size that makes ascent plus descent that tall.
    const int cell = static_cast<int>(std::min<int64_t>(h, kMaxFontPixels));
    q.setPixelSize(cell);
    const QFontMetricsF fm(q);
    const double s = fm.ascent() + fm.descent();
    if (s > 0) q.setPixelSize(std::max(1, static_cast<int>(std::lround(cell * cell / s))));
  }
  return q;
}

const QFont& QtDc::FontFor(const Font& font) {
  constexpr size_t kMaxFonts = 32;
  const LOGFONTA& lf = font.Log();
  if (lastFont_ < fonts_.size() && std::memcmp(&fonts_[lastFont_].first, &lf, sizeof lf) == 0) {
    return fonts_[lastFont_].second;
  }
  for (size_t i = 0; i < fonts_.size(); ++i) {
    if (std::memcmp(&fonts_[i].first, &lf, sizeof lf) == 0) {
      lastFont_ = i;
      return fonts_[i].second;
    }
  }
  if (fonts_.size() >= kMaxFonts) fonts_.clear();
  fonts_.emplace_back(lf, MakeQFont(lf));
  lastFont_ = fonts_.size() - 1;
  return fonts_.back().second;
}

const QPen& QtDc::PenFor(const Pen& pen) {
  if (!penValid_ || !(pen == lastPen_)) {
    lastPen_ = pen;
    lastQPen_ = ToQPen(pen);
    penValid_ = true;
  }
  return lastQPen_;
}

SIZE QtDc::MeasureText(const Font& font, std::string_view gbk) {
  const QFontMetrics fm(FontFor(font));
  return SIZE{fm.horizontalAdvance(ToQString(gbk)), fm.height()};
}

void QtDc::Prepare(const DrawCall& c, bool antialias) {
  QTransform t = c.graphicsMode == GM_ADVANCED ? ToQ(c.xform) : QTransform();
  if (!origin_.isNull()) t *= QTransform::fromTranslate(-origin_.x(), -origin_.y());
  if (!transformKnown_ || t != transform_) {
    painter_.setTransform(t);
    transform_ = t;
    transformKnown_ = true;
  }
  painter_.setRenderHint(QPainter::Antialiasing, antialias);
  painter_.setCompositionMode(RopMode(c.rop2));
}

void QtDc::Emit(const DrawCall& c) {
  if (!painter_.isActive()) return;
  switch (c.op) {
    case DcOp::kSelectPen:
    case DcOp::kSelectBrush:
    case DcOp::kSetROP2:
    case DcOp::kSetPolyFillMode:
    case DcOp::kSetBkColor:
    case DcOp::kSetBkMode:
    case DcOp::kMoveTo:
    case DcOp::kSetGraphicsMode:
    case DcOp::kSetWorldTransform:
    case DcOp::kSelectFont:
    case DcOp::kSetTextColor:
      return;  // the state travels with every drawing call
    case DcOp::kLineTo: LineCall(c); return;
    case DcOp::kPolyline: PolylineCall(c); return;
    case DcOp::kPolygon: {
      Prepare(c, false);
      const QPen& pen = PenFor(c.pen);
      if (c.brush.Style() == BS_HATCHED && c.bkMode == OPAQUE) {
        painter_.setPen(Qt::NoPen);
        painter_.setBrush(QBrush(FromRef(c.bkColor)));
        painter_.drawPolygon(ToQPolygon(c.points),
                             c.polyFillMode == WINDING ? Qt::WindingFill : Qt::OddEvenFill);
      }
      painter_.setPen(pen);
      painter_.setBrush(ToQBrush(c.brush));
      painter_.drawPolygon(ToQPolygon(c.points),
                           c.polyFillMode == WINDING ? Qt::WindingFill : Qt::OddEvenFill);
      return;
    }
    case DcOp::kRectangle:
    case DcOp::kEllipse: {
      Prepare(c, false);
      const bool ellipse = c.op == DcOp::kEllipse;
      const QRect box = OutlineBox(c.rect);
      if (c.brush.Style() == BS_HATCHED && c.bkMode == OPAQUE) {
        painter_.setPen(Qt::NoPen);
        painter_.setBrush(QBrush(FromRef(c.bkColor)));
        ellipse ? painter_.drawEllipse(box) : painter_.drawRect(box);
      }
      painter_.setPen(PenFor(c.pen));
      painter_.setBrush(ToQBrush(c.brush));
      ellipse ? painter_.drawEllipse(box) : painter_.drawRect(box);
      return;
    }
    case DcOp::kFillRect: {
      Prepare(c, false);
      const QRect box = FillBox(c.rect);
      if (c.fillBrush.Style() == BS_HATCHED && c.bkMode == OPAQUE) {
        painter_.fillRect(box, FromRef(c.bkColor));
      }
      painter_.fillRect(box, ToQBrush(c.fillBrush));
      return;
    }
    case DcOp::kFillSolidRect:
      Prepare(c, false);
      painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
      painter_.fillRect(FillBox(c.rect), FromRef(c.color));
      return;
    case DcOp::kInvertRect:
      Prepare(c, false);
      painter_.setCompositionMode(QPainter::RasterOp_NotDestination);
      painter_.fillRect(FillBox(c.rect), Qt::black);
      return;
    case DcOp::kSetPixel:
      Prepare(c, false);
      painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
      painter_.fillRect(QRect(c.points[0].x, c.points[0].y, 1, 1), FromRef(c.color));
      return;
    case DcOp::kFillPolygonF: {
      Prepare(c, true);
      QPolygonF q;
      q.reserve(static_cast<int>(c.pointsF.size()));
      for (const PointF& p : c.pointsF) q << QPointF(p.x, p.y);
      painter_.setPen(Qt::NoPen);
      painter_.setBrush(ToQBrush(c.plusBrush));
      painter_.drawPolygon(q, c.value == WINDING ? Qt::WindingFill : Qt::OddEvenFill);
      return;
    }
    case DcOp::kFillRectF:
      Prepare(c, true);
      painter_.fillRect(QRectF(c.rectF.x, c.rectF.y, c.rectF.width, c.rectF.height),
                        ToQBrush(c.plusBrush));
      return;
    case DcOp::kFillEllipseF:
      Prepare(c, true);
      painter_.setPen(Qt::NoPen);
      painter_.setBrush(ToQBrush(c.plusBrush));
      painter_.drawEllipse(QRectF(c.rectF.x, c.rectF.y, c.rectF.width, c.rectF.height));
      return;
    case DcOp::kDrawImage: DrawImageCall(c); return;
    case DcOp::kTextOut: TextOutCall(c); return;
    case DcOp::kDrawText: DrawTextCall(c); return;
    case DcOp::kBitBlt: BitBltCall(c); return;
  }
}

bool QtDc::CanStamp(const DrawCall& c, const QPen& pen) const {
  return bits_ != nullptr && c.rop2 == R2_COPYPEN &&
         (c.graphicsMode != GM_ADVANCED || IsIdentity(c.xform)) && pen.style() == Qt::SolidLine &&
         pen.brush().style() == Qt::SolidPattern && pen.color().alpha() == 255;
}

bool QtDc::DrawStamped(const DrawCall& c, const QPen& pen, bool wide) {
  int64_t minX, minY, maxX, maxY;
  if (!RelativePoints(c.points, &relPoints_, &minX, &minY, &maxX, &maxY)) return false;
  // Pixels of the image from here on.
  const int64_t ox = origin_.x(), oy = origin_.y();
  minX -= ox;
  maxX -= ox;
  minY -= oy;
  maxY -= oy;
  if (!wide) {
    // Thin outlines only well inside the image, where Qt cuts nothing.
    if (minX < 2 || minY < 2 || maxX >= width_ - 2 || maxY >= height_ - 2) return false;
  }
  const Stamp& st =
      FindStamp(wide ? StampKind::kWideLine : StampKind::kThinPolyline, pen, relPoints_);
  if (!st.usable) return false;
  const int64_t ax = int64_t{c.points[0].x} - ox, ay = int64_t{c.points[0].y} - oy;
  const uint32_t px = pen.color().rgba();
  for (const StampRun& r : st.runs) {
    const int64_t y = ay + r.dy;
    if (y < 0 || y >= height_) continue;
    const int64_t x0 = std::max<int64_t>(0, ax + r.x0);
    const int64_t x1 = std::min<int64_t>(width_, ax + r.x1);
    if (x0 >= x1) continue;
    auto* row = reinterpret_cast<uint32_t*>(bits_ + y * bytesPerLine_);
    std::fill(row + x0, row + x1, px);
  }
  return true;
}

void QtDc::LineCall(const DrawCall& c) {
  const QPen& pen = PenFor(c.pen);
  const bool wideRound = pen.capStyle() == Qt::RoundCap && !pen.isCosmetic() && pen.width() >= 2 &&
                         pen.width() <= kMaxStampPenWidth && pen.widthF() == pen.width();
  if (wideRound && CanStamp(c, pen) && DrawStamped(c, pen, true)) return;
  Prepare(c, false);
  painter_.setPen(pen);
  painter_.drawLine(c.points[0].x, c.points[0].y, c.points[1].x, c.points[1].y);
}

void QtDc::PolylineCall(const DrawCall& c) {
  const QPen& pen = PenFor(c.pen);
  const bool thin = pen.isCosmetic() && pen.width() <= 1;
  if (thin && CanStamp(c, pen) && DrawStamped(c, pen, false)) return;
  Prepare(c, false);
  painter_.setPen(pen);
  painter_.drawPolyline(ToQPolygon(c.points));
}

void QtDc::DrawImageCall(const DrawCall& c) {
  const auto* px = dynamic_cast<const QtImagePixels*>(c.image.Pixels());
  if (px == nullptr || px->image.isNull() || c.pointsF.size() != 3) return;
  for (const PointF& p : c.pointsF) {
    if (std::fabs(p.x) > kMaxImageCoord || std::fabs(p.y) > kMaxImageCoord) return;
  }
  const double w = px->image.width();
  const double h = px->image.height();
  const PointF& p0 = c.pointsF[0];
  const PointF& p1 = c.pointsF[1];
  const PointF& p3 = c.pointsF[2];
  // Image pixels onto the parallelogram: x along p0 -> p1, y along p0 -> p3.
  const QTransform m((p1.x - p0.x) / w, (p1.y - p0.y) / w, (p3.x - p0.x) / h, (p3.y - p0.y) / h,
                     p0.x, p0.y);
  if (!m.isInvertible()) return;
  Prepare(c, true);
  painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter_.setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter_.setTransform(m * painter_.transform());
  ForgetTransform();
  painter_.drawImage(QPointF(0, 0), px->image);
  painter_.setRenderHint(QPainter::SmoothPixmapTransform, false);
}

void QtDc::BitBltCall(const DrawCall& c) {
  const auto* src = dynamic_cast<const QtDc*>(c.source);
  if (src == nullptr || src->target_ == nullptr || src->target_->isNull() || c.points.empty()) {
    return;
  }
  // Both corners in pixels of their images; the world transform does not
  // apply. Only the part inside both images is copied.
  const QImage& from = *src->target_;
  int64_t sx = int64_t{c.points[0].x} - src->origin_.x();
  int64_t sy = int64_t{c.points[0].y} - src->origin_.y();
  int64_t dx = int64_t{c.rect.left} - origin_.x();
  int64_t dy = int64_t{c.rect.top} - origin_.y();
  int64_t w = int64_t{c.rect.right} - c.rect.left;
  int64_t h = int64_t{c.rect.bottom} - c.rect.top;
  const auto cut = [](int64_t* a, int64_t* b, int64_t* n) {
    const int64_t shift = std::max<int64_t>({0, -*a, -*b});
    *a += shift;
    *b += shift;
    *n -= shift;
  };
  cut(&sx, &dx, &w);
  cut(&sy, &dy, &h);
  w = std::min({w, int64_t{from.width()} - sx, int64_t{width_} - dx});
  h = std::min({h, int64_t{from.height()} - sy, int64_t{height_} - dy});
  if (w <= 0 || h <= 0) return;
  const QRect part(static_cast<int>(sx), static_cast<int>(sy), static_cast<int>(w),
                   static_cast<int>(h));
  painter_.setTransform(QTransform());
  ForgetTransform();
  painter_.setRenderHint(QPainter::Antialiasing, false);
  painter_.setCompositionMode(QPainter::CompositionMode_Source);
  const QPoint at(static_cast<int>(dx), static_cast<int>(dy));
  // A copy within one image goes through a copy of the part.
  if (src == this) {
    painter_.drawImage(at, from.copy(part));
  } else {
    painter_.drawImage(at, from, part);
  }
}

void QtDc::TextOutCall(const DrawCall& c) {
  Prepare(c, false);
  painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
  const QFont& font = FontFor(c.font);
  const QString s = ToQString(c.text);
  const QFontMetrics fm(font);
  painter_.translate(c.points[0].x, c.points[0].y);
  ForgetTransform();
  // Escapement in tenths of a degree, counter-clockwise on screen.
  if (c.font.Log().lfEscapement % 3600 != 0) painter_.rotate(-c.font.Log().lfEscapement / 10.0);
  if (c.bkMode == OPAQUE) {
    painter_.fillRect(QRect(0, 0, fm.horizontalAdvance(s), fm.height()), FromRef(c.bkColor));
  }
  painter_.setFont(font);
  painter_.setPen(FromRef(c.textColor));
  painter_.drawText(QPoint(0, fm.ascent()), s);
}

void QtDc::DrawTextCall(const DrawCall& c) {
  Prepare(c, false);
  painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
  const uint32_t f = static_cast<uint32_t>(c.value);
  int flags = (f & DT_RIGHT) ? Qt::AlignRight : (f & DT_CENTER) ? Qt::AlignHCenter : Qt::AlignLeft;
  if (f & DT_SINGLELINE) {
    flags |= Qt::TextSingleLine | ((f & DT_VCENTER) ? Qt::AlignVCenter : Qt::AlignTop);
  } else {
    flags |= Qt::AlignTop;
    if (f & DT_WORDBREAK) flags |= Qt::TextWordWrap;
  }
  if (f & DT_EXPANDTABS) flags |= Qt::TextExpandTabs;
  const QRect box = FillBox(c.rect);
  const QString s = ToQString(c.text);
  painter_.setFont(FontFor(c.font));
  // Nothing else here clips, so the text's clip is simply set and dropped
  // again (saving and restoring the whole painter state costs more than the
  // text).
  painter_.setClipRect(box, Qt::ReplaceClip);
  if (c.bkMode == OPAQUE) {
    painter_.fillRect(painter_.boundingRect(box, flags, s), FromRef(c.bkColor));
  }
  painter_.setPen(FromRef(c.textColor));
  painter_.drawText(box, flags, s);
  painter_.setClipping(false);
}

}  // namespace plat
