// The shell of qel4tool: the command line, the login, one function per
// command family, and the exit status they agree on.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/manage/tool_session.h"

namespace qel4tool {

inline constexpr int kExitDone = 0;
inline constexpr int kExitRefused = 1;  // refused by the server, partly failed, or a file not read or written
inline constexpr int kExitUsage = 2;    // usage, or a check the tool makes itself

// The words of one command after the global options, with their "--name
// value" options taken apart.
class CmdArgs {
 public:
  // `with_value` lists the options that take a value, `flags` those that
  // do not; false (with the reason) for an unknown option or a missing value.
  bool Parse(const std::vector<std::string>& words, const std::vector<std::string>& with_value,
             const std::vector<std::string>& flags, std::string* why);
  const std::vector<std::string>& Pos() const { return pos_; }
  bool Has(const std::string& opt) const;
  std::string Get(const std::string& opt, const std::string& fallback = "") const;

 private:
  std::vector<std::string> pos_;
  std::vector<std::pair<std::string, std::string>> opts_;
};

// Everything a command needs: the session (logged in on Login()), the
// console helpers and the stop flag of Ctrl-C.
class Shell {
 public:
  Shell(std::string host, uint16_t port, std::string user) : host_(std::move(host)), port_(port), user_(std::move(user)) {}

  // Reads the password, loads the library and logs in; kExitDone or the
  // exit status to end with (the message already shown).
  int Login();
  ToolSession& Session() { return session_; }
  // The account logged in with and its password (GBK).
  const std::string& User() const { return user_; }
  const std::string& LoginPassword() const { return password_; }
  apiwrap::CQelApi& Api() { return session_.Api(); }

  // A GBK text as a line on standard output / standard error.
  static void Say(const std::string& gbk);
  static void Warn(const std::string& gbk);
  // The library's text of a result on standard error; kExitRefused.
  int Refused(int rc);
  // A console (UTF-8) argument as GBK of at most max bytes; false, with the
  // reason shown, when GBK cannot hold it or it is too long.
  static bool ArgToGbk(const std::string& utf8, size_t max, const char* what, std::string* gbk);
  // Asks a yes/no question on the terminal; without one only `yes` (from
  // --yes) answers, and without it the answer is no with a hint.
  static bool Confirm(const std::string& question_gbk, bool yes);
  // Reads one more secret line (new passwords).
  static bool ReadSecret(const char* prompt, std::string* out);

 private:
  std::string host_;
  uint16_t port_;
  std::string user_;
  std::string password_;
  ToolSession session_;
};

// Set by Ctrl-C (and SIGTERM): long runs stop after the current record.
std::atomic<bool>& StopFlag();
// The usage text after the reason (when given); kExitUsage.
int Usage(const std::string& why);

// One function per command family; `words` follow the command word.
int TagsCommand(Shell& sh, const std::vector<std::string>& words);
int HisCommand(Shell& sh, const std::vector<std::string>& words);
int StatsCommand(Shell& sh, const std::vector<std::string>& words);
int VolCommand(Shell& sh, const std::vector<std::string>& words);
int AccountCommand(Shell& sh, const std::vector<std::string>& words);
int RoleCommand(Shell& sh, const std::vector<std::string>& words);

// The whole program.
int ShellMain(int argc, char** argv);

}  // namespace qel4tool
