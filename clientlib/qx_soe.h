// The one SOE fetch of the client library, shared by the record sets and
// the backup walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "clientlib/qel_client.h"
#include "common/qel_types.h"
#include "common/soe_record.h"

namespace qx {

// Asks for the first record after (from, key) up to `to` that passes the
// filter (`filter` null or empty for none; at most 511 characters are
// sent). RC_OK with the record in out; otherwise the server's status
// (RC_NO_DATA after the last record) or the transport's code. A reply
// record outside the range asked, or the cursor's own record again, is
// RC_BAD_FRAME: a walk built on it could never end.
int SoeFetch(CQelClient* c, QelTime from, QelTime to, uint32_t key, const char* filter, SoeRecord* out);

}  // namespace qx
