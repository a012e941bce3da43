/*
 * Checks the texts of the sync tool's two dialogs and formats its job rows and settings line. Each
 * check stops at the first failure and returns its message, so the order of the tests decides
 * which one the user sees. Field limits come before empty fields. Nothing is printed or stored
 * here; callers do that.
 */
#include "apps/mirrex/mirrex_front.h"

namespace mirrex {

using tools::Gbk;

std::string CheckSetUp(const tools::ConnFields& f, tools::TransferConfig* cfg) {
  std::string msg;
  // Filled in place of *cfg, so a refused dialog leaves the caller's settings untouched.
  tools::TransferConfig c = *cfg;
  if (!tools::CheckFieldLimits(f, 1024, 32767, false, &c, &msg)) return msg;
  if (f.srcUser.empty()) return Gbk("请填写源库帐号!");
  if (f.dstUser.empty()) return Gbk("请填写目标库帐号!");
  if (f.srcAddr.empty()) return Gbk("请填写源库IP地址!");
  if (f.dstAddr.empty()) return Gbk("请填写目标库IP地址!");
  if (f.srcPass.empty()) return Gbk("请填写源库密码!");
  if (f.dstPass.empty()) return Gbk("请填写目标库密码!");
  tools::PutTexts(f, &c);
  *cfg = c;
  return {};
}

std::string CheckJob(const std::string& start, const std::string& end, int64_t* start_secs, int64_t* end_secs) {
  if (start.empty() || end.empty()) return Gbk("请将日期填写完整!");
  if (!tools::ParseLocalDate(start, start_secs)) return Gbk("开始时间格式错误!");
  if (!tools::ParseLocalDate(end, end_secs)) return Gbk("结束时间格式错误!");
  // Equal times are refused as well, since such a job would cover nothing.
  if (*start_secs >= *end_secs) return Gbk("开始时间必须小于结束时间!");
  return {};
}

std::vector<std::string> JobRow(const tools::SyncJob& job) {
  return {tools::Format("%d", static_cast<int>(job.id)), tools::FormatLocal(job.start), tools::FormatLocal(job.end),
          tools::JobStateText(job.state), job.state == tools::kJobDone ? tools::FormatLocal(job.stateTime) : ""};
}

std::string ConfigLine(const tools::TransferConfig& c) {
  return tools::Format(Gbk("配置信息:[源  库:%s@%s:%d  ->  目标库:%s@%s:%d]").c_str(), c.srcUser, c.srcAddr, c.srcPort,
                       c.dstUser, c.dstAddr, c.dstPort);
}

}  // namespace mirrex
