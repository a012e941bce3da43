// Helpers of the acquisition program's end-to-end tests: the real daemon in
// a temporary folder, qel4api.so bound by name, tags made from a "qel4tag"
// file, and the programs run as child processes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clientlib/tests/qel4api_session.h"
#include "common/digest.h"
#include "common/opt_records.h"
#include "common/result_codes.h"
#include "testsupport/daemon_runner.h"
#include "testsupport/login.h"
#include "testsupport/temp_dir.h"

namespace acq_e2e {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a program to its end; its exit code, output and errors in *out.
inline int RunProgram(const std::string& command, std::string* out = nullptr, const std::string& input = "") {
  const std::string cmd = "TZ=UTC " + command + " 2>&1" + (input.empty() ? " < /dev/null" : "");
  FILE* p = popen(cmd.c_str(), input.empty() ? "r" : "w");
  if (p == nullptr) return -1;
  std::string text;
  if (input.empty()) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  } else {
    fwrite(input.data(), 1, input.size(), p);
  }
  const int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program in the background with its errors in a file.
class Child {
 public:
  bool Start(const std::vector<std::string>& argv, const std::string& err_file) {
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setenv("TZ", "UTC", 1);
      int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 2);
        dup2(fd, 1);
      }
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    return true;
  }
  // Sends the signal and waits for the exit code (-1 when killed or gone).
  int Stop(int sig = SIGTERM, int timeout_ms = 30000) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    return Wait(timeout_ms);
  }
  int Wait(int timeout_ms) {
    int status = 0;
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return -1;
  }
  ~Child() {
    if (pid_ > 0) Stop(SIGKILL, 5000);
  }
  int Pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

