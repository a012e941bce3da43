// Hostile slaves, scripted in the test over TCP and over a pty: broken,
// foreign, partial, flooding and silent answers. The driver must never crash,
// never deliver a value from a bad answer, decode the next good answer right
// and stop within 2 s. Runs in the AddressSanitizer pass too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drivers/modbus/mod_com.h"
#include "drivers/modbus/mod_crc.h"
#include "drivers/modbus/tests/modbus_test_util.h"

namespace modbus::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes WithCrc(Bytes b) {
  // The two bytes must exist before AppendCrc fills them in; the length it gets leaves them out.
  // Order 12 puts the low byte first.
  b.resize(b.size() + 2);
  AppendCrc(b.data(), static_cast<int>(b.size() - 2), 12);
  return b;
}

// The device polled: unit 1, holding 0..1 FLOAT and 2 SHORT, one request
// (0, 3). Good answers carry 1.5 and 42; bad ones 10.0 and 99, so a value
// taken from a bad answer shows.
CModDec Device() {
  CModDec d;
  d.name = "H";
  d.address = 1;
  // High byte first for both 32-bit kinds, so the data bytes in this file read like the numbers
  // they stand for.
  d.seq4 = d.seqF = 4321;
  CModItem f, s;
  f.name = "F";
  f.function = 3;
  f.reg = 0;
  f.type = kTypeFloat;
  s.name = "S";
  s.function = 3;
  s.reg = 2;
  s.type = kTypeShort;
  d.points = {f, s};
  return d;
}
// Byte count 6, then 3F C0 00 00 for the FLOAT and 00 2A (42) for the SHORT.
const Bytes kGoodPdu = {0x01, 0x03, 0x06, 0x3F, 0xC0, 0x00, 0x00, 0x00, 0x2A};
// The same layout with 41 20 00 00 (10.0) and 00 63 (99). The size fits the request, so each bad
// answer is wrong only where its case makes it so.
const Bytes kBadData = {0x41, 0x20, 0x00, 0x00, 0x00, 0x63};

