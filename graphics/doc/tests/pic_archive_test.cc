// The picture stream against byte sequences written out by hand from the
// record tables: the new picture, its first layer, the default drawing
// object, class references, text and count prefixes at the picture level,
// big class indices, the UTF-16 text form, the doubled text2, and what a
// load leaves in the run-time flags.
#include "graphics/doc/pic_archive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "graphics/doc/tests/model_fixture.h"

namespace {

using modelfix::Builder;
using modelfix::Bytes;

// 34 bytes: name "", backColor, width 1024, height 768, text2 "",
// reserved1, reserved2, cycle 1000, reserved3, structName "", text2 "",
// no layers.
const Bytes kNewPicture = {
    0x00,                    // name
    0xD4, 0xD0, 0xC8, 0x00,  // backColor (button face)
    0x00, 0x04, 0x00, 0x00,  // width 1024
    0x00, 0x03, 0x00, 0x00,  // height 768
    0x00,                    // text2
    0x00, 0x00, 0x00, 0x00,  // reserved1
    0x00, 0x00, 0x00, 0x00,  // reserved2
    0xE8, 0x03, 0x00, 0x00,  // cycle 1000
    0x00, 0x00, 0x00, 0x00,  // reserved3
    0x00,                    // structName
    0x00,                    // text2 again
    0x00, 0x00,              // layer count
};

// The layer EnsureLayer adds, as it follows the picture fields.
const Bytes kOneLayerTail = {
    0x01, 0x00,                                            // one layer
    0xFF, 0xFF, 0x00, 0x00, 0x09, 0x00,                    // new class, schema 0, 9 bytes
    'C', 'P', 'i', 'c', 'L', 'a', 'y', 'e', 'r',           //
    0x07, 'd', 'e', 'f', 'a', 'u', 'l', 't',               // name
    0x00,                                                  // text
    0x00, 0x00,                                            // no objects
};

// 81 bytes: a default CDrawObj's fields.
const Bytes kDefaultDrawObj = {
    0x00, 0x00,                                      // name, comment
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // position
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0x00, 0x00, 0x00, 0x00,                          // color
    0x00, 0x00, 0x00, 0x00,                          // textColor
    0x01, 0x00, 0x00, 0x00,                          // lineWidth 1
    0x00, 0x00, 0x00, 0x00,                          // lineStyle
    0x00, 0x00, 0x00, 0x00,                          // fillMode
    0xFF, 0xFF, 0xFF, 0x00,                          // fillColor white
    0x00, 0x00, 0x00, 0x00,                          // fillColor2
    0x01, 0x00, 0x00, 0x00,                          // visible
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,              // reserved1..3
    0x00,                                            // reservedText
    0x00, 0x00,                                      // no actions
};

Bytes Store(const CPicObj& pic) {
  Bytes out;
  std::string err;
  EXPECT_TRUE(StorePicture(pic, &out, &err)) << err;
  return out;
}

Bytes Head32() { return Bytes(kNewPicture.begin(), kNewPicture.end() - 2); }

TEST(PictureStream, NewPictureIs34Bytes) {
  ASSERT_EQ(kNewPicture.size(), 34u);
  CPicObj pic;
  EXPECT_EQ(Store(pic), kNewPicture);

  CPicObj loaded;
  loaded.name = "stale";
  loaded.EnsureLayer();
  std::string err;
  ASSERT_TRUE(LoadPicture(kNewPicture, &loaded, &err)) << err;
  EXPECT_EQ(loaded.name, "");
  EXPECT_EQ(loaded.backColor, 0x00C8D0D4u);
  EXPECT_EQ(loaded.width, 1024);
  EXPECT_EQ(loaded.height, 768);
  EXPECT_EQ(loaded.cycle, 1000);
  EXPECT_TRUE(loaded.layers.empty());
}

TEST(PictureStream, EnsureLayerAddsOneDefaultLayer) {
  CPicObj pic;
  pic.EnsureLayer();
  pic.EnsureLayer();  // a second call changes nothing
  Bytes want = Head32();
  want.insert(want.end(), kOneLayerTail.begin(), kOneLayerTail.end());
  EXPECT_EQ(Store(pic), want);

  CPicObj loaded;
  ASSERT_TRUE(LoadPicture(want, &loaded));
  ASSERT_EQ(loaded.layers.size(), 1u);
  EXPECT_EQ(loaded.layers[0]->name, "default");
  EXPECT_EQ(loaded.layers[0]->visible, 1);
  EXPECT_TRUE(loaded.layers[0]->objects.empty());
}

TEST(PictureStream, DefaultDrawObjAndSecondOfItsClass) {
  ASSERT_EQ(kDefaultDrawObj.size(), 81u);
  CPicObj pic;
  pic.EnsureLayer();
  pic.layers[0]->objects.push_back(std::make_unique<CDrawObj>());
  pic.layers[0]->objects.push_back(std::make_unique<CDrawObj>());

  // Indices: CPicLayer class 1, the layer 2, CDrawObj class 3, objects 4, 5.
  Bytes want = Head32();
  Builder b;
  b.raw({0x01, 0x00}).cls("CPicLayer").text("default").text("").raw({0x02, 0x00});
  b.cls("CDrawObj").append(kDefaultDrawObj);
  b.raw({0x03, 0x80}).append(kDefaultDrawObj);
  want.insert(want.end(), b.b.begin(), b.b.end());
  EXPECT_EQ(Store(pic), want);

  CPicObj loaded;
  ASSERT_TRUE(LoadPicture(want, &loaded));
  ASSERT_EQ(loaded.layers[0]->objects.size(), 2u);
  const CDrawObj& o = *loaded.layers[0]->objects[1];
  EXPECT_EQ(o.lineWidth, 1);
  EXPECT_EQ(o.fillColor, 0xFFFFFFu);
  EXPECT_EQ(o.visible, 1);
  EXPECT_EQ(Store(loaded), want);
}

TEST(PictureStream, FieldsLandInTheirPlaces) {
  // Every field distinct, so a swapped pair shows.
  Builder b;
  b.text("pic").u32(0x00112233).u32(800).u32(600).text("t2").u32(7).u32(8).u32(250).u32(9);
  b.text("S").text("t2").raw({0x01, 0x00}).cls("CPicLayer").text("L").text("x").raw({0x01, 0x00});
  b.cls("CDrawObj").text("obj").text("note").f64(1.5).f64(-2.25).f64(3e10).f64(-0.0);
  b.u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(7).u32(0).u32(9).u32(10).u32(11).text("r");
  b.raw({0x00, 0x00});

  CPicObj p;
  std::string err;
  ASSERT_TRUE(LoadPicture(b.b, &p, &err)) << err;
  EXPECT_EQ(p.name, "pic");
  EXPECT_EQ(p.backColor, 0x00112233u);
  EXPECT_EQ(p.width, 800);
  EXPECT_EQ(p.height, 600);
  EXPECT_EQ(p.reserved1, 7u);
  EXPECT_EQ(p.reserved2, 8u);
  EXPECT_EQ(p.cycle, 250);
  EXPECT_EQ(p.reserved3, 9u);
  EXPECT_EQ(p.structName, "S");
  EXPECT_EQ(p.layers[0]->name, "L");
  EXPECT_EQ(p.layers[0]->text, "x");
  const CDrawObj& o = *p.layers[0]->objects[0];
  EXPECT_EQ(o.name, "obj");
  EXPECT_EQ(o.comment, "note");
  EXPECT_EQ(o.position, CFrect(1.5, -2.25, 3e10, -0.0));
  EXPECT_EQ(o.color, 1u);
  EXPECT_EQ(o.textColor, 2u);
  EXPECT_EQ(o.lineWidth, 3);
  EXPECT_EQ(o.lineStyle, 4);
  EXPECT_EQ(o.fillMode, 5);
  EXPECT_EQ(o.fillColor, 6u);
  EXPECT_EQ(o.fillColor2, 7u);
  EXPECT_EQ(o.visible, 0);
  EXPECT_EQ(o.reserved1, 9u);
  EXPECT_EQ(o.reserved2, 10u);
  EXPECT_EQ(o.reserved3, 11u);
  EXPECT_EQ(o.reservedText, "r");
  EXPECT_EQ(Store(p), b.b);
}

TEST(PictureStream, TextPrefixesOnThePictureName) {
  struct Case {
    size_t len;
    Bytes prefix;
  };
  const Case kCases[] = {
      {254, {0xFE}},
      {255, {0xFF, 0xFF, 0x00}},
      {300, {0xFF, 0x2C, 0x01}},
      {65533, {0xFF, 0xFD, 0xFF}},
      {65534, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.len);
    CPicObj pic;
    pic.name.assign(c.len, 'n');
    Bytes want = c.prefix;
    want.insert(want.end(), c.len, 'n');
    want.insert(want.end(), kNewPicture.begin() + 1, kNewPicture.end());
    EXPECT_EQ(Store(pic), want);
    CPicObj back;
    ASSERT_TRUE(LoadPicture(want, &back));
    EXPECT_EQ(back.name, pic.name);
  }
}

TEST(PictureStream, CountAndClassIndexBeyondSixteenBits) {
  // 65535 layers need the long count; the object class then gets index
  // 65537, past 0x7FFF, so its second use is 7F FF + 0x80000000|index.
  CPicObj pic;
  for (int i = 0; i < 65535; ++i) pic.layers.push_back(std::make_unique<CPicLayer>());
  pic.layers.back()->objects.push_back(std::make_unique<CDrawObj>());
  pic.layers.back()->objects.push_back(std::make_unique<CDrawObj>());
  const Bytes got = Store(pic);

  Builder b;
  b.raw({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00});
  b.cls("CPicLayer").text("default").text("").raw({0x00, 0x00});
  for (int i = 1; i < 65534; ++i) b.raw({0x01, 0x80}).text("default").text("").raw({0x00, 0x00});
  b.raw({0x01, 0x80}).text("default").text("").raw({0x02, 0x00});
  b.cls("CDrawObj").append(kDefaultDrawObj);
  b.raw({0xFF, 0x7F, 0x01, 0x00, 0x01, 0x80}).append(kDefaultDrawObj);
  Bytes want = Head32();
  want.insert(want.end(), b.b.begin(), b.b.end());
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);

