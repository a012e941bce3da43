#include "tools/common/pg_file64.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/safe_lock.h"

namespace tools {
namespace {

QEL::CMutex g_spare_mu;
SpareQuery g_spare GUARDED_BY(g_spare_mu);

uint64_t StatvfsMB(const std::string& dir) {
  struct statvfs s;
  if (statvfs(dir.c_str(), &s) != 0) return 0;
  return static_cast<uint64_t>(s.f_bavail) * s.f_frsize / (1024 * 1024);
}

bool FullPwrite(int fd, const void* data, size_t n, int64_t off) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = pwrite(fd, p, n, off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return true;
}

ssize_t FullPread(int fd, void* data, size_t n, int64_t off) {
  uint8_t* p = static_cast<uint8_t*>(data);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fd, p + got, n - got, off + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// A write is made under a lock of its byte range (an open-file-description
// lock, apart from the file's flock), so a reader in another process that
// holds a read lock of the file sees each write whole or not at all.
class RangeWriteLock {
 public:
  RangeWriteLock(int fd, int64_t off, int64_t len) : fd_(fd), off_(off), len_(len) {
    locked_ = SetRangeLock(fd_, F_WRLCK, off_, len_, true);
  }
  ~RangeWriteLock() {
    if (locked_) SetRangeLock(fd_, F_UNLCK, off_, len_, false);
  }
  RangeWriteLock(const RangeWriteLock&) = delete;
  RangeWriteLock& operator=(const RangeWriteLock&) = delete;

 private:
  int fd_;
  int64_t off_, len_;
  bool locked_;
};

}  // namespace

bool SetRangeLock(int fd, int type, int64_t off, int64_t len, bool wait) {
  struct flock fl{};
  fl.l_type = static_cast<short>(type);
  fl.l_whence = SEEK_SET;
  fl.l_start = off;
  fl.l_len = len;
  fl.l_pid = 0;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

CPgFile64::CPgFile64() {
  raw_ = static_cast<uint8_t*>(std::aligned_alloc(kPgPageSize, kPgBufferPages * kPgPageSize));
  buf_ = raw_;
}

CPgFile64::~CPgFile64() {
  Close();
  std::free(raw_);
}

int CPgFile64::Open(const char* path, uint32_t flags, uint32_t /*attributes*/, Cpc_PageCache* cache,
                    int sector_size) {
  if (path == nullptr || std::strlen(path) >= 256) return 0;
  Close();
  cache_ = cache;
  path_ = path;
  // The buffer is page-aligned, which covers every sector size up to a page.
  sector_ = sector_size > 0 && sector_size <= kPgPageSize && kPgPageSize % sector_size == 0 ? sector_size
                                                                                            : kPgPageSize;
  int oflags = 0;
  switch (flags & kPfAccessMask) {
    case kPfRead: oflags = O_RDONLY; break;
    case kPfWrite: oflags = O_WRONLY; break;
    case kPfReadWrite: oflags = O_RDWR; break;
    default: oflags = O_RDONLY; break;
  }
  if (flags & kPfNoInherit) oflags |= O_CLOEXEC;
  if (flags & kPfCreate) oflags |= (flags & kPfOpenAlways) ? O_CREAT : (O_CREAT | O_TRUNC);
  const uint32_t share = flags & kPfShareMask;
  const bool exclusive = share != 0x20 && share != 0x30 && share != 0x40;
  // Take the lock before truncating, so a file another engine holds is
  // never emptied under it.
  int fd = ::open(path, oflags & ~O_TRUNC, 0644);
  if (fd < 0) {
    path_.clear();
    return 0;
  }
  if (exclusive && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    path_.clear();
    return 0;
  }
  if ((oflags & O_TRUNC) && ftruncate(fd, 0) != 0) {
    ::close(fd);
    path_.clear();
    return 0;
  }
  fd_ = fd;
  return 1;
}

void CPgFile64::Adopt(int fd, const std::string& path) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = path;
}

int CPgFile64::Close() {
  int ok = 1;
  if (fd_ >= 0 && ::close(fd_) != 0) ok = 0;
  fd_ = -1;
  path_.clear();
  return ok;
}

int64_t CPgFile64::Seek(int64_t distance, int method) {
  if (fd_ < 0) return -1;
  const off_t r = lseek(fd_, distance, method);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

int CPgFile64::SetEnd() {
  if (fd_ < 0) return 0;
  const off_t end = lseek(fd_, 0, SEEK_CUR);
  return end >= 0 && ftruncate(fd_, end) == 0 ? 1 : 0;
}

int CPgFile64::Sync() { return fd_ >= 0 && fdatasync(fd_) == 0 ? 1 : 0; }

void CPgFile64::RefreshCaches(int64_t page, const uint8_t* data, bool put) {
  if (cache_ == nullptr) return;
  const PageKey key = MakePageKey(static_cast<int32_t>(volume_), static_cast<uint32_t>(page));
  if (put) cache_->Put(key, data);
  else cache_->UpdateIfPresent(key, data);
  if (Cpc_PrCache* pr = cache_->GetPartner()) pr->UpdateIfPresent(key, data);
}

int CPgFile64::ReadPage(int64_t page, void* out, bool use_cache) {
  if (fd_ < 0 || page < 0 || out == nullptr) return 0;
  const PageKey key = MakePageKey(static_cast<int32_t>(volume_), static_cast<uint32_t>(page));
  if (use_cache && cache_ != nullptr && cache_->Get(key, out)) return 1;
  const int64_t off = page * kPgPageSize;
  if (!use_cache || cache_ == nullptr) {
    if (FullPread(fd_, buf_, kPgPageSize, off) != kPgPageSize) return 0;
    std::memcpy(out, buf_, kPgPageSize);
    return 1;
  }
  const ssize_t got = FullPread(fd_, buf_, kPgBufferPages * kPgPageSize, off);
  if (got < kPgPageSize) return 0;
  std::memcpy(out, buf_, kPgPageSize);
  cache_->Put(key, buf_);
  const int whole = static_cast<int>(got / kPgPageSize);
  if (whole >= 2) {
    if (Cpc_PrCache* pr = cache_->GetPartner()) pr->PutRun(key + 1, buf_ + kPgPageSize, whole - 1);
  }
  return 1;
}

int CPgFile64::WritePage(int64_t page, const void* data, bool put_in_cache) {
  if (fd_ < 0 || page < 0 || data == nullptr) return 0;
  std::memcpy(buf_, data, kPgPageSize);
  {
    RangeWriteLock lock(fd_, page * kPgPageSize, kPgPageSize);
    if (!FullPwrite(fd_, buf_, kPgPageSize, page * kPgPageSize)) return 0;
  }
  RefreshCaches(page, buf_, put_in_cache);
  return 1;
}

int CPgFile64::WritePart(int64_t page, int offset, const void* data, int length) {
  if (fd_ < 0 || page < 0 || offset < 0 || length < 0 || offset + length > kPgPageSize || data == nullptr) return 0;
  alignas(16) uint8_t whole[kPgPageSize];
  if (!ReadPage(page, whole, true)) return 0;
  std::memcpy(whole + offset, data, static_cast<size_t>(length));
  const int from = offset / sector_ * sector_;
  const int to = (offset + length + sector_ - 1) / sector_ * sector_;
  std::memcpy(buf_, whole + from, static_cast<size_t>(to - from));
  if (to > from) {
    RangeWriteLock lock(fd_, page * kPgPageSize + from, to - from);
    if (!FullPwrite(fd_, buf_, static_cast<size_t>(to - from), page * kPgPageSize + from)) return 0;
  }
  RefreshCaches(page, whole, true);
  return 1;
}

int CPgFile64::Extend(int pages) {
  if (fd_ < 0 || pages <= 0 || pages % 16 != 0) return 0;
  void* block = std::aligned_alloc(kPgPageSize, kPgExtendBlock);
  if (block == nullptr) return 0;
  std::memset(block, 0, kPgExtendBlock);
  int64_t end = lseek(fd_, 0, SEEK_END);
  bool ok = end >= 0;
  for (int i = 0; ok && i < pages / 16; ++i) {
    ok = FullPwrite(fd_, block, kPgExtendBlock, end);
    end += kPgExtendBlock;
  }
  std::free(block);
  if (ok) ok = lseek(fd_, end, SEEK_SET) == end;
  return ok ? 1 : 0;
}

void CPgFile64::SetSpareQuery(SpareQuery q) {
  QEL::CSafeLock g(&g_spare_mu);
  g_spare = std::move(q);
}

uint64_t CPgFile64::DiskSpareMB(const std::string& dir, uint64_t reserve_mb) {
  uint64_t free_mb;
  {
    QEL::CSafeLock g(&g_spare_mu);
    free_mb = g_spare ? g_spare(dir) : StatvfsMB(dir);
  }
  return free_mb > reserve_mb ? free_mb - reserve_mb : 0;
}

}  // namespace tools
