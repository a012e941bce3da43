// The QtNetwork downloader against real servers on 127.0.0.1: Python's own
// http.server over a temporary folder, and a small misbehaving server
// (http_peer.py) for what http.server never does: bodies cut short,
// redirects out of http, silence. One table of cases; each waits boundedly
// for its one result, delivered on this (the GUI) thread.
#include "platform/qt/qt_http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/daemon_runner.h"
#include "testsupport/temp_dir.h"

namespace qt_http_test {
namespace {

using namespace plat::http;

// Runs Qt's events (and with them the window layer's queue) until the
// condition holds; false after the bound.
bool WaitFor(const std::function<bool()>& done, int boundMs) {
  QTimer heartbeat;  // wakes the wait below now and then
  heartbeat.start(20);
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > boundMs) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

bool Accepting(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// A server child process in a process group of its own, killed with it.
class ServerProcess {
 public:
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Starts argv and waits until the port accepts connections.
  bool Start(const std::vector<std::string>& argv, uint16_t port) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        if (getenv("QEL_HTTP_TEST_SERVER_LOG") == nullptr) dup2(devnull, 2);
      }
      std::vector<char*> args;
      for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    if (pid_ < 0) return false;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 15000) {
      if (Accepting(port)) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

class QtHttp : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    ASSERT_EQ(mkdir((dir_ / "www").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ / "www/view").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ / "www/sub").c_str(), 0700), 0);
    ASSERT_TRUE(dir_.Write("www/page.txt", "hello page"));
    ASSERT_TRUE(dir_.Write("www/view/\xE7\x94\xBB\xE9\x9D\xA2 2.ym", "picture two"));
    ASSERT_TRUE(dir_.Write("www/sub/index.html", "sub index"));
    ASSERT_TRUE(dir_.Write("www/cap.bin", std::string(1000, 'c')));
    ASSERT_TRUE(dir_.Write("www/big.bin", std::string(5000, 'b')));
    ASSERT_TRUE(dir_.Write("secret.txt", "not for the web"));
    serverPort_ = e2e::FreeLoopbackPort();
    peerPort_ = e2e::FreeLoopbackPort();
    ASSERT_NE(serverPort_, 0);
    ASSERT_NE(peerPort_, 0);
    ASSERT_TRUE(server_.Start({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                               dir_ / "www", std::to_string(serverPort_)},
                              serverPort_));
    ASSERT_TRUE(peer_.Start({"/usr/bin/python3", QEL_HTTP_PEER, std::to_string(peerPort_),
                             "file://" + dir_.Path() + "secret.txt", std::to_string(serverPort_)},
                            peerPort_));
  }

  std::string Server(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(serverPort_) + path;
  }
  std::string Peer(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(peerPort_) + path;
  }

  qel_test::TempDir dir_{"qel_qt_http"};
  uint16_t serverPort_ = 0;
  uint16_t peerPort_ = 0;
  ServerProcess server_;
  ServerProcess peer_;
};

