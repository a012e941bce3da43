// Hosting a control under a view and running its property pages.
#include <gtest/gtest.h>

#include "platform/com/container.h"
#include "platform/com/tests/test_gauge.h"
#include "platform/wnd/message_box.h"
#include "platform/wnd/wnd_msg.h"

namespace {

class Container : public ::testing::Test {
 protected:
  void SetUp() override {
    test_gauge::Register();
    view = plat::CreatePlainWindow(0, {0, 0, 800, 600});
    ASSERT_NE(view, 0u);
  }
  void TearDown() override {
    // The hook captures locals of the test by reference, so it must not outlive the test body.
    plat::com::SetPropertyFrameHook(nullptr);
    test_gauge::Forget();
    plat::DestroyWindow(view);
  }
  HWND view = 0;
};

TEST_F(Container, ControlGetsAChildWindowUnderTheViewUntilDestroyed) {
  // Counted with the view already open, so a return to this number shows that the site's own
  // window is gone.
  size_t base = plat::WindowCount();
  plat::com::ControlSite site;
  ASSERT_EQ(site.CreateControl(test_gauge::kClsid, "", plat::WS_CHILD | plat::WS_VISIBLE |
                                                           plat::WS_DISABLED,
                               {10, 20, 330, 260}, view, -1),
            S_OK);
  ASSERT_NE(site.Handle(), 0u);
  EXPECT_EQ(plat::GetParent(site.Handle()), view);
  EXPECT_EQ(plat::GetDlgCtrlID(site.Handle()), -1);
  EXPECT_FALSE(plat::IsWindowEnabled(site.Handle()));
  RECT r;
  ASSERT_TRUE(plat::GetWindowRectInParent(site.Handle(), &r));
  EXPECT_EQ(r.left, 10);
  // CreateControl turns the rectangle into a size of 320 by 240; a bottom of 260 is top 20 plus
  // that height.
  EXPECT_EQ(r.bottom, 260);
  test_gauge::Gauge* g = test_gauge::Last();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->window, site.Handle());
  EXPECT_TRUE(site.Query<IDispatch>());
  site.Destroy();
  // Destroy passes 0 to SetWindow before it releases the control.
  EXPECT_EQ(g->window, 0u);
  EXPECT_EQ(plat::WindowCount(), base);
  EXPECT_EQ(site.Control(), nullptr);

  // An id the class table lacks is refused before a window is made, so the count below stays at
  // base.
  CLSID unknown{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(site.CreateControl(unknown, "", plat::WS_CHILD, {0, 0, 10, 10}, view, -1),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(site.Handle(), 0u);
  EXPECT_EQ(plat::WindowCount(), base);
}

TEST_F(Container, PropertyFrameAppliesAConfirmedPageOnly) {
  plat::com::ControlSite site;
  ASSERT_EQ(site.CreateControl(test_gauge::kClsid, "", plat::WS_CHILD, {0, 0, 50, 50}, view, -1),
            S_OK);
  test_gauge::Gauge* g = test_gauge::Last();
  g->value = 5;
  // Control() adds no reference, so site has to outlive the calls that use this array.
  IUnknown* objects[] = {site.Control()};
  const CLSID pages[] = {test_gauge::kPageClsid};
  // Includes the view and the control's window; only the frame and its page dialog should come and
  // go.
  size_t base = plat::WindowCount();

  struct Step {
    const char* typed;
    int answer;
    int32_t expect;
  };
  // The cancelled run comes first: 17 is typed but the value stays 5. The confirmed run then
  // starts from 5 again and stores 42.
  for (Step s : {Step{"17", plat::IDCANCEL, 5}, Step{"42", plat::IDOK, 42}}) {
    std::string caption;
    plat::com::SetPropertyFrameHook([&](const plat::com::PropertyFrame& f) {
      caption = f.caption;
      EXPECT_EQ(f.owner, view);
      EXPECT_EQ(f.pages.size(), 1u);
      HWND edit = test_gauge::PageEdit(f);
      EXPECT_NE(edit, 0u);
      // The page must show the gauge's current value before anything is typed, which is 5 in both
      // runs.
      EXPECT_EQ(plat::GetWindowTextString(edit), std::to_string(g->value));
      plat::EditTypeText(edit, s.typed);
      // The answer decides whether OleCreatePropertyFrame goes on to apply the page.
      return s.answer;
    });
    EXPECT_EQ(plat::OleCreatePropertyFrame(view, 0, 0, "OCX[P]", 1, objects, 1, pages,
                                           LOCALE_USER_DEFAULT, 0, nullptr),
              S_OK);
    EXPECT_EQ(caption, "OCX[P]");
    EXPECT_EQ(g->value, s.expect) << s.typed;
    EXPECT_EQ(plat::WindowCount(), base);  // frame and page dialog are gone
  }

  // Headless without a hook: shown on stderr, nothing changes.
  plat::com::SetPropertyFrameHook(nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(plat::OleCreatePropertyFrame(view, 0, 0, "OCX", 1, objects, 1, pages, 0, 0, nullptr),
            S_OK);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("OCX"), std::string::npos);
  // Still the value from the confirmed run, since without a hook the frame counts as cancelled.
  EXPECT_EQ(g->value, 42);

  // The class exists but does not answer IPropertyPage, so creation fails and that error is
  // returned before a frame window is made.
  const CLSID noPage[] = {test_gauge::kClsid};  // not a page
  EXPECT_EQ(plat::OleCreatePropertyFrame(view, 0, 0, "x", 1, objects, 1, noPage, 0, 0, nullptr),
            E_NOINTERFACE);
  // The page array is valid here; the count of zero alone is what gets refused.
  EXPECT_EQ(plat::OleCreatePropertyFrame(view, 0, 0, "x", 1, objects, 0, pages, 0, 0, nullptr),
            E_INVALIDARG);
}

}  // namespace
