// A main/standby pair of qelacq --headless nodes on loopback, each in its
// own folder, writing to one real daemon. The simulation driver's constant
// differs per node (main 1000, standby 2000), so the server's current value
// shows which node wrote each second's sample.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "acq/pair/heart_frame.h"
#include "apps/qelacq/tests/acq_e2e.h"

namespace pair_e2e_test {
namespace {

using namespace acq_e2e;

constexpr int32_t kMainValue = 1000;
constexpr int32_t kStandbyValue = 2000;
constexpr int kWaitMs = 10000;  // no wait of this test lasts longer

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Sample {
  QelTime time;
  int32_t value;
  int64_t seen_ms;  // when the test first read it
};

// Reads the server's current value of the pair's tag every 40 ms and keeps
// each new sample.
class Watcher {
 public:
  explicit Watcher(QX_HANDLE h) : h_(h) {}
  // Watches for ms, or until stop(samples so far) holds; the new samples.
  std::vector<Sample> Watch(int ms, const std::function<bool(const std::vector<Sample>&)>& stop = nullptr) {
    std::vector<Sample> got;
    const int64_t end = NowMs() + ms;
    while (NowMs() < end) {
      auto cur = ReadCurrent(h_, {"DEV.who"});
      if (cur.count("DEV.who") && cur["DEV.who"].time != last_) {
        last_ = cur["DEV.who"].time;
        got.push_back({last_, cur["DEV.who"].value.i32, NowMs()});
        if (stop && stop(got)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return got;
  }

 private:
  QX_HANDLE h_;
  QelTime last_ = 0;
};

size_t CountOf(const std::vector<Sample>& s, int32_t value) {
  size_t n = 0;
  for (const Sample& x : s) n += x.value == value;
  return n;
}

// The widest step between successive samples, in tenths of a second.
QelTime WidestGap(const std::vector<Sample>& s) {
  QelTime widest = 0;
  for (size_t i = 1; i < s.size(); ++i) widest = std::max(widest, s[i].time - s[i - 1].time);
  return widest;
}

class PairNode {
 public:
  PairNode(const char* what, int32_t value) : folder_(what) {
    folder_.Build("mockdev.so", MockBlob({{"who", VT_INT32, 0, std::to_string(value), 0}}));
  }
  AcqFolder& Folder() { return folder_; }
  bool Start() {
    child_ = std::make_unique<Child>();
    return folder_.StartAcq(child_.get());
  }
  int Stop(int sig) { return child_ ? child_->Stop(sig, kWaitMs) : -1; }
  std::string Errors() { return folder_.Errors(); }

 private:
  AcqFolder folder_;
  std::unique_ptr<Child> child_;
};

// The answer status of the main to a heartbeat of a standby that reports a
// database link, over a fresh heartbeat connection; -1 without one.
int MainAnswerToALinkedStandby(uint16_t heart_port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(heart_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = -1;
  auto exchange = [&](uint8_t command, const uint8_t* payload) -> int {
    acq::HeartFrameBuf frame;
    frame.Build(command, 0, 0, 0, payload, acq::kHeartPayloadSize);
    if (send(fd, frame.Data(), frame.Length(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.Length())) return -1;
    uint8_t answer[16];
    size_t got = 0;
    while (got < sizeof(answer)) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 3000) != 1) return -1;
      const ssize_t n = recv(fd, answer + got, sizeof(answer) - got, 0);
      if (n <= 0) return -1;
      got += static_cast<size_t>(n);
    }
    return answer[8] == acq::kHeartBeat ? answer[11] : -1;
  };
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
    uint8_t payload[acq::kHeartPayloadSize];
    acq::HeartLoginPayload(acq::HeartLocalTime(), payload);
    if (exchange(acq::kHeartLogin, payload) == acq::kHeartStatusOk) {
      acq::HeartBeatPayload(1, acq::HeartLocalTime(), payload);
      status = exchange(acq::kHeartBeat, payload);
    }
  }
  close(fd);
  return status;
}

class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    h_ = server_.Session();
    std::string out;
    AcqFolder& f = main_.Folder();
    ASSERT_EQ(f.Cfg("export-qel4tag DEV " + Q(f.Dir() + "q.csv"), &out), 0) << out;
    ASSERT_EQ(MakeTagsFromQelTagFile(h_, f.Dir() + "q.csv"), 1);
    heart_port_ = e2e::FreeLoopbackPort();
    const std::string heart = "heartport = " + std::to_string(heart_port_) + "\n";
    main_.Folder().WriteSettings("ctrlport = " + std::to_string(e2e::FreeLoopbackPort()), heart);
    standby_.Folder().WriteSettings("ctrlport = " + std::to_string(e2e::FreeLoopbackPort()),
                                    heart + "heartip = 127.0.0.1\n");
    standby_.Folder().Connect(server_.Daemon().Port());
  }
  void StartMain() {
    ASSERT_TRUE(main_.Start());
    ASSERT_TRUE(main_.Folder().WaitForLog("启动心跳服务成功!服务端口<" + std::to_string(heart_port_) + ">", kWaitMs))
        << main_.Errors();
  }
  void StartStandby() {
    ASSERT_TRUE(standby_.Start());
    ASSERT_TRUE(standby_.Folder().WaitForLog("启动心跳客服端!", kWaitMs)) << standby_.Errors();
  }
  std::string Logs() { return "main:\n" + main_.Errors() + "\nstandby:\n" + standby_.Errors(); }

