// A small database for the statistics and filtered-query tests: a volume
// set of the small edition (its monthly volumes are the smallest) in a
// temporary folder, a tag name index for the names that filters reference,
// and a real-time table for pending samples. History goes in through the
// real write path (CVolSet::SaveRealValues), which splits pages and months.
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
#include "server/storage/real_tag_tab.h"
#include "server/storage/tag_name_idx.h"
#include "server/storage/vol_set.h"

namespace hisfix {

inline int64_t PlentyOfDisk(const char*) { return 100000; }

// Tenths of a UTC date, computed by the C library (not the code under test).
inline QelTime UtcTenths(int y, int mo, int d) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  return static_cast<QelTime>(timegm(&tm)) * 10;
}

inline CBaseVal Sample(QelTime t, uint8_t type, double v, uint8_t quality = 0) {
  CBaseVal s{};
  s.time = t;
  s.type = type;
  s.quality = quality;
  switch (type) {
    case VT_DIGITAL:
    case VT_INT32:
      s.value.i32 = static_cast<int32_t>(v);
      break;
    case VT_FLOAT32:
      s.value.f32 = static_cast<float>(v);
      break;
    case VT_INT64:
      s.value.i64 = static_cast<int64_t>(v);
      break;
    default:
      s.value.f64 = v;
      break;
  }
  return s;
}
inline CBaseVal F64(QelTime t, double v, uint8_t quality = 0) {
  return Sample(t, VT_FLOAT64, v, quality);
}

inline bool SameSample(const CBaseVal& a, const CBaseVal& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

class TestDb {
 public:
  explicit TestDb(const EditionTable& ed = kSmallEdition) : m_idx(ed), m_ed(ed) {}
  ~TestDb() {
    m_vs.reset();
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  }

  // Call from a test (gtest assertions); check IsOpen() afterwards.
  void Open() {
    setenv("TZ", "UTC", 1);
    tzset();
    qel::seam::SetDiskFree(&PlentyOfDisk);
    char tmpl[] = "/tmp/qel_hisstat_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    ASSERT_TRUE(m_log.AllocBuffer());
    m_vs = std::make_unique<CVolSet>(m_ed);
    ASSERT_TRUE(m_vs->Open(&m_log, nullptr, &m_rt, &m_idx, 4, 1, (m_dir + "/").c_str()));
  }
  bool IsOpen() const { return m_vs && m_vs->IsOpen(); }

  CVolSet& vs() { return *m_vs; }
  CTagNameIdx& idx() { return m_idx; }

  // A tag the filters can name.
  void Define(uint32_t id, const char* name, uint8_t type) {
    t_qeltag d{};
    d.id = id;
    d.type = type;
    d.archive = 1;
    d.EXCMAX = 600;
    d.COMPMAX = 3600;
    std::strncpy(d.name, name, sizeof d.name - 1);
    m_idx.AddDefs(&d, 1);
  }

  // Stores ascending samples of one tag through the archive write path.
  void Store(uint32_t id, uint8_t type, const std::vector<CBaseVal>& s) {
    size_t i = 0;
    while (i < s.size()) {
      int consumed = 0;
      m_vs->SaveRealValues(id, type, s.data() + i, static_cast<int>(s.size() - i), &consumed);
      ASSERT_GT(consumed, 0) << "tag " << id << " stuck at sample " << i;
      i += static_cast<size_t>(consumed);
    }
  }

  // Samples still waiting in the real-time table, and its current value.
  void Pend(uint32_t id, uint8_t type, const std::vector<CBaseVal>& pend,
            const CBaseVal& current) {
    t_qeltag d{};
    d.id = id;
    d.type = type;
    d.archive = 1;
    d.EXCMAX = 600;
    d.COMPMAX = 3600;
    ASSERT_TRUE(m_rt.AddTag(d));
    ASSERT_TRUE(m_rt.WithNumeric(id, [&](TagRtRecord& r) {
      r.pendingCount = static_cast<int32_t>(pend.size());
      for (size_t i = 0; i < pend.size(); ++i) r.pending[i] = pend[i];
      r.current = current;
    }));
  }

 private:
  std::string m_dir;
  CSrv_log m_log;
  CRealTagTab m_rt;
  CTagNameIdx m_idx;
  const EditionTable& m_ed;
  std::unique_ptr<CVolSet> m_vs;
};

}  // namespace hisfix
