// Pens and brushes of the drawing interface, and the brushes of the
// anti-aliased "plus" calls. They are small values: selecting one into a
// device context copies it, so there is nothing to delete and nothing to
// leak when a drawing step returns early.
//
// Creation follows the rules the drawing code was written against: a pen or
// brush that the platform would refuse comes back invalid (IsValid false),
// and the caller then skips what it wanted to draw. Colours are COLORREF
// words 0x00BBGGRR of which only the low 24 bits are kept; the plus brushes
// take ARGB words 0xAARRGGBB.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/win_types.h"

namespace plat {

// Pen styles (low four bits of a pen style word).
constexpr int PS_SOLID = 0;
constexpr int PS_DASH = 1;
constexpr int PS_DOT = 2;
constexpr int PS_DASHDOT = 3;
constexpr int PS_DASHDOTDOT = 4;
constexpr int PS_NULL = 5;
constexpr int PS_INSIDEFRAME = 6;
constexpr uint32_t PS_STYLE_MASK = 0x0000000F;
// Extended pen flags.
constexpr uint32_t PS_ENDCAP_ROUND = 0x00000000;
constexpr uint32_t PS_ENDCAP_SQUARE = 0x00000100;
constexpr uint32_t PS_ENDCAP_FLAT = 0x00000200;
constexpr uint32_t PS_ENDCAP_MASK = 0x00000F00;
constexpr uint32_t PS_JOIN_MASK = 0x0000F000;
constexpr uint32_t PS_COSMETIC = 0x00000000;
constexpr uint32_t PS_GEOMETRIC = 0x00010000;
constexpr uint32_t PS_TYPE_MASK = 0x000F0000;

// Brush styles and hatch indices.
constexpr uint32_t BS_SOLID = 0;
constexpr uint32_t BS_HOLLOW = 1;
constexpr uint32_t BS_NULL = 1;
constexpr uint32_t BS_HATCHED = 2;
constexpr uint32_t HS_HORIZONTAL = 0;
constexpr uint32_t HS_VERTICAL = 1;
constexpr uint32_t HS_FDIAGONAL = 2;
constexpr uint32_t HS_BDIAGONAL = 3;
constexpr uint32_t HS_CROSS = 4;
constexpr uint32_t HS_DIAGCROSS = 5;

// The brush record of indirect creation. The hatch word is a hatch index
// here, never the address of a bitmap (bitmap styles are refused).
struct LOGBRUSH {
  uint32_t lbStyle = BS_SOLID;
  COLORREF lbColor = 0;
  uint32_t lbHatch = 0;
};
static_assert(sizeof(LOGBRUSH) == 12);

// Raster operations of SetROP2 that the drawing code uses.
constexpr int R2_NOT = 6;
constexpr int R2_XORPEN = 7;
constexpr int R2_COPYPEN = 13;
// Background modes.
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

class Pen {
 public:
  // The default pen of a device context: cosmetic, solid, width 1, black.
  Pen() = default;

  bool IsValid() const { return valid_; }
  bool IsGeometric() const { return geometric_; }
  int Style() const { return style_; }  // PS_SOLID .. PS_INSIDEFRAME
  int Width() const { return width_; }
  COLORREF Color() const { return color_; }
  uint32_t EndCap() const { return endCap_; }  // PS_ENDCAP_*; round for cosmetic pens
  uint32_t BrushStyle() const { return brushStyle_; }  // geometric pens: solid or hollow
  // True when nothing of the pen reaches the surface.
  bool IsNull() const { return style_ == PS_NULL || (geometric_ && brushStyle_ == BS_HOLLOW); }

  bool operator==(const Pen&) const = default;
  // "cos/solid/1/#BBGGRR", "geo/dot/3/#BBGGRR/flat/solid", "invalid".
  std::string Describe() const;

 private:
  friend Pen CreatePen(int, int, COLORREF);
  friend Pen ExtCreatePen(uint32_t, int, const LOGBRUSH&);
  friend Pen GetNullPen();
  bool valid_ = true;
  bool geometric_ = false;
  int style_ = PS_SOLID;
  int width_ = 1;
  COLORREF color_ = 0;
  uint32_t endCap_ = PS_ENDCAP_ROUND;
  uint32_t brushStyle_ = BS_SOLID;
};

// A cosmetic pen of style 0..6; invalid for any other style or a negative
// width.
Pen CreatePen(int style, int width, COLORREF color);
// A geometric pen (PS_GEOMETRIC | style 0..6 | end cap) drawn with a solid
// or hollow brush, or a cosmetic one (width 1, solid brush). Invalid for
// other styles, types, caps or brushes.
Pen ExtCreatePen(uint32_t style, int width, const LOGBRUSH& brush);
// The stock null pen.
Pen GetNullPen();

class Brush {
 public:
  // The default brush of a device context: solid white.
  Brush() = default;

