#include "server/service/ini_config.h"

#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/service/srv_opt.h"

namespace {
int32_t Clamp(long v, int32_t lo, int32_t hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return static_cast<int32_t>(v);
}
}  // namespace

SrvSettings::SrvSettings(const EditionTable& edition)
    : tcpport(edition.tcpport),
      cachesize(edition.cachesize_def),
      read_ahead_pages(edition.read_ahead_pages_def),
      read_ahead_buf(edition.read_ahead_buf_def),
      sys_shutdown_time(edition.shutdown_def) {
  workdir[0] = '\0';
  memcpy(admin_password, kDefaultAdminPassword, sizeof(kDefaultAdminPassword));
  bindaddr[0] = '\0';
}

CIniConfig::CIniConfig(const EditionTable& edition) : m_edition(edition), m_settings(edition) {}

bool ReadSrvSettings(const char* path, SrvSettings& out, const EditionTable& edition) {
  CIniConfig reader(edition);
  const bool read = reader.ReadFile(path);
  out = reader.Settings();
  return read;
}

void CIniConfig::OnKey(const char* section, const char* key, char* value) {
  if (strcasecmp(section, "local") != 0) return;
  const EditionTable& e = m_edition;
  SrvSettings& s = m_settings;
  if (strcasecmp(key, "tcpport") == 0) {
    char* end = nullptr;
    long v = strtol(value, &end, 10);
    s.tcpport = static_cast<uint16_t>(v);
    s.tcpportValid = end != value && *end == '\0' && v >= 1 && v <= 65535;
    snprintf(s.tcpportText, sizeof(s.tcpportText), "%s", value);
  } else if (strcasecmp(key, "cachesize") == 0) {
    s.cachesize = Clamp(strtol(value, nullptr, 10), e.cachesize_min, e.cachesize_max);
  } else if (strcasecmp(key, "directio") == 0) {
    s.directio = strcasecmp(value, "yes") == 0;
  } else if (strcasecmp(key, "read_ahead_pages") == 0) {
    s.read_ahead_pages = Clamp(strtol(value, nullptr, 10), e.read_ahead_pages_min, e.read_ahead_pages_max);
  } else if (strcasecmp(key, "read_ahead_buf") == 0) {
    s.read_ahead_buf = Clamp(strtol(value, nullptr, 10), e.read_ahead_buf_min, e.read_ahead_buf_max);
  } else if (strcasecmp(key, "sys_shutdown_time") == 0) {
    // Read as unsigned: "-1" wraps to the largest value and clamps high.
    unsigned long v = strtoul(value, nullptr, 10);
    if (v < e.shutdown_min) v = e.shutdown_min;
    if (v > e.shutdown_max) v = e.shutdown_max;
    s.sys_shutdown_time = static_cast<uint32_t>(v);
  } else if (strcasecmp(key, "bindaddr") == 0) {
    snprintf(s.bindaddr, sizeof(s.bindaddr), "%s", value);
  } else if (strcasecmp(key, "ctrl_allow") == 0) {
    s.ctrl_allow.Parse(value);
  } else if (strcasecmp(key, "admin_password") == 0) {
    // A value that does not fit is not cut short: the default stays, and the
    // server's default-password warning tells that it is still in use.
    size_t n = strlen(value);
    if (n > 0 && n < sizeof(s.admin_password)) memcpy(s.admin_password, value, n + 1);
  } else if (strcasecmp(key, "workdir") == 0) {
    size_t n = strlen(value);
    if (n == 0 || n >= 255) {
      s.workdir[0] = '\0';
      return;
    }
    memcpy(s.workdir, value, n + 1);
    if (s.workdir[n - 1] == '\\') {
      s.workdir[n - 1] = '/';
    } else if (s.workdir[n - 1] != '/') {
      s.workdir[n] = '/';
      s.workdir[n + 1] = '\0';
    }
  }
}
