#include "server/service/srv_main.h"

#include "common/base_util.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class SrvMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // Volumes need 1012 MB free to be created; the files are sparse.
    qel::seam::SetDiskFree([](const char*) -> int64_t { return 100000; });
    char tmpl[] = "/tmp/qel_srvmain_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
  }
  void TearDown() override {
    qel::seam::SetDiskFree(nullptr);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // The servers of these tests listen on loopback only, on a port the
  // system picks.
  void WriteIni(const std::string& body) {
    std::ofstream(dir_ + "qel4.ini") << body;
  }
  static void Loopback(CSrv_Main& srv) { srv.Tcp().ForceListen(INADDR_LOOPBACK, 0); }
  std::string ReadLogs() {
    std::string logs = dir_ + "work/logs/";
    std::string all;
    DIR* d = opendir(logs.c_str());
    if (d == nullptr) return all;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(logs + e->d_name);
      std::stringstream ss;
      ss << f.rdbuf();
      all += ss.str();
    }
    closedir(d);
    return all;
  }
  std::string dir_;
};

TEST_F(SrvMainTest, MissingSettingsFileFailsWithoutLog) {
  CSrv_Main srv;
  Loopback(srv);
  EXPECT_FALSE(srv.Start(dir_.c_str()));
  struct stat st;
  EXPECT_NE(stat((dir_ + "work/logs").c_str(), &st), 0);
}

TEST_F(SrvMainTest, EmptyWorkdirFails) {
  WriteIni("[local]\ntcpport=16100\n");
  CSrv_Main srv;
  Loopback(srv);
  EXPECT_FALSE(srv.Start(dir_.c_str()));
}

TEST_F(SrvMainTest, StartAndStopWriteTheLog) {
  WriteIni("[local]\nworkdir=" + dir_ + "work\ndirectio=no\ncachesize=800\nsys_shutdown_time=45000\n");
  {
    CSrv_Main srv;
  Loopback(srv);
    Loopback(srv);
    ASSERT_TRUE(srv.Start(dir_.c_str()));
    EXPECT_EQ(srv.ShutdownBudgetMs(), 45000u);
    EXPECT_TRUE(srv.directio);
    srv.Stop();
  }
  std::string log = ReadLogs();
  EXPECT_NE(log.find(std::string(57, '-') + "\r\n"), std::string::npos);
  EXPECT_NE(log.find("\tdirectio = yes \r\n\tcachesize = 800MB \r\n\tread_ahead_pages = 6 "), std::string::npos);
  EXPECT_NE(log.find("sys_shutdown_time = 45000 ms,"), std::string::npos);
  EXPECT_NE(log.find("Qel database start success!\r\n"), std::string::npos);
  EXPECT_NE(log.find("***received SIGTERM,start to exit..."), std::string::npos);
  EXPECT_NE(log.find("Qel database stopped success!\r\n\r\n"), std::string::npos);
  struct stat st;
  EXPECT_EQ(stat((dir_ + "work/data").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(SrvMainTest, InvalidPortFailsWithClearLine) {
  for (const char* port : {"0", "abc"}) {
    WriteIni(std::string("[local]\nworkdir=") + dir_ + "work\ntcpport=" + port + "\n");
    CSrv_Main srv;
  Loopback(srv);
    Loopback(srv);
    EXPECT_FALSE(srv.Start(dir_.c_str())) << port;
    std::string log = ReadLogs();
    EXPECT_NE(log.find(std::string("Invalid tcpport <") + port + ">"), std::string::npos) << port;
    EXPECT_NE(log.find("Qel database start failed!"), std::string::npos);
  }
}

TEST_F(SrvMainTest, InvalidBindAddressFails) {
  WriteIni("[local]\nworkdir=" + dir_ + "work\nbindaddr=localhost\n");
  CSrv_Main srv;
  EXPECT_FALSE(srv.Start(dir_.c_str()));
  EXPECT_NE(ReadLogs().find("Invalid bindaddr <localhost>"), std::string::npos);
}

TEST_F(SrvMainTest, DataFolderNotCreatable) {
  WriteIni("[local]\nworkdir=" + dir_ + "work\n");
  ASSERT_EQ(mkdir((dir_ + "work").c_str(), 0775), 0);
  // A plain file where the data folder must go.
  std::ofstream(dir_ + "work/data") << "x";
  CSrv_Main srv;
  Loopback(srv);
  EXPECT_FALSE(srv.Start(dir_.c_str()));
  std::string log = ReadLogs();
  EXPECT_NE(log.find("Create history directory failed!"), std::string::npos);
  EXPECT_NE(log.find("Stop logs server!"), std::string::npos);
}

TEST_F(SrvMainTest, StrayLogNameDoesNotBlockStart) {
  WriteIni("[local]\nworkdir=" + dir_ + "work\n");
  ASSERT_EQ(mkdir((dir_ + "work").c_str(), 0775), 0);
  ASSERT_EQ(mkdir((dir_ + "work/logs").c_str(), 0775), 0);
  time_t now = time(nullptr);
  struct tm tm_val;
  localtime_r(&now, &tm_val);
  char stray[64];
  snprintf(stray, sizeof(stray), "%04d%02d%02d.0001.txt", tm_val.tm_year + 1900, tm_val.tm_mon + 1, tm_val.tm_mday);
  std::ofstream(dir_ + "work/logs/" + stray) << "old";
  CSrv_Main srv;
  Loopback(srv);
  ASSERT_TRUE(srv.Start(dir_.c_str()));
  srv.Stop();
}

}  // namespace
