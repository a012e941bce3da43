// The picture document on its own, without the run time on the link line:
// the class table holds the document's classes only, the run time's hooks
// are empty, and a picture of shapes and actions still stores, loads and
// paints; painting at any zoom leaves the stored bytes as they were.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "graphics/doc/action_kinds.h"
#include "graphics/doc/action_runtime.h"
#include "graphics/doc/draw_ellipse.h"
#include "graphics/doc/draw_line.h"
#include "graphics/doc/draw_rect.h"
#include "graphics/doc/model_classes.h"
#include "graphics/doc/pic_archive.h"
#include "graphics/doc/pic_obj.h"
#include "graphics/doc/script_host.h"
#include "graphics/doc/view_services.h"
#include "platform/gdi/dc.h"

namespace picture_doc_test {
namespace {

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
  EXPECT_EQ(again, bytes);

  plat::RecordDc dc;
  loaded.Paint(&dc, ViewTransform{});
  EXPECT_FALSE(dc.Calls().empty());
}

TEST(PictureDocument, PaintingAtAnyZoomLeavesTheStoredBytes) {
  auto pic = SamplePicture();
  std::vector<uint8_t> before;
  ASSERT_TRUE(StorePicture(*pic, &before));
  plat::RecordDc dc;
  pic->Paint(&dc, ViewTransform{2.5, 30, 40});
  std::vector<uint8_t> afterZoomed;
  ASSERT_TRUE(StorePicture(*pic, &afterZoomed));
  pic->Paint(&dc, ViewTransform{0.5, -7, 3});
  std::vector<uint8_t> afterSmall;
  ASSERT_TRUE(StorePicture(*pic, &afterSmall));
  EXPECT_EQ(afterZoomed, before);
  EXPECT_EQ(afterSmall, before);
}

TEST(PictureDocument, ActionsWithoutTheRunTimeRunOnlyTheirScripts) {
  CDrawRect owner;
  ObjContext ctx{};
  ctx.owner = &owner;
  CActColor color;
  color.expressionText = "1";
  color.Bind(ctx);
  EXPECT_FALSE(color.binding.valid);
  EXPECT_EQ(color.Execute(0), 0);
  color.linkMode = kLinkScript;
  EXPECT_EQ(color.Execute(0), 1);
}

}  // namespace
}  // namespace picture_doc_test
