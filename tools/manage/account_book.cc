/*
 * Keeps a local copy of the server's accounts and roles and decides whether a change to them may
 * be sent. Refresh replaces both lists, the Find functions search them, and each Check function
 * tests one change and returns a message, or an empty string when it passes. The add and modify
 * checks also fill the record to send; the sending itself is left to the caller. A check knows
 * only what the last Refresh read, so Refresh must come first.
 */
#include "tools/manage/account_book.h"

#include <algorithm>
#include <cstring>

#include "tools/manage/tool_session.h"
#include "tools/manage/tool_texts.h"
#include "common/digest.h"
#include "common/result_codes.h"
#include "common/tag_record.h"
#include "tools/common/tool_front.h"

namespace qel4tool {

namespace {

std::string BookText(const char* field, size_t width) { return std::string(field, FieldLen(field, width)); }

// Zeroes the whole field before copying, so no stray bytes follow the text in the record. At most
// width - 1 bytes are copied, which keeps a closing zero: a text of 20 bytes in a field of 16
// keeps its first 15. The width must be at least 1, or the subtraction wraps.
void BookCopy(char* dst, size_t width, const std::string& text) {
  memset(dst, 0, width);
  memcpy(dst, text.data(), std::min(text.size(), width - 1));
}

// The edit fields' limits: names, roles and passwords 15 bytes,
// descriptions 79.
std::string BookLimits(const std::string& name, const std::string& desc, const std::string& pass = "",
                       const std::string& repeat = "") {
  std::string msg;
  // The chain stops at the first field that does not fit, in the order name, description,
  // password, repeat, so the message returned belongs to that field.
  if (!tools::FitsField(name, kOptNameLen - 1, &msg) || !tools::FitsField(desc, kOptDescLen - 1, &msg) ||
      !tools::FitsField(pass, kOptNameLen - 1, &msg) || !tools::FitsField(repeat, kOptNameLen - 1, &msg))
    return msg;
  return {};
}

OptRecord BookOptRecord(const AccountFields& f, const std::string& password) {
  OptRecord op{};
  BookCopy(op.name, sizeof(op.name), f.name);
  // Only the digest goes into the record; the plain password stays in the caller's fields.
  Md5String(password.c_str(), op.digest);
  BookCopy(op.role, sizeof(op.role), f.role);
  BookCopy(op.description, sizeof(op.description), f.description);
  op.enabled = f.enabled ? 1 : 0;
  return op;
}

ActRecord BookActRecord(const RoleFields& f) {
  ActRecord act{};
  BookCopy(act.name, sizeof(act.name), f.name);
  BookCopy(act.description, sizeof(act.description), f.description);
  act.rights = f.rights;
  return act;
}

}  // namespace

// Both lists are read into local vectors and moved into the members only after both calls have
// returned 0. A failure of either call therefore leaves the previous accounts and roles in place
// as a matching pair.
int AccountBook::Refresh(apiwrap::CQelApi& api) {
  std::vector<OptRecord> ops(kAccountsMax);
  std::vector<ActRecord> acts(kRolesMax);
  int n_ops = 0, n_acts = 0;
  if (const int rc = api.OptGetOperators(ops.data(), kAccountsMax, &n_ops); rc != 0) return rc;
  if (const int rc = api.OptGetActors(acts.data(), kRolesMax, &n_acts); rc != 0) return rc;
  // The counts come from the library, so they are held to the buffer's size before resize: -1
  // becomes 0, and 85 accounts become 80. Without the clamp a negative count would turn into a
  // huge size.
  ops.resize(static_cast<size_t>(std::clamp(n_ops, 0, kAccountsMax)));
  acts.resize(static_cast<size_t>(std::clamp(n_acts, 0, kRolesMax)));
  accounts_ = std::move(ops);
  roles_ = std::move(acts);
  return 0;
}

// Compares the names byte for byte, so case matters. The pointer leads into accounts_ and must not
// be kept across the next successful Refresh, which replaces the vector.
const OptRecord* AccountBook::FindAccount(const std::string& name) const {
  for (const OptRecord& op : accounts_)
    if (BookText(op.name, sizeof(op.name)) == name) return &op;
  return nullptr;
}

// As FindAccount: an exact match, with a pointer that holds until roles_ is replaced.
const ActRecord* AccountBook::FindRole(const std::string& name) const {
  for (const ActRecord& act : roles_)
    if (BookText(act.name, sizeof(act.name)) == name) return &act;
  return nullptr;
}

std::string AccountBook::AccountHead() { return Gbk("账号\t描述\t角色\t状态"); }

// The order of the tab-separated parts must match AccountHead, or the texts appear under the wrong
// headings.
std::string AccountBook::AccountLine(const OptRecord& op) {
  return BookText(op.name, sizeof(op.name)) + "\t" + BookText(op.description, sizeof(op.description)) + "\t" +
         BookText(op.role, sizeof(op.role)) + "\t" + Gbk(op.enabled != 0 ? "活动" : "禁用");
}

std::string AccountBook::RoleHead() { return Gbk("角色名\t描述\t权限"); }

std::string AccountBook::RoleLine(const ActRecord& act) {
  char rights[128];
  apiwrap::CQelApi::RightsText(act.rights, rights, sizeof(rights));
  return BookText(act.name, sizeof(act.name)) + "\t" + BookText(act.description, sizeof(act.description)) + "\t" +
         rights;
}

// The first test that fails decides the message, so two different passwords are reported before a
// name that is already listed. *out is written only when all tests pass.
std::string AccountBook::CheckAddAccount(apiwrap::CQelApi& api, const AccountFields& f, OptRecord* out) const {
  if (std::string m = BookLimits(f.name, f.description, f.password, f.repeat); !m.empty()) return m;
  if (f.name.empty()) return Gbk("请填写账号!");
  // Refused by name alone, so this holds even when the list read from the server does not contain
  // the account.
  if (f.name == "admin") return Gbk("admin 已存在!");
  if (f.password != f.repeat) return Gbk("两次密码填写不正确!");
  // An add under a listed name would silently change that account.
  if (FindAccount(f.name) != nullptr) return ResultText(api, RC_DUP_USER);
  // Two empty passwords are equal and so pass the comparison above; this test catches them.
  if (f.password.empty()) return Gbk("请填写密码!");
  *out = BookOptRecord(f, f.password);
  return {};
}

// The name is the key of the account to change, so a rename is not possible here. The record
// carries role, description and enabled state together, so f must hold all of them and not just
// the changed one. The password fields are not looked at.
std::string AccountBook::CheckModifyAccount(apiwrap::CQelApi& api, const AccountFields& f, OptRecord* out) const {
  if (f.name == "admin") return Gbk("不能修改默认的管理账号!\r\n可以登录后修改密码!");
  if (std::string m = BookLimits(f.name, f.description); !m.empty()) return m;
  if (f.name.empty()) return Gbk("请填写账号!");
  // Sent for an account deleted meanwhile, the record would make it anew.
  if (FindAccount(f.name) == nullptr) return ResultText(api, RC_NO_USER);
  // The server keeps the password of an existing account.
  *out = BookOptRecord(f, "");
  return {};
}

// Needs no length or empty test, since the name is only looked up and never copied into a record.
std::string AccountBook::CheckDeleteAccount(apiwrap::CQelApi& api, const std::string& name) const {
  if (name == "admin") return Gbk("不能删除默认的管理账号!\r\n可以登录后修改密码!");
  if (FindAccount(name) == nullptr) return ResultText(api, RC_NO_USER);
  return {};
}

// The same order as for an account, without the passwords. The rights mask is copied as given, and
// a mask of 0 is not refused.
std::string AccountBook::CheckAddRole(apiwrap::CQelApi& api, const RoleFields& f, ActRecord* out) const {
  if (std::string m = BookLimits(f.name, f.description); !m.empty()) return m;
  if (f.name.empty()) return Gbk("请填写名称!");
  if (f.name == "administrators") return Gbk("administrators已存在!");
  if (FindRole(f.name) != nullptr) return ResultText(api, RC_DUP_ROLE);
  *out = BookActRecord(f);
  return {};
}

// Looks the role up by its name, and fills the record with description and rights together, so the
// caller must supply both even when one is unchanged.
std::string AccountBook::CheckModifyRole(apiwrap::CQelApi& api, const RoleFields& f, ActRecord* out) const {
  if (f.name == "administrators") return Gbk("不能修改默认的管理组角色!");
  if (std::string m = BookLimits(f.name, f.description); !m.empty()) return m;
  if (f.name.empty()) return Gbk("请填写名称!");
  if (FindRole(f.name) == nullptr) return ResultText(api, RC_NO_ROLE);
  *out = BookActRecord(f);
  return {};
}

std::string AccountBook::CheckDeleteRole(apiwrap::CQelApi& api, const std::string& name) const {
  if (name == "administrators") return Gbk("不能删除默认的管理组角色!");
  if (FindRole(name) == nullptr) return ResultText(api, RC_NO_ROLE);
  return {};
}

bool AccountBook::ParseRights(const std::string& words, uint32_t* mask) {
  // Each word has a bit of its own, so rights combine by adding: "read,tag" is 1 + 4 = 5, and all
  // five words give 31.
  static const MaskWord kRightWords[] = {{"read", 1}, {"write", 2}, {"tag", 4}, {"admin", 8}, {"control", 16}};
  return WordsToMask(words, kRightWords, nullptr, mask);
}

}  // namespace qel4tool
