/*
 * Driver records come in by device key, are converted or run through formulas into per-tag
 * holders, and leave when the writer collects the holders flagged as changed. A holder keeps just
 * its newest value, so two samples between collections come out as one record. Strings and blobs
 * take a path of their own with a pending flag, and SOE records pass through a fixed ring. Values
 * of a removed or replaced device table move to a second ring, which is emptied before the live
 * tables. The store's tables and rings are touched under m_lock, and producers release it before
 * they wake the writer.
 */
#include "acq/core/value_store.h"

#include <cstdlib>
#include <cstring>

#include "acq/core/log_queue.h"
#include "acq/core/tag_item.h"
#include "common/base_util.h"
#include "platform/core/sat_int.h"

namespace acq {
namespace {

// Text of blanks only comes back empty, which Bind takes as a tag without a formula.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Reads at most kDbNameMax bytes, so a name that fills its field without a terminator is still
// bounded. The view points into the record and is valid only as long as the record is.
std::string_view RecordName(const char* name) { return std::string_view(name, strnlen(name, kDbNameMax)); }

// Longer names are cut to kDbNameMax bytes. The rest up to kTagNameLen is zeroed, so dst must have
// that much room and keeps no bytes of an earlier name.
void CopyDbName(char* dst, const std::string& name) {
  const size_t n = name.size() < kDbNameMax ? name.size() : kDbNameMax;
  memcpy(dst, name.data(), n);
  memset(dst + n, 0, kTagNameLen - n);
}

}  // namespace

// ---- typed readings ---------------------------------------------------------

int32_t BaseValInt32(const CBaseVal& v) {
  switch (v.type) {
    case 1: case 2: return v.value.i32;
    case 3: return plat::SatInt(v.value.f32);
    case 4: return static_cast<int32_t>(v.value.i64);
    case 5: return plat::SatInt(v.value.f64);
    default: return 0;
  }
}

// Type 4 is read straight from i64 and not by way of BaseValDouble: a double holds whole numbers
// exactly only up to 2^53, so 9007199254740993 would come back as 9007199254740992.
int64_t BaseValInt64(const CBaseVal& v) {
  switch (v.type) {
    case 1: case 2: return v.value.i32;
    case 3: return plat::SatInt64(v.value.f32);
    case 4: return v.value.i64;
    case 5: return plat::SatInt64(v.value.f64);
    default: return 0;
  }
}

double BaseValDouble(const CBaseVal& v) {
  switch (v.type) {
    case 1: case 2: return v.value.i32;
    case 3: return v.value.f32;
    case 4: return static_cast<double>(v.value.i64);
    case 5: return v.value.f64;
    default: return 0;
  }
}

// dst->type is an input here: it selects the target format and must be set beforehand. An int32 7
// written to a dst of type 5 becomes the double 7.0, while time, quality and status are taken over
// unchanged.
void ConvertBaseVal(CBaseVal* dst, const CBaseVal& src) {
  dst->time = src.time;
  switch (dst->type) {
    case 1: case 2: {
      const int32_t v = BaseValInt32(src);
      // The 32-bit value fills only half of the 8 bytes; without the clearing, the other half
      // would keep bytes of the previous value.
      memset(dst->value.raw, 0, 8);
      dst->value.i32 = v;
      break;
    }
    case 3: {
      const float v = static_cast<float>(BaseValDouble(src));
      memset(dst->value.raw, 0, 8);
      dst->value.f32 = v;
      break;
    }
    case 4: dst->value.i64 = BaseValInt64(src); break;
    case 5: dst->value.f64 = BaseValDouble(src); break;
    default:
      // A dst with no numeric type takes over the source's type together with its raw bytes, so
      // the two still match.
      dst->type = src.type;
      memcpy(dst->value.raw, src.value.raw, 8);
      break;
  }
  dst->quality = src.quality;
  dst->status = src.status;
  dst->reserved1 = src.reserved1;
  // Byte 20 only, as the record copies bytes 17 to 20.
  reinterpret_cast<uint8_t*>(&dst->reserved2)[0] = reinterpret_cast<const uint8_t*>(&src.reserved2)[0];
}

// Returns 0 with op filled, otherwise a code for the reason: 1 no usable record, 3 no table, 4
// unknown tag, 5 tag quality not 0, 6 tag value not usable as an operand. Quality is checked for
// tags but not for the record. ctx must point to a CDecVal, and the caller must keep that table
// from changing meanwhile.
int ResolveFormulaVar(void* ctx, CFormulaOperand* op, const CNameBaseVal* record) {
  if (IsRecordName(op->text)) {
    if (record == nullptr) return 1;
    return FormulaOperandOf(record->val, op) ? 0 : 1;
  }
  if (ctx == nullptr) return 3;
  CTagVal* h = static_cast<CDecVal*>(ctx)->FindTag(op->text);
  if (h == nullptr) return 4;
  if (h->value.quality != 0) return 5;
  return FormulaOperandOf(h->value, op) ? 0 : 6;
}

// ---- holders --------------------------------------------------------------------

CTagVal& CTagVal::operator=(const CTagVal& o) {
  // Without this check, assigning a holder to itself would clear its slots and unbind its formula.
  if (this == &o) return *this;
  value_type = o.value_type;
  comp_kind = o.comp_kind;
  changed = o.changed;
  change_second = o.change_second;
  precision = o.precision;
  name = o.name;
  formula = o.formula;
  db_name = o.db_name;
  precision_text = o.precision_text;
  postfix = o.postfix;
  formula_ok = o.formula_ok;
  compiled = o.compiled;
  slots.clear();  // they point into the table o lives in
  value = o.value;
  // The string value is duplicated, so a copy handed out by GetTagValue stays usable after the
  // table has changed or gone.
  var.reset(o.var ? new CVarVal(*o.var) : nullptr);
  return *this;
}

// Only the step from unchanged to changed is counted. Two samples before a collection raise
// m_num_changed by 1, matching the single decrement in TakeChanged.
void CDecVal::MarkChanged(CTagVal* h, int64_t now_s) {
  if (!h->changed && h->value_type >= 1 && h->value_type <= 5) ++m_num_changed;
  h->changed = 1;
  h->change_second = now_s;
}

void CDec2TagVal::Update(CDecVal* table, const CNameBaseVal& record, int64_t now_s, QelTime now_t) {
  // A record must be strictly newer than the last one of this driver tag. A repeated timestamp is
  // dropped even if its value differs, and so is a first record whose time is not above 0.
  if (record.val.time <= last.time) return;
  last = record.val;
  CFormulaOperand result;  // one for the record's formulas
  // Bind lists plain tags ahead of formula tags, and the order matters: when a record brings 5 for
  // tag A, A is set first and a formula A*2 on the same driver tag then gives 10, not a result
  // from the old A.
  for (CTagVal* h : bound) {
    if (!h->formula.empty()) {
      if (!h->formula_ok) continue;
      int tv_count = 0;
      // A failed evaluation leaves the holder's previous value in place and does not mark it
      // changed.
      if (!h->compiled.Eval(h->slots.data(), h->slots.size(), &record, &result, &tv_count)) continue;
      CBaseVal v{};
      v.time = record.val.time;
      switch (result.type) {
        case CFormulaOperand::kInt32: v.type = VT_INT32; v.value.i32 = result.value.i32; break;
        case CFormulaOperand::kInt64: v.type = VT_INT64; v.value.i64 = result.value.i64; break;
        case CFormulaOperand::kFloat: v.type = VT_FLOAT32; v.value.f32 = result.value.f32; break;
        default: v.type = VT_FLOAT64; v.value.f64 = result.value.f64; break;
      }
      v.quality = record.val.quality;
      v.status = record.val.status;
      // With a count above 1 from Eval, the value gets the batch's clock time and quality 0 in
      // place of the record's; the record's status is kept either way.
      if (tv_count > 1) {
        v.time = now_t;
        v.quality = 0;
      }
      ConvertBaseVal(&h->value, v);
    } else {
      ConvertBaseVal(&h->value, record.val);
    }
    table->MarkChanged(h, now_s);
  }
}

// The pointer belongs to the table and is gone with it, so it must not be kept beyond the store
// lock.
CTagVal* CDecVal::FindTag(std::string_view name) {
  auto it = m_by_name.find(name);
  return it == m_by_name.end() ? nullptr : it->second;
}

// Works in passes because of two dependencies: plain tags must enter the bound lists before
// formula tags, and formula names can be resolved only when all holders exist.
void CDecVal::Bind(CTagTable* tags) {
  const size_t n = tags->Count();
  m_by_name.reserve(n + 7);
  m_by_drv.reserve(n + 7);
  // Returns null for a name already taken, and the passes then skip that tag. As plain tags go
  // first, a plain tag wins over a formula tag of the same name even if it is listed later.
  auto make_holder = [&](CTagItem* t) -> CTagVal* {
    if (m_by_name.count(t->name)) return nullptr;  // a repeated name is bound once
    auto h = std::make_unique<CTagVal>();
    h->name = t->name;
    h->db_name = t->db_name;
    h->formula = t->formula;
    h->value_type = t->value_type;
    h->comp_kind = t->comp_kind;
    h->precision_text = t->precision;
    // Precision text that does not start with a number gives 0 from atof; only empty text gives
    // 0.01.
    h->precision = t->precision.empty() ? 0.01 : atof(t->precision.c_str());
    // This fixes the format that ConvertBaseVal later converts incoming values to.
    h->value.type = static_cast<uint8_t>(t->value_type);
    if (t->value_type == VT_STRING || t->value_type == VT_BLOB) {
      h->var = std::make_unique<CVarVal>();
      // The zero time marks the value as not yet received; TakeChangedVar passes over such
      // holders.
      memset(h->var.get(), 0, sizeof(CVarVal));
      h->var->type = VT_BLOB;
    }
    if (!h->formula.empty()) {
      std::string message;
      h->formula_ok = InfixToPostfix(h->formula, h->postfix, message) == 0;
      if (h->formula_ok) h->compiled.Compile(h->postfix);
    }
    // The holder sits on the heap, so this pointer stays good when m_holders grows. The name map,
    // the bound lists and the formula slots all depend on that.
    CTagVal* raw = h.get();
    m_holders.push_back(std::move(h));
    m_by_name.emplace(raw->name, raw);
    return raw;
  };
  // Creates the driver tag's entry on first use. A driver tag that feeds nothing has no entry, and
  // its records are skipped on arrival.
  auto feed = [&](const std::string& drv_name, CTagVal* h) {
    auto it = m_by_drv.find(drv_name);
    if (it == m_by_drv.end()) {
      auto d = std::make_unique<CDec2TagVal>();
      d->drv_name = drv_name;
      it = m_by_drv.emplace(drv_name, std::move(d)).first;
    }
    it->second->bound.push_back(h);
  };
  // Pass 1: plain tags.
  for (size_t i = 0; i < n; ++i) {
    CTagItem* t = const_cast<CTagItem*>(tags->At(i));
    // The trimmed text is written back into the caller's tag table; the second pass relies on it
    // when it tests for an empty formula.
    t->formula = Trim(t->formula);
    if (!t->formula.empty()) continue;
    CTagVal* h = make_holder(t);
    // String and blob tags get a holder but no driver feed; OnVarValue reaches them by tag name.
    if (h && t->value_type >= 1 && t->value_type <= 5) feed(t->drv_name, h);
  }
  // Pass 2: tags with a formula, after the plain tags of each driver tag.
  for (size_t i = 0; i < n; ++i) {
    CTagItem* t = const_cast<CTagItem*>(tags->At(i));
    if (t->formula.empty()) continue;
    CTagVal* h = make_holder(t);
    if (!h || t->value_type < 1 || t->value_type > 5) continue;
    // For A+B with A on driver tag D1 and B on D2, the holder joins both bound lists, so a record
    // for either one recomputes the sum.
    const std::string names = ExtractTvNames(t->formula);
    bool any = false;
    // The loop relies on a newline after each name, the last included, because start moves to end
    // + 1.
    size_t start = 0;
    std::vector<std::string> fed;
    while (start < names.size()) {
      size_t end = names.find('\n', start);
      const std::string name = names.substr(start, end - start);
      start = end + 1;
      const CTagItem* ref = tags->Find(name);
      if (ref == nullptr) continue;
      any = true;
      // One formula is fed once per driver tag, however often it names it.
      bool seen = false;
      for (const std::string& f : fed) seen = seen || f == ref->drv_name;
      if (seen) continue;
      fed.push_back(ref->drv_name);
      feed(ref->drv_name, h);
    }
    // A formula reading no other tag (CX*0.1) is computed from its own
    // driver tag; otherwise it would never be computed at all.
    if (!any) feed(t->drv_name, h);
  }
  // Pass 3: once every holder exists, each formula's names are bound to
  // the values they read, so a sample looks no name up.
  for (auto& h : m_holders) BindFormula(h.get());
}

// Slot i belongs to compiled.Name(i), so the order must be kept. A name that matches no tag leaves
// its slot as resize created it.
void CDecVal::BindFormula(CTagVal* h) {
  h->slots.clear();
  if (!h->formula_ok) return;
  const size_t n = h->compiled.NameCount();
  h->slots.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = h->compiled.Name(i);
    CFormulaSlot& slot = h->slots[i];
    if (IsRecordName(name)) {
      slot.kind = CFormulaSlot::kRecord;
    } else if (const CTagVal* ref = FindTag(name)) {
      slot.kind = CFormulaSlot::kValue;
      // The slot points at the live value, not at a copy, so each evaluation sees what the other
      // tag holds at that moment.
      slot.value = &ref->value;
    }
  }
}

