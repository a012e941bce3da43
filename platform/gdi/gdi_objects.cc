/*
 * Builds pens, brushes, fonts and gradient brushes as plain values and turns each into a short
 * text. The pen and brush factories check their arguments and answer refused input with an object
 * marked invalid, which Describe prints as "invalid"; fonts have no such state. COLORREF colours
 * are cut to 24 bits on entry, so equality and text do not depend on the high byte. A gradient is
 * made first and takes its optional blend afterwards through SetBlend.
 */
#include "platform/gdi/gdi_objects.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/core/sys_tables.h"

namespace plat {
namespace {

constexpr COLORREF kColorMask = 0x00FFFFFF;

// The PS_ value itself is the index, so the table must keep the order of those constants: 5 gives
// "null".
const char* StyleName(int style) {
  static const char* const kNames[] = {"solid", "dash", "dot", "dashdot", "dashdotdot", "null",
                                       "insideframe"};
  return style >= 0 && style <= PS_INSIDEFRAME ? kNames[style] : "?";
}

// digits is a minimum width padded with zeros: 0xFF with 6 digits gives "#0000FF". Even eight
// digits need only 10 of the 16 bytes.
std::string Hex(uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%0*X", digits, v);
  return buf;
}

}  // namespace

std::string Pen::Describe() const {
  if (!valid_) return "invalid";
  std::string s = geometric_ ? "geo/" : "cos/";
  s += StyleName(style_);
  s += "/" + std::to_string(width_) + "/" + Hex(color_, 6);
  if (geometric_) {
    s += endCap_ == PS_ENDCAP_FLAT ? "/flat" : endCap_ == PS_ENDCAP_SQUARE ? "/square" : "/round";
    s += brushStyle_ == BS_HOLLOW ? "/hollow" : "/solid";
  }
  return s;
}

Pen CreatePen(int style, int width, COLORREF color) {
  Pen p;
  if (style < PS_SOLID || style > PS_INSIDEFRAME || width < 0) {
    p.valid_ = false;
    return p;
  }
  p.style_ = style;
  p.width_ = width;
  p.color_ = color & kColorMask;
  return p;
}

Pen ExtCreatePen(uint32_t style, int width, const LOGBRUSH& brush) {
  Pen p;
  // Invalid until the last check has passed, so each early return refuses the pen.
  p.valid_ = false;
  const uint32_t type = style & PS_TYPE_MASK;
  const uint32_t cap = style & PS_ENDCAP_MASK;
  const uint32_t known = PS_TYPE_MASK | PS_ENDCAP_MASK | PS_JOIN_MASK | PS_STYLE_MASK;
  const int pattern = static_cast<int>(style & PS_STYLE_MASK);
  // The style mask admits 0 to 15, hence the separate test against PS_INSIDEFRAME. Join bits are
  // accepted but not stored.
  if ((style & ~known) != 0 || pattern > PS_INSIDEFRAME || width < 0) return p;
  if (cap != PS_ENDCAP_ROUND && cap != PS_ENDCAP_SQUARE && cap != PS_ENDCAP_FLAT) return p;
  if (type == PS_GEOMETRIC) {
    if (brush.lbStyle != BS_SOLID && brush.lbStyle != BS_HOLLOW) return p;
  } else if (type == PS_COSMETIC) {
    if (width != 1 || brush.lbStyle != BS_SOLID) return p;
  } else {
    return p;
  }
  p.valid_ = true;
  p.geometric_ = type == PS_GEOMETRIC;
  p.style_ = pattern;
  p.width_ = width;
  p.color_ = brush.lbColor & kColorMask;
  // A cosmetic pen drops its cap, so cosmetic pens that differ only there compare equal.
  p.endCap_ = p.geometric_ ? cap : PS_ENDCAP_ROUND;
  p.brushStyle_ = brush.lbStyle;
  return p;
}

Pen GetNullPen() {
  Pen p;
  p.style_ = PS_NULL;
  return p;
}

std::string Brush::Describe() const {
  if (!valid_) return "invalid";
  switch (style_) {
    case BS_SOLID: return "solid/" + Hex(color_, 6);
    case BS_HOLLOW: return "hollow";
    default: return "hatch" + std::to_string(hatch_) + "/" + Hex(color_, 6);
  }
}

Brush CreateSolidBrush(COLORREF color) {
  Brush b;
  b.color_ = color & kColorMask;
  return b;
}

Brush CreateHatchBrush(int hatch, COLORREF color) {
  Brush b;
  if (hatch < 0 || hatch > static_cast<int>(HS_DIAGCROSS)) {
    b.valid_ = false;
    return b;
  }
  b.style_ = BS_HATCHED;
  b.hatch_ = static_cast<uint32_t>(hatch);
  b.color_ = color & kColorMask;
  return b;
}

Brush CreateBrushIndirect(const LOGBRUSH& lb) {
  switch (lb.lbStyle) {
    case BS_SOLID: return CreateSolidBrush(lb.lbColor);
    case BS_HOLLOW: return GetHollowBrush();
    // An index above HS_DIAGCROSS becomes -1, which CreateHatchBrush refuses; the cast then sees
    // only 0 to 5.
    case BS_HATCHED: return CreateHatchBrush(lb.lbHatch > HS_DIAGCROSS ? -1 : static_cast<int>(lb.lbHatch), lb.lbColor);
    default: {
      Brush b;
      b.valid_ = false;
      return b;
    }
  }
}

Brush GetHollowBrush() {
  Brush b;
  b.style_ = BS_HOLLOW;
  // One fixed colour makes hollow brushes compare equal whatever lbColor was.
  b.color_ = 0;
  return b;
}

Font::Font() : lf_(DefaultGuiFont()) {}

bool Font::operator==(const Font& o) const { return std::memcmp(&lf_, &o.lf_, sizeof(lf_)) == 0; }

std::string Font::Describe() const {
  std::string s = "font/" + std::to_string(lf_.lfHeight) + "/" + std::to_string(lf_.lfWeight);
  if (lf_.lfItalic) s += "i";
  if (lf_.lfUnderline) s += "u";
  if (lf_.lfStrikeOut) s += "s";
  if (lf_.lfEscapement != 0) s += "/esc=" + std::to_string(lf_.lfEscapement);
  return s + "/" + lf_.lfFaceName;
}

Font CreateFontIndirect(const LOGFONTA& lf) {
  Font f;
  f.lf_ = lf;
  // A name that fills the array loses its last byte; Describe appends the face as a C string and
  // needs the NUL.
  f.lf_.lfFaceName[LF_FACESIZE - 1] = '\0';
  return f;
}

PlusBrush PlusBrush::Solid(uint32_t argb) {
  PlusBrush b;
  b.kind_ = Kind::kSolid;
  b.c1_ = b.c2_ = argb;
  return b;
}

PlusBrush PlusBrush::LinearGradient(PointF p1, PointF p2, uint32_t argb1, uint32_t argb2,
                                    WrapMode wrap) {
  PlusBrush b;
  // NaN never equals itself, so the isfinite tests are needed beside the equality test.
  if (p1 == p2 || !std::isfinite(p1.x) || !std::isfinite(p1.y) || !std::isfinite(p2.x) ||
      !std::isfinite(p2.y)) {
    return b;
  }
  b.kind_ = Kind::kLinear;
  b.p1_ = p1;
  b.p2_ = p2;
  b.c1_ = argb1;
  b.c2_ = argb2;
  b.wrap_ = wrap;
  return b;
}

bool PlusBrush::SetBlend(const float* factors, const float* positions, int count) {
  if (kind_ != Kind::kLinear || count < 1 || count > kMaxBlend) return false;
  // Everything is checked before anything is stored, so a refusal leaves an earlier blend intact.
  for (int i = 0; i < count; ++i) {
    // Written as a negated range so that a NaN position, which fails both comparisons, is refused
    // too.
    if (!(positions[i] >= 0.0f && positions[i] <= 1.0f) || !std::isfinite(factors[i])) return false;
    // Equal neighbours pass, and the ends need not be 0 and 1.
    if (i > 0 && positions[i] < positions[i - 1]) return false;
  }
  blendCount_ = count;
  for (int i = 0; i < count; ++i) {
    factors_[i] = factors[i];
    positions_[i] = positions[i];
  }
  return true;
}

std::string PlusBrush::Describe() const {
  switch (kind_) {
    case Kind::kInvalid: return "invalid";
    case Kind::kSolid: return "argb/" + Hex(c1_, 8);
    case Kind::kLinear: break;
  }
  char buf[128];
  std::snprintf(buf, sizeof buf, "linear/(%g,%g)-(%g,%g)/", p1_.x, p1_.y, p2_.x, p2_.y);
  std::string s = buf + Hex(c1_, 8) + "/" + Hex(c2_, 8);
  // The order must match WrapMode, whose value is the index.
  static const char* const kWrap[] = {"tile", "flipx", "flipy", "flipxy", "clamp"};
  s += std::string("/") + kWrap[static_cast<int>(wrap_)];
  if (blendCount_ > 0) {
    s += "/blend";
    for (int i = 0; i < blendCount_; ++i) {
      std::snprintf(buf, sizeof buf, " %g@%g", factors_[i], positions_[i]);
      s += buf;
    }
  }
  return s;
}

}  // namespace plat
