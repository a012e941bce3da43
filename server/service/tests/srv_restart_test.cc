// A whole server stopped and started again on the same folder: every tag's
// current value comes back from its newest stored sample (also a value that
// was only held in memory until the shutdown hand-out, and also after a
// back-fill into an older month), and the history reads back as written,
// across a month boundary. Values go in through the real-time table with
// the handed-out batches written through the history store, the way the value
// write command does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/base_util.h"
#include "server/service/srv_main.h"
#include "server/service/tests/srv_fixture.h"

namespace {

// Server time: the test decides, so that the history spans two months and
// the newer one is the server's current month.
std::atomic<int64_t> g_clock_s{0};
int64_t ClockSeconds() { return g_clock_s.load(); }

const QelTime kFirst = qel_test::Utc(2016, 2, 28);
constexpr QelTime kStep = 6000;  // ten minutes
constexpr QelTime kMinute = 600;
constexpr int kSamples = 300;    // Feb 28 00:00 .. Mar 1 01:50

enum TagId : uint32_t { kFlow = 1, kCount = 2, kPump = 3, kTotal = 4, kLevel = 5, kNote = 6 };

// No deadband, no time bounds, zero deviation: with values of which no three
// lie on a line, every accepted value is stored.
t_qeltag Def(uint32_t id, const char* name, uint8_t type, uint8_t comp_mode = COMP_ABSOLUTE) {
  t_qeltag d{};
  d.id = id;
  d.type = type;
  d.compMode = comp_mode;
  std::snprintf(d.name, sizeof d.name, "%s", name);
  d.archive = 1;
  d.COMPMAX = 3600;
  return d;
}

// A zigzag no straight line fits, in the tag's own type.
CBaseVal Sample(uint8_t type, int i) {
  CBaseVal s{};
  s.time = kFirst + i * kStep;
  s.type = type;
  switch (type) {
    case VT_DIGITAL: s.value.i32 = i % 2; break;
    case VT_INT32: s.value.i32 = (i % 2 ? 1000 : -500) + i * 3; break;
    case VT_INT64: s.value.i64 = (i % 2 ? 1LL << 40 : -(1LL << 36)) + i; break;
    case VT_FLOAT32: s.value.f32 = (i % 2 ? 40.0f : -20.0f) + static_cast<float>(i) * 0.25f; break;
    default: s.value.f64 = (i % 2 ? 100.0 : -50.0) + i * 0.125; break;
  }
  s.quality = (i % 7 == 3) ? 192 : 0;
  return s;
}

class SrvRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_clock_s = qel_test::Utc(2016, 3, 2, 12) / 10;
    qel::seam::SetClock(&ClockSeconds);
  }
  void TearDown() override { qel::seam::SetClock(nullptr); }

  CSrv_Main& Srv() { return server_.Srv(); }

  void DefineTag(const t_qeltag& def) {
    ASSERT_TRUE(Srv().VolSet().SaveTagDef(def));
    Srv().TagIdx().AddDefs(&def, 1);
    ASSERT_TRUE(Srv().RealTab().AddTag(def));
  }

  // One current value, with the batch it releases written at once.
  uint8_t Write(uint32_t id, const CBaseVal& v) {
    HisBatch b;
    const uint8_t rc = Srv().RealTab().SetValue(id, v, b, NowTenths());
    if (b.count > 0) {
      EXPECT_EQ(Srv().RealTab().WriteOut(Srv().HisStore(), b), b.count);
    }
    return rc;
  }

  CBaseVal Current(uint32_t id) {
    CNameBaseVal r{};
    std::memcpy(r.val.value.raw, &id, 4);
    Srv().RealTab().GetValues(&r, 1);
    return r.val;
  }

  std::vector<CBaseVal> History(uint32_t id) {
    std::vector<CBaseVal> out(4 * kSamples);
    int n = 0;
    const HisRead rc = Srv().HisStore().ReadHis(id, kFirst - 240 * 36000, qel_test::Utc(2016, 3, 3), 0, 0, out.data(),
                                                static_cast<int>(out.size()), &n);
    EXPECT_EQ(rc, n > 0 ? HisRead::kOk : HisRead::kNoData);
    out.resize(static_cast<size_t>(n));
    return out;
  }

  static void ExpectSame(const CBaseVal& got, const CBaseVal& want, uint8_t type) {
    EXPECT_EQ(got.time, want.time);
    EXPECT_EQ(got.type, type);
    EXPECT_EQ(got.quality, want.quality);
    if (type == VT_INT64 || type == VT_FLOAT64) {
      EXPECT_EQ(got.value.i64, want.value.i64) << "t=" << want.time;
    } else {
      EXPECT_EQ(got.value.i32, want.value.i32) << "t=" << want.time;
    }
  }

  qel_test::TestServer server_;
};

struct NumTag {
  uint32_t id;
  const char* name;
  uint8_t type;
};
const NumTag kNumTags[] = {{kFlow, "flow", VT_FLOAT64},
                           {kCount, "count", VT_INT32},
                           {kPump, "pump", VT_DIGITAL},
                           {kTotal, "total", VT_INT64}};