void CDecVal::OnValues(const CNameBaseVal* records, int count) {
  // The clocks are read once per batch, so all its values share the same change second and formula
  // time.
  const int64_t now_s = NowSeconds();
  const QelTime now_t = QelClockNow();
  for (int i = 0; i < count; ++i) {
    auto it = m_by_drv.find(RecordName(records[i].name));
    if (it == m_by_drv.end()) continue;
    it->second->Update(this, records[i], now_s, now_t);
  }
}

// Must run after Bind, which creates the entries looked up here. If the driver lists D1 and D2 and
// only D2 is read, the result is null followed by D2's entry.
void CDecVal::BindDriverTags(const std::vector<std::string>& drv_tags) {
  m_by_index.assign(drv_tags.size(), nullptr);
  for (size_t i = 0; i < drv_tags.size(); ++i) {
    auto it = m_by_drv.find(drv_tags[i]);
    if (it != m_by_drv.end()) m_by_index[i] = it->second.get();
  }
}

void CDecVal::OnIndexValues(const DrvIndexVal* records, int count) {
  const int64_t now_s = NowSeconds();
  const QelTime now_t = QelClockNow();
  // The driver tag's name is not needed past this point: a formula's CX
  // reads the record's value only.
  CNameBaseVal record;
  record.name[0] = '\0';
  const size_t n = m_by_index.size();
  for (int i = 0; i < count; ++i) {
    // Going through uint32_t lets one comparison check both ends: an index of -1 becomes
    // 4294967295 and fails the test against n.
    const size_t index = static_cast<size_t>(static_cast<uint32_t>(records[i].index));
    if (index >= n || m_by_index[index] == nullptr) continue;
    record.val = records[i].val;
    m_by_index[index]->Update(this, record, now_s, now_t);
  }
}

