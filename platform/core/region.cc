#include "platform/core/region.h"

#include <algorithm>

namespace plat {

Region::Region(std::span<const POINT> corners) {
  if (corners.size() < 3) return;
  pts_.assign(corners.begin(), corners.end());
  box_ = {pts_[0].x, pts_[0].y, pts_[0].x, pts_[0].y};
  for (const POINT& p : pts_) {
    box_.left = std::min(box_.left, p.x);
    box_.top = std::min(box_.top, p.y);
    box_.right = std::max(box_.right, p.x);
    box_.bottom = std::max(box_.bottom, p.y);
  }
  if (IsEmpty()) {
    pts_.clear();
    box_ = {};
  }
}

Region Region::FromRect(const RECT& r) {
  POINT c[4] = {{r.left, r.top}, {r.right, r.top}, {r.right, r.bottom}, {r.left, r.bottom}};
  return Region(c);
}

bool Region::IsEmpty() const {
  return pts_.size() < 3 || box_.left >= box_.right || box_.top >= box_.bottom;
}

RECT Region::GetBox() const { return box_; }

bool Region::PtInRegion(int32_t x, int32_t y) const {
  if (IsEmpty() || x < box_.left || x >= box_.right || y < box_.top || y >= box_.bottom) {
    return false;
  }
  // Everything doubled, so the pixel centre (2x+1, 2y+1) has odd coordinates
  // and never lies on a corner's row; products need more than 64 bits.
  const __int128 cx = 2 * static_cast<__int128>(x) + 1;
  const __int128 cy = 2 * static_cast<__int128>(y) + 1;
  bool inside = false;
  size_t n = pts_.size();
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    __int128 x0 = 2 * static_cast<__int128>(pts_[j].x), y0 = 2 * static_cast<__int128>(pts_[j].y);
    __int128 x1 = 2 * static_cast<__int128>(pts_[i].x), y1 = 2 * static_cast<__int128>(pts_[i].y);
    if ((y0 < cy) == (y1 < cy)) continue;
    // The edge crosses the centre's row at x0 + (cy - y0)(x1 - x0)/(y1 - y0);
    // count it when the centre lies strictly left of that point, so a centre
    // on an edge belongs to the side to its right (left edges in, right out).
    __int128 lhs = (cx - x0) * (y1 - y0);
    __int128 rhs = (cy - y0) * (x1 - x0);
    bool left = (y1 > y0) ? lhs < rhs : lhs > rhs;
    if (left) inside = !inside;
  }
  return inside;
}

}  // namespace plat
