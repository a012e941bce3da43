/*
 * Runs a TCP server as a chain of threads. The accept thread hands new sockets to the login
 * thread, which waits for a first frame, asks DoLogin and enters accepted clients in a hash table.
 * The receive thread polls the sockets of that table, cuts the bytes into frames and queues them
 * as jobs for the workers, whose replies go out through SendTo. Connections are shared by
 * reference, so one can leave the table while another thread still uses it. StopServer ends the
 * threads in the order of the chain, so no stage is fed after it has gone.
 */
#include "common/net/tcp_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/base_util.h"

namespace {

// Copies at most 15 characters and terminates.
void CopyName16(char (&dst)[16], const char* src) {
  // A null source gives an empty name. A source of 20 characters gives n = 15, so the terminator
  // lands in the last element, dst[15].
  size_t n = src ? strnlen(src, sizeof(dst) - 1) : 0;
  if (n > 0) memcpy(dst, src, n);
  dst[n] = '\0';
}

void SetErrText(char* errText, const char* format, ...) __attribute__((format(printf, 2, 3)));
void SetErrText(char* errText, const char* format, ...) {
  if (errText == nullptr) return;
  va_list args;
  va_start(args, format);
  vsnprintf(errText, CAsynTcpServer::kErrTextSize, format, args);
  va_end(args);
}

}  // namespace

// ---- connection and worker ----------------------------------------------------

CAsynConnect::~CAsynConnect() {
  // Runs when the last reference goes. Closing earlier would free the descriptor number for a new
  // socket while another thread might still send or poll on the old one.
  if (m_socket >= 0) close(m_socket);
}

void CAsynThread::Run() {
  m_running = true;
  for (;;) {
    // A null job is the only way out of this loop, so the queue must be told to quit before a
    // worker is joined. The job is freed at the end of each round, which also lets go of its
    // connection.
    std::unique_ptr<CJobItem> job = m_server->m_jobs.Pop();
    if (!job) break;
    DoOneJob(job.get());
  }
  m_running = false;
}

// ---- start and stop -----------------------------------------------------------

CAsynTcpServer::CAsynTcpServer() { memset(m_ring, 0, sizeof(m_ring)); }

CAsynTcpServer::~CAsynTcpServer() { StopServer(); }

bool CAsynTcpServer::StartThread(ThreadCtl& ctl, void (CAsynTcpServer::*body)()) {
  // Cleared before the thread exists; a flag left over from an earlier stop would end the new
  // thread at once.
  ctl.stop = false;
  try {
    ctl.thread = std::thread(body, this);
  } catch (...) {
    return false;
  }
  return true;
}

bool CAsynTcpServer::OpenListener(uint16_t port, char* errText) {
  m_startErrno = 0;
  // Non-blocking, so a client that disappears between poll and accept4 cannot leave the accept
  // thread stuck in the call.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    m_startErrno = errno;
    SetErrText(errText, "不能创建实时数据服务SOCKET,可能该端口被使用! (%s)", strerror(m_startErrno));
    return false;
  }
  // A restart right after a stop must bind although old connections linger.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(m_opt.bind_address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    close(fd);
    m_startErrno = err;
    SetErrText(errText, "绑定实时数据服务端口[%d]失败! ErrCode = %d (%s)", port, err, strerror(err));
    return false;
  }
  if (listen(fd, m_opt.backlog) != 0) {
    int err = errno;
    close(fd);
    m_startErrno = err;
    SetErrText(errText, "监听实时数据服务端口[%d]失败! ErrCode = %d (%s)", port, err, strerror(err));
    return false;
  }
  socklen_t len = sizeof(addr);
  // With port 0 the system picks a free port, and getsockname tells which one it was.
  m_port = getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? ntohs(addr.sin_port) : port;
  m_listenSocket = fd;
  return true;
}

