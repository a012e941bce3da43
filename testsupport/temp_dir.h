// TempDir: a folder of its own under /tmp for one test (or one benchmark
// run), removed with everything in it when the object goes. Every test that
// needs files takes one instead of making and removing folders itself.
#pragma once

#include <string>
#include <vector>

namespace qel_test {

class TempDir {
 public:
  // /tmp/<prefix>_XXXXXX; Ok() is false when it could not be made.
  explicit TempDir(const char* prefix = "qel_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool Ok() const { return !m_path.empty(); }
  // Ends with '/'; empty when the folder could not be made.
  const std::string& Path() const { return m_path; }
  // Path() + relative.
  std::string File(const std::string& relative) const { return m_path + relative; }
  std::string operator/(const std::string& relative) const { return File(relative); }
  // The folder without the closing '/' (for code that adds "/name" itself);
  // empty when it could not be made.
  std::string Dir() const { return m_path.empty() ? m_path : m_path.substr(0, m_path.size() - 1); }

  // Removes the folder now; true when nothing is left (also when it was
  // removed before).
  bool Remove();

  // Writes a file below the folder (its parent folder must exist); true
  // when every byte was written.
  bool Write(const std::string& relative, const std::string& text) const;
  // The whole file below the folder; empty when it cannot be read.
  std::string Read(const std::string& relative) const;
  // The whole file into *bytes; false when it cannot be opened.
  bool Read(const std::string& relative, std::string* bytes) const;
  bool Exists(const std::string& relative) const;
  // The names directly in the folder, sorted.
  std::vector<std::string> List() const;

 private:
  std::string m_path;
  bool m_removed = false;
};

// Removes a folder and everything below it (links are removed, never
// followed); true when nothing is left.
bool RemoveTree(const std::string& path);

}  // namespace qel_test
