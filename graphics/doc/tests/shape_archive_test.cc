// Archive form of the shapes: golden streams written out by hand from the
// record tables, round trips, and hostile streams that must fail as archive
// errors without leaking (the sanitizer pass checks the last).
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>

#include "graphics/doc/draw_bezier.h"
#include "graphics/doc/draw_group.h"
#include "graphics/doc/draw_line.h"
#include "graphics/doc/draw_pipe.h"
#include "graphics/doc/draw_poly.h"
#include "graphics/doc/model_classes.h"
#include "graphics/doc/pic_archive.h"
#include "graphics/doc/tests/model_fixture.h"
#include "platform/core/archive.h"
#include "common/mem_file.h"
#include "platform/gdi/dc.h"

namespace {

using modelfix::Builder;
using modelfix::Bytes;
using modelfix::DrawObjFields;
using plat::ArchiveFault;

using modelfix::LoadOne;
using modelfix::StoreList;
// Takes a non-const reference, so tests pass named objects; the result is the object's fields
// alone, without the list count and class record that StoreList puts in front.
Bytes Store(CDrawObj& obj) { return modelfix::StoreFields(obj); }
constexpr auto FaultOf = modelfix::ListFaultOf;

// Pins the polyline's layout against bytes written by hand, then checks through a list that
// loading does not cut points down.
TEST(ShapeArchive, PolylineIsTheBaseThenCountThenDoubles) {
  CDrawPoly poly;
  poly.points = {{1, 2}, {3.5, -4}, {0, 0}};
  Builder want = DrawObjFields();
  want.raw({0x00, 0x00});              // no actions
  want.raw({0x03, 0x00, 0x00, 0x00});  // three points
  want.f64(1).f64(2).f64(3.5).f64(-4).f64(0).f64(0);
  const Bytes got = Store(poly);
  EXPECT_EQ(got, want.b);
  // 2 bytes of action count, 4 of point count, and three points of two 8-byte doubles: 3 * 16 =
  // 48.
  EXPECT_EQ(got.size(), DrawObjFields().b.size() + 2 + 4 + 48);

  // Loading takes the points as stored, past maxPoints as well.
  CDrawLine line;
  // Five points on an object whose maxPoints is 2: the limit must not shorten a list that is
  // already stored.
  line.points.assign(5, CFpoint(7, 8));
  auto back = LoadOne(StoreList(line));
  ASSERT_NE(back, nullptr);
  auto* l = dynamic_cast<CDrawLine*>(back.get());
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->points.size(), 5u);
  EXPECT_EQ(l->maxPoints, 2);
}

