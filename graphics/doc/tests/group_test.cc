// Groups and cells: the frame, forwarding to members, name searches, events,
// run-time hits; and the base drawing slots (focus frame, tracker boxes).
#include <gtest/gtest.h>

#include "graphics/doc/draw_group.h"
#include "graphics/doc/draw_helpers.h"
#include "graphics/doc/draw_line.h"
#include "graphics/doc/pic_obj.h"
#include "graphics/doc/tests/model_fixture.h"
#include "graphics/doc/tests/shape_test_util.h"
#include "platform/gdi/dc.h"

namespace {

using plat::DcOp;
using plat::RecordDc;
using shapetest::Count;
using shapetest::Make;

// Builds small groups and cells from polygons and lines, then checks how calls on the container
// reach its members and how its own frame relates to their box. The frame is separate state:
// SyncFrame copies the members' box into it, handle moves change it alone, and FitToFrame scales
// the members to match it. Later tests cover searches, events, hits, property and action rows, and
// the pixels recorded by a RecordDc. This helper supplies the usual member, a four-corner polygon
// whose box is exactly the given rectangle.
std::unique_ptr<CDrawPolygon> Square(double l, double t, double r, double b,
                                     const char* name = "") {
  auto p = Make<CDrawPolygon>({{l, t}, {r, t}, {r, b}, {l, b}});
  p->name = name;
  return p;
}

TEST(DrawGroup, FitToFrameScalesUniformlyOrResets) {
  const ViewTransform vt;
  CDrawGroup g;
  g.members.push_back(Square(0, 0, 100, 50));
  g.SyncFrame();
  EXPECT_EQ(g.frame, CFrect(0, 0, 100, 50));
  int h = 5;
  // Handle 5 is the bottom right corner. The drag changes the frame only; the members keep their
  // size until FitToFrame runs.
  g.MoveHandleTo(vt, &h, 200, 60, 0);
  EXPECT_EQ(g.frame, CFrect(0, 0, 200, 60));
  g.FitToFrame();  // dw = 100 > dh = 10: s = sx = 2
  CFrect box;
  // One factor serves both axes, so the height becomes 50 * 2 = 100 rather than the dragged 60,
  // and the frame is then taken from the members again.
  g.GetPosition(&box);
  EXPECT_EQ(box, CFrect(0, 0, 200, 100));
  EXPECT_EQ(g.frame, box);

  CDrawGroup tiny;
  tiny.members.push_back(Square(0, 0, 100, 50));
  tiny.frame = {0, 0, 0.05, 50};
  tiny.FitToFrame();  // s = 0.0005: reset
  EXPECT_EQ(tiny.frame, CFrect(0, 0, 100, 50));
  tiny.GetPosition(&box);
  EXPECT_EQ(box, CFrect(0, 0, 100, 50));

  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Infinite or NaN sides must not reach the members' coordinates, since scaling by them could not
  // be undone. The frame falls back to the untouched members' box.
  for (const CFrect& bad : {CFrect(0, 0, inf, 50), CFrect(0, 0, nan, nan), CFrect(-inf, 0, 10, inf)}) {
    CDrawGroup g2;
    g2.members.push_back(Square(0, 0, 100, 50));
    g2.frame = bad;
    g2.FitToFrame();
    EXPECT_EQ(g2.frame, CFrect(0, 0, 100, 50));
    g2.GetPosition(&box);
    EXPECT_EQ(box, CFrect(0, 0, 100, 50));
  }
  // A degenerate frame does nothing.
  CDrawGroup flat;
  flat.members.push_back(Square(0, 0, 100, 50));
  flat.frame = {0, 0, 100, 0};
  flat.FitToFrame();
  EXPECT_EQ(flat.frame, CFrect(0, 0, 100, 0));
}

TEST(DrawGroup, FrameHandlesMoveTheFrameOnly) {
  const ViewTransform vt;
  CDrawGroup g;
  g.members.push_back(Square(10, 10, 20, 20));
  g.SyncFrame();
  int h = 0;
  // Handle numbers outside 1 to 8 only produce a return value: 0 gives -1 and 9 gives 8. The right
  // and bottom sides are still 20 after the next move.
  EXPECT_EQ(g.MoveHandleTo(vt, &h, 5, 5, 0), -1);
  h = 9;
  EXPECT_EQ(g.MoveHandleTo(vt, &h, 5, 5, 0), 8);
  h = 1;
  g.MoveHandleTo(vt, &h, 0, 0, 0);
  EXPECT_EQ(g.frame, CFrect(0, 0, 20, 20));
  CFpoint p;
  g.GetHandlePoint(&p, 1);
  EXPECT_EQ(p, CFpoint(0, 0));
  CFrect box;
  g.GetPosition(&box);
  EXPECT_EQ(box, CFrect(10, 10, 20, 20));
  // A hit on a handle returns its number, while a hit on the frame elsewhere returns 0, so 0 means
  // success and -1 is the miss.
  EXPECT_EQ(g.HitTest(vt, 0, 0, nullptr), 1);
  EXPECT_EQ(g.HitTest(vt, 0, 15, nullptr), 0);  // on the frame's left side
}

// A picture-level group "g" holding line "a" and a cell "c" with line "b".
std::unique_ptr<CDrawGroup> NamedTree() {
  auto cell = std::make_unique<CDrawCell>();
  cell->name = "c";
  auto b = Make<CDrawLine>({{0, 0}, {1, 1}});
  b->name = "b";
  cell->members.push_back(std::move(b));
  auto g = std::make_unique<CDrawGroup>();
  g->name = "g";
  auto a = Make<CDrawLine>({{0, 0}, {1, 1}});
  a->name = "a";
  // The search test picks members by index, so the line must stay first and the cell second.
  g->members.push_back(std::move(a));
  g->members.push_back(std::move(cell));
  return g;
}

TEST(DrawGroup, NameSearchesThroughGroupsAndCells) {
  CPicObj pic;
  pic.EnsureLayer();
  pic.layers[0]->objects.push_back(NamedTree());
  // The casts rely on the shape NamedTree builds. The raw pointers stay valid because the picture
  // owns the tree for the whole test.
  auto* g = static_cast<CDrawGroup*>(pic.layers[0]->objects[0].get());
  auto* cell = static_cast<CDrawCell*>(g->members[1].get());
  CDrawObj* a = g->members[0].get();
  CDrawObj* b = cell->members[0].get();

  // The local search finds a cell by its own name but does not enter it, so "b" stays hidden;
  // FindByName goes through the cell and finds it.
  EXPECT_EQ(g->FindByNameLocal("a"), a);
  EXPECT_EQ(g->FindByNameLocal("b"), nullptr);
  EXPECT_EQ(g->FindByNameLocal("c"), cell);
  EXPECT_EQ(g->FindByName("b"), b);
  EXPECT_EQ(cell->FindByNameLocal("b"), nullptr);
  EXPECT_EQ(cell->FindByName("b"), b);

  EXPECT_EQ(pic.FindByName("a"), a);
  EXPECT_EQ(pic.FindByName("b"), nullptr);
  // With a start object the picture searches from there and does enter cells. Without one it
  // behaves like the local search, and a start at the line "a" has nothing below it to find.
  EXPECT_EQ(pic.FindByName("b", cell), b);
  EXPECT_EQ(pic.FindByName("b", g), b);
  EXPECT_EQ(pic.FindByName("b", a), nullptr);
  EXPECT_EQ(pic.FindByName("", cell), cell);
}

TEST(DrawGroup, FireEventSumsOwnAndMembers) {
  modelfix::RegisterDoubles();
  auto member = Square(0, 0, 10, 10);
  member->actions.push_back(modelfix::MakeAction(101, 101, 0));
  CDrawGroup g;
  g.members.push_back(std::move(member));
  g.members.push_back(Square(20, 20, 30, 30));
  // Each action double answers 1, so the total is 1 from the member alone and 2 once the group has
  // its own action. Nothing is set for event 102.
  EXPECT_EQ(g.FireEvent(101, 0, 0), 1);
  g.actions.push_back(modelfix::MakeAction(101, 101, 0));
  EXPECT_EQ(g.FireEvent(101, 0, 0), 2);
  EXPECT_EQ(g.FireEvent(102, 0, 0), 0);
}

TEST(DrawGroup, RunTimeHitReturnsTheMember) {
  const ViewTransform vt;
  CDrawGroup g;
  g.members.push_back(Square(0, 0, 10, 10));
  g.members.push_back(Square(90, 90, 100, 100));
  g.SyncFrame();
  ObjContext ctx;
  // Attach in run mode followed by InitRun makes the group run, which changes hit testing from the
  // edit behaviour checked in the next test.
  g.Attach(&ctx, kRunModeRun);
  g.InitRun(&ctx);
  CDrawObj* hit = nullptr;
  EXPECT_EQ(g.HitTest(vt, 95, 95, &hit), 0);
  EXPECT_EQ(hit, g.members[1].get());
  EXPECT_EQ(hit->marked, 0);  // running objects are never marked
  hit = nullptr;
  // The point lies inside the group's frame but between the two squares. At run time the frame
  // itself does not count, and the out pointer is left null.
  EXPECT_EQ(g.HitTest(vt, 50, 50, &hit), -1);
  EXPECT_EQ(hit, nullptr);
  EXPECT_EQ(g.HitTest(vt, 150, 50, &hit), -1);
}

TEST(DrawGroup, EditHitMarksTheMemberOnlyWithAnOutParameter) {
  const ViewTransform vt;
  CDrawGroup g;
  g.members.push_back(Square(0, 0, 10, 10));
  auto inner = std::make_unique<CDrawGroup>();
  inner->members.push_back(Square(50, 50, 60, 60));
  inner->SyncFrame();
  g.members.push_back(std::move(inner));
  // No frame: the members' box decides.
  EXPECT_EQ(g.HitTest(vt, 5, 5, nullptr), 0);
  EXPECT_EQ(g.members[0]->marked, 0);
  CDrawObj* hit = nullptr;
  EXPECT_EQ(g.HitTest(vt, 5, 5, &hit), 0);
  EXPECT_EQ(hit, g.members[0].get());
  EXPECT_EQ(hit->marked, 1);
  CDrawObj* marked = nullptr;
  EXPECT_EQ(g.GetMarked(&marked), 1);
  EXPECT_EQ(marked, hit);
  // Clearing the mark on the group also clears it on the members, so GetMarked then counts none.
  g.SetMarked(0);
  EXPECT_EQ(g.GetMarked(&marked), 0);
  // Through the inner group the polygon answers and is marked; the inner
  // group itself is never marked by this.
  hit = nullptr;
  EXPECT_EQ(g.HitTest(vt, 55, 55, &hit), 0);
  EXPECT_EQ(hit->GetObjType(), kObjPolygon);
  EXPECT_EQ(hit->marked, 1);
}

TEST(DrawGroup, IsTypeLooksAtEveryDepth) {
  auto inner = std::make_unique<CDrawGroup>();
  inner->members.push_back(Square(0, 0, 1, 1));
  CDrawCell outer;
  outer.members.push_back(std::move(inner));
  // The polygon sits two levels down, and the containers' own types count too, so one call answers
  // whether a type occurs in the tree.
  EXPECT_EQ(outer.IsType(kObjPolygon), 1);
  EXPECT_EQ(outer.IsType(kObjGroup), 1);
  EXPECT_EQ(outer.IsType(kObjCell), 1);
  EXPECT_EQ(outer.IsType(kObjLine), 0);
  EXPECT_EQ(outer.IsType(kObjPushButton), 0);
}

TEST(DrawGroup, WholeGroupOperationsFollowWithTheFrame) {
  CDrawGroup g;
  g.members.push_back(Square(0, 0, 10, 10));
  g.members.push_back(Make<CDrawLine>({{20, 20}, {30, 40}}));
  CFpoint d(5, -5);
  // SyncFrame was never called here. The members' box (0,0,30,40) moves by (5,-5), and the frame
  // is refreshed from the result.
  g.MoveBy(&d);
  EXPECT_EQ(g.frame, CFrect(5, -5, 35, 35));
  // Mirroring across x = 0 turns 5..35 into -35..-5; the sides come out in order and the vertical
  // range is unchanged.
  g.Mirror(0, 0, 0);
  EXPECT_EQ(g.frame, CFrect(-35, -5, -5, 35));
  PropItem items[kMaxPropItems];
  PropList list{0, items};
  ASSERT_EQ(g.GetPropList(&list), 6);
  EXPECT_EQ(items[3].id, kPropObjCount);
  EXPECT_EQ(items[3].value, 2);
  EXPECT_EQ(items[4].value, -35);
  // Setting the left coordinate shifts the group and returns 1; a property the group does not take
  // returns 0.
  EXPECT_EQ(g.SetProp(kPropTopX, 0), 1);
  EXPECT_EQ(g.frame.left, 0);
  EXPECT_EQ(g.SetProp(kPropColor, 0), 0);
  ActItem acts[kMaxActItems];
  ActList al{0, acts};
  EXPECT_EQ(g.GetActionList(&al), 0);
  CDrawObjList copies;
  // Cloning adds copies of the members straight to the list, without a group around them.
  g.CloneTo(&copies);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[1]->GetObjType(), kObjLine);
  EXPECT_EQ(g.Show(0), 0);
  EXPECT_EQ(g.members[1]->visible, 0);
}

