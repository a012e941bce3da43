// Actions on real drawing objects: the trigger schedule, the shared
// expression run and its tip text, each kind's effect, repainting, and the
// stored form of actions and scripts. Tag values come from test windows
// standing in for the view and the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>

#include "graphics/doc/action.h"
#include "graphics/doc/action_kinds.h"
#include "graphics/model/draw_ctrl.h"
#include "graphics/doc/draw_line.h"
#include "graphics/doc/draw_rect.h"
#include "graphics/doc/draw_text.h"
#include "graphics/doc/geometry.h"
#include "graphics/doc/model_classes.h"
#include "graphics/doc/pic_archive.h"
#include "graphics/doc/tests/model_fixture.h"
#include "graphics/doc/view_services.h"
#include "graphics/doc/tests/shape_test_util.h"
#include "graphics/model/tests/tag_windows.h"
#include "platform/core/archive.h"
#include "common/mem_file.h"
#include "platform/wnd/wnd.h"

namespace {

using modelfix::Builder;
using modelfix::Bytes;
using shapetest::Box;

// Runs one action at a time against a real drawing object, with two table windows answering for
// the view and the host. Live hands the object its action, sets the expression and starts the run;
// RunWith then rebinds that same action to further expressions. Repaints show up in one of two
// places: with a window handle passed to Execute they reach that window's update region, with 0
// they gather in dirty_. Both places keep their content between runs, so a test clears them before
// it measures.
class Actions : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX counts zones westward, so CST-8 lies eight hours ahead of UTC. The tip prints local
    // time, and the expected 08:00:00.300 would differ by machine without a fixed zone; tzset
    // makes the C library take up the new value.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  // Without a view the context's window handle is 0, which is how the tests make an object that
  // has nowhere to send a picture link. The context points at dirty_, so it must not outlive the
  // fixture.
  ObjContext Ctx(bool withView = true) {
    ObjContext c;
    c.view = withView ? view_.hwnd : 0;
    c.host = host_.hwnd;
    c.dirtyRect = &dirty_;
    return c;
  }
  // Adds the action to the object and brings the object to life.
  template <class T>
  T* Live(CDrawObj& obj, std::unique_ptr<T> a, const std::string& expr, bool withView = true) {
    // The plain pointer is taken before the move, while the unique_ptr still holds the action. The
    // object owns it afterwards, so the returned pointer is good just as long as the object lives.
    T* raw = a.get();
    // Must come before InitRun: several tests call Execute straight after Live with no Bind of
    // their own, so the expression has to be in place when the object starts.
    raw->expressionText = expr;
    obj.actions.push_back(std::move(a));
    const ObjContext c = Ctx(withView);
    obj.InitRun(&c);
    return raw;
  }
  // Binds the action anew to another expression and runs it.
  int RunWith(CAction* a, const std::string& expr, HWND viewArg = 0) {
    a->expressionText = expr;
    ObjContext c = Ctx();
    // Ctx leaves the owner unset, so it is carried over from the action before binding. The action
    // must therefore have been through Live first.
    c.owner = a->owner;
    a->Bind(c);
    return a->Execute(viewArg);
  }
  tagwin::TableWindow view_, host_;
  RECT dirty_{0, 0, 0, 0};
};

TEST_F(Actions, TriggerSchedule) {
  // The timer rows fit a rule: the period divided by 100, cut to a whole number, gives n, and the
  // action runs when the tick leaves 1 on division by n. Period 400 gives n = 4 and ticks 1, 5 and
  // 9; 1000 gives n = 10, so 11 runs and 10 does not. Period 150 gives n = 1, which runs at both
  // ticks tried, and period 0 runs too. For other triggers the event number has to match.
  const struct {
    uint32_t trigger, period;
    int event;
    unsigned tick;
    int ran;
  } cases[] = {
      {1, 400, 1, 1, 1},   {1, 400, 1, 2, 0},  {1, 400, 1, 4, 0},  {1, 400, 1, 5, 1},
      {1, 400, 1, 9, 1},   {1, 150, 1, 3, 1},  {1, 150, 1, 0, 1},  {1, 0, 1, 7, 1},
      {1, 1000, 1, 11, 1}, {1, 1000, 1, 10, 0}, {0, 1000, 1, 1, 0}, {0, 1000, 0, 0, 1},
      {1, 400, 0, 0, 0},   {101, 0, 101, 0, 1}, {101, 0, 102, 0, 0}, {101, 0, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.trigger << "/" << c.period << " event " << c.event
                                    << " tick " << c.tick);
    CAction a;  // a script action without a machine: runs and answers 1
    a.trigger = c.trigger;
    a.period = c.period;
    EXPECT_EQ(a.RunIfDue(c.event, c.tick, 0), c.ran);
  }
}

