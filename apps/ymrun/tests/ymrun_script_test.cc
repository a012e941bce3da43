// Navigation as pictures ask for it: cycle-event scripts compiled by the real
// quillc call OpenPic and OpenPopPic inside the real run-time control
// (ymrunv4.so); the request goes script -> picture run time -> view -> frame.
// What a script asks for comes from the project's local tags, which the test
// writes through the view like any picture would. Headless on a virtual
// clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "apps/ymrun/tests/ymrun_station.h"
#include "apps/ymrun/win_pic.h"
#include "common/value_records.h"
#include "graphics/doc/action.h"
#include "graphics/doc/draw_text.h"
#include "platform/core/process.h"

namespace ymrun_script_test {
namespace {

using ymrun_station::BoxObject;
using ymrun_station::LocalTag;
using ymrun_station::PaintTexts;

// Every picture the main view shows runs this on each cycle: it opens the
// picture named by "@target" and, once, the pop-up named by "@pop".
constexpr const char* kNavigate =
    "int main()\n"
    "{\n"
    "\tchar name[64];\n"
    "\tchar pop[64];\n"
    "\tint x;\n\tint y;\n\tint cx;\n\tint cy;\n"
    "\tname[0] = 0;\n"
    "\tpop[0] = 0;\n"
    "\tdbr_GetLoaclStr(\"@target\", name, 64);\n"
    "\tif (name[0] != 0)\n"
    "\t\tOpenPic(name);\n"
    "\tdbr_GetLoaclStr(\"@pop\", pop, 64);\n"
    "\tif (pop[0] != 0) {\n"
    "\t\tdbr_SetLoaclStr(\"@pop\", \"\");\n"
    "\t\tdbr_GetLoaclVal(\"@popx\", &x);\n"
    "\t\tdbr_GetLoaclVal(\"@popy\", &y);\n"
    "\t\tdbr_GetLoaclVal(\"@popcx\", &cx);\n"
    "\t\tdbr_GetLoaclVal(\"@popcy\", &cy);\n"
    "\t\tOpenPopPic(pop, \"caption\", x, y, cx, cy);\n"
    "\t}\n"
    "\treturn 0;\n"
    "}\n";

// A pop-up's value: its text shows "@count".
constexpr const char* kShowCount =
    "int main()\n"
    "{\n"
    "\tint v;\n"
    "\tchar text[32];\n"
    "\tdbr_GetLoaclVal(\"@count\", &v);\n"
    "\tsprintf(text, \"n=%d\", v);\n"
    "\tSetViewText(\"\", text);\n"
    "\treturn 0;\n"
    "}\n";

// The source compiled by the real quillc as the editor runs it; the byte
// code block, empty (and a failure) when it does not compile.
std::vector<uint8_t> Quillc(const std::string& source) {
  // The compiler gets a folder of its own, so its fixed file names cannot clash with another
  // compile. The checks below are EXPECTs because this function returns a value. After a failure
  // it still returns whatever was read, and SetUp stops the test when that is empty.
  qel_test::TempDir work("ymrun_quillc");
  if (!work.Write("csstmp.sc", source)) return {};
  const plat::ProcessResult run =
      plat::RunProcess({QUILLC_PATH, "/ch", "csstmp.sc"}, work.Dir(), std::chrono::seconds(60));
  EXPECT_EQ(run.outcome, plat::ProcessResult::Outcome::kExited) << run.error;
  // Text in the error file fails the test even if code was written, and the failure message then
  // shows the compiler's own words.
  EXPECT_EQ(work.Read("cscerr.txt"), "");
  std::string code;
  work.Read("csstmp.so", &code);
  EXPECT_FALSE(code.empty()) << "quillc wrote no code";
  return std::vector<uint8_t>(code.begin(), code.end());
}

// A cycle-event script action carrying the compiled block.
std::unique_ptr<CAction> ScriptAction(const std::string& source, const std::vector<uint8_t>& code) {
  // The source is stored beside its byte code; the caller must pass a matching pair, since nothing
  // here compares them.
  auto a = std::make_unique<CAction>();
  a->linkMode = kLinkScript;
  a->trigger = kTriggerCycle;
  a->script->source = source;
  a->script->code.bytes = code;
  return a;
}

// The compiled scripts, once for the binary.
const std::vector<uint8_t>& NavigateCode() {
  // The static runs the compiler on the first call only. A failed compile is kept too, as an empty
  // block, so each later SetUp then fails at its assertion instead of compiling again.
  static const std::vector<uint8_t> code = Quillc(kNavigate);
  return code;
}
const std::vector<uint8_t>& ShowCountCode() {
  static const std::vector<uint8_t> code = Quillc(kShowCount);
  return code;
}

// Fixture with a running engine whose start picture, p1.ym, carries the navigation script. Tests
// steer that script by writing local tags, let cycles pass with Tick, and then look at the view,
// the control or the pop-ups.
class Scripted : public ymrun_station::Headless {
 protected:
  void SetUp() override {
    // The base comes first because it installs the virtual clock and the fixed desktop, which the
    // engine must find when it starts.
    Headless::SetUp();
    ASSERT_FALSE(NavigateCode().empty());
    ASSERT_FALSE(ShowCountCode().empty());
    ASSERT_TRUE(station_.Ini("p1.ym"));
    // Port 0 leaves out the connection entry, so these tests need no daemon. Each tag the two
    // scripts use is declared here. "@target" and "@pop" start empty, which keeps the script from
    // asking for anything until a test writes a name.
    ASSERT_TRUE(station_.Project(0, {LocalTag("@target", "", VT_STRING), LocalTag("@pop", "", VT_STRING),
                                     LocalTag("@popx", "0", VT_INT32), LocalTag("@popy", "0", VT_INT32),
                                     LocalTag("@popcx", "0", VT_INT32), LocalTag("@popcy", "0", VT_INT32),
                                     LocalTag("@count", "0", VT_INT32)}));
    // The widths differ so that the shown extent tells which picture is loaded: 100 gives 101 for
    // p1.ym and 200 gives 201 for p2.ym.
    ASSERT_TRUE(NavPic("p1.ym", 100, 50));
    ASSERT_TRUE(NavPic("p2.ym", 200, 60));
    app_ = std::make_unique<ymrun::CYmrunProgApp>(station_.Options());
    ASSERT_EQ(app_->InitInstance(), ymrun::kStillRunning);
    frame_ = app_->Frame();
    view_ = frame_->View();
    control_ = view_->ControlHwnd();
    ASSERT_NE(control_, 0u);
  }
  void TearDown() override {
    // The engine has to go while the virtual clock and the test desktop are still installed; the
    // base's TearDown removes both.
    app_.reset();
    Headless::TearDown();
  }

