/*
 * Makes a uniquely named folder, reads and writes files below it and deletes the whole tree at the
 * end. When the constructor fails, m_path stays empty; Write, Read, Exists and List test for that
 * first, so a relative name is never looked up outside the folder. Remove and the destructor both
 * end in RemoveTree, which walks the tree twice: once to open up permissions, once to delete.
 */
#include "testsupport/temp_dir.h"

#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace qel_test {

namespace {

// A nonzero result ends the nftw walk at the first entry that can't be removed.
int RemoveEntry(const char* path, const struct stat* /*st*/, int /*flag*/, struct FTW* /*ftw*/) {
  // Depth first: a folder is empty by the time it is reached.
  return remove(path) == 0 ? 0 : -1;
}

}  // namespace

TempDir::TempDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + (prefix != nullptr ? prefix : "qel_test") + "_XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) m_path = std::string(buf.data()) + "/";
}

TempDir::~TempDir() {
  if (!Remove()) fprintf(stderr, "could not remove %s\n", m_path.c_str());
}

bool TempDir::Remove() {
  if (m_path.empty() || m_removed) return true;
  // After a failure m_removed stays false, so a later call, or the destructor, tries again.
  m_removed = RemoveTree(m_path);
  return m_removed;
}

bool TempDir::Write(const std::string& relative, const std::string& text) const {
  if (m_path.empty()) return false;
  std::ofstream f(m_path + relative, std::ios::binary | std::ios::trunc);
  f << text;
  // Closing flushes the buffer, so a late write error still shows in the state tested next.
  f.close();
  return static_cast<bool>(f);
}

std::string TempDir::Read(const std::string& relative) const {
  if (m_path.empty()) return {};
  std::ifstream f(m_path + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool TempDir::Read(const std::string& relative, std::string* bytes) const {
  if (m_path.empty()) return false;
  std::ifstream f(m_path + relative, std::ios::binary);
  if (!f) return false;
  // Replaces what *bytes held; when the open fails it is left untouched.
  bytes->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

bool TempDir::Exists(const std::string& relative) const {
  struct stat st;
  // lstat looks at a link itself, so a dangling link counts as existing.
  return !m_path.empty() && lstat((m_path + relative).c_str(), &st) == 0;
}

std::vector<std::string> TempDir::List() const {
  std::vector<std::string> names;
  if (DIR* d = m_path.empty() ? nullptr : opendir(m_path.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool RemoveTree(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return true;  // nothing there
  // A folder the test made read-only still goes: the owner may write it.
  nftw(path.c_str(), [](const char* p, const struct stat* s, int flag, struct FTW*) {
    // Entries can only be deleted from a folder its owner may write: 0555 becomes 0755 here. With
    // FTW_PHYS links are reported as links, so their targets keep their modes.
    if (flag == FTW_D || flag == FTW_DNR) chmod(p, (s->st_mode & 07777) | S_IRWXU);
    return 0;
  }, 16, FTW_PHYS);
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  // The result comes from looking again, not from what either walk returned.
  return lstat(path.c_str(), &st) != 0;
}

}  // namespace qel_test