bool CAsynTcpServer::StartServer(uint16_t port, char* errText) {
  if (errText != nullptr) errText[0] = '\0';
  // The accept thread is the last of the three to start, so a joinable one means the server
  // already runs; the port argument is then ignored.
  if (m_accept.thread.joinable()) return true;

  if (m_opt.worker_count < 0) m_opt.worker_count = 0;
  if (m_opt.worker_count > kMaxWorkers) m_opt.worker_count = kMaxWorkers;
  // A limit of 0 would keep the accept thread waiting forever, as its test is count >= limit.
  if (m_opt.connection_limit < 1) m_opt.connection_limit = 1;
  if (m_opt.connection_limit > kMaxConnections) m_opt.connection_limit = kMaxConnections;
  if (m_opt.backlog < 1) m_opt.backlog = 1;
  m_stopping = false;
  m_jobs.Reset();

  // The pipes stay open across StopServer, and Open accepts an open one, so a restart uses them
  // again. Each failure from here on calls StopServer, which copes with a half-made start: it
  // joins only threads that exist and closes the listener only if there is one.
  if (!m_recvWake.Open() || !m_loginWake.Open() || !m_acceptWake.Open()) {
    SetErrText(errText, "TCP server: no wake-up pipe, ErrCode = %d (%s)", errno, strerror(errno));
    StopServer();
    return false;
  }
  if (!m_recv.thread.joinable() && !StartThread(m_recv, &CAsynTcpServer::RecvThread)) {
    SetErrText(errText, "TCP server: cannot start the receive thread");
    StopServer();
    return false;
  }
  if (!OpenListener(port, errText)) {
    StopServer();
    return false;
  }
  if (!StartThread(m_login, &CAsynTcpServer::LoginThread) ||
      !StartThread(m_accept, &CAsynTcpServer::AcceptThread)) {
    SetErrText(errText, "TCP server: cannot start the accept thread");
    StopServer();
    return false;
  }
  // The server runs with whatever workers could be made.
  for (int i = 0; i < m_opt.worker_count; ++i) {
    std::unique_ptr<CAsynThread> worker = NewWorker();
    if (!worker) continue;
    // Must be set before the thread starts, since Run uses it in its first statement. The worker
    // lives on the heap, so the pointer given to the thread stays valid when m_workers grows.
    worker->m_server = this;
    try {
      worker->m_thread = std::thread(&CAsynThread::Run, worker.get());
    } catch (...) {
      continue;
    }
    m_workers.push_back(std::move(worker));
  }
  return true;
}

void CAsynTcpServer::StopServer() {
  // Aborts sends that wait on a slow peer, in FinishLogin and SendTo alike; without it the joins
  // below could last as long as the send limits. The stop flags are set before the signals so that
  // a woken thread finds its flag already true.
  m_stopping = true;
  m_accept.stop = true;
  m_login.stop = true;
  m_recv.stop = true;
  m_acceptWake.Signal();
  m_loginWake.Signal();
  m_recvWake.Signal();

  // The accept thread polls the listener, so it has to be gone before that descriptor is closed.
  if (m_accept.thread.joinable()) m_accept.thread.join();
  if (m_listenSocket >= 0) close(m_listenSocket);
  m_listenSocket = -1;
  if (m_login.thread.joinable()) m_login.thread.join();
  // A connection the accept thread took after the login thread's last look.
  {
    QEL::CSafeLock lock(&m_loginLock);
    for (auto& login : m_loginIncoming) {
      close(login->socket);
      --m_loginCount;
    }
    m_loginIncoming.clear();
  }
  if (m_recv.thread.joinable()) m_recv.thread.join();

  // Comes after the receive thread has ended, so no more frames arrive. A worker finishes the job
  // it has in hand and then gets null from Pop.
  m_jobs.Quit();
  for (auto& worker : m_workers) {
    if (worker->m_thread.joinable()) worker->m_thread.join();
  }
  m_workers.clear();

  // The references are moved out under the lock but released after it, so no socket is closed
  // while the table is locked.
  std::vector<std::shared_ptr<CAsynConnect>> all;
  {
    QEL::CSafeLock lock(&m_tableLock);
    for (auto& chain : m_table) {
      for (auto& conn : chain) all.push_back(std::move(conn));
      chain.clear();
    }
    m_count = 0;
    ++m_tableGen;
  }
  for (auto& conn : all) conn->m_dead = true;
  all.clear();  // closes the sockets that nobody else holds
  // Waiting jobs hold references to their connections too; freeing them lets those sockets close.
  m_jobs.Reset();

  m_accept.stop = false;
  m_login.stop = false;
  m_recv.stop = false;
  m_stopping = false;
}

