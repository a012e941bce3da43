// Window controls: their stored form written out by hand, defaults, layout
// rules, the windows they create in the editor and at run time, the events
// those windows hand to actions, painting, and window placement in groups
// and pictures.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include "graphics/model/draw_ctrl.h"
#include "graphics/model/windowed_obj.h"
#include "graphics/doc/draw_group.h"
#include "graphics/doc/pic_archive.h"
#include "graphics/doc/tests/model_fixture.h"
#include "graphics/protocol/hmi_request.h"
#include "common/mem_file.h"
#include "platform/gdi/dc.h"
#include "platform/wnd/wnd_msg.h"

namespace {

using modelfix::Builder;
using modelfix::Bytes;
using modelfix::MakeAction;
using modelfix::TestAction;

using modelfix::LoadOne;
using modelfix::StoreList;
// Gives the bytes of one object's own fields, which the tests compare with hand-built sequences.
// Round trips go through StoreList and LoadOne instead.
Bytes Store(CDrawObj& obj) { return modelfix::StoreFields(obj); }

// Base fields of a control as constructed: black text, button-face fill.
Builder ControlBase(double l, double t, double r, double b) {
  // The order of these calls is the stored order: two texts, the four edges as doubles, eleven
  // words, then a text and a 16-bit action count. A control's own fields follow after this, so any
  // change here shifts the expected bytes of every control test that uses it.
  Builder o;
  o.text("").text("").f64(l).f64(t).f64(r).f64(b);
  o.u32(0).u32(0).u32(1).u32(0).u32(0).u32(0xC8D0D4).u32(0).u32(1).u32(0).u32(0).u32(0);
  o.text("").u16(0);  // reserved text, no actions
  return o;
}

// The new controls' font: 宋体, height 14 (|-12| + 2), weight 400, GB2312.
Builder ControlFont(Builder b) {
  // The builder comes in by value, so the caller's own copy stays without the font. The five words
  // and eight single bytes follow the LOGFONTA layout, where the fourth of those bytes is the
  // character set.
  b.u32(14).u32(0).u32(0).u32(0).u32(400);
  b.raw({0, 0, 0, 0x86, 0, 0, 0, 0});
  b.raw({0xCB, 0xCE, 0xCC, 0xE5});
  // Pads the four name bytes to the 32 of lfFaceName, which makes the font record 20 + 8 + 32 = 60
  // bytes.
  for (int i = 0; i < 28; ++i) b.raw({0});
  return b;
}

// Gives each test an 800 x 600 parent window and a context that points at it. The controls are
// locals of the test bodies and are gone before TearDown runs, so the final count fails if a
// window outlives both its control and the view.
class Ctrl : public ::testing::Test {
 protected:
  void SetUp() override {
    modelfix::RegisterDoubles();
    // Counted before the view exists, so that TearDown can expect the same number once the view is
    // destroyed.
    base_ = plat::WindowCount();
    view_ = plat::CreatePlainWindow(0, RECT{0, 0, 800, 600});
    ctx_.view = view_;
  }
  void TearDown() override {
    plat::DestroyWindow(view_);
    EXPECT_EQ(plat::WindowCount(), base_);
  }
  ObjContext ctx_{};
  HWND view_ = 0;
  size_t base_ = 0;
};

// Fixes the order of a control's own fields: first the caption, then for the edit field its style
// word, and the font last. A push button has no style word.
TEST_F(Ctrl, ButtonAndEditFieldsAreStoredAfterTheBase) {
  CDrawPushBt push;
  push.position = CFrect(1, 2, 3, 4);
  Builder want = ControlBase(1, 2, 3, 4);
  // The caption is written raw with its length byte, 4, in front of the four bytes.
  want.raw({4, 0xB0, 0xB4, 0xC5, 0xA5});  // "按钮"
  EXPECT_EQ(Store(push), ControlFont(want).b);

  CDrawCtrlEdit edit;
  edit.editStyle = 0xFFFFFFFF;  // any stored word is kept
  Builder ew = ControlBase(0, 0, 0, 0);
  ew.text("edit").u32(0xFFFFFFFF);
  EXPECT_EQ(Store(edit), ControlFont(ew).b);

  // Storing, loading and storing again must give identical bytes. A field that is read in another
  // order than it was written, or is dropped on the way, shows up here even if no single check
  // names it.
  for (CDrawObj* o : std::initializer_list<CDrawObj*>{&push, &edit}) {
    const Bytes first = StoreList(*o);
    auto back = LoadOne(first);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(StoreList(*back), first);
  }
  // Reads the style back through the member as well, because equal bytes alone would not show that
  // the word landed in editStyle.
  auto e = LoadOne(StoreList(edit));
  EXPECT_EQ(static_cast<CDrawCtrlEdit*>(e.get())->editStyle, 0xFFFFFFFFu);
}

// The expected bytes have no place for the check state or the button kind. After loading, the
// state is therefore 0 again, and the kind has to come from the class of object that was created.
TEST_F(Ctrl, CheckStateIsNotStored) {
  CDrawCheckBt box;
  box.button.checkState = 1;
  Builder want = ControlBase(0, 0, 0, 0);
  want.text("check");
  EXPECT_EQ(Store(box), ControlFont(want).b);
  auto back = LoadOne(StoreList(box));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetObjType(), kObjCheckBox);
  EXPECT_EQ(static_cast<CDrawCheckBt*>(back.get())->button.GetCheck(), 0);
  EXPECT_EQ(static_cast<CDrawCheckBt*>(back.get())->button.kind, kButtonCheck);
}

