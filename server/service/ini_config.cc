/*
 * Turns the keys of the ini file's local section into a SrvSettings that starts out with the
 * edition's defaults, so a key the file leaves out keeps its default. ReadSrvSettings runs a
 * reader over the file, OnKey converts and stores one setting per call, and the result is copied
 * out at the end. Values that were not taken as written leave a line in the warnings list and
 * reading goes on. Whether the server may start with the outcome is judged separately by
 * SettingsRefusals, which looks only at workdir, tcpport and bindaddr.
 */
#include "server/service/ini_config.h"

#include <arpa/inet.h>
#include <strings.h>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/service/srv_opt.h"

namespace {

std::string Lower(const char* text) {
  std::string s(text);
  // tolower is undefined for negative values, so bytes from 0x80 up go through unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whole text a decimal number (an optional sign, then digits only).
bool WholeNumber(const char* text, const char* end) { return end != text && *end == '\0'; }

}  // namespace

SrvSettings::SrvSettings(const EditionTable& edition)
    : tcpport(edition.tcpport),
      cachesize(edition.cachesize_def),
      read_ahead_pages(edition.read_ahead_pages_def),
      read_ahead_buf(edition.read_ahead_buf_def),
      sys_shutdown_time(edition.shutdown_def) {
  // These arrays have no initialiser in the struct, so they must be set here; an empty workdir or
  // bindaddr means not set.
  workdir[0] = '\0';
  memcpy(admin_password, kDefaultAdminPassword, sizeof(kDefaultAdminPassword));
  bindaddr[0] = '\0';
}

// Only a reference to the edition is kept, so the table must outlive the reader.
CIniConfig::CIniConfig(const EditionTable& edition) : m_edition(edition), m_settings(edition) {}

bool ReadSrvSettings(const char* path, SrvSettings& out, const EditionTable& edition) {
  CIniConfig reader(edition);
  const bool read = reader.ReadFile(path);
  // Copied even when reading failed, so the caller gets the defaults rather than an untouched
  // struct.
  out = reader.Settings();
  return read;
}

std::vector<std::string> SettingsRefusals(const SrvSettings& s, const char* ini_path) {
  std::vector<std::string> out;
  char line[600];
  const char* file = ini_path != nullptr ? ini_path : "";
  // An empty workdir has two causes: workdirText still holds the text when the value was too long,
  // and is empty when none was given.
  if (s.workdir[0] == '\0') {
    if (s.workdirText[0] != '\0')
      snprintf(line, sizeof(line), "workdir <%s> in %s is not usable (at most 254 characters)", s.workdirText, file);
    else
      snprintf(line, sizeof(line), "workdir is not set in section [local] of %s", file);
    out.emplace_back(line);
  } else if (s.workdir[0] != '/') {
    // The daemon runs from "/": a relative folder would land at the root.
    snprintf(line, sizeof(line), "workdir <%s> in %s is not an absolute path (it must start with '/')",
             s.workdirText, file);
    out.emplace_back(line);
  }
  // A port of 0 would let the system pick one no client knows.
  if (!s.tcpportValid) {
    snprintf(line, sizeof(line), "tcpport <%s> in %s is not a port number, expected 1..65535", s.tcpportText, file);
    out.emplace_back(line);
  }
  if (s.bindaddr[0] != '\0') {
    in_addr a{};
    if (inet_pton(AF_INET, s.bindaddr, &a) != 1) {
      snprintf(line, sizeof(line), "bindaddr <%s> in %s is not a dotted IPv4 address", s.bindaddr, file);
      out.emplace_back(line);
    }
  }
  return out;
}

void CIniConfig::Warn(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  // Output is cut at 511 characters, so a long value shortens the warning instead of overrunning
  // the buffer.
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  m_settings.warnings.emplace_back(line);
}

int32_t CIniConfig::RangeValue(const char* key, const char* value, long lo, long hi) {
  char* end = nullptr;
  long v = strtol(value, &end, 10);
  // Clamping comes before the number check, so bad text still yields a value in range: with limits
  // 16..1024, "abc" parses as 0 and gives 16, while "64x" gives 64 with a warning.
  long used = v < lo ? lo : (v > hi ? hi : v);
  if (!WholeNumber(value, end))
    Warn("%s = %s is not a number; %ld is used", key, value, used);
  else if (used != v)
    Warn("%s = %s is out of range %ld..%ld; %ld is used", key, value, lo, hi, used);
  return static_cast<int32_t>(used);
}

void CIniConfig::OnKey(const char* section, const char* key, char* value) {
  if (strcasecmp(section, "local") != 0) {
    // insert reports true only for a new name, so a foreign section warns once however many keys
    // it holds.
    if (m_seenSections.insert(Lower(section)).second)
      Warn("section [%s] is not a section of the server; its settings are ignored", section);
    return;
  }
  const EditionTable& e = m_edition;
  SrvSettings& s = m_settings;
  // Known before the repeat check so that its warning can leave the password's value out.
  const bool secret = strcasecmp(key, "admin_password") == 0;
  if (!m_seenKeys.insert(Lower(key)).second) {
    if (secret)
      Warn("%s is given more than once; the last one counts", key);
    else
      Warn("%s is given more than once; the last one counts (%s = %s)", key, key, value);
  }

  if (strcasecmp(key, "tcpport") == 0) {
    char* end = nullptr;
    long v = strtol(value, &end, 10);
    // The cast can wrap, 70000 becoming 4464, so tcpport means something only while tcpportValid
    // is true.
    s.tcpport = static_cast<uint16_t>(v);
    s.tcpportValid = WholeNumber(value, end) && v >= 1 && v <= 65535;
    snprintf(s.tcpportText, sizeof(s.tcpportText), "%s", value);
  } else if (strcasecmp(key, "cachesize") == 0) {
    s.cachesize = RangeValue(key, value, e.cachesize_min, e.cachesize_max);
  } else if (strcasecmp(key, "directio") == 0) {
    s.directio = strcasecmp(value, "yes") == 0;
    if (!s.directio && strcasecmp(value, "no") != 0) Warn("directio = %s is neither yes nor no; no is used", value);
  } else if (strcasecmp(key, "read_ahead_pages") == 0) {
    s.read_ahead_pages = RangeValue(key, value, e.read_ahead_pages_min, e.read_ahead_pages_max);
  } else if (strcasecmp(key, "read_ahead_buf") == 0) {
    s.read_ahead_buf = RangeValue(key, value, e.read_ahead_buf_min, e.read_ahead_buf_max);
  } else if (strcasecmp(key, "sys_shutdown_time") == 0) {
    // Read as unsigned: "-1" wraps to the largest value and clamps high.
    char* end = nullptr;
    unsigned long v = strtoul(value, &end, 10);
    unsigned long used = v;
    if (used < e.shutdown_min) used = e.shutdown_min;
    if (used > e.shutdown_max) used = e.shutdown_max;
    s.sys_shutdown_time = static_cast<uint32_t>(used);
    // The minus sign is tested too, because a negative text can wrap to a value inside the limits.
    if (!WholeNumber(value, end))
      Warn("%s = %s is not a number; %lu is used", key, value, used);
    else if (used != v || value[0] == '-')
      Warn("%s = %s is out of range %lu..%lu; %lu is used", key, value, static_cast<unsigned long>(e.shutdown_min),
           static_cast<unsigned long>(e.shutdown_max), used);
  } else if (strcasecmp(key, "bindaddr") == 0) {
    snprintf(s.bindaddr, sizeof(s.bindaddr), "%s", value);
  } else if (strcasecmp(key, "ctrl_allow") == 0) {
    const int dropped = s.ctrl_allow.Parse(value);
    if (dropped > 0)
      Warn("ctrl_allow = %s: %d entries ignored (not an IPv4 address or network, or more than %d)", value, dropped,
           CCtrlAllowList::kMaxEntries);
  } else if (secret) {
    // A value that does not fit is not cut short: the default stays, and the
    // server's default-password warning tells that it is still in use.
    size_t n = strlen(value);
    // At most 63 characters fit, as n + 1 copies the terminator too.
    if (n > 0 && n < sizeof(s.admin_password))
      memcpy(s.admin_password, value, n + 1);
    else if (n > 0)
      Warn("admin_password is longer than %d characters; ignored, the initial password stays",
           static_cast<int>(sizeof(s.admin_password)) - 1);
  } else if (strcasecmp(key, "workdir") == 0) {
    size_t n = strlen(value);
    snprintf(s.workdirText, sizeof(s.workdirText), "%s", value);
    // The limit of 254 leaves room for an added slash: it then lands at index 254 and the
    // terminator at 255, the array's last byte.
    if (n == 0 || n >= 255) {
      s.workdir[0] = '\0';
      if (n >= 255) Warn("workdir is %zu characters long, more than 254; ignored", n);
      return;
    }
    memcpy(s.workdir, value, n + 1);
    if (s.workdir[n - 1] == '\\') {
      s.workdir[n - 1] = '/';
    } else if (s.workdir[n - 1] != '/') {
      s.workdir[n] = '/';
      s.workdir[n + 1] = '\0';
    }
  } else {
    Warn("unknown setting %s = %s in section [local]; ignored", key, value);
  }
}
