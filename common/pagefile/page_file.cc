/*
 * Reads and writes whole pages of one volume file at given offsets and keeps the page caches in
 * step with it. A cached read asks the caches first; on a miss it may fetch several pages in one
 * transfer, the first for the caller and the rest for read-ahead. A write reaches the file before
 * the caches are refreshed, so a failed write leaves them unchanged. File transfers of pages share
 * one buffer per object, so such calls on the same object must not overlap.
 */
#include "common/pagefile/page_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Zero-fill unit when the file system cannot preallocate.
constexpr size_t kZeroBlockBytes = 4u << 20;

// Extends the file with zeros from `from` to `to` bytes. fallocate gives the
// same content as written zeros without writing them; file systems that
// cannot do it get real zero blocks.
bool ExtendWithZeros(int fd, off_t from, off_t to) {
  if (to <= from) return true;
  int rc;
  do {
    rc = fallocate(fd, 0, from, to - from);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  // These three errors lead to the written zeros below. Any other, such as ENOSPC on a full disk,
  // ends the call with errno left for the caller.
  if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return false;
  void* zeros = nullptr;
  if (posix_memalign(&zeros, CPageFile::kPageBytes, kZeroBlockBytes) != 0) {
    errno = ENOMEM;
    return false;
  }
  std::memset(zeros, 0, kZeroBlockBytes);
  bool ok = true;
  for (off_t pos = from; ok && pos < to;) {
    // The last block is cut to fit: 10 MiB are written as 4, 4 and 2 MiB.
    const size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kZeroBlockBytes), to - pos));
    ok = CPageFile::WriteFull(fd, zeros, n, pos);
    pos += static_cast<off_t>(n);
  }
  // Saved because free may change errno on some C libraries, and the caller needs the error of the
  // failed write.
  const int err = errno;
  std::free(zeros);
  if (!ok) errno = err;
  return ok;
}

}  // namespace

void CPageFile::FreeDeleter::operator()(uint8_t* p) const { std::free(p); }

CPageFile::CPageFile(uint32_t transfer_pages) : transfer_pages_(std::max<uint32_t>(transfer_pages, 1)) {
  void* p = nullptr;
  // A constructor cannot return a failure, so buf_ just stays empty and ReadPage and WritePage
  // return false.
  if (posix_memalign(&p, kPageBytes, static_cast<size_t>(transfer_pages_) * kPageBytes) == 0) {
    buf_.reset(static_cast<uint8_t*>(p));
  }
}

CPageFile::~CPageFile() { Close(); }

// Takes over the descriptor, which Close or the destructor will close. The one already held must
// not be passed again, as it is closed first. Cached pages are not touched here.
void CPageFile::Attach(int fd) {
  Close();
  fd_ = fd;
}

bool CPageFile::Close() {
  if (fd_ < 0) return true;
  const bool ok = ::close(fd_) == 0;
  // Cleared even when close fails: Linux has released the number by then, and a second close could
  // hit a file opened since.
  fd_ = -1;
  return ok;
}

