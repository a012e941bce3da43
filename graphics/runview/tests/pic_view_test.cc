// The run-time view driven headless: a window of the class on the window
// layer with a virtual clock (one Pump per 110 ms step is one tick), a
// host window answering the value services from tables, the protocol sent
// as hosts and objects send it, and what the view painted read through
// the paint observer.
#include "graphics/runview/pic_view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/gbk.h"
#include "graphics/doc/action_kinds.h"
#include "graphics/doc/draw_rect.h"
#include "graphics/doc/draw_text.h"
#include "graphics/doc/pic_archive.h"
#include "graphics/doc/pic_obj.h"
#include "graphics/doc/tests/model_fixture.h"
#include "graphics/doc/tests/shape_test_util.h"
#include "graphics/model/draw_ctrl.h"
#include "graphics/model/windowed_obj.h"
#include "graphics/model/host_link.h"
#include "graphics/protocol/tests/request_window.h"
#include "platform/gdi/dc.h"
#include "platform/wnd/msg_loop.h"
#include "platform/wnd/wnd.h"
#include "platform/wnd/wnd_msg.h"

namespace pic_view_test {

using modelfix::Bytes;
using modelfix::MakeAction;
using modelfix::TestAction;

CBaseVal F64(double d) {
  CBaseVal v{};
  v.time = 17092512003LL;
  v.type = VT_FLOAT64;
  v.value.f64 = d;
  return v;
}

CVarVal Text(const std::string& s) {
  CVarVal v{};
  v.time = 17092512003LL;
  v.type = VT_STRING;
  std::memcpy(v.data, s.data(), std::min(s.size(), sizeof v.data - 1));
  v.length = static_cast<uint16_t>(std::min(s.size(), sizeof v.data - 1));
  return v;
}

// One request the host saw: its code, the view's tick then and, for the
// batches, the record count.
struct Seen {
  int32_t code;
  unsigned tick;
  int32_t count;
};

// A host window answering the view's value services from its tables (a
// name it lacks gets status 1, or `fallback` when set), each batch with
// the next of `results` (0 when none are left).
class ValueHost : public reqwin::RequestWindow {
 public:
  ValueHost() : RequestWindow(RECT{0, 0, 1024, 768}) {}

  void OnRequest(HmiRequest& r) override {
    HmiRequest* rec = &r;
    auto* block = reinterpret_cast<HmiArgBlock*>(rec->pArg);
    const unsigned tick = view != 0 && PicViewOf(view) != nullptr ? PicViewOf(view)->Tick() : 0;
    rec->dwAck = HMIREQ_ACK;
    switch (rec->nCode) {
      case HSV_READREAL: {
        auto* recs = HmiSlotAsPtr<CNameBaseVal>(block->slot[0]);
        const int32_t n = HmiSlotAsInt(block->slot[1]);
        seen.push_back({rec->nCode, tick, n});
        for (int32_t i = 0; i < n; ++i) {
          auto it = num.find(recs[i].name);
          if (it != num.end()) {
            recs[i].val = it->second;
          } else if (fallback) {
            recs[i].val = *fallback;
          } else {
            recs[i].val.status = 1;
          }
          if (onRead) onRead(recs[i].name);
        }
        rec->nResult = NextResult();
        break;
      }
      case HSV_READREALVARS: {
        auto* recs = HmiSlotAsPtr<CNameVarVal>(block->slot[0]);
        const int32_t n = HmiSlotAsInt(block->slot[1]);
        seen.push_back({rec->nCode, tick, n});
        for (int32_t i = 0; i < n; ++i) {
          auto it = var.find(recs[i].name);
          if (it != var.end()) recs[i].val = it->second;
        }
        rec->nResult = NextResult();
        break;
      }
      case HSV_READREALVAR: {
        const char* name = HmiSlotAsPtr<const char>(block->slot[0]);
        seen.push_back({rec->nCode, tick, 1});
        auto it = var.find(name);
        if (it != var.end()) *HmiSlotAsPtr<CVarVal>(block->slot[1]) = it->second;
        rec->nResult = it != var.end() || fallback ? 0 : 1;
        break;
      }
      case PICN_VIEWPOS:
      case PICN_GOTOPIC:
      case PICN_POPUPPIC:
        notes.push_back(*rec);
        rec->nResult = 0;
        break;
      default:
        rec->dwAck = 0;
        break;
    }
  }