TEST_F(Ctrl, NewPushButtonRows) {
  CDrawPushBt push;
  // The fractions are chosen to tell truncation from rounding in the rows below: 10.7 is shown as
  // 10 and 20.2 as 20.
  push.position = CFrect(10.7, 20.2, 110.4, 50.6);
  PropItem items[kMaxPropItems];
  PropList list{0, items};
  ASSERT_EQ(push.GetPropList(&list), 11);
  // Rows are listed in display order, so an index is not an id: row 4 has id 6, row 5 has id 13
  // and row 7 has id 9. Code that wants a certain property has to look at the id.
  const int ids[] = {0, 1, 2, 3, 6, 13, 7, 9, 10, 11, 12};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(items[i].id, ids[i]) << i;
  // Text and font rows carry a pointer in the integer value, which is why it is cast back before
  // the comparison.
  EXPECT_STREQ(reinterpret_cast<const char*>(items[3].value), "\xB0\xB4\xC5\xA5");
  EXPECT_EQ(items[4].value, 0);
  EXPECT_STREQ(items[4].label, "\xD7\xD6\xCC\xE5\xD1\xD5\xC9\xAB");  // 字体颜色
  EXPECT_EQ(items[6].value, 0xC8D0D4);
  EXPECT_STREQ(items[6].label, "\xB1\xB3\xBE\xB0\xD1\xD5\xC9\xAB");  // 背景颜色
  EXPECT_EQ(reinterpret_cast<const LOGFONTA*>(items[5].value)->lfHeight, 14);
  EXPECT_EQ(items[7].value, 10);
  EXPECT_EQ(items[8].value, 20);
  EXPECT_EQ(items[9].value, 100);  // 99.7 + 0.5
  EXPECT_EQ(items[9].kind, 0x100u);
  EXPECT_EQ(items[9].min, 4);
  // The height is 50.6 - 20.2 = 30.4; with 0.5 added it truncates to 30. Sizes are rounded this
  // way, while the position rows are just truncated.
  EXPECT_EQ(items[10].value, 30);

  // Row 0 of the base control shows an empty type name, not null.
  CDrawCtrl bare;
  // The list is still full from the push button. Row 0 being replaced shows that filling starts
  // over instead of appending.
  bare.GetPropList(&list);
  EXPECT_STREQ(reinterpret_cast<const char*>(items[0].value), "");
  // A push button answers the general control type but not its own code. To tell the kinds apart,
  // callers need GetObjType, as the check box test uses it.
  EXPECT_EQ(push.IsType(kObjPushButton), 0);
  EXPECT_EQ(push.IsType(kObjCtrl), 1);
}

