/*
 * Computes a pop-up's window rectangle in one pass: size first, then position, because centring
 * needs the size after it was cut to the desktop. Sums and differences run in 64 bits and pass
 * through Clamp32, which also turns a negative result into 0. No state is kept between calls.
 */
#include "apps/ymrun/popup_place.h"

#include <algorithm>

namespace ymrun {

namespace {

// Sums of untrusted sizes and metrics are taken in 64 bits and brought back
// into the 32-bit range before they are compared with the desktop.
int32_t Clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, 0, INT32_MAX));
}

}  // namespace

RECT PlacePopup(const PopupRequest& req, int32_t picCx, int32_t picCy, const PopupMetrics& m, int32_t viewCx,
                int32_t viewCy, const RECT& desktop) {
  const int32_t cx = std::max(req.cx, 0);
  const int32_t cy = std::max(req.cy, 0);
  int32_t w = cx, h = cy;
  if (cx == 0 || cy == 0) {
    const int64_t pw = std::max(picCx, 0), ph = std::max(picCy, 0);
    if (pw == 0 && ph == 0) {
      w = kDefaultPopupCx;
      h = kDefaultPopupCy;
    } else {
      w = Clamp32(pw + 2 * int64_t{m.frameX} + m.borderX + m.vscrollX);
      h = Clamp32(ph + 2 * int64_t{m.frameY} + m.borderY + m.captionY + m.hscrollY);
    }
  }
  const int32_t deskW = Clamp32(int64_t{desktop.right} - desktop.left);
  const int32_t deskH = Clamp32(int64_t{desktop.bottom} - desktop.top);
  w = std::min(w, deskW);
  h = std::min(h, deskH);

  int32_t x = 0, y = 0;
  if (req.x != 0 || req.y != 0) {
    x = std::max(req.x, 0);
    y = std::max(req.y, 0);
  } else {
    x = Clamp32((int64_t{viewCx} - w) / 2);
    y = Clamp32((int64_t{viewCy} - h) / 2);
  }
  RECT r;
  r.left = x;
  r.top = y;
  // The size was cut to the desktop, not the position, so the far edge may pass it: x 10 with a
  // width of 1280 ends at 1290.
  r.right = Clamp32(int64_t{x} + w);
  r.bottom = Clamp32(int64_t{y} + h);
  return r;
}

}  // namespace ymrun
