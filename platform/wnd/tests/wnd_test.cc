// The window table: handles and their lifetime, parents, and the update
// rectangle that invalidations accumulate.
#include "platform/wnd/wnd.h"
#include "platform/wnd/wnd_dc.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

void ExpectRect(const RECT& r, int32_t l, int32_t t, int32_t rt, int32_t b) {
  EXPECT_EQ(r.left, l);
  EXPECT_EQ(r.top, t);
  EXPECT_EQ(r.right, rt);
  EXPECT_EQ(r.bottom, b);
}

TEST(Wnd, HandlesLiveUntilTheirWindowOrAnAncestorIsDestroyed) {
  // Counts are compared with this starting value, since the table is shared by the whole process.
  size_t base = plat::WindowCount();
  HWND top = plat::CreatePlainWindow(0, {0, 0, 640, 480});
  HWND child = plat::CreatePlainWindow(top, {10, 10, 110, 60});
  HWND grandchild = plat::CreatePlainWindow(child, {0, 0, 5, 5});
  HWND other = plat::CreatePlainWindow(0, {0, 0, 1, 1});
  ASSERT_NE(top, 0u);
  ASSERT_NE(child, 0u);
  EXPECT_TRUE(plat::IsWindow(grandchild));
  EXPECT_EQ(plat::GetParent(child), top);
  EXPECT_EQ(plat::GetParent(top), 0u);
  RECT client;
  ASSERT_TRUE(plat::GetClientRect(child, &client));
  // Plain windows have no frame, so the client size is the window's extent: 110 - 10 by 60 - 10,
  // moved to the origin.
  ExpectRect(client, 0, 0, 100, 50);
  EXPECT_EQ(plat::WindowCount(), base + 4);

  EXPECT_TRUE(plat::DestroyWindow(top));
  EXPECT_FALSE(plat::IsWindow(top));
  EXPECT_FALSE(plat::IsWindow(child));
  EXPECT_FALSE(plat::IsWindow(grandchild));
  EXPECT_TRUE(plat::IsWindow(other));
  // The child went with its ancestor, so destroying it again fails instead of hitting another
  // window.
  EXPECT_FALSE(plat::DestroyWindow(child));
  EXPECT_EQ(plat::GetParent(child), 0u);
  EXPECT_FALSE(plat::GetClientRect(child, &client));
  // A dead parent takes no children, and no new window takes an old handle.
  EXPECT_EQ(plat::CreatePlainWindow(top, {0, 0, 1, 1}), 0u);
  // Handles are counted upwards, so an old handle kept somewhere does not suddenly name a new
  // window.
  HWND fresh = plat::CreatePlainWindow(0, {0, 0, 1, 1});
  EXPECT_NE(fresh, top);
  EXPECT_NE(fresh, child);
  EXPECT_NE(fresh, grandchild);
  EXPECT_TRUE(plat::DestroyWindow(fresh));
  EXPECT_TRUE(plat::DestroyWindow(other));
  EXPECT_EQ(plat::WindowCount(), base);
  for (HWND bogus : {0u, 1u, 0xFFFFFFFFu}) EXPECT_FALSE(plat::IsWindow(bogus)) << bogus;
}