  int NextResult() {
    if (results.empty()) return 0;
    const int r = results.front();
    results.pop_front();
    return r;
  }
  std::vector<int32_t> Counts(int32_t code) const {
    std::vector<int32_t> out;
    for (const Seen& s : seen)
      if (s.code == code) out.push_back(s.count);
    return out;
  }

  HWND view = 0;
  std::map<std::string, CBaseVal> num;
  std::map<std::string, CVarVal> var;
  std::optional<CBaseVal> fallback;
  std::deque<int> results;
  std::vector<Seen> seen;
  std::vector<HmiRequest> notes;
  std::function<void(const char*)> onRead;
};

Bytes Store(const CPicObj& pic) {
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_TRUE(StorePicture(pic, &out, &error)) << error;
  return out;
}

// A picture of one layer holding the objects.
CPicObj Picture(int32_t cycle) {
  CPicObj pic;
  pic.cycle = cycle;
  pic.backColor = 0x336699;
  pic.EnsureLayer();
  return pic;
}

// A text object that shows the value of the expression every cycle.
std::unique_ptr<CDrawText> ValueText(const std::string& expr, double x, double y) {
  auto t = std::make_unique<CDrawText>();
  t->anchor = {x, y};
  t->direction = {x + 100, y};
  auto a = std::make_unique<CActTagVal>();
  a->linkMode = kLinkExpression;
  a->trigger = kTriggerCycle;
  a->expressionText = expr;
  t->actions.push_back(std::move(a));
  return t;
}

class PicView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    modelfix::RegisterDoubles();
    ASSERT_TRUE(RegisterPicRunClass());
  }
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
    plat::SetClock(&clock_);
    plat::SetPaintObserver([this](HWND h, const plat::DrawCall& c) {
      if (h == view_) painted_.push_back(c);
    });
    view_ = plat::CreateWindowExA(0, kPicRunClass, "", plat::WS_CHILD | plat::WS_VISIBLE, 0, 0, 800, 600,
                                  host_.hwnd, 1000, nullptr);
    ASSERT_NE(view_, 0u);
    host_.view = view_;
    plat::ShowWindow(host_.hwnd, plat::SW_SHOW);
  }
  void TearDown() override {
    if (view_ != 0) plat::DestroyWindow(view_);
    plat::SetPaintObserver(nullptr);
    plat::SetClock(nullptr);
  }

  CPicView& View() { return *PicViewOf(view_); }

  // PIC_LOADPICDATA as a host sends it; nResult, or -1 unacknowledged.
  int Load(const Bytes& bytes, HWND target = 0) {
    PicDataBlock block{host_.hwnd, 0, bytes.data(), bytes.size()};
    HmiRequest rec{};
    rec.nCode = PIC_LOADPICDATA;
    rec.pArg = reinterpret_cast<intptr_t>(&block);
    if (!CHostLink::SendRecord(&rec, target != 0 ? target : view_)) return -1;
    return rec.nResult;
  }
  // Steps the clock by one tick period and pumps once.
  void Step(int ticks = 1) {
    for (int i = 0; i < ticks; ++i) {
      clock_.Advance(kViewTickMs);
      plat::Pump();
    }
  }
  // Steps until the view's tick is `tick` (the timer's phase does not
  // restart with a load).
  void StepTo(unsigned tick) {
    for (int guard = 0; View().Tick() < tick && guard < 1000; ++guard) Step();
  }
  int Ask(const char* name, CBaseVal* out) { return CHostLink(view_).GetTagVal(name, out); }
  int AskText(const char* name, CVarVal* out) { return CHostLink(view_).GetTagVarVal(name, out); }
  // The texts the view painted since the last call, with their positions.
  std::vector<std::pair<POINT, std::string>> PaintedTexts() {
    std::vector<std::pair<POINT, std::string>> out;
    for (const plat::DrawCall& c : painted_) {
      if (c.op == plat::DcOp::kTextOut) out.push_back({c.points.empty() ? POINT{} : c.points[0], c.text});
      if (c.op == plat::DcOp::kDrawText) out.push_back({POINT{c.rect.left, c.rect.top}, c.text});
    }
    painted_.clear();
    return out;
  }
  bool BandPainted(std::vector<std::pair<POINT, std::string>> texts) {
    for (auto& [at, text] : texts)
      if (text == kBandText && at.x == 0 && at.y == 0) return true;
    return false;
  }

  plat::VirtualClock clock_{1000};
  ValueHost host_;
  HWND view_ = 0;
  std::vector<plat::DrawCall> painted_;
};

