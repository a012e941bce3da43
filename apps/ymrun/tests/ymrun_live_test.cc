// ymrun against the real daemon: the view's data services through the
// real client library, pop-ups reading through the same host, the
// connecting band when the daemon stops and starts again, and --grab.
// The control's timer runs on a virtual clock; the connect worker and the
// daemon on real time (bounded waits).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "apps/ymrun/tests/ymrun_station.h"
#include "apps/ymrun/ymrun_app.h"
#include "common/file_io.h"
#include "common/gbk.h"
#include "common/qel_types.h"
#include "graphics/doc/action_kinds.h"
#include "graphics/doc/draw_text.h"
#include "graphics/doc/pic_archive.h"
#include "testsupport/daemon_runner.h"
#include "testsupport/temp_dir.h"
#include "testsupport/within.h"

namespace ymrun_live_test {
namespace {

constexpr const char* kTag = "yrlevel";
constexpr double kValue = 42.5;

using ymrun_station::PaintTexts;

class Live : public ymrun_station::Headless {
 protected:
  void SetUp() override {
    Headless::SetUp();
    ASSERT_TRUE(runner_.Prepare(QEL4UX64_PATH));
    std::string out;
    ASSERT_TRUE(runner_.Start(&out)) << out;
    ymrun_station::MakeFloatTag(runner_.Port(), kTag, kValue);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(station_.Ini("p1.ym"));
    ASSERT_TRUE(station_.Pic("p1.ym", 100, 50));
    ASSERT_TRUE(station_.Pic("pop.ym", 80, 40));
    ASSERT_TRUE(station_.Project(runner_.Port()));
    app_ = std::make_unique<ymrun::CYmrunProgApp>(station_.Options());
    ASSERT_EQ(app_->InitInstance(), ymrun::kStillRunning);
    view_ = app_->Frame()->View();
    control_ = view_->ControlHwnd();
    ASSERT_TRUE(qel_test::Within(15000, [&] { return view_->Api().IsConnected(); })) << "the worker logs in";
  }
  void TearDown() override {
    app_.reset();
    Headless::TearDown();
  }

  // PIC_GETTAGVAL to a control, as its own objects ask: nResult, value out.
  int TagVal(HWND control, CBaseVal* out) {
    HmiArgBlock block{};
    block.slot[0] = HmiSlotPtr(kTag);
    block.slot[1] = HmiSlotPtr(out);
    int32_t result = 1;
    if (!ymrun::SendHmiRequest(control, PIC_GETTAGVAL, 0, reinterpret_cast<intptr_t>(&block), &result)) return -1;
    return result;
  }
  bool BandShown(PaintTexts& texts) {
    for (const std::string& t : texts.Repaint())
      if (t == band_) return true;
    return false;
  }

  const qel_test::TempDir& dir_ = station_.Dir();
  e2e::DaemonRunner runner_;
  std::unique_ptr<ymrun::CYmrunProgApp> app_;
  ymrun::CPicRunView* view_ = nullptr;
  HWND control_ = 0;
  const std::string band_ = plat::Utf8ToGbk("正在连接实时库...");
};

TEST_F(Live, ValuesBandAndPopups) {
  CBaseVal v{};
  ASSERT_EQ(TagVal(control_, &v), 0) << "the view's host core answers through the client library";
  EXPECT_EQ(v.value.f64, kValue);
  PaintTexts texts(control_);
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_FALSE(BandShown(texts)) << "connected: no band after a refresh";
  EXPECT_GE(view_->GoodValueReads(), 2u);

  // A pop-up's control reads through the same host.
  HmiArgBlock block{};
  block.slot[0] = HmiSlotPtr("pop.ym");
  block.slot[1] = HmiSlotPtr("pop");
  ASSERT_TRUE(ymrun::SendHmiRequest(control_, PICN_POPUPPIC, 0, reinterpret_cast<intptr_t>(&block)));
  ASSERT_EQ(view_->Popups().size(), 1u);
  CBaseVal pv{};
  EXPECT_EQ(TagVal(view_->Popups()[0], &pv), 0);
  EXPECT_EQ(pv.value.f64, kValue);

  // The daemon stops: the band shows at a following refresh; values stay.
  std::string out;
  ASSERT_TRUE(runner_.Stop(&out)) << out;
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    Tick();
    shown = BandShown(texts);
  }
  EXPECT_TRUE(shown) << "the band after the daemon stopped";
  CBaseVal kept{};
  TagVal(control_, &kept);
  EXPECT_EQ(kept.value.f64, kValue) << "the last value stays";