// ---- accept and login ---------------------------------------------------------

void CAsynTcpServer::AcceptThread() {
  m_accept.running = true;
  while (!m_accept.stop) {
    // Connections still logging in count against the limit, so a login never
    // finishes into a full table.
    if (ConnectionCount() + m_loginCount.load() >= m_opt.connection_limit) {
      // Nothing is accepted meanwhile; further clients wait in the kernel's listen queue. With a
      // limit of 100, 97 connections and 3 logins are enough to get here.
      SleepMs(10);
      continue;
    }
    pollfd pfd[2] = {{m_listenSocket, POLLIN, 0}, {m_acceptWake.Fd(), POLLIN, 0}};
    int rc = poll(pfd, 2, 100);
    if (rc <= 0) {
      if (rc < 0 && errno != EINTR) SleepMs(10);
      continue;
    }
    // An undrained byte would make every later poll return at once.
    if (pfd[1].revents != 0) m_acceptWake.Drain();
    if ((pfd[0].revents & POLLIN) == 0) continue;

    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    int fd = accept4(m_listenSocket, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: let the system recover instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) SleepMs(10);
      continue;
    }
    SetConnectionOptions(fd);
    auto login = std::make_unique<PendingLogin>();
    login->cutter = CFrameCutter(m_opt.format);
    login->socket = fd;
    if (inet_ntop(AF_INET, &addr.sin_addr, login->peer, sizeof(login->peer)) == nullptr) login->peer[0] = '\0';
    login->port = ntohs(addr.sin_port);
    // Set once for the whole handshake, so a client that sends its login byte by byte gains no
    // extra time.
    login->deadline = SteadyMs() + m_opt.login_timeout_ms;
    // Raised before the login thread can see the entry, because that thread lowers the count again
    // when the login ends.
    ++m_loginCount;
    {
      QEL::CSafeLock lock(&m_loginLock);
      m_loginIncoming.push_back(std::move(login));
    }
    m_loginWake.Signal();
  }
  m_accept.running = false;
}

