// The client library names commands by the protocol's one table.
#pragma once

#include "common/protocol_cmds.h"