TEST(DrawCell, RowsAndActions) {
  CDrawCell cell;
  cell.members.push_back(Square(3, 4, 10, 10));
  PropItem items[kMaxPropItems];
  PropList list{0, items};
  ASSERT_EQ(cell.GetPropList(&list), 7);
  EXPECT_EQ(items[3].id, kPropSubPicId);
  EXPECT_EQ(items[3].kind, 0x86u);
  // This row carries the address of cellId, not its value, so it is valid only while the cell
  // lives.
  EXPECT_EQ(items[3].value, reinterpret_cast<intptr_t>(&cell.cellId));
  EXPECT_EQ(items[4].id, kPropObjCount);
  EXPECT_EQ(items[4].kind, 0x80u);
  // No frame was set on the cell, yet the position rows show the member's left and top, 3 and 4.
  EXPECT_EQ(items[5].value, 3);
  EXPECT_EQ(items[6].value, 4);
  ActItem acts[kMaxActItems];
  ActList al{0, acts};
  ASSERT_EQ(cell.GetActionList(&al), 8);
  // The order of the rows is checked as well as their content.
  const int kinds[] = {7, 4, 5, 6, 101, 102, 103, 0};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(acts[i].kind, kinds[i]);
    EXPECT_EQ(acts[i].flags, (kinds[i] == 7 || kinds[i] == 0) ? 0x200u : 0x300u);
  }
}

