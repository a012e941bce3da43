// A small database for the statistics and filtered-query tests: a volume
// set of the small edition (its monthly volumes are the smallest) in a
// temporary folder, a tag name index for the names that filters reference,
// and a real-time table for pending samples. History goes in through the
// real write path (CHisStore::SaveRealValues), which splits pages and months.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/base_util.h"
#include "common/edition.h"
#include "common/tag_record.h"
#include "server/log/srv_log.h"
#include "server/storage/realtime/real_tag_tab.h"
#include "server/storage/volume/tag_name_idx.h"
#include "server/storage/history/tests/his_test_util.h"
#include "server/storage/history/his_store.h"
#include "server/storage/history/tests/vol_set_access.h"
#include "testsupport/temp_dir.h"

namespace hisfix {

class TestDb {
 public:
  explicit TestDb(const EditionTable& ed = kSmallEdition) : m_idx(ed), m_ed(ed) {}
  ~TestDb() {
    m_hs.reset();
    m_vs.reset();
  }

  // Call from a test (gtest assertions); check IsOpen() afterwards.
  void Open() {
    setenv("TZ", "UTC", 1);
    tzset();
    qel::seam::SetDiskFree(&PlentyOfDisk);
    ASSERT_TRUE(m_tmp.Ok());
    m_dir = m_tmp.Dir();
    ASSERT_TRUE(m_log.AllocBuffer());
    m_vs = std::make_unique<CVolSet>(m_ed);
    m_hs = std::make_unique<CHisStore>(*m_vs);
    ASSERT_TRUE(m_vs->Open(&m_log, nullptr, &m_rt, &m_idx, 4, 1, (m_dir + "/").c_str()));
  }
  bool IsOpen() const { return m_vs && m_vs->IsOpen(); }

  CVolSet& vs() { return *m_vs; }
  CHisStore& hs() { return *m_hs; }
  CTagNameIdx& idx() { return m_idx; }

  // A tag the filters can name.
  void Define(uint32_t id, const char* name, uint8_t type) {
    const t_qeltag d = TagDef(id, type, name);
    m_idx.AddDefs(&d, 1);
  }

  // Stores ascending samples of one tag through the archive write path.
  void Store(uint32_t id, uint8_t type, const std::vector<CBaseVal>& s) {
    StoreArchived(*m_hs, id, type, s);
  }

  // Samples still waiting in the real-time table, and its current value.
  void Pend(uint32_t id, uint8_t type, const std::vector<CBaseVal>& pend,
            const CBaseVal& current) {
    SetPending(m_rt, id, type, pend, current);
  }

 private:
  qel_test::TempDir m_tmp{"qel_hisstat"};
  std::string m_dir;
  CSrv_log m_log;
  CRealTagTab m_rt;
  CTagNameIdx m_idx;
  const EditionTable& m_ed;
  std::unique_ptr<CVolSet> m_vs;
  std::unique_ptr<CHisStore> m_hs;
};

// A suite that shares one TestDb: built at its first test by the suite's
// own static Fill(TestDb&), kept for its other tests, dropped at its end.
template <class Suite>
class SharedDbTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    s_db.reset();
    qel::seam::SetDiskFree(nullptr);
  }

  void SetUp() override {
    if (!s_db) Build();
    ASSERT_TRUE(s_db && s_db->IsOpen()) << "database not built";
  }

  static void Build() {
    auto db = std::make_unique<TestDb>();
    db->Open();
    ASSERT_TRUE(db->IsOpen());
    Suite::Fill(*db);
    s_db = std::move(db);
  }

  CVolSet& vs() { return s_db->vs(); }
  CHisStore& hs() { return s_db->hs(); }

  static inline std::unique_ptr<TestDb> s_db;
};

}  // namespace hisfix
