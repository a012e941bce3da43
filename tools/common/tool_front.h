// What the two tool programs share without a window: the date parser of
// their time fields, the connection-field checks, the texts, where the
// state file lives, the single-instance lock, and the shell around an
// engine (start, the config command, runs with progress). Texts are GBK
// inside and UTF-8 on the console.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/common/state_view.h"
#include "tools/common/transfer_core.h"

namespace tools {

// "YYYY-M-D[ h:m[:s]]" in local time (blanks and leading zeros allowed, a
// missing time of day is midnight) to seconds since 1970; false for text
// that is not such a date or names an impossible one.
bool ParseLocalDate(const std::string& text, int64_t* out);

// Local time as "%4d-%2d-%2d %02d:%02d:%02d" (lists) or with "%2d" for the
// time of day (the edit form).
std::string FormatLocal(int64_t secs, bool edit_form = false);

// The connection fields as the user typed them (and the backup tool's
// interval).
struct ConnFields {
  std::string srcAddr, srcPort, srcUser, srcPass;
  std::string dstAddr, dstPort, dstUser, dstPass;
  std::string interval;
};

// The edit fields' own checks: at most `max` characters, and a whole number
// in [lo, hi]; false with the message.
bool FitsField(const std::string& s, size_t max, std::string* msg);
bool NumberIn(const std::string& text, int lo, int hi, uint16_t* out, std::string* msg);
// The dialogs' field limits in their order: texts at most 15 characters,
// ports in [port_lo, port_hi], the interval (when asked) in [5, 60]. False
// with the first failing message; else the ports and interval are in *cfg.
bool CheckFieldLimits(const ConnFields& f, int port_lo, int port_hi, bool interval, TransferConfig* cfg,
                      std::string* msg);
// The six texts into the settings.
void PutTexts(const ConnFields& f, TransferConfig* cfg);

// "运行状态:" and the status text.
std::string StatusLine(const std::string& status);

// The state file's path: in `state_dir` when given, else in the program's
// folder when that is writable, else in $XDG_STATE_HOME/qel4/
// (~/.local/state/qel4/). Nothing is made.
std::string StateFilePath(const char* file_name, const std::string& state_dir);
// Makes a folder and its parents; false with errno set.
bool MakeDirs(const std::string& dir);

// Holds the program's single-instance lock: a file named after the mutex in
// $XDG_RUNTIME_DIR (else beside the state file). -1 with the reason when
// another instance holds it.
int TakeInstanceLock(const char* mutex_name, const std::string& state_path, std::string* why);

// Whether an address text is a dotted IPv4 address.
bool IsAddress(const char* addr);
// Whether the two sides name the same server: the same port, and the same
// address or two addresses of this machine (127.x.x.x, 0.0.0.0, an address
// of one of its interfaces).
bool SameServer(const TransferConfig& cfg);

// GBK text to the console's UTF-8.
std::string Utf8(const std::string& gbk);

// Reads one password line from standard input: prompted without echo on a
// terminal, a plain line otherwise. False at end of input.
bool ReadPassword(const char* prompt, std::string* out);

// One tool program from a shell.
struct ToolProgram {
  const char* name;        // "mirrex"
  const char* state_file;  // "mirrex.pgf"
  const char* mutex;       // single-instance name
  const char* usage;       // the whole usage text
  ToolKind kind;
  bool with_interval;      // config takes --interval
  const char* until_flag;  // run's "--until-idle" / "--until-caught-up"
  const char* stopped;     // the status of a stopped worker (UTF-8)
  // The settings dialog's checks: the first failing message, or empty with
  // *cfg filled.
  std::function<std::string(const ConnFields&, TransferConfig*)> check;
  // The configuration text shown after a change and by `status` and `show`.
  std::function<std::string(const TransferConfig&)> config_text;
};

// How a program's own command reads: unknown, one that changes the state
// (run on the open engine), or one that only reads it (from a StateView);
// `why` names what is wrong with its arguments; `creates`: a changing
// command that makes the state when there is none (else "no state").
struct CommandCheck {
  enum Kind { kUnknown, kChanges, kReads } kind = kUnknown;
  std::string why;
  bool creates = false;
};

// What a program adds to the shared commands.
struct ToolHooks {
  std::function<CommandCheck(const std::string& cmd, const std::vector<std::string>& args)> check;
  // Its own read-only commands: the exit status.
  std::function<int(const std::string& cmd, const std::vector<std::string>& args, const StateView& view)> read;
  // What `status` shows after the settings.
  std::function<void(const StateView& view)> status_extra;
};

// Exit status of a run that ended with tags not copied.
inline constexpr int kExitNotCopied = 2;
// run --until-...: seconds without an answer from the servers before the
// run gives up.
inline constexpr int kDefaultRunTimeout = 300;

class ToolShell {
 public:
  ToolShell(ToolProgram program, CTransferCore& engine) : p_(std::move(program)), e_(engine) { s_name = p_.name; }

  // Reads the whole command line ([--state DIR] COMMAND ARGS...; --help and
  // --version), then does the shared commands: config, status, show, list
  // and the program's read-only ones. For the others (run and the
  // program's changing commands) it opens the engine and returns -1: go on
  // with Command(). Else the exit status. Nothing is touched before the
  // whole line was read.
  int Main(int argc, char** argv, const ToolHooks& hooks);
  const std::string& Command() const { return cmd_; }
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& Path() const { return path_; }
  // run's --until-... flag.
  bool Until() const { return until_; }

  // A GBK message on standard output / standard error.
  static void Say(const std::string& gbk);
  // An error line on standard error, after the program's name.
  static void SayError(const std::string& gbk);

  // Starts the worker and shows its status until `done` (when given) says
  // so or a signal arrives; `tick` prints what else changed. A run with
  // `done` gives up after the timeout without an answer from the servers.
  // 0 done, kExitNotCopied tags not copied (named), 1 error.
  int Run(const std::function<bool()>& done, const std::function<void()>& tick);

 private:
  int UsageError(const std::string& why) const;
  // Checks the arguments of the shared commands; the why or empty.
  std::string CheckShared();
  // The state file must exist: else "no state" and 1.
  bool HaveState();
  int NoState() const;
  // Takes the instance lock and starts the engine on the state file (made
  // with its folder when `create`). -1 when open, else the exit status.
  int OpenEngine(bool create);
  int Config();
  void ListTags(const StateView& view);
  // Tries one login of config's; the failure text or empty.
  std::string TryLogin(const char* addr, uint16_t port, const char* user, const char* pass);

  static inline const char* s_name = "";  // the program's name, for SayError
  ToolProgram p_;
  CTransferCore& e_;
  std::string state_dir_;
  std::string cmd_;
  std::vector<std::string> args_;
  std::string path_;
  int lock_fd_ = -1;
  // config's options
  std::map<std::string, std::string> opt_;
  bool keep_ = false;
  bool no_check_ = false;
  // run's
  bool until_ = false;
  int timeout_s_ = kDefaultRunTimeout;
  int window_ = 0;
};

}  // namespace tools
