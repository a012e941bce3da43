// The picture document on its own, without the run time on the link line:
// the class table holds the document's classes only, the run time's hooks
// are empty, and a picture of shapes and actions still stores, loads and
// paints; painting and hit-testing at any zoom leave the objects and the
// stored bytes as they were.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "graphics/doc/action_kinds.h"
#include "graphics/doc/action_runtime.h"
#include "graphics/doc/draw_bezier.h"
#include "graphics/doc/draw_ellipse.h"
#include "graphics/doc/draw_group.h"
#include "graphics/doc/draw_line.h"
#include "graphics/doc/draw_pipe.h"
#include "graphics/doc/draw_rect.h"
#include "graphics/doc/draw_text.h"
#include "graphics/doc/model_classes.h"
#include "graphics/doc/pic_archive.h"
#include "graphics/doc/pic_obj.h"
#include "graphics/doc/script_host.h"
#include "graphics/doc/view_services.h"
#include "common/mem_file.h"
#include "platform/gdi/dc.h"

namespace picture_doc_test {
namespace {

// Builds pictures in memory, sends them through storing, loading, painting and hit-testing, and
// compares stored bytes and object fields before and after. The sample picture has one layer with
// two shapes, and a larger picture extends it with the other shapes and a group. Both builders
// call GetPosition on the objects before returning, so the stored positions are settled before a
// test takes its first snapshot. The remaining tests pin how services and actions answer when no
// run time is installed.
std::unique_ptr<CPicObj> SamplePicture() {
  auto pic = std::make_unique<CPicObj>();
  pic->name = "sample";
  pic->EnsureLayer();
  auto rect = std::make_unique<CDrawRect>();
  rect->corners[0] = {10, 10};
  rect->SetWidth(80);
  rect->SetHeight(40);
  rect->actions.push_back(std::make_unique<CActColor>());
  pic->layers[0]->objects.push_back(std::move(rect));
  auto ellipse = std::make_unique<CDrawEllipse>();
  ellipse->corners[0] = {100, 100};
  ellipse->SetWidth(30);
  ellipse->SetHeight(30);
  pic->layers[0]->objects.push_back(std::move(ellipse));
  // The stored position follows the corners as after any edit.
  for (auto& obj : pic->layers[0]->objects) {
    CFrect box;
    obj->GetPosition(&box);
  }
  return pic;
}

TEST(PictureDocument, WithoutTheRunTimeNothingIsInstalled) {
  EXPECT_EQ(CurrentScriptHost(), nullptr);
  EXPECT_EQ(CurrentActionRuntime(), nullptr);
  SIZE size{};
  EXPECT_FALSE(CurrentViewServices().TextExtent(1, LOGFONTA{}, "x", &size));
  EXPECT_NE(ModelClassTable().Find("CDrawRect"), nullptr);
  EXPECT_NE(ModelClassTable().Find("CActColor"), nullptr);
  // These two classes are not in the document's own table. A stream naming a class the table lacks
  // fails to load, so such pictures need a program that registers them.
  EXPECT_EQ(ModelClassTable().Find("CDrawPushBt"), nullptr);
  EXPECT_EQ(ModelClassTable().Find("CDrawPlugin"), nullptr);
}

TEST(PictureDocument, StoresLoadsAndPaintsOnItsOwn) {
  auto pic = SamplePicture();
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(StorePicture(*pic, &bytes, &error)) << error;
  CPicObj loaded;
  ASSERT_TRUE(LoadPicture(bytes, &loaded, &error)) << error;
  ASSERT_EQ(loaded.layers.size(), 1u);
  ASSERT_EQ(loaded.layers[0]->objects.size(), 2u);
  std::vector<uint8_t> again;
  ASSERT_TRUE(StorePicture(loaded, &again, &error)) << error;
  // Equal bytes show that loading kept whatever storing writes, for both shapes and the action,
  // without naming each field.
  EXPECT_EQ(again, bytes);

  plat::RecordDc dc;
  // The loaded copy is painted, not the original, so the check also covers objects that were built
  // by the reader. The recording device context keeps the calls, which shows that something was
  // drawn.
  loaded.Paint(&dc, ViewTransform{});
  EXPECT_FALSE(dc.Calls().empty());
}

// Every kind of document shape, grouped and ungrouped, as stored after an
// edit and a paint (positions follow the points, the text carries the angle
// it was drawn at).
std::unique_ptr<CPicObj> ShapesPicture() {
  auto pic = SamplePicture();
  // This reference stays good because only objects are added below; adding a layer could move the
  // list it refers to.
  auto& objects = pic->layers[0]->objects;
  auto line = std::make_unique<CDrawLine>();
  line->points = {{5, 150}, {120, 160}};
  line->lineWidth = 3;
  objects.push_back(std::move(line));
  auto poly = std::make_unique<CDrawPolygon>();
  poly->points = {{150, 10}, {190, 30}, {160, 70}};
  objects.push_back(std::move(poly));
  auto pipe = std::make_unique<CDrawPipe>();
  pipe->points = {{20, 200}, {80, 200}, {80, 260}};
  pipe->pipeWidth = 9;
  objects.push_back(std::move(pipe));
  auto text = std::make_unique<CDrawText>();
  text->anchor = {40, 80};
  text->direction = {90, 80};
  // Escapement counts tenths of a degree, so -3600 is one full turn and matches the level line
  // from (40, 80) to (90, 80). Starting with the angle that painting would store keeps the later
  // byte comparison stable.
  text->font.lfEscapement = -3600;  // along +x
  text->SetText("level");
  objects.push_back(std::move(text));
  auto group = std::make_unique<CDrawGroup>();
  auto curve = std::make_unique<CDrawBezier>();
  curve->points = {{200, 100}, {230, 60}, {260, 100}};
  group->members.push_back(std::move(curve));
  auto inner = std::make_unique<CDrawRect>();
  inner->corners[0] = {210, 120};
  inner->SetWidth(20);
  inner->SetHeight(20);
  group->members.push_back(std::move(inner));
  objects.push_back(std::move(group));
  for (auto& obj : objects) {
    CFrect box;
    obj->GetPosition(&box);
    // A group also keeps a frame of its own, which is set from the box just computed so that the
    // two agree before the first snapshot.
    if (auto* g = dynamic_cast<CDrawGroup*>(obj.get())) g->frame = box;
  }
  return pic;
}

// What one object holds: its stored form and the run-time fields.
struct ObjectState {
  std::vector<uint8_t> stored;
  int32_t running;
  std::string tipText;
  ObjContext context;
  int32_t hasMouseActions;
  double levelRatio;
  int32_t levelDirection;
  COLORREF levelColor;

