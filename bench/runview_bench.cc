// The run-time view under a plant-sized picture: 2,000 value texts on
// 2,000 tags whose values all change each second, run headless on the real
// clock through the window layer's message loop, painted double-buffered
// into recording contexts. Reports the CPU the process used (in % of one
// core; goal: at most 10 %), the time of a refresh with the tick and paint
// that show its values (goal: under 20 ms), and the first show: load, the
// first tick reading every new name, and the first paint (goal: under
// 150 ms). A driver program, run by hand:
//
//   runview_bench [--seconds N]     (default 60)
#include <sys/resource.h>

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

#include "common/value_records.h"
#include "graphics/doc/action_kinds.h"
#include "graphics/doc/draw_text.h"
#include "graphics/doc/pic_archive.h"
#include "graphics/doc/pic_obj.h"
#include "graphics/model/host_link.h"
#include "graphics/protocol/hmi_request.h"
#include "graphics/runview/pic_view.h"
#include "platform/wnd/msg_loop.h"
#include "platform/wnd/wnd_backend.h"
#include "platform/wnd/wnd.h"
#include "platform/wnd/wnd_msg.h"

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
class PlantHost : public plat::WndObject {
 public:
  PlantHost() {
    hwnd = plat::CreatePlainWindow(0, RECT{0, 0, 1280, 800});
    plat::SetWindowObject(hwnd, this);
    for (int i = 0; i < kTags; ++i) index_.emplace("t" + std::to_string(i), i);
  }
  ~PlantHost() override {
    plat::SetWindowObject(hwnd, nullptr);
    plat::DestroyWindow(hwnd);
  }
  PlantHost(const PlantHost&) = delete;
  PlantHost& operator=(const PlantHost&) = delete;

  bool OnMessage(HWND, UINT msg, WPARAM w, LPARAM l, LRESULT* result) override {
    *result = 0;
    if (msg == plat::WM_TIMER && w == kChangeTimer) {
      ++epoch;
      return true;
    }
    if (msg != WM_HMIREQUEST) return false;
    HmiRequest* rec = HmiRequestFrom(w, l);
    if (rec == nullptr) return true;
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
    return true;
  }

  HWND hwnd = 0;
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
// it out for painting.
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

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (a.substr(0, 10) == "--seconds=") {
      seconds = std::atoi(argv[i] + 10);
    } else {
      std::fprintf(stderr, "usage: runview_bench [--seconds N]\n");
      return 2;
    }
  }
  if (seconds < 1 || seconds > 86400) {
    std::fprintf(stderr, "runview_bench: --seconds takes 1 to 86400\n");
    return 2;
  }
  if (!RegisterPicRunClass()) {
    std::fprintf(stderr, "runview_bench: the class %s is taken\n", kPicRunClass);
    return 1;
  }
  PlantHost host;
  plat::ShowWindow(host.hwnd, plat::SW_SHOW);
  size_t painted = 0;
  plat::SetPaintObserver([&](HWND, const plat::DrawCall& c) {
    if (c.op == plat::DcOp::kDrawText || c.op == plat::DcOp::kTextOut) ++painted;
  });

  // First show: load, the first tick (every name read once), the paint;
  // then refreshes with their repaint. Into the headless recording
  // contexts (which copy every call), then into contexts that drop the
  // calls (the view's and the objects' own share).
  const std::vector<uint8_t> fast = PlantPicture(100);
  std::printf("runview_bench: %d value texts on %d tags\n", kTags, kTags);
  DiscardBackend discard;
  for (int round = 0; round < 2; ++round) {
    const char* into = round == 0 ? "recording contexts" : "contexts that drop the calls";
    plat::PaintObserver observer;
    if (round == 1) {
      plat::SetWindowBackend(&discard);
      observer = plat::SetPaintObserver(nullptr);
    }
    const HWND view = NewView(host.hwnd);
    painted = 0;
    const auto t0 = Clock::now();
    if (LoadInto(view, host.hwnd, fast) != 0) {
      std::fprintf(stderr, "runview_bench: the picture did not load\n");
      return 1;
    }
    plat::SendMessageA(view, plat::WM_TIMER, kViewTimerId, 0);
    plat::UpdateWindow(view);
    const double firstShow = MsSince(t0);
    if (PicViewOf(view)->Caches().NumCount() != static_cast<size_t>(kTags) ||
        (round == 0 && painted < static_cast<size_t>(kTags))) {
      std::fprintf(stderr, "runview_bench: the first show read %zu names and painted %zu texts\n",
                   PicViewOf(view)->Caches().NumCount(), painted);
      return 1;
    }
    std::printf("first show into %s (load, first tick reading %d names, paint): %.1f ms (goal: under 150 ms)\n",
                into, kTags, firstShow);
    MeasureRefresh(view, &host, into);
    plat::DestroyWindow(view);
    if (round == 1) {
      plat::SetPaintObserver(observer);
      plat::SetWindowBackend(nullptr);
    }
  }

  // The steady run on the real clock: cycle 1000 ms, values changing each
  // second, every tick, refresh and paint through the message loop.
  const std::vector<uint8_t> plant = PlantPicture(1000);
  const HWND view = NewView(host.hwnd);
  if (LoadInto(view, host.hwnd, plant) != 0) return 1;
  plat::SetTimer(host.hwnd, kChangeTimer, 1000, nullptr);
  plat::SetTimer(0, 0, static_cast<UINT>(seconds) * 1000u, EndRun);
  painted = 0;
  const uint64_t requestsBefore = host.requests;
  const double cpu0 = CpuSeconds();
  const auto wall0 = Clock::now();
  plat::RunMessageLoop();
  const double wall = MsSince(wall0) / 1000.0;
  const double cpu = CpuSeconds() - cpu0;
  const unsigned ticks = PicViewOf(view)->Tick();
  std::printf("steady run: %.1f s, %u ticks, %llu value requests, %zu texts painted\n", wall, ticks,
              static_cast<unsigned long long>(host.requests - requestsBefore), painted);
  std::printf("cpu: %.2f %% of one core, paint included (goal: at most 10 %%)\n", 100.0 * cpu / wall);
  plat::DestroyWindow(view);
  plat::SetPaintObserver(nullptr);
  return 0;
}
