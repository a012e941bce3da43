// The server's settings (section "local" of qel4.ini) within the limits of
// its edition: SrvSettings is the value the server holds from start to stop,
// CIniConfig the reader that fills one from the file, read once at start.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/edition.h"
#include "common/ini/read_ini.h"
#include "server/service/ctrl_relay.h"

struct SrvSettings {
  explicit SrvSettings(const EditionTable& edition = kEdition);

  uint16_t tcpport;
  int32_t cachesize;          // MB
  // Whether new history pages are synced before the links that point to
  // them ("directio = no" turns the ordering syncs off).
  bool directio = true;
  int32_t read_ahead_pages;
  int32_t read_ahead_buf;     // MB
  uint32_t sys_shutdown_time; // ms
  char workdir[256];          // ends with '/' when set
  // The workdir value as written (for messages); empty when not set.
  char workdirText[256] = {0};
  // Initial password of the operator "admin" of a new database (key
  // admin_password); only its digest is stored. Blanks, tabs, '=' and ';'
  // cannot be part of it (the reader drops them).
  char admin_password[64];
  // Address the database port listens on (dotted IPv4); empty: every local
  // address.
  char bindaddr[64];
  // Addresses the control relay may send to (key ctrl_allow: a comma list
  // of dotted IPv4 addresses and address/prefix networks); loopback only
  // unless set. An empty value allows none.
  CCtrlAllowList ctrl_allow;
  // False when the file named a tcpport that is not a port number (0, empty
  // or not numeric): the server refuses to start rather than listen on a
  // port the system picks. tcpportText is the value as written.
  bool tcpportValid = true;
  char tcpportText[64] = {0};
  // One line for each value the reader did not take as written: a number
  // out of its range or not a number, an unknown key or section, a key
  // given again, a value too long. Each names the key and the value.
  std::vector<std::string> warnings;
};

// Why the server would refuse to start with these settings, one line each
// naming the setting and its value: workdir not set or not an absolute
// path, tcpport not a port number, bindaddr not a dotted IPv4 address.
// Empty when the settings are sound (the folders themselves are checked
// when they are created).
std::vector<std::string> SettingsRefusals(const SrvSettings& s, const char* ini_path);

class CIniConfig : public CReadIni {
 public:
  explicit CIniConfig(const EditionTable& edition = kEdition);

  const SrvSettings& Settings() const { return m_settings; }

 protected:
  void OnKey(const char* section, const char* key, char* value) override;

 private:
  void Warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A number setting: the value clamped to lo..hi, with a warning when it
  // was not a number or out of range.
  int32_t RangeValue(const char* key, const char* value, long lo, long hi);

  const EditionTable& m_edition;
  SrvSettings m_settings;
  std::set<std::string> m_seenKeys;      // lower case, section "local"
  std::set<std::string> m_seenSections;  // lower case, other sections warned once
};

// Reads the settings file at `path` into `out` (the edition's defaults for
// every key it does not set); false when the file cannot be read.
bool ReadSrvSettings(const char* path, SrvSettings& out, const EditionTable& edition = kEdition);