  // It starts again: the worker logs in anew and the band goes.
  ASSERT_TRUE(runner_.Start(&out)) << out;
  const bool gone = qel_test::Within(15000, [&] {
    Tick();
    return !BandShown(texts);
  }, 50);
  EXPECT_TRUE(gone) << "the band goes after the daemon is back";
}

TEST_F(Live, GrabSequence) {
  CBaseVal v{};
  ASSERT_EQ(TagVal(control_, &v), 0);
  std::vector<std::pair<std::string, int64_t>> grabs;
  const std::string file = dir_.File("shot.png");
  ymrun::GrabSequence grab(app_->Frame(), file, [&](HWND top, const std::string& path) {
    EXPECT_EQ(top, app_->Frame()->Hwnd());
    grabs.emplace_back(path, clock_.NowMs());
    return true;
  });
  ASSERT_TRUE(grab.Start());
  int code = -1;
  for (int i = 0; i < 400 && !plat::QuitPosted(&code); ++i) Tick();
  ASSERT_TRUE(plat::QuitPosted(&code));
  EXPECT_EQ(code, 0);
  ASSERT_EQ(grabs.size(), 2u);
  EXPECT_EQ(grabs[0].first, file);
  EXPECT_EQ(grabs[1].first, dir_.File("shot-2.png"));
  EXPECT_GE(grabs[1].second - grabs[0].second, 1200);
  EXPECT_TRUE(dir_.Exists("shot.png.txt"));
}

// ---- the program --------------------------------------------------------

struct ProgramRun {
  int code = -1;
  std::string out;
};

// Runs ymrun with the arguments (shell words) offscreen; bounded by
// `timeout` so a hang fails the test instead of stopping the run.
ProgramRun RunYmrun(const std::string& args, int seconds = 20) {
  const std::string cmd = "QT_QPA_PLATFORM=offscreen timeout -k 5 " + std::to_string(seconds) + " '" +
                          std::string(YMRUN_PATH) + "' " + args + " < /dev/null 2>&1";
  ProgramRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(Program, CommandLine) {
  struct Case {
    const char* args;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"--help", 0, "usage: ymrun [--folder DIR] [--window WxH] [--grab FILE]"},
      {"--version", 0, "ymrun "},
      {"--bogus", 2, "unknown option '--bogus'"},
      {"--window 800", 2, "--window takes WxH"},
      {"--window 0x600", 2, "--window takes WxH"},
      {"--folder", 2, "--folder needs a value"},
      {"--grab ''", 2, "--grab needs a file"},
  };
  for (const Case& c : cases) {
    const ProgramRun r = RunYmrun(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
  }
}

// The program offscreen against the daemon: a picture whose text shows the
// tag's value, --grab writes both frames and the painted texts.
TEST_F(Live, ProgramGrabsLiveValues) {
  app_.reset();  // the program runs as a process of its own
  CPicObj pic;
  pic.EnsureLayer();
  pic.layers[0]->objects.push_back(ymrun_station::ValueText(kTag, 40, 40));
  ASSERT_TRUE(StorePictureFile(dir_.File("project/demo/view/p1.ym"), pic));

  const std::string shot = dir_.File("ymrun.png");
  const ProgramRun r = RunYmrun("--folder '" + dir_.Path() + "' --grab '" + shot + "'", 60);
  ASSERT_EQ(r.code, 0) << r.out;
  std::string png;
  ASSERT_TRUE(dir_.Read("ymrun.png", &png));
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Full screen offscreen: the window layer's desktop, 1280 x 800.
  auto be32 = [&](size_t at) {
    return (uint32_t{static_cast<uint8_t>(png[at])} << 24) | (uint32_t{static_cast<uint8_t>(png[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(png[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(png[at + 3])};
  };
  EXPECT_EQ(be32(16), 1280u);
  EXPECT_EQ(be32(20), 800u);
  // The value does not change, so both grabs show the same frame: the
  // first one is taken once the value shows, not while the text still has
  // its default wording.
  std::string second;
  ASSERT_TRUE(dir_.Read("ymrun-2.png", &second));
  EXPECT_TRUE(png == second) << "the two grabs differ";
  const std::string texts = dir_.Read("ymrun.png.txt");
  EXPECT_NE(texts.find("42.5"), std::string::npos) << texts;
  EXPECT_EQ(texts.find("正在连接实时库"), std::string::npos) << texts;
  // Kept for a person to look at.
  const std::string screens = plat::ProgramFolder() + "../screens/";
  mkdir(screens.c_str(), 0755);
  std::vector<uint8_t> bytes(png.begin(), png.end());
  plat::WriteFileBytes(screens + "ymrun.png", bytes);
}

}  // namespace
}  // namespace ymrun_live_test