TEST_F(Ctrl, LayoutKeepsControlsUsable) {
  CDrawCtrl c;
  // The width of 5 is below the minimum of 12, so the rectangle is first put in order as 0 to 5
  // and then widened from its left edge to 12. The height of 40 is enough and stays.
  c.position = CFrect(5, 0, 0, 40);  // 5 x 40, drawn right to left
  c.RecalcLayout();
  EXPECT_EQ(c.position, CFrect(0, 0, 12, 40));
  CDrawCtrl big;
  // Size is judged without regard to direction: 30 x 50 passes although the bottom lies above the
  // top, and the reversed edges are left as they are.
  big.position = CFrect(0, 50, 30, 0);  // large enough: not even normalised
  big.RecalcLayout();
  EXPECT_EQ(big.position, CFrect(0, 50, 30, 0));

  CDrawCtrlEdit e;
  // Edit fields have a larger minimum than the base control, 20 in both directions.
  e.position = CFrect(0, 0, 1, 1);
  e.RecalcLayout();
  EXPECT_EQ(e.position, CFrect(0, 0, 20, 20));

  LOGFONTA f = e.font;
  // A negative LOGFONTA height is stored as its positive size, 20. A single-line field then takes
  // its height from the font, 20 + 6 = 26, whatever height it had before.
  f.lfHeight = -20;
  e.position = CFrect(0, 0, 200, 100);
  EXPECT_EQ(e.SetProp(kPropFont, reinterpret_cast<intptr_t>(&f)), 1);
  EXPECT_EQ(e.position.bottom, 26);
  EXPECT_EQ(e.font.lfHeight, 20);
  // With the multi-line bit set, the same font change leaves the height of 100 alone, since such a
  // field may hold several lines.
  e.editStyle = kEditMultiLine;
  e.position = CFrect(0, 0, 200, 100);
  e.SetProp(kPropFont, reinterpret_cast<intptr_t>(&f));
  EXPECT_EQ(e.position.bottom, 100);

  // Hostile values from a host or a script: null pointers change nothing,
  // a face name without NUL is cut, the smallest height saturates.
  EXPECT_EQ(e.SetProp(kPropFont, 0), 0);
  EXPECT_EQ(e.SetProp(kPropText, 0), 0);
  EXPECT_EQ(e.text, "edit");
  std::memset(f.lfFaceName, 'A', sizeof f.lfFaceName);
  // The positive counterpart of INT32_MIN does not fit in 32 bits, so plain negation would
  // overflow. INT32_MAX is the nearest value that can be stored.
  f.lfHeight = INT32_MIN;
  CDrawPushBt push;
  ASSERT_EQ(push.SetProp(kPropFont, reinterpret_cast<intptr_t>(&f)), 1);
  EXPECT_EQ(push.font.lfHeight, INT32_MAX);
  // The 32-byte name array keeps its last byte for the terminator, which leaves 31 characters.
  EXPECT_EQ(std::strlen(push.font.lfFaceName), 31u);

  // Position rows move and size through the layout rules.
  EXPECT_EQ(push.SetProp(kPropTopX, 100), 1);
  // The requested width of 3 is accepted with 1 but raised to the minimum of 12, so the right edge
  // becomes 100 + 12 = 112. A result of 1 therefore does not mean that the exact value was kept.
  EXPECT_EQ(push.SetProp(kPropWidth, 3), 1);
  EXPECT_EQ(push.position.left, 100);
  EXPECT_EQ(push.position.right, 112);
}

// Follows a button through both modes: in the editor its window exists but is disabled, so a click
// does not reach the action; at run time one click runs the action once.
TEST_F(Ctrl, EditorWindowsAreDisabledAndRunTimeClicksRunTheActionOnce) {
  CDrawPushBt edited;
  edited.position = CFrect(10, 10, 90, 40);
  edited.actions.push_back(MakeAction(kEventButtonClicked, 0, 0));
  ASSERT_EQ(edited.Attach(&ctx_, kRunModeEdit), 1);
  HWND h = edited.GetWindow();
  ASSERT_NE(h, 0u);
  // The expected style includes 0x08000000, the disabled bit, which keeps the click sent below
  // from having an effect.
  EXPECT_EQ(static_cast<uint32_t>(plat::GetWindowLongA(h, plat::GWL_STYLE)), 0x5C00000Bu);
  EXPECT_EQ(plat::GetParent(h), view_);
  EXPECT_EQ(plat::GetDlgCtrlID(h), -1);
  EXPECT_EQ(plat::GetWindowTextString(h), "\xB0\xB4\xC5\xA5");
  // Attaching twice succeeds and keeps the first window. Creating another one would lose the
  // handle of the first.
  EXPECT_EQ(edited.Attach(&ctx_, kRunModeEdit), 1);  // already has its window
  EXPECT_EQ(edited.GetWindow(), h);
  plat::SendMessageA(h, plat::BM_CLICK, 0, 0);
  EXPECT_EQ(static_cast<TestAction*>(edited.actions[0].get())->runs, 0);

  CDrawPushBt live;
  live.position = CFrect(10, 50, 90, 80);
  live.actions.push_back(MakeAction(kEventButtonClicked, 0, 0));
  const ViewTransform zoomed{2.0, 0, 0};  // the view shows the picture at zoom 2
  ObjContext liveCtx = ctx_;
  // The context is copied so that the zoom applies to this button alone; ctx_ keeps its null
  // transform for the others. The context holds a pointer to the transform, not its values.
  liveCtx.transform = &zoomed;
  ASSERT_EQ(live.Attach(&liveCtx, kRunModeRun), 1);
  live.InitRun(&ctx_);
  HWND lh = live.GetWindow();
  EXPECT_TRUE(plat::IsWindowEnabled(lh));
  RECT r;
  plat::GetWindowRectInParent(lh, &r);
  // At zoom 2 the left edge 10 lands on 20 and the bottom edge 80 on 160. The font height doubles
  // as well, from 14 to 28, in the copy kept by the inner button.
  EXPECT_EQ(r.left, 20);
  EXPECT_EQ(r.bottom, 160);
  EXPECT_EQ(live.button.font.lfHeight, 28);  // zoomed copy
  plat::SendMessageA(lh, plat::BM_CLICK, 0, 0);
  auto* clicked = static_cast<TestAction*>(live.actions[0].get());
  EXPECT_EQ(clicked->runs, 1);
  EXPECT_EQ(clicked->trigger, static_cast<uint32_t>(kEventButtonClicked));

  // Enable and Show reach the window.
  edited.Enable(1);
  EXPECT_TRUE(plat::IsWindowEnabled(h));
  edited.Show(0);
  EXPECT_FALSE(plat::IsWindowVisible(h));
  EXPECT_EQ(edited.visible, 0);
  // Releasing must both destroy the window and clear the stored handle, or later calls would use a
  // handle that is no longer valid.
  edited.ReleaseWindow();
  EXPECT_FALSE(plat::IsWindow(h));
  EXPECT_EQ(edited.GetWindow(), 0u);
}

