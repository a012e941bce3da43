// What a read-only command (status, show, list) shows of a tool's state
// without opening it for work: a copy of the state file's pages read under
// a read lock of the whole file (every write of a running worker holds a
// write lock of its range, so the copy lies between two writes, which the
// file's write order keeps consistent), and the running worker's own
// status, which it publishes beside the state file.
#pragma once

#include <string>
#include <vector>

#include "tools/common/state_records.h"

namespace tools {

struct StateView {
  TransferConfig cfg{};  // the passwords left out
  SoeProgress soe{};
  SyncJobTable jobs{};   // the sync tool's
  std::vector<TagProgressRecord> tags;  // in slot order, when asked for
};

// Reads the state file at `path`. 0, or the start error the engine would
// give (kVolBadHeader, kVolIoError) with *why.
int ReadStateView(const std::string& path, ToolKind kind, bool with_tags, StateView* out, std::string* why);

// The running worker's status file beside the state file ("mirrex.pgf" ->
// "mirrex.run"): a line with its pid, then its status line (UTF-8). The
// worker holds an exclusive flock on it while it lives, so a file left by
// a killed worker reads as not running.
std::string RunFilePath(const std::string& state_path);

class RunFile {
 public:
  RunFile() = default;
  ~RunFile();
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;
  // Creates and locks it; false with *why.
  bool Open(const std::string& path, std::string* why);
  // Replaces the status line.
  void Publish(const std::string& utf8_status);
  // Removes it (a clean end).
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Whether a worker runs on the state at `state_path`; its pid and status
// line when it does.
bool ReadRunFile(const std::string& state_path, long* pid, std::string* utf8_status);

}  // namespace tools
