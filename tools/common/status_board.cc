/*
 * Formats the status line a transfer tool shows and holds it in GBK for readers on other threads.
 * Batch and Soe store their text through SetCopy, which also keeps it as the last copy line. Link
 * and ConnectFailed use Set, so a lost connection replaces the status but leaves the last copy
 * line readable. Text is formatted before mu_ is taken, and readers get copies.
 */
#include "tools/common/status_board.h"

#include <algorithm>

#include "tools/common/tool_text.h"

namespace tools {

CStatusBoard::CStatusBoard(ToolKind kind, const char* stopped_utf8)
    : verb_utf8_(kind == ToolKind::kMirrex ? "同步到" : "备份到") {
  status_ = Gbk(stopped_utf8);
}

void CStatusBoard::Set(const std::string& gbk) {
  QEL::CSafeLock g(&mu_);
  // At most 2047 bytes are kept; a longer text is cut there.
  status_.assign(gbk, 0, std::min<size_t>(gbk.size(), 2047));
}

void CStatusBoard::SetCopy(const std::string& gbk) {
  QEL::CSafeLock g(&mu_);
  status_.assign(gbk, 0, std::min<size_t>(gbk.size(), 2047));
  // Taken from the cut text under the same lock, so both strings change together.
  last_copy_ = status_;
}

std::string CStatusBoard::Text() {
  QEL::CSafeLock g(&mu_);
  return status_;
}

std::string CStatusBoard::LastCopy() {
  QEL::CSafeLock g(&mu_);
  return last_copy_;
}

void CStatusBoard::Batch(const char* name, QelTime t, int tag_no, int pass_no, int speed) {
  const QelTimeParts p(t);
  if (batch_fmt_.empty())
    batch_fmt_ =
        Gbk((std::string("%s \r\n") + verb_utf8_ + " %4d-%2d-%2d %02d:%02d:%02d.%03d,tags =%6d/%d,速度 =%8d记录/秒")
                .c_str());
  SetCopy(Format(batch_fmt_.c_str(), name, p.year, p.month, p.day, p.hour, p.minute, p.second, p.millis, tag_no,
                 pass_no, speed));
}

void CStatusBoard::Soe(QelTime t, bool tags, int tag_no, int pass_no, int speed) {
  const QelTimeParts p(t);
  if (tags) {
    // This wording is the same for both tools, so one static format, converted on first use,
    // serves every board; batch_fmt_ holds a verb that differs by tool.
    static const std::string fmt =
        Gbk("SOE 备份到 %4d-%2d-%2d %02d:%02d:%02d.%03d,tags =%6d/%d,速度 "
            "=%8d记录/秒");
    SetCopy(Format(fmt.c_str(), p.year, p.month, p.day, p.hour, p.minute, p.second, p.millis, tag_no, pass_no, speed));
  } else {
    static const std::string fmt = Gbk("SOE 备份到 %4d-%2d-%2d %02d:%02d:%02d.%03d,速度 =%8d记录/秒");
    SetCopy(Format(fmt.c_str(), p.year, p.month, p.day, p.hour, p.minute, p.second, p.millis, speed));
  }
}

void CStatusBoard::Link(bool source, const TransferConfig& cfg) {
  const char* fmt = source ? "源库[%s:%d] 断开连接!" : "目标库[%s:%d] 断开连接!";
  Set(Format(Gbk(fmt).c_str(), source ? cfg.srcAddr : cfg.dstAddr, source ? cfg.srcPort : cfg.dstPort));
}

void CStatusBoard::ConnectFailed(bool source, const TransferConfig& cfg, int rc) {
  const char* addr = source ? cfg.srcAddr : cfg.dstAddr;
  const uint16_t port = source ? cfg.srcPort : cfg.dstPort;
  // The branch below goes by how this text begins, so its "login refused" wording must stay in
  // step with ConnectFailureText.
  const std::string cause = ConnectFailureText(addr, port, rc);
  // A refused login is no lost link: the server is up and says no; a side
  // without settings has no link to lose.
  if (cause.rfind("login refused", 0) == 0 || !SideConfigured(addr, port)) {
    Set(Format(Gbk(source ? "源库[%s:%d] %s" : "目标库[%s:%d] %s").c_str(), addr, port, cause.c_str()));
    return;
  }
  const char* fmt =
      source ? "源库[%s:%d] 断开连接,正在试图连接... (%s)" : "目标库[%s:%d] 断开连接,正在试图连接... (%s)";
  Set(Format(Gbk(fmt).c_str(), addr, port, cause.c_str()));
}

}  // namespace tools
