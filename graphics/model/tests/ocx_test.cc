// ActiveX objects: their stored form written out by hand, controls that
// cannot be created here, the control window under the view, its state
// through attach, property pages and store, and the no-pages message.
#include <gtest/gtest.h>

#include "graphics/model/draw_ocx.h"
#include "graphics/model/windowed_obj.h"
#include "graphics/doc/tests/model_fixture.h"
#include "platform/com/tests/test_gauge.h"
#include "common/gbk.h"
#include "platform/wnd/message_box.h"
#include "platform/wnd/wnd_msg.h"

namespace {

using modelfix::Builder;
using modelfix::Bytes;

// The gauge's class id in its memory layout: Data1..Data3 little-endian,
// then Data4 as it stands.
const std::initializer_list<uint8_t> kGaugeIdBytes = {0x55, 0x1E, 0x0C, 0x6A, 0x7D, 0x2B,
                                                      0x19, 0x4E, 0x8F, 0x30, 0x11, 0x22,
                                                      0x33, 0x44, 0x55, 0x66};

// Builds the stored fields that come before the class id: the frame (10, 20)-(330, 260), the same
// one Gauge() uses, closed by a 16-bit action count of zero. Tests append the 16 id bytes, a
// 32-bit state length and the state itself, in that order.
Builder OcxBase(std::string_view name = "") {
  return modelfix::DrawObjFields(name, 10, 20, 330, 260).u16(0);  // no actions
}

class Ocx : public ::testing::Test {
 protected:
  void SetUp() override {
    test_gauge::Register();
    // Counted before the view exists, so a test that has created no control sees base_ + 1
    // windows.
    base_ = plat::WindowCount();
    view_ = plat::CreatePlainWindow(0, RECT{0, 0, 800, 600});
    ctx_.view = view_;
  }
  // Runs after the test body, whose local objects are gone by then. The hook is cleared first
  // because it may still hold a pointer to a test's local caption string; the final count shows
  // that neither the view nor a control window is left over.
  void TearDown() override {
    plat::com::SetPropertyFrameHook(nullptr);
    test_gauge::Forget();
    plat::DestroyWindow(view_);
    EXPECT_EQ(plat::WindowCount(), base_);
  }
  std::unique_ptr<CDrawCtrlOcx> Gauge(const char* name = "") {
    auto o = std::make_unique<CDrawCtrlOcx>();
    o->position = CFrect(10, 20, 330, 260);
    o->name = name;
    o->SetClsid(test_gauge::kClsid);
    return o;
  }
  // Types `text` into the gauge's page and answers `answer`.
  void AnswerPage(const char* text, int answer, std::string* caption = nullptr) {
    // The lambda copies the pointers, not what they point to, so `text` and `caption` must live
    // until ShowPropPage has run. Its return value stands in for the button that closed the frame.
    plat::com::SetPropertyFrameHook([=](const plat::com::PropertyFrame& f) {
      if (caption != nullptr) *caption = f.caption;
      plat::EditTypeText(test_gauge::PageEdit(f), text);
      return answer;
    });
  }
  ObjContext ctx_{};
  HWND view_ = 0;
  size_t base_ = 0;
};

TEST_F(Ocx, StoredAsIdLengthAndExactlyThatManyBytes) {
  CDrawCtrlOcx empty;
  empty.position = CFrect(10, 20, 330, 260);
  empty.SetClsid(test_gauge::kClsid);
  Builder want = OcxBase();
  want.raw(kGaugeIdBytes).u32(0);  // length 0: nothing follows
  EXPECT_EQ(modelfix::StoreFields(empty), want.b);

  // The gauge's state is a 32-bit value, a 32-bit label length and the label, little-endian: here
  // 7, 2 and "ok", which makes 4 + 4 + 2 = 10 bytes.
  const uint8_t state[] = {7, 0, 0, 0, 2, 0, 0, 0, 'o', 'k'};
  // Only the buffer is filled and stateLength stays untouched, yet 10 is expected below: the
  // stored length comes from the buffer, not from that field.
  empty.state.Write(state, sizeof state);
  Builder full = OcxBase();
  full.raw(kGaugeIdBytes).u32(10).raw({7, 0, 0, 0, 2, 0, 0, 0, 'o', 'k'});
  EXPECT_EQ(modelfix::StoreFields(empty), full.b);

  // The class record names the object; the same bytes come back.
  Builder list;
  list.u16(1).cls("CDrawCtrlOcx").append(full.b);
  auto back = modelfix::LoadOne(list.b);
  ASSERT_NE(back, nullptr);
  auto* ocx = dynamic_cast<CDrawCtrlOcx*>(back.get());
  ASSERT_NE(ocx, nullptr);
  EXPECT_EQ(ocx->GetObjType(), 150);
  EXPECT_EQ(ocx->stateLength, 10u);
  EXPECT_EQ(modelfix::StoreFields(*ocx), full.b);
}

TEST_F(Ocx, AStateLongerThanTheStreamIsRefusedBeforeAnythingIsAllocated) {
  Builder list;
  // The length claims almost 4 GiB while two bytes follow. It has to be checked against the rest
  // of the stream before it is used as a size.
  list.u16(1).cls("CDrawCtrlOcx").append(OcxBase().b).raw(kGaugeIdBytes).u32(0xFFFFFFF0).raw({1, 2});
  EXPECT_EQ(modelfix::ListFaultOf(list.b), plat::ArchiveFault::kEndOfStream);
  Builder cut;
  // Here the stream ends inside the class id, after 2 of its 16 bytes.
  cut.u16(1).cls("CDrawCtrlOcx").append(OcxBase().b).raw({0x55, 0x1E});
  EXPECT_EQ(modelfix::ListFaultOf(cut.b), plat::ArchiveFault::kEndOfStream);
}

TEST_F(Ocx, AnUnknownControlGetsNoWindowAndKeepsItsBytes) {
  const Bytes unknownId = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                           0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
  Builder fields = OcxBase();
  fields.append(unknownId).u32(5).raw({0xDE, 0xAD, 0xBE, 0xEF, 0x00});
  Builder list;
  list.u16(1).cls("CDrawCtrlOcx").append(fields.b);
  auto back = modelfix::LoadOne(list.b);
  ASSERT_NE(back, nullptr);
  auto* ocx = static_cast<CDrawCtrlOcx*>(back.get());
  // Both modes are tried, 0 for the editor and 1 for running; a class that cannot be created gives
  // the same result in each.
  for (int mode : {0, 1}) {
    EXPECT_EQ(ocx->Attach(&ctx_, mode), 0);
    EXPECT_EQ(ocx->ocxWnd, nullptr);
  }
  EXPECT_EQ(plat::WindowCount(), base_ + 1);  // the view only
  EXPECT_FALSE(ocx->CaptureState());
  plat::MessageBoxRecorder boxes;
  // Without a control the call fails silently. The message box is kept for a control that exists
  // but has no pages to show.
  EXPECT_EQ(ocx->ShowPropPage(view_), 0);
  EXPECT_TRUE(boxes.Boxes().empty());
  // A picture using a control this machine lacks must survive loading and saving, so the foreign
  // id and its five state bytes come back unchanged even after the failed calls above.
  EXPECT_EQ(modelfix::StoreList(*ocx), list.b);

  // No control chosen: nothing is ever created.
  CDrawCtrlOcx none;
  EXPECT_EQ(none.Attach(&ctx_, 1), 0);
  // The second call answers 0 again, since 1 is reserved for an object whose control already
  // exists.
  EXPECT_EQ(none.Attach(&ctx_, 1), 0);
  EXPECT_EQ(none.ocxWnd, nullptr);
}

TEST_F(Ocx, AttachCreatesTheControlUnderTheViewAndRestoresItsState) {
  auto o = Gauge();
  const uint8_t state[] = {9, 0, 0, 0, 1, 0, 0, 0, 'x'};
  o->state.Write(state, sizeof state);
  // Set by hand because no load fills it here; a loaded object has both the bytes and their
  // length.
  o->stateLength = sizeof state;
  EXPECT_EQ(o->Attach(&ctx_, 0), 0);
  ASSERT_NE(o->ocxWnd, nullptr);
  const HWND h = o->ocxWnd->Handle();
  EXPECT_EQ(plat::GetParent(h), view_);
  EXPECT_EQ(plat::GetDlgCtrlID(h), -1);
  EXPECT_FALSE(plat::IsWindowEnabled(h));  // the editor's controls are disabled
  EXPECT_EQ(o->GetWindow(), 0u);
  RECT r;
  ASSERT_TRUE(plat::GetWindowRectInParent(h, &r));
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.top, 20);
  EXPECT_EQ(r.right, 330);
  EXPECT_EQ(r.bottom, 260);
  test_gauge::Gauge* g = test_gauge::Last();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->value, 9);
  EXPECT_EQ(g->label, "x");
  EXPECT_EQ(g->window, h);
  EXPECT_EQ(o->Attach(&ctx_, 0), 1);  // already there
  // After the release the gauge has to report no window, and the object has to be ready for
  // another Attach, which answers 0 again below and this time leaves the control enabled.
  o->ReleaseWindow();
  EXPECT_EQ(o->ocxWnd, nullptr);
  EXPECT_EQ(g->window, 0u);

  EXPECT_EQ(o->Attach(&ctx_, 1), 0);
  EXPECT_TRUE(plat::IsWindowEnabled(o->ocxWnd->Handle()));
}

