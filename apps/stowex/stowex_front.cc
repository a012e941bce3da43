/*
 * Checks what the backup tool's dialogs hand in and renders the resulting configuration as GBK
 * text. The checks share one convention: an empty string means accepted, otherwise the text is the
 * message to show.
 */
#include "apps/stowex/stowex_front.h"

namespace stowex {

using tools::Gbk;

std::string CheckConfig(const tools::ConnFields& f, tools::TransferConfig* cfg) {
  std::string msg;
  // The checks fill a copy, so a refused entry leaves *cfg as it was.
  tools::TransferConfig c = *cfg;
  if (!tools::CheckFieldLimits(f, 10000, 30000, true, &c, &msg)) return msg;
  tools::PutTexts(f, &c);
  *cfg = c;
  return {};
}

std::string CheckSetTime(const std::string& text, int64_t* secs) {
  if (text.empty()) return Gbk("请填写日期时间!");
  if (!tools::ParseLocalDate(text, secs)) return Gbk("日期时间格式错误!");
  const int64_t tenths = *secs * 10;
  // The upper bound is 11991628800 s, 2350-01-01 00:00 UTC, and is itself accepted; on refusal
  // *secs already holds the parsed time.
  if (tenths < tools::kQelTime2010 || tenths > 119916288000LL) return Gbk("时间必须设置在2010-1-1到2350-1-1之间");
  return {};
}

std::string ConfigLines(const tools::TransferConfig& c) {
  std::string s = Gbk("配置信息:") + "\n";
  s += tools::Format("  %-24s %s\n", Gbk("源库").c_str(), Gbk("目标库").c_str());
  s += tools::Format(Gbk("  IP地址: %-16s IP地址: %s\n").c_str(), c.srcAddr, c.dstAddr);
  s += tools::Format(Gbk("  端  口: %-16d 端  口: %d\n").c_str(), c.srcPort, c.dstPort);
  s += tools::Format(Gbk("  帐  号: %-16s 帐  号: %s\n").c_str(), c.srcUser, c.dstUser);
  s += tools::Format(Gbk("  间  隔: %d分 注：当备份到最新数据后的间隔时间").c_str(), c.interval);
  return s;
}

}  // namespace stowex
