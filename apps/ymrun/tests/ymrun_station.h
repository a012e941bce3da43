// What the ymrun engine tests share: an HMI folder to start the engine in,
// pictures of one rectangle, the texts a repaint draws, and a fixture that
// runs the engine headless on a virtual clock over a fixed desktop.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "apiwrap/qel_api.h"
#include "apiwrap/qel_time.h"
#include "apps/ymrun/ymrun_app.h"
#include "common/qel_types.h"
#include "graphics/doc/action_kinds.h"
#include "graphics/doc/draw_rect.h"
#include "graphics/doc/draw_text.h"
#include "graphics/doc/pic_archive.h"
#include "graphics/host/prj_data.h"
#include "platform/dynlib/dynlib.h"
#include "platform/wnd/wnd_msg.h"
#include "testsupport/daemon_runner.h"
#include "testsupport/login.h"
#include "testsupport/temp_dir.h"

namespace ymrun_station {

// A rectangle from (0, 0) to (w, h) as a picture object.
inline std::unique_ptr<CDrawRect> BoxObject(int w, int h) {
  auto rect = std::make_unique<CDrawRect>();
  rect->corners[0] = {0, 0};
  rect->corners[1] = {static_cast<double>(w), 0};
  rect->corners[2] = {static_cast<double>(w), static_cast<double>(h)};
  rect->corners[3] = {0, static_cast<double>(h)};
  CFrect box;
  rect->GetPosition(&box);
  return rect;
}

// Stores the picture and reads it back; its extent must be `cx` x `cy`.
// A one-line text at (x, y) showing the tag's value.
inline std::unique_ptr<CDrawText> ValueText(const char* tag, double x, double y) {
  auto text = std::make_unique<CDrawText>();
  text->anchor = {x, y};
  text->direction = {x + 1, y};
  auto act = std::make_unique<CActTagVal>();
  act->linkMode = kLinkExpression;
  act->expressionText = std::string("TV(") + tag + ")";
  text->actions.push_back(std::move(act));
  return text;
}

inline bool StoreChecked(const std::string& path, const CPicObj& pic, int32_t cx, int32_t cy) {
  if (!StorePictureFile(path, pic)) return false;
  CPicObj back;
  std::string error;
  if (!LoadPictureFile(path, &back, &error)) {
    ADD_FAILURE() << error;
    return false;
  }
  int32_t x = -1, y = -1;
  back.GetExtent(&x, &y);
  EXPECT_EQ(x, cx) << path;
  EXPECT_EQ(y, cy) << path;
  return x == cx && y == cy;
}

// A picture of one rectangle from (0, 0) to (w, h): its extent is
// (w + 1) x (h + 1). w = 0 gives a picture without objects (extent 0 x 0).
inline bool WritePicture(const std::string& path, int w, int h) {
  CPicObj pic;
  pic.EnsureLayer();
  if (w > 0) pic.layers[0]->objects.push_back(BoxObject(w, h));
  return StoreChecked(path, pic, w > 0 ? w + 1 : 0, w > 0 ? h + 1 : 0);
}

// A FLOAT64 tag on the daemon at the port with its first value, through the
// real client library.
inline void MakeFloatTag(uint16_t port, const char* name, double value) {
  apiwrap::CQelApi api(apiwrap::QelApiVariant::kAcquisition);
  ASSERT_EQ(api.LoadLib("qel4api.so"), 1);
  ASSERT_NE(api.Create(), nullptr);
  ASSERT_EQ(qel_test::LoginWhileStarting([&] { return api.Connect("127.0.0.1", port, "admin", e2e::kAdminPassword); }),
            0);
  t_qeltag t;
  std::memset(&t, 0, sizeof(t));
  std::strncpy(t.name, name, sizeof t.name - 1);
  t.type = VT_FLOAT64;
  t.archive = 1;
  uint8_t outcome = 0;
  ASSERT_EQ(api.TagInport(0xFFFF, &t, &outcome), 0);
  CNameBaseVal v;
  std::memset(&v, 0, sizeof(v));
  std::strncpy(v.name, name, sizeof v.name - 1);
  v.val.time = apiwrap::NowQelTime();
  v.val.type = VT_FLOAT64;
  v.val.value.f64 = value;
  ASSERT_EQ(api.WriteReal(&v, 1), 0);
  api.DisConnect();
}

// A local tag of the project.
inline t_localtag LocalTag(const char* name, const char* init, uint8_t type) {
  t_localtag row{};
  std::strncpy(row.name, name, sizeof row.name - 1);
  std::strncpy(row.initValue, init, sizeof row.initValue - 1);
  row.valueType = type;
  return row;
}

// An HMI folder: ymrun.ini, project/demo/demo.ymp and the view folder.
class Station {
 public:
  Station() : dir_("ymrun_station") {
    mkdir((dir_.Path() + "project").c_str(), 0755);
    mkdir((dir_.Path() + "project/demo").c_str(), 0755);
    mkdir((dir_.Path() + "project/demo/view").c_str(), 0755);
    setenv("QEL4_CONPASS_KEY", (dir_.Path() + "conpass.key").c_str(), 1);
  }
  bool Ok() const { return dir_.Ok(); }
  const qel_test::TempDir& Dir() const { return dir_; }
  std::string Folder() const { return dir_.Path(); }
  std::string ProjectPath() const { return dir_.Path() + "project/demo/demo.ymp"; }
  std::string PicPath(const std::string& name) const { return dir_.Path() + "project/demo/view/" + name; }