  // Fields are compared one by one, so a field added to the struct must be added here too or its
  // changes go unnoticed.
  bool operator==(const ObjectState& o) const {
    return stored == o.stored && running == o.running && tipText == o.tipText &&
           context.picture == o.context.picture && context.owner == o.context.owner &&
           context.view == o.context.view && context.transform == o.context.transform &&
           hasMouseActions == o.hasMouseActions && levelRatio == o.levelRatio &&
           levelDirection == o.levelDirection && levelColor == o.levelColor;
  }
};

// Each object of the picture, group members after their group.
void CollectStates(CDrawObj* obj, std::vector<ObjectState>* out) {
  plat::MemFile file(256);
  const CDrawObj* self = obj;
  // The object is stored alone, as a list of one. The span only borrows the local pointer, which
  // has to live until the call returns.
  EXPECT_TRUE(StoreObjectList(std::span<const CDrawObj* const>(&self, 1), file));
  // The bytes are copied out because the memory file ends with this call.
  out->push_back({std::vector<uint8_t>(file.Bytes().begin(), file.Bytes().end()), obj->running,
                  obj->tipText, obj->context, obj->hasMouseActions, obj->levelRatio,
                  obj->levelDirection, obj->levelColor});
  // Members get entries of their own, so a change to a run-time field inside a group is seen as
  // well. The fixed order lets two snapshots be compared by index.
  if (auto* g = dynamic_cast<CDrawGroup*>(obj)) {
    for (auto& m : g->members) CollectStates(m.get(), out);
  }
}

std::vector<ObjectState> States(CPicObj& pic) {
  std::vector<ObjectState> states;
  for (auto& layer : pic.layers) {
    for (auto& obj : layer->objects) CollectStates(obj.get(), &states);
  }
  return states;
}

TEST(PictureDocument, PaintingAndHitTestingAtTwoZoomsChangeNoObject) {
  auto pic = ShapesPicture();
  std::vector<uint8_t> before;
  ASSERT_TRUE(StorePicture(*pic, &before));
  const std::vector<ObjectState> states = States(*pic);
  // Two shapes from the sample, four more shapes and the group make seven, and the two group
  // members bring it to nine.
  ASSERT_EQ(states.size(), 9u);

  int hits = 0;
  int painted = 0;
  // One zoom enlarges and one shrinks, with different offsets, so a shape that wrote view
  // coordinates back into its points would not come out unchanged.
  for (const ViewTransform view : {ViewTransform{2.5, 30, 40}, ViewTransform{0.5, -7, 3}}) {
    plat::RecordDc dc;
    pic->Paint(&dc, view, 1);
    for (auto& obj : pic->layers[0]->objects) {
      obj->DrawTracker(&dc, view, 1);
      obj->DrawFocus(&dc, view);
      RECT r;
      obj->GetInvalRect(view, &r);
      // Handles are numbered from 1 up to and including the count.
      for (int h = 1; h <= obj->GetHandleCount(); ++h) obj->GetHandleRect(view, &r, h);
      // The grid has 55 steps each way, 0 to 270 by 5, so each object is probed at 3025 points.
      for (double y = 0; y <= 270; y += 5) {
        for (double x = 0; x <= 270; x += 5) {
          CDrawObj* hit = nullptr;
          // A miss is negative, so a result of 0 counts as a hit.
          if (obj->HitTest(view, x, y, &hit) >= 0) ++hits;
          // The result is ignored; the call is here only to show that it changes nothing.
          obj->HitTestBody(view, x, y, nullptr);
        }
      }
    }
    painted += static_cast<int>(dc.Calls().size());
    std::vector<uint8_t> after;
    ASSERT_TRUE(StorePicture(*pic, &after));
    EXPECT_EQ(after, before) << view.zoom;
    // The stored bytes do not have to cover run-time fields such as the tip text or the context,
    // so these are compared separately.
    const std::vector<ObjectState> now = States(*pic);
    // A differing count stops the test here, before the loop indexes both lists.
    ASSERT_EQ(now.size(), states.size());
    for (size_t i = 0; i < now.size(); ++i) {
      EXPECT_TRUE(now[i] == states[i]) << "object " << i << " at " << view.zoom;
    }
  }
  // The walk did reach the shapes.
  EXPECT_GT(hits, 0);
  EXPECT_GT(painted, 0);
}

TEST(PictureDocument, ActionsWithoutTheRunTimeRunOnlyTheirScripts) {
  CDrawRect owner;
  ObjContext ctx{};
  ctx.owner = &owner;
  CActColor color;
  color.expressionText = "1";
  color.Bind(ctx);
  // The expression is not empty, yet binding stays invalid because no action runtime is installed
  // to resolve it.
  EXPECT_FALSE(color.binding.valid);
  EXPECT_EQ(color.Execute(0), 0);
  // The same unbound action now returns 1 instead of 0: script mode does not depend on a valid
  // binding.
  color.linkMode = kLinkScript;
  EXPECT_EQ(color.Execute(0), 1);
}

}  // namespace
}  // namespace picture_doc_test