TEST_F(Actions, TipTextOfTheExample) {
  view_.tags["t1"] = tagwin::F32(21.5f);
  // The value comes from the view's table, the description and unit from the host's, so the tip
  // needs both windows to answer.
  host_.defs["t1"] = tagwin::Def("t1", "\xCE\xC2\xB6\xC8", "kPa");
  auto rect = Box(0, 0, 10, 10);
  auto* a = Live(*rect, std::make_unique<CActFillColor>(), "TV(t1) * 2");
  EXPECT_EQ(a->Execute(0), 1);
  // The val line holds the result of the expression, 21.5 * 2 = 43, while the tag's block below it
  // shows the tag's own value, 21.500, before the doubling. The labels are written as escaped
  // bytes so that the encoding of this source cannot change them.
  const std::string want = std::string("TV(t1) * 2\nval = 43\n\n") +
                           "\xB1\xEA\xC7\xA9\xC3\xFB:t1\n" +
                           "\xC3\xE8  \xCA\xF6:\xCE\xC2\xB6\xC8\n" +
                           "\xCA\xB1  \xB1\xEA:2024-03-01 08:00:00.300\n" +
                           "\xD6\xCA  \xC1\xBF:0\n" +
                           "\xD6\xB5    :21.500 kPa\n";
  EXPECT_EQ(rect->tipText, want);
}

TEST_F(Actions, TipTextValuesAndMissingTimes) {
  CBaseVal timeless = tagwin::I32(5);
  // Time 0 counts as no time: the tip then says BADTIME and leaves the quality blank, although the
  // quality is set to 7 here.
  timeless.time = 0;
  timeless.quality = 7;
  view_.tags["n"] = timeless;
  host_.defs["n"] = tagwin::Def("n", "", "");
  CDrawMtext m;
  auto* a = Live(m, std::make_unique<CActTagVal>(), "3.0");
  const struct {
    const char* expr;
    const char* tip;
  } cases[] = {
      {"3.0", "3.0\nval = 3\n"},
      {"0.1", "0.1\nval = 0.1\n"},
      {"\"ab\"", "\"ab\"\nval = ab\n"},
      {"TV(n)", "TV(n)\nval = 5\n\n\xB1\xEA\xC7\xA9\xC3\xFB:n\n\xC3\xE8  \xCA\xF6:\n"
                "\xCA\xB1  \xB1\xEA:BADTIME\n\xD6\xCA  \xC1\xBF:\n\xD6\xB5    :5 \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunWith(a, c.expr), 1);
    EXPECT_EQ(m.tipText, c.tip);
  }
  // An empty, a bad or a failing expression clears the tip and does nothing.
  for (const char* expr : {"", "1 +", "TV(nosuch)"}) {
    SCOPED_TRACE(expr);
    // Known values go in first, so that a cleared tip can be told from one never written, and a
    // kept text from one rewritten.
    m.tipText = "old";
    m.text = "kept";
    EXPECT_EQ(RunWith(a, expr), 0);
    EXPECT_EQ(m.tipText, "");
    EXPECT_EQ(m.text, "kept");
    // The three failures happen at different stages. The first two expressions never bind, so the
    // binding is invalid; TV(nosuch) binds and fails when it runs, since the tag is in neither
    // table.
    EXPECT_EQ(a->binding.valid, std::string(expr) == "TV(nosuch)");
  }
  // Without an owner nothing runs.
  CActTagVal lone;
  // The expression is a good one, so the 0 can come from nothing but the missing owner.
  lone.expressionText = "1";
  EXPECT_EQ(lone.Execute(0), 0);
}

TEST_F(Actions, ValueOutput) {
  // Decimals are held to 0..6 and the corrected number is written back to the action: 9 becomes 6
  // and gives 3.141590, -1 becomes 0 and gives 3. Integers and strings ignore the setting. -0.5
  // with no decimals prints -0, because the tie rounds to the even digit and the sign stays.
  const struct {
    const char* expr;
    int32_t decimals;
    const char* text;
    int32_t stored;
  } cases[] = {
      {"3.14159", 2, "3.14", 2},  {"3.14159", 9, "3.141590", 6}, {"3.14159", -1, "3", 0},
      {"42", 2, "42", 2},         {"\"abc\"", 2, "abc", 2},       {"-0.5", 0, "-0", 0},
  };
  CDrawMtext m;
  auto* a = Live(m, std::make_unique<CActTagVal>(), "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    // Set anew for every row, because the run before may have overwritten it with the corrected
    // number.
    a->decimals = c.decimals;
    EXPECT_EQ(RunWith(a, c.expr), 1);
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(a->decimals, c.stored);
  }
}

// A single-line text showing a value: the box follows the text, and a
// shorter value repaints all of the longer one it replaces.
TEST_F(Actions, ValueOutputOnALineRepaintsTheOldText) {
  CDrawText t;
  t.anchor = {20, 30};
  t.direction = {28, 30};
  const ObjContext c = Ctx();
  t.Attach(&c, 1);
  auto* a = Live(t, std::make_unique<CActTagVal>(), "1");
  a->decimals = 2;
  // Boxes are measured through the object's own view transform, so they are in the same pixels as
  // the window's update region.
  const ViewTransform shown = ContextView(t.context);
  // The third step matters most: going from twelve characters to one, a repaint of the new box
  // alone would leave the tail of the old number on the screen.
  const struct {
    const char* expr;
    const char* text;
  } steps[] = {{"1", "1"}, {"123456789.25", "123456789.25"}, {"7", "7"}};
  RECT before{};
  t.GetInvalRect(shown, &before);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.expr);
    // Empties the update region, so whatever is found there after the run was put there by this
    // step.
    plat::ValidateRect(view_.hwnd, nullptr);
    dirty_ = {0, 0, 0, 0};
    EXPECT_EQ(RunWith(a, s.expr, view_.hwnd), 1);
    EXPECT_EQ(t.text, s.text);
    RECT now{};
    t.GetInvalRect(shown, &now);
    // What waits to be repainted covers the old text's box and the new one.
    RECT update{};
    ASSERT_TRUE(plat::GetUpdateRect(view_.hwnd, &update, FALSE));
    for (const RECT& r : {before, now}) {
      EXPECT_LE(update.left, r.left);
      EXPECT_LE(update.top, r.top);
      EXPECT_GE(update.right, r.right);
      EXPECT_GE(update.bottom, r.bottom);
    }
    // The box is as wide as the text drawn in it.
    SIZE size{};
    ASSERT_TRUE(CurrentViewServices().TextExtent(view_.hwnd, t.font, t.text, &size));
    CFrect pos;
    t.GetPosition(&pos);
    // The text extent is in whole pixels and the box in fractions, hence the half pixel of
    // tolerance.
    EXPECT_GE(pos.right - pos.left + 0.5, static_cast<double>(size.cx));
    // The box just drawn is the one the next step has to cover.
    before = now;
  }
}

