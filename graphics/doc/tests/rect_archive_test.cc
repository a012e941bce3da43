// Archive form of the rectangle family and the texts: golden streams written
// out by hand from the record tables, byte-identical round trips, and
// hostile image counts.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "graphics/doc/draw_bitmap.h"
#include "graphics/doc/draw_ellipse.h"
#include "graphics/doc/draw_rect.h"
#include "graphics/doc/draw_text.h"
#include "graphics/doc/model_classes.h"
#include "graphics/doc/pic_archive.h"
#include "graphics/doc/tests/model_fixture.h"
#include "platform/core/archive.h"
#include "common/gbk.h"
#include "common/mem_file.h"

namespace rect_archive_test {
namespace {

using modelfix::Builder;
using modelfix::Bytes;
using plat::ArchiveFault;

using modelfix::LoadOne;
using modelfix::StoreList;
constexpr auto FaultOf = modelfix::ListFaultOf;
constexpr auto Store = modelfix::StoreFields;

// Base fields of a rectangle-family object: name "", comment "", the
// position, colour 0x0000FF, textColor 0, width 2, style 1, the fill mode,
// fill 0xFFFFFF, fill2 0, visible 1, three reserved words, "" and no
// actions.
Builder RectBase(double l, double t, double r, double b, uint32_t fillMode) {
  Builder o;
  o.raw({0x00, 0x00});  // name, comment
  o.f64(l).f64(t).f64(r).f64(b);
  o.u32(0x0000FF).u32(0).u32(2).u32(1).u32(fillMode).u32(0xFFFFFF).u32(0).u32(1);
  o.u32(0).u32(0).u32(0);
  o.raw({0x00});        // reserved text
  o.raw({0x00, 0x00});  // action count
  return o;
}

template <class T>
void Shape(T& r) {
  r.corners[0] = {1, 2};
  r.corners[1] = {11, 2};
  r.corners[2] = {11, 7.5};
  r.corners[3] = {1, 7.5};
  r.color = 0x0000FF;
  r.lineWidth = 2;
  r.lineStyle = 1;
  CFrect box;
  r.GetPosition(&box);
}

TEST(RectArchive, BaseFieldsThenFourCornersOf64Bytes) {
  CDrawRect rect;
  Shape(rect);
  Builder want = RectBase(1, 2, 11, 7.5, 1);
  want.f64(1).f64(2).f64(11).f64(2).f64(11).f64(7.5).f64(1).f64(7.5);
  const Bytes got = Store(rect);
  EXPECT_EQ(got, want.b);
  EXPECT_EQ(got.size(), RectBase(0, 0, 0, 0, 1).b.size() + 64);

  // In a list: the class record, then the same fields; read back as stored.
  Builder list;
  list.raw({0x01, 0x00}).cls("CDrawRect").append(want.b);
  EXPECT_EQ(StoreList(rect), list.b);
  auto back = LoadOne(list.b);
  ASSERT_NE(back, nullptr);
  auto* r = dynamic_cast<CDrawRect*>(back.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->corners[2], CFpoint(11, 7.5));
  EXPECT_EQ(r->position, CFrect(1, 2, 11, 7.5));
  EXPECT_EQ(r->GetObjType(), 5);
}

TEST(RectArchive, EllipseDiffersOnlyInItsClassName) {
  CDrawRect rect;
  CDrawEllipse ellipse;
  Shape(rect);
  Shape(ellipse);
  EXPECT_EQ(Store(rect), Store(ellipse));
  Bytes r = StoreList(rect), e = StoreList(ellipse);
  // "CDrawRect" (9 bytes) against "CDrawEllipse" (12): the name and its
  // length differ, nothing else.
  ASSERT_EQ(e.size(), r.size() + 3);
  EXPECT_EQ(Bytes(r.begin() + 8 + 9, r.end()), Bytes(e.begin() + 8 + 12, e.end()));
  EXPECT_EQ(r[6], 9);
  EXPECT_EQ(e[6], 12);
  auto back = LoadOne(e);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetObjType(), 8);
  EXPECT_NE(dynamic_cast<CDrawEllipse*>(back.get()), nullptr);
}

TEST(RectArchive, ImageBytesFollowTheirCountAndRoundTripIdentically) {
  CDrawBitmap empty;
  Shape(empty);
  Builder want = RectBase(1, 2, 11, 7.5, 1);
  want.f64(1).f64(2).f64(11).f64(2).f64(11).f64(7.5).f64(1).f64(7.5);
  Bytes none = want.b;
  none.insert(none.end(), {0, 0, 0, 0});
  EXPECT_EQ(Store(empty), none);

  CDrawBitmap full;
  Shape(full);
  full.imageBytes.resize(5000);
  for (size_t i = 0; i < 5000; ++i) full.imageBytes[i] = static_cast<uint8_t>(i * 7 + 3);
  Bytes five = want.b;
  five.insert(five.end(), {0x88, 0x13, 0x00, 0x00});  // 5000
  five.insert(five.end(), full.imageBytes.begin(), full.imageBytes.end());
  EXPECT_EQ(Store(full), five);
  EXPECT_EQ(full.imageSize, 5000u);

  const Bytes stream = StoreList(full);
  auto back = LoadOne(stream);
  ASSERT_NE(back, nullptr);
  auto* b = dynamic_cast<CDrawBitmap*>(back.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->imageSize, 5000u);
  EXPECT_FALSE(b->image.has_value());  // decoded at the first drawing
  EXPECT_EQ(StoreList(*b), stream);
}

TEST(RectArchive, ImageCountBeyondTheStreamIsAnArchiveError) {
  Builder s;
  s.raw({0x01, 0x00}).cls("CDrawBitmap").append(RectBase(0, 0, 0, 0, 1).b);
  for (int i = 0; i < 8; ++i) s.f64(0);
  Builder huge = s;
  huge.u32(0xFFFFFFFF).raw({1, 2, 3});
  EXPECT_EQ(FaultOf(huge.b), ArchiveFault::kEndOfStream);
  Builder oneShort = s;
  oneShort.u32(4).raw({1, 2, 3});
  EXPECT_EQ(FaultOf(oneShort.b), ArchiveFault::kEndOfStream);
  Builder exact = s;
  exact.u32(3).raw({1, 2, 3});
  EXPECT_EQ(FaultOf(exact.b), std::nullopt);
}

// The default text font: the GUI font with height 14 and width 0.
void PutFont(Builder& b, int32_t height, int32_t escapement) {
  b.u32(static_cast<uint32_t>(height)).u32(0).u32(static_cast<uint32_t>(escapement)).u32(0).u32(400);
  b.raw({0, 0, 0, 134, 0, 0, 0, 0});
  b.raw({0xCB, 0xCE, 0xCC, 0xE5});  // "宋体"
  for (int i = 4; i < 32; ++i) b.raw({0});
}

TEST(TextArchive, TextFieldsAnchorDirectionTextFont) {
  const ViewTransform vt;
  CDrawText text;
  text.anchor = {5, 6};
  text.direction = {61, 6};
  auto fields = [](double l, double t, double r, double b) {
    Builder w;
    w.raw({0x00, 0x00}).f64(l).f64(t).f64(r).f64(b);
    w.u32(0).u32(0).u32(1).u32(0).u32(0).u32(0xFFFFFF).u32(0).u32(1).u32(0).u32(0).u32(0);
    w.raw({0x00, 0x00, 0x00});
    w.f64(5).f64(6).f64(61).f64(6);
    w.raw({8, 0xB5, 0xA5, 0xD0, 0xD0, 0xCE, 0xC4, 0xD7, 0xD6});  // "单行文字"
    return w;
  };
  Builder before = fields(0, 0, 0, 0);
  PutFont(before, 14, 0);
  EXPECT_EQ(Store(text), before.b);
  // Drawing writes the angle into the stored font (and refreshes the
  // position: the box 14 units below the segment).
  plat::RecordDc dc;
  text.Draw(&dc, vt, 0);
  Builder after = fields(5, 6, 61, 20);
  PutFont(after, 14, -3600);
  EXPECT_EQ(Store(text), after.b);

  // Loading sets the exact height from the stored font.
  Builder list;
  list.raw({0x01, 0x00}).cls("CDrawText").append(after.b);
  auto back = LoadOne(list.b);
  ASSERT_NE(back, nullptr);
  auto* t = dynamic_cast<CDrawText*>(back.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->exactHeight, 14.0);
  EXPECT_EQ(t->font.lfEscapement, -3600);
  EXPECT_EQ(t->direction, CFpoint(61, 6));
}

TEST(TextArchive, MtextAndTagValAppendTextFontAndAlign) {
  CDrawMtext m;
  Shape(m);
  CDrawTagVal v;
  Shape(v);
  Builder rect = RectBase(1, 2, 11, 7.5, 1);
  rect.f64(1).f64(2).f64(11).f64(2).f64(11).f64(7.5).f64(1).f64(7.5);
  Builder wantM = rect;
  wantM.raw({8, 0xB6, 0xE0, 0xD0, 0xD0, 0xCE, 0xC4, 0xB1, 0xBE});  // "多行文本"
  PutFont(wantM, 14, 0);
  EXPECT_EQ(Store(m), wantM.b);
  Builder wantV = rect;
  wantV.raw({5}).bytes("##.##");
  PutFont(wantV, 14, 0);
  wantV.u32(2);
  EXPECT_EQ(Store(v), wantV.b);
  // Any stored alignment comes back as stored.
  v.align = 0xDEADBEEF;
  auto back = LoadOne(StoreList(v));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(dynamic_cast<CDrawTagVal*>(back.get())->align, 0xDEADBEEFu);
  EXPECT_EQ(back->GetObjType(), 11);
}

TEST(TextArchive, MutatedStreamsOnlyEverFailCleanly) {
  CDrawText t;
  t.direction = {30, 4};
  CDrawTagVal v;
  Shape(v);
  CDrawBitmap b;
  Shape(b);
  b.imageBytes.assign(40, 0x5A);
  std::mt19937 rng(1216);
  for (const CDrawObj* obj : std::initializer_list<const CDrawObj*>{&t, &v, &b}) {
    const Bytes good = StoreList(*obj);
    for (int i = 0; i < 300; ++i) {
      Bytes m = good;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) m[rng() % m.size()] = static_cast<uint8_t>(rng());
      if (rng() % 3 == 0) m.resize(rng() % m.size());
      std::string error;
      CDrawObjList out;
      if (!LoadObjectList(m, &out, &error)) {
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(out.empty());
      }
    }
  }
}

}  // namespace
}  // namespace rect_archive_test
