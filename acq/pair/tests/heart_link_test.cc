// The heartbeat link over loopback: the main against raw sockets, the
// standby against a scripted main, and a main and a standby together.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "acq/pair/heart_link.h"
#include "common/safe_lock.h"

namespace acq {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Builds one complete frame and returns a copy, as the buffer ends with this function.
Bytes Frame(uint8_t command, uint8_t status, const uint8_t* payload = nullptr, size_t n = 0) {
  HeartFrameBuf b;
  EXPECT_TRUE(b.Build(command, 0, 0, status, payload, n));
  return Bytes(b.Data(), b.Data() + b.Length());
}

Bytes Login() {
  uint8_t p[kHeartPayloadSize];
  HeartLoginPayload(HeartLocalTime(), p);
  return Frame(kHeartLogin, 0, p, sizeof(p));
}

// link is the standby's database-link flag and becomes the first four payload bytes, at offset 16
// of the frame.
Bytes Beat(uint32_t link) {
  uint8_t p[kHeartPayloadSize];
  HeartBeatPayload(link, HeartLocalTime(), p);
  return Frame(kHeartBeat, 0, p, sizeof(p));
}

// Waits until cond holds, at most 10 s.
bool WaitUntil(const std::function<bool()>& cond) {
  // 1000 rounds of 10 ms make the 10 s. The check after the loop catches a condition that came
  // true during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Owns one TCP socket and closes it when it goes out of scope. The argument type picks the
// constructor: a uint16_t is a port to connect to, an int is a descriptor already connected. A
// port given as a plain number would be an int and be taken for a descriptor.
class Raw {
 public:
  explicit Raw(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  explicit Raw(int fd) : fd_(fd), ok_(true) {}
  ~Raw() { close(fd_); }
  bool Ok() const { return ok_; }
  // MSG_NOSIGNAL turns a send to a closed peer into an error that the assertion reports, instead
  // of a SIGPIPE that would end the whole test program.
  void Send(const Bytes& b) { ASSERT_EQ(static_cast<ssize_t>(b.size()), send(fd_, b.data(), b.size(), MSG_NOSIGNAL)); }
  // Exactly n bytes within 5 s; fewer when the peer closed or went silent.
  Bytes Read(size_t n, int ms = 5000) {
    Bytes out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout starts again for each piece that arrives, so it limits silence and not the
      // total time.
      if (poll(&p, 1, ms) != 1) break;
      uint8_t buf[256];
      // Asks for no more than is still missing, so the start of a following answer stays in the
      // socket for the next Read.
      ssize_t r = recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // True when the peer closes within 5 s (nothing else arriving).
  bool Closed() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    uint8_t b;
    // 0 is an orderly close and -1 a reset; both count as closed. A byte that does arrive is
    // consumed and gives false.
    return recv(fd_, &b, 1, 0) <= 0;
  }

 private:
  int fd_;
  bool ok_;
};

class MainSide : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server works on the fixture's st_ and asks own_ through the callback, so a test can
    // change the main's database link while the server runs.
    srv_ = std::make_unique<CHeartServer>(&st_, [this] { return own_.load(); });
    char err[CAsynTcpServer::kErrTextSize] = {0};
    ASSERT_TRUE(srv_->Start(0, INADDR_LOOPBACK, {}, err)) << err;
    port_ = srv_->ListenPort();
  }
  void TearDown() override { srv_->Stop(); }

  HeartState st_;
  std::atomic<bool> own_{false};
  // Declared after st_ and own_ and therefore destroyed before them, which keeps the server's
  // pointer and callback valid for its whole life.
  std::unique_ptr<CHeartServer> srv_;
  uint16_t port_ = 0;
};

TEST_F(MainSide, LoginRefusals) {
  Bytes bad_crc = Login();
  // Byte 20 is in the payload, so the header stays valid and the payload CRC alone is wrong.
  bad_crc[20] ^= 1;
  Bytes l35 = Login();
  l35.pop_back();
  // The new length and header CRC make this a well-formed frame of 35 bytes; its size is what the
  // main must object to.
  FrameStoreLe32(l35.data() + 4, 35);
  FrameStoreLe32(l35.data() + 12, FrameHeaderCrc(l35.data()));
  struct Case {
    const char* what;
    Bytes first;
  } cases[] = {{"payload CRC", bad_crc}, {"heartbeat first", Beat(1)}, {"35 bytes", l35}};
  for (const Case& c : cases) {
    Raw r(port_);
    ASSERT_TRUE(r.Ok());
    r.Send(c.first);
    EXPECT_TRUE(r.Closed()) << c.what;
  }
  Raw late(port_);
  // Connected but silent for longer than the main waits for a login, so even a correct one comes
  // too late.
  std::this_thread::sleep_for(1100ms);
  Bytes l = Login();
  late.Send(l);
  EXPECT_TRUE(late.Closed()) << "login after 1.1 s";
  // Refused connections must leave the count: a main without its own link takes any count above 0
  // as a standby being there, and then trusts the standby's flag.
  EXPECT_TRUE(WaitUntil([&] { return srv_->ConnectionCount() == 0; }));
}

TEST_F(MainSide, GarbageBeforeLoginIsAccepted) {
  Raw r(port_);
  // Holds the first three marker bytes followed by a wrong one, so the main has to drop a false
  // start before it finds the login.
  Bytes stream = {0x00, 0x9A, 0xA9, 0x9A, 0x55};
  Bytes l = Login();
  stream.insert(stream.end(), l.begin(), l.end());
  r.Send(stream);
  // A login is answered with a bare heartbeat header of status 0, not with a login frame.
  EXPECT_EQ(Frame(kHeartBeat, 0), r.Read(16));
  EXPECT_TRUE(WaitUntil([&] { return srv_->ConnectionCount() == 1; }));
}

TEST_F(MainSide, Beats) {
  Raw r(port_);
  r.Send(Login());
  ASSERT_EQ(Frame(kHeartBeat, 0), r.Read(16));
  const Bytes ok = Frame(kHeartBeat, kHeartStatusOk), lost = Frame(kHeartBeat, kHeartStatusMainLost),
              bad = Frame(kHeartBad, kHeartStatusBad);

  // 0xFE only while the main has no link and the standby reports one.
  r.Send(Beat(1));
  EXPECT_EQ(lost, r.Read(16));
  EXPECT_EQ(1, st_.standby_link.load());
  // The beat is stamped as well as its flag; without the stamp the upload rule would treat the
  // flag as never reported.
  EXPECT_GT(st_.last_beat_ms.load(), 0);
  own_ = true;
  r.Send(Beat(1));
  // The standby's flag is still 1, but the main has its link again and so does not hand over.
  EXPECT_EQ(ok, r.Read(16));
  own_ = false;
  r.Send(Beat(0));
  // With neither side linked the answer is OK: the standby stays still and the main, seeing flag
  // 0, keeps the upload.
  EXPECT_EQ(ok, r.Read(16));
  EXPECT_EQ(0, st_.standby_link.load());

  // Another command of the right size: refused, flag kept.
  r.Send(Beat(1));
  EXPECT_EQ(lost, r.Read(16));
  // A login has the same 36 bytes as a beat, so the command is the one thing wrong with it.
  r.Send(Login());
  EXPECT_EQ(bad, r.Read(16));
  EXPECT_EQ(1, st_.standby_link.load());

  // 35 bytes: refused, flag cleared.
  Bytes b35 = Beat(1);
  b35.pop_back();
  FrameStoreLe32(b35.data() + 4, 35);
  FrameStoreLe32(b35.data() + 12, FrameHeaderCrc(b35.data()));
  r.Send(b35);
  // A refusal does not end the connection: the beats that follow use the same socket and are
  // answered.
  EXPECT_EQ(bad, r.Read(16));
  EXPECT_EQ(0, st_.standby_link.load());

  // A damaged payload: refused, flag cleared.
  r.Send(Beat(1));
  // Waiting for this answer makes sure the flag is 1 before the damaged beat arrives, so the 0
  // below can only come from the refusal.
  EXPECT_EQ(lost, r.Read(16));
  Bytes damaged = Beat(1);
  // Byte 33 falls in the payload's CRC, which takes bytes 32 to 35; the header CRC still matches.
  damaged[33] ^= 0x40;
  r.Send(damaged);
  EXPECT_EQ(bad, r.Read(16));
  EXPECT_EQ(0, st_.standby_link.load());

  // 3.5 s without a heartbeat: the main forgets the flag and uploads.
  r.Send(Beat(1));
  EXPECT_EQ(lost, r.Read(16));
  // Later times are reckoned from this stamp, so the test need not wait. At +1000 ms the flag
  // holds the main back; at +3500 ms it is over the 3000 ms limit and is cleared, so the two calls
  // cannot change places.
  const int64_t last = st_.last_beat_ms.load();
  EXPECT_EQ(0, MayUploadOver(st_, true, srv_->ConnectionCount(), last + 1000, [] { return false; }));
  EXPECT_EQ(1, MayUploadOver(st_, true, srv_->ConnectionCount(), last + 3500, [] { return false; }));
  EXPECT_EQ(0, st_.standby_link.load());
}

TEST(HeartAllow, OutsiderRefused) {
  HeartState st;
  CHeartServer srv(&st, [] { return true; });
  CCtrlAllowList allow;
  // Loopback, where the test connects from, is not in this range.
  allow.Parse("10.0.0.0/8");
  srv.SetAllowList(&allow);
  std::vector<std::string> lines;
  QEL::CMutex lock;
  char err[CAsynTcpServer::kErrTextSize] = {0};
  ASSERT_TRUE(srv.Start(0, INADDR_LOOPBACK,
                        [&](const std::string& l) {
                          QEL::CSafeLock g(&lock);
                          lines.push_back(l);
                        },
                        err))
      << err;
  Raw r(srv.ListenPort());
  r.Send(Login());
  EXPECT_TRUE(r.Closed());
  // The line may be written after the peer sees the close, so it is waited for and not read once.
  EXPECT_TRUE(WaitUntil([&] {
    QEL::CSafeLock g(&lock);
    for (const std::string& l : lines)
      if (l.find("heartallow") != std::string::npos) return true;
    return false;
  }));
  // allow, lines and lock are declared after srv and so are destroyed first; stopping here ends
  // the server's work while they still exist.
  srv.Stop();
}

// A main played by the test: answers the login and each beat as told.
class ScriptedMain {
 public:
  ScriptedMain() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks one and getsockname reads it back. Since the
    // socket listens from here on, a client may connect even before Run.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 8);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ScriptedMain() {
    // Both loops of the thread test this flag, so it has to be set before the join. The listening
    // socket is closed last because the thread still uses it until then.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }

  // Each accepted connection: read the login, answer login_answer; then
  // answer every beat with beat_answer (read each time). close_at_once:
  // close every connection as soon as it is accepted.
  void Run(Bytes login_answer, bool close_at_once = false) {
    thread_ = std::thread([this, login_answer, close_at_once] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The short wait lets the loop look at stop_ about every 50 ms while nobody connects.
        if (poll(&p, 1, 50) != 1) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++accepted_;
        // Takes over the descriptor, so every continue or break below also closes the connection.
        Raw conn(c);
        if (close_at_once) continue;
        Bytes login = conn.Read(kHeartFrameSize);
        if (login.size() != kHeartFrameSize || login[8] != kHeartLogin) continue;
        conn.Send(login_answer);
        while (!stop_) {
          Bytes beat = conn.Read(kHeartFrameSize, 100);
          if (beat.empty()) continue;
          if (beat.size() != kHeartFrameSize) break;
          // Stored before beats_ is raised, so a test that sees the new count also sees the flag
          // of that beat or a later one.
          last_flag_ = static_cast<int>(FrameLoadLe32(beat.data() + 16));
          ++beats_;
          // The answer is read under the lock for each beat, so SetBeatAnswer takes effect on a
          // running connection.
          QEL::CSafeLock g(&lock_);
          conn.Send(beat_answer_);
        }
      }
    });
  }
  void SetBeatAnswer(const Bytes& b) {
    QEL::CSafeLock g(&lock_);
    beat_answer_ = b;
  }

  std::atomic<int> accepted_{0};
  std::atomic<int> beats_{0};
  // -1 means no beat has come yet, which a test can tell from a reported flag of 0.
  std::atomic<int> last_flag_{-1};

 private:
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  QEL::CMutex lock_;
  Bytes beat_answer_ = Frame(kHeartBeat, 0);
};