// The name is a tag of the program, not a driver tag as in OnValues. Times are not compared, so
// the latest call wins. Returns 0 if the tag is unknown.
int CDecVal::OnVarValue(std::string_view name, const CVarVal& value) {
  CTagVal* h = FindTag(name);
  if (h == nullptr) return 0;
  if (!h->var) h->var = std::make_unique<CVarVal>();
  *h->var = value;
  MarkChanged(h, NowSeconds());
  m_string_pending = 1;
  return 1;
}

// The cursor survives between calls, so a small max still reaches every holder: with five changed
// tags and max 2, successive calls return 2, 2 and 1. The scan stops early once m_num_changed
// reaches 0.
int CDecVal::TakeChanged(CNameBaseVal* out, int max) {
  const size_t n = m_holders.size();
  if (n == 0 || max <= 0 || m_num_changed == 0) return 0;
  if (m_num_cursor >= n) m_num_cursor = 0;
  const int64_t now_s = NowSeconds();
  int taken = 0;
  for (size_t step = 0; step < n && taken < max && m_num_changed > 0; ++step) {
    CTagVal* h = m_holders[m_num_cursor].get();
    if (++m_num_cursor >= n) m_num_cursor = 0;
    if (!h->changed || h->value_type < 1 || h->value_type > 5) continue;
    h->changed = 0;
    --m_num_changed;
    h->change_second = now_s;
    // Flag and count are already cleared, so a value without a positive time is left out and does
    // not keep the count above 0.
    if (h->value.time <= 0) continue;
    CopyDbName(out[taken].name, h->db_name);
    out[taken].val = h->value;
    ++taken;
  }
  return taken;
}

