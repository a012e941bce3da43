/*
 * Front end shared by command line tools that copy tags from a source server to a target server.
 * ToolShell::Main reads the leading options and the command, has the arguments checked by the
 * tool's hook or by CheckShared, and then settles the state path that the later steps work on. The
 * status, show and list commands read the state file without the instance lock; config and the
 * engine commands pass through OpenEngine, which takes the lock before the engine opens the file.
 * A result of -1 from Main or OpenEngine means the engine is open and the caller may go on to Run,
 * while results from 0 up are exit codes. Texts are held in GBK and turned into UTF-8 on their way
 * to the console.
 */
#include "tools/common/tool_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <thread>

#include "common/base_util.h"
#include "common/cli.h"
#include "common/result_codes.h"
#include "common/gbk.h"
#include "platform/dynlib/dynlib.h"

namespace tools {
namespace {

// Reads a run of digits (at most `max_digits`); false when there is none.
bool Number(const std::string& s, size_t& i, int max_digits, int* out) {
  // The start position serves both to limit the run and to tell an empty one. The limit also keeps
  // v from overflowing, as callers ask for 2 or 4 digits. Digits beyond it stay unread: of
  // "20111-3" four are taken, and the separator check then fails on the last "1".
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

// On failure i may already have moved past blanks, so a caller that wants to go on from the old
// position has to pass a copy.
bool Sep(const std::string& s, size_t& i, char c) {
  Blanks(s, i);
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  Blanks(s, i);
  return true;
}

// A signal handler may do little more than set a flag of this type. Run polls it in its loop, and
// nothing here sets it back to 0.
volatile sig_atomic_t g_signal = 0;
void OnSignal(int) { g_signal = 1; }

// "ADDR:PORT"; false when there is no colon.
bool SplitAddress(const std::string& text, std::string* addr, std::string* port) {
  // The last colon splits, so "a:b:80" gives "a:b" and "80". Either part may come out empty; the
  // caller has to check them.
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
    // Dropping the CR and turning the LF into a blank makes one blank out of a CR LF pair.
    if (line[i] == '\r') continue;
    out += line[i] == '\n' ? ' ' : line[i];
  }
  return out;
}

}  // namespace

// Takes "Y-M-D", alone or followed by "H:M" or "H:M:S", with blanks allowed around the separators.
// "2011-3-5 7:08" gives 07:08:00, and a date alone means midnight. *out is in seconds and is
// written only on success.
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
    // The seconds are optional, so the second colon is tried on a copy and i moves on only when it
    // is there. Once it is, digits must follow.
    size_t j = i;
    if (Sep(text, j, ':')) {
      i = j;
      if (!Number(text, i, 2, &se)) return false;
    }
    Blanks(text, i);
    if (i != text.size()) return false;
  }
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return false;
  // QelTime counts tenths of a second, hence the division by 10 further down.
  const QelTime t = MakeTime(y, mo, d, h, mi, se);
  if (t < 0) return false;
  // mktime moves an impossible day (2011-02-30) into the next month.
  const int64_t secs = t / 10;
  // Converting back exposes the shift: 2011-02-30 returns as 2011-03-02, and day 2 differs from
  // 30. The date alone is compared, not the clock time.
  QelCalendar back;
  SecondsToCalendar(secs, QelZone::kLocal, &back);
  if (back.day != d || back.month != mo || back.year != y) return false;
  *out = secs;
  return true;
}

// Month and day are padded with blanks in both forms; edit_form pads the clock time that way too.
// 7:08:09 on 5 March 2011 becomes "2011- 3- 5  7: 8: 9" for editing and "2011- 3- 5 07:08:09"
// otherwise. ParseLocalDate reads both back, because it skips blanks after each separator.
std::string FormatLocal(int64_t secs, bool edit_form) {
  QelCalendar p;
  SecondsToCalendar(secs, QelZone::kLocal, &p);
  char buf[64];
  snprintf(buf, sizeof(buf), edit_form ? "%4lld-%2d-%2d %2d:%2d:%2d" : "%4lld-%2d-%2d %02d:%02d:%02d",
           static_cast<long long>(p.year), p.month, p.day, p.hour, p.minute, p.second);
  return buf;
}

