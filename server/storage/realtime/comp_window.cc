/*
 * Measures the interior points oldest first and stops at the first one out of tolerance, so a
 * point is dropped only after a full pass without a break.
 */
#include "server/storage/realtime/comp_window.h"

#include <cmath>
#include <cstring>

#include "server/storage/realtime/value_convert.h"

bool CompressWindowStep(CBaseVal* window, int& count, bool percent, float dev) {
  const int n = count;
  if (n <= 2) return false;
  const double y0 = ValueAsDouble(window[0]);
  const double t0 = static_cast<double>(window[0].time);
  const double slope =
      (ValueAsDouble(window[n - 1]) - y0) / (static_cast<double>(window[n - 1].time) - t0);
  int best = 1;
  double best_e = 0.0;
  for (int j = 1; j <= n - 2; ++j) {
    const double y = ValueAsDouble(window[j]);
    const double d = y0 + slope * (static_cast<double>(window[j].time) - t0) - y;
    // At y = 50 and d = 1 this gives 2 percent; at y = 0 a nonzero d gives infinity, while 0/0
    // gives NaN.
    const double e = percent ? std::fabs(d * 100.0 / y) : std::fabs(d);
    if (e > dev) {  // NaN is not greater
      // With n = 3 source and target share window[1], hence memmove.
      std::memmove(&window[0], &window[n - 2], 2 * sizeof(CBaseVal));
      count = 2;
      return true;
    }
    // A NaN deviation never replaces the remembered point and, as the first
    // point, stays remembered.
    if (j == 1 || e < best_e) {
      best = j;
      best_e = e;
    }
  }
  if (n >= kCompWindowMax) {
    // With n = 8 and best = 3, points 4..7 move down to 3..6.
    std::memmove(&window[best], &window[best + 1], static_cast<size_t>(n - best - 1) * sizeof(CBaseVal));
    count = n - 1;
  }
  return false;
}
