// CValueStore: turns driver values into values of the program's tags. Each
// started device has a value table (CDecVal) with a holder per tag
// (CTagVal) and per driver tag (CDec2TagVal); the writer collects changed
// values round-robin over the devices. Also queues SOE records and keeps the
// last values of stopped devices until the writer took them.
//
// Lock order of the program: core lock, then a device's driver calls, then
// the store lock (m_lock), then the writer's wake lock (m_work_lock). Code
// holding the store lock never asks for the core lock, never calls into a
// driver and makes no callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "acq/core/formula.h"
#include "common/safe_lock.h"
#include "common/soe_record.h"
#include "common/value_records.h"
#include "drivers/common/drv_def.h"

namespace acq {

class CTagTable;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// Holder of one tag's current value.
struct CTagVal {
  int value_type = 0;
  int comp_kind = 0;
  int changed = 0;
  int64_t change_second = 0;
  double precision = 0.01;
  std::string name, formula, db_name, precision_text;
  std::string postfix;      // formula converted once at binding
  bool formula_ok = false;  // conversion succeeded
  CCompiledFormula compiled;  // postfix compiled at binding, evaluated per sample
  // compiled's names bound to the values of the table's holders (CX to
  // the triggering record); a copy of a holder is not bound.
  std::vector<CFormulaSlot> slots;
  CBaseVal value{};         // type byte = value_type
  std::unique_ptr<CVarVal> var;  // types 6 and 7 (or once a string arrived)

  CTagVal() = default;
  CTagVal(const CTagVal& o) { *this = o; }
  CTagVal& operator=(const CTagVal& o);
};

class CDecVal;

// Holder of one driver tag: the tags it feeds and its last record.
struct CDec2TagVal {
  std::string drv_name;
  std::vector<CTagVal*> bound;
  CBaseVal last{};

  void Update(CDecVal* table, const CNameBaseVal& record, int64_t now_s, QelTime now_t);
};

class CDecVal {
 public:
  CDecVal(std::string name, int key) : m_name(std::move(name)), m_key(key) {}
  // Builds the holders from the device's tags (formulas trimmed in place)
  // and binds each formula's names to the holders' values. The holders
  // stay where they are for the table's life; a changed tag list is a new
  // table (CValueStore::AddDevice), bound afresh.
  void Bind(CTagTable* tags);
  // Maps the driver's tag indexes (DC_GetTagDef order, names given) to the
  // holders Bind made for those driver tags.
  void BindDriverTags(const std::vector<std::string>& drv_tags);
  void OnValues(const CNameBaseVal* records, int count);
  // Values by driver tag index; an index outside the list is ignored.
  void OnIndexValues(const DrvIndexVal* records, int count);
  int OnVarValue(std::string_view name, const CVarVal& value);
  int TakeChanged(CNameBaseVal* out, int max);
  int TakeChangedVar(char* name_out, CVarVal* out);

  const std::string& Name() const { return m_name; }
  int Key() const { return m_key; }
  CTagVal* FindTag(std::string_view name);
  size_t HolderCount() const { return m_holders.size(); }
  CTagVal* Holder(size_t i) { return m_holders[i].get(); }
  void MarkChanged(CTagVal* h, int64_t now_s);

 private:
  void BindFormula(CTagVal* h);

  std::string m_name;
  int m_key;
  int m_string_pending = 0;
  size_t m_num_cursor = 0;
  size_t m_str_cursor = 0;
  size_t m_num_changed = 0;  // numeric holders with their flag set
  NameMap<CTagVal*> m_by_name;
  std::vector<std::unique_ptr<CTagVal>> m_holders;
  NameMap<std::unique_ptr<CDec2TagVal>> m_by_drv;
  std::vector<CDec2TagVal*> m_by_index;  // null: no tag reads that driver tag

  friend class CValueStore;
};

// Resolver of formula names over a device's table by their text (CX: the
// triggering record; other names: tags of the device). The table itself
// binds its formulas' names once (CFormulaSlot); this reads the same values
// by name.
int ResolveFormulaVar(void* ctx, CFormulaOperand* op, const CNameBaseVal* record);
// Copies src into dst converting the value to dst's type (types 1 to 5).
void ConvertBaseVal(CBaseVal* dst, const CBaseVal& src);
// Typed readings of a record; types outside 1 to 5 read as 0.
int32_t BaseValInt32(const CBaseVal& v);
int64_t BaseValInt64(const CBaseVal& v);
double BaseValDouble(const CBaseVal& v);

class CValueStore {
 public:
  static constexpr int kSoeSlots = 128;
  static constexpr int kValueSlots = 20480;
  static constexpr int64_t kDropReportS = 60;