// The limit counts bytes, so a two-byte GBK character uses up two of them. *msg is set only on
// failure.
bool FitsField(const std::string& s, size_t max, std::string* msg) {
  if (s.size() <= max) return true;
  *msg = Format(Gbk("输入的内容不能超过 %d 个字符。").c_str(), static_cast<int>(max));
  return false;
}

// The whole text must be a decimal number: "80x" is refused, while strtol lets leading blanks and
// a plus sign pass. The range has to lie within 0 to 65535, or the cast to 16 bits would change
// the value.
bool NumberIn(const std::string& text, int lo, int hi, uint16_t* out, std::string* msg) {
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so an old error would
  // otherwise count against a good number.
  errno = 0;
  const long v = text.empty() ? -1 : strtol(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || end == nullptr || *end != '\0' || v < lo || v > hi) {
    *msg = Format(Gbk("请输入一个介于 %d 和 %d 之间的整数。").c_str(), lo, hi);
    return false;
  }
  *out = static_cast<uint16_t>(v);
  return true;
}

// Stops at the first field that fails, and msg speaks of that one. Ports and the interval go into
// *c as they pass, so after a failure *c may be partly updated. The texts are only measured here;
// PutTexts copies them.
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
    // Clearing all 16 bytes first ends a text of up to 15 bytes with a zero and leaves nothing of
    // a longer old one behind. Config compares whole settings with memcmp, so stale bytes would
    // look like a change.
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

// Makes each leading part in turn: for "/a/b" first "/a", then "/a/b". Starting at 1 skips the
// root slash. An existing part counts as done, new ones are open to the owner alone, and on
// failure errno is left for the caller's message.
bool MakeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      const std::string part = dir.substr(0, i);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// The first usable place wins: the given folder, a writable program folder, XDG_STATE_HOME if
// absolute, HOME, then /tmp. The choice goes by folder, not by where a state file already exists.
// "/a" and "/a/" as state_dir lead to the same file.
std::string StateFilePath(const char* file_name, const std::string& state_dir) {
  if (!state_dir.empty()) return state_dir + (state_dir.back() == '/' ? "" : "/") + file_name;
  // The file name is appended to this folder without a slash, so the folder name has to end in
  // one.
  const std::string prog = plat::ProgramFolder();
  if (!prog.empty() && access(prog.c_str(), W_OK) == 0) return prog + file_name;
  std::string dir;
  const char* xdg = getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') dir = std::string(xdg) + "/qel4";
  else if (const char* home = getenv("HOME")) dir = std::string(home) + "/.local/state/qel4";
  else dir = "/tmp/qel4";
  return dir + "/" + file_name;
}

// Returns a descriptor that must stay open for as long as the instance lives, since closing it
// gives up the lock. In the runtime folder the lock is the same whatever the state folder, so two
// state folders do not allow two instances there.
int TakeInstanceLock(const char* mutex_name, const std::string& state_path, std::string* why) {
  std::string dir;
  const char* run = getenv("XDG_RUNTIME_DIR");
  if (run != nullptr && run[0] == '/' && access(run, W_OK) == 0) dir = run;
  else dir = state_path.substr(0, state_path.rfind('/'));
  const std::string path = dir + "/" + mutex_name;
  // A lock file left from an earlier run does no harm: the flock on it counts, not its existence,
  // and the kernel drops that lock when the process ends.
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

// Prompts and hides the typing only on a terminal; piped input is read silently, one line per
// password. An empty line is a valid empty password, while end of input returns false. The prompt
// goes to stderr to keep it out of redirected output.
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
    // The old settings come back whether or not a line was read, or the shell would be left
    // without echo. The newline replaces the Enter that was not echoed.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    fprintf(stderr, "\n");
  }
  // Input piped from a file with CR LF line ends would otherwise leave the CR in the password.
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return ok;
}