TEST_F(Actions, ColourByRanges) {
  // Differs from the action's default colours, so an unchanged colour can be told from one that
  // was set.
  const COLORREF none = 0x123456;
  const struct {
    const char* expr;
    // A segment reaches up to and including its threshold, and the first that fits wins. With the
    // default thresholds 0 and 1, -5 and 0 fall in segment 0, 0.5 and 1 in segment 1, and 2 lies
    // past the last one. Both 1 and 1.0 are tried because integers and fractions have threshold
    // arrays of their own.
    int segment;  // -1: unchanged
  } cases[] = {{"-5", 0}, {"0", 0}, {"0.5", 1}, {"1", 1}, {"1.0", 1}, {"2", -1}, {"-0.5", 0}};
  auto rect = Box(0, 0, 10, 10);
  CDrawMtext m;
  auto* onRect = Live(*rect, std::make_unique<CActColor>(), "1");
  auto* onText = Live(m, std::make_unique<CActColor>(), "1");
  CDrawMtext m2;
  auto* fill = Live(m2, std::make_unique<CActFillColor>(), "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    // Reset for every row: a value past the last threshold leaves the colours as they are, and the
    // previous row's colour would otherwise still be there.
    rect->color = m.textColor = m.color = m2.fillColor = m2.textColor = none;
    EXPECT_EQ(RunWith(onRect, c.expr), 1);
    EXPECT_EQ(RunWith(onText, c.expr), 1);
    EXPECT_EQ(RunWith(fill, c.expr), 1);
    // Where the colour lands depends on the action and the object: CActColor sets a rectangle's
    // color but a text's textColor, and CActFillColor sets fillColor. The fields checked against
    // none are the ones that must not be touched.
    const COLORREF want = c.segment < 0 ? none : onRect->colors[c.segment];
    EXPECT_EQ(rect->color, want);
    EXPECT_EQ(m.textColor, want);
    EXPECT_EQ(m.color, none);
    EXPECT_EQ(m2.fillColor, want);
    EXPECT_EQ(m2.textColor, none);
  }
  // A string changes nothing but the tip.
  EXPECT_EQ(RunWith(onRect, "\"x\""), 0);
  EXPECT_EQ(rect->tipText, "\"x\"\nval = x\n");
  // No segment in use matches nothing.
  onRect->segments = 0;
  rect->color = none;
  EXPECT_EQ(RunWith(onRect, "0"), 1);
  EXPECT_EQ(rect->color, none);
  // Entries end in a tab; at most ten are taken.
  CActColor t;
  // The 30 has no closing tab, so it is not taken and its slot reads 0.
  t.thresholdText = "10\t20\t30";
  t.ParseThresholds();
  EXPECT_EQ(t.thresholds[0], 10.0);
  EXPECT_EQ(t.thresholds[1], 20.0);
  EXPECT_EQ(t.thresholds[2], 0.0);
  // Eleven entries, so the last, 8, is dropped and slot 9 holds 7. Text that is no number reads as
  // 0. The integer array is parsed separately and stops at the first character that is no digit:
  // -1e1 gives -10 as a fraction but -1 as an integer, and 2.5 gives 2.
  t.thresholdText = " 2.5\tx\t-1e1\t1\t2\t3\t4\t5\t6\t7\t8\t";
  t.ParseThresholds();
  EXPECT_EQ(t.thresholds[0], 2.5);
  EXPECT_EQ(t.intThresholds[0], 2);
  EXPECT_EQ(t.thresholds[1], 0.0);
  EXPECT_EQ(t.thresholds[2], -10.0);
  EXPECT_EQ(t.intThresholds[2], -1);
  EXPECT_EQ(t.thresholds[9], 7.0);
  // A new action: six colours, the last four 0.
  EXPECT_EQ(t.colors[0], 0x00FF00u);
  EXPECT_EQ(t.colors[1], 0x0000FFu);
  EXPECT_EQ(t.colors[5], 0xFF0000u);
  EXPECT_EQ(t.colors[6], 0u);
  EXPECT_EQ(t.colors[9], 0u);
}

