// The value store and the database writer against the real daemon, killed
// and restarted under them.
#include <gtest/gtest.h>

#include <cstring>

#include "acq/core/db_writer.h"
#include "acq/core/log_queue.h"
#include "acq/core/tag_item.h"
#include "acq/core/value_store.h"
#include "apps/qelacq/tests/acq_e2e.h"

namespace {

using namespace acq_e2e;

constexpr int kTags = 50;
// Counts tenths of a second since 1970: 17092512000 / 10 = 1709251200 s, midnight UTC. So kT + 10
// is one second later.
constexpr QelTime kT = 17092512000LL;  // 2024-03-01

std::string DbName(int i) { return "W.t" + std::to_string(i); }

// Delivers one batch as the driver would, for the tags first to last, both included. The records
// carry driver names such as "t7", not database names such as "W.t7", and the 1 passed to OnValues
// is the number the test gives AddDevice.
void Feed(acq::CValueStore& store, int first, int last, QelTime t, int32_t v) {
  std::vector<CNameBaseVal> recs;
  for (int i = first; i <= last; ++i) {
    CNameBaseVal r{};
    snprintf(r.name, sizeof(r.name), "t%d", i);
    r.val.time = t;
    r.val.type = VT_INT32;
    r.val.value.i32 = v;
    recs.push_back(r);
  }
  store.OnValues(1, recs.data(), static_cast<int>(recs.size()));
}

// Waits until every expected current value is in the server.
bool WaitFor(QX_HANDLE h, const std::map<std::string, int32_t>& expect, int timeout_ms) {
  std::vector<std::string> names;
  for (const auto& [n, v] : expect) names.push_back(n);
  // Only the sleeps count towards the timeout, so slow reads lengthen the real wait. The match is
  // exact: a tag already past its expected value fails too.
  for (int waited = 0; waited < timeout_ms; waited += 100) {
    auto got = ReadCurrent(h, names);
    bool all = true;
    for (const auto& [n, v] : expect) all = all && got.count(n) && got[n].value.i32 == v;
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(WriterE2E, OutageKeepsTheLatestValuesAndSendsThemAfterTheRestart) {
  Server server;
  ASSERT_TRUE(server.Start());
  QX_HANDLE h = server.Session();
  for (int i = 0; i < kTags; ++i) {
    t_qeltag t;
    memset(&t, 0, sizeof(t));
    t.type = VT_INT32;
    t.archive = 1;
    t.COMPMAX = 3600;
    t.EXCMAX = 600;
    strncpy(t.name, DbName(i).c_str(), sizeof(t.name) - 1);
    uint8_t outcome;
    ASSERT_EQ(Api().QX_TagInport(h, 0xFFFF, &t, &outcome), RC_OK);
  }

  acq::CTagTable tags;
  for (int i = 0; i < kTags; ++i) {
    acq::CTagItem t;
    t.name = t.drv_name = "t" + std::to_string(i);
    t.db_name = DbName(i);
    t.value_type = VT_INT32;
    tags.AddTag(t);
  }
  // This tag is in the local table but is never imported into the server, so its writes have no
  // target there.
  acq::CTagItem missing;
  missing.name = missing.drv_name = "t999";
  missing.db_name = "W.missing";
  missing.value_type = VT_INT32;
  tags.AddTag(missing);
  acq::CValueStore store;
  store.AddDevice("W", 1, &tags);
  acq::CWriteQelWap link;
  ASSERT_EQ(link.LoadLib(QEL4API_PATH), 1);
  acq::DbConEntry e{};
  strcpy(e.address, "127.0.0.1");
  strcpy(e.account, "admin");
  strcpy(e.password, e2e::kAdminPassword);
  e.port = server.Daemon().Port();
  link.SetConnectArgs(e);
  acq::CAcqWriter writer(&link, &store, [] { return true; });
  writer.Start();

  Feed(store, 0, kTags - 1, kT + 10, 1);
  // The unknown tag goes in alongside good ones; the wait below shows that it does not hold them
  // up.
  Feed(store, 999, 999, kT + 10, 1);
  std::map<std::string, int32_t> expect;
  for (int i = 0; i < kTags; ++i) expect[DbName(i)] = 1;
  ASSERT_TRUE(WaitFor(h, expect, 10000));

  ASSERT_TRUE(server.Daemon().Kill());
  // Fed while the server is gone: two passes for some tags, one for others.
  Feed(store, 0, 24, kT + 20, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Feed(store, 0, 9, kT + 30, 3);
  Feed(store, 999, 999, kT + 30, 3);
  // Gives the writer time to find the connection gone before the link state and the backlog are
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(link.IsConnected(), 0);
  EXPECT_GT(store.PendingValues(), 0);

  ASSERT_TRUE(server.Restart());
  // The old handle belonged to the killed server, so reading back needs a new session.
  h = server.Session();
  std::map<std::string, int32_t> after;
  // The newest value fed during the outage must win: t0 to t9 got 2 and then 3, so 3 is expected;
  // t10 to t24 got only 2.
  for (int i = 0; i < 25; ++i) after[DbName(i)] = i < 10 ? 3 : 2;
  EXPECT_TRUE(WaitFor(h, after, 20000));
  EXPECT_EQ(link.IsConnected(), 1);
  writer.Stop();

  int missing_reports = 0;
  std::string line;
  while (acq::TheLogQueue().Pop(&line)) missing_reports += line.find("<W.missing>") != std::string::npos;
  // The unknown tag was fed twice, before and during the outage, yet only one log line may name
  // it.
  EXPECT_EQ(missing_reports, 1);
}

}  // namespace
