// A polygon region for hit tests: which pixels a polygon with integer
// corners covers under the alternate (even-odd) rule. A pixel (x, y) belongs
// to the region when its centre (x + 0.5, y + 0.5) lies inside, so a
// rectangle's right and bottom edges are outside, as on screen.
#pragma once

#include <span>
#include <vector>

#include "platform/core/win_types.h"

namespace plat {

class Region {
 public:
  Region() = default;
  // Fewer than three corners give an empty region.
  explicit Region(std::span<const POINT> corners);
  static Region FromRect(const RECT& r);

  bool PtInRegion(int32_t x, int32_t y) const;
  // True when no pixel can be inside (fewer than three corners or no area
  // in the bounding box).
  bool IsEmpty() const;
  // Bounding box of the corners, right and bottom exclusive; all zero when
  // empty.
  RECT GetBox() const;

 private:
  std::vector<POINT> pts_;
  RECT box_{};
};

}  // namespace plat