// Both the command and the status have to match: only a heartbeat answer with status 0 makes the
// login succeed.
TEST(Standby, LoginAnswers) {
  struct Case {
    Bytes answer;
    bool accepted;
  } cases[] = {{Frame(kHeartBeat, 0), true},
               {Frame(kHeartBad, kHeartStatusBad), false},
               {Frame(kHeartLogin, 0), false},  // an echo of the login's own command and status
               {Frame(kHeartBeat, kHeartStatusMainLost), false}};
  for (const Case& c : cases) {
    ScriptedMain main;
    main.Run(c.answer);
    HeartState st;
    CHeartClient client(&st, [] { return true; });
    // The 1 is the starting value in HeartState, which keeps a new standby from uploading before
    // it has tried its main.
    EXPECT_EQ(1, client.IsLinked());  // before any attempt
    client.SetEndpoint("127.0.0.1", main.Port());
    EXPECT_EQ(c.accepted, client.Connect()) << int(c.answer[8]) << "/" << int(c.answer[11]);
  }
  HeartState st;
  CHeartClient client(&st, [] { return true; });
  client.SetEndpoint("0.0.0.0", 1);
  EXPECT_FALSE(client.Connect());
  client.SetEndpoint("", 1);
  EXPECT_FALSE(client.Connect());
}