void CAsynTcpServer::LoginThread() {
  m_login.running = true;
  std::vector<std::unique_ptr<PendingLogin>> pending;
  std::vector<pollfd> pfds;
  std::vector<uint8_t> buf(kRecvBufSize);
  std::vector<uint8_t> frame;
  // Leaves a null in the vector instead of erasing, so the indexes stay valid during a walk;
  // std::erase removes the nulls afterwards.
  auto drop = [this](std::unique_ptr<PendingLogin>& login) {
    close(login->socket);
    login.reset();
    --m_loginCount;
  };

  while (!m_login.stop) {
    {
      QEL::CSafeLock lock(&m_loginLock);
      for (auto& login : m_loginIncoming) pending.push_back(std::move(login));
      m_loginIncoming.clear();
    }
    // Each handshake has its own deadline; an expired one is closed without a reply.
    int64_t now = SteadyMs();
    // Waits 100 ms at most, or less when a deadline is nearer: one that is 40 ms away gives a
    // timeout of 40.
    int timeout = 100;
    for (auto& login : pending) {
      if (now >= login->deadline) {
        drop(login);
        continue;
      }
      if (login->deadline - now < timeout) timeout = static_cast<int>(login->deadline - now);
    }
    // Has to happen before the poll set is built, because pending[i] is matched with pfds[i + 1]
    // below.
    std::erase(pending, nullptr);

    pfds.assign(1, pollfd{m_loginWake.Fd(), POLLIN, 0});
    for (auto& login : pending) pfds.push_back(pollfd{login->socket, POLLIN, 0});
    int rc = poll(pfds.data(), pfds.size(), timeout);
    if (rc <= 0) continue;
    if (pfds[0].revents != 0) m_loginWake.Drain();

    for (size_t i = 0; i < pending.size(); ++i) {
      if (pfds[i + 1].revents == 0) continue;
      PendingLogin& login = *pending[i];
      ssize_t r = RecvRetry(login.socket, buf.data(), buf.size());
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (r <= 0) {
        drop(pending[i]);
        continue;
      }
      login.cutter.Feed(buf.data(), static_cast<size_t>(r));
      // Only the first frame is the login. Whatever follows it stays in the cutter and travels on
      // with the PendingLogin.
      if (login.cutter.Next(frame)) {
        FinishLogin(std::move(pending[i]), frame.data(), static_cast<uint32_t>(frame.size()));
      } else if (login.cutter.State() == CFrameCutter::kPartial &&
                 login.cutter.Expected() > m_opt.login_frame_limit) {
        // Do not collect megabytes for a login: the header is enough to refuse it.
        uint8_t header[kFrameHeaderSize];
        // Copied out before Clear empties the cutter. DoLogin then sees a frame of just
        // kFrameHeaderSize bytes, and no later bytes are taken for requests.
        memcpy(header, login.cutter.PartialData(), sizeof(header));
        login.cutter.Clear();
        FinishLogin(std::move(pending[i]), header, sizeof(header));
      }
    }
    std::erase(pending, nullptr);
  }

  {
    QEL::CSafeLock lock(&m_loginLock);
    for (auto& login : m_loginIncoming) pending.push_back(std::move(login));
    m_loginIncoming.clear();
  }
  for (auto& login : pending) {
    if (login) drop(login);
  }
  m_login.running = false;
}

// Takes over the socket and either gives it to a registered connection or closes it. It runs on
// the login thread, so other handshakes wait while DoLogin decides.
void CAsynTcpServer::FinishLogin(std::unique_ptr<PendingLogin> login, const uint8_t* frame, uint32_t length) {
  CLoginRequest req;
  req.frame = frame;
  req.length = length;
  req.peer = login->peer;
  req.port = login->port;
  CLoginResult res;
  bool ok = DoLogin(req, res);
  if (!res.reply.empty()) {
    // Refusals are answered as well. The reply goes out before Register makes the connection
    // visible, so no other message can reach the client ahead of it.
    SendResult sent = SendWhole(login->socket, res.reply.data(), res.reply.size(), m_opt.login_reply_ms,
                                m_opt.login_reply_ms, &m_stopping, nullptr);
    if (sent != SendResult::kOk) ok = false;
  }
  // Requests the client sent right behind its login frame are served, not lost.
  std::vector<std::vector<uint8_t>> carried;
  // Done before Register, which moves the cutter into the connection, where the receive thread may
  // start feeding it at once.
  if (ok) {
    std::vector<uint8_t> next;
    while (login->cutter.Next(next)) carried.push_back(std::move(next));
  }
  std::shared_ptr<CAsynConnect> conn = ok ? Register(*login, res) : nullptr;
  if (!conn) close(login->socket);
  // Lowered only after Register has raised m_count, so a new connection is briefly counted twice
  // rather than not at all.
  --m_loginCount;
  if (!conn) return;
  for (auto& f : carried) QueueJob(conn, std::move(f));
  // Makes the receive thread poll the new socket now instead of after its current wait of up to
  // 100 ms.
  m_recvWake.Signal();
}

