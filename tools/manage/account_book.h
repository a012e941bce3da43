// AccountBook: the server's accounts and roles as the managers list them,
// the attribute dialogs' checks, and the records sent for add, modify and
// delete. Passwords leave only as MD5 digests. The default account "admin"
// and role "administrators" are neither changed nor deleted here, and a
// name already listed is not added a second time (the server would take
// an add of an existing name as a change).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apiwrap/qel_api.h"
#include "common/opt_records.h"

namespace qel4tool {

inline constexpr int kAccountsMax = 80;
inline constexpr int kRolesMax = 20;

struct AccountFields {
  std::string name, description, role;  // GBK
  std::string password, repeat;         // GBK; add only
  bool enabled = true;
};

struct RoleFields {
  std::string name, description;  // GBK
  uint32_t rights = 1;            // read, as the dialog starts
};

class AccountBook {
 public:
  // Accounts (room for 80), then roles (room for 20); the first failing
  // library result.
  int Refresh(apiwrap::CQelApi& api);
  const std::vector<OptRecord>& Accounts() const { return accounts_; }
  const std::vector<ActRecord>& Roles() const { return roles_; }
  const OptRecord* FindAccount(const std::string& name) const;
  const ActRecord* FindRole(const std::string& name) const;

  // Lines of the two lists (GBK): "账号 描述 角色 状态" and "角色名 描述 权限".
  static std::string AccountHead();
  static std::string AccountLine(const OptRecord& op);
  static std::string RoleHead();
  static std::string RoleLine(const ActRecord& act);

  // The checks of each change in their order; empty with *out filled when
  // the record may be sent, else the message (GBK). The book must have
  // been refreshed just before: modify and delete refuse a name that is
  // no longer listed.
  std::string CheckAddAccount(apiwrap::CQelApi& api, const AccountFields& f, OptRecord* out) const;
  std::string CheckModifyAccount(apiwrap::CQelApi& api, const AccountFields& f, OptRecord* out) const;
  std::string CheckDeleteAccount(apiwrap::CQelApi& api, const std::string& name) const;
  std::string CheckAddRole(apiwrap::CQelApi& api, const RoleFields& f, ActRecord* out) const;
  std::string CheckModifyRole(apiwrap::CQelApi& api, const RoleFields& f, ActRecord* out) const;
  std::string CheckDeleteRole(apiwrap::CQelApi& api, const std::string& name) const;

  // "read,write,tag,admin,control" words to a rights mask; false for an
  // unknown word.
  static bool ParseRights(const std::string& words, uint32_t* mask);

 private:
  std::vector<OptRecord> accounts_;
  std::vector<ActRecord> roles_;
};

}  // namespace qel4tool