TEST(Standby, BeatsAndAnswers) {
  ScriptedMain main;
  main.Run(Frame(kHeartBeat, 0));
  HeartState st;
  std::atomic<bool> own{true};
  CHeartClient client(&st, [&] { return own.load(); });
  client.SetEndpoint("127.0.0.1", main.Port());
  client.Start();
  // The script sends an answer before it reads the next beat, so by the third beat two answers
  // have gone out.
  ASSERT_TRUE(WaitUntil([&] { return main.beats_ >= 3; }));
  EXPECT_EQ(1, main.last_flag_.load());
  EXPECT_EQ(1, client.IsLinked());
  // Link up and no lost status: the standby holds, although its own database link is there.
  EXPECT_EQ(0, MayUploadOver(st, false, 0, SteadyMs(), [] { return true; }));

  main.SetBeatAnswer(Frame(kHeartBeat, kHeartStatusMainLost));
  // The new status reaches the standby with the answer to a later beat, so it has to be waited
  // for.
  ASSERT_TRUE(WaitUntil([&] { return st.main_lost.load() == kHeartStatusMainLost; }));
  EXPECT_EQ(1, MayUploadOver(st, false, 0, SteadyMs(), [] { return true; }));
  main.SetBeatAnswer(Frame(kHeartBeat, kHeartStatusOk));
  ASSERT_TRUE(WaitUntil([&] { return st.main_lost.load() == 0; }));

  own = false;
  // Shows that the client asks its callback again while connected and not just once at login.
  ASSERT_TRUE(WaitUntil([&] { return main.last_flag_.load() == 0; }));

  main.SetBeatAnswer(Frame(kHeartBad, kHeartStatusBad));
  ASSERT_TRUE(WaitUntil([&] { return client.IsLinked() == 0; }));
  // The broken link is enough for the standby to upload, whatever main_lost holds.
  EXPECT_EQ(1, MayUploadOver(st, false, 0, SteadyMs(), [] { return true; }));
  client.Stop();
  EXPECT_FALSE(client.Running());
}

