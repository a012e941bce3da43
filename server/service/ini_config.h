// CIniConfig: the server's settings (section "local" of qel4.ini) with the
// limits of its edition.
#pragma once

#include <cstdint>

#include "common/edition.h"
#include "common/ini/read_ini.h"
#include "server/service/ctrl_relay.h"

class CIniConfig : public CReadIni {
 public:
  explicit CIniConfig(const EditionTable& edition = kEdition);

  uint16_t tcpport;
  int32_t cachesize;          // MB
  bool directio;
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
  // port the system picks.
  bool TcpPortValid() const { return m_tcpportValid; }
  const char* TcpPortText() const { return m_tcpportText; }

 protected:
  void OnKey(const char* section, const char* key, char* value) override;

 private:
  const EditionTable& m_edition;
  bool m_tcpportValid = true;
  char m_tcpportText[64] = {0};
};