  CPicObj back;
  std::string err;
  ASSERT_TRUE(LoadPicture(want, &back, &err)) << err;
  ASSERT_EQ(back.layers.size(), 65535u);
  EXPECT_EQ(back.layers.back()->objects.size(), 2u);
}

TEST(PictureStream, Utf16NameIsReadAsGbk) {
  // "画面" U+753B U+9762, then Thai U+0E01 which GBK lacks.
  Builder b;
  b.raw({0xFF, 0xFE, 0xFF, 0x03, 0x3B, 0x75, 0x62, 0x97, 0x01, 0x0E});
  b.b.insert(b.b.end(), kNewPicture.begin() + 1, kNewPicture.end());
  CPicObj pic;
  ASSERT_TRUE(LoadPicture(b.b, &pic));
  EXPECT_EQ(pic.name, "\xBB\xAD\xC3\xE6?");
  // Written back in the plain form.
  Bytes want = {0x05, 0xBB, 0xAD, 0xC3, 0xE6, '?'};
  want.insert(want.end(), kNewPicture.begin() + 1, kNewPicture.end());
  EXPECT_EQ(Store(pic), want);
}

TEST(PictureStream, SecondText2WinsAndLoadLeavesFlagsClean) {
  Builder b;
  b.text("").u32(0).u32(1).u32(1).text("first").u32(0).u32(0).u32(100).u32(0).text("");
  b.text("second").raw({0x01, 0x00}).cls("CPicLayer").text("a").text("").raw({0x00, 0x00});
  CPicObj pic;
  pic.modified = 1;
  ASSERT_TRUE(LoadPicture(b.b, &pic));
  EXPECT_EQ(pic.text2, "second");
  EXPECT_EQ(pic.modified, 0);
  EXPECT_EQ(pic.nextPluginId, 1);
  ASSERT_EQ(pic.layers.size(), 1u);
  EXPECT_EQ(pic.layers[0]->visible, 1);
}