TEST_F(Actions, FlashAndShowHide) {
  auto rect = Box(0, 0, 10, 10);
  auto* flash = Live(*rect, std::make_unique<CActFlash>(), "1");
  // The effect follows the expression in this link mode; in script mode the action's script would
  // run instead.
  flash->linkMode = kLinkExpression;
  // The rows run in order and share one rectangle, visible at first. A value that counts as on
  // flips the visibility, so 1 hides and the next 1 shows again; 0 shows. A fraction such as 0.5
  // is on, but 0.0000001 is treated as 0: it leaves the rectangle visible where a flip would have
  // hidden it.
  const struct {
    const char* expr;
    int visible;
  } blink[] = {{"1", 0}, {"1", 1}, {"0.5", 0}, {"0", 1}, {"0.0000001", 1}, {"\"\"", 1},
               {"\"a\"", 0}, {"0", 1}};
  for (const auto& c : blink) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(RunWith(flash, c.expr), 1);
    EXPECT_EQ(rect->visible, c.visible);
  }

  auto box = Box(0, 0, 10, 10);
  auto* sh = Live(*box, std::make_unique<CActShowHide>(), "1");
  sh->linkMode = kLinkExpression;
  // The result is 1 when the visibility changed and 0 when it was already right, so the second 2
  // answers 0. Numbers are cut to integers first, unlike in the flash action: 0.4 and -0.7 both
  // become 0 and hide the box. The string leaves it as it was.
  const struct {
    const char* expr;
    int result, visible;
  } show[] = {{"0.4", 1, 0}, {"0", 0, 0}, {"2", 1, 1}, {"2", 0, 1}, {"\"0\"", 0, 1}, {"-0.7", 1, 0}};
  for (const auto& c : show) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(RunWith(sh, c.expr), c.result);
    EXPECT_EQ(box->visible, c.visible);
  }
  // Window controls are left alone, their tip untouched.
  CDrawPushBt push;
  push.tipText = "keep";
  // The expression is 0, which would hide a drawn shape, so a control that stays visible shows
  // that the action stopped early.
  auto* onCtrl = Live(push, std::make_unique<CActShowHide>(), "0", false);
  onCtrl->linkMode = kLinkExpression;
  EXPECT_EQ(onCtrl->Execute(0), 0);
  EXPECT_EQ(push.tipText, "keep");
  EXPECT_EQ(push.visible, 1);
}

// Compares within 1e-9, since turning and turning back by sine and cosine leaves rounding errors
// in the corners.
void ExpectCorners(const CDrawRect& a, const CDrawRect& b) {
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(a.corners[k].x, b.corners[k].x, 1e-9);
    EXPECT_NEAR(a.corners[k].y, b.corners[k].y, 1e-9);
  }
}

TEST_F(Actions, RollOnceAndBackOrContinuously) {
  auto rect = Box(0, 0, 100, 50);
  auto original = Box(0, 0, 100, 50);
  // This copy is turned by hand to give the expected corners, while original stays unturned to
  // check the way back.
  auto turned = Box(0, 0, 100, 50);
  CFrect box;
  for (CDrawRect* r : {rect.get(), original.get(), turned.get()}) r->GetPosition(&box);  // centre (50, 25)
  // 30 degrees has to equal the step of a new CActRoll, because the test leaves the action's own
  // step alone.
  double sc[2];
  DegToSinCos(30, sc);
  const CFpoint pair(sc[0], sc[1]);
  const CFpoint c = turned->GetCenter();
  turned->Rotate(c.x, c.y, &pair);

  auto* roll = Live(*rect, std::make_unique<CActRoll>(), "1");
  roll->linkMode = kLinkExpression;
  // Mode 1 remembers whether the object is turned: an on value turns it once, and an off value
  // undoes exactly that turn. Repeating either leaves the corners alone but still answers 1.
  roll->mode = 1;
  EXPECT_EQ(RunWith(roll, "1"), 1);
  ExpectCorners(*rect, *turned);
  EXPECT_EQ(RunWith(roll, "1"), 1);  // no second turn
  ExpectCorners(*rect, *turned);
  EXPECT_EQ(RunWith(roll, "0"), 1);  // back by the step
  ExpectCorners(*rect, *original);
  EXPECT_EQ(RunWith(roll, "0"), 1);
  ExpectCorners(*rect, *original);
  EXPECT_EQ(RunWith(roll, "\"1\""), 0);

  // In mode 0 there is no way back: each run with a value that is not 0 after truncation adds
  // another step, so two runs with 5 end at 60 degrees. A 0 answers 0 and moves nothing. The
  // switch is made while the rectangle is back in its original position, so both modes start from
  // the same corners.
  roll->mode = 0;
  EXPECT_EQ(RunWith(roll, "0"), 0);
  ExpectCorners(*rect, *original);
  EXPECT_EQ(RunWith(roll, "0.9"), 0);  // truncated to 0
  EXPECT_EQ(RunWith(roll, "5"), 1);
  ExpectCorners(*rect, *turned);
  EXPECT_EQ(RunWith(roll, "5"), 1);
  turned->Rotate(c.x, c.y, &pair);  // the centre of a box turned about it stays
  ExpectCorners(*rect, *turned);
}