// Accepts dotted IPv4 text only; a host name such as "localhost" is false, because nothing is
// looked up.
bool IsAddress(const char* addr) {
  in_addr ip{};
  return addr != nullptr && inet_pton(AF_INET, addr, &ip) == 1;
}

namespace {

// An address that reaches this machine: loopback, "any", or one of its
// interfaces' addresses.
bool ThisMachine(const in_addr& ip) {
  const uint32_t host = ntohl(ip.s_addr);
  if ((host >> 24) == 127 || host == 0) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test has to come before the
    // family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == ip.s_addr;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

// Two servers on one machine are told apart by port, so different ports settle the question at
// once. If either text is not an IPv4 address, the texts are compared as they stand, and two empty
// ones are equal.
bool SameServer(const TransferConfig& cfg) {
  if (cfg.srcPort != cfg.dstPort) return false;
  in_addr a{}, b{};
  if (inet_pton(AF_INET, cfg.srcAddr, &a) != 1 || inet_pton(AF_INET, cfg.dstAddr, &b) != 1)
    return std::strcmp(cfg.srcAddr, cfg.dstAddr) == 0;
  return a.s_addr == b.s_addr || (ThisMachine(a) && ThisMachine(b));
}

void ToolShell::Say(const std::string& gbk) { printf("%s\n", Utf8(gbk).c_str()); }
void ToolShell::SayError(const std::string& gbk) { fprintf(stderr, "%s: %s\n", s_name, Utf8(gbk).c_str()); }

int ToolShell::UsageError(const std::string& why) const { return qelcli::UsageError(p_.name, why, p_.usage); }

// Returns an empty string when the arguments are good, otherwise the reason for the usage error.
// It also stores what it parses in opt_, keep_, no_check_, until_, window_ and timeout_s_, which
// Config, OpenEngine and Run use later.
std::string ToolShell::CheckShared() {
  const std::vector<std::string>& a = args_;
  if (cmd_ == "status" || cmd_ == "show" || cmd_ == "list") {
    return a.empty() ? "" : "unexpected argument '" + a[0] + "'";
  }
  if (cmd_ == "config") {
    static const char* const kValued[] = {"--source", "--source-user", "--target", "--target-user", "--interval"};
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] == "--keep-passwords") {
        keep_ = true;
        continue;
      }
      if (a[i] == "--no-check") {
        no_check_ = true;
        continue;
      }
      bool valued = false;
      for (const char* name : kValued)
        valued = valued || (a[i] == name && (std::string(name) != "--interval" || p_.with_interval));
      if (!valued) return a[i].rfind("-", 0) == 0 ? "unknown option '" + a[i] + "'" : "unexpected argument '" + a[i] + "'";
      if (i + 1 >= a.size()) return a[i] + " needs a value";
      // The next argument is taken as the value whatever it looks like, and a repeated option
      // keeps its last value.
      opt_[a[i]] = a[i + 1];
      ++i;
    }
    for (const char* side : {"--source", "--target"}) {
      std::string addr, port;
      if (!opt_.count(side)) return std::string("config needs ") + side + " ADDR:PORT";
      if (!SplitAddress(opt_[side], &addr, &port)) return std::string(side) + " takes ADDR:PORT, not '" + opt_[side] + "'";
    }
    return {};
  }
  if (cmd_ == "run") {
    bool timeout_given = false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] == p_.until_flag) {
        until_ = true;
      } else if (a[i] == "--window" || a[i] == "--timeout") {
        const bool window = a[i] == "--window";
        char* end = nullptr;
        errno = 0;
        const long n = i + 1 < a.size() ? strtol(a[i + 1].c_str(), &end, 10) : -1;
        // The bounds test comes first because end is still null when no value follows. With
        // "--window 5x", end points at the "x" and the value is refused.
        const bool ok = i + 1 < a.size() && !a[i + 1].empty() && errno == 0 && *end == '\0' &&
                        (window ? n >= 1 && n <= kMaxWindow : n >= 0 && n <= 1000000);
        if (!ok)
          return window ? Format("--window takes a number from 1 to %d", kMaxWindow)
                        : std::string("--timeout takes a number of seconds (0: no limit)");
        (window ? window_ : timeout_s_) = static_cast<int>(n);
        // Remembers that the option was given at all, since 0 is a legal value. The test waits
        // until after the loop so that the two flags may come in either order.
        timeout_given = timeout_given || !window;
        ++i;
      } else {
        return a[i].rfind("-", 0) == 0 ? "unknown option '" + a[i] + "'" : "unexpected argument '" + a[i] + "'";
      }
    }
    if (timeout_given && !until_) return std::string("--timeout goes with ") + p_.until_flag;
    return {};
  }
  return "unknown command '" + cmd_ + "'";
}

