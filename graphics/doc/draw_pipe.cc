/*
 * Paints and edits a thick polyline shaded like a cylinder, on top of the point handling inherited
 * from CDrawPoly. Draw lays down the centre line and then works outwards one view pixel at a time:
 * OffsetSegments shifts the segments to both sides, JoinSide links each side into one polyline,
 * and ColorRamp supplies the colour for that distance. HalfWidth sets both the number of steps and
 * the size of the ramp, so the two must use the same value. Later lines cover earlier ones, which
 * is why the edge colour goes last.
 */
#include "graphics/doc/draw_pipe.h"

#include <cmath>

#include "graphics/doc/draw_bezier.h"
#include "graphics/doc/draw_helpers.h"
#include "platform/core/archive.h"
#include "platform/core/sat_int.h"

void CDrawPipe::Serialize(plat::Archive& ar) {
  CDrawPoly::Serialize(ar);
  if (ar.IsStoring()) {
    ar << pipeWidth;
  } else {
    ar >> pipeWidth;
  }
}

// Tolerance follows `pipeWidth` instead of the inherited `lineWidth`, so a click near the edge of
// the thick body still counts.
int CDrawPipe::HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) {
  return HitTestWith(view, x, y, hit, WidthTolerance(pipeWidth));
}

void CDrawPipe::GetInvalRect(const ViewTransform& view, RECT* out) {
  CFrect box;
  GetPosition(&box);
  box.Normalize();
  // Computed in double and then saturated, because doubling a large stored width would overflow 32
  // bits.
  const int32_t grow = plat::SatInt(2.0 * pipeWidth + 2.0);
  box.InflateHalf(grow, grow);
  view.ToView(&box);
  box.ToRect(out);
  // The edges are put in order before the last margin, since InflateRectSat moves left down and
  // right up whatever their order and would shrink a reversed rectangle.
  if (out->right < out->left) std::swap(out->left, out->right);
  if (out->bottom < out->top) std::swap(out->top, out->bottom);
  InflateRectSat(out, 4);
}

// The default width 15 at zoom 1 gives 15 / 2 = 7. Only the top is capped; a negative width gives
// zero or less, and Draw then paints just the centre line.
int32_t CDrawPipe::HalfWidth(double zoom) const {
  const int32_t h = plat::RoundInt(pipeWidth * zoom) / 2;
  return h > kMaxHalfWidth ? kMaxHalfWidth : h;
}

// With the default colours each channel goes from 255 to 102; for h = 7, step 1 is 255 + (-153) /
// 7 = 234 and step 7 is exactly 102. Multiplying before dividing keeps the last entry exact. For h
// = 0 the loop is skipped, so there is no division by zero and only the centre colour remains.
std::vector<COLORREF> CDrawPipe::ColorRamp(int32_t h) const {
  std::vector<COLORREF> ramp;
  if (h < 0) return ramp;
  ramp.reserve(static_cast<size_t>(h) + 1);
  ramp.push_back(fillColor & 0xFFFFFF);
  for (int32_t k = 1; k <= h; ++k) {
    COLORREF c = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
      const int base = static_cast<int>((fillColor >> shift) & 0xFF);
      const int edge = static_cast<int>((color >> shift) & 0xFF);
      const int v = base + (k * (edge - base)) / h;
      c |= static_cast<COLORREF>(v) << shift;
    }
    ramp.push_back(c);
  }
  return ramp;
}

void CDrawPipe::OffsetSegments(const ViewTransform& view, double x, std::vector<CFpoint>& a,
                               std::vector<CFpoint>& b) const {
  a.clear();
  b.clear();
  for (size_t j = 0; j + 1 < points.size(); ++j) {
    // Coinciding neighbours have no direction to offset along. Leaving them out keeps the layout
    // JoinSide depends on: two points per remaining segment, in order.
    if (points[j] == points[j + 1]) continue;
    CFpoint p = points[j], q = points[j + 1];
    view.ToView(&p);
    view.ToView(&q);
    CFpoint u;  // (sine, cosine) = (uy, ux)
    SegmentSinCos(p.x, p.y, q.x, q.y, &u);
    const double ux = u.y, uy = u.x;
    // Each point moves at right angles to its segment. For one running in the direction of +x,
    // side `a` gets a y smaller by `x` and side `b` one larger by `x`.
    a.emplace_back(p.x + x * uy, p.y - x * ux);
    a.emplace_back(q.x + x * uy, q.y - x * ux);
    b.emplace_back(p.x - x * uy, p.y + x * ux);
    b.emplace_back(q.x - x * uy, q.y + x * ux);
  }
}