TEST_F(Actions, MoveOnlyRunsItsScript) {
  auto rect = Box(0, 0, 10, 10);
  rect->tipText = "keep";
  auto* mv = Live(*rect, std::make_unique<CActMove>(), "1");
  mv->linkMode = kLinkExpression;
  EXPECT_EQ(mv->Execute(0), 0);
  EXPECT_EQ(rect->tipText, "keep");
  // Script mode answers 1 even though no script machine is attached, as in the trigger test.
  mv->linkMode = kLinkScript;
  EXPECT_EQ(mv->Execute(0), 1);
}

TEST_F(Actions, PercentageFill) {
  auto rect = Box(0, 0, 10, 10);
  auto* pf = Live(*rect, std::make_unique<CActPerFill>(), "1");
  pf->direction = 2;
  pf->barColor = 0x0000FF;
  // The ratio is (value - minimum) / (maximum - minimum) and is not held to 0..1: 150 of 0..100
  // gives 1.5, -50 gives -0.5, and 15 of 10..20 gives 0.5. Equal limits would divide by zero, and
  // that row expects the fixed ratio 0.99999.
  const struct {
    double lo, hi;
    const char* expr;
    double ratio;
  } cases[] = {{0, 100, "150", 1.5}, {0, 100, "25", 0.25}, {0, 100, "-50.0", -0.5},
               {5, 5, "3", 0.99999}, {10, 20, "15", 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    pf->minimum = c.lo;
    pf->maximum = c.hi;
    EXPECT_EQ(RunWith(pf, c.expr), 1);
    EXPECT_DOUBLE_EQ(rect->levelRatio, c.ratio);
    EXPECT_EQ(rect->levelDirection, 2);
    EXPECT_EQ(rect->levelColor, 0x0000FFu);
  }
  // A ratio none of the rows produce, so a write by the string below would show.
  rect->levelRatio = 7;
  EXPECT_EQ(RunWith(pf, "\"50\""), 0);
  EXPECT_EQ(rect->levelRatio, 7);
}

TEST_F(Actions, MeterPointer) {
  auto line = std::make_unique<CDrawLine>();
  line->points = {{100, 100}, {150, 100}};
  CDrawLine twin;
  twin.points = line->points;
  // The twin is set to the expected angle directly. Comparing end points then tests how the action
  // maps 50 to an angle, with the line's own geometry the same on both sides.
  twin.SetPointerAngle(225.0);
  auto* p = Live(*line, std::make_unique<CActPointer>(), "50");
  EXPECT_EQ(p->Execute(0), 1);
  EXPECT_NEAR(line->points[1].x, twin.points[1].x, 1e-9);
  EXPECT_NEAR(line->points[1].y, twin.points[1].y, 1e-9);
  // A span below 1e-5 moves nothing.
  p->maximum = p->minimum + 1e-6;
  const CFpoint before = line->points[1];
  EXPECT_EQ(p->Execute(0), 0);
  EXPECT_EQ(line->points[1], before);
  EXPECT_EQ(RunWith(p, "\"50\""), 0);
  // Only lines and arrows take a pointer; the tip stays.
  auto rect = Box(0, 0, 10, 10);
  rect->tipText = "keep";
  auto* onRect = Live(*rect, std::make_unique<CActPointer>(), "50");
  EXPECT_EQ(onRect->Execute(0), 0);
  EXPECT_EQ(rect->tipText, "keep");
}

TEST_F(Actions, EventLinksSendTheirPicture) {
  // The target must be the word link in lower case, a line feed, then the picture name. A name may
  // be empty and is still sent; a capital letter or a blank instead of the line feed sends
  // nothing.
  const struct {
    const char* target;
    bool withView;
    int result;
    const char* sent;  // null: nothing sent
  } cases[] = {
      {"link\nmain", true, 1, "main"},
      {"link\n", true, 1, ""},
      {"Link\nmain", true, 0, nullptr},
      {"link", true, 0, nullptr},
      {"link main", true, 0, nullptr},
      {"link\nmain", false, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The view is shared by the rows, so pictures sent by the row before must go.
    view_.pictures.clear();
    auto rect = Box(0, 0, 10, 10);
    rect->tipText = "keep";
    auto ev = std::make_unique<CActEvent>(kEventClick);
    ev->linkMode = kLinkExpression;
    ev->targetText = c.target;
    auto* a = Live(*rect, std::move(ev), "", c.withView);
    // The window handle is passed in every row, also in the one without a view, and nothing is
    // sent there: the view that counts is the one in the object's context.
    EXPECT_EQ(rect->FireEvent(kEventClick, 0, view_.hwnd), c.result);
    if (c.sent == nullptr) {
      EXPECT_TRUE(view_.pictures.empty());
    } else {
      ASSERT_EQ(view_.pictures.size(), 1u);
      EXPECT_EQ(view_.pictures[0], c.sent);
    }
    EXPECT_EQ(rect->tipText, "keep");
    std::string tip;
    a->GetTip(tip);
    EXPECT_EQ(tip, c.target);
    EXPECT_EQ(a->GetKind(), kEventClick);
    // An event number other than the action's own must not set it off.
    EXPECT_EQ(rect->FireEvent(kEventLeftDown, 0, view_.hwnd), 0);
  }
  // In script mode the script runs instead.
  CActEvent s(kEventButtonClicked);
  s.targetText = "link\nmain";
  view_.pictures.clear();
  EXPECT_EQ(s.Execute(0), 1);
  EXPECT_TRUE(view_.pictures.empty());
}

TEST_F(Actions, RepaintGoesToTheViewOrTheDirtyRectangle) {
  const ViewTransform vt;
  auto rect = Box(10, 20, 30, 40);
  auto* pf = Live(*rect, std::make_unique<CActPerFill>(), "50");
  RECT want;
  rect->GetInvalRect(vt, &want);
  // Two empty rectangles would match too, and the comparisons below would prove nothing.
  ASSERT_FALSE(IsRectEmptyPx(want));
  // Starting the object may already have asked for a repaint, so the window is cleared before the
  // measured run.
  plat::ValidateRect(view_.hwnd, nullptr);
  EXPECT_EQ(pf->Execute(0), 1);
  EXPECT_EQ(dirty_.left, want.left);
  EXPECT_EQ(dirty_.top, want.top);
  EXPECT_EQ(dirty_.right, want.right);
  EXPECT_EQ(dirty_.bottom, want.bottom);
  RECT upd{};
  EXPECT_FALSE(plat::GetUpdateRect(view_.hwnd, &upd, FALSE));

  dirty_ = RECT{0, 0, 0, 0};
  // With a window handle the same repaint goes to that window and the dirty rectangle stays empty;
  // one run never feeds both.
  EXPECT_EQ(pf->Execute(view_.hwnd), 1);
  EXPECT_TRUE(IsRectEmptyPx(dirty_));
  ASSERT_TRUE(plat::GetUpdateRect(view_.hwnd, &upd, FALSE));
  EXPECT_EQ(upd.left, want.left);
  EXPECT_EQ(upd.bottom, want.bottom);
  EXPECT_TRUE(plat::UpdateNeedsErase(view_.hwnd));

  // A turn repaints the rectangle before and after it the same two ways.
  auto line = std::make_unique<CDrawLine>();
  line->points = {{100, 100}, {150, 100}};
  auto* p = Live(*line, std::make_unique<CActPointer>(), "100");
  RECT before;
  line->GetInvalRect(vt, &before);
  plat::ValidateRect(view_.hwnd, nullptr);
  dirty_ = RECT{0, 0, 0, 0};
  EXPECT_EQ(p->Execute(0), 1);
  EXPECT_FALSE(plat::GetUpdateRect(view_.hwnd, &upd, FALSE));
  RECT after;
  line->GetInvalRect(vt, &after);
  // The dirty rectangle is the union of the two boxes, so the pixels the pointer leaves are
  // repainted along with those it reaches.
  EXPECT_EQ(dirty_.left, std::min(before.left, after.left));
  EXPECT_EQ(dirty_.bottom, std::max(before.bottom, after.bottom));
  dirty_ = RECT{0, 0, 0, 0};
  // Back to 0, so that the pointer really moves again. The box it leaves is now after; the update
  // region also takes in the new box, hence the comparisons by at least and at most.
  EXPECT_EQ(RunWith(p, "0", view_.hwnd), 1);
  EXPECT_TRUE(IsRectEmptyPx(dirty_));
  ASSERT_TRUE(plat::GetUpdateRect(view_.hwnd, &upd, FALSE));
  EXPECT_LE(upd.left, after.left);
  EXPECT_GE(upd.bottom, after.bottom);
}

// ---- stored form ------------------------------------------------------------

Bytes StoreFields(plat::ArchObject& obj) {
  plat::MemFile file;
  plat::Archive ar(file, ModelClassTable());
  obj.Serialize(ar);
  const auto b = file.Bytes();
  return Bytes(b.begin(), b.end());
}

TEST(ActionArchive, DefaultColourActionByteForByte) {
  CActColor a;
  a.expressionText = "TV(t1)";
  Builder want;
  // The order is the stored format: base fields, script, then the class's own. Loading reads in
  // the same order, so a field moved or added changes what existing pictures mean.
  want.u32(1).u32(0).u32(1000).text("").text("TV(t1)");  // base
  want.text("").text("").text("").u32(0);                  // script: no code
  want.u32(2);                                             // segments
  // All ten colours are stored even though two segments are in use, which keeps the record's
  // layout independent of the segment count.
  want.u32(0x0000FF00).u32(0x000000FF).u32(0x0000FFFF).u32(0x00FFFF00).u32(0x00FF00FF);
  want.u32(0x00FF0000).u32(0).u32(0).u32(0).u32(0);
  // Thresholds are stored as their text, not as numbers, so a load has to parse them again before
  // the action can run.
  want.text("0\t1\t");
  EXPECT_EQ(StoreFields(a), want.b);
}

TEST(ActionArchive, AllKindsStoreLoadAndStoreAlike) {
  auto rect = Box(0, 0, 40, 30);
  rect->actions.push_back(std::make_unique<CAction>());
  auto tv = std::make_unique<CActTagVal>();
  tv->decimals = 4;
  tv->note = "n";
  rect->actions.push_back(std::move(tv));
  auto col = std::make_unique<CActColor>();
  col->thresholdText = "5\t10\t";
  col->colors[9] = 0x010203;
  rect->actions.push_back(std::move(col));
  rect->actions.push_back(std::make_unique<CActFillColor>());
  auto fl = std::make_unique<CActFlash>();
  // A field with no effect in these tests still has to survive the round trip, and a non-zero
  // value shows whether it does.
  fl->spare = 0xDEADBEEF;
  rect->actions.push_back(std::move(fl));
  rect->actions.push_back(std::make_unique<CActShowHide>());
  auto roll = std::make_unique<CActRoll>();
  roll->mode = 1;
  roll->step = -45;
  rect->actions.push_back(std::move(roll));
  auto mv = std::make_unique<CActMove>();
  mv->moveText = "x+1";
  rect->actions.push_back(std::move(mv));
  auto pf = std::make_unique<CActPerFill>();
  pf->minimum = -1.5;
  pf->direction = 3;
  rect->actions.push_back(std::move(pf));
  auto pt = std::make_unique<CActPointer>();
  pt->endAngle = 360;
  pt->script->source = "main() {}";
  pt->script->code.bytes = {1, 2, 3};
  rect->actions.push_back(std::move(pt));
  auto ev = std::make_unique<CActEvent>(kEventFocusLost);
  ev->targetText = "link\nnext";
  rect->actions.push_back(std::move(ev));

  const Bytes first = modelfix::StoreList(*rect);
  ASSERT_FALSE(first.empty());
  std::string error;
  auto loaded = modelfix::LoadOne(first, &error);
  ASSERT_NE(loaded, nullptr) << error;
  // Equal bytes on the second store catch a field changed or lost by loading. A field skipped by
  // both directions would slip through, hence the checks of single fields below.
  EXPECT_EQ(modelfix::StoreList(*loaded), first);
  ASSERT_EQ(loaded->actions.size(), 11u);
  // The first ten actions answer their position in the list as their kind; an event action answers
  // its event number instead.
  const int kinds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, kEventFocusLost};
  for (size_t k = 0; k < 11; ++k) EXPECT_EQ(loaded->actions[k]->GetKind(), kinds[k]);
  auto* lev = dynamic_cast<CActEvent*>(loaded->actions[10].get());
  ASSERT_NE(lev, nullptr);
  EXPECT_EQ(lev->trigger, static_cast<uint32_t>(kEventFocusLost));
  EXPECT_EQ(lev->targetText, "link\nnext");
  auto* lcol = dynamic_cast<CActColor*>(loaded->actions[2].get());
  ASSERT_NE(lcol, nullptr);
  EXPECT_EQ(lcol->thresholds[1], 10.0);  // read at load
  EXPECT_EQ(dynamic_cast<CActFillColor*>(loaded->actions[3].get())->GetKind(), 3);
  EXPECT_EQ(loaded->actions[9]->script->code.bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(loaded->actions[9]->script->source, "main() {}");
}

TEST(ActionArchive, EventActionFromAHandWrittenStream) {
  Builder s;
  s.u16(1).cls("CDrawObj");
  s.append(modelfix::DrawObjFields().b);
  s.u16(1).cls("CActEvent");  // the action list: one event action
  // The event number 520 stands twice, here among the base fields and again before the target
  // text, and both the kind and the trigger are checked after the load.
  s.u32(2).u32(520).u32(1000).text("").text("");
  s.text("").text("src").text("").u32(2).raw({0xAA, 0xBB});
  s.u32(520).text("link\np2");
  std::string error;
  auto obj = modelfix::LoadOne(s.b, &error);
  ASSERT_NE(obj, nullptr) << error;
  ASSERT_EQ(obj->actions.size(), 1u);
  auto* ev = dynamic_cast<CActEvent*>(obj->actions[0].get());
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->GetKind(), 520);
  EXPECT_EQ(ev->trigger, 520u);
  EXPECT_EQ(ev->script->source, "src");
  EXPECT_EQ(ev->script->code.bytes, (std::vector<uint8_t>{0xAA, 0xBB}));
  EXPECT_EQ(ev->targetText, "link\np2");
  // A new event action has kind 100 and trigger 0, so the 520s above can only have come from the
  // stream.
  CActEvent fresh;
  EXPECT_EQ(fresh.GetKind(), 100);
  EXPECT_EQ(fresh.trigger, 0u);
}

Bytes StoreScript(CScript& s, bool compiled) {
  plat::MemFile file;
  plat::Archive ar(file, ModelClassTable());
  if (compiled) {
    s.SerializeCompiled(ar);
  } else {
    s.Serialize(ar);
  }
  const auto b = file.Bytes();
  return Bytes(b.begin(), b.end());
}

void LoadScript(CScript& s, const Bytes& bytes, bool compiled) {
  plat::Archive ar(bytes, ModelClassTable());
  if (compiled) {
    s.SerializeCompiled(ar);
  } else {
    s.Serialize(ar);
  }
  // A load must use up exactly what was stored; bytes left over would be misread as the next
  // object in a longer stream.
  EXPECT_EQ(ar.Remaining(), 0u);
}

TEST(ScriptArchive, BothFormsRoundTrip) {
  CScript s;
  s.firstText = "a";
  s.source = "int main() { return 0; }";
  s.thirdText = "c";
  s.code.bytes = {0x5A, 0xA5, 1, 1};
  Builder full;
  full.text("a").text("int main() { return 0; }").text("c").u32(4).raw({0x5A, 0xA5, 1, 1});
  EXPECT_EQ(StoreScript(s, false), full.b);
  Builder compiled;
  // The compiled form has no source text, so loading it leaves the script's existing source as it
  // is.
  compiled.text("a").text("c").u32(4).raw({0x5A, 0xA5, 1, 1});
  EXPECT_EQ(StoreScript(s, true), compiled.b);

  CScript back;
  back.code.bytes = {9, 9, 9, 9, 9};  // freed by the load
  LoadScript(back, full.b, false);
  EXPECT_EQ(back.source, s.source);
  EXPECT_EQ(back.code.bytes, s.code.bytes);
  CScript c2;
  c2.source = "kept";
  LoadScript(c2, compiled.b, true);
  EXPECT_EQ(c2.source, "kept");
  EXPECT_EQ(c2.firstText, "a");
  EXPECT_EQ(c2.thirdText, "c");
  EXPECT_EQ(c2.code.bytes, s.code.bytes);
}

TEST(ScriptArchive, BlockSizesOutsideTheRange) {
  CScript big;
  // 4194304 bytes is the first size too large: the block is stored as size 0 with no bytes, and
  // the store does not fail. One byte fewer is still written in full.
  big.code.bytes.assign(4194304, 7);
  Builder empty;
  empty.text("").text("").text("").u32(0);
  EXPECT_EQ(StoreScript(big, false), empty.b);
  big.code.bytes.resize(4194303);
  EXPECT_EQ(StoreScript(big, false).size(), empty.b.size() + 4194303);

  // The same limit holds for loading, also for sizes that would be negative as signed numbers. The
  // old code is dropped, the texts read before it stay, and no bytes are expected after the size,
  // which LoadScript confirms by finding none left.
  for (uint32_t size : {0x400000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u}) {
    SCOPED_TRACE(size);
    Builder s;
    s.text("").text("x").text("").u32(size);
    CScript loaded;
    loaded.code.bytes = {1};
    LoadScript(loaded, s.b, false);
    EXPECT_TRUE(loaded.code.Empty());
    EXPECT_EQ(loaded.source, "x");
  }
  // A valid size with fewer bytes behind it fails the load.
  Builder shortBlock;
  shortBlock.text("").text("").text("").u32(5).raw({1, 2, 3});
  CScript s;
  plat::Archive ar(shortBlock.b, ModelClassTable());
  try {
    s.Serialize(ar);
    // Reached only if nothing was thrown; without it a short block that loaded quietly would pass
    // the test.
    ADD_FAILURE() << "a short block loaded";
  } catch (const plat::ArchiveError& e) {
    EXPECT_EQ(e.fault(), plat::ArchiveFault::kEndOfStream);
  }
}

}  // namespace