std::shared_ptr<CAsynConnect> CAsynTcpServer::Register(PendingLogin& login, const CLoginResult& res) {
  QEL::CSafeLock lock(&m_tableLock);
  // The accept thread adds two counts read at different moments, so its test is only an estimate;
  // this one, under the lock, is exact.
  if (m_count >= m_opt.connection_limit) return nullptr;
  // The next id not in use; 0 is skipped when the counter wraps.
  uint32_t wid = 0;
  // The search skips ids that long-lived connections still hold. At the wrap, m_nextWid 4294967295
  // is given out and becomes 0; the next login then gets 1 and leaves 2.
  do {
    wid = m_nextWid++;
    if (wid == 0) {
      wid = 1;
      m_nextWid = 2;
    }
  } while (FindLocked(wid));

  std::shared_ptr<CAsynConnect> conn(new CAsynConnect());
  conn->m_wid = wid;
  conn->m_socket = login.socket;
  conn->m_port = login.port;
  conn->m_connected = NowSeconds();
  CopyName16(conn->m_peer, login.peer);
  CopyName16(conn->m_user, res.user);
  CopyName16(conn->m_role, res.role);
  // Carries over the start of a frame that is still incomplete, so the receive thread continues in
  // the middle of it.
  conn->m_cutter = std::move(login.cutter);
  login.socket = -1;  // the connection owns it now

  auto& chain = m_table[wid % kBuckets];
  chain.insert(chain.begin(), conn);
  ++m_count;
  // Every change of the table raises this number, which tells the receive thread to rebuild its
  // poll set.
  ++m_tableGen;
  // Takes m_ringLock while m_tableLock is held, so code that holds m_ringLock must not ask for
  // m_tableLock.
  PostLog("AddConnect %s,WID = %d, PORT = %d,SOCKET = %d", conn->m_peer, static_cast<int>(wid), conn->m_port,
          conn->m_socket);
  return conn;
}

// ---- receive ------------------------------------------------------------------

void CAsynTcpServer::RecvThread() {
  m_recv.running = true;
  std::vector<std::shared_ptr<CAsynConnect>> conns;
  // A value the counter does not reach in practice, so the first pass builds the poll set.
  uint64_t gen = ~0ull;
  std::vector<pollfd> pfds;
  std::vector<uint8_t> buf(kRecvBufSize);
  std::vector<uint8_t> frame;

  while (!m_recv.stop) {
    if (gen != m_tableGen.load()) {
      // The poll set holds references, so no socket of it can be closed (and
      // its number reused) before this pass is over.
      QEL::CSafeLock lock(&m_tableLock);
      conns.clear();
      for (auto& chain : m_table) conns.insert(conns.end(), chain.begin(), chain.end());
      // Read under the lock that guards the changes, so the number belongs to exactly the list
      // just copied.
      gen = m_tableGen.load();
    }
    pfds.assign(1, pollfd{m_recvWake.Fd(), POLLIN, 0});
    for (auto& conn : conns) pfds.push_back(pollfd{conn->m_socket, POLLIN, 0});
    int rc = poll(pfds.data(), pfds.size(), 100);
    if (rc <= 0) {
      if (rc < 0 && errno != EINTR) SleepMs(10);
      continue;
    }
    if (pfds[0].revents != 0) m_recvWake.Drain();

    for (size_t i = 0; i < conns.size(); ++i) {
      const short rev = pfds[i + 1].revents;
      if (rev == 0) continue;
      const std::shared_ptr<CAsynConnect>& conn = conns[i];
      // A worker may have removed the connection since the poll set was made.
      if (conn->Dead()) continue;
      if (rev & POLLNVAL) {
        Remove(conn, RemoveCause::kReceive);
        continue;
      }
      // Readable, hung up or in error: recv tells which.
      ssize_t r = RecvRetry(conn->m_socket, buf.data(), buf.size());
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (r <= 0) {
        Remove(conn, RemoveCause::kReceive);
        continue;
      }
      // One read per connection and pass keeps a busy client from holding up the rest; poll
      // reports what is left next time. The cutter needs no lock here, as Register fills it before
      // the connection enters the table.
      conn->m_bytesIn += r;
      conn->m_cutter.Feed(buf.data(), static_cast<size_t>(r));
      while (conn->m_cutter.Next(frame)) QueueJob(conn, std::move(frame));
    }
  }
  conns.clear();
  m_recv.running = false;
}

