/*
 * Makes a chain of folders, or tells beforehand whether that could succeed. Both public functions
 * walk the prefixes of the path from the shortest to the longest, so a parent is settled before
 * its child, and the first part that fails ends the walk through Fail, which builds the message.
 * CreateFolder does not undo its work: parents made before a failure stay on disk.
 */
#include "server/service/work_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// The path and each parent, shortest first; "/a/b/" gives "/a", "/a/b".
std::vector<std::string> Prefixes(const std::string& path) {
  std::vector<std::string> out;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (!part.empty() && part != "/" && (out.empty() || out.back() != part)) out.push_back(part);
    }
  }
  return out;
}

// "<path>: <reason>", or "<path> at <part>: <reason>" when a parent failed.
bool Fail(std::string* why, const std::string& path, const std::string& part, int err) {
  // A null why only drops the text. err is passed by value, so the string work below cannot
  // disturb the errno being reported.
  if (why == nullptr) return false;
  std::string whole = path;
  while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  *why = (part == whole ? path : path + " at " + part) + ": " + strerror(err);
  return false;
}

}  // namespace

bool CreateFolder(const std::string& path, std::string* why) {
  if (path.empty()) return Fail(why, path, path, ENOENT);
  for (const std::string& part : Prefixes(path)) {
    struct stat st;
    if (stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(why, path, part, ENOTDIR);
      continue;
    }
    if (errno != ENOENT) return Fail(why, path, part, errno);
    // Another process may make the folder between the stat and this call, hence EEXIST is no
    // failure.
    if (mkdir(part.c_str(), 0775) != 0 && errno != EEXIST) return Fail(why, path, part, errno);
  }
  return true;
}

bool ProbeFolder(const std::string& path, std::string* why) {
  if (path.empty()) return Fail(why, path, path, ENOENT);
  std::string last = "/";  // the nearest part that exists
  for (const std::string& part : Prefixes(path)) {
    struct stat st;
    if (stat(part.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(why, path, part, errno);
      break;  // from here on it would be created inside `last`
    }
    if (!S_ISDIR(st.st_mode)) return Fail(why, path, part, ENOTDIR);
    last = part;
  }
  // A new entry needs both write and search permission on its parent: for "/a/b" with only "/a"
  // present, "/a" is tested.
  if (access(last.c_str(), W_OK | X_OK) != 0) return Fail(why, path, last, errno);
  return true;
}
