// Starting a helper program (the script compiler) and waiting for it with a
// time limit. The program is named by its absolute path and gets its
// arguments as they are: no shell and no search path stand between the
// caller and what runs. It starts in a process group of its own with the
// given current directory, reads from the null device and inherits nothing
// but descriptors 0, 1 and 2. When the time runs out the whole group is
// killed and the program reaped, so nothing it started can go on writing
// into the folder of a later run.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace plat {

struct ProcessResult {
  enum class Outcome {
    kExited,       // ended by itself; exitCode holds its status
    kSignaled,     // ended by a signal it did not catch; signal holds it
    kTimedOut,     // still running at the limit: killed with its group and reaped
    kStartFailed,  // never ran; error says why
  };
  Outcome outcome = Outcome::kStartFailed;
  int exitCode = 0;
  int signal = 0;
  std::string error;
};

// Runs argv[0] (an absolute path) with argv as its arguments in workDir and
// waits at most `limit` for it. Blocks the calling thread; safe to call from
// several threads at once.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& workDir,
                         std::chrono::milliseconds limit);

}  // namespace plat
