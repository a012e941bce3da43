// Running the real quillc as the editor does: a child process in a work
// folder, "quillc /ch csstmp.sc", waited for at most 10 s.
#pragma once

#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace quill::test {

using qel_test::TempDir;

// Runs the compiler with `args` in `dir`: its exit code, or -1 when it did
// not start, ended by a signal or took longer than 10 s (then it is killed).
int RunQuillc(const std::string& dir, const std::vector<std::string>& args);

// One run with what it wrote.
struct QuillcRun {
  int rc = -1;
  std::string out, err;
};

// Runs the compiler with `args` in `dir` with its standard output and error
// caught. Run by root, the compiler runs as the unprivileged user 65534 so
// that file modes refuse it as they refuse an ordinary user; `dir` must then
// be open to that user.
QuillcRun RunQuillcCaught(const std::string& dir, const std::vector<std::string>& args);

// Path of the built compiler (bin/sc/quillc).
const char* QuillcPath();

}  // namespace quill::test