  // A picture of one rectangle (w x h) whose cycle script navigates.
  bool NavPic(const std::string& name, int w, int h) {
    CPicObj pic;
    // A little below the 110 that each Tick round adds to the clock.
    pic.cycle = 100;
    pic.EnsureLayer();
    auto box = BoxObject(w, h);
    box->actions.push_back(ScriptAction(kNavigate, NavigateCode()));
    pic.layers[0]->objects.push_back(std::move(box));
    // The extent is one more than the box in each direction, and reading the file back catches a
    // bad picture before the engine sees it.
    return ymrun_station::StoreChecked(station_.PicPath(name), pic, w + 1, h + 1);
  }
  // A pop-up picture whose text shows "@count".
  bool CountPic(const std::string& name) {
    CPicObj pic;
    pic.cycle = 100;
    pic.EnsureLayer();
    auto text = std::make_unique<CDrawText>();
    text->anchor = {10, 10};
    text->direction = {11, 10};
    text->actions.push_back(ScriptAction(kShowCount, ShowCountCode()));
    CFrect box;
    text->GetPosition(&box);
    pic.layers[0]->objects.push_back(std::move(text));
    // The box from (0, 0) to (120, 40) gives the picture the 121 x 41 extent that the check below
    // expects.
    pic.layers[0]->objects.push_back(BoxObject(120, 40));
    return ymrun_station::StoreChecked(station_.PicPath(name), pic, 121, 41);
  }

