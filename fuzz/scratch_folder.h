// A scratch folder for the targets that need files: /tmp/qel_<name>.<pid>,
// made on first use and removed when the process exits. A process that dies
// on a finding cannot remove its own, so each new one first removes the
// folders of processes that are gone.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace qelfuzz {

namespace scratch_detail {
inline std::string& Path() {
  static std::string path;
  return path;
}
inline void Remove() {
  std::error_code ec;
  std::filesystem::remove_all(Path(), ec);
}
}  // namespace scratch_detail

inline const std::string& ScratchFolder(const std::string& name) {
  std::string& path = scratch_detail::Path();
  if (!path.empty()) return path;
  const std::string prefix = "qel_" + name + ".";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/tmp", ec)) {
    const std::string file = e.path().filename().string();
    if (file.rfind(prefix, 0) != 0) continue;
    const long pid = std::strtol(file.c_str() + prefix.size(), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::error_code gone;
      std::filesystem::remove_all(e.path(), gone);
    }
  }
  path = "/tmp/" + prefix + std::to_string(::getpid());
  std::filesystem::create_directories(path, ec);
  if (ec) __builtin_trap();
  std::atexit(scratch_detail::Remove);
  return path;
}

}  // namespace qelfuzz
