#include "tools/common/tool_front.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <thread>

#include "common/base_util.h"
#include "common/result_codes.h"
#include "platform/core/gbk.h"
#include "platform/dynlib/dynlib.h"

namespace tools {
namespace {

// Reads a run of digits (at most `max_digits`); false when there is none.
bool Number(const std::string& s, size_t& i, int max_digits, int* out) {
  const size_t start = i;
  int v = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) &&
         i - start < static_cast<size_t>(max_digits)) {
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  if (i == start) return false;
  *out = v;
  return true;
}

void Blanks(const std::string& s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

bool Sep(const std::string& s, size_t& i, char c) {
  Blanks(s, i);
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  Blanks(s, i);
  return true;
}

bool MakeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      const std::string part = dir.substr(0, i);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

volatile sig_atomic_t g_signal = 0;
void OnSignal(int) { g_signal = 1; }

// "ADDR:PORT"; false when there is no colon.
bool SplitAddress(const std::string& text, std::string* addr, std::string* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *addr = text.substr(0, colon);
  *port = text.substr(colon + 1);
  return true;
}

// A status text on one console line.
std::string OneLine(const std::string& gbk) {
  std::string line = Utf8(gbk);
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\r') continue;
    out += line[i] == '\n' ? ' ' : line[i];
  }
  return out;
}

}  // namespace

bool ParseLocalDate(const std::string& text, int64_t* out) {
  size_t i = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  Blanks(text, i);
  if (!Number(text, i, 4, &y) || !Sep(text, i, '-') || !Number(text, i, 2, &mo) || !Sep(text, i, '-') ||
      !Number(text, i, 2, &d))
    return false;
  Blanks(text, i);
  if (i < text.size()) {
    if (!Number(text, i, 2, &h) || !Sep(text, i, ':') || !Number(text, i, 2, &mi)) return false;
    size_t j = i;
    if (Sep(text, j, ':')) {
      i = j;
      if (!Number(text, i, 2, &se)) return false;
    }
    Blanks(text, i);
    if (i != text.size()) return false;
  }
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return false;
  const QelTime t = MakeTime(y, mo, d, h, mi, se);
  if (t < 0) return false;
  // mktime moves an impossible day (2011-02-30) into the next month.
  const time_t secs = static_cast<time_t>(t / 10);
  tm back{};
  localtime_r(&secs, &back);
  if (back.tm_mday != d || back.tm_mon != mo - 1 || back.tm_year != y - 1900) return false;
  *out = static_cast<int64_t>(secs);
  return true;
}

std::string FormatLocal(int64_t secs, bool edit_form) {
  const time_t t = static_cast<time_t>(secs);
  tm p{};
  localtime_r(&t, &p);
  char buf[64];
  snprintf(buf, sizeof(buf), edit_form ? "%4d-%2d-%2d %2d:%2d:%2d" : "%4d-%2d-%2d %02d:%02d:%02d", p.tm_year + 1900,
           p.tm_mon + 1, p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec);
  return buf;
}

bool FitsField(const std::string& s, size_t max, std::string* msg) {
  if (s.size() <= max) return true;
  *msg = Format(Gbk("输入的内容不能超过 %d 个字符。").c_str(), static_cast<int>(max));
  return false;
}

bool NumberIn(const std::string& text, int lo, int hi, uint16_t* out, std::string* msg) {
  char* end = nullptr;
  errno = 0;
  const long v = text.empty() ? -1 : strtol(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || end == nullptr || *end != '\0' || v < lo || v > hi) {
    *msg = Format(Gbk("请输入一个介于 %d 和 %d 之间的整数。").c_str(), lo, hi);
    return false;
  }
  *out = static_cast<uint16_t>(v);
  return true;
}

bool CheckFieldLimits(const ConnFields& f, int port_lo, int port_hi, bool interval, TransferConfig* c,
                      std::string* msg) {
  // An address field holds 16 bytes: 15 characters, enough for any IPv4
  // address.
  return FitsField(f.srcAddr, 15, msg) && NumberIn(f.srcPort, port_lo, port_hi, &c->srcPort, msg) &&
         FitsField(f.srcUser, 15, msg) && FitsField(f.srcPass, 15, msg) && FitsField(f.dstAddr, 15, msg) &&
         NumberIn(f.dstPort, port_lo, port_hi, &c->dstPort, msg) && FitsField(f.dstUser, 15, msg) &&
         FitsField(f.dstPass, 15, msg) && (!interval || NumberIn(f.interval, 5, 60, &c->interval, msg));
}