  // Local values written as a picture writes them, through the view.
  void SetText(const char* tag, const std::string& text) {
    // The length excludes a terminator: "p2.ym" is sent as 5 bytes, and the rest of the record
    // stays zero. The text must fit into the record's data array.
    CVarVal v{};
    v.type = VT_STRING;
    v.length = static_cast<uint16_t>(text.size());
    std::memcpy(v.data, text.data(), text.size());
    HmiArgBlock block{};
    block.slot[0] = HmiSlotPtr(tag);
    block.slot[1] = HmiSlotPtr(&v);
    // Starts at -1 so that a request that leaves the result untouched fails the check for 0. The
    // block only points at the tag and the value, so both must stay alive during the call.
    int32_t result = -1;
    ASSERT_TRUE(ymrun::SendHmiRequest(view_->Hwnd(), HSV_WRITELOCALVAR, 0, reinterpret_cast<intptr_t>(&block),
                                      &result));
    ASSERT_EQ(result, 0) << tag;
  }
  void SetInt(const char* tag, int32_t value) {
    // Numbers travel as a CBaseVal under HSV_WRITELOCALVAL, unlike strings, which need the CVarVal
    // record and HSV_WRITELOCALVAR.
    CBaseVal v{};
    v.type = VT_INT32;
    v.value.i32 = value;
    HmiArgBlock block{};
    block.slot[0] = HmiSlotPtr(tag);
    block.slot[1] = HmiSlotPtr(&v);
    int32_t result = -1;
    ASSERT_TRUE(ymrun::SendHmiRequest(view_->Hwnd(), HSV_WRITELOCALVAL, 0, reinterpret_cast<intptr_t>(&block),
                                      &result));
    ASSERT_EQ(result, 0) << tag;
  }
  // The pop-up a script opens: the new pop-up, or 0.
  HWND ScriptPopup(const char* name, int x, int y, int cx, int cy) {
    // Earlier pop-ups may still be open, so the new one is found by comparing counts. Place and
    // size are written before "@pop", because the script reads them in the same cycle in which it
    // finds a name there.
    const size_t before = view_->Popups().size();
    SetInt("@popx", x);
    SetInt("@popy", y);
    SetInt("@popcx", cx);
    SetInt("@popcy", cy);
    SetText("@pop", name);
    // More rounds than one opening needs: the script empties "@pop" before it calls OpenPopPic,
    // and the extra rounds would reveal a second pop-up.
    Tick(3);
    const std::vector<HWND> now = view_->Popups();
    EXPECT_LE(now.size(), before + 1) << name << ": opened once";
    // Taking the last entry relies on Popups() listing the newest window at the end.
    return now.size() == before + 1 ? now.back() : 0;
  }
  SIZE Shown() {
    // Stays 0 x 0 if the control does not fill it in, which matches none of the extents expected
    // here.
    int32_t size[2] = {0, 0};
    ymrun::SendHmiRequest(control_, PIC_GETPICSIZE, 0, reinterpret_cast<intptr_t>(size));
    return SIZE{size[0], size[1]};
  }

