// Command-line habits every program of the suite shares:
//   --help      usage on standard output, exit 0
//   --version   "<program> <version>" on standard output, exit 0
//   an unknown option or a bad argument: one line naming it on standard
//   error, then the usage, exit 2
// Results go to standard output, errors to standard error (UTF-8); a program
// reads all of its arguments before it touches a file, a lock or a folder.
#pragma once

#include <cstdio>
#include <string_view>

#include "qel_version.h"

namespace qelcli {

inline constexpr const char* kVersion = QEL_VERSION_TEXT;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;   // the work failed; the message says why
inline constexpr int kExitUsage = 2;    // the command line is wrong
inline constexpr int kExitNotRunning = 3;  // a status query: the service is not running

inline bool IsHelp(std::string_view a) { return a == "--help" || a == "-h"; }
inline bool IsVersion(std::string_view a) { return a == "--version"; }

inline int PrintVersion(const char* prog) {
  printf("%s %s\n", prog, kVersion);
  return kExitOk;
}

inline int PrintHelp(const char* usage) {
  fputs(usage, stdout);
  return kExitOk;
}

// "<prog>: <why>" and the usage on standard error; kExitUsage.
inline int UsageError(const char* prog, std::string_view why, const char* usage) {
  if (!why.empty()) fprintf(stderr, "%s: %.*s\n", prog, static_cast<int>(why.size()), why.data());
  fputs(usage, stderr);
  return kExitUsage;
}

inline int UnknownOption(const char* prog, std::string_view opt, const char* usage) {
  fprintf(stderr, "%s: unknown option '%.*s'\n", prog, static_cast<int>(opt.size()), opt.data());
  fputs(usage, stderr);
  return kExitUsage;
}

}  // namespace qelcli
