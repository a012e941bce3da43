// The run-time view under a plant-sized picture: 2,000 value texts on
// 2,000 tags whose values all change each second, run on the real clock
// through the window layer's message loop and painted as ymrun paints:
// through the Qt painter onto an image of the view's size (offscreen),
// double-buffered through a memory context. Reports the CPU the process
// used (in % of one core; goal: at most 10 %), the time of a refresh with
// the tick and paint that show its values (goal: under 20 ms), and the
// first show: load, the first tick reading every new name, and the first
// paint (goal: under 150 ms). The same into contexts that drop every call
// tells the view's and the objects' share from the painter's.
//
// With --silent-server the extended client wrapper logs in to a loopback
// listener that accepts and never answers, through the host core behind a
// host window, while the view ticks for a few seconds (default 5): reports
// the largest gap between two ticks (goal: under 150 ms).
//
// A driver program, run by hand (qel4api.so beside it):
//
//   runview_bench [--seconds N]                   (default 60)
//   runview_bench --silent-server [--seconds N]   (default 5)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QImage>

#include "apiwrap/con_args.h"
#include "apiwrap/qel_api_ext.h"
#include "common/value_records.h"
#include "graphics/doc/action_kinds.h"
#include "graphics/doc/draw_text.h"
#include "graphics/doc/pic_archive.h"
#include "graphics/doc/pic_obj.h"
#include "graphics/host/host_dispatch.h"
#include "graphics/model/host_link.h"
#include "graphics/protocol/hmi_request.h"
#include "graphics/protocol/tests/request_window.h"
#include "graphics/runview/pic_view.h"
#include "platform/qt/qt_backend.h"
#include "platform/qt/qt_dc.h"
#include "platform/wnd/msg_loop.h"
#include "platform/wnd/wnd_backend.h"
#include "platform/wnd/wnd.h"
#include "platform/wnd/wnd_msg.h"
#include "testsupport/silent_listener.h"

namespace {

constexpr int kTags = 2000;
constexpr plat::UINT_PTR kChangeTimer = 7;

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The host: answers HSV_READREAL for "t0".."t1999"; every value moves when
// the second changes (a window timer of its own).
class PlantHost : public reqwin::RequestWindow {
 public:
  PlantHost() : RequestWindow(RECT{0, 0, 1280, 800}) {
    for (int i = 0; i < kTags; ++i) index_.emplace("t" + std::to_string(i), i);
  }

  bool OnOtherMessage(UINT msg, WPARAM w, LPARAM, LRESULT* result) override {
    if (msg != plat::WM_TIMER || w != kChangeTimer) return false;
    ++epoch;
    *result = 0;
    return true;
  }

  void OnRequest(HmiRequest& r) override {
    HmiRequest* rec = &r;
    rec->dwAck = HMIREQ_ACK;
    rec->nResult = 0;
    if (rec->nCode == HSV_READREAL) {
      auto* block = reinterpret_cast<HmiArgBlock*>(rec->pArg);
      auto* recs = HmiSlotAsPtr<CNameBaseVal>(block->slot[0]);
      const int32_t n = HmiSlotAsInt(block->slot[1]);
      for (int32_t i = 0; i < n; ++i) {
        auto it = index_.find(std::string_view(recs[i].name, strnlen(recs[i].name, kTagNameLen)));
        CBaseVal& v = recs[i].val;
        v = CBaseVal{};
        if (it == index_.end()) {
          v.status = 1;
          continue;
        }
        v.time = 17092512003LL + epoch * 10;
        v.type = VT_FLOAT64;
        v.value.f64 = it->second * 0.25 + epoch;
      }
      ++requests;
    }
  }