bool ToolShell::HaveState() {
  struct stat st;
  return ::stat(path_.c_str(), &st) == 0;
}

// Prints the hint and returns the exit code, so callers can return the result directly.
int ToolShell::NoState() const {
  const std::string dir = path_.substr(0, path_.rfind('/'));
  fprintf(stderr, "%s: no state in %s: run `%s config` first\n", p_.name, dir.c_str(), p_.name);
  return qelcli::kExitFailed;
}

// Returns -1 once the engine is open, or an exit code after printing the reason. With create
// false, a missing state file ends the command instead of making one.
int ToolShell::OpenEngine(bool create) {
  if (!create && !HaveState()) return NoState();
  const std::string dir = path_.substr(0, path_.rfind('/'));
  // The folder has to exist before the lock is taken, because the lock file may lie in it.
  if (create && !MakeDirs(dir)) {
    fprintf(stderr, "%s: cannot make the state folder %s: %s\n", p_.name, dir.c_str(), strerror(errno));
    return qelcli::kExitFailed;
  }
  std::string why;
  // Locking before Start keeps a second instance from opening a state file that is in use.
  lock_fd_ = TakeInstanceLock(p_.mutex, path_, &why);
  if (lock_fd_ < 0) {
    fprintf(stderr, "%s: %s\n", p_.name, why.c_str());
    return qelcli::kExitFailed;
  }
  if (e_.Start(path_.c_str()) != 1) {
    const int code = e_.StartError();
    const char* what = code == 2 ? "not a valid state file of this program"
                       : code == 4 ? "path length outside 4..255"
                       : code == 6 ? "less than 100 MB free on its disk"
                                   : "cannot be opened or created (or another program holds it)";
    fprintf(stderr, "%s: state file %s: error %d: %s\n", p_.name, path_.c_str(), code, what);
    return qelcli::kExitFailed;
  }
  // Repeated names of a damaged file: the first record of each is used.
  const std::vector<BI_diskmap::Repeat>& repeats = e_.Map().Repeats();
  // Limits the output for a badly damaged file: 13 repeats print ten lines and then "3 more".
  constexpr size_t kShownRepeats = 10;
  for (size_t i = 0; i < repeats.size() && i < kShownRepeats; ++i) {
    fprintf(stderr, "%s: state file %s: the record in slot %d repeats tag '%s' of slot %d and is left out\n", p_.name,
            path_.c_str(), repeats[i].slot, Utf8(repeats[i].name).c_str(), repeats[i].kept);
  }
  if (repeats.size() > kShownRepeats) {
    fprintf(stderr, "%s: state file %s: %zu more repeated records left out\n", p_.name, path_.c_str(),
            repeats.size() - kShownRepeats);
  }
  // 0 means that no --window was given, and the engine keeps its own setting.
  if (window_ != 0) e_.SetWindow(window_);
  return -1;
}

