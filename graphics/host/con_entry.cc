/*
 * Converts connection records field by field between two layouts, singly or as lists capped at
 * kDbConArgMax. Each result is zeroed first, so bytes no field covers are zero.
 */
#include "graphics/host/con_entry.h"

#include <algorithm>
#include <cstring>

namespace {

// At most 15 bytes of src (up to its NUL), NUL-padded to 16.
void CopyText(char (&dst)[16], const char (&src)[16]) {
  memset(dst, 0, sizeof(dst));
  // Stopping at 15 leaves the last byte zero, so even a source without a NUL ends up terminated.
  memcpy(dst, src, strnlen(src, sizeof(src) - 1));
}

}  // namespace

DbConEntry ToDbConEntry(const DbConArg& arg) {
  DbConEntry e;
  memset(&e, 0, sizeof(e));
  CopyText(e.address, arg.address);
  CopyText(e.account, arg.user);
  CopyText(e.password, arg.password);
  e.port = static_cast<uint16_t>(arg.port & 0xFFFF);
  return e;
}

DbConArg ToDbConArg(const DbConEntry& entry) {
  DbConArg a;
  memset(&a, 0, sizeof(a));
  CopyText(a.address, entry.address);
  CopyText(a.user, entry.account);
  CopyText(a.password, entry.password);
  a.port = entry.port;
  return a;
}

int DbConArgsToEntries(const CDbConArgs& args, DbConEntry* out, int max) {
  if (out == nullptr || max <= 0) return 0;
  // The unsigned count is capped before the cast; 0xFFFFFFFF would otherwise turn into -1 and win
  // the minimum.
  const int n = std::min({static_cast<int>(std::min<uint32_t>(args.count, kDbConArgMax)), max});
  for (int i = 0; i < n; ++i) out[i] = ToDbConEntry(args.entries[i]);
  return n;
}

CDbConArgs DbConArgsFromEntries(const DbConEntry* entries, int count) {
  CDbConArgs a;
  if (entries == nullptr || count <= 0) return a;
  const int n = std::min(count, kDbConArgMax);
  for (int i = 0; i < n; ++i) a.entries[i] = ToDbConArg(entries[i]);
  a.count = static_cast<uint32_t>(n);
  return a;
}
