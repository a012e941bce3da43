/*
 * Keeps the roles and operators in two tables of hash chains, answers logins and rights queries
 * from them, and stores both as one block in main-volume pages. The tables, the changed flag and
 * the generation counter are shared under m_lock; methods ending in Locked expect the caller to
 * hold it. Changes go through MarkChangedLocked, and SaveIfChanged later uses the flag and the
 * counter to decide what still has to be written. LoadTable reads the layout that BuildBlockLocked
 * writes, or adds a default role and operator when the pages are blank. Configure has to run
 * before LoadTable, because those defaults use the digest it sets.
 */
#include "server/service/srv_opt.h"

#include <cstring>
#include <string>

#include "common/base_util.h"
#include "common/digest.h"
#include "common/frame_header.h"
#include "server/log/srv_log.h"
#include "server/storage/volume/vol_db.h"

namespace {

constexpr size_t kMaxName = kOptNameLen - 1;  // characters
constexpr size_t kMaxDesc = kOptDescLen - 1;

// Key of an entry being added: at most 15 characters kept.
void CutName(const char* in, char out[kOptNameLen]) {
  // The whole field is zeroed because records are listed and saved as raw bytes, so nothing left
  // on the stack may remain behind the name.
  memset(out, 0, kOptNameLen);
  if (in != nullptr) memcpy(out, in, strnlen(in, kMaxName));
}

// Key of an entry being looked up: a longer name is no name of the table,
// so it never hits the entry that its first 15 characters would name.
bool LookupName(const char* in, char out[kOptNameLen]) {
  memset(out, 0, kOptNameLen);
  if (in == nullptr) return false;
  // The scan stops after kOptNameLen bytes, so an unterminated field is not read past its end: 15
  // characters pass, while 16 without a terminator are refused.
  const size_t n = strnlen(in, kOptNameLen);
  if (n > kMaxName) return false;
  memcpy(out, in, n);
  return true;
}

void CopyDesc(const char* in, char out[kOptDescLen]) {
  memset(out, 0, kOptDescLen);
  if (in != nullptr) memcpy(out, in, strnlen(in, kMaxDesc));
}

uint32_t LoadLe32(const uint8_t* p) { return FrameLoadLe32(p); }

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

// ---- hash chains ---------------------------------------------------------------------

template <class Rec, uint32_t N>
uint32_t CSrv_Opt::Chains<Rec, N>::Bucket(const char* name) {
  return HashStrN(name, kOptNameLen) % N;
}

template <class Rec, uint32_t N>
Rec* CSrv_Opt::Chains<Rec, N>::Find(const char* name) {
  // The result points into the chain itself, so it may be used only under the lock and until that
  // chain gains or loses a record.
  for (Rec& r : buckets[Bucket(name)])
    if (CompareStr(r.name, name)) return &r;
  return nullptr;
}

template <class Rec, uint32_t N>
void CSrv_Opt::Chains<Rec, N>::PushFront(const Rec& rec) {
  // Duplicates are not tested here; callers first run Find or Remove on the name. Since saving
  // walks a chain from the front and loading pushes to the front, a chain's order reverses with
  // each save and load, which does no harm while names are unique.
  auto& chain = buckets[Bucket(rec.name)];
  chain.insert(chain.begin(), rec);
  ++count;
}

template <class Rec, uint32_t N>
bool CSrv_Opt::Chains<Rec, N>::Remove(const char* name) {
  auto& chain = buckets[Bucket(name)];
  for (auto it = chain.begin(); it != chain.end(); ++it) {
    if (CompareStr(it->name, name)) {
      // Erasing invalidates the iterator, so the loop is left at once; one match is enough because
      // names are unique.
      chain.erase(it);
      --count;
      return true;
    }
  }
  return false;
}

template <class Rec, uint32_t N>
void CSrv_Opt::Chains<Rec, N>::Clear() {
  for (auto& chain : buckets) chain.clear();
  count = 0;
}

// ---- life cycle ----------------------------------------------------------------------

CSrv_Opt::CSrv_Opt() { Md5String(kDefaultAdminPassword, m_adminDigest); }

CSrv_Opt::~CSrv_Opt() = default;

void CSrv_Opt::Configure(CSrv_log* log, const char* admin_password) {
  m_log = log;
  // A null or empty setting falls back to the built-in password. The digest only serves an
  // operator newly created by AddDefaults; operators already stored keep their own.
  const char* text = admin_password != nullptr && admin_password[0] != '\0' ? admin_password
                                                                              : kDefaultAdminPassword;
  Md5String(text, m_adminDigest);
}

void CSrv_Opt::MarkChangedLocked() {
  m_changed = true;
  // The counter tells SaveIfChanged whether another change came in while it was writing, which the
  // flag alone cannot show because it is already set.
  ++m_generation;
}

// ---- checks --------------------------------------------------------------------------

ResultCode CSrv_Opt::Login(const char* user, const uint8_t digest[kOptDigestLen], char role_out[kOptNameLen]) {
  char key[kOptNameLen];
  if (!LookupName(user, key) || digest == nullptr) return RC_NO_USER;
  QEL::CSafeLock lock(&m_lock);
  const OptRecord* op = m_opts.Find(key);
  if (op == nullptr) return RC_NO_USER;
  // The digest is compared before the later tests, so a frozen account or a missing role is
  // reported only to a caller who gave the right password.
  if (memcmp(op->digest, digest, kOptDigestLen) != 0) return RC_BAD_PASSWORD;
  if (op->enabled == 0) return RC_USER_FROZEN;
  // LoadTable accepts operators without checking that their roles exist, so the role can be absent
  // here.
  if (m_roles.Find(op->role) == nullptr) return RC_NO_ROLE;
  if (role_out != nullptr) memcpy(role_out, op->role, kOptNameLen);
  return RC_OK;
}

uint32_t CSrv_Opt::GetRights(const char* role) {
  char key[kOptNameLen];
  if (!LookupName(role, key)) return 0;
  QEL::CSafeLock lock(&m_lock);
  const ActRecord* act = m_roles.Find(key);
  // An unknown role and a role without rights both give 0.
  return act == nullptr ? 0 : act->rights;
}

// ---- changes -------------------------------------------------------------------------

ResultCode CSrv_Opt::AddAct(const char* name, const char* description, uint32_t rights) {
  QEL::CSafeLock lock(&m_lock);
  return AddActLocked(name, description, rights);
}

ResultCode CSrv_Opt::AddActLocked(const char* name, const char* description, uint32_t rights) {
  char key[kOptNameLen];
  CutName(name, key);
  // An existing role is updated in place, before the limit is tested, so a full table still
  // accepts changes to the roles it has. As the name was cut rather than refused, a longer one
  // updates the role that its first 15 characters name.
  if (ActRecord* act = m_roles.Find(key)) {
    CopyDesc(description, act->description);
    act->rights = rights;
    MarkChangedLocked();
    return RC_OK;
  }
  if (m_roles.count >= kMaxRoles) return RC_ROLES_FULL;
  ActRecord rec{};
  memcpy(rec.name, key, kOptNameLen);
  CopyDesc(description, rec.description);
  rec.rights = rights;
  m_roles.PushFront(rec);
  MarkChangedLocked();
  return RC_OK;
}

ResultCode CSrv_Opt::DelAct(const char* name) {
  char key[kOptNameLen];
  if (!LookupName(name, key)) return RC_NO_ROLE;
  QEL::CSafeLock lock(&m_lock);
  // Existence is tested first so that a missing role that some operator still names gives
  // RC_NO_ROLE. The scan and the removal share one lock, so no operator can be given the role in
  // between.
  if (m_roles.Find(key) == nullptr) return RC_NO_ROLE;
  for (const auto& chain : m_opts.buckets)
    for (const OptRecord& op : chain)
      if (CompareStr(op.role, key)) return RC_ROLE_IN_USE;
  m_roles.Remove(key);
  MarkChangedLocked();
  return RC_OK;
}

ResultCode CSrv_Opt::AddOpt(const char* name, const char* description, const char* role, int32_t enabled,
                            const uint8_t digest[kOptDigestLen]) {
  QEL::CSafeLock lock(&m_lock);
  return AddOptLocked(name, description, role, enabled, digest);
}

ResultCode CSrv_Opt::AddOptLocked(const char* name, const char* description, const char* role, int32_t enabled,
                                  const uint8_t digest[kOptDigestLen]) {
  char role_key[kOptNameLen];
  // Unlike the operator's own name, the role name is not cut: a longer one is refused instead of
  // granting the rights of another role.
  if (!LookupName(role, role_key) || m_roles.Find(role_key) == nullptr) return RC_NO_ROLE;
  char key[kOptNameLen];
  CutName(name, key);
  // For an existing operator the digest argument is ignored, so editing the role, description or
  // enabled state leaves the password alone; ModPass is the way to change it.
  if (OptRecord* op = m_opts.Find(key)) {
    memcpy(op->role, role_key, kOptNameLen);
    CopyDesc(description, op->description);
    op->enabled = enabled;
    MarkChangedLocked();
    return RC_OK;
  }
  if (m_opts.count >= kMaxOperators) return RC_USERS_FULL;
  OptRecord rec{};
  memcpy(rec.name, key, kOptNameLen);
  if (digest != nullptr) memcpy(rec.digest, digest, kOptDigestLen);
  memcpy(rec.role, role_key, kOptNameLen);
  CopyDesc(description, rec.description);
  rec.enabled = enabled;
  m_opts.PushFront(rec);
  MarkChangedLocked();
  return RC_OK;
}

ResultCode CSrv_Opt::DelOpt(const char* name) {
  char key[kOptNameLen];
  if (!LookupName(name, key)) return RC_NO_USER;
  QEL::CSafeLock lock(&m_lock);
  if (!m_opts.Remove(key)) return RC_NO_USER;
  MarkChangedLocked();
  return RC_OK;
}

ResultCode CSrv_Opt::ModPass(const char* name, const uint8_t old_digest[kOptDigestLen],
                             const uint8_t new_digest[kOptDigestLen]) {
  char key[kOptNameLen];
  if (!LookupName(name, key)) return RC_NO_USER;
  QEL::CSafeLock lock(&m_lock);
  OptRecord* op = m_opts.Find(key);
  if (op == nullptr) return RC_NO_USER;
  // Comparing and replacing happen under one lock: of two calls giving the same old digest, the
  // second fails once the first has stored a different one.
  if (old_digest == nullptr || new_digest == nullptr || memcmp(op->digest, old_digest, kOptDigestLen) != 0)
    return RC_BAD_PASSWORD;
  memcpy(op->digest, new_digest, kOptDigestLen);
  MarkChangedLocked();
  return RC_OK;
}

// ---- listings ------------------------------------------------------------------------

uint32_t CSrv_Opt::GetActors(ReplyBuilder& buf) {
  buf.Clear();
  QEL::CSafeLock lock(&m_lock);
  for (const auto& chain : m_roles.buckets) {
    for (const ActRecord& act : chain) {
      if (!buf.Append(&act, sizeof(act))) {
        // A partial list is dropped so that it cannot pass for a complete one; 0 therefore means
        // either no roles or no room.
        buf.Clear();
        return 0;
      }
    }
  }
  return buf.Size();
}

uint32_t CSrv_Opt::GetOperators(ReplyBuilder& buf) {
  buf.Clear();
  QEL::CSafeLock lock(&m_lock);
  for (const auto& chain : m_opts.buckets) {
    for (const OptRecord& op : chain) {
      if (!buf.Append(&op, sizeof(op))) {
        buf.Clear();
        return 0;
      }
    }
  }
  return buf.Size();
}

uint32_t CSrv_Opt::RoleCount() {
  QEL::CSafeLock lock(&m_lock);
  return m_roles.count;
}

uint32_t CSrv_Opt::OperatorCount() {
  QEL::CSafeLock lock(&m_lock);
  return m_opts.count;
}

// ---- persistence ---------------------------------------------------------------------

void CSrv_Opt::AddDefaults() {
  {
    QEL::CSafeLock lock(&m_lock);
    // The role goes in first because AddOptLocked refuses an operator whose role is not in the
    // table.
    AddActLocked(kDefaultRoleName, kDefaultRoleDesc, kDefaultRoleRights);
    AddOptLocked(kDefaultOperatorName, kDefaultOperatorDesc, kDefaultRoleName, 1, m_adminDigest);
  }
  // Called after the scope above has ended, since it takes m_lock itself.
  WarnDefaultPasswords();
}

void CSrv_Opt::BuildBlockLocked(uint8_t* pages) const {
  // Magic, version and role count fill bytes 0 to 11, the roles follow from byte 12, then the
  // operator count and the operators. With 2 roles the operator count is at 12 + 2 *
  // kActRecordSize. LoadTable steps by the record size constants, so these must equal the sizeof
  // values used here.
  memset(pages, 0, kOptBlockBytes);
  uint8_t* p = pages;
  FrameStoreLe32(p, kOptBlockMagic);
  FrameStoreLe32(p + 4, kOptBlockVersion);
  FrameStoreLe32(p + 8, m_roles.count);
  p += 12;
  for (const auto& chain : m_roles.buckets) {
    for (const ActRecord& act : chain) {
      memcpy(p, &act, sizeof(act));
      p += sizeof(act);
    }
  }
  FrameStoreLe32(p, m_opts.count);
  p += 4;
  for (const auto& chain : m_opts.buckets) {
    for (const OptRecord& op : chain) {
      memcpy(p, &op, sizeof(op));
      p += sizeof(op);
    }
  }
}

bool CSrv_Opt::SaveTable(uint8_t* pages) {
  if (pages == nullptr) return false;
  QEL::CSafeLock lock(&m_lock);
  // The table limits keep every block inside its pages; checked all the same
  // because an overrun here would write past the caller's buffer.
  const size_t need = 16 + size_t{m_roles.count} * kActRecordSize + size_t{m_opts.count} * kOptRecordSize;
  // The 16 is the magic, the version and the two counts, 4 bytes each. A successful copy leaves
  // the changed flag set, as nothing has reached the disk yet.
  if (need > kOptBlockBytes) return false;
  BuildBlockLocked(pages);
  return true;
}

bool CSrv_Opt::LoadTable(const uint8_t* pages) {
  if (pages == nullptr) return false;
  const uint32_t magic = LoadLe32(pages);
  if (magic != kOptBlockMagic) {
    // Blank pages mean a new table, but other content without the magic is refused, so defaults
    // never replace data that could not be recognised.
    if (!AllZero(pages, kOptBlockBytes)) return false;
    // Pages never written (a main volume from before the table was kept
    // there): a database without any operator could never be administered.
    {
      QEL::CSafeLock lock(&m_lock);
      m_roles.Clear();
      m_opts.Clear();
    }
    if (m_log != nullptr)
      m_log->AddLog("Operator table empty: default actor \"%s\" and user \"%s\" added", kDefaultRoleName,
                    kDefaultOperatorName);
    // This marks the table changed, so the next SaveIfChanged writes the defaults to the blank
    // pages.
    AddDefaults();
    return true;
  }

  // Counts come from disk: bound them before anything is read or replaced.
  const uint32_t roles = LoadLe32(pages + 8);
  if (roles > kMaxRoles) return false;
  const size_t ops_at = 12 + size_t{roles} * kActRecordSize;
  // The extra 4 bytes are the operator count, which must lie inside the block before it is read.
  // All these refusals come before the tables are cleared, so a bad block leaves memory as it was.
  if (ops_at + 4 > kOptBlockBytes) return false;
  const uint32_t ops = LoadLe32(pages + ops_at);
  if (ops > kMaxOperators) return false;
  if (ops_at + 4 + size_t{ops} * kOptRecordSize > kOptBlockBytes) return false;

  {
    QEL::CSafeLock lock(&m_lock);
    m_roles.Clear();
    m_opts.Clear();
    const uint8_t* p = pages + 12;
    for (uint32_t i = 0; i < roles; ++i, p += kActRecordSize) {
      ActRecord act;
      memcpy(&act, p, sizeof(act));
      // Stored bytes may lack a terminator, and the names are later used as C strings in
      // comparisons and log lines.
      act.name[kMaxName] = '\0';
      act.description[kMaxDesc] = '\0';
      m_roles.Remove(act.name);  // a later record of the same name wins
      m_roles.PushFront(act);
    }
    p = pages + ops_at + 4;
    for (uint32_t i = 0; i < ops; ++i, p += kOptRecordSize) {
      OptRecord op;
      memcpy(&op, p, sizeof(op));
      op.name[kMaxName] = '\0';
      op.role[kMaxName] = '\0';
      op.description[kMaxDesc] = '\0';
      // Dropping the earlier record also lowers the count: three stored operators of which two
      // share a name leave a count of 2.
      m_opts.Remove(op.name);
      m_opts.PushFront(op);
    }
    // What was just read needs no writing back.
    m_changed = false;
  }
  WarnDefaultPasswords();
  return true;
}

bool CSrv_Opt::Changed() {
  QEL::CSafeLock lock(&m_lock);
  return m_changed;
}

bool CSrv_Opt::SaveIfChanged(const std::function<bool(const uint8_t* block)>& write) {
  // Held through the write so that two saves cannot overlap and leave the older block on disk. It
  // is taken before m_lock, which covers only the copying, so logins do not wait for the disk.
  QEL::CSafeLock save(&m_saveLock);
  std::vector<uint8_t> block(kOptBlockBytes);
  uint64_t generation = 0;
  {
    QEL::CSafeLock lock(&m_lock);
    if (!m_changed) return true;
    BuildBlockLocked(block.data());
    generation = m_generation;
  }
  // The flag is still set after a failed write, so the next call tries again.
  if (!write || !write(block.data())) return false;
  QEL::CSafeLock lock(&m_lock);
  // A change made while the block was written is not in it: keep the flag.
  if (m_generation == generation) m_changed = false;
  // The result is true even when the flag stays set: if the block was copied at generation 7 and a
  // change raised it to 8, that change waits for the next call.
  return true;
}

bool CSrv_Opt::SaveTo(CVolSet& vol_set) {
  return SaveIfChanged([&vol_set](const uint8_t* block) {
    // Any result other than 0 counts as a failed write and keeps the table marked as changed.
    return vol_set.WriteMainPages(kOptFirstPage, block, kOptPageCount, true) == 0;
  });
}

bool CSrv_Opt::IsInitialDigest(const uint8_t digest[kOptDigestLen]) {
  if (digest == nullptr) return false;
  uint8_t def[kOptDigestLen];
  // The comparison is with the built-in password, not with the one given to Configure.
  Md5String(kDefaultAdminPassword, def);
  return memcmp(digest, def, kOptDigestLen) == 0;
}

int CSrv_Opt::WarnDefaultPasswords() {
  uint8_t def[kOptDigestLen];
  Md5String(kDefaultAdminPassword, def);
  std::vector<std::string> names;
  {
    // Names are copied under the lock and logged after it is released, so logging does not hold up
    // logins. Disabled operators are skipped because Login refuses them anyway.
    QEL::CSafeLock lock(&m_lock);
    for (const auto& chain : m_opts.buckets)
      for (const OptRecord& op : chain)
        if (op.enabled != 0 && memcmp(op.digest, def, kOptDigestLen) == 0) names.emplace_back(op.name);
  }
  if (m_log != nullptr)
    for (const std::string& n : names)
      m_log->AddLog(
          "Warning: user \"%s\" still has the initial default password; change it! Until then it logs in from "
          "the loopback address only",
          n.c_str());
  // The count is returned even when there is no log to write to.
  return static_cast<int>(names.size());
}