inline std::vector<std::string> SplitCsv(const std::string& line) {
  std::vector<std::string> f;
  std::string cur;
  for (char c : line) {
    if (c == '\r') continue;
    if (c == ',') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  f.push_back(cur);
  return f;
}

inline uint8_t TypeOf(const std::string& name) {
  const char* names[] = {"", "digital", "int32", "float32", "int64", "float64", "string", "blob"};
  for (uint8_t t = 1; t <= 7; ++t)
    if (name == names[t]) return t;
  return 0;
}

// Creates every tag of a "qel4tag" file in the server; the number made.
inline int MakeTagsFromQelTagFile(QX_HANDLE h, const std::string& path) {
  std::istringstream in(ReadText(path));
  std::string line;
  int made = 0;
  for (int n = 0; std::getline(in, line); ++n) {
    if (n == 0) {
      EXPECT_EQ(line.rfind("qel4tag,", 0), 0u);
      continue;
    }
    if (n == 1) continue;
    const auto f = SplitCsv(line);
    if (f.size() != 17) {
      ADD_FAILURE() << "qel4tag line: " << line;
      continue;
    }
    t_qeltag t;
    memset(&t, 0, sizeof(t));
    strncpy(t.name, f[0].c_str(), sizeof(t.name) - 1);
    strncpy(t.description, f[1].c_str(), sizeof(t.description) - 1);
    strncpy(t.unit, f[2].c_str(), sizeof(t.unit) - 1);
    t.type = TypeOf(f[3]);
    t.compMode = f[4] == "percent" ? COMP_PERCENT : f[4] == "abs" ? COMP_ABSOLUTE : COMP_NONE;
    t.COMPDEV = f[5].empty() ? 0.0f : std::stof(f[5]);
    t.COMPMIN = static_cast<int16_t>(std::stoi(f[6]));
    t.COMPMAX = static_cast<int16_t>(std::stoi(f[7]));
    t.EXCDEV = std::stof(f[8]);
    t.EXCMIN = static_cast<int16_t>(std::stoi(f[9]));
    t.EXCMAX = static_cast<int16_t>(std::stoi(f[10]));
    t.interpolation = f[12] == "ON";
    t.archive = f[13] == "ON";
    t.precision = static_cast<uint8_t>(std::stoi(f[14]));
    t.low = std::stof(f[15]);
    t.high = std::stof(f[16]);
    uint8_t outcome = 0;
    const int rc = Api().QX_TagInport(h, 0xFFFF, &t, &outcome);
    EXPECT_EQ(rc, RC_OK) << t.name;
    made += rc == RC_OK;
  }
  return made;
}

// The daemon with an administrator session.
class Server {
 public:
  bool Start() {
    if (!daemon_.Prepare(QEL4UX64_PATH)) return false;
    std::string out;
    if (!daemon_.Start(&out)) {
      ADD_FAILURE() << out;
      return false;
    }
    return true;
  }
  bool Restart() {
    std::string out;
    const bool ok = daemon_.Start(&out);
    if (!ok) ADD_FAILURE() << out;
    return ok;
  }
  // A new handle logged in (the daemon may still be coming up).
  QX_HANDLE Session() {
    if (h_ != nullptr) Api().QX_Destory(h_);
    h_ = Api().QX_Create();
    const int rc = qel_test::LoginWhileStarting(
        [&] {
          return Api().QX_Connect(h_, "127.0.0.1", static_cast<short>(daemon_.Port()), "admin", e2e::kAdminPassword);
        },
        qel_test::LoginRetry::kUntilAccepted);
    EXPECT_EQ(rc, RC_OK);
    return h_;
  }
  // A new handle logged in as an operator whose role has the control
  // right (the administrators' role has not).
  QX_HANDLE ControlSession() {
    QX_HANDLE admin = h_ != nullptr ? h_ : Session();
    EXPECT_EQ(AddControlOperator(admin, "dispatcher", "pw"), RC_OK);
    if (ctl_ != nullptr) Api().QX_Destory(ctl_);
    ctl_ = Api().QX_Create();
    EXPECT_EQ(Api().QX_Connect(ctl_, "127.0.0.1", static_cast<short>(daemon_.Port()), "dispatcher", "pw"), RC_OK);
    return ctl_;
  }
  e2e::DaemonRunner& Daemon() { return daemon_; }
  ~Server() {
    if (h_) Api().QX_Destory(h_);
    if (ctl_) Api().QX_Destory(ctl_);
    daemon_.CleanUp();
  }

 private:
  e2e::DaemonRunner daemon_;
  QX_HANDLE h_ = nullptr;
  QX_HANDLE ctl_ = nullptr;
};

// Current values of names, read in one call; missing tags keep status != 0.
inline std::map<std::string, CBaseVal> ReadCurrent(QX_HANDLE h, const std::vector<std::string>& names) {
  std::vector<CNameBaseVal> recs(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    memset(&recs[i], 0, sizeof(recs[i]));
    strncpy(recs[i].name, names[i].c_str(), sizeof(recs[i].name) - 1);
  }
  std::map<std::string, CBaseVal> out;
  if (names.empty()) return out;
  EXPECT_EQ(Api().QX_ReadReal(h, recs.data(), static_cast<int>(recs.size())), RC_OK);
  for (const auto& r : recs)
    if (r.val.status == 0) out[r.name] = r.val;
  return out;
}

// ---- acquisition folders -------------------------------------------------------

// A path quoted for the shell.
inline std::string Q(const std::string& s) { return "'" + s + "'"; }

class AcqFolder {
 public:
  explicit AcqFolder(const char* what = "qelacq_e2e") : tmp_(what), dir_(tmp_.Path()) {}
  const std::string& Dir() const { return dir_; }

  int Cfg(const std::string& args, std::string* out = nullptr, const std::string& input = "") {
    std::string text;
    const int rc = RunProgram(std::string(QELACQ_CFG_PATH) + " --folder " + Q(dir_) + " " + args, &text, input);
    if (out) *out = text;
    return rc;
  }
  void WriteFile(const std::string& name, const std::string& bytes) {
    FILE* f = fopen((dir_ + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
#ifdef QEL_TEST_DRIVERS_DIR
  // Test drivers are no part of a program folder: a test links the one it
  // uses into the folder's drivers/.
  void LinkTestDriver(const std::string& file) {
    ASSERT_EQ(symlink((std::string(QEL_TEST_DRIVERS_DIR) + "/" + file).c_str(), (dir_ + "drivers/" + file).c_str()), 0)
        << file;
  }
#endif
  // init, one device DEV on `driver` with `blob`, its tags pulled.
  void Build(const std::string& driver, const std::string& blob) {
    std::string out;
    ASSERT_EQ(Cfg("init demo", &out), 0) << out;
#ifdef QEL_TEST_DRIVERS_DIR
    if (driver.rfind("testdrv", 0) == 0) LinkTestDriver(driver);
#endif
    ASSERT_EQ(Cfg("add-device DEV " + driver, &out), 0) << out;
    WriteFile("blob.bin", blob);
    ASSERT_EQ(Cfg("set-config DEV " + Q(dir_ + "blob.bin"), &out), 0) << out;
    ASSERT_EQ(Cfg("pull-tags DEV", &out), 0) << out;
  }
  void Connect(uint16_t port) {
    std::string out;
    ASSERT_EQ(Cfg("set-connection 127.0.0.1 " + std::to_string(port) + " admin", &out,
                  std::string(e2e::kAdminPassword) + "\n"),
              0)
        << out;
    // The password is not in the file in clear.
    EXPECT_EQ(ReadText(dir_ + "system/dbscon.cfg").find(e2e::kAdminPassword), std::string::npos);
  }
  // Replaces system/qelacq.ini: project demo, devices started, the lines
  // given (e.g. "ctrlport = 5000") added to [local] and [heart].
  void WriteSettings(const std::string& local_lines, const std::string& heart_lines = "") {
    WriteFile("system/qelacq.ini", "[local]\nprojectname = demo\nautorun = yes\n" + local_lines + "\n[heart]\n" +
                                       heart_lines + "\n");
  }
  bool StartAcq(Child* child) {
    return child->Start({QELACQ_PATH, "--headless", "--folder", dir_}, dir_ + "qelacq.err");
  }
  std::string Errors() { return ReadText(dir_ + "qelacq.err"); }
  bool WaitForLog(const std::string& text, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
      if (Errors().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  qel_test::TempDir tmp_;
  std::string dir_;
};

// ---- the simulation driver's configuration ----------------------------------------

struct MockTag {
  std::string name;
  int type;
  int mode;  // 0 line, 1 sin
  std::string base;
  float amplitude;
};

inline void PutText(std::string& b, const std::string& s) {
  b += static_cast<char>(s.size());
  b += s;
}
inline void PutI32(std::string& b, int32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); }

// The simulation driver's configuration blob, written by hand.
inline std::string MockBlob(const std::vector<MockTag>& tags) {
  std::string b;
  PutI32(b, 71022801);
  PutI32(b, static_cast<int32_t>(tags.size()));
  for (const MockTag& t : tags) {
    PutText(b, t.name);
    PutText(b, "");
    PutText(b, "");
    PutI32(b, t.type);
    PutI32(b, t.mode);
    PutText(b, t.base);
    b.append(reinterpret_cast<const char*>(&t.amplitude), 4);
  }
  return b;
}

}  // namespace acq_e2e
