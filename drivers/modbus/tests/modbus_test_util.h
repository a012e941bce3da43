// Shared pieces of the driver tests: peer processes (started, waited for
// their ready line, killed), modbus.so bound by name through dlopen, and a
// collector of the values and log lines the driver hands to its host.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/common/drv_def.h"
#include "drivers/common/tests/drv_api.h"
#include "drivers/modbus/mod_cfg.h"
#include "platform/core/archive.h"
#include "common/mem_file.h"
#include "common/safe_lock.h"

namespace modbus::test {

inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A child process whose stdout is read until its "READY <n>" line.
class Peer {
 public:
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { Kill(); }

  // Starts argv; true once the ready line came within timeoutMs.
  bool Start(const std::vector<std::string>& argv, int timeoutMs = 15000, int signal = SIGKILL) {
    signal_ = signal;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);  // its own group: a shell's children go down with it
      dup2(fds[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0 && !getenv("MODBUS_TEST_PEER_STDERR")) dup2(devnull, 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    std::string line;
    long long deadline = NowMs() + timeoutMs;
    while (NowMs() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      ssize_t n = read(out_, &c, 1);
      if (n <= 0) return false;
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("READY ", 0) == 0) {
        port_ = std::atoi(line.c_str() + 6);
        return true;
      }
      line.clear();
    }
    return false;
  }
  void Kill() {
    if (pid_ > 0) {
      kill(-pid_, signal_);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
  }
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  int signal_ = SIGKILL;
};

// Values and log lines per device key (user1 of DC_Create).
class Collector {
 public:
  struct Value {
    QelTime time;
    uint8_t type;
    int32_t i32;
    float f32;
  };
  static Collector& Get() {
    static Collector c;
    return c;
  }
  void Clear() {
    QEL::CSafeLock lock(&mutex_);
    values_.clear();
    logs_.clear();
  }
  void Add(const CNameBaseVal& r) {
    QEL::CSafeLock lock(&mutex_);
    values_[r.name].push_back(Value{r.val.time, r.val.type, r.val.value.i32, r.val.value.f32});
    cv_.notify_all();
  }
  void AddLog(const char* text) {
    QEL::CSafeLock lock(&mutex_);
    logs_.push_back(text);
  }
  std::map<std::string, std::vector<Value>> Values() {
    QEL::CSafeLock lock(&mutex_);
    return values_;
  }
  std::vector<std::string> Logs() {
    QEL::CSafeLock lock(&mutex_);
    return logs_;
  }
  // Waits until pred(values) holds; false after timeoutMs.
  bool WaitFor(const std::function<bool(const std::map<std::string, std::vector<Value>>&)>& pred,
               int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    QEL::CSafeLock lock(&mutex_);
    while (!pred(values_)) {
      if (!mutex_.WaitUntil(cv_, until)) return pred(values_);
    }
    return true;
  }
  // Number of records of a tag so far.
  size_t Count(const std::string& tag) {
    QEL::CSafeLock lock(&mutex_);
    auto it = values_.find(tag);
    return it == values_.end() ? 0 : it->second.size();
  }

 private:
  QEL::CMutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Value>> values_ GUARDED_BY(mutex_);
  std::vector<std::string> logs_ GUARDED_BY(mutex_);
};

extern "C" inline int CollectValues(DrvHandle*, const CNameBaseVal* records, int count) {
  for (int i = 0; i < count; ++i) Collector::Get().Add(records[i]);
  return 0;
}
extern "C" inline int CollectLog(DrvHandle*, int64_t, const char* text) {
  Collector::Get().AddLog(text);
  return 0;
}

// modbus.so bound by name, as a host binds a driver.
struct DriverLib {
  static DrvApi& Get() {
    static DrvApi api = [] {
      DrvApi a = DrvApi::Load(MODBUS_SO_PATH);
      if (!a.lib) ADD_FAILURE() << dlerror();
      return a;
    }();
    return api;
  }
};

inline std::vector<uint8_t> Blob(CModBusCfg c) {
  plat::ClassTable none;
  plat::MemFile file;
  {
    plat::Archive ar(file, none);
    c.Serialize(ar);
  }
  auto b = file.Bytes();
  return std::vector<uint8_t>(b.begin(), b.end());
}

// One driver object of modbus.so on a configuration; destroyed with the test.
class Driver {
 public:
  explicit Driver(const CModBusCfg& cfg, int key = 1) {
    std::vector<uint8_t> blob = Blob(cfg);
    h_ = DriverLib::Get().Create(key, 0, 0, blob.data(), static_cast<int>(blob.size()), CollectValues, nullptr,
                                 CollectLog, nullptr);
  }
  ~Driver() {
    if (h_) DriverLib::Get().Destroy(h_);
  }
  DrvHandle* h() const { return h_; }
  int Start() { return DriverLib::Get().Start(h_); }
  // DC_Stop; the time it took in ms.
  long long StopMs() {
    long long t0 = NowMs();
    DriverLib::Get().Stop(h_);
    return NowMs() - t0;
  }
  int Control(const std::string& tag, int type, const void* value, int len, std::string* text = nullptr) {
    char out[kDrvCtrlOutTextLen] = "unset";
    char data[kDrvCtrlOutDataLen];
    int outLen = -1;
    int r = DriverLib::Get().Control(h_, tag.c_str(), type, value, len, data, &outLen, out);
    if (text) *text = out;
    EXPECT_EQ(outLen, 0);
    return r;
  }

 private:
  DrvHandle* h_ = nullptr;
};

inline std::string PeerDir() { return MODBUS_PEER_DIR; }

}  // namespace modbus::test
