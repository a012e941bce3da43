// Tag creation, change and deletion, and the save of the operator table: the
// operations that keep a definition's three homes (main volume, tag name
// index, real-time tag table) in step.
//
// Lock order here: the name's tag-operation lock first (one at a time); then, one at a time and never nested,
// the tag name index's mutex, the volume-set lock and the real-time table's
// mutexes (each taken inside the call that needs it).
#include <cstring>

#include "common/base_util.h"
#include "common/qel_types.h"
#include "common/safe_lock.h"
#include "server/service/srv_main.h"

namespace {

bool TextDiffers(const char* a, const char* b, size_t width) {
  const size_t na = FieldLen(a, width);
  const size_t nb = FieldLen(b, width);
  return na != nb || memcmp(a, b, na) != 0;
}

// Floats are compared as numbers, so a NaN on either side always counts as a
// change.
bool FloatDiffers(float a, float b) { return !(a == b); }

// One attribute group of TagModifyMask: how to tell that the request differs
// from the stored definition, and how to take the request's values over.
struct MaskedGroup {
  TagModifyMask bit;
  bool (*differs)(const t_qeltag& stored, const t_qeltag& req);
  void (*take)(t_qeltag& to, const t_qeltag& req);
};

const MaskedGroup kGroups[] = {
    {TM_DESC,
     [](const t_qeltag& s, const t_qeltag& r) {
       return TextDiffers(s.description, r.description, sizeof(s.description));
     },
     [](t_qeltag& t, const t_qeltag& r) { memcpy(t.description, r.description, sizeof(t.description)); }},
    {TM_UNIT,
     [](const t_qeltag& s, const t_qeltag& r) { return TextDiffers(s.unit, r.unit, sizeof(s.unit)); },
     [](t_qeltag& t, const t_qeltag& r) { memcpy(t.unit, r.unit, sizeof(t.unit)); }},
    {TM_COMP,
     [](const t_qeltag& s, const t_qeltag& r) {
       return s.compMode != r.compMode || FloatDiffers(s.COMPDEV, r.COMPDEV) ||
              FloatDiffers(s.EXCDEV, r.EXCDEV) || s.EXCMIN != r.EXCMIN || s.EXCMAX != r.EXCMAX ||
              s.COMPMIN != r.COMPMIN || s.COMPMAX != r.COMPMAX;
     },
     [](t_qeltag& t, const t_qeltag& r) {
       t.compMode = r.compMode;
       t.COMPDEV = r.COMPDEV;
       t.EXCDEV = r.EXCDEV;
       t.EXCMIN = r.EXCMIN;
       t.EXCMAX = r.EXCMAX;
       t.COMPMIN = r.COMPMIN;
       t.COMPMAX = r.COMPMAX;
     }},
    {TM_KIND, [](const t_qeltag& s, const t_qeltag& r) { return s.kind != r.kind; },
     [](t_qeltag& t, const t_qeltag& r) { t.kind = r.kind; }},
    {TM_ARCHIVE, [](const t_qeltag& s, const t_qeltag& r) { return s.archive != r.archive; },
     [](t_qeltag& t, const t_qeltag& r) { t.archive = r.archive; }},
    {TM_PRECISION, [](const t_qeltag& s, const t_qeltag& r) { return s.precision != r.precision; },
     [](t_qeltag& t, const t_qeltag& r) { t.precision = r.precision; }},
    {TM_INTERP, [](const t_qeltag& s, const t_qeltag& r) { return s.interpolation != r.interpolation; },
     [](t_qeltag& t, const t_qeltag& r) { t.interpolation = r.interpolation; }},
    {TM_LIMITS,
     [](const t_qeltag& s, const t_qeltag& r) { return FloatDiffers(s.low, r.low) || FloatDiffers(s.high, r.high); },
     [](t_qeltag& t, const t_qeltag& r) {
       t.low = r.low;
       t.high = r.high;
     }},
};

bool IsValueType(uint8_t type) { return type >= VT_DIGITAL && type <= VT_BLOB; }

}  // namespace

QEL::CMutex* CSrv_Main::TagOpLock(const char* name) {
  // The index's hash over at most the name field: names the index takes as
  // equal always share a lock.
  return &m_tagOpLocks[HashStrN(name, kTagNameLen) % kTagOpLocks];
}

ResultCode CSrv_Main::AddTag(t_qeltag& rec, uint32_t mask) {
  // Idempotent for a record the tag command already normalised; makes every
  // other caller's record safe to store.
  NormalizeTagRecord(rec);
  rec.outcome = 0;
  if (rec.name[0] == '\0') {
    rec.id = 0;
    return RC_FAIL;
  }

  QEL::CSafeLock op_lock(TagOpLock(rec.name));
  t_qeltag stored;
  // The lookup and, for a new name, the id in one step. A type outside the
  // value types draws no id: it would give a tag without a real-time record,
  // which no value could ever reach.
  uint32_t new_id = 0;
  if (m_tagIdx.GetAttrOrDrawId(rec.name, IsValueType(rec.type), stored, new_id)) {
    if (stored.type != rec.type) return RC_BAD_TYPE;
    rec.id = stored.id;

    uint32_t changed = 0;
    for (const MaskedGroup& g : kGroups)
      if ((mask & g.bit) != 0 && g.differs(stored, rec)) changed |= g.bit;
    if (changed == 0) {
      rec = stored;
      rec.outcome = 0;
      return RC_OK;
    }

    // Only what the mask names comes from the request: a client that
    // changes one attribute must not wipe the others it did not send.
    t_qeltag merged = stored;
    for (const MaskedGroup& g : kGroups)
      if ((mask & g.bit) != 0) g.take(merged, rec);
    merged.outcome = 1;
    if (!m_volSet.SaveTagDef(merged)) return RC_FAIL;
    m_tagIdx.AddDefs(&merged, 1);
    if ((changed & (TM_ARCHIVE | TM_COMP)) != 0 && !m_realTab.AddTag(merged))
      m_log.AddLog("tag %u: real-time record not refreshed", merged.id);
    rec = merged;
    return RC_OK;
  }

  if (new_id == 0) return RC_BAD_TYPE;
  rec.id = new_id;
  rec.outcome = 2;
  if (!m_volSet.SaveTagDef(rec)) {
    // The drawn id stays used; the reply shows that no tag exists.
    rec.id = 0;
    rec.outcome = 0;
    return RC_FAIL;
  }
  m_tagIdx.AddDefs(&rec, 1);
  if (!m_realTab.AddTag(rec)) m_log.AddLog("tag %u: real-time record not created", rec.id);
  return RC_OK;
}

ResultCode CSrv_Main::DelTag(const char* name) {
  if (name == nullptr) return RC_OK;
  QEL::CSafeLock op_lock(TagOpLock(name));
  const uint32_t id = m_tagIdx.FindId(name);
  if (id == 0) return RC_OK;
  // Disk first: a definition left in the main volume would bring the tag
  // back at the next start, so memory lets go only once the slot is clear.
  if (!m_volSet.DelTagDef(id)) return RC_FAIL;
  m_tagIdx.RemoveTag(name);
  m_realTab.Remove(id);
  return RC_OK;
}

// The operator table serialises its saves itself (snapshot, write, flag
// clear as one step), so an older image never lands after a newer one and a
// change made during the write keeps the table marked for the next save.
bool CSrv_Main::SaveOptTable() { return m_opt.SaveTo(m_volSet); }
