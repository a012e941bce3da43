// The conversions between the connection list library's 56-byte DbConEntry
// (common/db_con_entry.h) and the project's 64-byte DbConArg: address,
// user (the entry's account) and password at the same offsets, the port as
// 16 bits at byte 48, then zeros. Lists that cross to that library are
// converted entry by entry.
#pragma once

#include "apiwrap/con_args.h"
#include "common/db_con_entry.h"

// Texts are cut to 15 bytes and NUL-padded; the port keeps its low 16 bits.
DbConEntry ToDbConEntry(const DbConArg& arg);
DbConArg ToDbConArg(const DbConEntry& entry);
// The first min(count, 8) entries into out[0..]; their number.
int DbConArgsToEntries(const CDbConArgs& args, DbConEntry* out, int max);
// At most the first 8 of `count` entries (none for count <= 0 or null).
CDbConArgs DbConArgsFromEntries(const DbConEntry* entries, int count);