  bool IsValid() const { return valid_; }
  uint32_t Style() const { return style_; }
  COLORREF Color() const { return color_; }
  uint32_t Hatch() const { return hatch_; }
  bool IsHollow() const { return style_ == BS_HOLLOW; }

  bool operator==(const Brush&) const = default;
  // "solid/#BBGGRR", "hollow", "hatch2/#BBGGRR", "invalid".
  std::string Describe() const;

 private:
  friend Brush CreateSolidBrush(COLORREF);
  friend Brush CreateHatchBrush(int, COLORREF);
  friend Brush CreateBrushIndirect(const LOGBRUSH&);
  friend Brush GetHollowBrush();
  bool valid_ = true;
  uint32_t style_ = BS_SOLID;
  COLORREF color_ = 0xFFFFFF;
  uint32_t hatch_ = 0;
};

Brush CreateSolidBrush(COLORREF color);
// Hatch index 0..5; invalid otherwise.
Brush CreateHatchBrush(int hatch, COLORREF color);
// Styles solid, hollow and hatched (index 0..5) only: the other styles need
// a bitmap and are refused.
Brush CreateBrushIndirect(const LOGBRUSH& lb);
// The stock hollow brush.
Brush GetHollowBrush();

// A font as the drawing code makes it from a LOGFONTA record. The record
// comes from picture files: the face name is taken within its first 31
// bytes (a stored record may lack the terminating NUL). The height keeps
// its sign: negative is the em height, positive the cell height (ascent
// plus descent), 0 the default size; all in device pixels.
class Font {
 public:
  // The default GUI font (DefaultGuiFont).
  Font();

  const LOGFONTA& Log() const { return lf_; }
  int32_t Height() const { return lf_.lfHeight; }
  // The face name as GBK, at most 31 bytes.
  const char* Face() const { return lf_.lfFaceName; }

  bool operator==(const Font& o) const;
  // "font/-12/400/face" with i, u, s appended for italic, underline,
  // strike-out and "/esc=N" for a nonzero escapement; the face as GBK.
  std::string Describe() const;

 private:
  friend Font CreateFontIndirect(const LOGFONTA&);
  LOGFONTA lf_;
};

Font CreateFontIndirect(const LOGFONTA& lf);

// ---- the anti-aliased calls ----

struct PointF {
  float x = 0.0f;
  float y = 0.0f;
  bool operator==(const PointF&) const = default;
};

// A rectangle of the anti-aliased calls: corner and extent.
struct RectF {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  bool operator==(const RectF&) const = default;
};

// 0x00BBGGRR to the opaque ARGB word 0xFFRRGGBB.
constexpr uint32_t ColorRefToArgb(COLORREF c) {
  return 0xFF000000u | ((c & 0xFFu) << 16) | (c & 0xFF00u) | ((c >> 16) & 0xFFu);
}

enum class WrapMode { kTile, kTileFlipX, kTileFlipY, kTileFlipXY, kClamp };

class PlusBrush {
 public:
  static constexpr int kMaxBlend = 3;

  PlusBrush() = default;  // invalid
  static PlusBrush Solid(uint32_t argb);
  // Invalid when the two points are equal (no direction) or not finite.
  static PlusBrush LinearGradient(PointF p1, PointF p2, uint32_t argb1, uint32_t argb2,
                                  WrapMode wrap = WrapMode::kTile);
  // Blend of 1 to 3 factors at rising positions from 0 to 1; false (brush
  // unchanged) otherwise or on a solid brush.
  bool SetBlend(const float* factors, const float* positions, int count);

  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool IsGradient() const { return kind_ == Kind::kLinear; }
  uint32_t Color1() const { return c1_; }
  uint32_t Color2() const { return c2_; }
  PointF P1() const { return p1_; }
  PointF P2() const { return p2_; }
  WrapMode Wrap() const { return wrap_; }
  int BlendCount() const { return blendCount_; }
  float BlendFactor(int i) const { return factors_[i]; }
  float BlendPosition(int i) const { return positions_[i]; }

  bool operator==(const PlusBrush&) const = default;
  // "argb/#AARRGGBB", "linear/(x,y)-(x,y)/#c1/#c2/tile[/blend f@p ...]".
  std::string Describe() const;

 private:
  enum class Kind { kInvalid, kSolid, kLinear };
  Kind kind_ = Kind::kInvalid;
  uint32_t c1_ = 0;
  uint32_t c2_ = 0;
  PointF p1_;
  PointF p2_;
  WrapMode wrap_ = WrapMode::kTile;
  int blendCount_ = 0;
  float factors_[kMaxBlend] = {};
  float positions_[kMaxBlend] = {};
};

}  // namespace plat