  std::unique_ptr<ymrun::CYmrunProgApp> app_;
  // These three are obtained from app_ and are not to be used once it has been reset.
  ymrun::CMainFrame* frame_ = nullptr;
  ymrun::CPicRunView* view_ = nullptr;
  HWND control_ = 0;
};

// The steps share one engine and build on each other, so their order matters and the load count
// keeps running. "@target" is never emptied, so the script repeats its OpenPic call cycle after
// cycle; an unchanged count shows that the repeats load nothing.
TEST_F(Scripted, OpenPicNavigatesOnlyToANewLoadedPicture) {
  struct Step {
    const char* what;
    const char* target;  // written to "@target" first; null: unchanged
    const char* create;  // a picture file made first (width 100 * n)
    int createW;
    int32_t cx;  // the shown picture's extent afterwards
    const char* current;
    uint64_t loads;  // loads since the start
  };
  // P2.YM is a second file beside p2.ym, which takes a case-sensitive file system; its width of
  // 301 instead of 201 proves which one was loaded. The missing p3.ym stays in "@target", so the
  // following step only creates the file and the script's repeated request then loads it.
  const Step steps[] = {
      {"OpenPic shows p2", "p2.ym", nullptr, 0, 201, "p2.ym", 1},
      {"the same name does nothing, cycle after cycle", nullptr, nullptr, 0, 201, "p2.ym", 1},
      {"another letter case reloads", "P2.YM", "P2.YM", 300, 301, "P2.YM", 2},
      {"a missing p3 keeps the shown picture", "p3.ym", nullptr, 0, 301, "P2.YM", 2},
      {"p3 loads once the file exists", nullptr, "p3.ym", 400, 401, "p3.ym", 3},
      {"back to the start picture", "p1.ym", nullptr, 0, 101, "p1.ym", 4},
      {"a name leaving the folder is refused", "../demo.ymp", nullptr, 0, 101, "p1.ym", 4},
  };
  // The start picture is loaded before this point, so later counts are taken relative to this one.
  const uint64_t loads0 = view_->PictureLoads();
  ASSERT_EQ(Shown().cx, 101);
  Tick(5);
  EXPECT_EQ(view_->PictureLoads(), loads0) << "an empty target asks for nothing";
  for (const Step& s : steps) {
    if (s.create != nullptr) {
      // The file is made before the tag is written, so the first request for a new name already
      // finds it.
      ASSERT_TRUE(NavPic(s.create, s.createW, 70)) << s.what;
    }
    if (s.target != nullptr) SetText("@target", s.target);
    Tick(10);
    plat::Pump();  // the request of the last cycle
    EXPECT_EQ(Shown().cx, s.cx) << s.what;
    EXPECT_EQ(view_->CurrentName(), s.current) << s.what;
    EXPECT_EQ(view_->PictureLoads() - loads0, s.loads) << s.what;
    // No request may be left waiting, not even after a missing or refused name.
    EXPECT_EQ(view_->PendingName(), "") << s.what;
  }
}

TEST_F(Scripted, OpenPopPicPlacesAndSizesThePopup) {
  ASSERT_TRUE(station_.Pic("empty.ym", 0, 0));
  ASSERT_TRUE(station_.Pic("box.ym", 150, 90));
  RECT client{};
  plat::GetClientRect(view_->Hwnd(), &client);
  const int fx = plat::GetSystemMetrics(plat::SM_CXFRAME), fy = plat::GetSystemMetrics(plat::SM_CYFRAME);
  const int bx = plat::GetSystemMetrics(plat::SM_CXBORDER), by = plat::GetSystemMetrics(plat::SM_CYBORDER);
  const int vs = plat::GetSystemMetrics(plat::SM_CXVSCROLL), hs = plat::GetSystemMetrics(plat::SM_CYHSCROLL);
  const int cap = plat::GetSystemMetrics(plat::SM_CYCAPTION);
  // The expected outer size for cx or cy 0: the picture's extent of 151 x 91, two frames, one
  // border and a scroll bar each way, with the caption added to the height.
  const int bw = 151 + 2 * fx + bx + vs, bh = 91 + 2 * fy + by + cap + hs;
  // Centred in the view's client area: a client 1280 wide would give a left edge of (1280 - 400) /
  // 2 = 440.
  const int ex = (client.right - 400) / 2, ey = (client.bottom - 300) / 2;
  struct Case {
    const char* what;
    const char* name;
    int x, y, cx, cy;
    bool opens;
    RECT want;
  };
  // A negative left edge moves to 0 but keeps the width, so 300 wide ends at 300. One size of 0 or
  // less drops both: with -5 x 100 the height is bh, not 100. Cutting to the desktop limits the
  // size to 1280 x 800 and not the position, so a pop-up at (5, 5) ends at (1285, 805).
  const Case cases[] = {
      {"size 0 over an empty picture: 400 x 300 centred", "empty.ym", 0, 0, 0, 0, true, {ex, ey, ex + 400, ey + 300}},
      {"(-50, 20) opens at (0, 20)", "box.ym", -50, 20, 300, 200, true, {0, 20, 300, 220}},
      {"cx 0: the picture's size plus the metrics", "box.ym", 10, 10, 0, 0, true, {10, 10, 10 + bw, 10 + bh}},
      {"a negative size counts as 0", "box.ym", 10, 10, -5, 100, true, {10, 10, 10 + bw, 10 + bh}},
      {"cut to the desktop", "box.ym", 5, 5, 3000, 2000, true, {5, 5, 1285, 805}},
      {"a missing picture opens nothing", "none.ym", 0, 0, 0, 0, false, {}},
      {"a name leaving the folder opens nothing", "../demo.ymp", 0, 0, 0, 0, false, {}},
  };
  for (const Case& c : cases) {
    const HWND pop = ScriptPopup(c.name, c.x, c.y, c.cx, c.cy);
    EXPECT_EQ(pop != 0, c.opens) << c.what;
    // For the refused names this is the expected end; otherwise the line above has already
    // recorded the failure.
    if (pop == 0) continue;
    RECT r{};
    ASSERT_TRUE(plat::GetWindowRect(pop, &r));
    EXPECT_EQ(r.left, c.want.left) << c.what;
    EXPECT_EQ(r.top, c.want.top) << c.what;
    EXPECT_EQ(r.right, c.want.right) << c.what;
    EXPECT_EQ(r.bottom, c.want.bottom) << c.what;
    EXPECT_TRUE(plat::IsWindowVisible(pop)) << c.what;
    EXPECT_EQ(plat::GetWindow(pop, plat::GW_OWNER), frame_->Hwnd()) << c.what;
    EXPECT_EQ(plat::GetClassName(pop), "YMRUNCTRLV4") << c.what;
    EXPECT_EQ(plat::GetWindowTextString(pop), "caption") << c.what;
  }
  // The start picture leaves the name empty and "@target" is never written here, so a name would
  // mean that a pop-up had navigated the main view.
  EXPECT_EQ(view_->CurrentName(), "") << "pop-ups leave the main picture alone";
}

TEST_F(Scripted, PopupValuesAreLive) {
  ASSERT_TRUE(CountPic("count.ym"));
  const HWND pop = ScriptPopup("count.ym", 20, 20, 0, 0);
  ASSERT_NE(pop, 0u);
  // Made after the pop-up exists because it records by window handle, which keeps the main
  // picture's texts out of the result.
  PaintTexts texts(pop);
  for (const int32_t n : {7, 8, 1234}) {
    SetInt("@count", n);
    // The pop-up's own cycle script has to run and set its text before the repaint can draw the
    // new number.
    Tick(2);
    const std::string want = "n=" + std::to_string(n);
    const std::vector<std::string> drawn = texts.Repaint();
    EXPECT_NE(std::find(drawn.begin(), drawn.end(), want), drawn.end())
        << want << " not among " << ::testing::PrintToString(drawn);
  }
}

}  // namespace
}  // namespace ymrun_script_test
