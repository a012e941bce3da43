// Current values in and out of the server object, and the producer side of
// the history queue. Each operation takes the tag name index's mutex and the
// real-time tag table's mutexes one after the other, never one inside the
// other, and writes to the volumes only after every table mutex is released.

#include <memory>
#include <vector>
#include <new>

#include "common/byte_io.h"
#include "common/result_codes.h"
#include "server/service/srv_main.h"

namespace {

// Names looked up under one hold of the name index.
constexpr int kIdGroup = 256;

}  // namespace

void CSrv_Main::WriteReals(const CNameBaseVal* recs, int n, uint8_t* status, int64_t now) {
  if (recs == nullptr || status == nullptr || n <= 0) return;
  // The request's ids, resolved first: the table then takes them stripe by
  // stripe, each stripe once per pass rather than once per record.
  thread_local std::vector<uint32_t> ids;
  if (ids.size() < static_cast<size_t>(n)) ids.resize(static_cast<size_t>(n));
  for (int c = 0; c < n; c += kIdGroup) {
    const int m = n - c < kIdGroup ? n - c : kIdGroup;
    m_tagIdx.FindIds(recs[c].name, sizeof(CNameBaseVal), m, ids.data() + c);
    for (int k = c; k < c + m; ++k) {
      if (status[k] != RC_OK) ids[k] = 0;
      else if (ids[k] == 0) status[k] = RC_NO_TAG;
    }
  }
  // The hand-outs of a request are written together, one group for as many
  // as the buffers hold, so their new pages share the ordering syncs.
  thread_local std::unique_ptr<HisBatch[]> batches;
  if (!batches) batches.reset(new (std::nothrow) HisBatch[kHandOutGroupMax]);
  HisBatch one;
  HisBatch* out = batches ? batches.get() : &one;
  const int cap = batches ? kHandOutGroupMax : 1;
  int handed = 0;
  // Handed-out batches are written on this thread before the reply, so a
  // client that has its answer knows those samples reached the volume. The
  // write also ends the tags' hand-outs, and comes before a tag with a
  // batch on its way is offered its next value.
  for (int left = m_realTab.SetValuesByStripe(ids.data(), recs, n, status, out, cap, &handed, now); left > 0;) {
    if (handed == 0) break;  // cannot happen: with nothing held every record is taken
    m_realTab.WriteOutGroup(m_hisStore, out, handed);
    handed = 0;
    left = m_realTab.SetValuesByStripe(ids.data(), recs, n, status, out, cap, &handed, now);
  }
  if (handed > 0) m_realTab.WriteOutGroup(m_hisStore, out, handed);
}

void CSrv_Main::ReadReal(CNameBaseVal* recs, int n) {
  if (recs == nullptr || n <= 0) return;
  uint32_t ids[kIdGroup];
  for (int c = 0; c < n; c += kIdGroup) {
    const int m = n - c < kIdGroup ? n - c : kIdGroup;
    for (int k = 0; k < m; ++k) recs[c + k].name[kTagNameLen - 1] = '\0';
    m_tagIdx.FindIds(recs[c].name, sizeof(CNameBaseVal), m, ids);
    for (int k = 0; k < m; ++k) StoreRaw<uint32_t>(recs[c + k].val.value.raw, ids[k]);
  }
  m_realTab.GetValues(recs, n);
  // A name that has no numeric record may still be a string or blob tag;
  // such a record still holds the id looked up above.
  for (int i = 0; i < n; ++i) {
    if (recs[i].val.status != RC_NO_TAG) continue;
    const uint32_t id = LoadRaw<uint32_t>(recs[i].val.value.raw);
    if (id != 0 && m_realTab.HasVar(id)) recs[i].val.status = RC_BAD_TYPE;
  }
}

void CSrv_Main::ReadRealVars(CNameVarVal* recs, int n) {
  if (recs == nullptr || n <= 0) return;
  for (int i = 0; i < n; ++i) {
    recs[i].name[kTagNameLen - 1] = '\0';
    // The id rides in the upper half of the value slot (record offset 92).
    StoreRaw<uint32_t>(recs[i].val.zero + 4, m_tagIdx.FindId(recs[i].name));
  }
  m_realTab.ReadVars(recs, n);
}

// ---- history queue: producers ----------------------------------------------

CSrv_Main::HisPush CSrv_Main::PushHisItems(const HisItem* items, int n) {
  if (items == nullptr || n <= 0) return HisPush::kPushed;
  QEL::CSafeLock lock(&m_hisLock);
  if (!m_hisRing || !m_hisOpen) return HisPush::kClosed;
  const uint32_t room = (m_hisRead - m_hisWrite + kHisRingSlots - 1) % kHisRingSlots;
  if (room < static_cast<uint32_t>(n)) return HisPush::kNoRoom;
  for (int i = 0; i < n; ++i) {
    m_hisRing[m_hisWrite] = items[i];
    m_hisWrite = (m_hisWrite + 1) % kHisRingSlots;
  }
  return HisPush::kPushed;
}

uint32_t CSrv_Main::HisQueueCount() {
  QEL::CSafeLock lock(&m_hisLock);
  return (m_hisWrite - m_hisRead + kHisRingSlots) % kHisRingSlots;
}