// Options before the command belong to the shell and those after it to the command, so --state has
// to come first. Only help is also recognised after the command.
int ToolShell::Main(int argc, char** argv, const ToolHooks& hooks) {
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  for (; i < args.size() && args[i].rfind("-", 0) == 0; ++i) {
    if (qelcli::IsHelp(args[i])) return qelcli::PrintHelp(p_.usage);
    if (qelcli::IsVersion(args[i])) return qelcli::PrintVersion(p_.name);
    if (args[i] == "--state") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return UsageError("--state needs a folder");
      state_dir_ = args[++i];
      continue;
    }
    // "--state=" is 8 characters long; without a folder behind it, it falls through to the unknown
    // option error.
    if (args[i].rfind("--state=", 0) == 0 && args[i].size() > 8) {
      state_dir_ = args[i].substr(8);
      continue;
    }
    return qelcli::UnknownOption(p_.name, args[i], p_.usage);
  }
  if (i >= args.size()) return UsageError("no command given");
  cmd_ = args[i];
  args_.assign(args.begin() + static_cast<long>(i) + 1, args.end());
  // COMMAND --help: the usage as well.
  for (const std::string& a : args_)
    if (qelcli::IsHelp(a)) return qelcli::PrintHelp(p_.usage);
  // The tool's own check goes first. kUnknown hands the command to CheckShared; for any other kind
  // the hook's verdict stands and CheckShared is not asked.
  CommandCheck own = hooks.check ? hooks.check(cmd_, args_) : CommandCheck{};
  if (own.kind == CommandCheck::kUnknown) {
    const std::string why = CheckShared();
    if (!why.empty()) return UsageError(why);
  } else if (!own.why.empty()) {
    return UsageError(own.why);
  }
  path_ = StateFilePath(p_.state_file, state_dir_);
  // Status lines reach a log file or pipe as they are printed, so a run
  // that is killed leaves every line it showed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (cmd_ == "config") return Config();
  // These commands take no instance lock, so they also work while a worker is running on the same
  // state.
  if (cmd_ == "status" || cmd_ == "show" || cmd_ == "list" || own.kind == CommandCheck::kReads) {
    if (!HaveState()) return NoState();
    StateView view;
    std::string why;
    const int rc = ReadStateView(path_, p_.kind, cmd_ == "list", &view, &why);
    if (rc != 0) {
      fprintf(stderr, "%s: state file %s: error %d: %s\n", p_.name, path_.c_str(), rc, why.c_str());
      return qelcli::kExitFailed;
    }
    if (own.kind == CommandCheck::kReads) return hooks.read(cmd_, args_, view);
    if (cmd_ == "show") {
      Say(p_.config_text(view.cfg));
      return qelcli::kExitOk;
    }
    if (cmd_ == "list") {
      ListTags(view);
      return qelcli::kExitOk;
    }
    long pid = 0;
    std::string status;
    const bool running = ReadRunFile(path_, &pid, &status);
    printf("%s\n", path_.c_str());
    if (running) {
      // The status is printed without conversion, because Run publishes it through OneLine, which
      // has already made it UTF-8.
      printf("%s%s\n", Utf8(Gbk("运行状态:")).c_str(), status.c_str());
      printf("worker: running (pid %ld)\n", pid);
    } else {
      printf("%s%s\n", Utf8(Gbk("运行状态:")).c_str(), p_.stopped);
      printf("worker: not running\n");
    }
    Say(p_.config_text(view.cfg));
    if (hooks.status_extra) hooks.status_extra(view);
    return qelcli::kExitOk;
  }
  // A stop signal from here on ends a run as its close does (job paused).
  if (cmd_ == "run") {
    // Set up before the engine opens, so that a signal during opening is remembered and ends Run's
    // loop at its first test. The other commands keep the default action.
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }
  return OpenEngine(own.creates);
}