  int64_t epoch = 0;
  uint64_t requests = 0;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, int, Hash, std::equal_to<>> index_;
};

std::vector<uint8_t> PlantPicture(int32_t cycle) {
  CPicObj pic;
  pic.width = 1280;
  pic.height = 800;
  pic.cycle = cycle;
  pic.EnsureLayer();
  for (int i = 0; i < kTags; ++i) {
    auto t = std::make_unique<CDrawText>();
    const double x = (i % 40) * 32.0, y = 20.0 + (i / 40) * 15.0;
    t->anchor = {x, y};
    t->direction = {x + 30, y};
    t->font.lfHeight = -11;
    auto a = std::make_unique<CActTagVal>();
    a->linkMode = kLinkExpression;
    a->trigger = kTriggerCycle;
    a->expressionText = "TV(t" + std::to_string(i) + ")";
    a->decimals = 1;
    t->actions.push_back(std::move(a));
    pic.layers[0]->objects.push_back(std::move(t));
  }
  std::vector<uint8_t> bytes;
  std::string error;
  if (!StorePicture(pic, &bytes, &error)) {
    std::fprintf(stderr, "runview_bench: cannot store the picture: %s\n", error.c_str());
    std::exit(1);
  }
  return bytes;
}

HWND NewView(HWND parent) {
  return plat::CreateWindowExA(0, kPicRunClass, "", plat::WS_CHILD | plat::WS_VISIBLE, 0, 0, 1280, 800, parent, 1000,
                               nullptr);
}

int LoadInto(HWND view, HWND host, const std::vector<uint8_t>& bytes) {
  PicDataBlock block{host, 0, bytes.data(), bytes.size()};
  HmiRequest rec{};
  rec.nCode = PIC_LOADPICDATA;
  rec.pArg = reinterpret_cast<intptr_t>(&block);
  if (!CHostLink::SendRecord(&rec, view)) return -1;
  return rec.nResult;
}

void EndRun(HWND, UINT, plat::UINT_PTR, DWORD) { plat::PostQuitMessage(0); }

// A context that draws nothing and keeps nothing, and the backend handing
// it out for painting: the view's and the objects' own share of a paint.
class DiscardDc : public plat::Dc {
 public:
  std::unique_ptr<plat::Dc> CreateCompatible(const RECT& area) override {
    auto made = std::make_unique<DiscardDc>();
    InheritInto(made.get(), area);
    return made;
  }

 protected:
  void Emit(const plat::DrawCall&) override {}
};

class DiscardBackend : public plat::WindowBackend {
 public:
  plat::Dc* BeginPaintDc(HWND, const RECT&) override { return new DiscardDc; }
  void EndPaintDc(HWND, plat::Dc* dc, const RECT&) override { delete dc; }
};

// Painting as ymrun paints: each window has an image of its client size
// (as the widget bridge's backing image) and BeginPaint hands out a Qt
// painter context over it; the view draws into a memory context of the
// same backend and copies it over.
class QtPaintBackend : public plat::WindowBackend {
 public:
  plat::Dc* BeginPaintDc(HWND hwnd, const RECT&) override {
    RECT rc{};
    plat::GetClientRect(hwnd, &rc);
    const QSize want(std::max<LONG>(rc.right - rc.left, 1), std::max<LONG>(rc.bottom - rc.top, 1));
    QImage& image = images_[hwnd];
    if (image.size() != want) {
      image = QImage(want, QImage::Format_RGB32);
      image.fill(Qt::lightGray);
    }
    ++paints;
    return new plat::QtDc(&image);
  }
  void EndPaintDc(HWND, plat::Dc* dc, const RECT&) override { delete dc; }
  void WindowDestroyed(HWND hwnd) override { images_.erase(hwnd); }

  uint64_t paints = 0;

 private:
  std::unordered_map<HWND, QImage> images_;
};

void MeasureRefresh(HWND view, PlantHost* host, const char* into) {
  std::vector<double> times;
  double parts[3] = {0, 0, 0};
  constexpr int kRounds = 30;
  for (int i = 0; i < kRounds; ++i) {
    ++host->epoch;
    const auto t1 = Clock::now();
    PicViewOf(view)->RefreshNumValues();
    const double a = MsSince(t1);
    plat::SendMessageA(view, plat::WM_TIMER, kViewTimerId, 0);
    const double b = MsSince(t1);
    plat::UpdateWindow(view);
    times.push_back(MsSince(t1));
    parts[0] += a;
    parts[1] += b - a;
    parts[2] += times.back() - b;
  }
  std::sort(times.begin(), times.end());
  std::printf("refresh with repaint into %s: median %.2f ms, max %.2f ms (goal: under 20 ms); "
              "mean refresh %.2f, tick %.2f, paint %.2f ms\n",
              into, times[times.size() / 2], times.back(), parts[0] / kRounds, parts[1] / kRounds,
              parts[2] / kRounds);
}

// ---- against a server that never answers --------------------------------

using testsupport::SilentListener;

// A host window as ymrun's frame: every data request goes to the host core.
class CoreHost : public reqwin::RequestWindow {
 public:
  explicit CoreHost(const HostContext& ctx) : RequestWindow(RECT{0, 0, 1280, 800}), ctx_(ctx) {}

