// The drawing-object base: handles, hit tests at several zooms, handle
// moves, moving and scaling, property rows, event delivery to actions, run
// binding, deep copies, and pixel rectangles of NaN and huge positions.
#include "graphics/doc/draw_obj.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "graphics/doc/tests/model_fixture.h"
#include "platform/wnd/wnd.h"

namespace draw_obj_test {
namespace {

using modelfix::MakeAction;
using modelfix::TestAction;
using modelfix::TestScript;

// Comparisons such as less-than are false for NaN, so a plain range clamp may let it pass. The
// pixel rectangle test uses it to cover that case.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The corner lies 10 away from the origin on both axes, which keeps the box of handle 1 apart from
// that of handle 9 at the picture origin.
std::unique_ptr<CDrawObj> Box100() {
  auto o = std::make_unique<CDrawObj>();
  o->position = CFrect(10, 10, 110, 110);
  return o;
}

TEST(DrawObj, HandlePoints) {
  const ViewTransform vt;
  CDrawObj o;
  o.position = CFrect(10, 20, 30, 60);
  // Handles 1 to 8 run clockwise from the top-left corner, with odd numbers on corners and even
  // ones on the middles of sides. Handles 0 and 9 both give the origin.
  const CFpoint kWant[] = {{0, 0},   {10, 20}, {20, 20}, {30, 20}, {30, 40},
                           {30, 60}, {20, 60}, {10, 60}, {10, 40}, {0, 0}};
  for (int h = 0; h <= 9; ++h) {
    // Starts off the origin, so that handles 0 and 9 pass only if the call really writes (0, 0).
    CFpoint p(-1, -1);
    o.GetHandlePoint(&p, h);
    EXPECT_EQ(p, kWant[h]) << "handle " << h;
  }
  EXPECT_EQ(o.GetHandleCount(), 9);
  RECT r;
  o.GetHandleRect(vt, &r, 9);
  // At zoom 1 a handle box reaches 3 pixels to each side of its point.
  EXPECT_EQ(r.left, -3);
  EXPECT_EQ(r.top, -3);
  EXPECT_EQ(r.right, 3);
  EXPECT_EQ(r.bottom, 3);
}

TEST(DrawObj, HitTestAtZoomOne) {
  const ViewTransform vt;
  auto o = Box100();
  struct Case {
    double x, y;
    int want;
  };
  // A positive answer is a handle, 0 is a side and -1 is a miss. Handles are tried before sides,
  // so (10,60) gives 8 although it also lies on the left side.
  const Case kCases[] = {
      {12, 35, 0},    // 2 right of the left side
      {20, 35, -1},   // 10 right of it: the base has no inside
      {10, 10, 1},    // top-left corner
      {10, 60, 8},    // middle of the left side: handles come first
      {60, 10, 2},    //
      {110, 110, 5},  //
      {1, 1, 9},      // handle 9 sits at the picture origin
      {40, 108, 0},   // bottom side
      {60, 60, -1},
  };
  for (const Case& c : kCases) {
    CDrawObj* hit = nullptr;
    EXPECT_EQ(o->HitTest(vt, c.x, c.y, &hit), c.want) << c.x << "," << c.y;
    // The hit object is reported for sides and handles alike, and the pointer stays null on a
    // miss. The next check passes null for it, so callers may leave it out.
    EXPECT_EQ(hit, c.want >= 0 ? o.get() : nullptr);
    EXPECT_EQ(o->HitTestBody(vt, c.x, c.y, nullptr), c.want);
  }
}

TEST(DrawObj, HandleBoxesGrowOnlyAboveZoomTwo) {
  ViewTransform vt;
  auto o = Box100();
  // Five view pixels right of and below handle 1's view point.
  vt = ViewTransform{3.0, 0, 0};
  // Handle 1 is at view point 30, and 5 pixels away is within the half width of 6. At zoom 2 the
  // half width is just 3, so the same distance misses the box and falls through to the side.
  EXPECT_EQ(o->HitTest(vt, (30 + 5) / 3.0, (30 + 5) / 3.0, nullptr), 1);  // 12 x 12 box
  vt = ViewTransform{2.0, 0, 0};
  EXPECT_EQ(o->HitTest(vt, (20 + 5) / 2.0, (20 + 5) / 2.0, nullptr), 0);  // 6 x 6 box: the side
  // The scroll origin moves the view, not the picture.
  vt = ViewTransform{1.0, 100, 50};
  RECT r;
  o->GetHandleRect(vt, &r, 1);
  // The view position is the picture position times zoom minus the scroll origin: 10 - 100 = -90,
  // then 3 less for the box. The hit test below still takes picture coordinates.
  EXPECT_EQ(r.left, 10 - 100 - 3);
  EXPECT_EQ(r.top, 10 - 50 - 3);
  EXPECT_EQ(o->HitTest(vt, 10, 10, nullptr), 1);
}

TEST(DrawObj, MoveHandleTo) {
  const ViewTransform vt;
  struct Case {
    int handle;
    CFrect want;
    int result;
  };
  // A move writes just the edges that belong to the handle and does not put them in order: handle
  // 3 at x = 0 leaves left 10 and right 0. For handles outside 1 to 8 the position stays and the
  // result is the handle minus one, so 9 gives 8 and not a failure value.
  const Case kCases[] = {
      {1, {0, 5, 110, 110}, 1},  {2, {10, 5, 110, 110}, 2}, {3, {10, 5, 0, 110}, 3},
      {4, {10, 10, 0, 110}, 4},  {5, {10, 10, 0, 5}, 5},    {6, {10, 10, 110, 5}, 6},
      {7, {0, 10, 110, 5}, 7},   {8, {0, 10, 110, 110}, 8}, {0, {10, 10, 110, 110}, -1},
      {9, {10, 10, 110, 110}, 8}, {100, {10, 10, 110, 110}, 99},
  };
  for (const Case& c : kCases) {
    auto o = Box100();
    int h = c.handle;
    EXPECT_EQ(o->MoveHandleTo(vt, &h, 0, 5, 0), c.result) << c.handle;
    EXPECT_EQ(o->position, c.want) << c.handle;
  }
}

TEST(DrawObj, MoveScaleAndInside) {
  auto o = Box100();
  CFpoint zero;
  o->MoveBy(&zero);
  EXPECT_EQ(o->position, CFrect(10, 10, 110, 110));
  CFpoint d(5, -2);
  o->MoveBy(&d);
  EXPECT_EQ(o->position, CFrect(15, 8, 115, 108));

  CDrawObj s;
  s.position = CFrect(10, 10, 0, 0);
  // Left and top scale from 10 to 20. The size counts as positive, so 10 becomes 20 and is added
  // to the new corner, giving 40; the reversed edges come out in order.
  s.ScaleAbout(&zero, 2);
  EXPECT_EQ(s.position, CFrect(20, 20, 40, 40));

  CDrawObj in;
  in.position = CFrect(20, 20, 10, 10);  // reversed, still inside
  // The area is reversed too, on the vertical axis, so both rectangles have to be put in order
  // before they are compared.
  const CFrect area(0, 30, 30, 0);
  EXPECT_EQ(in.IsInside(&area), 1);
  // The left edge of 10 equals that of the object, and a shared edge does not count as inside.
  const CFrect touching(10, 0, 30, 30);
  EXPECT_EQ(in.IsInside(&touching), 0);  // strictly inside only
  EXPECT_EQ(in.GetCenter(), CFpoint(15, 15));
}

TEST(DrawObj, HandleCursors) {
  struct Case {
    int handle;
    HandleCursor want;
  };
  // Opposite handles share a cursor because they stretch along the same line. Handle 0 and unknown
  // numbers, negative ones included, fall back to the all-directions cursor.
  const Case kCases[] = {
      {0, HandleCursor::kSizeAll},  {1, HandleCursor::kSizeNWSE}, {5, HandleCursor::kSizeNWSE},
      {2, HandleCursor::kSizeNS},   {6, HandleCursor::kSizeNS},   {3, HandleCursor::kSizeNESW},
      {7, HandleCursor::kSizeNESW}, {4, HandleCursor::kSizeWE},   {8, HandleCursor::kSizeWE},
      {9, HandleCursor::kHand},     {100, HandleCursor::kHand},   {42, HandleCursor::kSizeAll},
      {-1, HandleCursor::kSizeAll},
  };
  CDrawObj o;
  for (const Case& c : kCases) EXPECT_EQ(o.GetHandleCursor(c.handle), c.want) << c.handle;
}

TEST(DrawObj, PixelRectanglesOfNaNAndHugePositions) {
  ViewTransform vt;
  CDrawObj o;
  // NaN counts as pixel 0, so the left edge is 0 - 4 = -4. The huge right edge is held at
  // INT32_MAX, and adding the margin of 4 must not wrap it round to a negative value.
  o.position = CFrect(kNaN, 0, 1e300, 10);
  RECT r;
  o.GetInvalRect(vt, &r);
  EXPECT_EQ(r.left, -4);
  EXPECT_EQ(r.top, -4);
  EXPECT_EQ(r.right, INT32_MAX);
  EXPECT_EQ(r.bottom, 14);

  // The same at the other end: subtracting 4 from INT32_MIN stays at INT32_MIN, and the NaN edges
  // give 0 + 4 = 4.
  o.position = CFrect(-1e300, -1e300, kNaN, kNaN);
  o.GetInvalRect(vt, &r);
  EXPECT_EQ(r.left, INT32_MIN);
  EXPECT_EQ(r.top, INT32_MIN);
  EXPECT_EQ(r.right, 4);
  EXPECT_EQ(r.bottom, 4);
  o.GetHandleRect(vt, &r, 1);
  EXPECT_EQ(r.left, INT32_MIN);
  // The left side of the box is already at the limit while the right side still moves by 3, so the
  // box is narrower than usual but not inverted.
  EXPECT_EQ(r.right, INT32_MIN + 3);
  // The NaN corner's handles land on pixel 0; handle 4 is the first there.
  EXPECT_EQ(o.HitTest(vt, 0, 0, nullptr), 4);
  EXPECT_EQ(o.HitTest(vt, 50, 50, nullptr), -1);

  // A huge zoom does not overflow the handle boxes either.
  o.position = CFrect(1, 1, 2, 2);
  vt = ViewTransform{1e300, 0, 0};
  EXPECT_EQ(o.HitTest(vt, 5, 5, nullptr), -1);
}

TEST(DrawObj, InvalidRectangleAccumulates) {
  const ViewTransform vt;
  CDrawObj a;
  a.position = CFrect(30, 30, 10, 10);  // reversed: normalised first
  // An all-zero rectangle means that nothing has been collected yet. It is replaced, not joined;
  // otherwise the left and top edges would stay at 0 instead of becoming 6.
  RECT acc{0, 0, 0, 0};
  a.AddInvalRect(vt, &acc);
  EXPECT_EQ(acc.left, 6);
  EXPECT_EQ(acc.top, 6);
  EXPECT_EQ(acc.right, 34);
  EXPECT_EQ(acc.bottom, 34);
  CDrawObj b;
  // Joining takes the outermost edges of both: the top falls to 0 - 4 = -4 and the right grows to
  // 110 + 4 = 114, while the bottom keeps the larger 34.
  b.position = CFrect(100, 0, 110, 5.4);
  b.AddInvalRect(vt, &acc);
  EXPECT_EQ(acc.left, 6);
  EXPECT_EQ(acc.top, -4);
  EXPECT_EQ(acc.right, 114);
  EXPECT_EQ(acc.bottom, 34);
  // A reversed accumulator is put in order first, as 40 to 50, before the union is taken.
  RECT reversed{50, 50, 40, 40};
  b.AddInvalRect(vt, &reversed);
  EXPECT_EQ(reversed.left, 40);
  EXPECT_EQ(reversed.right, 114);
  EXPECT_EQ(reversed.top, -4);
  EXPECT_EQ(reversed.bottom, 50);
}

TEST(DrawObj, PropertyRowsAndSetProp) {
  CDrawObj o;
  o.name = "pump";
  o.comment = "c";
  PropItem rows[kMaxPropItems];
  PropList list{0, rows};
  EXPECT_EQ(o.GetPropList(&list), 3);
  EXPECT_EQ(list.count, 3);
  EXPECT_EQ(rows[0].id, 0);
  EXPECT_EQ(rows[0].kind, 0x84u);
  // The base type code 0 has no type name: the row shows "" instead of null.
  ASSERT_NE(rows[0].value, 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(rows[0].value), "");
  EXPECT_STREQ(rows[0].label, "\xC0\xE0\xD0\xCD");  // 类型
  EXPECT_EQ(rows[1].id, 1);
  EXPECT_EQ(rows[1].kind, 4u);
  EXPECT_STREQ(reinterpret_cast<const char*>(rows[1].value), "pump");
  EXPECT_EQ(rows[2].id, 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(rows[2].value), "c");
  EXPECT_EQ(rows[2].min, 0);
  EXPECT_EQ(rows[2].max, 0);

  // Text goes in as a pointer in the integer argument, the same form in which the rows hand it
  // out.
  EXPECT_EQ(o.SetProp(1, reinterpret_cast<intptr_t>("valve")), 1);
  EXPECT_EQ(o.name, "valve");
  EXPECT_EQ(o.SetProp(2, 0), 1);  // a null text clears
  EXPECT_EQ(o.comment, "");
  // The base class does not know this id. It answers 0 and leaves the line width at its default of
  // 1.
  EXPECT_EQ(o.SetProp(5, 3), 0);
  EXPECT_EQ(o.lineWidth, 1);

  ActItem acts[kMaxActItems];
  // The count of 7 is a leftover on purpose: the call must set it to 0 even when there are no rows
  // to add.
  ActList al{7, acts};
  EXPECT_EQ(o.GetActionList(&al), 0);
  EXPECT_EQ(al.count, 0);

  // One call sets the line colour and the text colour together.
  o.SetColor(0x123456);
  EXPECT_EQ(o.color, 0x123456u);
  EXPECT_EQ(o.textColor, 0x123456u);
  EXPECT_EQ(o.IsType(0), 1);
  EXPECT_EQ(o.IsType(5), 0);
  EXPECT_EQ(o.GetTypeName(), nullptr);
}

TEST(DrawObj, FindByNameNeedsAName) {
  CDrawObj o;
  o.name = "a";
  EXPECT_EQ(o.FindByName("a"), &o);
  EXPECT_EQ(o.FindByNameLocal("a"), &o);
  EXPECT_EQ(o.FindByName("b"), nullptr);
  // A null name is a miss and is not compared with the stored name.
  EXPECT_EQ(o.FindByName(nullptr), nullptr);
  EXPECT_EQ(o.FindByNameLocal(nullptr), nullptr);
}

TEST(DrawObjEvents, PeriodicActionRunsOnItsOwnTicks) {
  CDrawObj o;
  auto* a = static_cast<TestAction*>(
      o.actions.emplace_back(MakeAction(2, kTriggerPeriodic, 1000)).get());
  // A periodic action ignores the cycle event. On ticks it runs when the number modulo the period
  // in units of 100 ms is 1, so 1000 ms gives the divisor 10.
  EXPECT_EQ(o.FireEvent(kEventCycle, 0, 0), 0);
  EXPECT_EQ(o.FireEvent(kEventTick, 11, 0), 1);  // 11 mod 10 = 1
  EXPECT_EQ(o.FireEvent(kEventTick, 12, 0), 0);
  EXPECT_EQ(a->runs, 1);

  // Periods below 200 ms run on every tick, 0 included.
  for (uint32_t period : {0u, 150u}) {
    a->period = period;
    a->runs = 0;
    for (unsigned t = 1; t <= 5; ++t) o.FireEvent(kEventTick, t, 0);
    EXPECT_EQ(a->runs, 5) << period;
  }
  a->period = 400;
  a->runs = 0;
  // A period of 400 ms gives the divisor 4, which leaves the remainder 1 on ticks 1, 5 and 9.
  for (unsigned t = 1; t <= 12; ++t) o.FireEvent(kEventTick, t, 0);
  EXPECT_EQ(a->runs, 3);  // 1, 5, 9
}

TEST(DrawObjEvents, EachActionAnswersItsOwnTrigger) {
  CDrawObj o;
  auto* cyc = static_cast<TestAction*>(o.actions.emplace_back(MakeAction(2, 0, 1000)).get());
  auto* click = static_cast<TestAction*>(o.actions.emplace_back(MakeAction(101, 101, 0)).get());
  auto* silent = static_cast<TestAction*>(o.actions.emplace_back(MakeAction(3, 0, 0)).get());
  // FireEvent adds up what the actions answer and not how many ran: two actions run on the cycle
  // event below, yet the result is 1.
  silent->answer = 0;  // runs, but does not count
  EXPECT_EQ(o.FireEvent(kEventCycle, 0, 0), 1);
  EXPECT_EQ(silent->runs, 1);
  EXPECT_EQ(o.FireEvent(kEventTick, 1, 0), 0);
  EXPECT_EQ(o.FireEvent(kEventClick, 0, 7), 1);
  EXPECT_EQ(o.FireEvent(kEventLeftDown, 0, 7), 0);
  EXPECT_EQ(cyc->runs, 1);
  EXPECT_EQ(click->runs, 1);

  // The base Execute runs a script action's machine and answers 1; an
  // expression action without its engine answers 0.
  struct BaseExecute : CAction {
    const char* ArchiveClassName() const override { return "TestBase"; }
    void Serialize(plat::Archive&) override {}
  } plain;
  auto* script = new TestScript;
  plain.script.reset(script);
  // The answer is 1 even though the script has no machine yet and its main part has not run. A
  // result of 1 is therefore no proof that script code was executed.
  EXPECT_EQ(plain.RunIfDue(0, 0, 0), 1);
  EXPECT_EQ(script->mains, 0);
  script->machine = true;
  EXPECT_EQ(plain.RunIfDue(0, 0, 0), 1);
  EXPECT_EQ(script->mains, 1);
  plain.linkMode = kLinkExpression;
  EXPECT_EQ(plain.RunIfDue(0, 0, 0), 0);
}

TEST(PictureCycle, CycleEventTicks) {
  struct Case {
    int cycle;
    const char* due;  // ticks 1..12
  };
  // Cycles are cut to whole ticks of 100 ms, so 250 acts like 200 and is due on every second tick.
  // Zero, negative and short cycles are due on each tick.
  const Case kCases[] = {
      {50, "111111111111"},
      {150, "111111111111"},
      {250, "101010101010"},
      {1000, "100000000010"},
      {0, "111111111111"},
      {-500, "111111111111"},
  };
  for (const Case& c : kCases) {
    CPicObj pic;
    pic.cycle = c.cycle;
    pic.EnsureLayer();
    auto o = std::make_unique<CDrawObj>();
    auto* onCycle = static_cast<TestAction*>(o->actions.emplace_back(MakeAction(2, 0, 0)).get());
    auto* onTick = static_cast<TestAction*>(o->actions.emplace_back(MakeAction(3, 1, 0)).get());
    pic.layers[0]->objects.push_back(std::move(o));
    std::string got;
    for (unsigned t = 1; t <= 12; ++t) {
      got += pic.IsCycleTick(t) ? '1' : '0';
      const int before = onCycle->runs;
      const int ran = pic.FireTick(t);
      // The tick action contributes 1 each time and the cycle action adds another 1 on due ticks,
      // so the return value must match both counters.
      EXPECT_EQ(ran, 1 + (onCycle->runs - before));
    }
    EXPECT_EQ(got, c.due) << c.cycle;
    EXPECT_EQ(onTick->runs, 12);
    EXPECT_EQ(onCycle->runs, static_cast<int>(std::count(got.begin(), got.end(), '1')));
  }
}

TEST(DrawObjRun, InitRunBindsOnceAndMarksMouseActions) {
  struct Case {
    int kind;
    int mouse;
  };
  // The edges of the mouse range: kinds 101 and 105 set the flag, while 100 and 106 do not.
  const Case kCases[] = {{2, 0}, {100, 0}, {101, 1}, {105, 1}, {106, 0}, {500, 0}};
  for (const Case& c : kCases) {
    CDrawObj o;
    auto* a = static_cast<TestAction*>(o.actions.emplace_back(MakeAction(c.kind, 0, 0)).get());
    auto* script = new TestScript;
    a->script.reset(script);
    RECT dirty{};
    CPicObj pic;
    // The context names no owner. Attach fills in the object itself, and InitRun then hands the
    // completed context on to each action.
    const ObjContext ctx{&pic, nullptr, 11, 22, &dirty, 0};
    EXPECT_EQ(o.Attach(&ctx, kRunModeRun), 1);
    EXPECT_EQ(o.context.owner, &o);
    EXPECT_EQ(o.context.view, 11u);
    o.InitRun(&ctx);
    EXPECT_EQ(o.hasMouseActions, c.mouse) << c.kind;
    EXPECT_EQ(o.running, 1);
    EXPECT_EQ(script->prepared, 1);
    EXPECT_EQ(a->bound.owner, &o);
    EXPECT_EQ(a->bound.picture, &pic);
    EXPECT_EQ(a->owner, &o);
    EXPECT_EQ(a->host, 22u);
    EXPECT_EQ(a->dirtyRect, &dirty);
    // A second call must not prepare the script again.
    o.InitRun(&ctx);  // once only
    EXPECT_EQ(script->prepared, 1);

    o.SetMarked(1);  // ignored while running
    EXPECT_EQ(o.marked, 0);
    CDrawObj* m = nullptr;
    EXPECT_EQ(o.GetMarked(&m), 0);
  }
}

TEST(DrawObjRun, InitScriptsRunForScriptActionsWithAMachine) {
  CDrawObj o;
  TestScript* scripts[3];
  // Each row fails a different condition: the second action has a machine but is an expression
  // link, and the third is a script link without a machine. The first meets both and runs its init
  // script.
  const uint32_t links[3] = {kLinkScript, kLinkExpression, kLinkScript};
  const bool machines[3] = {true, true, false};
  for (int i = 0; i < 3; ++i) {
    auto a = MakeAction(i, 0, 0, links[i]);
    scripts[i] = new TestScript;
    scripts[i]->machine = machines[i];
    a->script.reset(scripts[i]);
    o.actions.push_back(std::move(a));
  }
  o.RunInitScripts();
  EXPECT_EQ(scripts[0]->inits, 1);
  EXPECT_EQ(scripts[1]->inits, 0);
  EXPECT_EQ(scripts[2]->inits, 0);
  // Events still reach all three actions, so the conditions for init scripts do not decide which
  // actions take part later.
  EXPECT_EQ(o.FireEvent(kEventCycle, 0, 0), 3);
}

TEST(DrawObjActions, LookupRemoveAndTips) {
  CDrawObj o;
  // Two actions share kind 2. Lookups return the first match in list order, so the expression link
  // hides the script link until it is removed.
  o.actions.push_back(MakeAction(2, 0, 0, kLinkExpression));
  o.actions.push_back(MakeAction(5, 0, 0, kLinkScript));
  o.actions.push_back(MakeAction(2, 0, 0, kLinkScript));
  EXPECT_EQ(o.GetActionLink(2), 1u);
  EXPECT_EQ(o.GetActionLink(5), 2u);
  EXPECT_EQ(o.GetActionLink(9), 0u);
  EXPECT_EQ(o.FindAction(2), o.actions[0].get());
  EXPECT_EQ(o.FindAction(9), nullptr);

  // The old text has to disappear even though no action has a note yet.
  std::string tip = "old";
  o.GetActionTip(&tip);
  EXPECT_EQ(tip, "");
  o.actions[1]->note = "second";
  o.actions[2]->note = "third";
  o.GetActionTip(&tip);
  // The first action that has a note supplies the tip; the third one is not appended.
  EXPECT_EQ(tip, "second\n");

  // Removes the first match alone, which is why the other kind-2 action can still be found
  // afterwards.
  EXPECT_EQ(o.RemoveAction(2), 1);
  ASSERT_EQ(o.actions.size(), 2u);
  EXPECT_EQ(o.actions[0]->GetKind(), 5);
  EXPECT_EQ(o.GetActionLink(2), 2u);  // the other kind-2 action now
  EXPECT_EQ(o.RemoveAction(9), 0);
}

TEST(DrawObjClone, DeepCopyWithTwoActions) {
  // The copy has to create actions of the test class, which must be known by its class name first.
  // The next test shows that an unknown class cannot be copied.
  modelfix::RegisterDoubles();
  CDrawObj o;
  o.name = "tank";
  o.position = CFrect(1, 2, 3, 4);
  o.fillColor2 = 0xABCDEF;
  o.actions.push_back(MakeAction(2, 1, 400, kLinkExpression));
  o.actions.push_back(MakeAction(101, 101, 0));
  o.actions[0]->expressionText = "TV(t1)>3";
  o.actions[1]->note = "n";
  RECT dirty{};
  const ViewTransform shown{2.0, 3, 4};
  const ObjContext ctx{nullptr, nullptr, 5, 6, &dirty, 0, &shown};
  // The source is attached and running before it is copied, so its run-time members hold real
  // values and the zero checks on the copy mean something.
  o.Attach(&ctx, kRunModeRun);
  o.InitRun(&ctx);
  o.tipText = "tip";

  std::unique_ptr<CDrawObj> c = o.Clone();
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c.get(), &o);
  EXPECT_STREQ(c->ArchiveClassName(), "CDrawObj");
  EXPECT_EQ(c->name, "tank");
  EXPECT_EQ(c->position, o.position);
  EXPECT_EQ(c->fillColor2, 0xABCDEFu);
  ASSERT_EQ(c->actions.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto* src = static_cast<TestAction*>(o.actions[i].get());
    // The dynamic cast checks the real class of the copied action; a copy cut down to the base
    // class would give null here.
    auto* dst = dynamic_cast<TestAction*>(c->actions[i].get());
    ASSERT_NE(dst, nullptr);
    EXPECT_NE(dst, src);
    EXPECT_EQ(dst->kind, src->kind);
    EXPECT_EQ(dst->trigger, src->trigger);
    EXPECT_EQ(dst->period, src->period);
    EXPECT_EQ(dst->linkMode, src->linkMode);
    EXPECT_EQ(dst->expressionText, src->expressionText);
    EXPECT_EQ(dst->note, src->note);
    EXPECT_EQ(dst->owner, nullptr);  // run context not copied
  }
  EXPECT_EQ(c->running, 0);
  EXPECT_EQ(c->hasMouseActions, 0);
  EXPECT_EQ(c->context.transform, nullptr);  // nor the view it was shown in
  EXPECT_EQ(c->tipText, "");
  EXPECT_EQ(c->context.view, 0u);

