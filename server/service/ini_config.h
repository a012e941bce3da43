// The server's settings (section "local" of qel4.ini) within the limits of
// its edition: SrvSettings is the value the server holds from start to stop,
// CIniConfig the reader that fills one from the file, read once at start.
#pragma once

#include <cstdint>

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
};

class CIniConfig : public CReadIni {
 public:
  explicit CIniConfig(const EditionTable& edition = kEdition);

  const SrvSettings& Settings() const { return m_settings; }

 protected:
  void OnKey(const char* section, const char* key, char* value) override;

 private:
  const EditionTable& m_edition;
  SrvSettings m_settings;
};

// Reads the settings file at `path` into `out` (the edition's defaults for
// every key it does not set); false when the file cannot be read.
bool ReadSrvSettings(const char* path, SrvSettings& out, const EditionTable& edition = kEdition);