TEST(DrawBase, DottedFramePixels) {
  RecordDc dc;
  DrawDottedFrame(&dc, RECT{0, 0, 6, 4});
  // Pixels are laid in black and white pairs, on opposite sides together, stepping by 2 and
  // stopping two short of the far edge: x takes 0 and 2, y only 0. The far sides lie at right - 1
  // = 5 and bottom - 1 = 3.
  EXPECT_EQ(dc.Log(),
            "SetPixel (0,0) #000000\nSetPixel (1,0) #FFFFFF\nSetPixel (0,3) #000000\n"
            "SetPixel (1,3) #FFFFFF\n"
            "SetPixel (2,0) #000000\nSetPixel (3,0) #FFFFFF\nSetPixel (2,3) #000000\n"
            "SetPixel (3,3) #FFFFFF\n"
            "SetPixel (0,0) #000000\nSetPixel (0,1) #FFFFFF\nSetPixel (5,0) #000000\n"
            "SetPixel (5,1) #FFFFFF\n");
  // A frame that saturated to the int range walks only the drawable part.
  RecordDc big;
  DrawDottedFrame(&big, RECT{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX});
  // Walking the full int range by 2 would take about two billion steps per axis, so this bound
  // fails if the clamp is lost.
  EXPECT_LT(big.Calls().size(), 300000u);
  RecordDc ring;
  FillEllipse(&ring, RECT{0, 0, 8, 8}, 0x123456);
  // The pen and brush share the fill colour, and both are replaced afterwards in reverse order so
  // later drawing does not inherit them.
  EXPECT_EQ(ring.Log(),
            "SelectPen cos/solid/0/#123456\nSelectBrush solid/#123456\n"
            "Ellipse (0,0,8,8) pen=cos/solid/0/#123456 brush=solid/#123456\n"
            "SelectBrush solid/#FFFFFF\nSelectPen cos/solid/1/#000000\n");
}

