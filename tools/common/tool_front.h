// What the two tool programs share without a window: the date parser of
// their time fields, the connection-field checks, the texts, where the
// state file lives, the single-instance lock, and the shell around an
// engine (start, the config command, runs with progress). Texts are GBK
// inside and UTF-8 on the console.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/common/tool_engine.h"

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

// The state file's path: in the program's folder when that is writable,
// else in $XDG_STATE_HOME/qel4/ (~/.local/state/qel4/), made when missing.
// `state_dir` (non-empty) overrides both.
std::string StateFilePath(const char* file_name, const std::string& state_dir);

// Holds the program's single-instance lock: a file named after the mutex in
// $XDG_RUNTIME_DIR (else beside the state file). -1 with the reason when
// another instance holds it.
int TakeInstanceLock(const char* mutex_name, const std::string& state_path, std::string* why);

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
  const char* usage;       // the commands, one a line
  bool with_interval;      // config takes --interval
  // The settings dialog's checks: the first failing message, or empty with
  // *cfg filled.
  std::function<std::string(const ConnFields&, TransferConfig*)> check;
  // The configuration text shown after a change and by `status`.
  std::function<std::string(const TransferConfig&)> config_text;
};

class ToolShell {
 public:
  ToolShell(ToolProgram program, CToolEngine& engine) : p_(std::move(program)), e_(engine) {}

  // Reads [--state DIR] COMMAND ARGS..., answers --version, takes the
  // instance lock and starts the engine. -1 to go on with Command(), else
  // the exit status.
  int Open(int argc, char** argv);
  const std::string& Command() const { return cmd_; }
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& Path() const { return path_; }

  // Open, then the commands both programs share (config, status; the
  // latter followed by `status_extra`). -1 to go on with Command(), else
  // the exit status.
  int Main(int argc, char** argv, const std::function<void()>& status_extra);

  int Usage() const;
  // A GBK message on standard output.
  static void Say(const std::string& gbk);

  // config --source A:P --source-user U --target A:P --target-user U
  // [--interval MIN] [--keep-passwords]; passwords from standard input.
  int Config();
  // Starts the worker and shows its status until `done` (when given) says
  // so or a signal arrives; `tick` prints what else changed. 0 done, 2 tags
  // not copied (named), 1 error.
  int Run(const std::function<bool()>& done, const std::function<void()>& tick);
  // The path, the status line and the configuration.
  void PrintStatus();

 private:
  ToolProgram p_;
  CToolEngine& e_;
  std::string cmd_;
  std::vector<std::string> args_;
  std::string path_;
  int lock_fd_ = -1;
};

}  // namespace tools