TEST(Wnd, InvalidationsAccumulateIntoOneUpdateRectangle) {
  HWND w = plat::CreatePlainWindow(0, {100, 100, 300, 200});  // client 200 x 100
  RECT r{1, 2, 3, 4};
  // With nothing invalid the caller's rectangle is overwritten with an empty one, not left as it
  // was.
  EXPECT_FALSE(plat::GetUpdateRect(w, &r, FALSE));
  ExpectRect(r, 0, 0, 0, 0);

  RECT a{10, 10, 20, 20};
  ASSERT_TRUE(plat::InvalidateRect(w, &a, FALSE));
  EXPECT_TRUE(plat::GetUpdateRect(w, &r, FALSE));
  ExpectRect(r, 10, 10, 20, 20);
  EXPECT_FALSE(plat::UpdateNeedsErase(w));

  // Joined with the first rectangle: x runs from 10 to 60 and y from 5 to 20.
  RECT b{50, 5, 60, 15};
  plat::InvalidateRect(w, &b, FALSE);
  plat::GetUpdateRect(w, &r, FALSE);
  ExpectRect(r, 10, 5, 60, 20);
  EXPECT_FALSE(plat::UpdateNeedsErase(w));

  // Empty and fully clipped rectangles add nothing, not even the erase flag.
  RECT empty{30, 30, 30, 40};
  // Starts at x 250, beyond the client width of 200, so nothing is left after clipping.
  RECT outside{250, 0, 300, 50};
  plat::InvalidateRect(w, &empty, TRUE);
  plat::InvalidateRect(w, &outside, TRUE);
  plat::GetUpdateRect(w, &r, FALSE);
  ExpectRect(r, 10, 5, 60, 20);
  EXPECT_FALSE(plat::UpdateNeedsErase(w));

  // Clipped to {0, 90, 200, 100} before it is joined with {10, 5, 60, 20}, which gives {0, 5, 200,
  // 100}. This one does add area, so its erase request counts.
  RECT c{-5, 90, 500, 500};
  plat::InvalidateRect(w, &c, TRUE);
  plat::GetUpdateRect(w, &r, FALSE);
  ExpectRect(r, 0, 5, 200, 100);
  EXPECT_TRUE(plat::UpdateNeedsErase(w));
  EXPECT_TRUE(plat::GetUpdateRect(w, nullptr, FALSE));

  // A part of the area does not validate it; the whole does.
  RECT part{0, 5, 100, 100};
  plat::ValidateRect(w, &part);
  EXPECT_TRUE(plat::GetUpdateRect(w, nullptr, FALSE));
  RECT whole{0, 0, 200, 100};
  plat::ValidateRect(w, &whole);
  EXPECT_FALSE(plat::GetUpdateRect(w, &r, FALSE));
  EXPECT_FALSE(plat::UpdateNeedsErase(w));

  plat::InvalidateRect(w, nullptr, FALSE);
  plat::GetUpdateRect(w, &r, FALSE);
  ExpectRect(r, 0, 0, 200, 100);
  plat::ValidateRect(w, nullptr);
  EXPECT_FALSE(plat::GetUpdateRect(w, nullptr, FALSE));

  plat::DestroyWindow(w);
  EXPECT_FALSE(plat::InvalidateRect(w, nullptr, TRUE));
  EXPECT_FALSE(plat::GetUpdateRect(w, &r, FALSE));
  EXPECT_FALSE(plat::ValidateRect(w, nullptr));
}

TEST(Wnd, ExtremeRectanglesDoNotOverflow) {
  // The true extent is 2^32 - 1, too large for int32_t, so width and height stop at INT32_MAX.
  HWND w = plat::CreatePlainWindow(0, {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX});
  RECT client;
  plat::GetClientRect(w, &client);
  ExpectRect(client, 0, 0, INT32_MAX, INT32_MAX);
  RECT big{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
  plat::InvalidateRect(w, &big, FALSE);
  RECT r;
  plat::GetUpdateRect(w, &r, FALSE);
  ExpectRect(r, 0, 0, INT32_MAX, INT32_MAX);
  plat::DestroyWindow(w);
}

TEST(Wnd, TableIsSharedSafelyBetweenThreads) {
  size_t base = plat::WindowCount();
  // Sized before the threads start, so each thread fills its own inner vector and the outer one
  // never moves.
  std::vector<std::vector<HWND>> made(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&made, t] {
      HWND root = plat::CreatePlainWindow(0, {0, 0, 100, 100});
      made[t].push_back(root);
      for (int i = 0; i < 500; ++i) {
        HWND h = plat::CreatePlainWindow(root, {0, 0, 10, 10});
        made[t].push_back(h);
        RECT r{1, 1, 2, 2};
        plat::InvalidateRect(h, &r, TRUE);
        // Half of the children go one by one while other threads change the same table. The other
        // half go with the root.
        if (i % 2 == 0) plat::DestroyWindow(h);
      }
      // Called on the thread that made the windows, the only one on which their destroy messages
      // are delivered.
      plat::DestroyWindow(root);
    });
  }
  for (auto& th : threads) th.join();
  std::set<HWND> all;
  for (auto& v : made) all.insert(v.begin(), v.end());
  // One root and 500 children for each of 4 threads. Any handle given out twice, even after its
  // window was destroyed, would make the set smaller.
  EXPECT_EQ(all.size(), 4u * 501u);
  EXPECT_EQ(all.count(0u), 0u);
  EXPECT_EQ(plat::WindowCount(), base);
}

TEST(Wnd, GetDcMeasuresWithFixedMetricsWithoutABackend) {
  HWND w = plat::CreatePlainWindow(0, {0, 0, 10, 10});
  plat::Dc* dc = plat::GetDC(w);
  ASSERT_NE(dc, nullptr);
  // Four characters of 6 units each.
  EXPECT_EQ(dc->GetTextExtent("abcd").cx, 24);
  EXPECT_EQ(plat::ReleaseDC(w, dc), 1);
  EXPECT_EQ(plat::ReleaseDC(w, nullptr), 0);
  plat::DestroyWindow(w);
  // A handle whose window is gone gives no context.
  EXPECT_EQ(plat::GetDC(w), nullptr);
}

}  // namespace