  bool Ini(const std::string& indexpic, const std::string& project = "demo") {
    return dir_.Write("ymrun.ini", "[local]\nproject=" + project + "\nindexpic=" + indexpic + "\n");
  }
  // The project with "@dwpower" (5) and the further local tags, entry 0 at
  // the port (0: no connection entry).
  bool Project(uint16_t port, const std::vector<t_localtag>& more = {}) {
    CPrjData prj;
    t_localtag power = LocalTag("@dwpower", "5", 2);
    power.system = 1;
    prj.tags.Add(power);
    for (const t_localtag& t : more) prj.tags.Add(t);
    if (port != 0) {
      DbConArg& e = prj.connections.entries[0];
      strcpy(e.address, "127.0.0.1");
      strcpy(e.user, "admin");
      strcpy(e.password, e2e::kAdminPassword);
      e.port = port;
      prj.connections.count = 1;
    }
    std::string error;
    const bool ok = prj.SaveFile(ProjectPath(), &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  bool ProjectBytes(const std::vector<uint8_t>& bytes) {
    return dir_.Write("project/demo/demo.ymp", std::string(bytes.begin(), bytes.end()));
  }
  bool Pic(const std::string& name, int w, int h) { return WritePicture(PicPath(name), w, h); }

  ymrun::EngineOptions Options(const std::string& modules = plat::ProgramFolder()) const {
    ymrun::EngineOptions o;
    o.dataFolder = Folder();
    o.moduleFolder = modules;
    return o;
  }

 private:
  qel_test::TempDir dir_;
};

// The texts one full repaint of a window draws.
class PaintTexts {
 public:
  explicit PaintTexts(HWND hwnd) : hwnd_(hwnd) {
    plat::SetPaintObserver([this](HWND h, const plat::DrawCall& c) {
      if (h == hwnd_ && (c.op == plat::DcOp::kTextOut || c.op == plat::DcOp::kDrawText)) texts_.push_back(c.text);
    });
  }
  ~PaintTexts() { plat::SetPaintObserver(nullptr); }
  PaintTexts(const PaintTexts&) = delete;
  PaintTexts& operator=(const PaintTexts&) = delete;
  std::vector<std::string> Repaint() {
    texts_.clear();
    plat::InvalidateRect(hwnd_, nullptr, TRUE);
    plat::UpdateWindow(hwnd_);
    return texts_;
  }

 private:
  HWND hwnd_;
  std::vector<std::string> texts_;
};

// Each test on a virtual clock over a 1280 x 800 desktop; the quit a test
// posted is taken away after it.
class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::SetClock(&clock_);
    const RECT desk{0, 0, 1280, 800};
    plat::SetDesktopRectForTest(&desk);
    ASSERT_TRUE(station_.Ok());
  }
  void TearDown() override {
    int code = 0;
    plat::TakeQuit(&code);
    plat::SetDesktopRectForTest(nullptr);
    plat::SetClock(nullptr);
  }
  // Rounds of 110 ms (the control's tick).
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(110);
      plat::Pump();
    }
  }

  plat::VirtualClock clock_{1000};
  Station station_;
};

}  // namespace ymrun_station