TEST(PictureStream, ActionsRoundTripInOrder) {
  modelfix::RegisterDoubles();
  CPicObj pic;
  pic.EnsureLayer();
  auto obj = std::make_unique<CDrawObj>();
  obj->actions.push_back(modelfix::MakeAction(2, 1, 400, kLinkExpression));
  obj->actions.push_back(modelfix::MakeAction(101, 101, 1000));
  obj->actions[0]->expressionText = "TV(t1)";
  pic.layers[0]->objects.push_back(std::move(obj));

  // Behind the object's base fields: count 2, the TestAction class record
  // and its fields, then 0x8000 | its class index (5) for the second.
  Builder acts;
  acts.raw({0x02, 0x00}).cls("TestAction").u32(1).u32(1).u32(400).text("").text("TV(t1)").u32(2);
  acts.raw({0x05, 0x80}).u32(2).u32(101).u32(1000).text("").text("").u32(101);
  const Bytes got = Store(pic);
  const Bytes tail(got.end() - acts.b.size(), got.end());
  EXPECT_EQ(tail, acts.b);

  CPicObj back;
  ASSERT_TRUE(LoadPicture(got, &back));
  const CDrawObj& o = *back.layers[0]->objects[0];
  ASSERT_EQ(o.actions.size(), 2u);
  EXPECT_EQ(o.actions[0]->GetKind(), 2);
  EXPECT_EQ(o.actions[0]->period, 400u);
  EXPECT_EQ(o.actions[0]->expressionText, "TV(t1)");
  EXPECT_EQ(o.actions[1]->GetKind(), 101);
}

TEST(PictureFile, StoreAndLoadThroughAFile) {
  const std::string dir = ::testing::TempDir() + "/pic_file_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/main.ym";
  CPicObj pic;
  pic.EnsureLayer();
  pic.name = "main";
  std::string err;
  ASSERT_TRUE(StorePictureFile(path, pic, &err)) << err;
  CPicObj back;
  ASSERT_TRUE(LoadPictureFile(path, &back, &err)) << err;
  EXPECT_EQ(back.name, "main");
  EXPECT_EQ(back.layers.size(), 1u);

  EXPECT_FALSE(LoadPictureFile(dir + "/missing.ym", &back, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(back.name, "main");  // untouched by the failed load
  std::filesystem::remove_all(dir);
}

}  // namespace
