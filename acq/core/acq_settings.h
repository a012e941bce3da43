// Settings of the acquisition program from system/qelacq.ini (CIniConfig)
// and the writer of that file from its fixed template (CIniTool).
#pragma once

#include <cstdint>
#include <string>

#include "common/ini/read_ini.h"

namespace acq {

class CIniConfig : public CReadIni {
 public:
  static constexpr int kDefaultCtrlPort = 18901;
  static constexpr int kDefaultHeartPort = 15092;

  std::string projectname;  // UTF-8 (the file holds GBK)
  int autorun = 0;
  int savelog = 1;
  int exitpassword = 1;
  int cashe = 0;
  int timezero = 8;
  int upthread = 1;
  int ctrlport = kDefaultCtrlPort;
  int heartport = kDefaultHeartPort;
  std::string heartip;
  // Address lists in the server's ctrl_allow syntax; empty = not set (the
  // defaults of the services apply) and not written back.
  std::string bindaddr;    // [local]: address of the control and heartbeat sockets; empty: every address
  std::string ctrlallow;   // [local]: senders whose control datagrams are handled
  std::string heartallow;  // [heart]: standbys the main accepts; empty: any
  // Seconds added to a time before it is shown: timezero hours minus the
  // machine's own offset; 0 until a timezero line is read.
  int64_t display_offset = 0;

  bool IsMainNode() const { return heartip.empty(); }

 protected:
  void OnKey(const char* section, const char* key, char* value) override;
};

class CIniTool : public CIniConfig {
 public:
  std::string path;
  // The whole file from the template; 0 when it cannot be written.
  int Write() const;
  // The template text itself (UTF-8).
  std::string Text() const;
};

}  // namespace acq
