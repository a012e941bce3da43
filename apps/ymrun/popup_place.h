// Where a pop-up picture opens and how big it is, from the request
// {x, y, cx, cy}, the picture's extent, the window metrics, the view's
// client size and the desktop. Screen coordinates.
//
// Size: a negative cx or cy counts as 0. When either is 0 the picture
// decides: 400 x 300 for a picture whose extent is 0 x 0, else the extent
// plus the frame, border, caption and scroll bars. Sizes are cut to the
// desktop. Position: x and y as asked (negative values as 0); both 0
// centres the window over the view's client size measured from the screen
// origin (never left of or above it).
#pragma once

#include <cstdint>

#include "platform/core/win_types.h"

namespace ymrun {

struct PopupRequest {
  int32_t x = 0, y = 0, cx = 0, cy = 0;
};

// System metrics that frame a picture.
struct PopupMetrics {
  int frameX = 0, frameY = 0;    // SM_CXFRAME, SM_CYFRAME
  int borderX = 0, borderY = 0;  // SM_CXBORDER, SM_CYBORDER
  int vscrollX = 0;              // SM_CXVSCROLL
  int hscrollY = 0;              // SM_CYHSCROLL
  int captionY = 0;              // SM_CYCAPTION
};

inline constexpr int32_t kDefaultPopupCx = 400;
inline constexpr int32_t kDefaultPopupCy = 300;

// The window rectangle. picCx and picCy are only read when cx or cy is 0.
RECT PlacePopup(const PopupRequest& req, int32_t picCx, int32_t picCy, const PopupMetrics& m, int32_t viewCx,
                int32_t viewCy, const RECT& desktop);

}  // namespace ymrun
