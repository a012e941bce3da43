// The TCP service frame end to end on 127.0.0.1: a test server whose login
// accepts users named "good..." and whose workers echo frames, build large
// replies or wait at a gate.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base_util.h"
#include "common/frame_header.h"
#include "common/net/tcp_server.h"
#include "common/safe_lock.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kGrpLogin = 8;
constexpr uint8_t kGrpEcho = 1;   // reply: same payload
constexpr uint8_t kGrpBig = 2;    // payload uint32 n: reply of n payload bytes
constexpr uint8_t kGrpGated = 3;  // waits for the test's gate, then echoes

Bytes Frame(uint8_t group, uint8_t sub, const Bytes& payload, uint8_t request_id = 0) {
  Bytes f(kFrameHeaderSize + payload.size());
  MakeFrameHeader(f.data(), static_cast<uint32_t>(f.size()), group, sub, 0, 0, request_id);
  std::copy(payload.begin(), payload.end(), f.begin() + kFrameHeaderSize);
  return f;
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
  return b;
}

Bytes LoginFrame(const char* user) {
  Bytes payload(16, 0);
  memcpy(payload.data(), user, std::min<size_t>(strlen(user), 16));
  return Frame(kGrpLogin, 0x57, payload);
}

Bytes BigRequest(uint32_t n, uint8_t sub) {
  Bytes payload(4);
  FrameStoreLe32(payload.data(), n);
  return Frame(kGrpBig, sub, payload);
}

// ---- the test server ----------------------------------------------------------

class TestServer : public CAsynTcpServer {
 public:
  TestServer() { Opt().bind_address = INADDR_LOOPBACK; }
  ~TestServer() override { StopServer(); }
  using CAsynTcpServer::SetNextWid;

  void CloseGate() {
    QEL::CSafeLock lock(&gate_lock);
    gate_open = false;
  }
  void OpenGate() {
    {
      QEL::CSafeLock lock(&gate_lock);
      gate_open = true;
    }
    gate_cv.notify_all();
  }
  std::vector<uint32_t> JobsOf(uint32_t wid) {
    QEL::CSafeLock lock(&seen_lock);
    std::vector<uint32_t> subs;
    for (auto& [w, sub] : seen) {
      if (w == wid) subs.push_back(sub);
    }
    return subs;
  }

  std::atomic<int> jobs_started{0};
  std::atomic<int> jobs_done{0};
  std::atomic<uint32_t> last_login_length{0};
  QEL::CMutex gate_lock;
  std::condition_variable gate_cv;
  bool gate_open GUARDED_BY(gate_lock) = true;
  QEL::CMutex seen_lock;
  std::vector<std::pair<uint32_t, uint32_t>> seen GUARDED_BY(seen_lock);  // (wid, sub) of every job run

 protected:
  std::unique_ptr<CAsynThread> NewWorker() override;

  bool DoLogin(const CLoginRequest& req, CLoginResult& res) override {
    last_login_length = req.length;
    FrameHeader h{};
    DecodeFrameHeader(req.frame, h);
    uint8_t status = 0;
    if (req.length != kFrameHeaderSize + 16 || h.length != req.length) {
      status = 253;
    } else if (h.group != kGrpLogin) {
      status = 255;
    } else {
      memcpy(res.user, req.frame + kFrameHeaderSize, 16);
      res.user[15] = '\0';
      status = strncmp(res.user, "good", 4) == 0 ? 0 : 33;
      strcpy(res.role, "tester");
    }
    uint8_t group = status >= 253 ? 255 : 120;
    Bytes count(4);
    FrameStoreLe32(count.data(), ConnectionCount());
    res.reply = Frame(group, status >= 253 ? 0 : 0x57, status >= 253 ? Bytes() : count, FrameRequestId(h.flags));
    res.reply[11] = status;
    FrameStoreLe32(res.reply.data() + 12, FrameHeaderCrc(res.reply.data()));
    return status == 0;
  }
};

