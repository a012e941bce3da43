// TestServer: a whole CSrv_Main started in-process in a temporary folder,
// listening on 127.0.0.1 at a port the system picks. Pair it with RawClient
// (testsupport/raw_client.h) to drive the protocol.
#pragma once

#include <dirent.h>
#include <netinet/in.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/base_util.h"
#include "server/service/srv_main.h"
#include "testsupport/login.h"
#include "testsupport/temp_dir.h"

namespace qel_test {

// A UTC calendar hour as QelTime, for the server clock the tests set.
inline QelTime Utc(int y, int mo, int d, int h = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  return static_cast<QelTime>(timegm(&tm)) * 10;
}

// Every log file of the server whose folder is `dir` ("<dir>work/logs/"),
// one after another.
inline std::string ReadServerLogs(const std::string& dir) {
  const std::string logs = dir + "work/logs/";
  std::string all;
  DIR* d = opendir(logs.c_str());
  if (d == nullptr) return all;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(logs + e->d_name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    all += ss.str();
  }
  closedir(d);
  return all;
}

class TestServer {
 public:
  TestServer() {
    setenv("TZ", "UTC", 1);
    tzset();
    // Volumes are refused on a disk with too little room; the test disk
    // need not have it.
    qel::seam::SetDiskFree([](const char*) -> int64_t { return 100000; });
  }
  ~TestServer() {
    Stop();
    m_srv.reset();
    qel::seam::SetDiskFree(nullptr);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Extra lines go into section [local] of qel4.ini. `tune` (may be null)
  // runs on the server object before Start, e.g. to shorten time-outs.
  template <class Tune>
  bool Start(const std::string& extraIni, Tune tune) {
    if (m_dir.empty()) return false;
    std::ofstream(m_dir + "qel4.ini") << "[local]\nworkdir=" << m_dir << "work\ncachesize=400\n" << extraIni;
    m_srv = std::make_unique<CSrv_Main>();
    m_srv->Tcp().ForceListen(INADDR_LOOPBACK, 0);
    tune(*m_srv);
    m_running = m_srv->Start(m_dir.c_str());
    return m_running;
  }
  bool Start(const std::string& extraIni = "") {
    return Start(extraIni, [](CSrv_Main&) {});
  }

  void Stop() {
    if (m_running) m_srv->Stop();
    m_running = false;
  }
  // Stop, then a fresh server object on the same folder.
  bool Restart(const std::string& extraIni = "") {
    Stop();
    m_srv.reset();
    return Start(extraIni);
  }

  uint16_t Port() const { return m_srv ? m_srv->Tcp().ListenPort() : 0; }
  CSrv_Main& Srv() { return *m_srv; }
  const std::string& Dir() const { return m_dir; }
  bool Running() const { return m_running; }

 private:
  TempDir m_tmp{"qel_proto"};
  std::string m_dir = m_tmp.Path();
  std::unique_ptr<CSrv_Main> m_srv;
  bool m_running = false;
};

}  // namespace qel_test
