// CSrv_Opt: the accounts of the database: operators (user name, password
// digest, role, enabled flag, description) and roles (name, description,
// Rights mask). Logins check operators against it, the rights check asks it
// for a role's rights at every command, and the group-48 commands change and
// list it. It lives in memory in two chained hash tables under one mutex and
// is stored as a 16 KB block in main-volume pages 4..7.
//
// Locks: m_lock guards both tables, the changed flag and its generation; no
// other lock is taken while it is held. m_saveLock serialises whole saves
// (snapshot, write, flag clear) and is taken before m_lock, and before the
// volume-set lock that the write takes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "common/safe_lock.h"
#include "common/opt_records.h"
#include "common/result_codes.h"
#include "server/service/cmd_table.h"
#include "server/service/reply_builder.h"
#include "server/storage/history/vol_set.h"

class CSrv_log;

// Operator block in main-volume pages 4..7:
//   0 magic, 4 version word (written, not examined), 8 role count r,
//   12 r roles, 12 + 128 r operator count o, 16 + 128 r o operators, rest 0.
inline constexpr uint32_t kOptBlockMagic = 0x20091104u;
inline constexpr uint32_t kOptBlockVersion = 256;
inline constexpr size_t kOptBlockBytes = IOptStore::kImageBytes;  // 16384
static_assert(kOptBlockBytes == 16384);
static_assert(16 + kMaxRoles * kActRecordSize + kMaxOperators * kOptRecordSize <= kOptBlockBytes);

// The initial password of the default operator "admin" when the settings
// name none. Only its digest is ever stored.
inline constexpr char kDefaultAdminPassword[] = "qzvrm";
inline constexpr char kDefaultRoleName[] = "administrators";
inline constexpr char kDefaultRoleDesc[] = "default administrator actor";
inline constexpr uint32_t kDefaultRoleRights = RIGHT_READ | RIGHT_WRITE | RIGHT_TAGCFG | RIGHT_ADMIN;
inline constexpr char kDefaultOperatorName[] = "admin";
inline constexpr char kDefaultOperatorDesc[] = "default administrator user ";

class CSrv_Opt : public IOptStore {
 public:
  static constexpr uint32_t kRoleBuckets = 33;
  static constexpr uint32_t kOperatorBuckets = 99;

  CSrv_Opt();
  ~CSrv_Opt() override;
  CSrv_Opt(const CSrv_Opt&) = delete;
  CSrv_Opt& operator=(const CSrv_Opt&) = delete;

  // Log for the table's notices (defaults added, default password still in
  // use) and the password the default operator "admin" gets in a new
  // database (null or empty: kDefaultAdminPassword). Call before the
  // volume set opens the database.
  void Configure(CSrv_log* log, const char* admin_password);

  // ---- checks -----------------------------------------------------------
  // RC_NO_USER, RC_BAD_PASSWORD (all 16 bytes compared), RC_USER_FROZEN,
  // RC_NO_ROLE (the operator's role is gone), in that order; RC_OK with the
  // role name copied to role_out (kOptNameLen bytes, NUL-terminated).
  ResultCode Login(const char* user, const uint8_t digest[kOptDigestLen], char role_out[kOptNameLen]);
  // Rights mask of the role, 0 when there is no such role.
  uint32_t GetRights(const char* role);

  // ---- changes ----------------------------------------------------------
  // Names longer than 15 characters are cut to 15 when an entry is added,
  // and find nothing when one is looked up for deletion or a password
  // change. Descriptions keep at most 79 characters.
  // Updates an existing role or creates one (RC_ROLES_FULL past kMaxRoles).
  ResultCode AddAct(const char* name, const char* description, uint32_t rights);
  // RC_NO_ROLE; RC_ROLE_IN_USE while any operator has the role.
  ResultCode DelAct(const char* name);
  // RC_NO_ROLE when the role does not exist; an existing operator gets the
  // new role, description and enabled flag and keeps its digest; otherwise
  // a new operator (RC_USERS_FULL past kMaxOperators).
  ResultCode AddOpt(const char* name, const char* description, const char* role, int32_t enabled,
                    const uint8_t digest[kOptDigestLen]);
  // RC_NO_USER, else removed.
  ResultCode DelOpt(const char* name);
  // RC_NO_USER; RC_BAD_PASSWORD when old differs from the stored digest.
  ResultCode ModPass(const char* name, const uint8_t old_digest[kOptDigestLen],
                     const uint8_t new_digest[kOptDigestLen]);

  // ---- listings: buckets in order, each chain from its front ---------------
  // Empty the buffer, then append every role (128 bytes each) / operator
  // (160 bytes each, digests included). Byte count; 0 also when the buffer
  // could not hold them (it is then left empty).
  uint32_t GetActors(ReplyBuilder& buf);
  uint32_t GetOperators(ReplyBuilder& buf);
  uint32_t RoleCount();
  uint32_t OperatorCount();