void ToolShell::ListTags(const StateView& view) {
  // Sorting needs a copy because the view is const. The order is that of the raw GBK bytes.
  std::vector<TagProgressRecord> tags = view.tags;
  std::sort(tags.begin(), tags.end(),
            [](const TagProgressRecord& a, const TagProgressRecord& b) { return std::strcmp(a.name, b.name) < 0; });
  for (const TagProgressRecord& r : tags) {
    // Progress is in tenths of a second: 13000000005 prints second 1300000000 followed by ".5".
    // Zero or less shows as "-".
    const std::string at =
        r.progress <= 0 ? std::string("-") : FormatLocal(r.progress / 10) + Format(".%d", static_cast<int>(r.progress % 10));
    std::string state;
    // The mirrex kind has a flag for having caught up, the others the time of their last pass.
    // lastPass is already in seconds, so it is not divided.
    if (p_.kind == ToolKind::kMirrex) state = r.caughtUp ? "caught up" : "copying";
    else state = r.lastPass != 0 ? "caught up " + FormatLocal(r.lastPass) : "due";
    printf("%-32s %s  %s\n", Utf8(r.name).c_str(), at.c_str(), state.c_str());
  }
}

// Returns an empty string when the login works, otherwise the reason in UTF-8. It uses a client of
// its own and needs just the library path from the engine, which at a first config has not been
// started yet.
std::string ToolShell::TryLogin(const char* addr, uint16_t port, const char* user, const char* pass) {
  apiwrap::CQelApi api(apiwrap::QelApiVariant::kX64);
  if (api.LoadLib(e_.LibPath().c_str()) != 1) return e_.LibPath() + " could not be loaded from the program folder";
  api.Create();
  const int rc = api.Connect(addr, port, user, pass);
  if (rc == 0) {
    api.DisConnect();
    return {};
  }
  return Utf8(ConnectFailureText(addr, port, rc));
}