// Hands out one value per call. The pending flag is dropped only after a full round finds nothing:
// with two changed strings the calls return 1, 1, 0, and later calls return at once until
// OnVarValue sets the flag again.
int CDecVal::TakeChangedVar(char* name_out, CVarVal* out) {
  if (!m_string_pending) return 0;
  const size_t n = m_holders.size();
  if (m_str_cursor >= n) m_str_cursor = 0;
  for (size_t step = 0; step < n; ++step) {
    CTagVal* h = m_holders[m_str_cursor].get();
    if (++m_str_cursor >= n) m_str_cursor = 0;
    if ((h->value_type != VT_STRING && h->value_type != VT_BLOB) || !h->var || h->var->time <= 0 || !h->changed)
      continue;
    h->changed = 0;
    h->change_second = NowSeconds();
    CopyDbName(name_out, h->db_name);
    *out = *h->var;
    return 1;
  }
  m_string_pending = 0;
  return 0;
}

// ---- the store ---------------------------------------------------------------------

CValueStore::CValueStore() {
  m_soe.reset(new SoeRecord[kSoeSlots]);
  // This allocation may yield null instead of throwing; PushRing and TakeValues test for that, and
  // live tables work without the ring.
  m_ring.reset(new (std::nothrow) CNameBaseVal[kValueSlots]);
  if (m_ring) memset(static_cast<void*>(m_ring.get()), 0, sizeof(CNameBaseVal) * kValueSlots);
}