// Two clicks bring a check box back to 0 but leave a radio button at 1, since a radio button is
// not cleared by clicking it again.
TEST_F(Ctrl, CheckBoxesToggleRadioButtonsStayAndSetCheckNormalises) {
  CDrawCheckBt box;
  CDrawRadioBt radio;
  box.position = radio.position = CFrect(0, 0, 60, 20);
  ASSERT_EQ(box.Attach(&ctx_, kRunModeRun), 1);
  ASSERT_EQ(radio.Attach(&ctx_, kRunModeRun), 1);
  plat::SendMessageA(box.GetWindow(), plat::BM_CLICK, 0, 0);
  EXPECT_EQ(box.button.GetCheck(), 1);
  plat::SendMessageA(box.GetWindow(), plat::BM_CLICK, 0, 0);
  EXPECT_EQ(box.button.GetCheck(), 0);
  plat::SendMessageA(radio.GetWindow(), plat::BM_CLICK, 0, 0);
  plat::SendMessageA(radio.GetWindow(), plat::BM_CLICK, 0, 0);
  EXPECT_EQ(radio.button.GetCheck(), 1);
  // The message turns the non-zero value 2 into 1, whereas the direct SetCheck call further down
  // keeps 2. Code that reads the state should test for non-zero and not compare with 1.
  plat::SendMessageA(box.GetWindow(), plat::BM_SETCHECK, 2, 0);
  EXPECT_EQ(plat::SendMessageA(box.GetWindow(), plat::BM_GETCHECK, 0, 0), 1);
  box.button.SetCheck(2, TRUE);  // the script form stores what it is given
  EXPECT_EQ(plat::SendMessageA(box.GetWindow(), plat::BM_GETCHECK, 0, 0), 2);

  ActItem rows[kMaxActItems];
  ActList acts{0, rows};
  ASSERT_EQ(box.GetActionList(&acts), 4);
  EXPECT_EQ(rows[2].kind, kEventButtonClicked);
  EXPECT_EQ(rows[2].flags, 0x200u);
  CDrawPushBt push;
  // The same list is filled again for the push button. Its row 2 carries 0x300 where the check box
  // had 0x200, so the flags depend on the kind of control.
  push.GetActionList(&acts);
  EXPECT_EQ(rows[0].flags, 0x300u);
  EXPECT_EQ(rows[2].flags, 0x300u);
  EXPECT_EQ(rows[3].flags, 0x200u);
}

// The three actions sit in another order than their events happen, so each count shows that an
// event found its action by kind and not by position.
TEST_F(Ctrl, EditFieldsHandTheirEventsToActionsAndIgnoreLockedInput) {
  CDrawCtrlEdit e;
  e.position = CFrect(0, 0, 100, 24);
  e.actions.push_back(MakeAction(kEventChanged, 0, 0));
  e.actions.push_back(MakeAction(kEventFocusLost, 0, 0));
  e.actions.push_back(MakeAction(kEventFocusGained, 0, 0));
  ASSERT_EQ(e.Attach(&ctx_, kRunModeRun), 1);
  e.InitRun(&ctx_);
  HWND h = e.GetWindow();
  EXPECT_EQ(plat::GetWindowTextString(h), "edit");
  EXPECT_EQ(static_cast<uint32_t>(plat::GetWindowLongA(h, plat::GWL_STYLE)), 0x54800080u);
  // Both characters arrive as one change, so the changed action runs once and not twice. The two
  // SetFocus calls then give focus to the field and take it away.
  ASSERT_TRUE(plat::EditTypeText(h, "42"));
  plat::SetFocus(h);
  plat::SetFocus(0);
  auto runs = [&](int i) { return static_cast<TestAction*>(e.actions[i].get())->runs; };
  EXPECT_EQ(runs(0), 1);
  EXPECT_EQ(runs(1), 1);
  EXPECT_EQ(runs(2), 1);
  std::string got;
  e.GetText(&got);
  EXPECT_EQ(got, "42");

  ASSERT_EQ(e.SetProp(kPropReadOnly, 1), 1);
  // The window is fetched anew because setting the read-only property replaces it; the handle in h
  // is stale by now. Refused input must not raise a changed event either, so the count stays at 1.
  EXPECT_FALSE(plat::EditTypeText(e.GetWindow(), "no"));
  EXPECT_EQ(runs(0), 1);
}