int ToolShell::Config() {
  // Read once at the start, because the later OpenEngine(true) creates the file and a new test
  // would then give another answer.
  const bool exists = HaveState();
  TransferConfig old{};
  old.srcPort = kDefaultPort;
  old.dstPort = kDefaultPort;
  old.interval = kDefaultInterval;
  // An existing state is opened (and locked) before the passwords are
  // asked for: a running worker refuses the change at once.
  if (exists) {
    if (const int rc = OpenEngine(false); rc >= 0) return rc;
    old = e_.Config();
  } else if (keep_) {
    fprintf(stderr, "%s: --keep-passwords: no stored settings in %s\n", p_.name,
            path_.substr(0, path_.rfind('/')).c_str());
    return qelcli::kExitFailed;
  }
  ConnFields f;
  // The results go untested because CheckShared refuses values without a colon. Further down, a
  // user option that was not given reads from opt_ as an empty name.
  SplitAddress(opt_["--source"], &f.srcAddr, &f.srcPort);
  SplitAddress(opt_["--target"], &f.dstAddr, &f.dstPort);
  f.srcUser = opt_["--source-user"];
  f.dstUser = opt_["--target-user"];
  if (p_.with_interval) f.interval = opt_.count("--interval") ? opt_["--interval"] : std::to_string(old.interval);
  if (keep_) {
    f.srcPass = old.srcPass;
    f.dstPass = old.dstPass;
  } else if (!ReadPassword("source password: ", &f.srcPass) || !ReadPassword("target password: ", &f.dstPass)) {
    fprintf(stderr, "%s: two passwords expected on standard input (source, then target)\n", p_.name);
    return qelcli::kExitFailed;
  }
  // Starting from the old settings keeps the stored value of whatever check does not set.
  TransferConfig cfg = old;
  const std::string msg = p_.check(f, &cfg);
  if (!msg.empty()) {
    SayError(msg);
    return qelcli::kExitFailed;
  }
  // Servers are named by their IPv4 addresses; names are not looked up.
  for (bool source : {true, false}) {
    const char* addr = source ? cfg.srcAddr : cfg.dstAddr;
    // An empty address passes here; Run reports such a side as not configured.
    if (addr[0] == '\0' || IsAddress(addr)) continue;
    fprintf(stderr, "%s: %s address '%s' is not an address (give the server's IPv4 address, e.g. 127.0.0.1)\n",
            p_.name, source ? "source" : "target", addr);
    return qelcli::kExitFailed;
  }
  if (SameServer(cfg)) {
    fprintf(stderr, "%s: the source and the target are the same server (%s:%d and %s:%d)\n", p_.name, cfg.srcAddr,
            cfg.srcPort, cfg.dstAddr, cfg.dstPort);
    return qelcli::kExitFailed;
  }
  // Both logins are tried before anything is stored, source first, and the first failure ends the
  // command.
  if (!no_check_) {
    for (bool source : {true, false}) {
      const std::string why = source ? TryLogin(cfg.srcAddr, cfg.srcPort, cfg.srcUser, cfg.srcPass)
                                     : TryLogin(cfg.dstAddr, cfg.dstPort, cfg.dstUser, cfg.dstPass);
      if (why.empty()) continue;
      fprintf(stderr, "%s: %s %s:%d: %s; nothing stored (--no-check stores without trying)\n", p_.name,
              source ? "source" : "target", source ? cfg.srcAddr : cfg.dstAddr, source ? cfg.srcPort : cfg.dstPort,
              why.c_str());
      return qelcli::kExitFailed;
    }
  }
  // A new state file is made only after all checks have passed, so a refused first config leaves
  // none behind.
  if (!exists) {
    if (const int rc = OpenEngine(true); rc >= 0) return rc;
    old = e_.Config();
  }
  // Stored only when something changed (or to protect clear passwords).
  if (exists && std::memcmp(&old, &cfg, sizeof(cfg)) == 0 && !e_.ClearTextStored()) return qelcli::kExitOk;
  if (!e_.SetConfig(cfg) || !e_.SaveConfig()) {
    fprintf(stderr, "%s: the settings could not be stored in %s\n", p_.name, path_.c_str());
    return qelcli::kExitFailed;
  }
  Say(p_.config_text(cfg));
  return qelcli::kExitOk;
}