TEST_F(PicView, CycleEventsFollowThePictureCycle) {
  struct Case {
    int32_t cycle;
    std::vector<unsigned> cycleTicks;  // among ticks 1..21
  };
  std::vector<unsigned> every;
  for (unsigned t = 1; t <= 21; ++t) every.push_back(t);
  const Case cases[] = {{1000, {1, 11, 21}}, {50, every}, {100, every}};
  for (const Case& c : cases) {
    CPicObj pic = Picture(c.cycle);
    auto obj = shapetest::Box(10, 10, 50, 50);
    obj->actions.push_back(MakeAction(2, kTriggerCycle, 0));
    obj->actions.push_back(MakeAction(3, kTriggerPeriodic, 100));
    pic.layers[0]->objects.push_back(std::move(obj));
    ASSERT_EQ(Load(Store(pic)), 0);
    CDrawObj& live = *View().Picture()->layers[0]->objects[0];
    auto* onCycle = static_cast<TestAction*>(live.actions[0].get());
    auto* onTick = static_cast<TestAction*>(live.actions[1].get());
    std::vector<unsigned> got;
    for (unsigned t = 1; t <= 21; ++t) {
      const int before = onCycle->runs;
      Step();
      ASSERT_EQ(View().Tick(), t);
      if (onCycle->runs != before) got.push_back(t);
    }
    EXPECT_EQ(got, c.cycleTicks) << c.cycle;
    EXPECT_EQ(onTick->runs, 21) << c.cycle;
  }
}

TEST_F(PicView, RefreshesRunOnEveryFifthTickStringsFirst) {
  ASSERT_EQ(Load(Store(Picture(1000))), 0);
  host_.num["t1"] = F64(1.5);
  host_.var["s1"] = Text("on");
  CBaseVal v{};
  CVarVal s{};
  ASSERT_EQ(Ask("t1", &v), 0);
  ASSERT_EQ(AskText("s1", &s), 0);
  host_.seen.clear();
  Step(15);
  std::vector<std::pair<int32_t, unsigned>> got;
  for (const Seen& r : host_.seen) got.push_back({r.code, r.tick});
  const std::vector<std::pair<int32_t, unsigned>> want = {
      {HSV_READREALVARS, 4}, {HSV_READREAL, 4}, {HSV_READREALVARS, 9},
      {HSV_READREAL, 9},     {HSV_READREALVARS, 14}, {HSV_READREAL, 14}};
  EXPECT_EQ(got, want);
}

TEST_F(PicView, BatchesAndFailedBatchesKeepTheirValues) {
  struct Case {
    int names;
    std::vector<int> results;  // of the refresh's batches
    std::vector<int32_t> batches;
    std::vector<bool> updated;  // per batch: the new values arrived
  };
  const Case cases[] = {
      {4500, {0, 0, 0}, {2000, 2000, 500}, {true, true, true}},
      {4500, {0, 7, 0}, {2000, 2000, 500}, {true, false, true}},
      {4000, {0, 0}, {2000, 2000}, {true, true}},
      {2001, {31, 31}, {2000, 1}, {false, false}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Load(Store(Picture(1000))), 0);
    host_.num.clear();
    for (int i = 0; i < c.names; ++i) host_.num["n" + std::to_string(i)] = F64(i);
    CBaseVal v{};
    for (int i = 0; i < c.names; ++i) ASSERT_EQ(Ask(("n" + std::to_string(i)).c_str(), &v), 0);
    EXPECT_EQ(View().Caches().NumCount(), static_cast<size_t>(c.names));
    for (auto& [name, val] : host_.num) val.value.f64 += 1000;
    host_.seen.clear();
    host_.results.assign(c.results.begin(), c.results.end());
    StepTo(4);
    EXPECT_EQ(host_.Counts(HSV_READREAL), c.batches) << c.names;
    for (size_t b = 0; b < c.batches.size(); ++b) {
      const int first = static_cast<int>(b) * 2000;
      for (int i : {first, first + c.batches[b] - 1}) {
        ASSERT_EQ(Ask(("n" + std::to_string(i)).c_str(), &v), 0);
        EXPECT_EQ(v.value.f64, c.updated[b] ? i + 1000.0 : i) << c.names << " batch " << b << " name " << i;
      }
    }
    // Only the last request's answer moves the band.
    EXPECT_EQ(View().Connected(), c.results.back() != kNotConnected) << c.names;
  }
}