 protected:
  LRESULT OnRawRequest(WPARAM w, LPARAM l) override { return DispatchHostRequest(ctx_, w, l); }

 private:
  HostContext ctx_;
};

// Stands between the window and its view for a while: notes when each of
// the view's ticks starts and how long it takes, and hands every message
// on. Put the view back before the window goes.
class TickWatch : public plat::WndObject {
 public:
  TickWatch(HWND view, CPicView* inner) : view_(view), inner_(inner) { plat::SetWindowObject(view_, this); }
  ~TickWatch() override { plat::SetWindowObject(view_, inner_); }
  TickWatch(const TickWatch&) = delete;
  TickWatch& operator=(const TickWatch&) = delete;

  bool OnMessage(HWND hwnd, UINT msg, WPARAM w, LPARAM l, LRESULT* result) override {
    if (msg != plat::WM_TIMER || w != kViewTimerId) return inner_->OnMessage(hwnd, msg, w, l, result);
    const auto t = Clock::now();
    if (ticks > 0) maxGapMs = std::max(maxGapMs, std::chrono::duration<double, std::milli>(t - last_).count());
    last_ = t;
    ++ticks;
    const bool handled = inner_->OnMessage(hwnd, msg, w, l, result);
    maxTickMs = std::max(maxTickMs, MsSince(t));
    return handled;
  }

  unsigned ticks = 0;
  double maxGapMs = 0;
  double maxTickMs = 0;

