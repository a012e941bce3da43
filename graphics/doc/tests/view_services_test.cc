// The view services as the document sees them, without any window: a
// recording set of services takes every repaint, Shift query, text
// measurement and notification an edited object makes; with none installed
// every request does nothing and the objects still edit.
#include "graphics/doc/view_services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/doc/draw_obj.h"
#include "graphics/doc/draw_poly.h"
#include "graphics/doc/draw_text.h"
#include "graphics/doc/tests/shape_test_util.h"
#include "graphics/protocol/hmi_request.h"

namespace view_services_test {
namespace {

// One Invalidate call as it was received.
struct Repaint {
  HWND view;
  RECT r;
  bool erase;
};

// Answers Shift and text size from fields the test sets, and logs repaints, measured texts and
// notification codes in call order.
class RecordingServices final : public ViewServices {
 public:
  bool shift = false;
  SIZE extent{0, 0};
  std::vector<Repaint> repaints;
  std::vector<std::string> measured;
  std::vector<int32_t> notified;

  void Invalidate(HWND view, const RECT& r, bool erase) override {
    repaints.push_back({view, r, erase});
  }
  bool ShiftDown() override { return shift; }
  bool TextExtent(HWND, const LOGFONTA&, const std::string& text, SIZE* out) override {
    measured.push_back(text);
    *out = extent;
    return true;
  }
  void* BeginPlaceWindows(int) override { return nullptr; }
  void EndPlaceWindows(void*) override {}
  bool Notify(HWND, int32_t code, int32_t, intptr_t) override {
    notified.push_back(code);
    return true;
  }
};

// Installs the recording services for one test and puts back what was
// installed before.
class ViewServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With nothing installed this is the address of the do-nothing services, so putting it back
    // later behaves the same as installing null.
    before_ = &CurrentViewServices();
    SetViewServices(&rec_);
  }
  // rec_ dies with the fixture, so the global pointer must leave it here.
  void TearDown() override { SetViewServices(before_); }

  RecordingServices rec_;
  ViewServices* before_ = nullptr;
};

TEST_F(ViewServicesTest, HandleMovesRepaintOldAndNewOnTheirView) {
  const ViewTransform vt;
  CDrawObj o;
  o.position = CFrect(10, 10, 110, 110);
  // Handle 5 drags the bottom right corner. The right edge goes from 110 to 200, and the margin of
  // 4 gives 114 for the old rectangle and 204 for the new one.
  int h = 5;
  EXPECT_EQ(o.MoveHandleTo(vt, &h, 200, 150, 7), 5);
  ASSERT_EQ(rec_.repaints.size(), 2u);
  EXPECT_EQ(rec_.repaints[0].view, 7u);
  EXPECT_EQ(rec_.repaints[0].r.right, 114);  // old, grown by 4
  EXPECT_EQ(rec_.repaints[1].r.right, 204);  // new
  EXPECT_FALSE(rec_.repaints[0].erase);
  EXPECT_FALSE(rec_.repaints[1].erase);
  // No view: no request.
  rec_.repaints.clear();
  // View 0 stands for no view; the object still moves.
  o.MoveHandleTo(vt, &h, 100, 100, 0);
  EXPECT_TRUE(rec_.repaints.empty());
}

TEST_F(ViewServicesTest, ShiftComesFromTheServices) {
  const ViewTransform vt;
  auto poly = shapetest::Make<CDrawPoly>({{0, 0}, {10, 0}});
  rec_.shift = true;
  // On a polyline, handle 101 moves points[1].
  int h = 101;
  poly->MoveHandleTo(vt, &h, 10, 9, 0);
  EXPECT_EQ(poly->points[1], CFpoint(10, 10));  // snapped to the diagonal
  rec_.shift = false;
  // The same target without Shift is taken exactly, which shows that the key is asked for again on
  // each move.
  poly->MoveHandleTo(vt, &h, 10, 9, 0);
  EXPECT_EQ(poly->points[1], CFpoint(10, 9));
}

TEST_F(ViewServicesTest, TextIsMeasuredThroughTheServices) {
  const ViewTransform vt;
  CDrawText t;
  t.SetText("abc");
  t.anchor = {20, 20};
  t.direction = {21, 20};
  rec_.extent = {100, 10};
  t.RecalcExtent(vt, 3);
  ASSERT_EQ(rec_.measured.size(), 1u);
  EXPECT_EQ(rec_.measured[0], "abc");
  // The anchor's x of 20 plus the measured width of 100; the direction point was only one unit
  // away before.
  EXPECT_NEAR(t.direction.x, 120, 1e-9);
  EXPECT_EQ(rec_.repaints.size(), 1u);
}

// Reports two errors through its return value and appends one message, so the test needs no real
// script compiler.
class FailingScript : public CScript {
 public:
  int Compile(const char*, std::string* message) override {
    *message += "line 1: error";
    return 2;
  }
};

TEST_F(ViewServicesTest, CompileMessagesGoToTheNotifiedWindow) {
  CDrawObj o;
  o.actions.push_back(std::make_unique<CAction>());
  o.actions[0]->script = std::make_unique<FailingScript>();
  o.actions[0]->script->source = "x";
  int errors = 0;
  // The count comes from Compile's return value, while the message goes to window 9 as a single
  // notification.
  o.CompileScripts(9, "", &errors);
  EXPECT_EQ(errors, 2);
  ASSERT_EQ(rec_.notified.size(), 1u);
  EXPECT_EQ(rec_.notified[0], PICN_COMPILEMSG);
}

// A plain TEST, because the fixture would install the recorder; it therefore has to save and
// restore the services itself.
TEST(ViewServicesNone, WithoutServicesObjectsStillEdit) {
  const ViewTransform vt;
  ViewServices* before = &CurrentViewServices();
  SetViewServices(nullptr);
  ViewServices& none = CurrentViewServices();
  SIZE size{5, 5};
  EXPECT_FALSE(none.TextExtent(1, LOGFONTA{}, "x", &size));
  EXPECT_FALSE(none.ShiftDown());
  EXPECT_FALSE(none.Notify(1, PICN_COMPILEMSG, 0, 0));
  EXPECT_EQ(none.BeginPlaceWindows(3), nullptr);

  CDrawText t;
  t.anchor = {20, 20};
  t.direction = {21, 20};
  t.RecalcExtent(vt, 3);  // nothing to measure on: unchanged
  EXPECT_EQ(t.direction, CFpoint(21, 20));
  CDrawObj o;
  o.position = CFrect(0, 0, 10, 10);
  int h = 5;
  // A non-zero view makes the object ask for repaints, which go nowhere while the move still takes
  // effect.
  EXPECT_EQ(o.MoveHandleTo(vt, &h, 20, 20, 3), 5);
  EXPECT_EQ(o.position, CFrect(0, 0, 20, 20));
  SetViewServices(before);
}

}  // namespace
}  // namespace view_services_test