void CAsynTcpServer::QueueJob(const std::shared_ptr<CAsynConnect>& conn, std::vector<uint8_t>&& frame) {
  // When Push refuses the job, it still belongs to this function and is freed on return.
  auto job = std::make_unique<CJobItem>();
  job->wid = conn->m_wid;
  job->conn = conn;
  job->frame = std::move(frame);
  // A full queue loses the frame; the client's request times out.
  if (!m_jobs.Push(job)) ++m_droppedJobs;
}

// Several threads may remove the same connection at once; the one that finds it in the chain does
// the counting, logging and clean-up. SendTo calls this with the connection's m_sendLock held, so
// that lock must not be taken here.
void CAsynTcpServer::Remove(const std::shared_ptr<CAsynConnect>& conn, RemoveCause cause) {
  bool removed = false;
  {
    QEL::CSafeLock lock(&m_tableLock);
    auto& chain = m_table[conn->m_wid % kBuckets];
    for (auto it = chain.begin(); it != chain.end(); ++it) {
      // Compares the object and not the id, since an id can be given out again.
      if (it->get() != conn.get()) continue;
      chain.erase(it);
      --m_count;
      ++m_tableGen;
      removed = true;
      break;
    }
    if (removed) {
      if (cause == RemoveCause::kSend) {
        PostLog("DelConnect @ W %s,WID = %d,PORT = %d,SOCKET = %d", conn->m_peer, static_cast<int>(conn->m_wid),
                conn->m_port, conn->m_socket);
      } else {
        PostLog("DelConnect %s,WID = %d,PORT = %d,SOCKET = %d", conn->m_peer, static_cast<int>(conn->m_wid),
                conn->m_port, conn->m_socket);
      }
    }
  }
  conn->m_dead = true;
  // Ends a reply another worker may be blocked in; the descriptor stays ours
  // until the last reference goes.
  shutdown(conn->m_socket, SHUT_RDWR);
  if (!removed) return;
  // Requests still waiting are dropped, as their replies could no longer be delivered. The signal
  // then makes the receive thread give up its reference soon.
  m_jobs.RemoveWid(conn->m_wid);
  m_recvWake.Signal();
}

// ---- sending and the table ----------------------------------------------------

bool CAsynTcpServer::SendToConnection(uint32_t wid, const void* data, size_t length) {
  return SendTo(FindConnection(wid), data, length);
}

bool CAsynTcpServer::SendToConnection(const CJobItem& job, const void* data, size_t length) {
  // The job's own reference reaches the connection that sent the frame even if its id has since
  // passed to another client.
  return SendTo(job.conn ? job.conn : FindConnection(job.wid), data, length);
}

bool CAsynTcpServer::SendTo(const std::shared_ptr<CAsynConnect>& conn, const void* data, size_t length) {
  if (!conn) return false;
  // Held for the whole block, so replies of two workers cannot mix on the wire. Dead is tested
  // after the wait for the lock, because the connection may have been removed meanwhile.
  QEL::CSafeLock send_lock(&conn->m_sendLock);
  if (conn->Dead()) return false;
  SendResult result = SendWhole(conn->m_socket, data, length, m_opt.send_stall_ms, m_opt.send_total_ms,
                                &m_stopping, &conn->m_bytesOut);
  // Any other result may leave half a frame sent, after which the client could not find the start
  // of the next one.
  if (result == SendResult::kOk) return true;
  // A peer that does not take its reply in time loses the connection, so
  // it cannot hold a worker again.
  Remove(conn, RemoveCause::kSend);
  return false;
}