void PutTexts(const ConnFields& f, TransferConfig* cfg) {
  auto put = [](char* field, const std::string& s) {
    std::memset(field, 0, 16);
    std::memcpy(field, s.data(), std::min<size_t>(s.size(), 15));
  };
  put(cfg->srcAddr, f.srcAddr);
  put(cfg->srcUser, f.srcUser);
  put(cfg->srcPass, f.srcPass);
  put(cfg->dstAddr, f.dstAddr);
  put(cfg->dstUser, f.dstUser);
  put(cfg->dstPass, f.dstPass);
}

std::string StatusLine(const std::string& status) { return Gbk("运行状态:") + status; }

std::string StateFilePath(const char* file_name, const std::string& state_dir) {
  if (!state_dir.empty()) {
    MakeDirs(state_dir);
    return state_dir + (state_dir.back() == '/' ? "" : "/") + file_name;
  }
  const std::string prog = plat::ProgramFolder();
  if (!prog.empty() && access(prog.c_str(), W_OK) == 0) return prog + file_name;
  std::string dir;
  const char* xdg = getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') dir = std::string(xdg) + "/qel4";
  else if (const char* home = getenv("HOME")) dir = std::string(home) + "/.local/state/qel4";
  else dir = "/tmp/qel4";
  MakeDirs(dir);
  return dir + "/" + file_name;
}

int TakeInstanceLock(const char* mutex_name, const std::string& state_path, std::string* why) {
  std::string dir;
  const char* run = getenv("XDG_RUNTIME_DIR");
  if (run != nullptr && run[0] == '/' && access(run, W_OK) == 0) dir = run;
  else dir = state_path.substr(0, state_path.rfind('/'));
  const std::string path = dir + "/" + mutex_name;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = "cannot open the instance lock " + path + ": " + strerror(errno);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    *why = "another instance is running (lock " + path + ")";
    return -1;
  }
  return fd;
}

std::string Utf8(const std::string& gbk) { return plat::GbkToUtf8(gbk); }

