/*
 * Starts and stops whole servers inside the test process and judges them by the result of Start,
 * by StartError, by the log files and by the file descriptors left open. The fixture owns the
 * temporary folder and stands in for the free-disk query; a test writes qel4.ini there, builds a
 * CSrv_Main, sets its listener and only then calls Start. Failures are provoked from outside,
 * through bad settings, plain files or folders standing in the way, or a port already taken. Logs
 * gather in the same folder when a test starts several servers, so later checks there see the
 * earlier output too.
 */
#include "server/service/srv_main.h"

#include "common/base_util.h"
#include "common/cli.h"
#include "server/service/tests/srv_fixture.h"
#include "server/storage/volume/vol_file.h"
#include "testsupport/temp_dir.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class SrvMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log names carry a date, and one test below builds such a name with localtime_r. That
    // function need not reread TZ by itself, so tzset makes the change count.
    setenv("TZ", "UTC", 1);
    tzset();
    // Volumes need 1012 MB free to be created; the files are sparse.
    qel::seam::SetDiskFree([](const char*) -> int64_t { return 100000; });
    // A fatal failure in SetUp skips the test body, so no server is started without a folder.
    // TearDown still runs.
    ASSERT_TRUE(tmp_.Ok());
  }
  void TearDown() override {
    // The replacement is set through a free function and would outlive this fixture object, so it
    // is taken back before the next test.
    qel::seam::SetDiskFree(nullptr);
    // Servers are locals of the test bodies and are destroyed by now, so removing the folder does
    // not pull files from under a running one.
    ASSERT_TRUE(tmp_.Remove());
  }
  // The servers of these tests listen on loopback only, on a port the
  // system picks.
  void WriteIni(const std::string& body) {
    // The temporary stream closes at the end of the statement, so the text is on disk before Start
    // reads it. Opening truncates, so a second call replaces the earlier settings.
    std::ofstream(dir_ + "qel4.ini") << body;
  }
  static void Loopback(CSrv_Main& srv) { srv.Tcp().ForceListen(INADDR_LOOPBACK, 0); }
  std::string ReadLogs() { return qel_test::ReadServerLogs(dir_); }
  // Files under the data folder this process holds open.
  std::vector<std::string> OpenDataFiles() {
    // Resolves each link in /proc/self/fd (Linux only). The server runs in this process, so files
    // it failed to close show up here.
    std::vector<std::string> open;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return open;
    const std::string data = dir_ + "work/data/";
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[512];
      // readlink writes no terminator, so one byte of the buffer is held back for the NUL set
      // below.
      const ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      // rfind with position 0 tries the start only, which makes it a prefix test. The prefix ends
      // in a slash, so "<dir>work/data/x" is listed as "x".
      if (std::string(target).rfind(data, 0) == 0) open.push_back(target + data.size());
    }
    closedir(d);
    return open;
  }
  qel_test::TempDir tmp_{"qel_srvmain"};
  // Initialised from tmp_, so it has to stay declared after it.
  std::string dir_ = tmp_.Path();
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
    // The inner scope destroys the server before the log is read.
    CSrv_Main srv;
  Loopback(srv);
    Loopback(srv);
    ASSERT_TRUE(srv.Start(dir_.c_str()));
    // The settings object keeps directio=no as written, while the server itself reports direct I/O
    // as on; the log line checked below shows the effective value.
    EXPECT_EQ(srv.ShutdownBudgetMs(), 45000u);
    EXPECT_TRUE(srv.DirectIo());
    EXPECT_FALSE(srv.Settings().directio);
    srv.Stop();
  }
  std::string log = ReadLogs();
  EXPECT_NE(log.find(std::string(57, '-') + "\r\n"), std::string::npos);
  // One unbroken search text pins order, units and line ends together. read_ahead_pages is not in
  // the ini, so its 6 comes from the server.
  EXPECT_NE(log.find("\tdirectio = yes \r\n\tcachesize = 800MB \r\n\tread_ahead_pages = 6 "), std::string::npos);
  EXPECT_NE(log.find("sys_shutdown_time = 45000 ms,"), std::string::npos);
  EXPECT_NE(log.find("Qel database start success!\r\n"), std::string::npos);
  // Version, pid, address and port of the running server.
  EXPECT_NE(log.find(std::string("qel4ux64 ") + qelcli::kVersion + " running, pid " + std::to_string(getpid()) +
                     ", listening on 127.0.0.1:"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(std::string("qel4ux64 ") + qelcli::kVersion + " starting, pid " + std::to_string(getpid())),
            std::string::npos);
  // An ordinary Stop() writes this line as well; the test sends no signal.
  EXPECT_NE(log.find("***received SIGTERM,start to exit..."), std::string::npos);
  EXPECT_NE(log.find("Qel database stopped success!\r\n\r\n"), std::string::npos);
  struct stat st;
  EXPECT_EQ(stat((dir_ + "work/data").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(SrvMainTest, InvalidPortFailsWithClearLine) {
  // The tcpport setting is checked even though the listener is forced elsewhere. Both rounds log
  // into one folder, so the quoted value tells their lines apart.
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
  // A host name is not resolved, not even one as common as localhost; the setting takes an address
  // only.
  WriteIni("[local]\nworkdir=" + dir_ + "work\nbindaddr=localhost\n");
  CSrv_Main srv;
  EXPECT_FALSE(srv.Start(dir_.c_str()));
  EXPECT_NE(ReadLogs().find("Invalid bindaddr <localhost>"), std::string::npos);
}

TEST_F(SrvMainTest, DataFolderNotCreatable) {
  WriteIni("[local]\nworkdir=" + dir_ + "work\n");
  // Made by hand so that a file can be put at work/data. The log folder beside it can still be
  // created, which is why this failure reaches the log.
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

// A failed start tells what failed, naming the stage, the setting or folder
// and the system's reason, also when no log could be written; nothing is
// created for a workdir that is not absolute.
TEST_F(SrvMainTest, StartErrorNamesStageAndReason) {
  // A plain file used as a parent folder: creating plain/w/logs/ below it has to fail with "Not a
  // directory".
  ASSERT_TRUE(tmp_.Write("plain", "x"));
  const std::string ini = dir_ + "qel4.ini";
  // The process id keeps the name from matching a folder left by another run; otherwise the checks
  // that nothing was created could fail wrongly.
  const std::string rel = "qel_rel_" + std::to_string(getpid());
  const struct {
    std::string settings;  // "" : no settings file
    std::string error;
  } cases[] = {
      {"", "cannot read the settings file " + ini + ": No such file or directory"},
      {"[local]\ntcpport=16100\n", "workdir is not set in section [local] of " + ini},
      {"[local]\nworkdir=" + rel + "\n", "workdir <" + rel + "> in " + ini + " is not an absolute path"},
      {"[local]\nworkdir=" + dir_ + "plain/w\n",
       "cannot create log folder " + dir_ + "plain/w/logs/ at " + dir_ + "plain: Not a directory"},
      {"[local]\nworkdir=" + dir_ + "work\ntcpport=0\n", "tcpport <0> in " + ini + " is not a port number"},
      {"[local]\nworkdir=" + dir_ + "work\nbindaddr=nowhere\n",
       "bindaddr <nowhere> in " + ini + " is not a dotted IPv4 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // Removes the settings of the round before, so that the first case, with no settings, really
    // finds no file.
    unlink(ini.c_str());
    if (!c.settings.empty()) WriteIni(c.settings);
    CSrv_Main srv;
    Loopback(srv);
    EXPECT_FALSE(srv.Start(dir_.c_str()));
    // Position 0 means the message begins with the expected text; more may follow it.
    EXPECT_EQ(srv.StartError().find(c.error), 0u) << srv.StartError();
  }
  struct stat st;
  EXPECT_NE(stat(rel.c_str(), &st), 0);
  EXPECT_NE(stat(("/" + rel).c_str(), &st), 0);

  // A plain file where the data folder goes (the log folder is made).
  WriteIni("[local]\nworkdir=" + dir_ + "work\n");
  // The port and address cases may already have made this folder, so either outcome is fine. They
  // must have stopped before making work/data, or the file below could not take its place.
  ASSERT_TRUE(stat((dir_ + "work").c_str(), &st) == 0 || mkdir((dir_ + "work").c_str(), 0775) == 0);
  std::ofstream(dir_ + "work/data") << "x";
  CSrv_Main srv;
  Loopback(srv);
  EXPECT_FALSE(srv.Start(dir_.c_str()));
  EXPECT_EQ(srv.StartError(), "cannot create data folder " + dir_ + "work/data/: Not a directory");
}

// A stage that fails undoes the stages before it: the volumes it opened are
// closed again (only the SOE volume stays open until the object goes), and
// the log tells the failure.
TEST_F(SrvMainTest, AFailedStageUndoesTheStagesBeforeIt) {
  // The database port taken by another socket: the last stage fails.
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 lets the system choose, and getsockname then reads the choice back. The
  // socket also listens, so the port counts as taken even for a server that sets SO_REUSEADDR.
  ASSERT_GE(taken, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t alen = sizeof(a);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  WriteIni("[local]\nworkdir=" + dir_ + "work\nbindaddr=127.0.0.1\ntcpport=" + std::to_string(ntohs(a.sin_port)) +
           "\n");
  {
    CSrv_Main srv;
    // Loopback is not called here, because the address and port under test are those in the ini.
    EXPECT_FALSE(srv.Start(dir_.c_str()));
    EXPECT_EQ(srv.StartError(),
              "cannot listen on 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ": Address already in use");
    // Looked at while srv still exists; its destructor could close leftovers and hide them.
    EXPECT_EQ(OpenDataFiles(), std::vector<std::string>{SoeVolumeName()});
  }
  close(taken);
  std::string log = ReadLogs();
  const std::string busy = "cannot listen on 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ": Address already in use";
  EXPECT_NE(log.find(busy), std::string::npos) << log;
  EXPECT_NE(log.find("ErrCode = 98 (Address already in use)"), std::string::npos);
  EXPECT_NE(log.find("TCP server start failed"), std::string::npos);
  EXPECT_NE(log.find("Qel database start failed!"), std::string::npos);
  EXPECT_NE(log.find("Stop logs server!"), std::string::npos);
  EXPECT_EQ(log.find("Qel database start success!"), std::string::npos);

  // The SOE volume cannot be opened (a folder in its place): the volume
  // set opened before it is closed again.
  ASSERT_EQ(rename((dir_ + "work/data/" + SoeVolumeName()).c_str(), (dir_ + "soe.keep").c_str()), 0);
  // A folder cannot be opened as a volume file. The real volume is parked outside the data folder
  // so it can be put back unharmed.
  ASSERT_EQ(mkdir((dir_ + "work/data/" + SoeVolumeName()).c_str(), 0775), 0);
  WriteIni("[local]\nworkdir=" + dir_ + "work\n");
  {
    CSrv_Main srv;
    Loopback(srv);
    EXPECT_FALSE(srv.Start(dir_.c_str()));
    EXPECT_TRUE(OpenDataFiles().empty());
  }
  EXPECT_NE(ReadLogs().find("Open SoeVol Error!"), std::string::npos);

  // Undone means undone: with the SOE volume back the same folder starts.
  ASSERT_EQ(rmdir((dir_ + "work/data/" + SoeVolumeName()).c_str()), 0);
  ASSERT_EQ(rename((dir_ + "soe.keep").c_str(), (dir_ + "work/data/" + SoeVolumeName()).c_str()), 0);
  CSrv_Main srv;
  Loopback(srv);
  ASSERT_TRUE(srv.Start(dir_.c_str()));
  srv.Stop();
}

TEST_F(SrvMainTest, StrayLogNameDoesNotBlockStart) {
  WriteIni("[local]\nworkdir=" + dir_ + "work\n");
  ASSERT_EQ(mkdir((dir_ + "work").c_str(), 0775), 0);
  ASSERT_EQ(mkdir((dir_ + "work/logs").c_str(), 0775), 0);
  time_t now = time(nullptr);
  struct tm tm_val;
  localtime_r(&now, &tm_val);
  char stray[64];
  // On 5 March 2024 this gives "20240305.0001.txt", a name that starts with today's date as the
  // server would see it under the same time zone.
  snprintf(stray, sizeof(stray), "%04d%02d%02d.0001.txt", tm_val.tm_year + 1900, tm_val.tm_mon + 1, tm_val.tm_mday);
  std::ofstream(dir_ + "work/logs/" + stray) << "old";
  CSrv_Main srv;
  Loopback(srv);
  ASSERT_TRUE(srv.Start(dir_.c_str()));
  srv.Stop();
}

}  // namespace