namespace {

// Two equal points give 0 / 0 and so a result that is not a number; JoinSide catches it with its
// isfinite test on the meeting point.
CFpoint Unit(const CFpoint& from, const CFpoint& to) {
  const double dx = to.x - from.x, dy = to.y - from.y;
  const double len = std::hypot(dx, dy);
  return {dx / len, dy / len};
}

double Cross(const CFpoint& a, const CFpoint& b) { return a.x * b.y - a.y * b.x; }

}  // namespace

// Expects the pair layout of OffsetSegments. For every bend it links the end `p2` of one offset
// segment to the start `q1` of the next; the first and last points of the side are kept as they
// are.
void CDrawPipe::JoinSide(double zoom, const std::vector<CFpoint>& side,
                         std::vector<CFpoint>& out) const {
  out.clear();
  const size_t m = side.size() / 2;
  if (m == 0) return;
  out.push_back(side[0]);
  std::vector<CFpoint> curve;
  for (size_t k = 0; k + 1 < m; ++k) {
    const CFpoint& p1 = side[2 * k];
    const CFpoint& p2 = side[2 * k + 1];
    const CFpoint& q1 = side[2 * k + 2];
    const CFpoint& q2 = side[2 * k + 3];
    if (PointDistance(p2.x, p2.y, q1.x, q1.y) == 0.0) {
      out.push_back(p2);
      continue;
    }
    const CFpoint u1 = Unit(p1, p2);
    // This direction runs backwards along the second segment, from its far end towards the bend.
    // Equal directions therefore mean that the path doubles back on itself, where no corner can be
    // built.
    const CFpoint u2 = Unit(q2, q1);
    if (std::fabs(u1.x - u2.x) < 1e-6 && std::fabs(u1.y - u2.y) < 1e-6) {
      out.push_back(p2);
      continue;
    }
    // X = P1 + e u1 = Q2 + f u2.
    const CFpoint d(q2.x - p1.x, q2.y - p1.y);
    const double den = Cross(u1, u2);
    const double e = Cross(d, u2) / den;
    const double f = Cross(d, u1) / den;
    const CFpoint x(p1.x + e * u1.x, p1.y + e * u1.y);
    if (!std::isfinite(x.x) || !std::isfinite(x.y)) {
      // Parallel offsets without a meeting point.
      out.push_back(p2);
      continue;
    }
    // The meeting point lies within one of the segments on the inner side. For a path (0,0),
    // (10,0), (10,10) offset by 2, one side meets at (8,2) with e = 8, under the length 10, and is
    // cut there; the other meets at (12,-2) with e = 12, beyond both ends, and gets the curve.
    if (e <= std::hypot(p2.x - p1.x, p2.y - p1.y) || f <= std::hypot(q1.x - q2.x, q1.y - q2.y)) {
      out.push_back(x);  // inner side of the bend
      continue;
    }
    out.push_back(p2);
    const CFpoint mid((p2.x + q1.x) * 0.5, (p2.y + q1.y) * 0.5);
    CFpoint ctl = x;
    const float dist = static_cast<float>(std::hypot(x.x - mid.x, x.y - mid.y));
    // At width 15 and zoom 1 the control point may lie at most 27 pixels from the middle of the
    // gap; without a limit, a nearly reversed bend would throw it far outside the pipe.
    const float limit = static_cast<float>(1.8 * pipeWidth * zoom);
    if (dist > limit) {
      // A sharp bend: pull the control point back towards the gap.
      ctl = {mid.x + (x.x - mid.x) * (limit / dist), mid.y + (x.y - mid.y) * (limit / dist)};
    }
    const CFpoint ctrl[3] = {p2, ctl, q1};
    FlattenCurve(ctrl, 3, 5, curve);
    out.insert(out.end(), curve.begin(), curve.end());
    out.push_back(q1);
  }
  out.push_back(side[2 * m - 1]);
}

