/*
 * Runs PlacePopup over a table of requests, picture extents, views and desktops and compares the
 * four edges of the result. The metrics are fixed, so a window sized by its picture is 26 wider
 * and 49 higher than the picture before any cut. Rows carry their own wording, which is printed
 * when an edge differs.
 */
#include "apps/ymrun/popup_place.h"

#include <gtest/gtest.h>

namespace popup_place_test {
namespace {

using ymrun::PlacePopup;
using ymrun::PopupMetrics;
using ymrun::PopupRequest;

// The window metrics of the headless window layer.
PopupMetrics Metrics() {
  PopupMetrics m;
  m.frameX = m.frameY = 4;
  m.borderX = m.borderY = 1;
  m.vscrollX = 17;
  m.hscrollY = 17;
  m.captionY = 23;
  return m;
}

struct Case {
  const char* what;
  PopupRequest req;
  int picCx, picCy;
  int viewCx, viewCy;
  RECT desktop;
  RECT want;
};

TEST(PlacePopup, Table) {
  const RECT desk{0, 0, 1280, 800};
  // Width only, 50 x 0: the extent is not 0 x 0, so the window is 50 + 26 = 76 by 49, centred at
  // (1280 - 76) / 2 = 602 and (800 - 49) / 2 = 375, the half dropped. Over the 300 x 200 view,
  // (300 - 600) / 2 is negative and becomes 0. The last desktop is 640 x 480 big, so 900 x 900
  // placed at 1, 1 ends at 641, 481.
  const Case cases[] = {
      {"size 0 over an empty picture: 400 x 300 centred", {0, 0, 0, 0}, 0, 0, 1280, 800, desk, {440, 250, 840, 550}},
      {"given size and place", {100, 50, 300, 200}, 0, 0, 1280, 800, desk, {100, 50, 400, 250}},
      {"negative x counts as 0", {-50, 20, 300, 200}, 0, 0, 1280, 800, desk, {0, 20, 300, 220}},
      {"x 0, y given", {0, 30, 300, 200}, 0, 0, 1280, 800, desk, {0, 30, 300, 230}},
      {"x 0, negative y", {0, -30, 300, 200}, 0, 0, 1280, 800, desk, {0, 0, 300, 200}},
      {"x given, negative y", {10, -30, 300, 200}, 0, 0, 1280, 800, desk, {10, 0, 310, 200}},
      // 200 + 2*4 + 1 + 17 = 226; 100 + 2*4 + 1 + 23 + 17 = 149
      {"cx 0: picture size plus metrics", {5, 6, 0, 500}, 200, 100, 1280, 800, desk, {5, 6, 231, 155}},
      {"cy 0 alike", {5, 6, 500, 0}, 200, 100, 1280, 800, desk, {5, 6, 231, 155}},
      {"negative size counts as 0", {5, 6, -10, 70}, 200, 100, 1280, 800, desk, {5, 6, 231, 155}},
      {"negative size over an empty picture", {5, 6, -1, -1}, 0, 0, 1280, 800, desk, {5, 6, 405, 306}},
      {"picture of width only", {0, 0, 0, 0}, 50, 0, 1280, 800, desk, {602, 375, 678, 424}},
      {"size cut to the desktop", {10, 10, 5000, 3000}, 0, 0, 1280, 800, desk, {10, 10, 1290, 810}},
      {"huge picture cut to the desktop", {0, 0, 0, 0}, 2000000000, 2000000000, 1280, 800, desk, {0, 0, 1280, 800}},
      {"centred over a small view, never left of 0", {0, 0, 600, 400}, 0, 0, 300, 200, desk, {0, 0, 600, 400}},
      {"centred over the view's client size", {0, 0, 200, 100}, 0, 0, 1000, 700, desk, {400, 300, 600, 400}},
      {"desktop not at the origin cuts by its size", {1, 1, 900, 900}, 0, 0, 1280, 800, RECT{100, 100, 740, 580},
       {1, 1, 641, 481}},
  };
  for (const Case& c : cases) {
    const RECT r = PlacePopup(c.req, c.picCx, c.picCy, Metrics(), c.viewCx, c.viewCy, c.desktop);
    EXPECT_EQ(r.left, c.want.left) << c.what;
    EXPECT_EQ(r.top, c.want.top) << c.what;
    EXPECT_EQ(r.right, c.want.right) << c.what;
    EXPECT_EQ(r.bottom, c.want.bottom) << c.what;
  }
}

}  // namespace
}  // namespace popup_place_test
