// The backup tool's front without a window: the checks of its dialogs and
// its configuration text (GBK); the window program reuses it later.
#pragma once

#include <cstdint>
#include <string>

#include "tools/backupengine/backup_engine.h"
#include "tools/common/tool_front.h"

namespace stowex {

// The configuration dialog's range checks: the first failing message, empty
// when all pass (*cfg then holds the fields).
std::string CheckConfig(const tools::ConnFields& f, tools::TransferConfig* cfg);
// The reset time: filled, a date, from 2010-01-01 to 2350-01-01 (UTC).
std::string CheckSetTime(const std::string& text, int64_t* secs);

// The configuration block: two columns, the source's with the interval.
std::string ConfigLines(const tools::TransferConfig& cfg);

}  // namespace stowex