// Some style changes need a new edit window. The test runs in both modes, because the new window
// must take over the enabled state of the old one along with the text and the style.
TEST_F(Ctrl, StyleChangesRecreateTheEditWithTextEnabledStateAndStyle) {
  struct Case {
    int runMode;
    bool enabled;
  } cases[] = {{kRunModeEdit, false}, {kRunModeRun, true}};
  for (const Case& c : cases) {
    CDrawCtrlEdit e;
    e.position = CFrect(0, 0, 100, 24);
    e.text = "kept";
    e.editStyle = 0x10000;  // not an edit bit: never reaches the window
    ASSERT_EQ(e.Attach(&ctx_, c.runMode), 1);
    HWND old = e.GetWindow();
    EXPECT_EQ(plat::GetWindowLongA(old, plat::GWL_STYLE) & 0x10000, 0);
    ASSERT_EQ(e.SetProp(kPropReadOnly, 1), 1);
    HWND now = e.GetWindow();
    ASSERT_NE(now, 0u);
    EXPECT_NE(now, old);
    EXPECT_FALSE(plat::IsWindow(old));
    EXPECT_EQ(plat::GetWindowTextString(now), "kept");
    EXPECT_EQ(plat::IsWindowEnabled(now) != FALSE, c.enabled);
    const uint32_t style = static_cast<uint32_t>(plat::GetWindowLongA(now, plat::GWL_STYLE));
    // The read-only bit, 0x800, is now part of the style, and the disabled bit is added in editor
    // mode alone. Unlike the first window of a run-time field, the recreated one does not carry
    // 0x04000000.
    EXPECT_EQ(style, 0x50800880u | (c.enabled ? 0 : 0x08000000u));
    ASSERT_EQ(e.SetProp(kPropMultiLine, 1), 1);
    // Multi-line adds 0x4, 0x1000 and 0x200000 to the window and takes away 0x80, the bit a
    // single-line field carries.
    EXPECT_EQ(static_cast<uint32_t>(plat::GetWindowLongA(e.GetWindow(), plat::GWL_STYLE)) & 0x00201084u,
              0x00201004u);
    // The stored word gains the two property bits, 0x800 and 0x4, and keeps the unknown 0x10000.
    // What is derived for the window is not written back, so it does not end up in stored
    // pictures.
    EXPECT_EQ(e.editStyle, 0x10804u);
  }
  CDrawCtrlEdit windowless;
  // Without a window the property is still accepted, and no window is created as a side effect.
  EXPECT_EQ(windowless.SetProp(kPropPassword, 1), 1);
  EXPECT_EQ(windowless.GetWindow(), 0u);
}

// A button painted into a recording context through its owner-draw path.
void PaintButton(CDrawPushBt& b, plat::RecordDc* dc) {
  // The recording context travels as a pointer in wParam, so painting happens within this call and
  // needs no visible screen area.
  plat::SendMessageA(b.GetWindow(), plat::WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), 0);
}
// A fresh recorder for each call keeps the log to a single painting, which lets two logs be
// compared as plain strings.
std::string PaintLog(CDrawPushBt& b) {
  plat::RecordDc dc;
  PaintButton(b, &dc);
  return dc.Log();
}