TEST_F(PicView, NamesOf80BytesAreNeverKept) {
  ASSERT_EQ(Load(Store(Picture(1000))), 0);
  host_.fallback = F64(2.0);
  std::string twoByte;
  for (int i = 0; i < 40; ++i) twoByte += plat::Utf8ToGbk("温");  // 2 GBK bytes each
  std::string twoByte79 = twoByte.substr(0, 78) + "x";
  struct Case {
    std::string name;
    bool found;
  };
  const Case cases[] = {
      {std::string(79, 'a'), true}, {std::string(80, 'b'), false}, {std::string(200, 'c'), false},
      {twoByte, false},             {twoByte79, true},              {"", false},
  };
  ASSERT_EQ(twoByte.size(), 80u);
  size_t kept = 0;
  for (const Case& c : cases) {
    CBaseVal v{};
    CVarVal s{};
    for (int round = 0; round < 2; ++round) {
      host_.seen.clear();
      EXPECT_EQ(Ask(c.name.c_str(), &v), c.found ? 0 : 1) << c.name.size();
      EXPECT_EQ(AskText(c.name.c_str(), &s), c.found ? 0 : 1) << c.name.size();
      // A kept name is read once; a refused one is never sent.
      EXPECT_EQ(host_.seen.size(), c.found && round == 0 ? 2u : 0u) << c.name.size();
    }
    if (c.found) ++kept;
    EXPECT_EQ(View().Caches().NumCount(), kept);
    EXPECT_EQ(View().Caches().VarCount(), kept);
  }
}

TEST_F(PicView, CachesStopAtTheirCapsAndReadTheRestUncached) {
  ASSERT_EQ(Load(Store(Picture(1000))), 0);
  host_.fallback = F64(3.0);
  CBaseVal v{};
  CVarVal s{};
  for (size_t i = 0; i < CValueCaches::kMaxNumNames; ++i) ASSERT_EQ(Ask(("a" + std::to_string(i)).c_str(), &v), 0);
  for (size_t i = 0; i < CValueCaches::kMaxVarNames; ++i) AskText(("s" + std::to_string(i)).c_str(), &s);
  EXPECT_EQ(View().Caches().FullNotes(), 0);
  for (int round = 0; round < 3; ++round) {
    host_.seen.clear();
    EXPECT_EQ(Ask("beyond", &v), 0);
    EXPECT_EQ(v.value.f64, 3.0);
    AskText("beyond", &s);
    EXPECT_EQ(host_.seen.size(), 2u);  // read every time, never kept
  }
  EXPECT_EQ(View().Caches().NumCount(), CValueCaches::kMaxNumNames);
  EXPECT_EQ(View().Caches().VarCount(), CValueCaches::kMaxVarNames);
  EXPECT_EQ(View().Caches().UncachedReads(), 6u);
  EXPECT_EQ(View().Caches().FullNotes(), 2);  // once per cache
  host_.seen.clear();
  StepTo(4);
  EXPECT_EQ(host_.Counts(HSV_READREAL).size(), 50u);
  EXPECT_EQ(host_.Counts(HSV_READREALVARS).size(), 79u);  // 10,000 / 128, rounded up
}

