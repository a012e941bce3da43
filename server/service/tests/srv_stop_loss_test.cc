// A server stopped under load whose final save runs out of time: every
// sample it took in and did not store is counted and logged, one line per
// tag and cause, and after the restart the history lacks exactly those.
//
// The whole server runs in-process with real clients over loopback. Its
// clock stands still while the clients write, so the samples stay held in
// memory; on the thread that stops the server every reading of the clock is
// one second later, so the final save's time is used up after a few tags.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base_util.h"
#include "common/protocol_cmds.h"
#include "common/value_records.h"
#include "server/service/srv_main.h"
#include "server/service/tests/srv_fixture.h"
#include "testsupport/login.h"
#include "testsupport/raw_client.h"

namespace srv_stop_loss_test {
namespace {

std::atomic<int64_t> g_clock_s{0};
// The stopping thread's own clock runs one second per reading.
thread_local bool t_racing = false;
thread_local int64_t t_ticks = 0;
int64_t ClockSeconds() { return t_racing ? g_clock_s.load() + ++t_ticks : g_clock_s.load(); }

constexpr int kWriters = 4;
constexpr int kTagsPerWriter = 25;
constexpr int kSamples = 130;  // per tag, one a minute, across the end of February
constexpr QelTime kStep = 600;
const QelTime kFirst = qel_test::Utc(2016, 2, 29, 23);

// No three samples of a tag on one line, and no deadband: every sample a
// tag takes in is one to store.
double Value(int tag, int k) { return (k % 2 ? 100.0 : -50.0) + k * 0.125 + tag; }

std::string TagName(int tag) { return "loss." + std::to_string(tag); }

class SrvStopLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_clock_s = qel_test::Utc(2016, 3, 2, 12) / 10;
    qel::seam::SetClock(&ClockSeconds);
  }
  void TearDown() override {
    server_.Stop();
    qel::seam::SetClock(nullptr);
  }

  qel_test::TestServer server_;
};

TEST_F(SrvStopLossTest, SamplesLeftWhenTheShutdownTimeRunsOutAreCountedAndLogged) {
  ASSERT_TRUE(server_.Start());
  CSrv_Main& srv = server_.Srv();
  constexpr int kTags = kWriters * kTagsPerWriter;
  std::vector<uint32_t> ids(kTags);
  for (int tag = 0; tag < kTags; ++tag) {
    t_qeltag def{};
    std::snprintf(def.name, sizeof def.name, "%s", TagName(tag).c_str());
    def.type = VT_FLOAT64;
    def.archive = 1;
    def.compMode = COMP_ABSOLUTE;
    def.COMPMAX = 3600;
    ASSERT_EQ(srv.AddTag(def, 0xFFFFFFFFu), RC_OK);
    ids[tag] = def.id;
  }

  // The load: each writer sends one value of each of its tags per request.
  std::atomic<int> refused{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      qel_test::RawClient c;
      if (!qel_test::RawLogin(c, server_.Port())) {
        ++refused;
        return;
      }
      for (int k = 0; k < kSamples; ++k) {
        std::vector<CNameBaseVal> recs(kTagsPerWriter);
        for (int i = 0; i < kTagsPerWriter; ++i) {
          const int tag = w * kTagsPerWriter + i;
          CNameBaseVal& r = recs[static_cast<size_t>(i)];
          std::memset(&r, 0, sizeof r);
          std::snprintf(r.name, sizeof r.name, "%s", TagName(tag).c_str());
          r.val.time = kFirst + k * kStep;
          r.val.type = VT_FLOAT64;
          r.val.value.f64 = Value(tag, k);
        }
        qel_test::Bytes payload(sizeof(CNameBaseVal) * recs.size());
        std::memcpy(payload.data(), recs.data(), payload.size());
        qel_test::Frame reply;
        if (!c.Request(GRP_DATA, CMD_WRITEREAL, payload, reply) || reply.status != RC_OK ||
            reply.payload.size() != recs.size()) {
          ++refused;
          return;
        }
        for (uint8_t st : reply.payload)
          if (st != RC_OK) ++refused;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  ASSERT_EQ(refused, 0) << "every sample was taken in";

  t_racing = true;
  server_.Stop();
  t_racing = false;
  const std::string log = qel_test::ReadServerLogs(server_.Dir());

  // What the log says was lost: per tag (every cause), and in all.
  std::map<uint32_t, uint64_t> logged;
  const std::regex line(R"(tag (\d+): (\d+) [^\r\n]* \(month \d+\))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    logged[static_cast<uint32_t>(std::stoul((*it)[1]))] += std::stoull((*it)[2]);
  std::smatch total_match;
  const std::regex total_line(R"(History samples not stored since start: (\d+))");
  const uint64_t logged_total =
      std::regex_search(log, total_match, total_line) ? std::stoull(total_match[1]) : 0;

  // What the history lacks after the restart.
  ASSERT_TRUE(server_.Restart());
  std::map<uint32_t, uint64_t> missing;
  uint64_t missing_total = 0;
  uint64_t stored_total = 0;
  std::vector<CBaseVal> out(4 * kSamples);
  for (int tag = 0; tag < kTags; ++tag) {
    SCOPED_TRACE(TagName(tag));
    int n = 0;
    const HisRead rc = server_.Srv().HisStore().ReadHis(ids[tag], kFirst - 36000, kFirst + (kSamples + 10) * kStep,
                                                        0, 0, out.data(), static_cast<int>(out.size()), &n);
    ASSERT_TRUE(rc == HisRead::kOk || rc == HisRead::kNoData);
    // Whatever is stored is a sample that was sent, unchanged and in order.
    int k = 0;
    for (int i = 0; i < n; ++i) {
      while (k < kSamples && kFirst + k * kStep < out[i].time) ++k;
      ASSERT_LT(k, kSamples) << "stored sample at " << out[i].time << " was never sent";
      ASSERT_EQ(out[i].time, kFirst + k * kStep);
      ASSERT_EQ(out[i].value.f64, Value(tag, k));
      ++k;
    }
    const uint64_t lack = static_cast<uint64_t>(kSamples - n);
    if (lack > 0) missing[ids[tag]] = lack;
    missing_total += lack;
    stored_total += static_cast<uint64_t>(n);
  }
  ASSERT_GT(missing_total, 0u) << "the final save was to run out of time";
  ASSERT_GT(stored_total, 0u);
  EXPECT_EQ(logged, missing);
  EXPECT_EQ(logged_total, missing_total);
  EXPECT_NE(log.find("shutdown time used up"), std::string::npos);
}

}  // namespace
}  // namespace srv_stop_loss_test