bool ReadPassword(const char* prompt, std::string* out) {
  const bool tty = isatty(STDIN_FILENO) != 0;
  termios old{};
  if (tty) {
    fprintf(stderr, "%s", prompt);
    fflush(stderr);
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool ok = static_cast<bool>(std::getline(std::cin, *out));
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    fprintf(stderr, "\n");
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return ok;
}

int ToolShell::Usage() const {
  fprintf(stderr, "usage: %s [--state DIR] COMMAND\n%s  status\n  --version\n", p_.name, p_.usage);
  return 1;
}

void ToolShell::Say(const std::string& gbk) { printf("%s\n", Utf8(gbk).c_str()); }

int ToolShell::Open(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string state_dir;
  if (args.size() >= 2 && args[0] == "--state") {
    state_dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  if (args[0] == "--version") {
    printf("%s 4.0\n", p_.name);
    return 0;
  }
  cmd_ = args[0];
  args_.assign(args.begin() + 1, args.end());
  // Status lines reach a log file or pipe as they are printed, so a run
  // that is killed leaves every line it showed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A stop signal from here on ends a run as its close does (job paused).
  if (cmd_ == "run") {
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }
  path_ = StateFilePath(p_.state_file, state_dir);
  std::string why;
  lock_fd_ = TakeInstanceLock(p_.mutex, path_, &why);
  if (lock_fd_ < 0) {
    fprintf(stderr, "%s: %s\n", p_.name, why.c_str());
    return 1;
  }
  if (e_.Start(path_.c_str()) != 1) {
    const int code = e_.StartError();
    const char* what = code == 2 ? "not a valid state file of this program"
                       : code == 4 ? "path length outside 4..255"
                       : code == 6 ? "less than 100 MB free on its disk"
                                   : "cannot be opened or created (or another program holds it)";
    fprintf(stderr, "%s: state file %s: error %d: %s\n", p_.name, path_.c_str(), code, what);
    return 1;
  }
  return -1;
}

int ToolShell::Config() {
  std::map<std::string, std::string> opt;
  bool keep = false;
  for (size_t i = 0; i < args_.size(); ++i) {
    if (args_[i] == "--keep-passwords") {
      keep = true;
    } else if (i + 1 < args_.size() && args_[i].rfind("--", 0) == 0) {
      opt[args_[i]] = args_[i + 1];
      ++i;
    } else {
      return Usage();
    }
  }
  const TransferConfig old = e_.Config();
  ConnFields f;
  if (!SplitAddress(opt["--source"], &f.srcAddr, &f.srcPort) || !SplitAddress(opt["--target"], &f.dstAddr, &f.dstPort))
    return Usage();
  f.srcUser = opt["--source-user"];
  f.dstUser = opt["--target-user"];
  if (p_.with_interval) f.interval = opt.count("--interval") ? opt["--interval"] : std::to_string(old.interval);
  if (keep) {
    f.srcPass = old.srcPass;
    f.dstPass = old.dstPass;
  } else if (!ReadPassword("source password: ", &f.srcPass) || !ReadPassword("target password: ", &f.dstPass)) {
    fprintf(stderr, "%s: two passwords expected on standard input (source, then target)\n", p_.name);
    return 1;
  }
  TransferConfig cfg = old;
  const std::string msg = p_.check(f, &cfg);
  if (!msg.empty()) {
    Say(msg);
    return 1;
  }
  // Stored only when something changed (or to protect clear passwords).
  if (std::memcmp(&old, &cfg, sizeof(cfg)) == 0 && !e_.ClearTextStored()) return 0;
  if (!e_.SetConfig(cfg) || !e_.SaveConfig()) {
    fprintf(stderr, "%s: the settings could not be stored in %s\n", p_.name, path_.c_str());
    return 1;
  }
  Say(p_.config_text(cfg));
  return 0;
}

int ToolShell::Run(const std::function<bool()>& done, const std::function<void()>& tick) {
  if (!e_.LibLoaded()) {
    fprintf(stderr, "%s: qel4api_x64.so could not be loaded from the program folder\n", p_.name);
    return 1;
  }
  // Without an address or port there is nothing to connect to: say so
  // instead of retrying for ever.
  const TransferConfig cfg = e_.Config();
  bool configured = true;
  for (bool source : {true, false}) {
    const char* addr = source ? cfg.srcAddr : cfg.dstAddr;
    const uint16_t port = source ? cfg.srcPort : cfg.dstPort;
    if (SideConfigured(addr, port)) continue;
    Say(StatusLine(Format(Gbk(source ? "源库[%s:%d] %s" : "目标库[%s:%d] %s").c_str(), addr, port,
                          ConnectFailureText(addr, port, RC_FAIL).c_str())));
    configured = false;
  }
  if (!configured) {
    fprintf(stderr, "%s: set the servers with `%s config` first\n", p_.name, p_.name);
    return 1;
  }
  if (!e_.StartWorker()) {
    fprintf(stderr, "%s: the worker thread could not be started\n", p_.name);
    return 1;
  }
  const bool tty = isatty(STDOUT_FILENO) != 0;
  std::string shown;
  auto last_print = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto show = [&](const std::string& status) {
    shown = status;
    last_print = std::chrono::steady_clock::now();
    printf(tty ? "\r\033[K%s" : "%s\n", OneLine(StatusLine(status)).c_str());
    fflush(stdout);
  };
  while (g_signal == 0) {
    if (tick) tick();
    const std::string status = e_.Status();
    if (status != shown && std::chrono::steady_clock::now() - last_print >= std::chrono::seconds(1)) show(status);
    if (done && done()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  e_.StopWorker();
  if (tty) printf("\n");
  // A run shorter than the status interval still shows how far it got.
  const std::string copied = e_.LastCopyStatus();
  if (!copied.empty() && copied != shown) {
    printf("%s\n", OneLine(StatusLine(copied)).c_str());
  }
  if (tick) tick();
  fflush(stdout);
  const std::map<std::string, int> left = e_.NotCopied();
  if (left.empty()) return 0;
  for (const auto& [name, code] : left) printf("not copied: %s (code %d)\n", Utf8(name).c_str(), code);
  return 2;
}

int ToolShell::Main(int argc, char** argv, const std::function<void()>& status_extra) {
  const int opened = Open(argc, argv);
  if (opened >= 0) return opened;
  if (cmd_ == "run") {
    // --window N: batches written to the target at the same time.
    for (size_t i = 0; i < args_.size(); ++i) {
      if (args_[i] != "--window") continue;
      char* end = nullptr;
      const long n = i + 1 < args_.size() ? strtol(args_[i + 1].c_str(), &end, 10) : 0;
      if (end == nullptr || *end != '\0' || e_.SetWindow(static_cast<int>(n)) != 1) {
        fprintf(stderr, "%s: --window takes a number from 1 to %d\n", p_.name, kMaxWindow);
        return 1;
      }
      args_.erase(args_.begin() + static_cast<long>(i), args_.begin() + static_cast<long>(i) + 2);
      break;
    }
  }
  if (cmd_ == "config") return Config();
  if (cmd_ == "status") {
    if (!args_.empty()) return Usage();
    PrintStatus();
    if (status_extra) status_extra();
    return 0;
  }
  return -1;
}

void ToolShell::PrintStatus() {
  printf("%s\n%s\n%s\n", path_.c_str(), OneLine(StatusLine(e_.Status())).c_str(),
         Utf8(p_.config_text(e_.Config())).c_str());
}

}  // namespace tools