namespace {

TEST(ActionArchive, MutatedStreamsFailCleanly) {
  auto rect = Box(0, 0, 40, 30);
  auto col = std::make_unique<CActColor>();
  col->expressionText = "TV(a) > 1";
  rect->actions.push_back(std::move(col));
  auto pt = std::make_unique<CActPointer>();
  pt->script->code.bytes = {1, 2, 3, 4, 5, 6};
  rect->actions.push_back(std::move(pt));
  auto ev = std::make_unique<CActEvent>(kEventClick);
  ev->targetText = "link\nmain";
  rect->actions.push_back(std::move(ev));
  rect->actions.push_back(std::make_unique<CActRoll>());
  const Bytes good = modelfix::StoreList(*rect);
  ASSERT_FALSE(good.empty());
  // A fixed seed, and mt19937 gives the same numbers on every platform, so a failing round can be
  // repeated.
  std::mt19937 rng(77);
  for (int n = 0; n < 3000; ++n) {
    Bytes b = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t pos = rng() % b.size();
      switch (rng() % 3) {
        case 0: b[pos] = static_cast<uint8_t>(rng()); break;
        case 1: b.erase(b.begin() + static_cast<long>(pos)); break;
        default: b.resize(pos); break;
      }
      // Erasing or cutting can leave no bytes, and the next edit would then take a remainder by
      // zero.
      if (b.empty()) break;
    }
    std::string error;
    auto obj = modelfix::LoadOne(b, &error);
    // A damaged stream may still load, since a changed byte can be a valid value. What is required
    // is that a refusal comes with a message and that no exception leaves LoadOne, because nothing
    // here catches one.
    if (obj == nullptr) {
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
