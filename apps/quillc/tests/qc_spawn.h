// Running the real quillc as the editor does: a child process in a work
// folder, "quillc /ch csstmp.sc", waited for at most 10 s.
#pragma once

#include <string>
#include <vector>

namespace quill::test {

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const;
  // The file's bytes; false when it does not exist.
  bool Read(const std::string& name, std::string* bytes) const;
  bool Exists(const std::string& name) const;
  // The names in the folder, sorted.
  std::vector<std::string> List() const;

 private:
  std::string path_;
};

// Runs the compiler with `args` in `dir`: its exit code, or -1 when it did
// not start, ended by a signal or took longer than 10 s (then it is killed).
int RunQuillc(const std::string& dir, const std::vector<std::string>& args);

// Path of the built compiler (bin/sc/quillc).
const char* QuillcPath();

}  // namespace quill::test