  // ---- persistence (IOptStore) -----------------------------------------------
  // Role "administrators" (rights 15) and operator "admin" in it, enabled,
  // with the digest of the configured initial password.
  void AddDefaults() override;
  // Writes the block into pages (kOptBlockBytes).
  bool SaveTable(uint8_t* pages) override;
  // Replaces both tables by the block. False, tables untouched, for another
  // magic, a role count above kMaxRoles or an operator count above
  // kMaxOperators. A block that was never written (every byte 0) gives an
  // empty table to which the defaults are added (and logged), so that the
  // database can still be administered; the table is then marked changed.
  bool LoadTable(const uint8_t* pages) override;

  // Set by every successful change, cleared by a save that wrote the state
  // it had when the save took its snapshot.
  bool Changed();
  // The whole save of a changed table: snapshot, write(block), flag clear,
  // one save at a time, so an older snapshot is never written after a newer
  // one and a change made during the write keeps the flag set. True when
  // nothing needed writing or the write succeeded.
  bool SaveIfChanged(const std::function<bool(const uint8_t* block)>& write);
  // SaveIfChanged into main-volume pages 4..7 through the page cache.
  bool SaveTo(CVolSet& vol_set);

  // Whether the digest is that of kDefaultAdminPassword.
  static bool IsInitialDigest(const uint8_t digest[kOptDigestLen]);

  // Enabled operators whose digest is that of kDefaultAdminPassword; each
  // is named in a warning in the log. Returns how many.
  int WarnDefaultPasswords();

 private:
  template <class Rec, uint32_t N>
  struct Chains {
    std::array<std::vector<Rec>, N> buckets;  // front of a chain = index 0
    uint32_t count = 0;

    static uint32_t Bucket(const char* name);
    Rec* Find(const char* name);
    void PushFront(const Rec& rec);
    bool Remove(const char* name);
    void Clear();
  };

  void MarkChangedLocked() REQUIRES(m_lock);                     // needs m_lock
  void BuildBlockLocked(uint8_t* pages) const REQUIRES(m_lock);  // needs m_lock
  ResultCode AddActLocked(const char* name, const char* description, uint32_t rights) REQUIRES(m_lock);
  ResultCode AddOptLocked(const char* name, const char* description, const char* role, int32_t enabled,
                          const uint8_t digest[kOptDigestLen]) REQUIRES(m_lock);

  QEL::CMutex m_saveLock;  // taken before m_lock; serialises SaveIfChanged
  QEL::CMutex m_lock;
  Chains<ActRecord, kRoleBuckets> m_roles GUARDED_BY(m_lock);
  Chains<OptRecord, kOperatorBuckets> m_opts GUARDED_BY(m_lock);
  bool m_changed GUARDED_BY(m_lock) = false;
  uint64_t m_generation GUARDED_BY(m_lock) = 0;  // counts changes

  CSrv_log* m_log = nullptr;                      // set before use by other threads
  uint8_t m_adminDigest[kOptDigestLen] = {0};     // set before use by other threads
};

// ---- login ---------------------------------------------------------------------
// The operator check of a connection's login frame (56 bytes: user char[16]
// at 16, its byte 15 taken as NUL; digest at 32). The frame's size, check
// word and group are the caller's to check. user_out and role_out
// (kOptNameLen bytes) are NUL-terminated; role_out is set on RC_OK only.
// RC_BAD_FRAME when len cannot hold the two fields.
ResultCode CheckLogin(CSrv_Opt& opt, const uint8_t* frame, uint32_t len, char user_out[kOptNameLen],
                      char role_out[kOptNameLen]);

// ---- group 48 commands ------------------------------------------------------------
// Pure forms: the whole request frame (header included) in, status out; the
// listing commands fill `payload` (emptied first). Each checks its length
// rule first (RC_BAD_FRAME). Names are read within their fields and the
// frame only.
uint8_t OptCmdAddAct(CSrv_Opt& opt, const uint8_t* frame, uint32_t len);
uint8_t OptCmdDelAct(CSrv_Opt& opt, const uint8_t* frame, uint32_t len);
uint8_t OptCmdAddOpt(CSrv_Opt& opt, const uint8_t* frame, uint32_t len);
uint8_t OptCmdDelOpt(CSrv_Opt& opt, const uint8_t* frame, uint32_t len);
uint8_t OptCmdModPass(CSrv_Opt& opt, const uint8_t* frame, uint32_t len);
uint8_t OptCmdGetActors(CSrv_Opt& opt, const uint8_t* frame, uint32_t len, ReplyBuilder& payload);
uint8_t OptCmdGetOperators(CSrv_Opt& opt, const uint8_t* frame, uint32_t len, ReplyBuilder& payload);

// Command-table handlers: run the pure form on the server's table, save the
// table after a change command (its outcome does not change the reply) and
// build the reply.
void HandleOptAddAct(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void HandleOptDelAct(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void HandleOptAddOpt(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void HandleOptDelOpt(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void HandleOptModPass(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void HandleOptGetActors(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
void HandleOptGetOperators(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);
