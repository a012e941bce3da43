// Comparison of tag definitions for the tag-list copy (the copy itself is
// CTransferCore::SyncTags).
#pragma once

#include "common/tag_record.h"

namespace tools {

// True when both exist and every attribute the target must share is equal;
// a NaN float on either side makes them unequal.
bool TagDefEqual(const t_qeltag* a, const t_qeltag* b);

}  // namespace tools
