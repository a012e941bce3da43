/*
 * Finds the program folder, guards it with a file lock and reads its settings. Callers pass the
 * result of ResolveFolder to the rest, which append "system/..." directly and so need the trailing
 * slash.
 */
#include "acq/core/acq_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/dynlib/dynlib.h"

namespace acq {

std::string ResolveFolder(const std::string& folder) {
  std::string f = folder.empty() ? plat::ProgramFolder() : folder;
  // Drivers and libraries are found by absolute paths under the folder.
  if (!f.empty() && f[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return std::string();
    // From /opt/acq, "./node" gives "/opt/acq/node/", while "." and "./" both give "/opt/acq/".
    std::string base = cwd;
    if (base.back() != '/') base += '/';
    while (f.rfind("./", 0) == 0) f.erase(0, 2);
    f = f == "." ? base : base + f;
  }
  if (!f.empty() && f.back() != '/') f += '/';
  return f;
}

CFolderLock::~CFolderLock() {
  if (m_fd >= 0) close(m_fd);
}

int NodeRunsIn(const std::string& folder) {
  // Opened read-only and never created: asking must not change the folder.
  const int fd = open((folder + "system/qelacq.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // A shared lock is refused while another descriptor holds the exclusive one from Take. If it is
  // granted, the close below releases it at once.
  const int r = flock(fd, LOCK_SH | LOCK_NB) != 0 ? 1 : 0;
  close(fd);
  return r;
}

int CFolderLock::Take(const std::string& folder) {
  const std::string path = folder + "system/qelacq.lock";
  m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (m_fd < 0) return -1;
  // The lock belongs to the open descriptor, which is why m_fd stays open. The kernel drops it
  // when the process ends, so a leftover file blocks nobody.
  if (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    close(m_fd);
    m_fd = -1;
    return 0;
  }
  return 1;
}

bool ReadSettings(const std::string& folder, CIniConfig* config, std::string* message) {
  if (!config->ReadFile((folder + "system/qelacq.ini").c_str())) {
    *message = "读入系统配置文件出错!\n\n请检查<system\\qelacq.ini>文件!";
    return false;
  }
  std::string& name = config->projectname;
  const size_t b = name.find_first_not_of(" \t");
  name = b == std::string::npos ? std::string() : name.substr(b, name.find_last_not_of(" \t") - b + 1);
  if (name.empty()) {
    *message = "没配置工程名!\n\n请检查<system\\qelacq.ini>文件!";
    return false;
  }
  return true;
}

}  // namespace acq
