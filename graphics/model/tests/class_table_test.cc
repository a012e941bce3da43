// The picture class table from its two parts: the document's classes load
// every shape and action; the run time's (controls, ActiveX, plug-ins) are
// in the table once the run time is linked, and a table of the document's
// classes alone refuses a stream naming one of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/model/draw_ctrl.h"
#include "graphics/doc/draw_rect.h"
#include "graphics/doc/model_classes.h"
#include "graphics/doc/pic_archive.h"
#include "graphics/doc/pic_obj.h"
#include "graphics/model/runtime_setup.h"

namespace class_table_test {
namespace {

std::vector<uint8_t> PictureWith(std::unique_ptr<CDrawObj> obj) {
  CPicObj pic;
  pic.EnsureLayer();
  pic.layers[0]->objects.push_back(std::move(obj));
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(StorePicture(pic, &bytes));
  return bytes;
}

TEST(ClassTable, DocumentAndRunTimeParts) {
  plat::ClassTable doc;
  AddDocumentClasses(doc);
  plat::ClassTable run;
  AddRuntimeClasses(run);
  for (const char* name : {"CPicObj", "CPicLayer", "CDrawObj", "CDrawRect", "CDrawGroup", "CDrawText",
                           "CAction", "CActEvent"}) {
    EXPECT_NE(doc.Find(name), nullptr) << name;
    EXPECT_EQ(run.Find(name), nullptr) << name;
    EXPECT_NE(ModelClassTable().Find(name), nullptr) << name;
  }
  for (const char* name : {"CDrawCtrl", "CDrawPushBt", "CDrawCheckBt", "CDrawRadioBt", "CDrawCtrlEdit",
                           "CDrawCtrlOcx", "CDrawPlugin"}) {
    EXPECT_EQ(doc.Find(name), nullptr) << name;
    EXPECT_NE(run.Find(name), nullptr) << name;
    EXPECT_NE(ModelClassTable().Find(name), nullptr) << name;
  }
  // Installing again adds nothing twice.
  const size_t n = ModelClassTable().Count();
  InstallPictureRuntime();
  EXPECT_EQ(ModelClassTable().Count(), n);
}

TEST(ClassTable, LoadPictureTakesTheTableItIsHanded) {
  plat::ClassTable doc;
  AddDocumentClasses(doc);

  const auto shapes = PictureWith(std::make_unique<CDrawRect>());
  CPicObj pic;
  std::string error;
  ASSERT_TRUE(LoadPicture(shapes, &pic, &error, doc)) << error;
  ASSERT_EQ(pic.layers.size(), 1u);
  ASSERT_EQ(pic.layers[0]->objects.size(), 1u);
  EXPECT_NE(dynamic_cast<CDrawRect*>(pic.layers[0]->objects[0].get()), nullptr);

  const auto button = PictureWith(std::make_unique<CDrawPushBt>());
  CPicObj kept;
  kept.name = "kept";
  EXPECT_FALSE(LoadPicture(button, &kept, &error, doc));
  EXPECT_NE(error.find("CDrawPushBt"), std::string::npos) << error;
  EXPECT_EQ(kept.name, "kept");  // untouched
  ASSERT_TRUE(LoadPicture(button, &kept, &error)) << error;
  ASSERT_EQ(kept.layers.size(), 1u);
  EXPECT_NE(dynamic_cast<CDrawPushBt*>(kept.layers[0]->objects[0].get()), nullptr);
}

}  // namespace
}  // namespace class_table_test