TEST_F(Ocx, AConfirmedPageChangeSurvivesStoreAndLoad) {
  auto o = Gauge("Pump1");
  o->Attach(&ctx_, 0);
  std::string caption;
  AnswerPage("42", plat::IDOK, &caption);
  EXPECT_EQ(o->ShowPropPage(view_), 1);
  EXPECT_EQ(caption, plat::Utf8ToGbk("OCX控件[Pump1]"));
  // Four bytes for the value 42 and four for the length of an empty label.
  EXPECT_EQ(o->stateLength, 8u);

  const Bytes stored = modelfix::StoreList(*o);
  // The first object goes before the copy is attached, so the 42 read from the last gauge can only
  // have come through the stored bytes.
  o.reset();
  auto back = modelfix::LoadOne(stored);
  ASSERT_NE(back, nullptr);
  back->Attach(&ctx_, 1);
  EXPECT_EQ(test_gauge::Last()->value, 42);
  IWindowedObj* w = AsWindowed(back.get());
  ASSERT_NE(w, nullptr);
  w->ReleaseWindow();
}

TEST_F(Ocx, AFailingSaveOrACancelledFrameKeepsTheOldState) {
  auto o = Gauge();
  const uint8_t state[] = {5, 0, 0, 0, 0, 0, 0, 0};
  o->state.Write(state, sizeof state);
  o->stateLength = sizeof state;
  o->Attach(&ctx_, 0);
  const Bytes before = modelfix::StoreFields(*o);

  AnswerPage("77", plat::IDCANCEL);
  // The result says that the frame was shown, not that anything was changed: cancelling also gives
  // 1.
  EXPECT_EQ(o->ShowPropPage(view_), 1);  // closed normally, nothing changed
  EXPECT_EQ(test_gauge::Last()->value, 5);
  EXPECT_EQ(modelfix::StoreFields(*o), before);

  test_gauge::Last()->failSave = true;
  AnswerPage("66", plat::IDOK);
  EXPECT_EQ(o->ShowPropPage(view_), 1);
  // The control itself has taken 66, but its save fails, so the object keeps the bytes of the last
  // good state rather than a partial or empty one.
  EXPECT_EQ(test_gauge::Last()->value, 66);
  EXPECT_FALSE(o->CaptureState());
  EXPECT_EQ(modelfix::StoreFields(*o), before);
}