ssize_t CPageFile::ReadFull(int fd, void* buf, size_t len, off_t off) {
  size_t done = 0;
  while (done < len) {
    const ssize_t r = ::pread(fd, static_cast<uint8_t*>(buf) + done, len - done, off + static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      // An error after some bytes returns the bytes read so far; -1 means that nothing was read.
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

bool CPageFile::WriteFull(int fd, const void* buf, size_t len, off_t off) {
  size_t done = 0;
  while (done < len) {
    const ssize_t w =
        ::pwrite(fd, static_cast<const uint8_t*>(buf) + done, len - done, off + static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      // A write of 0 bytes makes no progress and sets no error, so the loop ends here with an
      // errno of its own.
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

bool CPageFile::ReadPage(uint32_t page, void* out, bool use_cache, uint32_t ahead) {
  if (fd_ < 0 || out == nullptr || !buf_) return false;
  const off_t off = static_cast<off_t>(page) * kPageBytes;
  // Without the cache flag the bytes come straight from the file, and the caches are neither asked
  // nor changed.
  if (!use_cache) {
    if (ReadFull(fd_, buf_.get(), kPageBytes, off) != static_cast<ssize_t>(kPageBytes)) return false;
    std::memcpy(out, buf_.get(), kPageBytes);
    return true;
  }
  const PageKey key = MakePageKey(volume_, page);
  if (cache_ != nullptr && cache_->Get(key, out)) return true;

  // A value of 0 still reads the page itself, and the upper limit is what the buffer can hold.
  ahead = std::clamp<uint32_t>(ahead, 1, transfer_pages_);
  const ssize_t got = ReadFull(fd_, buf_.get(), static_cast<size_t>(ahead) * kPageBytes, off);
  // A short read near the end of the file is fine as long as the wanted page is whole. If 8 pages
  // are asked and three and a half arrive, the first is returned and two go to the read-ahead
  // cache.
  if (got < static_cast<ssize_t>(kPageBytes)) return false;
  std::memcpy(out, buf_.get(), kPageBytes);
  if (cache_ != nullptr) {
    cache_->Put(key, buf_.get());
    // Only whole pages enter the read-ahead cache; a partial trailing page
    // never does.
    const uint32_t whole = static_cast<uint32_t>(static_cast<size_t>(got) / kPageBytes);
    Cpc_PrCache* partner = cache_->GetPartner();
    if (whole > 1 && partner != nullptr) {
      partner->PutRun(key + 1, buf_.get() + kPageBytes, static_cast<int32_t>(whole - 1));
    }
  }
  return true;
}

bool CPageFile::WritePage(uint32_t page, const void* data, bool put_in_cache) {
  if (fd_ < 0 || data == nullptr || !buf_) return false;
  std::memcpy(buf_.get(), data, kPageBytes);
  if (!WriteFull(fd_, buf_.get(), kPageBytes, static_cast<off_t>(page) * kPageBytes)) return false;
  RefreshCaches(page, buf_.get(), put_in_cache);
  return true;
}

void CPageFile::RefreshCaches(uint32_t page, const void* image, bool put) {
  if (cache_ == nullptr) return;
  const PageKey key = MakePageKey(volume_, page);
  // Without put a page not cached stays out, but a cached copy must never
  // keep older bytes than the file.
  if (put) {
    cache_->Put(key, image);
  } else {
    cache_->UpdateIfPresent(key, image);
  }
  // Needed in both cases: a miss in the first level falls through to the partner, which would
  // otherwise return the bytes from before the write.
  if (Cpc_PrCache* partner = cache_->GetPartner()) partner->UpdateIfPresent(key, image);
}

void CPageFile::DropCachedPages() {
  // Pages are found by volume number, so volume_ must still be the one they were cached under.
  if (cache_ != nullptr) cache_->PurgeVolume(volume_);
}

bool CPageFile::Grow(uint32_t pages) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  const off_t size = ::lseek(fd_, 0, SEEK_END);
  if (size < 0) return false;
  // Rounds up to a page boundary. With 4096-byte pages, a size of 10000 gives a start of 12288,
  // and growing by 2 pages ends at 20480. The zeros begin at 10000, so the partial page is filled
  // up too.
  const off_t start = (size + kPageBytes - 1) / kPageBytes * kPageBytes;
  const off_t end = start + static_cast<off_t>(pages) * kPageBytes;
  return ExtendWithZeros(fd_, size, end);
}

bool CPageFile::SyncData() {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  int rc;
  do {
    // fdatasync also writes metadata needed to read the data back, such as a new file size, but
    // may leave out timestamps; SyncAll includes those.
    rc = ::fdatasync(fd_);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool CPageFile::SyncAll() {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

uint32_t CPageFile::PageCount() const {
  if (fd_ < 0) return 0;
  struct stat st;
  if (::fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
  const uint64_t pages = static_cast<uint64_t>(st.st_size) / kPageBytes;
  // A partial last page is not counted. The cap keeps the result below 0xFFFFFFFF, the "no page"
  // number.
  return pages > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(pages);
}

int64_t CPageFile::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return -1;
  // Moves the descriptor's own position, which ReadPage and WritePage neither use nor change, as
  // pread and pwrite take an offset.
  const off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}