  Server server_;
  QX_HANDLE h_ = nullptr;
  PairNode main_{"qelacq_pair_main", kMainValue};
  PairNode standby_{"qelacq_pair_standby", kStandbyValue};
  uint16_t heart_port_ = 0;
};

TEST_F(PairTest, TheStandbyWritesOnlyWhileTheMainIsAway) {
  main_.Folder().Connect(server_.Daemon().Port());
  StartMain();
  StartStandby();
  Watcher watch(h_);

  // Both up: every sample is the main's.
  std::vector<Sample> s = watch.Watch(10000);
  EXPECT_GE(CountOf(s, kMainValue), 5u) << Logs();
  EXPECT_EQ(CountOf(s, kStandbyValue), 0u) << Logs();

  // The main dies: the standby's samples arrive within 5 s.
  int64_t t0 = NowMs();
  EXPECT_EQ(main_.Stop(SIGKILL), -1);
  auto standby_seen = [](const std::vector<Sample>& v) { return CountOf(v, kStandbyValue) > 0; };
  s = watch.Watch(kWaitMs, standby_seen);
  ASSERT_TRUE(standby_seen(s)) << Logs();
  EXPECT_LE(s.back().seen_ms - t0, 5000);

  // The main is back: within 3 s the standby stops writing.
  t0 = NowMs();
  StartMain();
  s = watch.Watch(6000);
  int64_t last_standby = t0;
  for (const Sample& x : s)
    if (x.value == kStandbyValue) last_standby = x.seen_ms;
  EXPECT_LE(last_standby - t0, 3000) << Logs();
  EXPECT_GE(CountOf(s, kMainValue), 2u) << Logs();

  // The standby dies: the main writes on without a gap.
  EXPECT_EQ(standby_.Stop(SIGKILL), -1);
  s = watch.Watch(4000);
  EXPECT_EQ(CountOf(s, kStandbyValue), 0u);
  EXPECT_GE(CountOf(s, kMainValue), 3u);
  EXPECT_LE(WidestGap(s), 15) << Logs();
  EXPECT_EQ(main_.Stop(SIGTERM), 0);
}

TEST_F(PairTest, AMainWithoutItsServerLeavesTheWritingToTheStandby) {
  main_.Folder().Connect(e2e::FreeLoopbackPort());  // nobody listens there
  StartMain();
  StartStandby();
  Watcher watch(h_);
  auto standby_seen = [](const std::vector<Sample>& v) { return CountOf(v, kStandbyValue) > 0; };
  ASSERT_TRUE(standby_seen(watch.Watch(kWaitMs, standby_seen))) << Logs();
  // The main tells a standby with a database link that it has lost its own.
  EXPECT_EQ(MainAnswerToALinkedStandby(heart_port_), acq::kHeartStatusMainLost);
  const std::vector<Sample> s = watch.Watch(4000);
  EXPECT_GE(CountOf(s, kStandbyValue), 3u) << Logs();
  EXPECT_EQ(CountOf(s, kMainValue), 0u) << Logs();
  EXPECT_EQ(standby_.Stop(SIGTERM), 0);
  EXPECT_EQ(main_.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace pair_e2e_test