TEST_F(Ocx, WithoutPagesTheMessageBoxIsShown) {
  auto o = Gauge("P");
  o->Attach(&ctx_, 0);
  const std::string text = plat::Utf8ToGbk("该ActiveX无属性页，请使用属性列表!");
  {
    plat::MessageBoxRecorder boxes;
    test_gauge::Last()->failPages = true;
    EXPECT_EQ(o->ShowPropPage(view_), 0);
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, text);
    EXPECT_EQ(boxes.Boxes()[0].owner, view_);
  }
  {
    // The page's class is not in the table: the frame cannot be shown.
    test_gauge::Last()->failPages = false;
    // Leaves the control able to name its page while the page itself cannot be created, a second
    // way to the same message.
    ASSERT_TRUE(plat::com::UnregisterClass(test_gauge::kPageClsid));
    plat::MessageBoxRecorder boxes;
    EXPECT_EQ(o->ShowPropPage(view_), 0);
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, text);
    test_gauge::Register();
  }
}

TEST_F(Ocx, PropertyAndActionRows) {
  auto o = Gauge();
  // The fractions show the rounding. Left and top are cut toward zero, 10.7 to 10 and -20.7 to
  // -20. The sizes are taken from the unrounded edges: 12.2 - 10.7 = 1.5 gives 2, and 30 + 20.7 =
  // 50.7 gives 51.
  o->position = CFrect(10.7, -20.7, 12.2, 30);
  PropItem items[kMaxPropItems];
  PropList list{0, items};
  ASSERT_EQ(o->GetPropList(&list), 8);
  struct Row {
    int id;
    uint32_t kind;
    intptr_t value;
  };
  const Row rows[] = {{50, 10, 0}, {9, 0, 10}, {10, 0, -20}, {11, 0x100, 2}, {12, 0x100, 51}};
  // The first three of the eight rows are skipped; the five compared here follow them.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(items[3 + i].id, rows[i].id);
    EXPECT_EQ(items[3 + i].kind, rows[i].kind);
    EXPECT_EQ(items[3 + i].value, rows[i].value) << rows[i].id;
  }
  // The width row carries a minimum of 4 although its value is 2, so the limit does not alter the
  // value shown.
  EXPECT_EQ(items[6].min, 4);
  ActItem acts[kMaxActItems];
  ActList al{0, acts};
  ASSERT_EQ(o->GetActionList(&al), 1);
  EXPECT_EQ(acts[0].kind, 0);
  EXPECT_EQ(acts[0].flags, 0x200u);
  EXPECT_STREQ(acts[0].name, plat::Utf8ToGbk(" 自定义脚本").c_str());
}

}  // namespace