// What each button kind paints, pressed and released.
TEST_F(Ctrl, ButtonsPaintTheirKindPressedAndReleased) {
  CDrawPushBt push;
  CDrawCheckBt box;
  CDrawRadioBt radio;
  for (CDrawPushBt* b : std::initializer_list<CDrawPushBt*>{&push, &box, &radio}) {
    b->position = CFrect(0, 0, 80, 30);
    ASSERT_EQ(b->Attach(&ctx_, kRunModeRun), 1);
  }
  auto paint = PaintLog;
  // The log must start with these lines: colours and font are selected before anything is drawn.
  const std::string fill = "SetTextColor #000000\nSetBkColor #C8D0D4\nSelectFont font/14/400/";
  // Released: white over black outside, face over shadow inside.
  std::string released = paint(push);
  EXPECT_EQ(released.rfind(fill, 0), 0u) << released;
  EXPECT_NE(released.find("FillRect (0,0,80,30) solid/#C8D0D4"), std::string::npos) << released;
  // Right and bottom edges are exclusive. The white top line stops at 79, leaving the column from
  // 79 to 80 to the black right side; the inner frame repeats this one pixel further in.
  EXPECT_NE(released.find("FillSolidRect (0,0,79,1) #FFFFFF"), std::string::npos) << released;
  EXPECT_NE(released.find("FillSolidRect (79,0,80,30) #000000"), std::string::npos);
  EXPECT_NE(released.find("FillSolidRect (1,1,78,2) #C8D0D4"), std::string::npos);
  EXPECT_NE(released.find("FillSolidRect (78,1,79,29) #808080"), std::string::npos);
  // Pressing swaps the outer white and black and turns the inner top line from face to shadow, so
  // the button appears sunken.
  plat::SendMessageA(push.GetWindow(), plat::BM_SETSTATE, 1, 0);
  std::string pressed = paint(push);
  EXPECT_NE(pressed.find("FillSolidRect (0,0,79,1) #000000"), std::string::npos) << pressed;
  EXPECT_NE(pressed.find("FillSolidRect (79,0,80,30) #FFFFFF"), std::string::npos);
  EXPECT_NE(pressed.find("FillSolidRect (1,1,78,2) #808080"), std::string::npos);

  // Check box: a white 14-pixel box with a sunken edge, a cross once checked.
  std::string unchecked = paint(box);
  EXPECT_NE(unchecked.find("FillSolidRect (1,9,15,23) #FFFFFF"), std::string::npos) << unchecked;
  EXPECT_EQ(unchecked.find("LineTo"), std::string::npos);
  box.button.SetCheck(1, FALSE);
  plat::SendMessageA(box.GetWindow(), plat::BM_SETSTATE, 1, 0);  // pressed looks the same
  std::string checked = paint(box);
  // The cross is two diagonals through the same 7-pixel square, from (4,12) to (11,19) and from
  // (11,12) to (4,19).
  EXPECT_NE(checked.find("LineTo (4,12) (11,19) pen=cos/solid/2/#000000"), std::string::npos) << checked;
  EXPECT_NE(checked.find("LineTo (11,12) (4,19)"), std::string::npos);

  // Radio button: three circles, a fourth once checked.
  std::string off = paint(radio);
  // The outer circle is 14 high and centred in the 30-pixel button: (30 - 14) / 2 = 8. The next
  // checked circle lies 2 further in, and the mark 4 further in.
  EXPECT_NE(off.find("Ellipse (0,8,14,22)"), std::string::npos) << off;
  EXPECT_NE(off.find("Ellipse (2,10,12,20)"), std::string::npos);
  EXPECT_EQ(off.find("Ellipse (4,12,10,18)"), std::string::npos);
  radio.button.SetCheck(1, FALSE);
  EXPECT_NE(paint(radio).find("Ellipse (4,12,10,18)"), std::string::npos);
}

// The caption: the window's current text in the button's font and text
// colour, centred on push buttons (one pixel lower and to the right while
// pressed) and beside the box or circle of the others, which move it right
// by 1.2 or 1.25 font heights, truncated.
TEST_F(Ctrl, ButtonCaptionsSitByKindInTheButtonsFontAndColour) {
  constexpr int kCentred = 0x25;  // centre, vertical centre, single line
  constexpr int kBeside = 0x24;   // left, vertical centre, single line
  struct Case {
    int kind;
    bool pressed;
    int32_t height;  // font height at zoom 1
    RECT rect;
    int format;
  } cases[] = {
      {kObjPushButton, false, 14, {0, 0, 80, 30}, kCentred},
      {kObjPushButton, true, 14, {1, 1, 81, 31}, kCentred},
      {kObjCheckBox, false, 14, {1 + 16, 1, 79, 29}, kBeside},   // 1.2 x 14 = 16.8
      {kObjCheckBox, true, 14, {1 + 16, 1, 79, 29}, kBeside},
      {kObjRadioButton, false, 14, {17, 0, 80, 30}, kBeside},    // 1.25 x 14 = 17.5
      {kObjRadioButton, true, 21, {26, 0, 80, 30}, kBeside},     // 26.25
      {kObjCheckBox, false, 21, {1 + 25, 1, 79, 29}, kBeside},   // 25.2
  };
  // A fresh button for each row keeps state from leaking between cases. A pressed push button
  // moves its whole rectangle by one pixel, from (0,0,80,30) to (1,1,81,31), without shrinking it;
  // the other kinds do not move.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " pressed " << c.pressed << " height "
                                    << c.height);
    std::unique_ptr<CDrawPushBt> b;
    if (c.kind == kObjCheckBox) {
      b = std::make_unique<CDrawCheckBt>();
    } else if (c.kind == kObjRadioButton) {
      b = std::make_unique<CDrawRadioBt>();
    } else {
      b = std::make_unique<CDrawPushBt>();
    }
    b->position = CFrect(0, 0, 80, 30);
    ASSERT_EQ(b->Attach(&ctx_, kRunModeRun), 1);
    LOGFONTA lf = b->font;
    lf.lfHeight = -c.height;  // made positive by the button
    ASSERT_EQ(b->SetProp(kPropFont, reinterpret_cast<intptr_t>(&lf)), 1);
    ASSERT_EQ(b->SetProp(kPropColor, 0x1234AB), 1);
    b->SetText("\xB0\xB4 ok");  // the window's text is what is drawn
    // Sent after the property and text changes, so that the pressed state is the last thing set
    // before painting.
    plat::SendMessageA(b->GetWindow(), plat::BM_SETSTATE, c.pressed ? 1 : 0, 0);
    plat::RecordDc dc;
    PaintButton(*b, &dc);
    const auto texts = dc.CallsOf(plat::DcOp::kDrawText);
    ASSERT_EQ(texts.size(), 1u) << dc.Log();
    const plat::DrawCall& t = texts[0];
    EXPECT_EQ(t.text, "\xB0\xB4 ok");
    EXPECT_EQ(t.rect.left, c.rect.left);
    EXPECT_EQ(t.rect.top, c.rect.top);
    EXPECT_EQ(t.rect.right, c.rect.right);
    EXPECT_EQ(t.rect.bottom, c.rect.bottom);
    EXPECT_EQ(t.value, c.format);
    EXPECT_EQ(t.textColor, 0x1234ABu);
    EXPECT_EQ(t.bkColor, 0xC8D0D4u);
    EXPECT_EQ(t.font.Height(), c.height);
    EXPECT_STREQ(t.font.Log().lfFaceName, "\xCB\xCE\xCC\xE5");  // 宋体
    // The context gets its own font and colours back.
    const plat::DrawCall& last = dc.Calls().back();
    // Each recorded call carries the colours and font in force at that moment, so the last one
    // shows what the caller gets back: black on white with the default font.
    EXPECT_EQ(last.textColor, 0u);
    EXPECT_EQ(last.bkColor, 0xFFFFFFu);
    EXPECT_TRUE(last.font == plat::Font());
  }
}