TEST_F(PicView, ExtentAndReloads) {
  int32_t size[2] = {-1, -1};
  auto askSize = [&] {
    HmiRequest rec{};
    rec.nCode = PIC_GETPICSIZE;
    rec.pArg = reinterpret_cast<intptr_t>(size);
    EXPECT_TRUE(CHostLink::SendRecord(&rec, view_));
    EXPECT_EQ(rec.nResult, 0);
  };
  askSize();
  EXPECT_EQ(size[0], 0);
  EXPECT_EQ(size[1], 0);

  CPicObj pic = Picture(1000);
  pic.layers[0]->objects.push_back(shapetest::Box(10, 20, 799.6, 300.2));
  pic.layers[0]->objects.push_back(shapetest::Box(0, 0, 12, 12));
  pic.layers[0]->objects.push_back(ValueText("TV(t1)", 30, 30));
  host_.num["t1"] = F64(4.0);
  const Bytes bytes = Store(pic);
  for (int load = 0; load < 2; ++load) {
    ASSERT_EQ(Load(bytes), 0);
    EXPECT_EQ(View().Tick(), 0u);
    EXPECT_EQ(View().Caches().NumCount(), 0u);  // emptied by every load
    EXPECT_EQ(View().Host(), host_.hwnd);
    askSize();
    EXPECT_EQ(size[0], 800);
    EXPECT_EQ(size[1], 301);
    host_.seen.clear();
    StepTo(4);
    EXPECT_EQ(View().Caches().NumCount(), 1u);
    // The first use reads one record on tick 1; the refresh follows on tick 4.
    ASSERT_EQ(host_.seen.size(), 2u);
    EXPECT_EQ(host_.seen[0].tick, 1u);
    EXPECT_EQ(host_.seen[0].count, 1);
    EXPECT_EQ(host_.seen[1].tick, 4u);
    Step(3);
  }
  // Each load told the parent where the view stands: origin 0, 0 at 100 %.
  ASSERT_FALSE(host_.notes.empty());
  const HmiRequest& pos = host_.notes.back();
  EXPECT_EQ(pos.nCode, PICN_VIEWPOS);
  EXPECT_EQ(pos.nSenderId, 1000);
  EXPECT_EQ(pos.nArg, 1000);
}

TEST_F(PicView, TheBandFollowsTheNumericRefresh) {
  CPicObj pic = Picture(100);
  pic.layers[0]->objects.push_back(ValueText("TV(t1)", 40, 100));
  host_.num["t1"] = F64(12.5);
  ASSERT_EQ(Load(Store(pic)), 0);
  Step();
  // Not connected until the first refresh says otherwise.
  auto texts = PaintedTexts();
  EXPECT_TRUE(BandPainted(texts));
  EXPECT_FALSE(View().Connected());
  const std::string gbk = plat::Utf8ToGbk("正在连接实时库...");
  EXPECT_EQ(std::string(kBandText), gbk);

  struct Case {
    int answer;
    bool band;
  };
  const Case cases[] = {{0, false}, {31, true}, {31, true}, {5, false}, {31, true}, {0, false}};
  double value = 12.5;
  double lastGood = 12.5;
  for (const Case& c : cases) {
    value += 1;
    host_.num["t1"] = F64(value);
    host_.results = {c.answer};
    if (c.answer == 0) lastGood = value;
    const unsigned next = View().Tick() + 5 - (View().Tick() + 1) % 5;  // the next refresh tick
    StepTo(next);
    Step();  // the cycle after it shows the refreshed value
    EXPECT_EQ(View().Connected(), !c.band) << c.answer;
    // Repaint all of it to see what the view shows now.
    plat::InvalidateRect(view_, nullptr, TRUE);
    PaintedTexts();
    plat::UpdateWindow(view_);
    texts = PaintedTexts();
    EXPECT_EQ(BandPainted(texts), c.band) << c.answer;
    // A failed refresh keeps the last good value on screen.
    char want[32];
    std::snprintf(want, sizeof want, "%.2f", lastGood);
    bool shown = false;
    for (auto& [at, text] : texts) shown = shown || text == want;
    EXPECT_TRUE(shown) << want;
  }
}