class TestWorker : public CAsynThread {
 public:
  explicit TestWorker(TestServer* s) : m_srv(s) {}
  int DoOneJob(CJobItem* job) override {
    ++m_srv->jobs_started;
    FrameHeader h{};
    DecodeFrameHeader(job->frame.data(), h);
    {
      QEL::CSafeLock lock(&m_srv->seen_lock);
      m_srv->seen.emplace_back(job->wid, h.sub);
    }
    Bytes payload(job->frame.begin() + kFrameHeaderSize, job->frame.end());
    if (h.group == kGrpGated) {
      QEL::CSafeLock lock(&m_srv->gate_lock);
      while (!m_srv->gate_open) m_srv->gate_lock.Wait(m_srv->gate_cv);
    }
    if (h.group == kGrpBig && payload.size() == 4) payload = Pattern(FrameLoadLe32(payload.data()), h.sub);
    Bytes reply = Frame(static_cast<uint8_t>(h.group + kFrameReplyGroupOffset), h.sub, payload,
                        FrameRequestId(h.flags));
    Server()->SendToConnection(job->wid, reply.data(), reply.size());
    ++m_srv->jobs_done;
    return 0;
  }

 private:
  TestServer* m_srv;
};

std::unique_ptr<CAsynThread> TestServer::NewWorker() { return std::make_unique<TestWorker>(this); }

void Start(TestServer& s, uint16_t port = 0) {
  char err[CAsynTcpServer::kErrTextSize];
  ASSERT_TRUE(s.StartServer(port, err)) << err;
  ASSERT_NE(0, s.ListenPort());
}

template <class Pred>
bool WaitFor(Pred pred, int timeout_ms = 15000) {
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    if (pred()) return true;
    SleepMs(5);
  }
  return pred();
}

// ---- the test client ----------------------------------------------------------

