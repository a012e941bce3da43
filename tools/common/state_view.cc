/*
 * Gives other processes a view of a worker and its state file. ReadStateView() copies the state
 * file under one shared range lock, validates it and fills the view, while RunFile and
 * ReadRunFile() pass on the worker's pid and status text. Two kinds of lock do separate jobs on
 * the run file: the flock, held from Open() to Close(), shows that the worker is alive, and the
 * range lock keeps a status from being read half written.
 */
#include "tools/common/state_view.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>

#include "tools/common/state_file.h"

namespace tools {
namespace {

bool ReadAt(int fd, void* out, size_t n, off_t off) {
  uint8_t* p = static_cast<uint8_t*>(out);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fd, p + got, n - got, off + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

int ReadStateView(const std::string& path, ToolKind kind, bool with_tags, StateView* out, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = strerror(errno);
    return kVolIoError;
  }
  // Pages 0..4 (header, settings, SOE position, job table), then the
  // record pages when asked for, all under one read lock.
  std::vector<uint8_t> head(5 * kStatePageSize);
  std::vector<uint8_t> records;
  bool ok = SetRangeLock(fd, F_RDLCK, 0, 0, true);
  // A file cut short is refused as the engine refuses it: for a bad header
  // once its header can be read.
  struct stat st{};
  bool whole = false;
  if (ok) {
    // Page 0 is read first and alone, so a cut file with a readable header is reported as a bad
    // header, not as an I/O error.
    ok = fstat(fd, &st) == 0 && ReadAt(fd, head.data(), kStatePageSize, 0);
    whole = ok && st.st_size >= kStateFileBytes;
    if (whole) ok = ReadAt(fd, head.data(), head.size(), 0);
    if (whole && ok && with_tags) {
      // 102400 slots of 128 bytes, 13,107,200 in all, fill pages 6 to 3205 without a gap, so one
      // read brings them.
      records.resize(static_cast<size_t>(kRecordSlots) * sizeof(TagProgressRecord));
      ok = ReadAt(fd, records.data(), records.size(), static_cast<off_t>(kRecordFirstPage) * kStatePageSize);
    }
    SetRangeLock(fd, F_UNLCK, 0, 0, false);
  }
  const int err = errno;
  ::close(fd);
  if (!ok) {
    *why = err != 0 ? strerror(err) : "short file";
    return kVolIoError;
  }
  StateFileHeader h;
  std::memcpy(&h, head.data(), sizeof(h));
  if (!HeaderValid(h, kind)) {
    *why = "not a valid state file of this program";
    return kVolBadHeader;
  }
  if (!whole) {
    *why = "not a valid state file of this program (" + std::to_string(st.st_size) + " bytes, shorter than its " +
           std::to_string(kStateFileBytes) + ")";
    return kVolBadHeader;
  }
  // `out` is first written here, so a failed call leaves the caller's view as it was.
  std::memcpy(&out->cfg, head.data() + kConfigPage * kStatePageSize, sizeof(out->cfg));
  EndTextsInFields(&out->cfg);
  // The view carries no passwords, not even in stored form.
  std::memset(out->cfg.srcPass, 0, sizeof(out->cfg.srcPass));
  std::memset(out->cfg.dstPass, 0, sizeof(out->cfg.dstPass));
  std::memcpy(&out->soe, head.data() + kSoePage * kStatePageSize, sizeof(out->soe));
  std::memcpy(&out->jobs, head.data() + kJobPage * kStatePageSize, sizeof(out->jobs));
  // jobs has room for 255 entries; a larger count in the file would lead readers past its end.
  if (out->jobs.count > static_cast<uint32_t>(kMaxJobs)) out->jobs.count = kMaxJobs;
  out->tags.clear();
  // As the engine loads them: a name's first record only.
  std::unordered_set<std::string> names;
  for (size_t at = 0; at < records.size(); at += sizeof(TagProgressRecord)) {
    if (records[at] == 0) continue;
    TagProgressRecord r;
    std::memcpy(&r, records.data() + at, sizeof(r));
    // The name is used as a C string next, so it must end within its 80 bytes.
    r.name[sizeof(r.name) - 1] = '\0';
    if (!names.insert(r.name).second) continue;
    out->tags.push_back(r);
  }
  return 0;
}

std::string RunFilePath(const std::string& state_path) {
  const size_t dot = state_path.rfind('.');
  const size_t slash = state_path.rfind('/');
  // A dot inside a folder name is no suffix: "/d.x/state" gives "/d.x/state.run", and
  // "/d/state.pgf" gives "/d/state.run".
  const std::string stem =
      dot != std::string::npos && (slash == std::string::npos || dot > slash) ? state_path.substr(0, dot) : state_path;
  return stem + ".run";
}

RunFile::~RunFile() { Close(); }

bool RunFile::Open(const std::string& path, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  // A status query holds its shared lock for a moment only.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      *why = "cannot lock " + path + ": " + strerror(errno);
      ::close(fd);
      return false;
    }
  }
  fd_ = fd;
  path_ = path;
  Publish("");
  return true;
}

void RunFile::Publish(const std::string& utf8_status) {
  if (fd_ < 0) return;
  const std::string text = std::to_string(static_cast<long>(getpid())) + "\n" + utf8_status + "\n";
  // Truncation and write happen under one lock, so ReadRunFile() cannot see the emptied file in
  // between.
  if (!SetRangeLock(fd_, F_WRLCK, 0, 0, true)) return;
  if (ftruncate(fd_, 0) == 0) {
    const ssize_t w = pwrite(fd_, text.data(), text.size(), 0);
    (void)w;
  }
  SetRangeLock(fd_, F_UNLCK, 0, 0, false);
}

// Removes the name before closing releases the flock; fd_ at -1 makes a repeated call, such as the
// destructor's, do nothing.
void RunFile::Close() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

bool ReadRunFile(const std::string& state_path, long* pid, std::string* utf8_status) {
  const int fd = ::open(RunFilePath(state_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A file nobody holds was left by a worker that did not end cleanly.
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    ::close(fd);
    return false;
  }
  std::string text;
  if (SetRangeLock(fd, F_RDLCK, 0, 0, true)) {
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = pread(fd, buf, sizeof(buf), off)) > 0) {
      text.append(buf, static_cast<size_t>(n));
      off += n;
    }
    SetRangeLock(fd, F_UNLCK, 0, 0, false);
  }
  ::close(fd);
  // A text of "4321", newline, "idle", newline gives pid 4321 and status "idle"; without a newline
  // the pid is 0 and the status empty, yet the call returns true.
  const size_t nl = text.find('\n');
  *pid = nl == std::string::npos ? 0 : strtol(text.substr(0, nl).c_str(), nullptr, 10);
  std::string status = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  while (!status.empty() && status.back() == '\n') status.pop_back();
  *utf8_status = status;
  return true;
}

}  // namespace tools
