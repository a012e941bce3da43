/*
 * Simulates a data source: Open builds one generator per row of the tag table, Run calls Step in a
 * loop, and Step asks the generators for values and sends them to the host in batches. Control is
 * a second way in, writing to one generator and reporting the result at once. Both paths share the
 * generator array under one lock, queue their values while holding it, and call FlushPosts after
 * letting it go. A tag added to the table gets a generator only at the next Open.
 */
#include "drivers/mockdev/mockdev_obj.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/core/archive.h"

namespace mockdev {

void FillMockdevInfo(DrvInfo* info) {
  std::memset(info, 0, sizeof(*info));
  std::strcpy(info->name, "Simulate Driver for qelacq");
  std::strcpy(info->description, "Simulated square wave, ramp and sine signals");
  std::strcpy(info->version, "4.0.0.0");
  info->interfaceVersion = kDrvInterfaceVersion;
}

CMockdevObj::CMockdevObj(ClockFn clock) : m_clock(clock) {
  QEL::CSafeLock guard(&m_genLock);
  m_generators.SetGrowBy(MockTagTable::kGrowBy);
}

CMockdevObj::~CMockdevObj() {
  // The owner has stopped the run thread (DC_Destroy does); only the
  // generators are left.
  QEL::CSafeLock guard(&m_genLock);
  m_generators.RemoveAll();
}

int CMockdevObj::GetErrMsg(std::string& text, int code) {
  if (code >= 100) {
    text.clear();
    return DRV_ERR_NOCODE;
  }
  return CDrvObj::GetErrMsg(text, code);
}

int CMockdevObj::WriteVal(int, int) { return DRV_ERR_UNSUPPORTED; }
int CMockdevObj::WriteVar(int, int) { return DRV_ERR_UNSUPPORTED; }

int CMockdevObj::GetTagDef(int index, DrvTagDef* out) {
  const CTagItem* tag = m_table.GetAt(index);
  if (!tag) return DRV_ERR_NOMORETAGS;
  std::memset(out, 0, sizeof(*out));
  CopyDrvText(out->name, sizeof(out->name), CutGbk(tag->name, kMaxNameBytes));
  CopyDrvText(out->description, sizeof(out->description), CutGbk(tag->description, kMaxDescBytes));
  CopyDrvText(out->unit, sizeof(out->unit), CutGbk(tag->unit, kMaxUnitBytes));
  // The field has 16 bits, so a type outside 0..65535 is reported as 0. A plain cast would turn
  // 65538 into 2, a different type.
  out->type = static_cast<uint16_t>(tag->type >= 0 && tag->type <= 0xFFFF ? tag->type : 0);
  out->access = kDrvAccessRead;
  return DRV_OK;
}

int CMockdevObj::Control(const char* tag, int type, const void* value, int valueLen, void*,
                         int* outLen, char* outText) {
  if (outLen) *outLen = 0;
  if (outText) outText[0] = '\0';
  // The clock is the host's (or a test's) function: read before the lock.
  const QelTime now = m_clock();
  {
    QEL::CSafeLock guard(&m_genLock);
    // The pointer is good only while the lock is held, since Open and Close empty the array under
    // the same lock.
    CTagVal* gen = FindGenerator(tag);
    if (!gen) return kCtrlNoTag;
    const int r = gen->Assign(type, value, valueLen, now);
    if (r != kCtrlOk) return r;
    CDrvBatch batch = NewBatch();
    batch.Add(gen->Index(), gen->Record().val, [gen] { return std::string(gen->Name()); });
    QueueBatch(std::move(batch));
  }
  FlushPosts();
  return kCtrlOk;
}

int CMockdevObj::Config() { return 0; }

void CMockdevObj::Serialize(plat::Archive& ar) {
  if (ar.IsStoring()) {
    ar << kMockCfgMagic;
    m_table.Serialize(ar);
    return;
  }
  // Tested before RemoveAll, so a foreign blob leaves the present table in place.
  if (ar.Read<int32_t>() != kMockCfgMagic) return;
  m_table.RemoveAll();
  m_table.Serialize(ar);
}

int CMockdevObj::Open() {
  QEL::CSafeLock guard(&m_genLock);
  m_generators.RemoveAll();
  for (int i = 0; i < m_table.GetCount(); ++i) {
    auto* gen = new CTagVal(*m_table.GetAt(i));
    // The index is the table row, not the place in the array. If Add refuses a generator, the
    // later ones still carry their own row numbers.
    gen->SetIndex(i);
    if (!m_generators.Add(gen)) delete gen;
  }
  m_last = 0;
  return DRV_OK;
}

void CMockdevObj::Close() {
  QEL::CSafeLock guard(&m_genLock);
  m_generators.RemoveAll();
}

int CMockdevObj::Step(QelTime t) {
  // With m_last at 1000, t = 1009 gives 9 and no pass, and 1010 gives 10 and a pass. A clock set
  // back gives a negative difference, so no pass runs.
  if (t - m_last < kPassInterval) return 0;
  // Set to t, not advanced by one interval, so a long stall is followed by one pass and not by a
  // burst.
  m_last = t;
  if (!HostTakesValues()) return 1;
  {
    QEL::CSafeLock guard(&m_genLock);
    GenerateAll(t);
  }
  FlushPosts();
  return 1;
}

int CMockdevObj::Run() {
  SetRunning(1);
  m_last = 0;
  while (!StopRequested()) {
    if (!Step(m_clock())) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  SetRunning(0);
  return 0;
}

int CMockdevObj::GeneratorCount() {
  QEL::CSafeLock guard(&m_genLock);
  return m_generators.GetCount();
}

void CMockdevObj::GenerateAll(QelTime t) {
  CDrvBatch batch = NewBatch();
  CNameBaseVal rec;
  for (int i = 0; i < m_generators.GetCount(); ++i) {
    auto* gen = static_cast<CTagVal*>(m_generators.GetAt(i));
    if (!gen->Generate(t, rec)) continue;
    batch.Add(gen->Index(), rec.val, [gen] { return std::string(gen->Name()); });
    // 4500 values leave as 2000, 2000 and, after the loop, 500.
    if (batch.Size() == static_cast<size_t>(kBatchSize)) {
      QueueBatch(std::move(batch));
      batch = NewBatch();
    }
  }
  QueueBatch(std::move(batch));
}

CTagVal* CMockdevObj::FindGenerator(const char* name) {
  for (int i = 0; i < m_generators.GetCount(); ++i) {
    auto* gen = static_cast<CTagVal*>(m_generators.GetAt(i));
    if (std::strcmp(gen->Name(), name) == 0) return gen;
  }
  return nullptr;
}

}  // namespace mockdev