class Client {
 public:
  // rcvbuf > 0 shrinks the receive buffer before connecting.
  explicit Client(uint16_t port, int rcvbuf = 0) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    int on = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_ok = connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return m_ok; }
  uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }
  // Closes with a reset instead of an orderly end.
  void Reset() {
    linger l{1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    Close();
  }

  bool Send(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = send(m_fd, p, n, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  bool Send(const Bytes& b) { return Send(b.data(), b.size()); }

  bool ReadExact(uint8_t* p, size_t n, int timeout_ms) {
    while (n > 0) {
      pollfd pfd{m_fd, POLLIN, 0};
      if (poll(&pfd, 1, timeout_ms) <= 0) return false;
      ssize_t r = recv(m_fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  bool ReadFrame(Bytes& out, int timeout_ms = 15000) {
    out.assign(kFrameHeaderSize, 0);
    if (!ReadExact(out.data(), kFrameHeaderSize, timeout_ms)) return false;
    if (!FrameHeaderValid(out.data())) return false;
    out.resize(FrameLoadLe32(out.data() + 4));
    return ReadExact(out.data() + kFrameHeaderSize, out.size() - kFrameHeaderSize, timeout_ms);
  }
  // Status of the login reply, -1 when none came.
  int Login(const char* user = "good", uint32_t* count = nullptr) {
    if (!Send(LoginFrame(user))) return -1;
    Bytes reply;
    if (!ReadFrame(reply)) return -1;
    if (count != nullptr && reply.size() == 20) *count = FrameLoadLe32(reply.data() + 16);
    return reply[11];
  }
  // True when the server ended the connection (end of stream or reset);
  // whatever was still on the way is read and thrown away.
  bool ClosedByPeer(int timeout_ms = 15000) {
    uint8_t buf[65536];
    for (int64_t end = SteadyMs() + timeout_ms; SteadyMs() < end;) {
      pollfd pfd{m_fd, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      ssize_t r = recv(m_fd, buf, sizeof(buf), 0);
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
    return false;
  }
  // True when nothing arrives within the time.
  bool Quiet(int ms) {
    pollfd pfd{m_fd, POLLIN, 0};
    return poll(&pfd, 1, ms) == 0;
  }

 private:
  int m_fd = -1;
  bool m_ok = false;
};

// Sends an echo request and checks the reply's group, sub and payload.
void ExpectEcho(Client& c, uint8_t sub, const Bytes& payload) {
  ASSERT_TRUE(c.Send(Frame(kGrpEcho, sub, payload, sub & 63)));
  Bytes reply;
  ASSERT_TRUE(c.ReadFrame(reply));
  EXPECT_EQ(kGrpEcho + kFrameReplyGroupOffset, reply[8]);
  EXPECT_EQ(sub, reply[9]);
  EXPECT_EQ(sub & 63, FrameRequestId(reply[10]));
  EXPECT_EQ(payload, Bytes(reply.begin() + kFrameHeaderSize, reply.end()));
}

std::vector<std::string> TakeAllLines(CAsynTcpServer& s) {
  std::vector<std::string> lines;
  char line[CAsynTcpServer::kRingLineSize];
  while (s.TakeLine(line, sizeof(line))) lines.emplace_back(line);
  return lines;
}

// Threads of this process. A sanitizer's runtime starts a thread of its own
// with the process's first thread; one thread is started and joined first, so
// that thread is there before any count and every count sees it alike.
int ThreadCount() {
  static const bool runtime_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)runtime_started;
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

uint32_t WidOfUser(CAsynTcpServer& s, const char* user) {
  uint32_t wid = 0;
  s.ForEachConnection([&](const CAsynConnect& c) {
    if (strcmp(c.User(), user) != 0) return true;
    wid = c.Wid();
    return false;
  });
  return wid;
}

// ---- frames over the wire -----------------------------------------------------

TEST(TcpServer, FramesSurviveFragmentationGarbageAndBadHeaders) {
  TestServer s;
  Start(s);
  Client c(s.ListenPort());
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(0, c.Login());

  Bytes bad_crc = Frame(kGrpEcho, 90, Pattern(30, 1));
  bad_crc[13] ^= 0x10;
  Bytes len15 = Frame(kGrpEcho, 91, {});
  FrameStoreLe32(len15.data() + 4, 15);
  FrameStoreLe32(len15.data() + 12, FrameHeaderCrc(len15.data()));
  Bytes too_long = Frame(kGrpEcho, 92, {});
  FrameStoreLe32(too_long.data() + 4, kFrameMaxLength + 1);
  FrameStoreLe32(too_long.data() + 12, FrameHeaderCrc(too_long.data()));

  // Byte by byte: stray bytes, broken headers and two good frames.
  Bytes small;
  for (const Bytes& part : {Pattern(100, 7), bad_crc, Frame(kGrpEcho, 1, {}), len15, too_long,
                            Frame(kGrpEcho, 2, Pattern(300, 2))}) {
    small.insert(small.end(), part.begin(), part.end());
  }
  for (uint8_t byte : small) ASSERT_TRUE(c.Send(&byte, 1));
  // Large pieces of uneven size: a 100 KB frame and the largest frame there is.
  Bytes big;
  for (const Bytes& part : {Frame(kGrpEcho, 3, Pattern(100000, 3)), Pattern(5, 9),
                            Frame(kGrpEcho, 4, Pattern(kFrameMaxPayload, 4))}) {
    big.insert(big.end(), part.begin(), part.end());
  }
  for (size_t off = 0, piece = 1; off < big.size(); off += piece, piece = piece * 5 + 3) {
    ASSERT_TRUE(c.Send(big.data() + off, std::min(piece, big.size() - off)));
  }

  std::map<uint8_t, Bytes> replies;
  for (int i = 0; i < 4; ++i) {
    Bytes reply;
    ASSERT_TRUE(c.ReadFrame(reply)) << i;
    replies[reply[9]] = Bytes(reply.begin() + kFrameHeaderSize, reply.end());
  }
  ASSERT_EQ(4u, replies.size());
  EXPECT_EQ(Bytes(), replies[1]);
  EXPECT_EQ(Pattern(300, 2), replies[2]);
  EXPECT_EQ(Pattern(100000, 3), replies[3]);
  EXPECT_EQ(Pattern(kFrameMaxPayload, 4), replies[4]);
  // Nothing of the broken headers ran, and the connection is still served.
  uint32_t wid = WidOfUser(s, "good");
  ASSERT_NE(0u, wid);
  std::vector<uint32_t> subs = s.JobsOf(wid);
  EXPECT_EQ(4u, subs.size());
  for (uint32_t sub : subs) EXPECT_LE(sub, 4u);
  ExpectEcho(c, 5, Pattern(10, 5));
}

TEST(TcpServer, RequestBehindTheLoginFrameIsServed) {
  TestServer s;
  Start(s);
  Client c(s.ListenPort());
  Bytes both = LoginFrame("good");
  Bytes req = Frame(kGrpEcho, 7, Pattern(64, 7), 7);
  both.insert(both.end(), req.begin(), req.end());
  ASSERT_TRUE(c.Send(both));
  Bytes login, reply;
  ASSERT_TRUE(c.ReadFrame(login));
  EXPECT_EQ(0, login[11]);
  ASSERT_TRUE(c.ReadFrame(reply));
  EXPECT_EQ(7, reply[9]);
  EXPECT_EQ(Pattern(64, 7), Bytes(reply.begin() + kFrameHeaderSize, reply.end()));
}

// ---- logins -------------------------------------------------------------------

TEST(TcpServer, SilentConnectionsDoNotHoldUpOtherLogins) {
  TestServer s;
  s.Opt().login_timeout_ms = 60000;  // a serial handshake would stall the test here
  Start(s);
  Client silent(s.ListenPort());
  ASSERT_TRUE(WaitFor([&] { return s.PendingLogins() == 1; }));
  Client half(s.ListenPort());
  Bytes login = LoginFrame("goodhalf");
  ASSERT_TRUE(half.Send(login.data(), 9));  // half a header, then nothing
  ASSERT_TRUE(WaitFor([&] { return s.PendingLogins() == 2; }));
  for (int i = 0; i < 3; ++i) {
    Client c(s.ListenPort());
    ASSERT_EQ(0, c.Login()) << i;
  }
  // The others are still waiting for their frames, not closed.
  EXPECT_TRUE(silent.Quiet(50));
  ASSERT_TRUE(half.Send(login.data() + 9, login.size() - 9));
  Bytes reply;
  ASSERT_TRUE(half.ReadFrame(reply));
  EXPECT_EQ(0, reply[11]);
}

TEST(TcpServer, LoginDeadlineRefusalAndOversizedFirstFrame) {
  TestServer s;
  s.Opt().login_timeout_ms = 200;
  s.Opt().login_frame_limit = 64;
  Start(s);
  {
    // Nothing within the deadline: closed, nothing sent.
    Client silent(s.ListenPort());
    uint8_t b;
    EXPECT_FALSE(silent.ReadExact(&b, 1, 15000));
    EXPECT_TRUE(silent.ClosedByPeer());
  }
  {
    // Refused by the derived check: its reply is sent, then the socket closed.
    Client bad(s.ListenPort());
    EXPECT_EQ(33, bad.Login("nobody"));
    EXPECT_TRUE(bad.ClosedByPeer());
  }
  {
    // A first frame announcing 1 MB is judged by its header alone.
    Client big(s.ListenPort());
    Bytes header = Frame(kGrpLogin, 0x57, {});
    FrameStoreLe32(header.data() + 4, 1 << 20);
    FrameStoreLe32(header.data() + 12, FrameHeaderCrc(header.data()));
    ASSERT_TRUE(big.Send(header));
    ASSERT_TRUE(big.Send(Pattern(100, 1)));
    Bytes reply;
    ASSERT_TRUE(big.ReadFrame(reply));
    EXPECT_EQ(253, reply[11]);
    EXPECT_EQ(kFrameHeaderSize, s.last_login_length.load());
    EXPECT_TRUE(big.ClosedByPeer());
  }
  EXPECT_EQ(0u, s.ConnectionCount());
  Client good(s.ListenPort());
  EXPECT_EQ(0, good.Login());
  ASSERT_TRUE(WaitFor([&] { return s.ConnectionCount() == 1; }));
  std::vector<std::string> lines = TakeAllLines(s);
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos,
            lines[0].find("AddConnect 127.0.0.1,WID = 1, PORT = " + std::to_string(good.LocalPort()) + ",SOCKET = "));
}

TEST(TcpServer, ConnectionLimitHoldsTheNextLoginUntilOneCloses) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 2000 && rl.rlim_max >= 2000) {
    rl.rlim_cur = 2000;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  getrlimit(RLIMIT_NOFILE, &rl);
  ASSERT_GE(rl.rlim_cur, 1100u) << "needs about 1100 descriptors";

  TestServer s;
  Start(s);
  std::vector<std::unique_ptr<Client>> clients;
  for (uint32_t i = 0; i < CAsynTcpServer::kMaxConnections; ++i) {
    clients.push_back(std::make_unique<Client>(s.ListenPort()));
    uint32_t count = ~0u;
    ASSERT_EQ(0, clients.back()->Login("good", &count)) << i;
    EXPECT_EQ(i, count);  // registered before this one
  }
  // The last one is registered right after its reply went out.
  ASSERT_TRUE(WaitFor([&] { return s.ConnectionCount() == CAsynTcpServer::kMaxConnections; }));
  std::set<uint32_t> wids;
  s.ForEachConnection([&](const CAsynConnect& c) {
    wids.insert(c.Wid());
    return true;
  });
  EXPECT_EQ(CAsynTcpServer::kMaxConnections, wids.size());
  EXPECT_EQ(1u, *wids.begin());
  EXPECT_EQ(CAsynTcpServer::kMaxConnections, *wids.rbegin());

  // The next client waits in the backlog: no login reply while the table is full.
  Client extra(s.ListenPort());
  ASSERT_TRUE(extra.Send(LoginFrame("goodextra")));
  EXPECT_TRUE(extra.Quiet(300));
  EXPECT_EQ(CAsynTcpServer::kMaxConnections, s.ConnectionCount());

  clients[100]->Close();
  Bytes reply;
  ASSERT_TRUE(extra.ReadFrame(reply));
  EXPECT_EQ(0, reply[11]);
  EXPECT_TRUE(WaitFor([&] { return WidOfUser(s, "goodextra") != 0; }));
  EXPECT_EQ(CAsynTcpServer::kMaxConnections, s.ConnectionCount());
  ExpectEcho(extra, 1, Pattern(20, 1));
}

TEST(TcpServer, WidsSkipZeroAndIdsInUse) {
  TestServer s;
  Start(s);
  // One connect at a time: the listen backlog is 1.
  Client a(s.ListenPort());
  ASSERT_EQ(0, a.Login("goodA"));
  ASSERT_TRUE(WaitFor([&] { return s.ConnectionCount() == 1; }));
  s.SetNextWid(0xFFFFFFFEu);
  Client b(s.ListenPort());
  ASSERT_EQ(0, b.Login("goodB"));
  Client c(s.ListenPort());
  ASSERT_EQ(0, c.Login("goodC"));
  Client d(s.ListenPort());
  ASSERT_EQ(0, d.Login("goodD"));
  ASSERT_TRUE(WaitFor([&] { return s.ConnectionCount() == 4; }));
  EXPECT_EQ(1u, WidOfUser(s, "goodA"));
  EXPECT_EQ(0xFFFFFFFEu, WidOfUser(s, "goodB"));
  EXPECT_EQ(0xFFFFFFFFu, WidOfUser(s, "goodC"));
  EXPECT_EQ(2u, WidOfUser(s, "goodD"));  // 0 is never given, 1 is taken
  std::shared_ptr<CAsynConnect> conn = s.FindConnection(2);
  ASSERT_TRUE(conn);
  EXPECT_STREQ("127.0.0.1", conn->Peer());
  EXPECT_STREQ("tester", conn->Role());
  EXPECT_EQ(d.LocalPort(), conn->Port());
}

// Runs a walk over the connections on its own thread and waits for it; a walk
// that never ends (a callback waiting for a lock the walk holds) ends the
// process, since the server could not be stopped either.
void WalkWithin(CAsynTcpServer& s, const std::function<bool(const CAsynConnect&)>& fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([&s, fn, done] {
    s.ForEachConnection(fn);
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    fprintf(stderr, "ForEachConnection did not return: a callback is blocked on the server\n");
    fflush(stderr);
    std::_Exit(1);
  }
}

TEST(TcpServer, WalkCallbackMayCallBackIntoTheServer) {
  TestServer s;
  Start(s);
  Client keep(s.ListenPort());
  ASSERT_EQ(0, keep.Login("goodkeep"));
  Client drop(s.ListenPort());
  ASSERT_EQ(0, drop.Login("gooddrop"));
  Client last(s.ListenPort());
  ASSERT_EQ(0, last.Login("goodlast"));
  ASSERT_TRUE(WaitFor([&] { return s.ConnectionCount() == 3; }));
  const uint32_t drop_wid = WidOfUser(s, "gooddrop");
  ASSERT_NE(0u, drop_wid);

  // Each callback looks its connection up, counts, sends it a frame, and the
  // first one closes "gooddrop" (which the walk then no longer visits unless
  // it came first).
  std::vector<std::string> visited;
  std::vector<uint32_t> counts;
  bool closed = false;
  WalkWithin(s, [&](const CAsynConnect& c) {
    visited.emplace_back(c.User());
    EXPECT_EQ(&c, s.FindConnection(c.Wid()).get()) << c.User();
    counts.push_back(s.ConnectionCount());
    Bytes note = Frame(kGrpEcho + kFrameReplyGroupOffset, 77, Bytes(c.User(), c.User() + strlen(c.User())));
    EXPECT_TRUE(s.SendToConnection(c.Wid(), note.data(), note.size())) << c.User();
    if (!closed) {
      closed = true;
      EXPECT_TRUE(s.CloseConnection(drop_wid));
      EXPECT_FALSE(s.CloseConnection(drop_wid));  // gone already
    }
    return true;
  });

  ASSERT_FALSE(visited.empty());
  const bool drop_first = visited.front() == "gooddrop";
  EXPECT_EQ(drop_first ? 3u : 2u, visited.size());
  EXPECT_EQ(visited.front() == "gooddrop" ? 1 : 0, std::count(visited.begin(), visited.end(), "gooddrop"));
  EXPECT_EQ(3u, counts.front());  // the first callback counted before its close
  for (size_t i = 1; i < counts.size(); ++i) EXPECT_EQ(2u, counts[i]);
  EXPECT_EQ(2u, s.ConnectionCount());
  EXPECT_EQ(nullptr, s.FindConnection(drop_wid));

  // The frames sent from the callbacks arrived; the closed peer is ended.
  for (Client* c : {&keep, &last}) {
    Bytes got;
    ASSERT_TRUE(c->ReadFrame(got));
    EXPECT_EQ(77, got[9]);
  }
  EXPECT_TRUE(drop.ClosedByPeer());
  ExpectEcho(keep, 5, Pattern(10, 5));
  ExpectEcho(last, 6, Pattern(10, 6));
}

// ---- replies ------------------------------------------------------------------

// Six 1 MiB replies to a peer with a tiny receive window exceed what the
// socket buffers can absorb, so the server's send stalls.
void FloodWithoutReading(Client& c) {
  for (uint8_t i = 0; i < 6; ++i) ASSERT_TRUE(c.Send(BigRequest(1 << 20, i)));
}

TEST(TcpServer, StalledReaderDoesNotDelayOtherReplies) {
  TestServer s;
  s.Opt().send_stall_ms = 120000;  // the stalled reply would hold everyone if sends were serial
  Start(s);
  Client slow(s.ListenPort(), 4096);
  ASSERT_EQ(0, slow.Login("goodslow"));
  FloodWithoutReading(slow);
  ASSERT_TRUE(WaitFor([&] { return s.jobs_started.load() == 6; }));
  uint32_t slow_wid = WidOfUser(s, "goodslow");
  ASSERT_NE(0u, slow_wid);

  Client fast(s.ListenPort());
  ASSERT_EQ(0, fast.Login("goodfast"));
  for (uint8_t i = 0; i < 20; ++i) ExpectEcho(fast, i, Pattern(1000, i));
  // The slow peer's replies are still pending: it was neither served nor dropped.
  EXPECT_LT(s.jobs_done.load(), 6 + 20);
  std::shared_ptr<CAsynConnect> conn = s.FindConnection(slow_wid);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->Dead());
}

TEST(TcpServer, PeerThatStopsReadingIsDisconnected) {
  TestServer s;
  s.Opt().send_stall_ms = 300;
  Start(s);
  Client other(s.ListenPort());
  ASSERT_EQ(0, other.Login("goodother"));
  Client slow(s.ListenPort(), 4096);
  ASSERT_EQ(0, slow.Login("goodslow"));
  ASSERT_TRUE(WaitFor([&] { return s.ConnectionCount() == 2; }));
  uint32_t slow_wid = WidOfUser(s, "goodslow");
  TakeAllLines(s);

  FloodWithoutReading(slow);
  ASSERT_TRUE(WaitFor([&] { return !s.FindConnection(slow_wid); }));
  EXPECT_TRUE(slow.ClosedByPeer());
  ExpectEcho(other, 1, Pattern(500, 1));
  EXPECT_EQ(1u, s.ConnectionCount());
  std::vector<std::string> lines = TakeAllLines(s);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::string::npos, lines[0].find("DelConnect @ W 127.0.0.1,WID = " + std::to_string(slow_wid) +
                                             ",PORT = " + std::to_string(slow.LocalPort()) + ",SOCKET = "));
}

TEST(TcpServer, PeerResetInTheMiddleOfAReply) {
  TestServer s;
  s.Opt().send_stall_ms = 120000;  // only the reset can end these replies
  Start(s);
  Client other(s.ListenPort());
  ASSERT_EQ(0, other.Login("goodother"));
  for (int round = 0; round < 3; ++round) {
    Client c(s.ListenPort(), 4096);
    ASSERT_EQ(0, c.Login("goodreset"));
    ASSERT_TRUE(WaitFor([&] { return WidOfUser(s, "goodreset") != 0; }));
    uint32_t wid = WidOfUser(s, "goodreset");
    for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(c.Send(BigRequest(3 << 20, i)));
    std::shared_ptr<CAsynConnect> conn = s.FindConnection(wid);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(WaitFor([&] { return conn->BytesOut() > 0; }));
    conn.reset();
    c.Reset();
    ASSERT_TRUE(WaitFor([&] { return !s.FindConnection(wid); }));
  }
  ExpectEcho(other, 2, Pattern(100, 2));
  EXPECT_EQ(1u, s.ConnectionCount());
}

// ---- jobs, stop and restart ----------------------------------------------------

TEST(TcpServer, DisconnectDropsTheConnectionsWaitingJobs) {
  TestServer s;
  s.Opt().worker_count = 1;
  Start(s);
  s.CloseGate();
  Client c(s.ListenPort());
  ASSERT_EQ(0, c.Login());
  ASSERT_TRUE(WaitFor([&] { return s.ConnectionCount() == 1; }));
  uint32_t wid = WidOfUser(s, "good");
  ASSERT_TRUE(c.Send(Frame(kGrpGated, 100, {})));
  ASSERT_TRUE(WaitFor([&] { return s.jobs_started.load() == 1; }));
  for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(c.Send(Frame(kGrpEcho, i, {})));
  ASSERT_TRUE(WaitFor([&] { return s.WaitingJobs() == 5; }));
  c.Close();
  ASSERT_TRUE(WaitFor([&] { return s.ConnectionCount() == 0; }));
  // The jobs go right after the connection leaves the table.
  EXPECT_TRUE(WaitFor([&] { return s.WaitingJobs() == 0; }));
  s.OpenGate();
  ASSERT_TRUE(WaitFor([&] { return s.jobs_done.load() == 1; }));
  Client next(s.ListenPort());
  ASSERT_EQ(0, next.Login("goodnext"));
  ExpectEcho(next, 9, {});
  EXPECT_EQ(std::vector<uint32_t>{100}, s.JobsOf(wid));
}

TEST(TcpServer, StopWithConnectionsOpenLeavesNoThreadAndRebinds) {
  const int threads_before = ThreadCount();
  uint16_t port = 0;
  {
    TestServer s;
    s.Opt().send_stall_ms = 120000;
    s.Opt().login_timeout_ms = 120000;
    Start(s);
    port = s.ListenPort();
    EXPECT_EQ(threads_before + 3 + 10, ThreadCount());

    Client idle(port);
    ASSERT_EQ(0, idle.Login("goodidle"));
    Client partial(port);
    ASSERT_EQ(0, partial.Login("goodpartial"));
    Bytes half = Frame(kGrpEcho, 1, Pattern(5000, 1));
    ASSERT_TRUE(partial.Send(half.data(), 2500));
    Client slow(port, 4096);
    ASSERT_EQ(0, slow.Login("goodslow"));
    FloodWithoutReading(slow);
    Client pending(port);
    ASSERT_TRUE(WaitFor([&] { return s.jobs_started.load() == 6; }));
    ASSERT_TRUE(WaitFor([&] { return s.ConnectionCount() == 3 && s.PendingLogins() == 1; }));

    s.StopServer();
    EXPECT_EQ(threads_before, ThreadCount());
    EXPECT_EQ(0u, s.ConnectionCount());
    EXPECT_TRUE(idle.ClosedByPeer());
    EXPECT_TRUE(partial.ClosedByPeer());
    EXPECT_TRUE(pending.ClosedByPeer());
    EXPECT_TRUE(slow.ClosedByPeer());

    // The same port binds again at once, and the server serves as before.
    Start(s, port);
    EXPECT_EQ(port, s.ListenPort());
    Client again(port);
    ASSERT_EQ(0, again.Login());
    ExpectEcho(again, 3, Pattern(10, 3));
    s.StopServer();
    s.StopServer();  // a second stop is harmless
  }
  EXPECT_EQ(threads_before, ThreadCount());
}

TEST(TcpServer, BusyPortIsReported) {
  TestServer first;
  Start(first);
  TestServer second;
  char err[CAsynTcpServer::kErrTextSize];
  EXPECT_FALSE(second.StartServer(first.ListenPort(), err));
  EXPECT_NE(nullptr, strstr(err, ("[" + std::to_string(first.ListenPort()) + "]").c_str())) << err;
  EXPECT_NE(nullptr, strstr(err, "ErrCode = ")) << err;
}

// ---- message ring ---------------------------------------------------------------

TEST(TcpServerLog, RingKeeps63LinesAndDropsTheNewest) {
  TestServer s;
  for (int i = 0; i < 70; ++i) s.PostLog("line %d", i);
  std::vector<std::string> lines = TakeAllLines(s);
  ASSERT_EQ(CAsynTcpServer::kRingLines - 1, lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // "%04d-%d-%d %02d:%02d:%02d " in local time, the text, CR LF.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, n = -1, used = 0;
    ASSERT_EQ(7, sscanf(lines[i].c_str(), "%4d-%d-%d %2d:%2d:%2d line %d%n", &y, &mo, &d, &h, &mi, &sec, &n, &used))
        << lines[i];
    EXPECT_GE(y, 2000);
    EXPECT_TRUE(mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h < 24 && mi < 60 && sec < 61) << lines[i];
    EXPECT_EQ(static_cast<int>(i), n);
    EXPECT_EQ("\r\n", lines[i].substr(static_cast<size_t>(used))) << lines[i];
    EXPECT_EQ(lines[i][4], '-');
    EXPECT_EQ(lines[i].find(" line "), lines[i].find(':') + 6);  // two-digit minutes and seconds
  }
  // Emptied: room again. Empty texts post nothing; long texts are cut.
  s.PostLog("%s", "");
  s.PostLog("%s", std::string(400, 'x').c_str());
  lines = TakeAllLines(s);
  ASSERT_EQ(1u, lines.size());
  const std::string& cut = lines[0];
  EXPECT_EQ(CAsynTcpServer::kRingTextMax + 2, cut.size() - cut.find('x'));
  EXPECT_EQ("\r\n", cut.substr(cut.size() - 2));
  char tiny[8];
  s.PostLog("abcdefghijkl");
  ASSERT_TRUE(s.TakeLine(tiny, sizeof(tiny)));
  EXPECT_EQ(7u, strlen(tiny));
}

}  // namespace

// ---- peer address classes ------------------------------------------------------

TEST(NetUtil, LoopbackAddresses) {
  const struct {
    const char* text;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.0", true},
      {"127.255.255.254", true},
      {"127.1", false},  // no dotted quad: not an address at all
      {"126.255.255.255", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"10.0.0.1", false},
      {"192.168.127.1", false},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::", false},
      {"::2", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.200.1.1", true},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},  // IPv4-compatible, not mapped
      {"fe80::1", false},
      {"", false},
      {"localhost", false},
      {"127.0.0.1 ", false},
      {"127.0.0.1:80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackAddress(c.text), c.loopback) << "'" << c.text << "'";
  }
  EXPECT_FALSE(IsLoopbackAddress(nullptr));
}