TEST(ShapeArchive, ArrowAndPipeAppendTheirWords) {
  CDrawArrow arrow;
  arrow.points = {{0, 0}, {100, 0}};
  arrow.arrowSize = 200;  // loaded and stored without clamping
  arrow.arrowAngle = -3;
  Builder want = DrawObjFields().raw({0x00, 0x00}).raw({0x02, 0, 0, 0});
  // Words are little-endian: 200 is 0x000000C8, giving C8 00 00 00, and -3 is 0xFFFFFFFD in two's
  // complement, giving FD FF FF FF.
  want.f64(0).f64(0).f64(100).f64(0).raw({0xC8, 0, 0, 0}).raw({0xFD, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(Store(arrow), want.b);
  auto back = LoadOne(StoreList(arrow));
  auto* a = dynamic_cast<CDrawArrow*>(back.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->arrowSize, 200);
  EXPECT_EQ(a->arrowAngle, -3);

  CDrawPipe pipe;
  pipe.points = {{1, 1}};
  pipe.pipeWidth = 2000000000;
  Builder pw;
  // The base fields are written out one by one here, because the pipe's own colour has to go among
  // them.
  pw.text("").text("").f64(0).f64(0).f64(0).f64(0);
  // color 0x666666, textColor 0, width 1, style 0, fill 0, white, 0, visible, reserved
  pw.u32(0x666666).u32(0).u32(1).u32(0).u32(0).u32(0xFFFFFF).u32(0).u32(1).u32(0).u32(0).u32(0);
  // The empty reserved text, no actions, one point, then the width after the points: 2000000000 is
  // 0x77359400, stored as 00 94 35 77.
  pw.text("").raw({0, 0}).raw({1, 0, 0, 0}).f64(1).f64(1).raw({0x00, 0x94, 0x35, 0x77});
  EXPECT_EQ(Store(pipe), pw.b);
}

TEST(ShapeArchive, CellIdentifierFollowsTheMemberList) {
  CDrawCell cell;
  // Bytes 0 to 15 in memory order, so that a swapped or reordered part of the identifier would
  // show in the stream.
  for (int i = 0; i < 16; ++i) reinterpret_cast<uint8_t*>(&cell.cellId)[i] = static_cast<uint8_t>(i);
  cell.text1 = "ab";
  cell.text2 = "c";
  auto member = std::make_unique<CDrawLine>();
  member->points = {{0, 0}, {1, 1}};
  cell.members.push_back(std::move(member));
  Builder want = DrawObjFields().raw({0x00, 0x00});
  // A member list is a 16-bit count followed by the objects, each introduced by its class; the
  // cell's 16 identifier bytes and two texts come only after the last member.
  want.raw({0x01, 0x00}).cls("CDrawLine");
  want.append(DrawObjFields().b).raw({0x00, 0x00}).raw({0x02, 0, 0, 0});
  want.f64(0).f64(0).f64(1).f64(1);
  want.raw({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  want.text("ab").text("c");
  EXPECT_EQ(Store(cell), want.b);
}

// Stores, loads and stores again. Equal streams show that nothing written was lost or altered at
// either nesting level, without spelling out the bytes of each kind of shape.
TEST(ShapeArchive, NestedGroupsRoundTripByteForByte) {
  auto inner = std::make_unique<CDrawGroup>();
  auto poly = std::make_unique<CDrawPolygon>();
  poly->name = "p";
  poly->points = {{0, 0}, {10, 0}, {5, 8}};
  inner->members.push_back(std::move(poly));
  auto pipe = std::make_unique<CDrawPipe>();
  pipe->points = {{0, 0}, {50, 0}, {50, 50}};
  inner->members.push_back(std::move(pipe));
  CDrawCell outer;
  outer.members.push_back(std::move(inner));
  auto curve = std::make_unique<CDrawBezierFill>();
  curve->points = {{0, 0}, {5, 5}, {10, 0}, {5, -5}};
  outer.members.push_back(std::move(curve));
  outer.members.push_back(std::make_unique<CDrawArrow>());
  outer.members.push_back(std::make_unique<CDrawBezier>());
  outer.members.push_back(std::make_unique<CDrawPoly>());
  outer.text1 = "t";
  // Positions as the editor keeps them: the points' and members' boxes.
  CFrect box;
  // Called for its effect on the stored positions; the box itself is not used. It has to come
  // before the first store so that the stream holds those positions.
  outer.GetPosition(&box);

  const Bytes first = StoreList(outer);
  auto back = LoadOne(first);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(StoreList(*back), first);
  auto* cell = dynamic_cast<CDrawCell*>(back.get());
  ASSERT_NE(cell, nullptr);
  ASSERT_EQ(cell->members.size(), 5u);
  auto* g = dynamic_cast<CDrawGroup*>(cell->members[0].get());
  ASSERT_NE(g, nullptr);
  // The polygon spans 0..10 by 0..8 and the pipe 0..50 both ways, so the union expected below is
  // (0, 0, 50, 50).
  EXPECT_EQ(g->members.size(), 2u);
  // Loading sets the frame to the members' box.
  EXPECT_EQ(g->frame, CFrect(0, 0, 50, 50));
}

TEST(ShapeArchive, EmptyGroupStaysEmptyAtTheOrigin) {
  CDrawGroup group;
  // A stale, non-zero position, so that the zero box below can only come from the empty member
  // list and not from this field.
  group.position = {5, 5, 9, 9};
  CFrect box;
  group.GetPosition(&box);
  EXPECT_EQ(box, CFrect(0, 0, 0, 0));
  auto back = LoadOne(StoreList(group));
  auto* g = dynamic_cast<CDrawGroup*>(back.get());
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->members.empty());
  g->GetPosition(&box);
  EXPECT_EQ(box, CFrect(0, 0, 0, 0));
  EXPECT_EQ(g->frame, CFrect(0, 0, 0, 0));
}

// A polyline record of one object list with the given count word and
// `doubles` doubles behind it.
Bytes PolyWithCount(uint32_t count, int doubles) {
  Builder b;
  b.raw({0x01, 0x00}).cls("CDrawPoly").append(DrawObjFields().b).raw({0x00, 0x00}).u32(count);
  // The doubles written are independent of the count word, which lets a case promise more points
  // than it delivers.
  for (int i = 0; i < doubles; ++i) b.f64(i);
  return b.b;
}

// A group record holding the given member-list bytes.
Bytes GroupWith(const Builder& members) {
  Builder b;
  b.raw({0x01, 0x00}).cls("CDrawGroup").append(DrawObjFields().b).raw({0x00, 0x00});
  b.append(members.b);
  return b.b;
}

// A list of one group that holds a group, and so on for the given number of levels. Each level
// writes its class, its base fields, a zero action count and a member count of one.
Bytes NestedGroups(int levels) {
  Builder b;
  b.raw({0x01, 0x00});
  for (int i = 0; i < levels; ++i) {
    if (i == 0) {
      b.cls("CDrawGroup");
    } else {
      // The class name is written only once. Later groups use the word 0x8001, the high bit
      // marking a class reference and 1 being the index of the first class in the stream.
      b.raw({0x01, 0x80});
    }
    b.append(DrawObjFields().b).raw({0x00, 0x00});
    b.raw({0x01, 0x00});
  }
  // The last level also promised one member; a zero word, the null object, takes its place.
  b.raw({0x00, 0x00});
  return b.b;
}

TEST(ShapeArchive, HostileStreamsFailAsArchiveErrors) {
  struct Case {
    const char* what;
    Bytes bytes;
    ArchiveFault fault;
  };
  // Three points need six doubles, so five run out. 0x10000000 points of 16 bytes make 2^32, which
  // would wrap to 0 in 32 bits, so the size check must not be done there. In the back reference,
  // the class takes index 1 and the group index 2, so a member tagged 2 names the group still
  // being read.
  const Case cases[] = {
      {"negative point count", PolyWithCount(0xFFFFFFFF, 2), ArchiveFault::kEndOfStream},
      {"point count past the stream", PolyWithCount(3, 5), ArchiveFault::kEndOfStream},
      {"huge point count", PolyWithCount(0x10000000, 0), ArchiveFault::kEndOfStream},
      {"member referring back to its group", GroupWith(Builder().raw({0x01, 0x00, 0x02, 0x00})),
       ArchiveFault::kBackReference},
      {"layer as a member",
       GroupWith(Builder().raw({0x01, 0x00}).cls("CPicLayer").text("default").text("").raw({0, 0})),
       ArchiveFault::kWrongKind},
      {"groups nested past the cap", NestedGroups(plat::Archive::kMaxDepth + 2),
       ArchiveFault::kTooDeep},
      {"cell identifier cut short",
       [] {
         Builder b;
         // The four zero bytes are the action count and the member count; after them only 3 of the
         // 16 identifier bytes follow.
         b.raw({0x01, 0x00}).cls("CDrawCell").append(DrawObjFields().b).raw({0, 0, 0, 0});
         b.raw({1, 2, 3});
         return b.b;
       }(),
       ArchiveFault::kEndOfStream},
  };
  for (const Case& c : cases) {
    // Each stream is read twice: once for the exact fault, once through LoadObjectList, which must
    // return false with a message and leave no partly read objects in the list.
    EXPECT_EQ(FaultOf(c.bytes), c.fault) << c.what;
    CDrawObjList out;
    std::string error;
    EXPECT_FALSE(LoadObjectList(c.bytes, &out, &error)) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // The counter-check: two points with exactly four doubles load, so the failures above come from
  // the counts and not from the helper's framing.
  EXPECT_EQ(FaultOf(PolyWithCount(2, 4)), std::nullopt);
}

TEST(ShapeArchive, SeededMutationsFailCleanly) {
  const ViewTransform vt;
  CDrawCell cell;
  auto g = std::make_unique<CDrawGroup>();
  auto arrow = std::make_unique<CDrawArrow>();
  arrow->points = {{0, 0}, {30, 40}};
  g->members.push_back(std::move(arrow));
  auto pipe = std::make_unique<CDrawPipe>();
  pipe->points = {{0, 0}, {50, 0}, {50, 50}};
  g->members.push_back(std::move(pipe));
  cell.members.push_back(std::move(g));
  auto curve = std::make_unique<CDrawBezierFill>();
  curve->points = {{0, 0}, {5, 5}, {10, 0}, {5, -5}};
  curve->fillMode = 3;
  cell.members.push_back(std::move(curve));
  const Bytes golden = StoreList(cell);

  // A fixed seed repeats the same mutations on every run, so a failing round can be reproduced.
  std::mt19937 rng(20261217);
  plat::RecordDc dc;
  for (int round = 0; round < 1500; ++round) {
    Bytes b = golden;
    // One round in three truncates; the other two overwrite 1 to 4 bytes and keep the length.
    const int kind = round % 3;
    if (kind == 0) {
      // The remainder is below the size, so at least one byte is lost and the stream may become
      // empty.
      b.resize(rng() % b.size());
    } else {
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    }
    CDrawObjList out;
    // Failure is not required, since a changed coordinate or colour still loads; only what does
    // load is exercised further.
    if (LoadObjectList(b, &out)) {
      // Whatever loads is usable: draw, hit-test and store it again.
      for (auto& o : out) {
        o->Draw(&dc, vt, 0);
        o->DrawTracker(&dc, vt, 1);
        o->HitTest(vt, 10, 10, nullptr);
        RECT r;
        o->GetInvalRect(vt, &r);
        EXPECT_NE(StoreList(*o).size(), 0u);
      }
      // Keeps the recorded calls from piling up over 1500 rounds.
      dc.Clear();
    }
  }
}

}  // namespace
