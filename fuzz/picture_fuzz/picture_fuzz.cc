// The picture archive (LoadPicture, LoadObjectList): any bytes. What loads
// must draw, hit-test and store again, and what it stores must load to the
// same bytes. Seeds: pictures and object lists the model itself stores.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "graphics/doc/draw_bezier.h"
#include "graphics/doc/draw_group.h"
#include "graphics/doc/draw_line.h"
#include "graphics/doc/draw_pipe.h"
#include "graphics/doc/draw_poly.h"
#include "graphics/doc/draw_rect.h"
#include "graphics/doc/draw_text.h"
#include "graphics/doc/pic_archive.h"
#include "common/mem_file.h"
#include "platform/gdi/dc.h"

namespace {

using qelfuzz::Bytes;
using qelfuzz::Check;

// Puts each object through drawing, tracker, hit test and invalid rectangle under a default view
// transform. The results are dropped: what counts is that whatever the loader accepted gets
// through these calls.
void Exercise(CDrawObjList& objects) {
  const ViewTransform vt;
  plat::RecordDc dc;
  for (auto& o : objects) {
    o->Draw(&dc, vt, 0);
    o->DrawTracker(&dc, vt, 1);
    o->HitTest(vt, 10, 10, nullptr);
    RECT r;
    o->GetInvalRect(vt, &r);
    // One recorder serves the whole list, so it is emptied after each object instead of gathering
    // the output of a long list.
    dc.Clear();
  }
}

// The pointers are only borrowed, so the list must outlive the call. The bytes are copied out
// because the file they come from ends with the function.
Bytes StoreList(const CDrawObjList& objects) {
  std::vector<const CDrawObj*> ptrs;
  for (const auto& o : objects) ptrs.push_back(o.get());
  plat::MemFile file;
  Check(StoreObjectList(ptrs, file));
  const auto bytes = file.Bytes();
  return Bytes(bytes.begin(), bytes.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  CPicObj pic;
  if (LoadPicture(bytes, &pic)) {
    for (auto& layer : pic.layers) Exercise(layer->objects);
    Bytes once;
    // Once a picture has loaded, a refusal to store it counts as a finding.
    Check(StorePicture(pic, &once));
    CPicObj again;
    Check(LoadPicture(once, &again));
    Bytes twice;
    Check(StorePicture(again, &twice));
    // The two stored forms are compared with each other, not with the input, so input bytes that
    // load but would be written differently are no finding.
    Check(once == twice);
  }
  // The same input is tried as a bare object list too, whether or not it loaded as a picture.
  CDrawObjList list;
  if (LoadObjectList(bytes, &list)) {
    Exercise(list);
    const Bytes once = StoreList(list);
    CDrawObjList again;
    Check(LoadObjectList(once, &again));
    Check(StoreList(again) == once);
  }
  return 0;
}

namespace {

// Builds new objects on each call, since the list owns them through unique_ptr and cannot be
// copied.
CDrawObjList SampleObjects() {
  CDrawObjList objects;
  auto rect = std::make_unique<CDrawRect>();
  rect->name = "tank";
  rect->position = CFrect(10, 10, 110, 60);
  objects.push_back(std::move(rect));
  auto text = std::make_unique<CDrawText>();
  text->name = "label";
  text->text = "B1.T01";
  text->position = CFrect(10, 70, 90, 90);
  objects.push_back(std::move(text));
  auto group = std::make_unique<CDrawGroup>();
  auto arrow = std::make_unique<CDrawArrow>();
  arrow->points = {{0, 0}, {30, 40}};
  // Members go in while the local pointer still owns the group; after the move into the list it is
  // null.
  group->members.push_back(std::move(arrow));
  auto pipe = std::make_unique<CDrawPipe>();
  pipe->points = {{0, 0}, {50, 0}, {50, 50}};
  group->members.push_back(std::move(pipe));
  objects.push_back(std::move(group));
  auto curve = std::make_unique<CDrawBezierFill>();
  curve->points = {{0, 0}, {5, 5}, {10, 0}, {5, -5}};
  curve->fillMode = 3;
  objects.push_back(std::move(curve));
  auto poly = std::make_unique<CDrawPolygon>();
  poly->points = {{0, 0}, {20, 0}, {10, 15}};
  objects.push_back(std::move(poly));
  return objects;
}

}  // namespace

void QelFuzzSeeds(qelfuzz::SeedList& out) {
  CPicObj empty;
  // Makes sure there is a layer; the second picture relies on this when it fills layers[0].
  empty.EnsureLayer();
  Bytes b;
  if (StorePicture(empty, &b)) out.emplace_back("empty-picture.pic", b);

  CPicObj pic;
  pic.name = "boiler";
  pic.EnsureLayer();
  pic.layers[0]->objects = SampleObjects();
  auto second = std::make_unique<CPicLayer>();
  second->name = "alarms";
  second->objects.push_back(std::make_unique<CDrawLine>());
  pic.layers.push_back(std::move(second));
  // The buffer still holds the empty picture from the first seed.
  b.clear();
  if (StorePicture(pic, &b)) out.emplace_back("boiler-picture.pic", b);

  out.emplace_back("object-list.bin", StoreList(SampleObjects()));
}
