// Pieces shared by the core's tests: a program folder with the test
// drivers linked in, and the log lines the core posted.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "acq/core/log_queue.h"
#include "common/base_util.h"
#include "testsupport/temp_dir.h"

namespace acq::test {

class Folder {
 public:
  Folder() : tmp_("qelacq_core"), dir_(tmp_.Path()) {
    MakeDirs((dir_ + "system/").c_str());
    MakeDirs((dir_ + "project/").c_str());
    // Drivers of the build, linked in as qelacq-cfg does.
    MakeDirs((dir_ + "drivers/").c_str());
    for (const char* d : {"testdrv.so", "testdrv_noctl.so"})
      (void)!symlink((std::string(QEL_DRIVERS_DIR) + "/" + d).c_str(), (dir_ + "drivers/" + d).c_str());
    setenv("QEL4_CONPASS_KEY", (dir_ + "conpass.key").c_str(), 1);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::string& Dir() const { return dir_; }

 private:
  qel_test::TempDir tmp_;
  std::string dir_;
};

// The lines posted since the last call, without their time stamps.
inline std::vector<std::string> Lines() {
  std::vector<std::string> out;
  std::string line;
  while (TheLogQueue().Pop(&line)) out.push_back(line.substr(line.find(' ', 11) + 1));
  return out;
}

inline int IndexOf(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

inline bool Has(const std::vector<std::string>& lines, const std::string& text) { return IndexOf(lines, text) >= 0; }

}  // namespace acq::test