TEST_F(PicView, BytesThatDoNotLoadLeaveAnEmptyView) {
  CPicObj pic = Picture(100);
  pic.layers[0]->objects.push_back(ValueText("TV(t1)", 40, 100));
  auto probe = shapetest::Box(10, 10, 50, 50);
  probe->actions.push_back(MakeAction(2, kTriggerCycle, 0));
  pic.layers[0]->objects.push_back(std::move(probe));
  host_.num["t1"] = F64(1.0);
  const Bytes good = Store(pic);
  ASSERT_EQ(Load(good), 0);
  Step(2);
  ASSERT_NE(View().Picture(), nullptr);
  EXPECT_EQ(View().Caches().NumCount(), 1u);

  Bytes cut(good.begin(), good.begin() + static_cast<long>(good.size() * 2 / 3));
  Bytes junk = good;
  junk[junk.size() / 2] ^= 0xFF;
  junk[junk.size() / 2 + 1] ^= 0x5A;
  const Bytes cases[] = {cut, Bytes{}, Bytes{1, 2, 3}};
  for (const Bytes& bad : cases) {
    ASSERT_EQ(Load(good), 0);
    Step();
    EXPECT_EQ(Load(bad), 1) << bad.size();
    EXPECT_EQ(View().Picture(), nullptr);
    EXPECT_EQ(View().Caches().NumCount(), 0u);
    int32_t size[2] = {-1, -1};
    HmiRequest rec{};
    rec.nCode = PIC_GETPICSIZE;
    rec.pArg = reinterpret_cast<intptr_t>(size);
    ASSERT_TRUE(CHostLink::SendRecord(&rec, view_));
    EXPECT_EQ(size[0], 0);
    EXPECT_EQ(size[1], 0);
    // Nothing runs any more: no value is asked for, nothing but the
    // background (and the band) is painted.
    host_.seen.clear();
    painted_.clear();
    plat::InvalidateRect(view_, nullptr, TRUE);
    Step(6);
    EXPECT_TRUE(host_.seen.empty());
    for (const plat::DrawCall& c : painted_) {
      if (c.op == plat::DcOp::kTextOut || c.op == plat::DcOp::kDrawText) {
        EXPECT_EQ(c.text, kBandText);
      }
    }
  }
  // A damaged stream is refused whatever is damaged (it may also load when
  // the bytes hit only a text): either a picture or an empty view.
  const int rc = Load(junk);
  EXPECT_EQ(rc == 0, View().Picture() != nullptr);
}

TEST_F(PicView, ALoadDuringTheViewsOwnWalkWaitsForTheWalk) {
  // Picture A's object asks for "jump" on its first cycle; the host answers
  // by loading picture B into the view right away, as a host navigating on
  // a notification does.
  CPicObj a = Picture(100);
  a.layers[0]->objects.push_back(ValueText("TV(jump)", 10, 10));
  a.layers[0]->objects.push_back(ValueText("TV(after)", 10, 40));
  CPicObj b = Picture(1000);
  b.layers[0]->objects.push_back(shapetest::Box(0, 0, 99.5, 49.5));
  const Bytes bytesB = Store(b);
  host_.fallback = F64(1.0);
  int nested = -2;
  unsigned loadsDuring = 0;
  std::vector<std::string> read;
  host_.onRead = [&](const char* name) {
    read.emplace_back(name);
    if (std::string(name) != "jump" || nested != -2) return;
    nested = Load(bytesB);
    loadsDuring = static_cast<unsigned>(View().LoadsApplied());
  };
  ASSERT_EQ(Load(Store(a)), 0);
  const uint64_t before = View().LoadsApplied();
  Step();
  EXPECT_EQ(nested, 0);
  EXPECT_EQ(loadsDuring, before);  // not yet put in place while A's walk ran
  EXPECT_EQ(View().LoadsApplied(), before + 1);
  // A's walk went on to its second object before B replaced it.
  EXPECT_EQ(read, (std::vector<std::string>{"jump", "after"}));
  int32_t cx = 0, cy = 0;
  View().GetExtent(&cx, &cy);
  EXPECT_EQ(cx, 100);
  EXPECT_EQ(cy, 50);
  EXPECT_EQ(View().Tick(), 0u);
  EXPECT_EQ(View().Caches().NumCount(), 0u);
}

