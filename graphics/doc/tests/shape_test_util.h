// Small helpers for the shape tests: objects from point lists and the
// parts of a recorded drawing the tests look at.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "graphics/doc/draw_helpers.h"
#include "graphics/doc/draw_poly.h"
#include "graphics/doc/draw_rect.h"
#include "platform/gdi/dc.h"

namespace shapetest {

template <class T>
std::unique_ptr<T> Make(std::initializer_list<CFpoint> pts) {
  auto obj = std::make_unique<T>();
  obj->points.assign(pts.begin(), pts.end());
  return obj;
}

// A rectangle-family object on the box (l, t)-(r, b), corner 0 top-left.
template <class T = CDrawRect>
std::unique_ptr<T> Box(double l, double t, double r, double b) {
  auto obj = std::make_unique<T>();
  obj->corners[0] = {l, t};
  obj->corners[1] = {r, t};
  obj->corners[2] = {r, b};
  obj->corners[3] = {l, b};
  return obj;
}

inline int Count(const plat::RecordDc& dc, plat::DcOp op) {
  return static_cast<int>(dc.CallsOf(op).size());
}

// The pens selected, in order, as their descriptions.
inline std::vector<std::string> SelectedPens(const plat::RecordDc& dc) {
  std::vector<std::string> out;
  for (const auto& c : dc.CallsOf(plat::DcOp::kSelectPen)) out.push_back(c.pen.Describe());
  return out;
}

}  // namespace shapetest
