// What the history tests share beyond the samples, records and tag
// definitions of the real-time tests: the archived write loop, pending
// samples put straight into the real-time table, and reads into a vector.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "common/qel_types.h"
#include "common/value_records.h"
#include "server/storage/history/his_store.h"
#include "server/storage/realtime/real_tag_tab.h"
#include "server/storage/realtime/tests/sample_util.h"

namespace hisfix {

// ---- the history store -------------------------------------------------------------------

// Stores ascending samples of one tag through the archive write path, as
// the real-time table hands them out.
inline void StoreArchived(CHisStore& hs, uint32_t id, int type, const std::vector<CBaseVal>& s) {
  size_t i = 0;
  while (i < s.size()) {
    const int consumed = hs.SaveRealValues(id, type, s.data() + i, static_cast<int>(s.size() - i)).consumed;
    ASSERT_GT(consumed, 0) << "tag " << id << " stuck at sample " << i;
    i += static_cast<size_t>(consumed);
  }
}

// Adds the tag to the real-time table with these samples waiting and this
// current value.
inline void SetPending(CRealTagTab& rt, uint32_t id, uint8_t type,
                       const std::vector<CBaseVal>& pend, const CBaseVal& current) {
  ASSERT_TRUE(rt.AddTag(TagDef(id, type)));
  ASSERT_TRUE(rt.WithNumeric(id, [&](TagRtRecord& r) {
    r.pendingCount = static_cast<int32_t>(pend.size());
    for (size_t i = 0; i < pend.size(); ++i) r.pending[i] = pend[i];
    r.current = current;
  }));
}

// Runs read(out, cap, &count) into `got`, cut to the count it reported;
// the read's outcome.
template <class Read>
auto ReadInto(std::vector<CBaseVal>& got, int cap, Read read) {
  got.assign(static_cast<size_t>(cap > 0 ? cap : 1), CBaseVal{});
  int count = -1;
  const auto rc = read(got.data(), cap, &count);
  got.resize(static_cast<size_t>(count < 0 ? 0 : count));
  return rc;
}
// The plain range read (raw with step 0), through the command entry.
inline HisRead ReadHisInto(CHisStore& hs, uint32_t tag, QelTime t0, QelTime t1, QelTime step, int cap,
                           std::vector<CBaseVal>& got) {
  return ReadInto(got, cap, [&](CBaseVal* out, int n, int* count) {
    return hs.ReadHis(tag, t0, t1, step, 0, out, n, count);
  });
}

}  // namespace hisfix
