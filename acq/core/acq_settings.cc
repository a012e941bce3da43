/*
 * Turns the section, key and value triples of the ini reader into typed settings, and writes such
 * settings back through one fixed text template. Reading has no error path: unknown sections and
 * keys are passed over, and a number that is out of range is replaced by a fixed value. Project
 * names are UTF-8 in memory and GBK on disk, so OnKey converts on the way in and Write converts
 * the finished text on the way out.
 */
#include "acq/core/acq_settings.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/base_util.h"
#include "common/gbk.h"
#include "common/file_io.h"

namespace acq {
namespace {

// Any other word, "1" and "true" included, counts as no; case does not matter.
bool Yes(const char* v) { return strcasecmp(v, "yes") == 0; }

// Optional sign and leading digits; 0 when there are none. Saturates rather
// than overflowing on absurd digit runs.
int64_t ReadNumber(const char* v) {
  bool neg = false;
  if (*v == '+' || *v == '-') neg = *v++ == '-';
  int64_t n = 0;
  for (; *v >= '0' && *v <= '9'; ++v) {
    // The limit is tested before the multiplication, so n stays below ten times 2^40 and fits;
    // later digits are consumed but ignored.
    if (n < (int64_t{1} << 40)) n = n * 10 + (*v - '0');
  }
  return neg ? -n : n;
}

int Port(const char* v, int fallback) {
  // Only the low 16 bits count: 18901 stays as it is, while 65536 becomes 0 and selects the
  // fallback, as a text without digits does.
  const int p = static_cast<int>(static_cast<uint64_t>(ReadNumber(v)) & 0xFFFF);
  return p == 0 ? fallback : p;
}

// UTC minus local time, in seconds, as the system reports it now.
int64_t ZoneBiasSeconds() {
  QelCalendar c;
  SecondsToCalendar(static_cast<int64_t>(time(nullptr)), QelZone::kLocal, &c);
  return -c.gmtoff;
}

}  // namespace

void CIniConfig::OnKey(const char* section, const char* key, char* value) {
  if (strcasecmp(section, "local") == 0) {
    if (strcasecmp(key, "projectname") == 0) projectname = plat::GbkToUtf8(value);
    else if (strcasecmp(key, "autorun") == 0) autorun = Yes(value);
    else if (strcasecmp(key, "savelog") == 0) savelog = Yes(value);
    else if (strcasecmp(key, "exitpassword") == 0) exitpassword = Yes(value);
    else if (strcasecmp(key, "cashe") == 0) cashe = Yes(value);
    else if (strcasecmp(key, "timezero") == 0) {
      const int64_t z = ReadNumber(value);
      // A value outside the range gives 0, not the member's initial 8.
      timezero = z < -12 || z > 12 ? 0 : static_cast<int>(z);
      // For timezero 8 on a machine at UTC+8 this is 28800 - 28800 = 0; on a machine running in
      // UTC it is 28800. The bias is taken once, when the line is read.
      display_offset = timezero * 3600 + ZoneBiasSeconds();
    } else if (strcasecmp(key, "upthread") == 0) {
      const int64_t u = ReadNumber(value);
      upthread = u < 1 || u > 10 ? 1 : static_cast<int>(u);
    } else if (strcasecmp(key, "ctrlport") == 0) {
      ctrlport = Port(value, kDefaultCtrlPort);
    } else if (strcasecmp(key, "bindaddr") == 0) {
      bindaddr = value;
    } else if (strcasecmp(key, "ctrlallow") == 0) {
      ctrlallow = value;
    }
  } else if (strcasecmp(section, "heart") == 0) {
    // The word NULL for heartip is stored as an empty string, which IsMainNode takes as the main
    // role; Text turns it back into NULL.
    if (strcasecmp(key, "heartport") == 0) heartport = Port(value, kDefaultHeartPort);
    else if (strcasecmp(key, "heartip") == 0) heartip = strcasecmp(value, "NULL") == 0 ? "" : value;
    else if (strcasecmp(key, "heartallow") == 0) heartallow = value;
  }
}

std::string CIniTool::Text() const {
  auto yn = [](int v) { return v ? "yes" : "no"; };
  // Trimmed in a copy, as this method is const. An address of blanks only ends up empty and is
  // written as NULL.
  std::string ip = heartip;
  while (!ip.empty() && (ip.back() == ' ' || ip.back() == '\t')) ip.pop_back();
  while (!ip.empty() && (ip.front() == ' ' || ip.front() == '\t')) ip.erase(0, 1);
  // Keys older readers do not know follow the template lines of their
  // section, and only when set, so an untouched file keeps its old form.
  std::string local_extra, heart_extra;
  if (!bindaddr.empty()) local_extra += "bindaddr = " + bindaddr + "\t;控制和心跳服务的本机地址(空表示所有地址)\n";
  if (!ctrlallow.empty())
    local_extra += "ctrlallow = " + ctrlallow + "\t;允许发送控制请求的地址或网段(逗号分隔)\n";
  if (!heartallow.empty())
    heart_extra += "heartallow = " + heartallow + "\t;允许登录的备用qelacq地址或网段(逗号分隔)\n";
  char buf[4096];
  snprintf(buf, sizeof(buf),
           ";qelacq配置文件\n"
           ";由qelacq-cfg或设置对话框写出\n"
           "\n"
           "[local]\n"
           "projectname = %s\t;工程名\n"
           "autorun = %s\t\t;启动时自动启动驱动\n"
           "savelog = %s\t\t;保存日志\n"
           "exitpassword = %s\t;退出时密码验证\n"
           "cashe = %s\t\t;使用缓存\n"
           "timezero = %d\t\t;显示时区，范围-12到12,默认为8表示北京时间，即东8区\n"
           "upthread = %d\t\t;范围1到10\n"
           "ctrlport = %d\t;控制服务端口(UDP端口,默认18901)\n"
           "%s"
           "\n"
           "[heart]\t\t\t;双前置心跳配置\n"
           "heartport = %d\t;心跳端口(TCP端口，默认15092)\n"
           "heartip = %s\t\t;NULL表示本机是主qelacq，填写IP表示本机是备用qelacq\n"
           "%s",
           projectname.c_str(), yn(autorun), yn(savelog), yn(exitpassword), yn(cashe), timezero, upthread,
           ctrlport, local_extra.c_str(), heartport, ip.empty() ? "NULL" : ip.c_str(), heart_extra.c_str());
  return buf;
}

int CIniTool::Write() const {
  const std::string text = plat::Utf8ToGbk(Text());
  if (!plat::WriteFileBytes(path, std::string_view(text))) {
    fprintf(stderr, "<%s>不能写!\n", path.c_str());
    return 0;
  }
  return 1;
}

}  // namespace acq