TEST_F(SrvRestartTest, CurrentValuesAndHistoryComeBackAfterRestart) {
  ASSERT_TRUE(server_.Start());
  for (const NumTag& t : kNumTags) DefineTag(Def(t.id, t.name, t.type));
  DefineTag(Def(kLevel, "level", VT_FLOAT32, COMP_NONE));
  DefineTag(Def(kNote, "note", VT_STRING));
  ASSERT_FALSE(HasFatalFailure());

  for (int i = 0; i < kSamples; ++i) {
    for (const NumTag& t : kNumTags) ASSERT_EQ(Write(t.id, Sample(t.type, i)), kRtOk);
  }
  // A value held by the exception test (a repeat within the deadband, a
  // minute apart) reaches history only with the shutdown hand-out.
  CBaseVal level{};
  level.type = VT_FLOAT32;
  level.value.f32 = 5.5f;
  for (int i = 0; i < 3; ++i) {
    level.time = kFirst + i * kMinute;
    ASSERT_EQ(Write(kLevel, level), kRtOk);
  }
  // String values: the table's current value and the appended history.
  std::vector<std::string> notes;
  for (int i = 0; i < 5; ++i) {
    CVarVal v{};
    v.time = kFirst + (kSamples - 5 + i) * kStep;
    v.type = VT_STRING;
    const std::string text = "shift note " + std::to_string(i);
    v.length = static_cast<uint16_t>(text.size());
    std::memcpy(v.data, text.data(), text.size());
    ASSERT_EQ(Srv().RealTab().SetVar(kNote, v), kRtOk);
    ASSERT_EQ(Srv().HisStore().AppendVarSample(kNote, VT_STRING, v), HisWrite::kStored);
    notes.push_back(text);
  }
  // A client back-fills flow in February, through the history queue, after
  // the newest samples went to March.
  HisItem late{};
  late.val.time = kFirst + 10 * kStep + 3000;
  late.val.type = VT_FLOAT64;
  late.val.value.f64 = 5000.0;
  late.tagId = kFlow;
  ASSERT_EQ(Srv().PushHisItems(&late, 1), CSrv_Main::HisPush::kPushed);

  ASSERT_TRUE(server_.Restart());

  // Current values: the newest stored samples.
  for (const NumTag& t : kNumTags) {
    SCOPED_TRACE(t.name);
    const CBaseVal cur = Current(t.id);
    EXPECT_EQ(cur.status, kRtOk);
    ExpectSame(cur, Sample(t.type, kSamples - 1), t.type);
  }
  const CBaseVal lv = Current(kLevel);
  EXPECT_EQ(lv.time, kFirst + 2 * kMinute);
  EXPECT_EQ(lv.value.f32, 5.5f);
  CVarVal note{};
  ASSERT_EQ(Srv().RealTab().GetVar(kNote, note), kRtOk);
  EXPECT_EQ(note.time, kFirst + (kSamples - 1) * kStep);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(note.data), note.length), notes.back());

  // History: every value written, across the month boundary, and the
  // back-filled sample at its place.
  EXPECT_NE(CVolSet::MonthOf(kFirst), CVolSet::MonthOf(Sample(VT_INT32, kSamples - 1).time));
  for (const NumTag& t : kNumTags) {
    SCOPED_TRACE(t.name);
    const std::vector<CBaseVal> h = History(t.id);
    const int extra = t.id == kFlow ? 1 : 0;
    ASSERT_EQ(static_cast<int>(h.size()), kSamples + extra);
    for (int i = 0, j = 0; i < kSamples; ++i, ++j) {
      if (extra && i == 11) {
        ExpectSame(h[j++], late.val, t.type);
      }
      ExpectSame(h[j], Sample(t.type, i), t.type);
    }
  }
  const std::vector<CBaseVal> lh = History(kLevel);
  ASSERT_EQ(lh.size(), 2u);  // the first value, and the held repeat at shutdown
  EXPECT_EQ(lh[0].time, kFirst);
  EXPECT_EQ(lh[1].time, kFirst + 2 * kMinute);

  // The restored values are the ones new values must be newer than.
  CBaseVal stale = Sample(VT_INT32, kSamples - 1);
  EXPECT_EQ(Write(kCount, stale), kRtBadTime);
  stale.time += 10;
  EXPECT_EQ(Write(kCount, stale), kRtOk);
}

TEST_F(SrvRestartTest, TagsWithoutHistoryStayEmptyAcrossRestarts) {
  ASSERT_TRUE(server_.Start());
  DefineTag(Def(kFlow, "flow", VT_FLOAT64));
  DefineTag(Def(kNote, "note", VT_STRING));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(server_.Restart());
  // The definitions come back from the main volume, without any value.
  EXPECT_EQ(Srv().TagIdx().FindId("flow"), static_cast<uint32_t>(kFlow));
  EXPECT_EQ(Current(kFlow).status, kRtNoData);
  CVarVal note{};
  EXPECT_EQ(Srv().RealTab().GetVar(kNote, note), kRtNoData);
  // A value written now survives the next restart.
  ASSERT_EQ(Write(kFlow, Sample(VT_FLOAT64, 0)), kRtOk);
  ASSERT_TRUE(server_.Restart());
  ExpectSame(Current(kFlow), Sample(VT_FLOAT64, 0), VT_FLOAT64);
}

}  // namespace