  CValueStore();
  ~CValueStore();

  // Replaces the device's table by a new one bound to its tags; drv_tags,
  // the driver's tag names in DC_GetTagDef order, lets values come by index.
  void AddDevice(const std::string& name, int key, CTagTable* tags,
                 const std::vector<std::string>& drv_tags = {}) EXCLUDES(m_lock);
  // Takes the device's table out; its changed values go to the value ring.
  void RemoveDevice(int key) EXCLUDES(m_lock, m_work_lock);
  bool HasDevice(int key) EXCLUDES(m_lock);

  void OnValues(int key, const CNameBaseVal* records, int count) EXCLUDES(m_lock, m_work_lock);
  void OnIndexValues(int key, const DrvIndexVal* records, int count) EXCLUDES(m_lock, m_work_lock);
  void OnVarValue(int key, const char* name, const CVarVal* value) EXCLUDES(m_lock, m_work_lock);
  void QueueSoe(int key, const SoeRecord* record) EXCLUDES(m_lock, m_work_lock);

  int TakeValues(CNameBaseVal* out, int max) EXCLUDES(m_lock);
  int TakeVarValue(char* name_out, CVarVal* out) EXCLUDES(m_lock);
  int PopSoe(SoeRecord* out) EXCLUDES(m_lock);

  int GetTagValue(int key, std::string_view tag, CTagVal* out) EXCLUDES(m_lock);
  // Name of the device with that key (at most 31 bytes), empty when none.
  std::string DeviceName(int key) EXCLUDES(m_lock);

  // The writer's wait for work: returns once values, a string or blob value
  // or an SOE record came in since the last return (at once when they did
  // meanwhile), on WakeWriter, or after `most`.
  void WaitForWork(std::chrono::milliseconds most) EXCLUDES(m_work_lock);
  void WakeWriter() EXCLUDES(m_work_lock);

  // Values the writer has not taken yet (ring and changed numeric tags).
  int64_t PendingValues() EXCLUDES(m_lock);
  // Records dropped on a full ring since the start (tests, status).
  int64_t DroppedValues() EXCLUDES(m_lock);
  int64_t DroppedSoe() EXCLUDES(m_lock);

 private:
  void PushRing(const CNameBaseVal& rec) REQUIRES(m_lock);
  void ReportDrops() REQUIRES(m_lock);
  void RemoveLocked(int key) REQUIRES(m_lock);

  QEL::CMutex m_lock;
  std::unordered_map<int, CDecVal*> m_map GUARDED_BY(m_lock);
  std::vector<std::unique_ptr<CDecVal>> m_tables GUARDED_BY(m_lock);
  size_t m_num_cursor GUARDED_BY(m_lock) = 0;
  size_t m_str_cursor GUARDED_BY(m_lock) = 0;
  std::unique_ptr<SoeRecord[]> m_soe GUARDED_BY(m_lock);
  int m_soe_read GUARDED_BY(m_lock) = 0;
  int m_soe_write GUARDED_BY(m_lock) = 0;
  std::unique_ptr<CNameBaseVal[]> m_ring GUARDED_BY(m_lock);
  int m_ring_read GUARDED_BY(m_lock) = 0;
  int m_ring_write GUARDED_BY(m_lock) = 0;
  int64_t m_dropped_values GUARDED_BY(m_lock) = 0;
  int64_t m_dropped_soe GUARDED_BY(m_lock) = 0;
  int64_t m_reported_values GUARDED_BY(m_lock) = 0;
  int64_t m_reported_soe GUARDED_BY(m_lock) = 0;
  int64_t m_last_report GUARDED_BY(m_lock) = 0;

  QEL::CMutex m_work_lock ACQUIRED_AFTER(m_lock);  // never held while taking m_lock
  std::condition_variable_any m_work_cv;
  bool m_work GUARDED_BY(m_work_lock) = false;
};

}  // namespace acq
