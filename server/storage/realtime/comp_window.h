// The compression window's straight-line test, the one kernel of the
// archive decision and of the re-compressor of late samples.
//
// A window holds at most kCompWindowMax points in ascending time: window[0]
// is the anchor (always archived), the last point the newest. The line runs
// from the anchor to the newest point; every interior point is measured
// against it, as an absolute deviation or, in percent mode, as a percentage
// of the point's own value.
#pragma once

#include "common/value_records.h"

inline constexpr int kCompWindowMax = 8;

// One step of the test over window[0..count-1]. Fewer than three points:
// nothing to test, false. When an interior point lies further from the line
// than `dev` (a NaN deviation never does), the line breaks: the window keeps
// only the point before the newest, moved to window[0] as the new anchor,
// and the newest; count becomes 2 and the result is true, so the caller
// archives window[0]. Otherwise a full window drops the interior point
// closest to the line (the first of equals) and the result is false.
bool CompressWindowStep(CBaseVal* window, int& count, bool percent, float dev);
