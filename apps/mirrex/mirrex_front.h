// The sync tool's front without a window: the checks of its dialogs, its
// texts and the job rows; the window program reuses it later. Messages and
// texts are GBK.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/tool_front.h"
#include "tools/syncengine/sync_engine.h"

namespace mirrex {

// The connection dialog: the first failing check's message, empty when all
// pass (*cfg then holds the fields, its other words unchanged).
std::string CheckSetUp(const tools::ConnFields& f, tools::TransferConfig* cfg);
// The job dialog: both times parsed, start before end; the first failing
// message or empty.
std::string CheckJob(const std::string& start, const std::string& end, int64_t* start_secs, int64_t* end_secs);

// One row of the job list: id, start, end, state, completion time.
std::vector<std::string> JobRow(const tools::SyncJob& job);
// "配置信息:[...]".
std::string ConfigLine(const tools::TransferConfig& cfg);

}  // namespace mirrex