// Being disabled must not grey a button, or pictures would look different in the editor. The
// search for DrawText guards the comparison, since two empty logs would be equal as well.
TEST_F(Ctrl, DisabledButtonsPaintLikeEnabledOnes) {
  CDrawPushBt editor, running;
  CDrawCheckBt editorBox, runningBox;
  for (auto [off, on] : {std::pair<CDrawPushBt*, CDrawPushBt*>{&editor, &running}, {&editorBox, &runningBox}}) {
    off->position = on->position = CFrect(5, 5, 125, 40);
    ASSERT_EQ(off->Attach(&ctx_, kRunModeEdit), 1);
    ASSERT_EQ(on->Attach(&ctx_, kRunModeRun), 1);
    ASSERT_FALSE(plat::IsWindowEnabled(off->GetWindow()));
    const std::string log = PaintLog(*off);
    EXPECT_NE(log.find("DrawText"), std::string::npos) << log;
    EXPECT_EQ(log, PaintLog(*on));
  }
}

// The colour request a button sends its parent comes back to the button:
// its text and background colours go into the context, its brush is the
// answer.
TEST_F(Ctrl, ColourRequestAnswersTheButtonsColoursAndBrush) {
  CDrawPushBt push;
  push.position = CFrect(0, 0, 80, 30);
  ASSERT_EQ(push.Attach(&ctx_, kRunModeRun), 1);
  ASSERT_EQ(push.SetProp(kPropColor, 0x0000FF), 1);
  ASSERT_EQ(push.SetProp(kPropFillColor, 0x00FF00), 1);
  plat::RecordDc dc;
  // The request goes to the view and names the button in lParam, so the view has to pass it on to
  // the right control.
  const LRESULT answer = plat::SendMessageA(view_, plat::WM_CTLCOLORBTN, reinterpret_cast<WPARAM>(&dc),
                                            static_cast<LPARAM>(push.GetWindow()));
  // The answer is the address of the brush inside the button, so it stays usable only as long as
  // the button lives. The fill colour property has already reached that brush.
  ASSERT_EQ(answer, reinterpret_cast<LRESULT>(&push.button.backgroundBrush));
  EXPECT_EQ(push.button.backgroundBrush.Color(), 0x00FF00u);
  EXPECT_EQ(dc.Log(), "SetTextColor #0000FF\nSetBkColor #00FF00\n");
  // A request without a context still answers the brush.
  EXPECT_EQ(plat::SendMessageA(view_, plat::WM_CTLCOLORBTN, 0, static_cast<LPARAM>(push.GetWindow())),
            answer);
}