// Needs an engine opened by OpenEngine. Without done, it runs until a stop signal; with it, also
// until done returns true or the timeout passes. tick runs on this thread once per round and once
// more after the worker has stopped.
int ToolShell::Run(const std::function<bool()>& done, const std::function<void()>& tick) {
  if (!e_.LibLoaded()) {
    fprintf(stderr, "%s: %s could not be loaded from the program folder\n", p_.name, e_.LibPath().c_str());
    return qelcli::kExitFailed;
  }
  // A side without an address or port, or with a name for an address,
  // cannot be reached however long the run tries: say so and end.
  const TransferConfig cfg = e_.Config();
  // Collected over both sides before deciding, so that both faulty sides are shown. A side without
  // address or port counts as not configured, not as wrongly named.
  bool configured = true, addresses = true;
  for (bool source : {true, false}) {
    const char* addr = source ? cfg.srcAddr : cfg.dstAddr;
    const uint16_t port = source ? cfg.srcPort : cfg.dstPort;
    const bool side_configured = SideConfigured(addr, port);
    if (side_configured && IsAddress(addr)) continue;
    Say(StatusLine(Format(Gbk(source ? "源库[%s:%d] %s" : "目标库[%s:%d] %s").c_str(), addr, port,
                          ConnectFailureText(addr, port, RC_FAIL).c_str())));
    configured = configured && side_configured;
    addresses = addresses && (!side_configured || IsAddress(addr));
  }
  if (!configured) {
    fprintf(stderr, "%s: not configured: run `%s config` first\n", p_.name, p_.name);
    return qelcli::kExitFailed;
  }
  if (!addresses) {
    fprintf(stderr, "%s: a server is not named by its address: correct it with `%s config`\n", p_.name, p_.name);
    return qelcli::kExitFailed;
  }
  // Through this file the status command of another process sees the run. Failing to open it costs
  // just that view, so the run goes on with a warning.
  RunFile run_file;
  std::string why;
  if (!run_file.Open(RunFilePath(path_), &why)) fprintf(stderr, "%s: %s (status queries will not see this run)\n", p_.name, why.c_str());
  if (!e_.StartWorker()) {
    fprintf(stderr, "%s: the worker thread could not be started\n", p_.name);
    return qelcli::kExitFailed;
  }
  using Clock = std::chrono::steady_clock;
  const bool tty = isatty(STDOUT_FILENO) != 0;
  std::string shown, published;
  // Set one second back so that the first status is shown and published without waiting.
  auto last_print = Clock::now() - std::chrono::seconds(1);
  auto last_publish = last_print;
  const int64_t started_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  auto show = [&](const std::string& status) {
    shown = status;
    last_print = Clock::now();
    // On a terminal each status overwrites the last one: CR returns to the line start and ESC[K
    // clears the rest. A file or pipe gets one line per status.
    printf(tty ? "\r\033[K%s" : "%s\n", OneLine(StatusLine(status)).c_str());
    fflush(stdout);
  };
  bool gave_up = false;
  while (g_signal == 0) {
    if (tick) tick();
    const std::string status = e_.Status();
    const auto now = Clock::now();
    // The console gets at most one status per second and the run file one per 200 ms. A status
    // replaced within that time is skipped.
    if (status != shown && now - last_print >= std::chrono::seconds(1)) show(status);
    if (status != published && now - last_publish >= std::chrono::milliseconds(200)) {
      published = status;
      last_publish = now;
      run_file.Publish(OneLine(status));
    }
    if (done && done()) break;
    if (done && timeout_s_ > 0) {
      const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
      // Time counts from the later of the start and the last sign of life, so each answer renews
      // the limit. With --timeout 30, a server last heard 10 s into the run is given up after 40
      // s. LastAliveNs has to use the same steady clock.
      const int64_t heard = std::max(started_ns, e_.LastAliveNs());
      // Widened before multiplying: the largest timeout, 1000000 s, is 10^15 ns, far beyond a
      // 32-bit int.
      if (now_ns - heard > static_cast<int64_t>(timeout_s_) * 1000000000) {
        gave_up = true;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Read before the worker stops, so that the message for giving up names the state the run was
  // stuck in.
  const std::string last_status = e_.Status();
  e_.StopWorker();
  run_file.Close();
  if (tty) printf("\n");
  // A run shorter than the status interval still shows how far it got.
  const std::string copied = e_.LastCopyStatus();
  if (!copied.empty() && copied != shown) {
    printf("%s\n", OneLine(StatusLine(copied)).c_str());
  }
  // Lets the tool handle what the worker finished after the last round.
  if (tick) tick();
  fflush(stdout);
  if (gave_up) {
    fprintf(stderr, "%s: gave up after %d s without an answer: %s\n", p_.name, timeout_s_, OneLine(last_status).c_str());
    return qelcli::kExitFailed;
  }
  // Runs ended by done or by a stop signal both get here. The result is success only if no tag is
  // left over; otherwise each is listed with its code and kExitNotCopied is returned.
  const std::map<std::string, int> left = e_.NotCopied();
  if (left.empty()) return qelcli::kExitOk;
  for (const auto& [name, code] : left) printf("not copied: %s (code %d)\n", Utf8(name).c_str(), code);
  return kExitNotCopied;
}

}  // namespace tools
