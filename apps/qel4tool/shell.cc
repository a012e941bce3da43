/*
 * Turns a command line into one call of a command function. ShellMain reads the options before the
 * command word, builds a Shell from host, port and GBK account, and passes it on with the
 * remaining words. CmdArgs splits such words; Say, Warn and Refused turn GBK into UTF-8 on the way
 * out, and ArgToGbk goes the other way. Login reads the password, opens the session, logs in and
 * only then installs the signal handlers, which raise the flag that Confirm also looks at.
 */
#include "apps/qel4tool/shell.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tools/manage/tool_texts.h"
#include "common/cli.h"
#include "common/gbk.h"
#include "tools/common/tool_text.h"
#include "tools/common/tool_front.h"

namespace qel4tool {

namespace {

const char kProg[] = "qel4tool";

const char kShellUsage[] =
    "usage: qel4tool [-s HOST[:PORT]] [-u USER] COMMAND ...     (login password: first line of stdin)\n"
    "  tags list|export FILE [--name PAT] [--desc PAT] [--type T]\n"
    "  tags import FILE [--update desc,unit,comp,archive,precision,interp,limits|all] [--encoding gbk|utf8]\n"
    "  tags delete NAME...|--name PAT [--yes]\n"
    "  his TAG [--day Y-M-D] [--step S] [--expr E] | his at TIME [--mode interp|before|after] TAG...\n"
    "  his readtest TAG START | stats minmax|duration|switch TAG START END [...] | stats help\n"
    "  vol list|load N|unload N [--yes]\n"
    "  account list|add|modify|delete|passwd ...   role list|add|modify|delete ...\n"
    "  (HOST: a dotted IPv4 address, default 127.0.0.1; PORT default 19088; USER default admin)\n"
    "  (TIME: Y-M-D[ h:m[:s]] in local time, or now)\n"
    "  --help     this text\n"
    "  --version  the program's version\n"
    "Exit status: 0 done; 1 the login failed, the server refused, or a file could not be read\n"
    "or written; 2 a bad command line or a check the tool makes itself.\n";

// Does nothing but store to an atomic, because printing or allocating is not allowed in a signal
// handler.
void OnShellSignal(int) { StopFlag().store(true); }

}  // namespace

std::atomic<bool>& StopFlag() {
  static std::atomic<bool> stop{false};
  return stop;
}

int Usage(const std::string& why) { return qelcli::UsageError(kProg, why, kShellUsage); }

// Sorts words into options and positional ones, in any order. A value is taken as it stands, so
// "--name --yes" gives --name the value "--yes". A lone "--" and words with a single dash count as
// positional. On failure, the words read so far stay stored.
bool CmdArgs::Parse(const std::vector<std::string>& words, const std::vector<std::string>& with_value,
                    const std::vector<std::string>& flags, std::string* why) {
  auto listed = [](const std::vector<std::string>& l, const std::string& w) {
    for (const std::string& x : l)
      if (x == w) return true;
    return false;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
      if (listed(with_value, w)) {
        if (i + 1 >= words.size()) {
          *why = w + " needs a value";
          return false;
        }
        opts_.emplace_back(w, words[++i]);
      } else if (listed(flags, w)) {
        opts_.emplace_back(w, "");
      } else {
        *why = "unknown option '" + w + "'";
        return false;
      }
    } else {
      pos_.push_back(w);
    }
  }
  return true;
}

bool CmdArgs::Has(const std::string& opt) const {
  for (const auto& o : opts_)
    if (o.first == opt) return true;
  return false;
}

// Searches from the back, so the last of repeated options wins. A flag that was given returns its
// empty value, not the fallback; Has tells whether it was there.
std::string CmdArgs::Get(const std::string& opt, const std::string& fallback) const {
  for (auto it = opts_.rbegin(); it != opts_.rend(); ++it)
    if (it->first == opt) return it->second;
  return fallback;
}

namespace {

// Texts made for message boxes end their lines CR LF; a console takes LF.
std::string ConsoleText(const std::string& gbk) {
  std::string text = plat::GbkToUtf8(gbk);
  // Each search starts from the beginning again, so several CRs before one LF all go: "a\r\r\nb"
  // ends as "a\nb". A CR without LF stays.
  for (size_t p; (p = text.find("\r\n")) != std::string::npos;) text.erase(p, 1);
  return text;
}

}  // namespace

void Shell::Say(const std::string& gbk) { printf("%s\n", ConsoleText(gbk).c_str()); }

void Shell::Warn(const std::string& gbk) {
  // Standard output is buffered and standard error is not; without the flush a warning could
  // appear ahead of lines said before it.
  fflush(stdout);
  fprintf(stderr, "%s\n", ConsoleText(gbk).c_str());
}

int Shell::Refused(int rc) {
  Warn(session_.ErrText(rc));
  return kExitRefused;
}

// The limit counts GBK bytes, not characters or UTF-8 bytes: two Chinese characters are 6 bytes as
// typed but 4 here. The result is written only on success.
bool Shell::ArgToGbk(const std::string& utf8, size_t max, const char* what, std::string* gbk) {
  std::string g;
  if (!plat::Utf8ToGbkExact(utf8, &g)) {
    fprintf(stderr, "qel4tool: %s \"%s\" holds characters GBK cannot represent\n", what, utf8.c_str());
    return false;
  }
  if (g.size() > max) {
    fprintf(stderr, "qel4tool: %s \"%s\" is %zu GBK bytes, at most %zu are allowed\n", what, utf8.c_str(), g.size(),
            max);
    return false;
  }
  *gbk = std::move(g);
  return true;
}