CValueStore::~CValueStore() = default;

void CValueStore::AddDevice(const std::string& name, int key, CTagTable* tags,
                            const std::vector<std::string>& drv_tags) {
  // The lock is held over the whole exchange, so no other caller finds the key missing in between.
  // The table copies the texts it needs, and tags need not outlive the call.
  QEL::CSafeLock g(&m_lock);
  RemoveLocked(key);
  auto t = std::make_unique<CDecVal>(name, key);
  t->Bind(tags);
  t->BindDriverTags(drv_tags);
  m_map[key] = t.get();
  m_tables.push_back(std::move(t));
}

void CValueStore::RemoveDevice(int key) {
  {
    QEL::CSafeLock g(&m_lock);
    RemoveLocked(key);
  }
  WakeWriter();  // the device's changed values went to the ring
}

// An unknown key is no error, which lets AddDevice call this for new devices too. Only numeric
// values with a positive time are pushed, since the ring holds CNameBaseVal records.
void CValueStore::RemoveLocked(int key) {
  auto it = m_map.find(key);
  if (it == m_map.end()) return;
  CDecVal* t = it->second;
  m_map.erase(it);
  for (auto& h : t->m_holders) {
    if (!h->changed) continue;
    h->changed = 0;
    if (h->value_type < 1 || h->value_type > 5 || h->value.time <= 0) continue;
    CNameBaseVal rec;
    CopyDbName(rec.name, h->db_name);
    rec.val = h->value;
    PushRing(rec);
  }
  for (size_t i = 0; i < m_tables.size(); ++i) {
    // m_tables owns the table, so the erase destroys it; t must not be used afterwards.
    if (m_tables[i].get() == t) {
      m_tables.erase(m_tables.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  }
  ReportDrops();
}

bool CValueStore::HasDevice(int key) {
  QEL::CSafeLock g(&m_lock);
  return m_map.count(key) != 0;
}

void CValueStore::PushRing(const CNameBaseVal& rec) {
  if (!m_ring) return;
  // One slot stays free so that equal indexes can mean an empty ring; it therefore holds at most
  // kValueSlots - 1 = 20479 records. When it is full, the new record is dropped and the older ones
  // stay.
  const int next = (m_ring_write + 1) % kValueSlots;
  if (next == m_ring_read) {
    ++m_dropped_values;
    return;
  }
  m_ring[m_ring_write] = rec;
  m_ring_write = next;
}

// A full ring is reported with the number of records lost, at most once a
// minute, so an outage is visible without flooding the log.
void CValueStore::ReportDrops() {
  if (m_dropped_values == m_reported_values && m_dropped_soe == m_reported_soe) return;
  const int64_t now_s = NowSeconds();
  // m_last_report is 0 until the first report, so a first loss is logged at once. If 10 records
  // are lost and 5 more follow 20 seconds later, the 5 are logged by the first call at least 60
  // seconds after that report.
  if (m_last_report != 0 && now_s - m_last_report < kDropReportS) return;
  m_last_report = now_s;
  if (m_dropped_values != m_reported_values) {
    PostLogLine("数据缓冲区满,丢弃" + std::to_string(m_dropped_values - m_reported_values) + "个数据");
    m_reported_values = m_dropped_values;
  }
  if (m_dropped_soe != m_reported_soe) {
    PostLogLine("SOE缓冲区满,丢弃" + std::to_string(m_dropped_soe - m_reported_soe) + "个SOE记录");
    m_reported_soe = m_dropped_soe;
  }
}

// A known device wakes the writer even if no record changed a tag, so the writer must cope with
// finding nothing. An unknown key is ignored without a wake.
void CValueStore::OnValues(int key, const CNameBaseVal* records, int count) {
  if (records == nullptr || count <= 0) return;
  {
    QEL::CSafeLock g(&m_lock);
    auto it = m_map.find(key);
    if (it == m_map.end()) return;
    it->second->OnValues(records, count);
  }
  WakeWriter();
}

void CValueStore::OnIndexValues(int key, const DrvIndexVal* records, int count) {
  if (records == nullptr || count <= 0) return;
  {
    QEL::CSafeLock g(&m_lock);
    auto it = m_map.find(key);
    if (it == m_map.end()) return;
    it->second->OnIndexValues(records, count);
  }
  WakeWriter();
}

void CValueStore::OnVarValue(int key, const char* name, const CVarVal* value) {
  if (name == nullptr || value == nullptr) return;
  {
    QEL::CSafeLock g(&m_lock);
    auto it = m_map.find(key);
    if (it == m_map.end()) return;
    it->second->OnVarValue(RecordName(name), *value);
  }
  WakeWriter();
}

void CValueStore::QueueSoe(int key, const SoeRecord* record) {
  if (record == nullptr) return;
  {
    QEL::CSafeLock g(&m_lock);
    if (!m_map.count(key)) return;
    // As in the value ring, one slot stays free, so 127 records fit. A record that finds no room
    // is counted, and the writer is not woken for it.
    const int next = (m_soe_write + 1) % kSoeSlots;
    if (next == m_soe_read) {
      ++m_dropped_soe;
      ReportDrops();
      return;
    }
    m_soe[m_soe_write] = *record;
    m_soe_write = next;
  }
  WakeWriter();
}

// The flag is set under the lock, so a wake that comes while the writer is not waiting is kept for
// its next wait. Several wakes merge into one, so the writer should collect all that is there.
void CValueStore::WakeWriter() {
  {
    QEL::CSafeLock g(&m_work_lock);
    m_work = true;
  }
  m_work_cv.notify_one();
}

void CValueStore::WaitForWork(std::chrono::milliseconds most) {
  // The deadline is fixed once, so spurious wakeups do not lengthen the wait.
  const auto until = std::chrono::steady_clock::now() + most;
  QEL::CSafeLock g(&m_work_lock);
  while (!m_work && m_work_cv.wait_until(m_work_lock, until) == std::cv_status::no_timeout) {
  }
  m_work = false;
}

int CValueStore::TakeValues(CNameBaseVal* out, int max) {
  QEL::CSafeLock g(&m_lock);
  // Called here as well so that losses held back by the time limit get logged even if no more
  // records are dropped.
  ReportDrops();
  int n = 0;
  // The ring goes first because it holds values from replaced tables; the same tag's newer value
  // from the live table then follows the older one.
  while (n < max && m_ring && m_ring_read != m_ring_write) {
    out[n++] = m_ring[m_ring_read];
    m_ring_read = (m_ring_read + 1) % kValueSlots;
  }
  const size_t devices = m_tables.size();
  if (devices == 0 || n >= max) return n;
  // Removing a device can leave the cursor past the end.
  if (m_num_cursor >= devices) m_num_cursor = 0;
  for (size_t step = 0; step < devices && n < max; ++step) {
    n += m_tables[m_num_cursor]->TakeChanged(out + n, max - n);
    // The cursor moves on even if the device has more to give, so a busy one cannot hold up the
    // rest. With max 100, 500 changes in A and 10 in B, the first call takes 100 from A, the next
    // 10 from B and 90 from A. A result below max means nothing numeric was left.
    if (++m_num_cursor >= devices) m_num_cursor = 0;
  }
  return n;
}

int CValueStore::TakeVarValue(char* name_out, CVarVal* out) {
  QEL::CSafeLock g(&m_lock);
  const size_t devices = m_tables.size();
  if (devices == 0) return 0;
  if (m_str_cursor >= devices) m_str_cursor = 0;
  for (size_t step = 0; step < devices; ++step) {
    // On a hit the cursor stays, so this device is asked first next time and its strings are
    // emptied before the next device's turn.
    if (m_tables[m_str_cursor]->TakeChangedVar(name_out, out)) return 1;
    if (++m_str_cursor >= devices) m_str_cursor = 0;
  }
  return 0;
}

int CValueStore::PopSoe(SoeRecord* out) {
  QEL::CSafeLock g(&m_lock);
  if (m_soe_read == m_soe_write) return 0;
  *out = m_soe[m_soe_read];
  m_soe_read = (m_soe_read + 1) % kSoeSlots;
  return 1;
}

// Leaves the changed flag alone, so reading a value here does not take it from the writer.
int CValueStore::GetTagValue(int key, std::string_view tag, CTagVal* out) {
  QEL::CSafeLock g(&m_lock);
  auto it = m_map.find(key);
  if (it == m_map.end()) return 0;
  CTagVal* h = it->second->FindTag(tag);
  if (h == nullptr) return 0;
  *out = *h;
  return 1;
}

std::string CValueStore::DeviceName(int key) {
  QEL::CSafeLock g(&m_lock);
  auto it = m_map.find(key);
  if (it == m_map.end()) return std::string();
  return it->second->Name().substr(0, 31);
}

int64_t CValueStore::PendingValues() {
  QEL::CSafeLock g(&m_lock);
  // Adding kValueSlots handles a wrapped ring: with write at 3 and read at 20478 the result is 5.
  int64_t n = (m_ring_write - m_ring_read + kValueSlots) % kValueSlots;
  for (const auto& t : m_tables) n += static_cast<int64_t>(t->m_num_changed);
  return n;
}

int64_t CValueStore::DroppedValues() {
  QEL::CSafeLock g(&m_lock);
  return m_dropped_values;
}

int64_t CValueStore::DroppedSoe() {
  QEL::CSafeLock g(&m_lock);
  return m_dropped_soe;
}

}  // namespace acq