TEST(DrawBase, FocusFrameWhileMarkedAndTrackerBoxes) {
  const ViewTransform vt;
  CDrawObj obj;
  obj.position = {10, 10, 0, 0};  // not normalised
  RecordDc dc;
  obj.Draw(&dc, vt, 0);
  EXPECT_TRUE(dc.Calls().empty());
  obj.SetMarked(1);
  obj.Draw(&dc, vt, 0);
  // Outer frame (-2,-2,12,12) then (-1,-1,11,11): 4 pixels per step of 2.
  const auto px = dc.CallsOf(DcOp::kSetPixel);
  ASSERT_FALSE(px.empty());
  EXPECT_EQ(px[0].points[0].x, -2);
  EXPECT_EQ(px[0].points[0].y, -2);
  // A side of 14 gives 6 steps and one of 12 gives 5, so 48 + 40 = 88 pixels.
  EXPECT_EQ(px.size(), 4u * (6 + 6) + 4u * (5 + 5));
  // Running suppresses the focus frame even though the object is still marked.
  obj.running = 1;
  RecordDc none;
  obj.DrawFocus(&none, vt);
  EXPECT_TRUE(none.Calls().empty());

  RecordDc tracker;
  obj.DrawTracker(&tracker, vt, 3);
  EXPECT_TRUE(tracker.Calls().empty());
  obj.DrawTracker(&tracker, vt, 1);
  const auto inv = tracker.CallsOf(DcOp::kInvertRect);
  ASSERT_EQ(inv.size(), 9u);  // handle 9 sits at the origin
  // Boxes reach 3 units either way from their handle. The first surrounds (10,10) because the
  // reversed position is used as stored.
  EXPECT_EQ(inv[0].Describe(), "InvertRect (7,7,13,13)");
  EXPECT_EQ(inv[8].Describe(), "InvertRect (-3,-3,3,3)");

  CDrawGroup g;
  g.members.push_back(Square(0, 0, 10, 10));
  g.SyncFrame();
  RecordDc gt;
  // For a group, this mode gives eight handle boxes and a dotted frame.
  g.DrawTracker(&gt, vt, 2);
  EXPECT_EQ(Count(gt, DcOp::kInvertRect), 8);
  const auto gpx = gt.CallsOf(DcOp::kSetPixel);
  ASSERT_FALSE(gpx.empty());
  EXPECT_EQ(gpx[0].points[0].x, -2);  // (-4,-4,14,14) shrunk by 2
  RecordDc gd;
  g.Draw(&gd, vt, 0);
  EXPECT_EQ(Count(gd, DcOp::kPolygon), 1);
}

}  // namespace