bool Shell::Confirm(const std::string& question_gbk, bool yes) {
  if (yes) return true;
  if (isatty(STDIN_FILENO) == 0) {
    fprintf(stderr, "qel4tool: no terminal to ask on; give --yes to go ahead\n");
    return false;
  }
  fprintf(stderr, "%s [y/N] ", plat::GbkToUtf8(question_gbk).c_str());
  fflush(stderr);
  std::string answer;
  // With SA_RESTART a Ctrl-C does not break off this read, so the flag is checked after it: a "y"
  // typed after the signal still counts as no, as does end of input.
  if (!std::getline(std::cin, answer) || StopFlag().load()) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

bool Shell::ReadSecret(const char* prompt, std::string* out) { return tools::ReadPassword(prompt, out); }

// The password is read and converted before the library is opened, so a missing or overlong one
// ends with the usage status without a connection being tried.
int Shell::Login() {
  std::string password_utf8, password;
  if (!tools::ReadPassword("password: ", &password_utf8)) {
    fprintf(stderr, "qel4tool: the login password is expected as the first line of standard input\n");
    return kExitUsage;
  }
  if (!ArgToGbk(password_utf8, kAccountMax, "the password", &password)) return kExitUsage;
  std::string msg;
  if (!session_.Open(apiwrap::QelApiLibFor(apiwrap::QelApiVariant::kTool), &msg)) {
    Warn(msg);
    return kExitRefused;
  }
  password_ = password;
  const int rc = session_.Login(host_, port_, user_, password);
  if (rc != 0) {
    // One line: where, as whom, and why (a refused login with its code, or
    // what a plain connect to the address finds).
    fflush(stdout);
    fprintf(stderr, "qel4tool: cannot log in to %s:%u as %s: %s\n", host_.c_str(), static_cast<unsigned>(port_),
            plat::GbkToUtf8(user_).c_str(), plat::GbkToUtf8(tools::ConnectFailureText(host_.c_str(), port_, rc)).c_str());
    return kExitRefused;
  }
  // From here Ctrl-C only raises the stop flag: a run ends after the record
  // in flight (whose call is restarted, not failed) and reports its counts.
  // Before, it ends the program at once, with nothing done.
  struct sigaction sa {};
  sa.sa_handler = OnShellSignal;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return kExitDone;
}

int ShellMain(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string host = kDefaultHost, user_utf8 = kDefaultUser;
  int port = kDefaultPort;
  size_t i = 0;
  // --help and --version answer wherever they stand (-h only before the
  // command word), before anything is loaded or read.
  for (const std::string& a : args) {
    if (a == "--help") return qelcli::PrintHelp(kShellUsage);
    if (qelcli::IsVersion(a)) return qelcli::PrintVersion(kProg);
  }
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (qelcli::IsHelp(a)) return qelcli::PrintHelp(kShellUsage);
    if (a == "-s" || a == "-u") {
      if (i + 1 >= args.size()) return Usage(a + " needs a value");
    }
    if (a == "-s") {
      const std::string v = args[++i];
      // Without a colon, rfind gives npos and substr takes the whole word, leaving the default
      // port. "db:19100" splits into "db" and 19100; ":19100" leaves an empty host, which is
      // refused below.
      const size_t colon = v.rfind(':');
      host = v.substr(0, colon);
      if (colon != std::string::npos) {
        const std::string p = v.substr(colon + 1);
        char* end = nullptr;
        const long n = strtol(p.c_str(), &end, 10);
        // strtol stops at the first character that is no digit, so "80x" leaves `end` on the x. A
        // number too long for it comes back as the largest long and fails the range check.
        if (p.empty() || *end != '\0' || n < 1 || n > 65535) return Usage("the port must be a number from 1 to 65535");
        port = static_cast<int>(n);
      }
      if (host.empty()) return Usage("-s needs a host");
    } else if (a == "-u") {
      user_utf8 = args[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      return qelcli::UnknownOption(kProg, a, kShellUsage);
    } else {
      break;
    }
  }
  if (i >= args.size()) return Usage("");
  std::string user;
  if (!Shell::ArgToGbk(user_utf8, kAccountMax, "the account", &user)) return kExitUsage;
  const std::string cmd = args[i];
  // The words after the command are passed on unparsed, so -s and -u have their meaning only in
  // front of it.
  const std::vector<std::string> words(args.begin() + static_cast<long>(i) + 1, args.end());

  Shell sh(host, static_cast<uint16_t>(port), user);
  if (cmd == "tags") return TagsCommand(sh, words);
  if (cmd == "his") return HisCommand(sh, words);
  if (cmd == "stats") return StatsCommand(sh, words);
  if (cmd == "vol") return VolCommand(sh, words);
  if (cmd == "account") return AccountCommand(sh, words);
  if (cmd == "role") return RoleCommand(sh, words);
  return Usage("unknown command " + cmd);
}

}  // namespace qel4tool