 private:
  HWND view_;
  CPicView* inner_;
  Clock::time_point last_;
};

bool g_sawConnecting = false;
apiwrap::ext::CQelApi* g_api = nullptr;

void WatchLogin(HWND, UINT, plat::UINT_PTR, DWORD) {
  if (g_api->IsConnecting()) g_sawConnecting = true;
}

// The extended client wrapper logs in to a server that accepts and never
// answers, through the host core behind a host window; the view ticks on
// the real clock. Reports the largest gap between ticks (goal: under
// 150 ms while the login hangs).
int RunSilentServer(int seconds) {
  SilentListener silent;
  if (silent.Port() == 0) {
    std::fprintf(stderr, "runview_bench: no loopback listener\n");
    return 1;
  }
  // The wrapper is never destroyed: that waits for the hanging login to
  // time out (the library's reply time-out), which is not what is measured.
  auto* api = new apiwrap::ext::CQelApi;
  g_api = api;
  CDbConArgs args;
  args.count = 1;
  std::snprintf(args.entries[0].address, sizeof args.entries[0].address, "127.0.0.1");
  std::snprintf(args.entries[0].user, sizeof args.entries[0].user, "admin");
  std::snprintf(args.entries[0].password, sizeof args.entries[0].password, "never-sent");
  args.entries[0].port = silent.Port();
  if (api->Load(&args) != 1) {
    std::fprintf(stderr, "runview_bench: qel4api.so beside the program did not load\n");
    return 1;
  }
  CoreHost host(HostContext{api, nullptr});
  plat::ShowWindow(host.hwnd, plat::SW_SHOW);
  const HWND view = NewView(host.hwnd);
  if (LoadInto(view, host.hwnd, PlantPicture(1000)) != 0) {
    std::fprintf(stderr, "runview_bench: the picture did not load\n");
    return 1;
  }
  api->StartWorker();
  plat::SetTimer(host.hwnd, 9, 20, WatchLogin);
  plat::SetTimer(0, 0, static_cast<UINT>(seconds) * 1000u, EndRun);
  unsigned ticks = 0;
  double maxGap = 0, maxTick = 0;
  {
    TickWatch watch(view, PicViewOf(view));
    plat::RunMessageLoop();
    ticks = watch.ticks;
    maxGap = watch.maxGapMs;
    maxTick = watch.maxTickMs;
  }
  std::printf("silent server: %d s, %u ticks, login %s, band %s\n", seconds, ticks,
              g_sawConnecting ? "hanging in the library" : "never seen running",
              PicViewOf(view)->Connected() ? "not shown" : "shown");
  std::printf("largest gap between ticks: %.1f ms (goal: under 150 ms); longest tick %.2f ms\n", maxGap, maxTick);
  std::fflush(stdout);
  plat::DestroyWindow(view);
  std::_Exit(g_sawConnecting ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 0;
  bool silentServer = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (a.substr(0, 10) == "--seconds=") {
      seconds = std::atoi(argv[i] + 10);
    } else if (a == "--silent-server") {
      silentServer = true;
    } else {
      std::fprintf(stderr, "usage: runview_bench [--silent-server] [--seconds N]\n");
      return 2;
    }
  }
  if (seconds == 0) seconds = silentServer ? 5 : 60;
  if (seconds < 1 || seconds > 86400) {
    std::fprintf(stderr, "runview_bench: --seconds takes 1 to 86400\n");
    return 2;
  }
  // Offscreen unless told otherwise: nothing is shown, the painting is
  // the same.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  plat::InstallQtBackend();
  if (!RegisterPicRunClass()) {
    std::fprintf(stderr, "runview_bench: the class %s is taken\n", kPicRunClass);
    return 1;
  }
  QtPaintBackend qt;
  plat::SetWindowBackend(&qt);
  if (silentServer) return RunSilentServer(seconds);

  PlantHost host;
  plat::ShowWindow(host.hwnd, plat::SW_SHOW);
  size_t painted = 0;

  // First show: load, the first tick (every name read once), the paint;
  // then refreshes with their repaint. Through the Qt painter as ymrun
  // paints, then into contexts that drop the calls (the view's and the
  // objects' own share).
  const std::vector<uint8_t> fast = PlantPicture(100);
  std::printf("runview_bench: %d value texts on %d tags\n", kTags, kTags);
  DiscardBackend discard;
  for (int round = 0; round < 2; ++round) {
    const char* into = round == 0 ? "the Qt painter" : "contexts that drop the calls";
    if (round == 1) plat::SetWindowBackend(&discard);
    const HWND view = NewView(host.hwnd);
    painted = 0;
    plat::PaintObserver observer = plat::SetPaintObserver([&](HWND, const plat::DrawCall& c) {
      if (c.op == plat::DcOp::kDrawText || c.op == plat::DcOp::kTextOut) ++painted;
    });
    const auto t0 = Clock::now();
    if (LoadInto(view, host.hwnd, fast) != 0) {
      std::fprintf(stderr, "runview_bench: the picture did not load\n");
      return 1;
    }
    plat::SendMessageA(view, plat::WM_TIMER, kViewTimerId, 0);
    plat::UpdateWindow(view);
    const double firstShow = MsSince(t0);
    plat::SetPaintObserver(observer);
    if (PicViewOf(view)->Caches().NumCount() != static_cast<size_t>(kTags) || painted < static_cast<size_t>(kTags)) {
      std::fprintf(stderr, "runview_bench: the first show read %zu names and painted %zu texts\n",
                   PicViewOf(view)->Caches().NumCount(), painted);
      return 1;
    }
    std::printf("first show into %s (load, first tick reading %d names, paint): %.1f ms (goal: under 150 ms)\n",
                into, kTags, firstShow);
    MeasureRefresh(view, &host, into);
    plat::DestroyWindow(view);
    if (round == 1) plat::SetWindowBackend(&qt);
  }

  // The steady run on the real clock: cycle 1000 ms, values changing each
  // second, every tick, refresh and paint through the message loop.
  const std::vector<uint8_t> plant = PlantPicture(1000);
  const HWND view = NewView(host.hwnd);
  if (LoadInto(view, host.hwnd, plant) != 0) return 1;
  plat::SetTimer(host.hwnd, kChangeTimer, 1000, nullptr);
  plat::SetTimer(0, 0, static_cast<UINT>(seconds) * 1000u, EndRun);
  const uint64_t paintsBefore = qt.paints;
  const uint64_t requestsBefore = host.requests;
  const double cpu0 = CpuSeconds();
  const auto wall0 = Clock::now();
  plat::RunMessageLoop();
  const double wall = MsSince(wall0) / 1000.0;
  const double cpu = CpuSeconds() - cpu0;
  const unsigned ticks = PicViewOf(view)->Tick();
  std::printf("steady run: %.1f s, %u ticks, %llu value requests, %llu paints through the Qt painter\n", wall,
              ticks, static_cast<unsigned long long>(host.requests - requestsBefore),
              static_cast<unsigned long long>(qt.paints - paintsBefore));
  std::printf("cpu: %.2f %% of one core, paint included (goal: at most 10 %%)\n", 100.0 * cpu / wall);
  plat::DestroyWindow(view);
  plat::SetWindowBackend(nullptr);
  return 0;
}
