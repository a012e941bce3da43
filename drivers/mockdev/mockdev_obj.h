// CMockdevObj: the simulation driver's object. It owns the tag table and,
// from Open to Close, one generator per tag; its run thread hands every
// generator's value to the host once a second, in batches of at most 2000.
//
// Lock: the generator lock guards the generators; it is taken inside the
// host's calls and by the run thread, and let go before the values reach
// the host (queued under it, delivered after it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/safe_lock.h"
#include "common/sort_item.h"
#include "drivers/common/drv_obj.h"
#include "drivers/mockdev/mock_gen.h"
#include "drivers/mockdev/mock_tag.h"

namespace mockdev {

inline constexpr int32_t kMockCfgMagic = 71022801;  // 0x043BB8D1
inline constexpr int kBatchSize = 2000;
// One generation pass per second of QelTime.
inline constexpr QelTime kPassInterval = 10;

using ClockFn = QelTime (*)();

void FillMockdevInfo(DrvInfo* info);

class CMockdevObj : public CDrvObj {
 public:
  // The clock every time stamp comes from; the driver library always passes
  // the wall clock (LocalQelTimeNow), tests their own.
  explicit CMockdevObj(ClockFn clock);
  ~CMockdevObj() override;

  // Codes from 100 have no text here.
  int GetErrMsg(std::string& text, int code) override;
  int WriteVal(int a, int b) override;
  int WriteVar(int a, int b) override;
  int GetTagDef(int index, DrvTagDef* out) override;
  // 0 done, 99 no tag of that exact name, 112 type outside 1..7. The value
  // is reported through DcValuesProc at once.
  int Control(const char* tag, int type, const void* value, int valueLen, void* outData,
              int* outLen, char* outText) override EXCLUDES(m_genLock);
  // The configuration dialog comes with the GUI; until then nothing changes.
  int Config() override;
  // MockCfgBlob: magic, then the table. Another magic loads nothing.
  void Serialize(plat::Archive& ar) override;
  // Rebuilds the generators from the table; cannot fail.
  int Open() override EXCLUDES(m_genLock);
  void Close() override EXCLUDES(m_genLock);
  int Run() override;

  // One turn of the run loop at time t: a pass over all generators when t
  // is at least a second past the last pass. 1 when a pass ran.
  int Step(QelTime t) EXCLUDES(m_genLock);

  MockTagTable& Table() { return m_table; }
  int GeneratorCount() EXCLUDES(m_genLock);

 private:
  // Queues the pass in batches of kBatchSize.
  void GenerateAll(QelTime t) REQUIRES(m_genLock);
  CTagVal* FindGenerator(const char* name) REQUIRES(m_genLock);

  ClockFn m_clock;
  MockTagTable m_table;  // used from the host's thread only
  QEL::CMutex m_genLock;
  CSortItemArray m_generators GUARDED_BY(m_genLock);  // of CTagVal
  QelTime m_last = 0;  // time of the last pass, run thread only
};

}  // namespace mockdev