TEST_F(PicView, ControlsGetPlacedWindowsThatGoWithTheirPicture) {
  CPicObj pic = Picture(1000);
  auto button = std::make_unique<CDrawPushBt>();
  button->position = CFrect(10, 20, 90, 45);
  pic.layers[0]->objects.push_back(std::move(button));
  pic.layers[0]->objects.push_back(shapetest::Box(0, 0, 5, 5));
  const Bytes bytes = Store(pic);
  const size_t base = plat::WindowCount();
  const size_t batches = plat::DeferBatchesApplied();
  for (int load = 1; load <= 2; ++load) {
    ASSERT_EQ(Load(bytes), 0);
    // The old picture's window went with it: one button window at a time.
    EXPECT_EQ(plat::WindowCount(), base + 1);
    EXPECT_EQ(plat::DeferBatchesApplied(), batches + static_cast<size_t>(load));
    HWND h = 0;
    ForEachWindowed(*View().Picture(), [&](IWindowedObj& w) { h = w.GetWindow(); });
    ASSERT_NE(h, 0u);
    EXPECT_EQ(plat::GetParent(h), view_);
    RECT r{};
    plat::GetWindowRectInParent(h, &r);
    EXPECT_EQ(r.left, 10);
    EXPECT_EQ(r.top, 20);
    EXPECT_EQ(r.right, 90);
    EXPECT_EQ(r.bottom, 45);
  }
  EXPECT_EQ(Load(Bytes{7, 7, 7}), 1);
  EXPECT_EQ(plat::WindowCount(), base);
  ASSERT_EQ(Load(bytes), 0);
  plat::DestroyWindow(view_);
  EXPECT_EQ(plat::WindowCount(), base - 1);  // the view and its button
  view_ = 0;
}

TEST_F(PicView, RequestsAndNotifications) {
  struct Case {
    int32_t code;
    bool guardOk;
    uint32_t ack;
    int32_t result;
  };
  const Case cases[] = {
      {PIC_SETZOOM, true, HMIREQ_ACK, 0},   {PLG_EVENT, true, 0, 55},     {PIC_OPENPIC, true, 0, 55},
      {2925, true, 0, 55},                 {PIC_SETHOST, false, 0, 55},
  };
  for (const Case& c : cases) {
    HmiRequest rec{};
    rec.nCode = c.code;
    rec.nResult = 55;
    rec.pArg = c.code == PIC_SETZOOM ? 200 : 0;
    plat::SendMessageA(view_, WM_HMIREQUEST, c.guardOk ? HmiGuardOf(&rec) : HmiGuardOf(&rec) ^ 1,
                       reinterpret_cast<LPARAM>(&rec));
    EXPECT_EQ(rec.dwAck, c.ack) << c.code;
    EXPECT_EQ(rec.nResult, c.result) << c.code;
  }
  EXPECT_EQ(View().ZoomPercent(), 100);
  EXPECT_EQ(View().Host(), 0u);  // the unguarded PIC_SETHOST did nothing
  HmiRequest set{};
  set.nCode = PIC_SETHOST;
  set.pArg = host_.hwnd;
  ASSERT_TRUE(CHostLink::SendRecord(&set, view_));
  EXPECT_EQ(View().Host(), host_.hwnd);

  // Notifications an object raises go to the parent with the view's id.
  for (int32_t code : {PICN_GOTOPIC, PICN_POPUPPIC}) {
    host_.notes.clear();
    static const char kName[] = "p2.ym";
    EXPECT_TRUE(NotifyHost(view_, code, 0, 0, 0, reinterpret_cast<intptr_t>(kName)));
    ASSERT_EQ(host_.notes.size(), 1u);
    EXPECT_EQ(host_.notes[0].nCode, code);
    EXPECT_EQ(host_.notes[0].nSenderId, 1000);
    EXPECT_EQ(host_.notes[0].nArg, 1000);
    EXPECT_EQ(host_.notes[0].pArg, reinterpret_cast<intptr_t>(kName));
  }
}

}  // namespace pic_view_test