TEST_F(Ctrl, GroupsPlaceAllWindowsInOneBatchAndPicturesReleaseThem) {
  // The controls see this object through a pointer. Assigning a new transform to it later
  // therefore changes their zoom and scroll without attaching them again.
  ViewTransform vt;  // the view's transform; the controls' context points at it
  ctx_.transform = &vt;
  CPicObj pic;
  pic.EnsureLayer();
  auto group = std::make_unique<CDrawGroup>();
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<CDrawCtrl> c;
    if (i == 2) {
      c = std::make_unique<CDrawCtrlEdit>();
    } else {
      c = std::make_unique<CDrawPushBt>();
    }
    c->position = CFrect(10 * i, 0, 10 * i + 40, 30);
    ASSERT_EQ(c->Attach(&ctx_, kRunModeRun), 1);
    group->members.push_back(std::move(c));
  }
  // A member without a window must be passed over when windows are placed or released.
  group->members.push_back(std::make_unique<CDrawObj>());  // no window
  EXPECT_EQ(group->IsType(kObjCtrl), 1);
  EXPECT_EQ(group->IsType(kObjPushButton), 0);  // members answer only 100
  // Taken before the group moves into the picture; the group itself stays at the same address, so
  // the pointer remains usable.
  CDrawGroup* g = group.get();
  pic.layers[0]->objects.push_back(std::move(group));

  size_t batches = plat::DeferBatchesApplied();
  vt = ViewTransform{2.0, 5, 0};
  ArrangeWindows(*g);
  EXPECT_EQ(plat::DeferBatchesApplied(), batches + 1);
  RECT r;
  plat::GetWindowRectInParent(AsWindowed(g->members[1].get())->GetWindow(), &r);
  // Member 1 spans 10 to 50. At zoom 2 that is 20 to 100, and the scroll origin of 5 makes it 15
  // to 95; the bottom is 30 x 2 = 60.
  EXPECT_EQ(r.left, 15);
  EXPECT_EQ(r.right, 95);
  EXPECT_EQ(r.bottom, 60);

  size_t with = plat::WindowCount();
  ReleaseWindows(pic);
  // Three windows go, while the controls stay in the group with cleared handles.
  EXPECT_EQ(plat::WindowCount(), with - 3);
  for (auto& m : g->members) {
    if (IWindowedObj* w = AsWindowed(m.get())) {
      EXPECT_EQ(w->GetWindow(), 0u);
    }
  }
  ArrangeWindows(*g);  // nothing left to place: no batch
  EXPECT_EQ(plat::DeferBatchesApplied(), batches + 1);
}

// A script whose compiler always fails with a fixed message.
class FailingScript : public CScript {
 public:
  int Compile(const char*, std::string* message) override {
    *message = "line 1: error";
    return 2;
  }
};

TEST_F(Ctrl, CompileScriptsReportsEachFailingScriptUnderItsHeader) {
  struct Receiver : plat::WndObject {
    // Stands in for the window that receives compile reports. It copies the text during the
    // message and acknowledges the request, so the checks do not depend on how long the sender
    // keeps its buffer.
    bool OnMessage(HWND, UINT msg, WPARAM w, LPARAM l, LRESULT* result) override {
      if (msg != WM_HMIREQUEST) return false;
      HmiRequest* rec = HmiRequestFrom(w, l);
      if (rec == nullptr) return true;
      texts.push_back(reinterpret_cast<const char*>(rec->pArg));
      nArgs.push_back(rec->nArg);
      rec->dwAck = HMIREQ_ACK;
      *result = 0;
      return true;
    }
    std::vector<std::string> texts;
    std::vector<int> nArgs;
  } rx;
  plat::SetWindowObject(view_, &rx);

  CDrawPushBt push;
  push.name = "b1";
  // The edges are reversed and have fractions. The header names the true top-left corner,
  // truncated: 10.4 gives LEFT=10 and 20.5 gives TOP=20.
  push.position = CFrect(110.6, 40.2, 10.4, 20.5);
  auto a = MakeAction(kEventButtonClicked, 0, 0);
  a->script = std::make_unique<FailingScript>();
  a->script->source = "x";
  push.actions.push_back(std::move(a));
  auto empty = MakeAction(0, 0, 0);
  empty->script = std::make_unique<FailingScript>();  // no source: not compiled
  push.actions.push_back(std::move(empty));
  // Starting at 1 shows that the count is added to and not reset: 1 + 2 = 3 here, and two more
  // failures bring it to 7.
  int errors = 1;
  push.CompileScripts(view_, "/x/quillc", &errors);
  EXPECT_EQ(errors, 3);
  ASSERT_EQ(rx.texts.size(), 1u);
  EXPECT_EQ(rx.texts[0], "\n\tPUSH\xB0\xB4\xC5\xA5(b1@LEFT=10,TOP=20) - ( CLICKED):\n\t\tline 1: error");
  EXPECT_EQ(rx.nArgs[0], 1);

  // A type without a name prints empty; a null window only counts.
  CDrawCtrl bare;
  auto b = MakeAction(kEventButtonClicked, 0, 0);
  b->script = std::make_unique<FailingScript>();
  b->script->source = "y";
  bare.actions.push_back(std::move(b));
  bare.CompileScripts(view_, "", &errors);
  ASSERT_EQ(rx.texts.size(), 2u);
  EXPECT_EQ(rx.texts[1].rfind("\n\t(@LEFT=0,TOP=0) - ( CLICKED):\n\t\t", 0), 0u) << rx.texts[1];
  bare.CompileScripts(0, "", &errors);
  EXPECT_EQ(errors, 7);
  EXPECT_EQ(rx.texts.size(), 2u);

  // Nothing to compile: nothing sent, the count unchanged.
  CDrawCtrlEdit quiet;
  quiet.CompileScripts(view_, "", &errors);
  EXPECT_EQ(errors, 7);
  EXPECT_EQ(rx.texts.size(), 2u);
  // The receiver is a local of this test while the view lives until TearDown, so it has to be
  // detached before it goes out of scope.
  plat::SetWindowObject(view_, nullptr);
}

}  // namespace
