// The ymrun engine headless: the window layer without a display, the real
// run-time control (ymrunv4.so from the program's folder), the real client
// library and, where values are read, the real daemon. Message boxes are
// answered through the window layer's recorder; the control's timer runs on
// a virtual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/ymrun/tests/ymrun_station.h"
#include "apps/ymrun/ymrun_app.h"
#include "apps/ymrun/ymrun_paths.h"
#include "apps/ymrun/ymrun_texts.h"
#include "common/gbk.h"
#include "platform/wnd/message_box.h"

namespace ymrun_engine_test {
namespace {

using plat::MessageBoxRecorder;
using ymrun::CYmrunProgApp;
using ymrun::EngineOptions;

using ymrun_station::Station;

class Engine : public ymrun_station::Headless {};

std::vector<std::string> Texts(const MessageBoxRecorder& rec) {
  std::vector<std::string> out;
  for (const auto& b : rec.Boxes()) out.push_back(b.text);
  return out;
}

// The fixed texts are joined on as they stand, so the UTF-8 path is converted to GBK before it
// goes between them.
std::string BadProjectText(const std::string& path) {
  return ymrun::Texts().badProjectHead + plat::Utf8ToGbk(path) + ymrun::Texts().badProjectTail;
}

// The empty project's bytes as stored: magic, version, two empty texts, no
// tags, no connections.
std::vector<uint8_t> EmptyProject() {
  // 18 bytes. The cases below patch them by offset: 4 is the low byte of the version, 14 the low
  // byte of the connection count, which fills the last four bytes.
  return {0x55, 0x77, 0xBC, 0xAC, 0x00, 0x00, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

TEST_F(Engine, StartUpFailuresShowTheirTextAndEndWithTwo) {
  // The expected texts come from a function because they can contain the station's folder, which
  // is known only once the station exists.
  struct Case {
    const char* what;
    std::function<bool(Station&)> prepare;
    bool noClientLibrary;
    std::function<std::vector<std::string>(const Station&)> boxes;
  };
  const auto bad_project = [](const Station& s) { return std::vector<std::string>{BadProjectText(s.ProjectPath())}; };
  // Without ymrun.ini two boxes are expected, the missing file and then the missing start picture;
  // the other rows expect a single box.
  const Case cases[] = {
      {"no ymrun.ini", [](Station&) { return true; }, false,
       [](const Station&) {
         return std::vector<std::string>{ymrun::Texts().noIni, ymrun::Texts().noStartPicture};
       }},
      {"no project file", [](Station& s) { return s.Ini("main.ym"); }, false, bad_project},
      {"bad magic",
       [](Station& s) {
         auto b = EmptyProject();
         b[0] = 0x56;
         return s.Ini("main.ym") && s.ProjectBytes(b);
       },
       false, bad_project},
      {"version 0x00030001",
       [](Station& s) {
         auto b = EmptyProject();
         // Stored low byte first, 01 00 03 00 reads as 0x00030001, one above the version
         // EmptyProject writes.
         b[4] = 0x01;
         return s.Ini("main.ym") && s.ProjectBytes(b);
       },
       false, bad_project},
      {"9 connections",
       [](Station& s) {
         auto b = EmptyProject();
         b[14] = 9;
         // Nine 64-byte records are supplied, so the load fails because of the count and not
         // because the file is short.
         b.resize(b.size() + 9 * 64, 0);
         return s.Ini("main.ym") && s.ProjectBytes(b);
       },
       false, bad_project},
      {"truncated inside the connections",
       [](Station& s) {
         auto b = EmptyProject();
         b[14] = 1;
         // One connection is announced, but 40 of its 64 bytes follow.
         b.resize(b.size() + 40, 0);
         return s.Ini("main.ym") && s.ProjectBytes(b);
       },
       false, bad_project},
      {"project name leaving its folder", [](Station& s) { return s.Ini("main.ym", "../demo") && s.Project(0); },
       false,
       [](const Station& s) {
         return std::vector<std::string>{BadProjectText(s.Folder() + "project/../demo")};
       }},
      {"no client library", [](Station& s) { return s.Ini("main.ym") && s.Project(0); }, true, bad_project},
      {"empty indexpic", [](Station& s) { return s.Ini("") && s.Project(0); }, false,
       [](const Station&) { return std::vector<std::string>{ymrun::Texts().noStartPicture}; }},
  };
  for (const Case& c : cases) {
    Station station;
    ASSERT_TRUE(c.prepare(station)) << c.what;
    // Given as the program folder where a case wants no client library: nothing can be found in an
    // empty one.
    qel_test::TempDir empty("ymrun_nolib");
    MessageBoxRecorder boxes;
    // Counted before the application exists and compared after the inner block has destroyed it,
    // so a window left behind by a failed start shows up.
    const size_t windows = plat::WindowCount();
    {
      CYmrunProgApp app(station.Options(c.noClientLibrary ? empty.Path() : plat::ProgramFolder()));
      EXPECT_EQ(app.InitInstance(), 2) << c.what;
      EXPECT_EQ(app.Frame(), nullptr) << c.what << ": the frame is gone";
    }
    EXPECT_EQ(plat::WindowCount(), windows) << c.what;
    EXPECT_EQ(Texts(boxes), c.boxes(station)) << c.what;
    for (const auto& b : boxes.Boxes()) EXPECT_EQ(b.caption, "ymrun") << c.what;
  }
}

// A running station: ymrun.ini naming p1.ym, a project without connections.
class Running : public Engine {
 protected:
  // The station's files are written before Start, because InitInstance needs the settings, the
  // project and the start picture. A failed assertion here keeps the test body from running.
  void SetUp() override {
    Engine::SetUp();
    ASSERT_TRUE(station_.Ini("p1.ym") && station_.Project(0));
    ASSERT_TRUE(station_.Pic("p1.ym", 100, 50));
    ASSERT_TRUE(station_.Pic("p2.ym", 200, 60));
    Start();
  }
  void Start() {
    app_ = std::make_unique<CYmrunProgApp>(station_.Options());
    ASSERT_EQ(app_->InitInstance(), ymrun::kStillRunning);
    frame_ = app_->Frame();
    view_ = frame_->View();
    ASSERT_NE(view_, nullptr);
    control_ = view_->ControlHwnd();
    ASSERT_NE(control_, 0u);
  }
  // The application is destroyed before the base fixture tears down what it was started on; frame_
  // and view_ must not be used from then on.
  void TearDown() override {
    app_.reset();
    Engine::TearDown();
  }
  // The extent of the picture the main control shows.
  SIZE Shown() {
    int32_t size[2] = {0, 0};
    ymrun::SendHmiRequest(control_, PIC_GETPICSIZE, 0, reinterpret_cast<intptr_t>(size));
    return SIZE{size[0], size[1]};
  }
  // A picture request as an object's script raises it: to the control,
  // which hands it to its parent.
  bool GoTo(const char* name) { return ymrun::SendHmiRequest(control_, PICN_GOTOPIC, 0, reinterpret_cast<intptr_t>(name)); }
  // Packs the arguments in the slot order the view expects: name, caption, x, y, cx, cy. Whether a
  // window opened is seen from the view's Popups(), not from the return value.
  bool Popup(HWND to, const char* name, const char* caption, int x, int y, int cx, int cy) {
    HmiArgBlock block{};
    block.slot[0] = HmiSlotPtr(name);
    block.slot[1] = HmiSlotPtr(caption);
    block.slot[2] = HmiSlotInt(x);
    block.slot[3] = HmiSlotInt(y);
    block.slot[4] = HmiSlotInt(cx);
    block.slot[5] = HmiSlotInt(cy);
    return ymrun::SendHmiRequest(to, PICN_POPUPPIC, 0, reinterpret_cast<intptr_t>(&block));
  }

  // The pointers and the handle below come from this application and are valid only while it
  // lives.
  std::unique_ptr<CYmrunProgApp> app_;
  ymrun::CMainFrame* frame_ = nullptr;
  ymrun::CPicRunView* view_ = nullptr;
  HWND control_ = 0;
};

TEST_F(Running, FullScreenFrameWithTheStartPicture) {
  RECT r{};
  ASSERT_TRUE(plat::GetWindowRect(frame_->Hwnd(), &r));
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.right, 1280);
  EXPECT_EQ(r.bottom, 800);
  EXPECT_EQ(plat::GetWindowLongA(frame_->Hwnd(), plat::GWL_STYLE) & plat::WS_CAPTION, 0) << "no caption";
  RECT client{};
  plat::GetClientRect(frame_->Hwnd(), &client);
  EXPECT_EQ(client.right, 1280) << "no frame either";
  EXPECT_EQ(client.bottom, 800);
  EXPECT_EQ(plat::GetDlgCtrlID(control_), ymrun::kRunCtrlId);
  RECT view{}, ctrl{};
  plat::GetClientRect(view_->Hwnd(), &view);
  plat::GetClientRect(control_, &ctrl);
  EXPECT_EQ(ctrl.right, view.right) << "the control fills the view";
  EXPECT_EQ(ctrl.bottom, view.bottom);
  // The file was stored as 100 x 50; the control reports one more each way, and p2.ym at 200 x 60
  // likewise gives a width of 201.
  EXPECT_EQ(Shown().cx, 101);
  EXPECT_EQ(Shown().cy, 51);
  EXPECT_EQ(view_->CurrentName(), "") << "the start picture is not the current name";
  plat::SetFocus(frame_->Hwnd());
  EXPECT_EQ(plat::GetFocus(), control_) << "the frame hands the focus to the picture";
}

// The view answers data requests from the project's local values (what its
// controls and pop-ups send it).
TEST_F(Running, LocalValuesFromTheProject) {
  CBaseVal v{};
  HmiArgBlock block{};
  block.slot[0] = HmiSlotPtr("@dwpower");
  block.slot[1] = HmiSlotPtr(&v);
  // Preset to -1, so the 0 expected below must have been written by the request.
  int32_t result = -1;
  ASSERT_TRUE(ymrun::SendHmiRequest(view_->Hwnd(), HSV_READLOCALVAL, 0, reinterpret_cast<intptr_t>(&block), &result));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(v.value.i32, 5);
  t_localtag row{};
  HmiArgBlock def{};
  // Slot 0 is the index of the local tag, counted from 0, and slot 1 the row to fill.
  def.slot[0] = HmiSlotInt(0);
  def.slot[1] = HmiSlotPtr(&row);
  ASSERT_TRUE(ymrun::SendHmiRequest(view_->Hwnd(), HSV_LOCALTAGDEF, 0, reinterpret_cast<intptr_t>(&def), &result));
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(row.name, "@dwpower");
  // Without a database entry the database services answer "not connected".
  ASSERT_TRUE(ymrun::SendHmiRequest(view_->Hwnd(), HSV_TESTCONNECT, 0, 0, &result));
  EXPECT_EQ(result, 31);
  // PICN_VIEWPOS is taken and ignored; unknown codes are not.
  EXPECT_TRUE(ymrun::SendHmiRequest(view_->Hwnd(), PICN_VIEWPOS, ymrun::kRunCtrlId, 0));
  EXPECT_FALSE(ymrun::SendHmiRequest(view_->Hwnd(), HSV_READLOCALVAR + 1, 0, 0));
}

TEST_F(Running, NavigationIsDeferredAndBadNamesRefused) {
  const uint64_t loads0 = view_->PictureLoads();
  ASSERT_TRUE(GoTo("p2.ym"));
  EXPECT_EQ(Shown().cx, 101) << "deferred: the asking control finishes first";
  EXPECT_EQ(view_->PendingName(), "p2.ym");
  // Delivers the message the view posted to itself; until then the name just waits as pending.
  plat::Pump();
  EXPECT_EQ(Shown().cx, 201);
  EXPECT_EQ(view_->CurrentName(), "p2.ym");
  EXPECT_EQ(view_->PictureLoads(), loads0 + 1);

  // Refused names: too long, leaving the folder. Which names load, and
  // when, as scripts ask for them: ymrun_script_test.
  const std::string longName(512, 'a');
  // 512 bytes is the first length that is refused; 511 still fits. The load counter shows that
  // nothing reached the control, which an unchanged name alone would not prove.
  for (const std::string& bad : {longName, std::string("../demo.ymp"), std::string("/etc/passwd")}) {
    GoTo(bad.c_str());
    plat::Pump();
    EXPECT_EQ(view_->CurrentName(), "p2.ym") << bad.substr(0, 20);
    EXPECT_EQ(view_->PictureLoads(), loads0 + 1) << bad.substr(0, 20);
  }
}

TEST_F(Running, RequestsOfPopupsReachTheFrame) {
  const uint64_t loads0 = view_->PictureLoads();
  // A pop-up's control forwards to its owner, the frame.
  HmiRequest rec{};
  // Built by hand instead of through SendHmiRequest, so that the test can also see the
  // acknowledgement field and send a wrong guard. The guard is computed from the record and
  // travels in wParam, the record's address in lParam.
  rec.nCode = PICN_GOTOPIC;
  rec.pArg = reinterpret_cast<intptr_t>("p2.ym");
  plat::SendMessageA(frame_->Hwnd(), WM_HMIREQUEST, HmiGuardOf(&rec), reinterpret_cast<LPARAM>(&rec));
  EXPECT_EQ(rec.dwAck, HMIREQ_ACK);
  // The acknowledgement was there as soon as SendMessageA returned; the picture changes only when
  // the posted message is pumped.
  plat::Pump();
  EXPECT_EQ(view_->PictureLoads(), loads0 + 1);
  EXPECT_EQ(Shown().cx, 201);
  // Codes the frame does not serve, and a bad guard.
  HmiRequest other{};
  other.nCode = PICN_VIEWPOS;
  // 77 keeps two outcomes apart: with a valid guard the frame clears the field to 0 for a code it
  // does not serve, with a wrong guard it leaves the record as it was.
  other.dwAck = 77;
  plat::SendMessageA(frame_->Hwnd(), WM_HMIREQUEST, HmiGuardOf(&other), reinterpret_cast<LPARAM>(&other));
  EXPECT_EQ(other.dwAck, 0u);
  HmiRequest forged{};
  forged.nCode = PICN_GOTOPIC;
  forged.pArg = reinterpret_cast<intptr_t>("p1.ym");
  forged.dwAck = 77;
  plat::SendMessageA(frame_->Hwnd(), WM_HMIREQUEST, 1234, reinterpret_cast<LPARAM>(&forged));
  EXPECT_EQ(forged.dwAck, 77u) << "untouched";
  // Gives a navigation posted by mistake the chance to run before the names are checked.
  plat::Pump();
  EXPECT_EQ(view_->PendingName(), "");
  EXPECT_EQ(view_->CurrentName(), "p2.ym");
}

// Placement and size as scripts ask: ymrun_script_test. Names a script
// cannot hold are refused here; closed pop-ups are forgotten.
TEST_F(Running, PopupNamesAndClosedPopups) {
  ASSERT_TRUE(Popup(control_, "p2.ym", "caption", 0, 0, 0, 0));
  ASSERT_EQ(view_->Popups().size(), 1u);
  const std::string longName(512, 'b');
  for (const std::string& bad : {longName, std::string("/etc/passwd")}) {
    Popup(control_, bad.c_str(), "x", 0, 0, 0, 0);
    EXPECT_EQ(view_->Popups().size(), 1u) << bad.substr(0, 20);
  }
  // Destroyed without telling the view; the next Popups() call drops the entry, with no message
  // pumped in between.
  plat::DestroyWindow(view_->Popups().front());
  EXPECT_EQ(view_->Popups().size(), 0u);
}

TEST_F(Running, ExitQuestion) {
  struct Case {
    int answer;
    bool closes;
  };
  // Copied because the window is gone after the Yes, and IsWindow must still be asked about the
  // same handle.
  const HWND frame = frame_->Hwnd();
  // Yes comes last: it ends the frame, and the two answers before it must leave a window to ask
  // again.
  for (const Case c : {Case{plat::IDNO, false}, Case{plat::IDCANCEL, false}, Case{plat::IDYES, true}}) {
    // A recorder per answer, so the list holds the one box of this round.
    MessageBoxRecorder boxes(c.answer);
    plat::SendMessageA(frame, plat::WM_CLOSE, 0, 0);
    const std::vector<MessageBoxRecorder::Box> all = boxes.Boxes();
    ASSERT_EQ(all.size(), 1u);
    const MessageBoxRecorder::Box& box = all[0];
    EXPECT_EQ(box.text, plat::Utf8ToGbk("是否要退出ymrun?"));
    EXPECT_EQ(box.caption, plat::Utf8ToGbk("ymrun提示"));
    EXPECT_EQ(box.type, plat::MB_YESNOCANCEL | plat::MB_ICONQUESTION);
    int code = -1;
    EXPECT_EQ(plat::IsWindow(frame) == FALSE, c.closes) << c.answer;
    EXPECT_EQ(plat::QuitPosted(&code), c.closes) << c.answer;
    if (c.closes) {
      EXPECT_EQ(code, 0);
    }
  }
}

}  // namespace
}  // namespace ymrun_engine_test