// The caller holds m_tableLock. The returned reference keeps the connection alive after the lock
// is released.
std::shared_ptr<CAsynConnect> CAsynTcpServer::FindLocked(uint32_t wid) {
  for (auto& conn : m_table[wid % kBuckets]) {
    if (conn->m_wid == wid) return conn;
  }
  return nullptr;
}

std::shared_ptr<CAsynConnect> CAsynTcpServer::FindConnection(uint32_t wid) {
  QEL::CSafeLock lock(&m_tableLock);
  return FindLocked(wid);
}

void CAsynTcpServer::ForEachConnection(const std::function<bool(const CAsynConnect&)>& fn) {
  // The references keep each connection alive while fn looks at it; fn runs
  // with no lock held, so it may call back into the server.
  std::vector<std::shared_ptr<CAsynConnect>> conns;
  {
    QEL::CSafeLock lock(&m_tableLock);
    conns.reserve(m_count);
    for (auto& chain : m_table) conns.insert(conns.end(), chain.begin(), chain.end());
  }
  // Connections that log in after the copy was made are not visited.
  for (const auto& conn : conns) {
    if (conn->Dead()) continue;  // left the table since the walk began
    if (!fn(*conn)) return;
  }
}

bool CAsynTcpServer::CloseConnection(uint32_t wid) {
  std::shared_ptr<CAsynConnect> conn = FindConnection(wid);
  if (!conn) return false;
  // Also reports true when another thread removes the connection between the lookup and this call.
  Remove(conn, RemoveCause::kClose);
  return true;
}

uint32_t CAsynTcpServer::ConnectionCount() {
  QEL::CSafeLock lock(&m_tableLock);
  return m_count;
}

void CAsynTcpServer::SetNextWid(uint32_t wid) {
  QEL::CSafeLock lock(&m_tableLock);
  // Ids in use are skipped at the next login, and 0 leads to id 1.
  m_nextWid = wid;
}

// ---- message ring ---------------------------------------------------------------

void CAsynTcpServer::PostLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PostLineV(format, args);
  va_end(args);
}

void CAsynTcpServer::PostLineV(const char* format, va_list args) {
  char text[kRingTextMax + 1];
  int n = vsnprintf(text, sizeof(text), format, args);
  // Drops empty lines and format errors; a text longer than kRingTextMax is kept, but cut.
  if (n <= 0 || text[0] == '\0') return;
  char stamp[24];  // "yyyy-m-d hh:mm:ss " fits with room; text and CR LF then fit the slot
  // Formatted before the lock is taken, so posting threads hold each other up only for the copy
  // into the slot.
  FormatLogStamp(NowSeconds(), stamp, sizeof(stamp));
  QEL::CSafeLock lock(&m_ringLock);
  // One slot stays empty so that equal indexes can mean an empty ring. With 4 slots, read 0 and
  // write 3 give (3 + 1) % 4 = 0: full with 3 lines.
  if ((m_ringWrite + 1) % kRingLines == m_ringRead) return;  // full: the newest line is lost
  snprintf(m_ring[m_ringWrite], kRingLineSize, "%s%s\r\n", stamp, text);
  m_ringWrite = (m_ringWrite + 1) % kRingLines;
}

bool CAsynTcpServer::TakeLine(char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return false;
  QEL::CSafeLock lock(&m_ringLock);
  if (m_ringRead == m_ringWrite) return false;
  // Copied under the lock, because the slot may be written again once m_ringRead moves on. A line
  // too long for out is cut and its rest is lost.
  snprintf(out, out_size, "%s", m_ring[m_ringRead]);
  m_ringRead = (m_ringRead + 1) % kRingLines;
  return true;
}