int CDrawPipe::Draw(plat::Dc* dc, const ViewTransform& view, int state) {
  if (!visible || points.empty()) return 0;
  // Offset lines lie one pixel apart, so the 2-pixel pen makes neighbours overlap.
  const int penWidth = pipeWidth <= 5 ? 1 : 2;
  const plat::Pen centre = plat::CreatePen(plat::PS_SOLID, penWidth, fillColor);
  if (!centre.IsValid()) return 0;
  const plat::Pen callerPen = dc->SelectPen(centre);
  // Needs at least one point. That holds for the centre line because empty pipes return early, and
  // for joined sides because JoinSide yields points for any non-empty side.
  const auto polyline = [dc](const std::vector<CFpoint>& pts, bool truncFirst) {
    const CFpoint& f = pts.front();
    dc->MoveTo(truncFirst ? plat::SatInt(f.x) : plat::RoundInt(f.x),
               truncFirst ? plat::SatInt(f.y) : plat::RoundInt(f.y));
    for (size_t i = 1; i < pts.size(); ++i) dc->LineTo(plat::RoundInt(pts[i].x), plat::RoundInt(pts[i].y));
  };
  std::vector<CFpoint> centreLine(points);
  for (CFpoint& p : centreLine) view.ToView(&p);
  polyline(centreLine, true);

  const int32_t h = HalfWidth(view.zoom);
  const std::vector<COLORREF> ramp = ColorRamp(h);
  std::vector<CFpoint> sideA, sideB, joined;
  sideA.reserve(256);
  sideB.reserve(256);
  joined.reserve(256);
  for (int32_t i = 1; i <= h; ++i) {
    OffsetSegments(view, i, sideA, sideB);
    // Happens when all points coincide; the pipe then shows only its centre line.
    if (sideA.empty() || sideB.empty()) continue;
    const plat::Pen old = dc->SelectPen(plat::CreatePen(plat::PS_SOLID, penWidth, ramp[static_cast<size_t>(i)]));
    JoinSide(view.zoom, sideA, joined);
    polyline(joined, false);
    JoinSide(view.zoom, sideB, joined);
    polyline(joined, false);
    // Puts the centre pen back before the next step, and the caller's pen returns after the loop,
    // so no pen made here stays selected when it is destroyed.
    dc->SelectPen(old);
  }
  dc->SelectPen(callerPen);
  return CDrawObj::Draw(dc, view, state);
}

int CDrawPipe::GetPropList(PropList* list) {
  // Calls the CDrawObj version directly, which leaves out the line style and line width rows that
  // CDrawPoly would add.
  CDrawObj::GetPropList(list);
  AddPropRow(list, kPropColor, kKindColor, static_cast<intptr_t>(color));
  AddPropRow(list, kPropFillColor, kKindColor, static_cast<intptr_t>(fillColor));
  AddPropRow(list, kPropPipeWidth, kKindInt, pipeWidth, 7, 64);
  CFrect box;
  PointsBox(&box);
  AddTopRows(list, box);
  return list->count;
}

int CDrawPipe::SetProp(int id, intptr_t value) {
  // The inherited ids, including the edge colour and the top left position, are taken first, and
  // only the pipe's own two remain here. The width is stored without applying the row's range of 7
  // to 64.
  if (CDrawPoly::SetProp(id, value)) return 1;
  switch (id) {
    case kPropFillColor: fillColor = static_cast<COLORREF>(value); return 1;
    case kPropPipeWidth: pipeWidth = static_cast<int32_t>(value); return 1;
    default: return 0;
  }
}

int CDrawPipe::GetActionList(ActList* list) {
  return FillActionList(*this, list, {2, 3, 4, 7, 5, 6, 101, 102, 103, 0});
}