// The length is a separate argument so that a case can announce a size that differs from the
// payload. The overload below fills in the true one.
Bytes Mbap(const Bytes& payload, uint16_t length) {
  Bytes b = {0xF5, 0x5F, 0x00, 0x00, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes Mbap(const Bytes& payload) { return Mbap(payload, static_cast<uint16_t>(payload.size())); }
// The count is not derived from the data, which lets a case send a byte count that is too large or
// too small.
Bytes Pdu(uint8_t unit, uint8_t fn, uint8_t count, const Bytes& data) {
  Bytes b = {unit, fn, count};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the slave does with one request.
struct Action {
  // Left empty, the slave reads the request and stays silent.
  std::vector<Bytes> pieces;  // sent one after another
  int gapMs = 0;              // between pieces
  bool reset = false;         // then the connection is reset
};

// An empty collection passes too, so a test that also needs proof of delivery has to wait for
// values separately.
bool ValuesRight(const std::map<std::string, std::vector<Collector::Value>>& v) {
  bool ok = true;
  for (const auto& [tag, list] : v)
    for (const Collector::Value& x : list) {
      // 1.5 has an exact float representation, so comparing with == is sound here. Any tag that is
      // neither a point nor the device status fails the check.
      if (tag == "H.F") ok &= x.type == VT_FLOAT32 && x.f32 == 1.5f;
      else if (tag == "H.S") ok &= x.i32 == 42;
      else if (tag != "H.dac_device_status") ok = false;
    }
  return ok;
}

// ---- over TCP -----------------------------------------------------------

class ScriptedTcpSlave {
 public:
  // script(n) is asked for the n-th request (0-based); neverReadMs keeps the
  // first connection unread that long.
  ScriptedTcpSlave(std::function<Action(int)> script, int neverReadMs = 0)
      : script_(std::move(script)), neverReadMs_(neverReadMs) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen, because accepted sockets take their buffer size from the listening one.
    // With little room, unread requests back up into the driver's sends sooner.
    if (neverReadMs_ > 0) {
      int small = 1024;
      setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    // The port stays 0, so the system picks a free one and getsockname below reads it back. Tests
    // can then run side by side without a fixed port.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(listen_, 4);
    socklen_t len = sizeof sa;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, when the listening socket and the port are ready for the thread to use.
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedTcpSlave() {
    stop_ = true;
    // The join comes before the close, so the thread cannot use the descriptor after it is gone.
    thread_.join();
    close(listen_);
  }
  int Port() const { return port_; }
  int Requests() const { return requests_; }

 private:
  // Waits in slices of at most 20 ms so that stop_ is noticed soon, however long ms is.
  bool WaitReadable(int fd, int ms) {
    long long end = NowMs() + ms;
    while (!stop_ && NowMs() < end) {
      pollfd p{fd, POLLIN, 0};
      // A closed or failed connection also ends the poll; the recv that follows then returns 0 or
      // an error, and ReadN gives up.
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  // Exactly n bytes, or false (closed, stopped).
  bool ReadN(int fd, uint8_t* b, int n) {
    int got = 0;
    while (got < n) {
      // The long limit amounts to waiting until the driver sends something or the slave is
      // stopped.
      if (!WaitReadable(fd, 100000)) return false;
      ssize_t k = recv(fd, b + got, static_cast<size_t>(n - got), 0);
      if (k <= 0) return false;
      got += static_cast<int>(k);
    }
    return true;
  }
  void Serve() {
    bool first = true;
    while (!stop_) {
      if (!WaitReadable(listen_, 100000)) return;
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      // Only the first connection is held back. It is accepted but not read, so the driver sees an
      // open line without answers; later ones are served at once.
      if (first && neverReadMs_ > 0) {
        long long end = NowMs() + neverReadMs_;
        while (!stop_ && NowMs() < end) SleepMs(10);
      }
      first = false;
      ServeConnection(fd);
      close(fd);
    }
  }
  void ServeConnection(int fd) {
    for (;;) {
      uint8_t req[6 + 256];
      if (!ReadN(fd, req, 6)) return;
      // The length sits high byte first in header bytes 4 and 5; 00 06 means 6 more bytes.
      int len = req[4] << 8 | req[5];
      // The range check comes before the read because req has room for only 256 bytes behind the
      // header.
      if (len < 1 || len > 256 || !ReadN(fd, req + 6, len)) return;
      // The count runs on across connections. A driver that reconnects after a bad answer
      // therefore moves on in the script instead of starting it again.
      Action a = script_(requests_++);
      for (size_t i = 0; i < a.pieces.size(); ++i) {
        if (i > 0 && a.gapMs > 0) SleepMs(a.gapMs);
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that
        // would end the test process. The result can be ignored, since the next ReadN notices the
        // closed connection.
        send(fd, a.pieces[i].data(), a.pieces[i].size(), MSG_NOSIGNAL);
      }
      if (a.reset) {
        // Lingering for 0 seconds makes the close in Serve reset the connection instead of ending
        // it in order.
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return;
      }
    }
  }

  std::function<Action(int)> script_;
  int neverReadMs_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Counted on the slave's thread but readable from the test through Requests(), hence atomic.
  std::atomic<int> requests_{0};
  std::thread thread_;
};

struct TcpCase {
  const char* what;
  bool crcInTcp;
  Action bad;      // answer to the first two requests
  int neverReadMs;
};

Action Send(Bytes b) { return Action{{std::move(b)}, 0, false}; }

std::vector<TcpCase> TcpCases() {
  // A fixed seed gives the same garbage on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  Bytes garbage(40);
  for (auto& b : garbage) b = static_cast<uint8_t>(rng());
  Bytes flood(100000, 0xAA);
  const Bytes goodAdu = Mbap(Pdu(1, 3, 6, {0x3F, 0xC0, 0x00, 0x00, 0x00, 0x2A}));
  // Complete frames that must be refused carry kBadData or its first bytes, so a wrongly accepted
  // one shows up as a wrong value. "Length beyond one frame" announces 0x1000, 4096 bytes, and
  // sends 9.
  return {
      {"bad CRC", true, Send(Mbap(Pdu(1, 3, 6, kBadData) + Bytes{0x12, 0x34})), 0},
      {"other unit", false, Send(Mbap(Pdu(2, 3, 6, kBadData))), 0},
      {"other function", false, Send(Mbap(Pdu(1, 4, 6, kBadData))), 0},
      {"short frame", false, Send(Mbap({0x01, 0x03, 0x06})), 0},
      {"L 0", false, Send(Mbap({}, 0)), 0},
      {"L 1", false, Send(Mbap({0x01}, 1)), 0},
      {"L 1 with CRC", true, Send(Mbap({0x01}, 1)), 0},
      {"L 3 with CRC", true, Send(Mbap({0x01, 0x03, 0x06}, 3)), 0},
      {"byte count past the data", false, Send(Mbap(Pdu(1, 3, 8, kBadData))), 0},
      {"byte count short", false, Send(Mbap(Pdu(1, 3, 4, {0x41, 0x20, 0x00, 0x00}))), 0},
      {"length beyond one frame", false, Send(Mbap(Pdu(1, 3, 6, kBadData), 0x1000)), 0},
      {"exception", false, Send(Mbap({0x01, 0x83, 0x02})), 0},
      {"garbage", false, Send(garbage), 0},
      {"good answer in 3 pieces", false,
       Action{{Bytes(goodAdu.begin(), goodAdu.begin() + 3), Bytes(goodAdu.begin() + 3, goodAdu.begin() + 8),
               Bytes(goodAdu.begin() + 8, goodAdu.end())},
              20, false},
       0},
      {"silence", false, Action{}, 0},
      {"flood", false, Send(flood), 0},
      {"reset mid-answer", false, Action{{Bytes(goodAdu.begin(), goodAdu.begin() + 5)}, 0, true}, 0},
      {"never reads", false, Action{}, 1500},
  };
}


TEST(ModbusHostile, TcpSlaves) {
  for (const TcpCase& c : TcpCases()) {
    SCOPED_TRACE(c.what);
    // The collector is shared by all cases; values left from the previous one would satisfy the
    // wait below too early.
    Collector::Get().Clear();
    const Action bad = c.bad;
    const bool crc = c.crcInTcp;
    // Declared before the driver, so it is destroyed after it and the driver has its peer until
    // the end.
    ScriptedTcpSlave slave(
        [bad, crc](int n) {
          // Requests 0 and 1 get the bad answer, and each later one the good answer that the
          // driver has to recover to.
          if (n < 2) return bad;
          Bytes pdu = kGoodPdu;
          // The CRC is added before the header, so the length field counts it: 11 bytes instead of
          // 9.
          if (crc) pdu = WithCrc(pdu);
          return Send(Mbap(pdu));
        },
        c.neverReadMs);
    CModBusCfg cfg;
    cfg.mode = 1;
    cfg.serverPort = static_cast<uint16_t>(slave.Port());
    cfg.crcInTcp = c.crcInTcp;
    cfg.readTimeout = 100;
    cfg.devices = {Device()};
    Driver drv(cfg);
    ASSERT_EQ(drv.Start(), 0);
    // Two values of H.S are required, so the driver has to keep polling after its first good
    // answer.
    EXPECT_TRUE(Collector::Get().WaitFor([](auto& v) { return v.count("H.S") && v.at("H.S").size() >= 2; }, 8000));
    EXPECT_LT(drv.StopMs(), 2000);
    // Checked after the stop, so late values are covered as well.
    EXPECT_TRUE(ValuesRight(Collector::Get().Values()));
  }
}

TEST(ModbusHostile, StopWhileTheSlaveStaysSilentOrFloods) {
  // The two extremes: a read that gets nothing, and one that does not run out of bytes.
  for (bool flood : {false, true}) {
    Collector::Get().Clear();
    ScriptedTcpSlave slave([flood](int) { return flood ? Send(Bytes(300000, 0x55)) : Action{}; });
    CModBusCfg cfg;
    cfg.mode = 1;
    cfg.serverPort = static_cast<uint16_t>(slave.Port());
    cfg.readTimeout = 1000;
    cfg.devices = {Device()};
    Driver drv(cfg);
    ASSERT_EQ(drv.Start(), 0);
    // Shorter than the 1000 ms read timeout, so with the silent slave the stop can arrive in the
    // middle of a wait.
    SleepMs(700);
    EXPECT_LT(drv.StopMs(), 2000) << flood;
    // Neither slave sends a decodable answer, so a value of the point could only have been made
    // up.
    EXPECT_EQ(Collector::Get().Count("H.F"), 0u);
  }
}

// ---- over a pty -----------------------------------------------------------

class PtySlave {
 public:
  explicit PtySlave(std::function<Action(int)> script) : script_(std::move(script)) {
    // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    termios t;
    tcgetattr(master_, &t);
    // Raw mode switches off echo, line buffering and character translation, which would otherwise
    // alter or hold back binary frames.
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
    // ptsname returns a buffer that a later call may overwrite; the string keeps a copy.
    path_ = ptsname(master_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PtySlave() {
    stop_ = true;
    thread_.join();
    close(master_);
  }
  const std::string& Path() const { return path_; }

 private:
  void Serve() {
    Bytes buf;
    int n = 0;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) {
        // With the other end closed, poll returns at once with POLLHUP, so without this pause the
        // loop would spin.
        if (p.revents & POLLHUP) SleepMs(20);  // the driver has not opened its end yet
        continue;
      }
      uint8_t b[256];
      ssize_t k = read(master_, b, sizeof b);
      if (k <= 0) continue;
      // A request may arrive in parts, or together with the next one, so bytes are collected until
      // 8 are there.
      buf.insert(buf.end(), b, b + k);
      while (buf.size() >= 8) {  // read requests are 8 bytes
        // The request's content is not looked at; the slave only counts requests to pick its
        // answer.
        buf.erase(buf.begin(), buf.begin() + 8);
        Action a = script_(n++);
        for (size_t i = 0; i < a.pieces.size(); ++i) {
          if (i > 0 && a.gapMs > 0) SleepMs(a.gapMs);
          const Bytes& piece = a.pieces[i];
          for (size_t off = 0; off < piece.size();) {
            // A write may take only part of a piece, as with the 3000-byte flood, so the loop goes
            // on from where it stopped.
            ssize_t w = write(master_, piece.data() + off, piece.size() - off);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
          }
        }
      }
    }
  }

  std::function<Action(int)> script_;
  int master_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ModbusHostile, RtuSlavesOverAPty) {
  std::mt19937 rng(11);
  Bytes garbage(40);
  for (auto& b : garbage) b = static_cast<uint8_t>(rng());
  const Bytes good = WithCrc(kGoodPdu);
  Bytes badCrc = Pdu(1, 3, 6, kBadData) + Bytes{0x12, 0x34};
  struct Case {
    const char* what;
    Action bad;
  } cases[] = {
      {"bad CRC", Send(badCrc)},
      {"CRC high byte first", Send([&] {
         // Built in a lambda that is called at once, because AppendCrc works in place. The CRC
         // value is right and only its byte order is reversed.
         Bytes b = Pdu(1, 3, 6, kBadData);
         b.resize(b.size() + 2);
         AppendCrc(b.data(), static_cast<int>(b.size() - 2), 21);
         return b;
       }())},
      {"other unit", Send(WithCrc(Pdu(2, 3, 6, kBadData)))},
      {"other function", Send(WithCrc(Pdu(1, 4, 6, kBadData)))},
      {"short frame", Send(WithCrc({0x01, 0x03}))},
      {"byte count past the data", Send(WithCrc(Pdu(1, 3, 8, kBadData)))},
      {"exception", Send(WithCrc({0x01, 0x83, 0x02}))},
      {"garbage", Send(garbage)},
      {"good answer in 3 pieces",
       Action{{Bytes(good.begin(), good.begin() + 2), Bytes(good.begin() + 2, good.begin() + 6),
               Bytes(good.begin() + 6, good.end())},
              30, false}},
      {"silence", Action{}},
      {"flood", Send(Bytes(3000, 0xAA))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Collector::Get().Clear();
    const Action bad = c.bad;
    // Here just the first request gets the bad answer. A serial line has no connection to drop, so
    // what is left of that answer must not spoil the next one.
    PtySlave slave([bad, good](int n) { return n < 1 ? bad : Send(good); });
    CModBusCfg cfg;
    cfg.comPort = slave.Path();
    cfg.baud = 115200;
    cfg.devices = {Device()};
    Driver drv(cfg);
    ASSERT_EQ(drv.Start(), 0);
    EXPECT_TRUE(Collector::Get().WaitFor([](auto& v) { return v.count("H.S") && v.at("H.S").size() >= 2; }, 10000));
    EXPECT_LT(drv.StopMs(), 2000);
    EXPECT_TRUE(ValuesRight(Collector::Get().Values()));
  }
}

// An answer whose first bytes end in what looks like their CRC: the serial
// port takes the whole answer its byte count gives, never that prefix.
TEST(ModbusHostile, RtuAnswerIsTakenAtTheLengthItsByteCountGives) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  termios t;
  tcgetattr(master, &t);
  cfmakeraw(&t);
  tcsetattr(master, TCSANOW, &t);
  // The port is used directly, without a driver, so the test controls exactly when bytes arrive.
  CModCom485 port;
  port.SetParams(ptsname(master), 115200, 8, 0, 0, 200);
  ASSERT_EQ(port.Open(), 1);

  // Unit 1, function 3, 6 bytes; the first two data bytes are the CRC of
  // the three bytes before them.
  Bytes answer = WithCrc({0x01, 0x03, 0x06});
  answer.insert(answer.end(), {0x11, 0x22, 0x33, 0x44});
  // 3 header bytes, 6 data bytes and the real CRC make 11.
  answer = WithCrc(answer);
  ASSERT_EQ(answer.size(), 11u);
  const Bytes prefix(answer.begin(), answer.begin() + 5), rest(answer.begin() + 5, answer.end());
  // Makes sure the trap is set: the first 5 bytes do pass as a complete frame, so a reader that
  // stops at the first matching CRC would return them.
  ASSERT_TRUE(CrcAtEnd(prefix.data(), 5, kOrderLowFirst));

  // Written before Read is called, so the prefix is already waiting at the first attempt.
  ASSERT_EQ(write(master, prefix.data(), prefix.size()), static_cast<ssize_t>(prefix.size()));
  // Read blocks this thread, so the rest has to come from another one.
  std::thread later([&] {
    SleepMs(60);  // past the first read attempt
    EXPECT_EQ(write(master, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  });
  uint8_t got[256];
  const int n = port.Read(got, sizeof got, kOrderLowFirst);
  later.join();
  // A negative result is turned into an empty range, so the comparison fails cleanly instead of
  // building a vector from a reversed range.
  EXPECT_EQ(Bytes(got, got + std::max(n, 0)), answer);

  // A frame whose CRC fails at its length is no answer, whatever follows.
  Bytes broken = answer;
  // Index 10 is the last byte of the 11, the second CRC byte. The byte count still gives length
  // 11, where the check now fails.
  broken[10] ^= 0xFF;
  broken.insert(broken.end(), {0x00, 0x00});
  ASSERT_EQ(write(master, broken.data(), broken.size()), static_cast<ssize_t>(broken.size()));
  EXPECT_EQ(port.Read(got, sizeof got, kOrderLowFirst), 0);
  port.Close();
  close(master);
}

TEST(ModbusHostile, RtuStopWhileSilent) {
  Collector::Get().Clear();
  PtySlave slave([](int) { return Action{}; });
  CModBusCfg cfg;
  cfg.comPort = slave.Path();
  cfg.baud = 1200;  // the longest serial waits
  cfg.devices = {Device()};
  Driver drv(cfg);
  ASSERT_EQ(drv.Start(), 0);
  // Gives the driver time to send a request and be waiting for the answer when the stop comes.
  SleepMs(500);
  EXPECT_LT(drv.StopMs(), 2000);
  EXPECT_EQ(Collector::Get().Count("H.F"), 0u);
}

}  // namespace
}  // namespace modbus::test