  CDrawObjList list;
  o.CloneTo(&list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->name, "tank");
}

TEST(DrawObjClone, UnregisteredClassGivesNull) {
  // Reports a class name that was not registered. Clone then returns null, and CloneTo adds no
  // entry instead of a null one, so lists need no null checks on this account.
  struct Stray : CDrawObj {
    const char* ArchiveClassName() const override { return "TestStray"; }
  };
  Stray s;
  EXPECT_EQ(s.Clone(), nullptr);
  CDrawObjList list;
  s.CloneTo(&list);
  EXPECT_TRUE(list.empty());
}

}  // namespace

namespace {

TEST(DrawObjView, MoveHandleInvalidatesOldAndNewWithoutErase) {
  const ViewTransform vt;
  const HWND view = plat::CreatePlainWindow(0, RECT{0, 0, 800, 600});
  ASSERT_NE(view, 0u);
  auto o = Box100();
  int h = 5;
  // With a view given, the area before the move and the area after it are both marked for
  // repainting; leaving out the old one would keep stale pixels on screen.
  EXPECT_EQ(o->MoveHandleTo(vt, &h, 200, 150, view), 5);
  RECT upd;
  ASSERT_TRUE(plat::GetUpdateRect(view, &upd, FALSE));
  // Old (10,10)-(110,110) and new (10,10)-(200,150), each grown by 4.
  EXPECT_EQ(upd.left, 6);
  EXPECT_EQ(upd.top, 6);
  EXPECT_EQ(upd.right, 204);
  EXPECT_EQ(upd.bottom, 154);
  EXPECT_FALSE(plat::UpdateNeedsErase(view));
  // Clears the pending area, so that the following checks see just what their own calls add.
  plat::ValidateRect(view, nullptr);

  // An invalid handle touches nothing; a null view invalidates nothing.
  h = 0;
  EXPECT_EQ(o->MoveHandleTo(vt, &h, 1, 1, view), -1);
  EXPECT_FALSE(plat::GetUpdateRect(view, &upd, FALSE));
  h = 1;
  // The object still moves to the new corner here; it is the repainting alone that depends on a
  // view.
  o->MoveHandleTo(vt, &h, 50, 50, 0);
  EXPECT_FALSE(plat::GetUpdateRect(view, &upd, FALSE));

  // The old rectangle alone, when the move goes outside the window.
  o->position = CFrect(700, 500, 780, 580);
  h = 5;
  o->MoveHandleTo(vt, &h, 5000, 5000, view);
  ASSERT_TRUE(plat::GetUpdateRect(view, &upd, FALSE));
  EXPECT_EQ(upd.left, 696);
  EXPECT_EQ(upd.top, 496);
  // The new corner at 5000 lies far outside, so the update area ends at the window's own edges,
  // 800 and 600. Left and top are 700 - 4 and 500 - 4.
  EXPECT_EQ(upd.right, 800);
  EXPECT_EQ(upd.bottom, 600);
  EXPECT_TRUE(plat::DestroyWindow(view));
}

}  // namespace
}  // namespace draw_obj_test
