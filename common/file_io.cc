/*
 * Reads whole files into memory, writes files through a temporary one that is renamed into place,
 * and checks paths before work starts. A write goes from WriteFileBytes through WriteAll to
 * RenameOnly, or to RenameIntoPlace when syncing is asked for, which adds SyncParentFolder.
 * Failures travel as a false return with a text, and the write path also keeps the cause in errno,
 * so errno is saved before cleanup calls and put back after them.
 */
#include "common/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace plat {

namespace {

// An err of 0 means the text in what is the whole cause. Building the message may change errno, so
// callers that promise errno save it first.
void SetError(std::string* error, const std::string& what, const std::string& path, int err) {
  if (error == nullptr) return;
  *error = what + " " + path;
  if (err != 0) *error += ": " + std::string(strerror(err));
}

// Gives `from` the name `to` only when `to` does not exist yet.
bool RenameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  // Only a missing flag or system call leads to the fallback. Other errors, such as EEXIST, are
  // final and stay in errno for RenameOnly.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the flag: a hard link fails on an existing name.
  if (::link(from, to) != 0) return false;
  ::unlink(from);
  return true;
}

bool RenameOnly(const std::string& tmp, const std::string& path, bool overwrite, std::string* error) {
  const bool renamed = overwrite ? ::rename(tmp.c_str(), path.c_str()) == 0
                                 : RenameNoReplace(tmp.c_str(), path.c_str());
  if (!renamed) {
    const int err = errno;
    SetError(error, "cannot write", path, err);
    errno = err;
  }
  return renamed;
}

// A write may take only part of the data: if 4096 of 10000 bytes go out, the next round offers the
// other 5904. EINTR before any byte was taken is simply tried again.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Treated as failure, since a write that makes no progress could otherwise loop forever.
    if (w == 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// Bytes gather in a local vector, so out keeps its old content on failure.
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& out, std::string* error,
                   size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetError(error, "cannot open", path, errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    SetError(error, "cannot read", path, err);
    return false;
  }
  // A folder also opens with O_RDONLY, so the type has to be tested here.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    SetError(error, "not a regular file:", path, 0);
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    SetError(error, "file too large:", path, 0);
    return false;
  }
  std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
  size_t done = 0;
  // Read to the end even when the file grew or shrank since fstat, within
  // the limit.
  for (;;) {
    // A full buffer does not prove the end of the file. A 100-byte file fills its 100 bytes, the
    // buffer grows to 4096, and the next read returns 0 and ends the loop. This also covers files
    // that report size 0 yet have content, as under /proc.
    if (done == data.size()) {
      // At the limit the buffer may not grow, so one byte is probed: end of file accepts a file of
      // exactly maxBytes, a further byte refuses it.
      if (data.size() >= maxBytes) {
        uint8_t probe;
        ssize_t r = ::read(fd, &probe, 1);
        if (r == 0) break;
        ::close(fd);
        SetError(error, r < 0 ? "cannot read" : "file too large:", path, r < 0 ? errno : 0);
        return false;
      }
      data.resize(std::min(maxBytes, std::max<size_t>(data.size() * 2, 4096)));
    }
    ssize_t r = ::read(fd, data.data() + done, data.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      SetError(error, "cannot read", path, err);
      return false;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  ::close(fd);
  data.resize(done);
  out = std::move(data);
  return true;
}

bool WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes, std::string* error,
                    const WriteFileOptions& options) {
  // A refused overwrite is found before any work; the rename checks again.
  if (!options.overwrite && ::access(path.c_str(), F_OK) == 0) {
    SetError(error, "cannot write", path, EEXIST);
    errno = EEXIST;
    return false;
  }
  // The temporary file sits in the same folder because rename cannot cross file systems. mkostemp
  // replaces the X's in tmp itself, so tmp then holds the real name.
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    SetError(error, "cannot create a temporary file for", path, err);
    errno = err;
    return false;
  }
  // mkostemp creates the file for its owner only, so the mode is set explicitly. It comes before
  // fsync so that the sync covers it along with the data.
  bool ok = WriteAll(fd, bytes.data(), bytes.size()) &&
            ::fchmod(fd, static_cast<mode_t>(options.mode & 07777)) == 0 &&
            (!options.sync || ::fsync(fd) == 0);
  int err = ok ? 0 : errno;
  // Close can report a delayed write error, which must stop the rename. An earlier error takes
  // precedence.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    SetError(error, "cannot write", path, err);
    errno = err;
    return false;
  }
  if (!(options.sync ? RenameIntoPlace(tmp, path, options.overwrite, error)
                     : RenameOnly(tmp, path, options.overwrite, error))) {
    err = errno;
    ::unlink(tmp.c_str());
    errno = err;
    return false;
  }
  return true;
}

bool WriteFileBytes(const std::string& path, std::string_view text, std::string* error,
                    const WriteFileOptions& options) {
  return WriteFileBytes(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                        error, options);
}

bool RenameIntoPlace(const std::string& tmp, const std::string& path, bool overwrite, std::string* error,
                     bool* folder_synced) {
  if (!RenameOnly(tmp, path, overwrite, error)) return false;
  // Make the rename itself durable. The new file is in place by now, so a
  // folder that cannot be synced does not undo the write.
  const bool synced = SyncParentFolder(path);
  if (folder_synced != nullptr) *folder_synced = synced;
  return true;
}

// The folder is the text before the last slash: "a.txt" gives ".", "/a.txt" gives "/" and
// "/var/a.txt" gives "/var".
bool SyncParentFolder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  int rc;
  do {
    rc = ::fsync(dfd);
  } while (rc != 0 && errno == EINTR);
  const int err = errno;
  ::close(dfd);
  if (rc != 0) errno = err;
  return rc == 0;
}

// stat follows symbolic links, so a link and its target compare equal.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Really opening the file tests the permissions that the later read will meet. why must not be
// null; it is written only on failure.
bool CheckInputFile(const std::string& path, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = strerror(errno);
    return false;
  }
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  const int err = errno;
  ::close(fd);
  if (!stat_ok) *why = strerror(err);
  else if (S_ISDIR(st.st_mode)) *why = strerror(EISDIR);
  else if (!S_ISREG(st.st_mode)) *why = "not a regular file";
  else return true;
  return false;
}

// A path that does not exist yet passes the first part and depends on its folder alone. An
// existing file's own write permission is not tested, since replacing it by rename needs only
// rights on the folder.
bool CheckOutputFile(const std::string& path, std::string* why, const std::string& input) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!input.empty() && SameFile(path, input)) {
      *why = "is also the input; the output never replaces it";
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      *why = strerror(EISDIR);
      return false;
    }
  }
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat fst {};
  if (::stat(folder.c_str(), &fst) != 0) {
    *why = strerror(errno);
    return false;
  }
  if (!S_ISDIR(fst.st_mode)) {
    *why = strerror(ENOTDIR);
    return false;
  }
  // Adding a name to a folder takes both write and search permission.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    *why = strerror(errno);
    return false;
  }
  return true;
}

}  // namespace plat