TEST_F(QtHttp, DownloadsAndFailures) {
  // Nobody listens there: leased, never bound.
  const uint16_t closedPort = e2e::FreeLoopbackPort();
  ASSERT_NE(closedPort, 0);
  const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort) + "/demo.ymp";
  const std::string file = "file://" + dir_.Path() + "www/";

  struct Case {
    std::string url;
    uint64_t cap;
    int idleMs;
    Failure failure;
    int status;
    std::string body;
    std::string finalUrl;  // empty: the URL asked for
  };
  const std::vector<Case> cases = {
      {Server("/page.txt"), 1024, 10000, Failure::kNone, 200, "hello page", ""},
      {Server("/view/%E7%94%BB%E9%9D%A2%202.ym"), 1024, 10000, Failure::kNone, 200, "picture two", ""},
      {Server("/cap.bin"), 1000, 10000, Failure::kNone, 200, std::string(1000, 'c'), ""},
      {Server("/missing.ym"), 1024, 10000, Failure::kHttpStatus, 404, "", ""},
      {Server("/big.bin"), 1000, 10000, Failure::kSizeCap, 200, "", ""},
      // http.server sends a folder without its slash on to the slash.
      {Server("/sub"), 1024, 10000, Failure::kNone, 200, "sub index", Server("/sub/")},
      {Peer("/to-server"), 1024, 10000, Failure::kNone, 200, "hello page", Server("/page.txt")},
      {Peer("/to-file"), 1024, 10000, Failure::kRedirectRefused, 302, "", ""},
      {Peer("/chain/1"), 1024, 10000, Failure::kRedirectRefused, 302, "", Peer("/chain/11")},
      {closed, 1024, 10000, Failure::kRefused, 0, "", ""},
      {Peer("/truncated"), 1024, 10000, Failure::kTruncated, 200, "", ""},
      {Peer("/silent"), 1024, 300, Failure::kIdleTimeout, 0, "", ""},
      {Peer("/stall-body"), 1024, 300, Failure::kIdleTimeout, 200, "", ""},
      // Only the announced length can end these before the idle time.
      {Peer("/declared-big"), 1000, 20000, Failure::kSizeCap, 200, "", ""},
      {Peer("/endless"), 200000, 20000, Failure::kSizeCap, 200, "", ""},
      {file + "page.txt", 1024, 10000, Failure::kNone, 0, "hello page", ""},
      {file + "view/%E7%94%BB%E9%9D%A2%202.ym", 1024, 10000, Failure::kNone, 0, "picture two", ""},
      {file + "big.bin", 1000, 10000, Failure::kSizeCap, 0, "", ""},
      {file + "missing.ym", 1024, 10000, Failure::kFileError, 0, "", ""},
      {file + "sub", 1024, 10000, Failure::kFileError, 0, "", ""},
      {"ftp://127.0.0.1/demo.ymp", 1024, 10000, Failure::kBadScheme, 0, "", ""},
  };

  std::unique_ptr<Downloader> d = plat::MakeQtDownloader();
  const std::thread::id gui = std::this_thread::get_id();
  for (const Case& c : cases) {
    std::optional<Result> got;
    std::thread::id on;
    d->Start(Request{c.url, c.cap, c.idleMs}, [&](DownloadId, Result r) {
      got = std::move(r);
      on = std::this_thread::get_id();
    });
    ASSERT_TRUE(WaitFor([&] { return got.has_value(); }, 30000)) << c.url;
    const Result& r = *got;
    EXPECT_EQ(FailureName(r.failure), std::string(FailureName(c.failure))) << c.url << ": " << r.message;
    EXPECT_EQ(r.status, c.status) << c.url << ": " << r.message;
    EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), c.body) << c.url;
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.finalUrl, c.finalUrl.empty() ? c.url : c.finalUrl) << c.url;
    EXPECT_EQ(r.message.empty(), r.Ok()) << c.url << ": " << r.message;
    EXPECT_EQ(on, gui) << c.url;
  }
  EXPECT_EQ(d->PendingCount(), 0u);
}

TEST_F(QtHttp, CancelledAndDestroyedDownloadsNeverCallBack) {
  int cancelledCalls = 0;
  int destroyedCalls = 0;
  std::optional<Result> stalled;
  std::optional<Result> page;
  std::unique_ptr<Downloader> d = plat::MakeQtDownloader();
  const DownloadId silent =
      d->Start(Request{Peer("/silent"), 1024, 200}, [&](DownloadId, Result) { ++cancelledCalls; });
  d->Start(Request{Peer("/stall-body"), 1024, 200}, [&](DownloadId, Result r) { stalled = std::move(r); });
  d->Start(Request{Server("/page.txt"), 1024, 10000}, [&](DownloadId, Result r) { page = std::move(r); });
  EXPECT_TRUE(d->Cancel(silent));
  EXPECT_FALSE(d->Cancel(silent));
  // The stalled body ends by the same idle time as the cancelled one would
  // have, which started first; a while longer for good measure.
  ASSERT_TRUE(WaitFor([&] { return stalled.has_value() && page.has_value(); }, 30000));
  WaitFor([] { return false; }, 400);
  EXPECT_EQ(stalled->failure, Failure::kIdleTimeout) << stalled->message;
  EXPECT_TRUE(page->Ok()) << page->message;
  EXPECT_EQ(cancelledCalls, 0);

  d->Start(Request{Peer("/silent"), 1024, 200}, [&](DownloadId, Result) { ++destroyedCalls; });
  d->Start(Request{Peer("/stall-body"), 1024, 200}, [&](DownloadId, Result) { ++destroyedCalls; });
  d.reset();  // with both transfers running
  WaitFor([] { return false; }, 600);  // well past their idle time
  EXPECT_EQ(destroyedCalls, 0);
}

}  // namespace
}  // namespace qt_http_test