TEST(Standby, ReconnectsEvery100Ms) {
  ScriptedMain main;
  // The login answer is empty because each connection is closed before one would be sent.
  main.Run({}, true);
  HeartState st;
  CHeartClient client(&st, [] { return true; });
  client.SetEndpoint("127.0.0.1", main.Port());
  client.Start();
  ASSERT_TRUE(WaitUntil([&] { return main.accepted_ >= 1; }));
  // Counting starts at the first accepted connection, so the time the client needs to start does
  // not matter.
  const int first = main.accepted_.load();
  std::this_thread::sleep_for(1000ms);
  const int in_a_second = main.accepted_.load() - first;
  EXPECT_GE(in_a_second, 3);   // about 10, loosely: the machine may be busy
  EXPECT_LE(in_a_second, 15);  // never a tight loop
  // Failed attempts have replaced the starting value 1, so this standby would now upload.
  EXPECT_EQ(0, client.IsLinked());
  client.Stop();
}

TEST(Pair, MainAndStandby) {
  // One state for each side: what they know of each other passes over the socket alone.
  HeartState main_st, sb_st;
  std::atomic<bool> main_db{true}, sb_db{true};
  auto srv = std::make_unique<CHeartServer>(&main_st, [&] { return main_db.load(); });
  char err[CAsynTcpServer::kErrTextSize] = {0};
  ASSERT_TRUE(srv->Start(0, INADDR_LOOPBACK, {}, err)) << err;
  const uint16_t port = srv->ListenPort();
  CHeartClient client(&sb_st, [&] { return sb_db.load(); });
  client.SetEndpoint("127.0.0.1", port);
  client.Start();
  // Holds srv by reference, so it must not be called between srv.reset() and the new server below.
  auto main_may = [&] { return MayUploadOver(main_st, true, srv->ConnectionCount(), SteadyMs(), [&] { return main_db.load(); }); };
  auto sb_may = [&] { return MayUploadOver(sb_st, false, 0, SteadyMs(), [] { return true; }); };

  // The flag arrives with the first beat, after the login, so a connection count of 1 alone would
  // be too early.
  ASSERT_TRUE(WaitUntil([&] { return main_st.standby_link.load() == 1 && srv->ConnectionCount() == 1; }));
  EXPECT_EQ(1, main_may());
  EXPECT_EQ(0, sb_may());

  // The main loses its database: the standby takes over, the main holds.
  main_db = false;
  // The standby learns of the loss from status 0xFE in the answer to a beat. The main holds at the
  // same time because the standby's flag is 1, its beat is recent and it is connected.
  ASSERT_TRUE(WaitUntil([&] { return sb_may() == 1; }));
  EXPECT_EQ(0, main_may());
  main_db = true;
  ASSERT_TRUE(WaitUntil([&] { return sb_may() == 0; }));

  // The main goes away: the standby uploads; it comes back: the standby stops.
  srv->Stop();
  srv.reset();
  // No answer can report a loss now; the standby takes over because its link is down.
  ASSERT_TRUE(WaitUntil([&] { return sb_may() == 1; }));
  srv = std::make_unique<CHeartServer>(&main_st, [&] { return main_db.load(); });
  // Uses the port saved at the start, since the client goes on trying that endpoint. main_st is
  // carried over with whatever the first server left in it.
  ASSERT_TRUE(srv->Start(port, INADDR_LOOPBACK, {}, err)) << err;
  ASSERT_TRUE(WaitUntil([&] { return sb_may() == 0; }));
  client.Stop();
  srv->Stop();
}

}  // namespace
}  // namespace acq
