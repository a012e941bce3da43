// Current values in and out of the server object, and the producer side of
// the history queue. Each operation takes the tag name index's mutex and the
// real-time tag table's mutexes one after the other, never one inside the
// other, and writes to the volumes only after every table mutex is released.
#include <cstring>

#include "common/result_codes.h"
#include "server/service/srv_main.h"

namespace {

inline void StoreLe32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

uint8_t CSrv_Main::WriteReal(CNameBaseVal& rec, int64_t now) {
  const uint32_t id = m_tagIdx.FindId(rec.name);
  if (id == 0) return RC_NO_TAG;
  HisBatch batch;
  batch.count = 0;
  const uint8_t rc = m_realTab.SetValue(id, rec.val, batch, now);
  // A handed-out batch is written on this thread before the reply, so a
  // client that has its answer knows those samples reached the volume. The
  // write also ends the tag's hand-out, which must happen whatever rc says.
  if (batch.count > 0) m_realTab.WriteOut(m_volSet, batch);
  return rc;
}

void CSrv_Main::ReadReal(CNameBaseVal* recs, int n) {
  if (recs == nullptr || n <= 0) return;
  for (int i = 0; i < n; ++i) {
    recs[i].name[kTagNameLen - 1] = '\0';
    StoreLe32(recs[i].val.value.raw, m_tagIdx.FindId(recs[i].name));
  }
  m_realTab.GetValues(recs, n);
  // A name that has no numeric record may still be a string or blob tag.
  for (int i = 0; i < n; ++i) {
    if (recs[i].val.status != RC_NO_TAG) continue;
    const uint32_t id = m_tagIdx.FindId(recs[i].name);
    if (id != 0 && m_realTab.HasVar(id)) recs[i].val.status = RC_BAD_TYPE;
  }
}

void CSrv_Main::ReadRealVars(CNameVarVal* recs, int n) {
  if (recs == nullptr || n <= 0) return;
  for (int i = 0; i < n; ++i) {
    recs[i].name[kTagNameLen - 1] = '\0';
    // The id rides in the upper half of the value slot (record offset 92).
    StoreLe32(recs[i].val.zero + 4, m_tagIdx.FindId(recs[i].name));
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
