// CPageFile: the page-file core that the daemon's volume files (CVolFile)
// and the transfer tools' state file (CStateFile) stand on. A page file is
// a flat file of 4096-byte pages, page n at byte n * 4096; pages move whole
// between the file and callers' buffers through one aligned transfer
// buffer and, when a page cache is set, through the cache pair of
// page_cache.h (keys MakePageKey(volume, page)).
//
// Writes go to the file first and then refresh the caches, so nothing in a
// cache is ever older than the file; a failed write leaves the caches as
// they were. A read through the caches that misses brings up to `ahead`
// pages in one transfer: the page asked for enters the page cache, the
// whole pages after it the read-ahead partner.
//
// The core opens nothing itself: the owner opens (or creates) the
// descriptor with its own flags, locks and modes and hands it over with
// Attach. No lock of its own and one transfer buffer: one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/pagefile/page_cache.h"

class CPageFile {
 public:
  static constexpr uint32_t kPageBytes = 4096;
  static_assert(kPageBytes == static_cast<uint32_t>(kCachePageSize));

  // transfer_pages: the most pages one read may bring (at least 1); the
  // transfer buffer holds that many. A failed allocation leaves the file
  // without a buffer (HasBuffer false), and page transfers then fail.
  explicit CPageFile(uint32_t transfer_pages);
  // Closes a descriptor still attached, without a sync.
  ~CPageFile();
  CPageFile(const CPageFile&) = delete;
  CPageFile& operator=(const CPageFile&) = delete;

  // Takes over an open descriptor, closing the one held before.
  void Attach(int fd);
  // Closes the descriptor (no sync); false when close(2) failed. A closed
  // file stays closed.
  bool Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  bool HasBuffer() const { return buf_ != nullptr; }
  uint32_t TransferPages() const { return transfer_pages_; }

  // The cache pair and the volume number of the cache keys; the cache may be
  // null. A cache must outlive the file's use of it.
  void SetCache(Cpc_PageCache* cache) { cache_ = cache; }
  Cpc_PageCache* Cache() const { return cache_; }
  void SetVolume(int32_t volume) { volume_ = volume; }
  int32_t Volume() const { return volume_; }

  // Reads one page into out. use_cache: answered from the page cache when
  // there, else read with up to `ahead` pages (clamped to 1 ..
  // TransferPages) in one transfer, the caches filled as described above.
  // Without use_cache: one page straight from the file, caches untouched.
  // False for a closed file, a page (or part of one) beyond the end or a
  // read error.
  bool ReadPage(uint32_t page, void* out, bool use_cache, uint32_t ahead);
  // Writes one page at its place, then refreshes the caches
  // (RefreshCaches(page, data, put_in_cache)). False, caches untouched, when
  // the write failed; part of the page may have reached the file then.
  bool WritePage(uint32_t page, const void* data, bool put_in_cache);
  // Brings the caches up to a page image that is in the file: put makes the
  // page cache hold it even when it held no copy; a copy the page cache or
  // the read-ahead partner holds is replaced in any case.
  void RefreshCaches(uint32_t page, const void* image, bool put);
  // Drops every cached page of the volume.
  void DropCachedPages();

  // Appends `pages` zero pages, preallocated where the file system can; a
  // file whose size is not a page multiple is first rounded up. False with
  // errno set on failure.
  bool Grow(uint32_t pages);
  // fdatasync / fsync, retried on EINTR; false with errno set.
  bool SyncData();
  bool SyncAll();
  // Whole pages in the file (0 when closed or fstat fails).
  uint32_t PageCount() const;
  // lseek; the new offset or -1.
  int64_t Seek(int64_t offset, int whence);

  // Whole transfers at an offset, retried on EINTR and short counts.
  // ReadFull: the bytes read (fewer at the end of the file), or -1 when an
  // error came before any byte. WriteFull: true when every byte was written.
  static ssize_t ReadFull(int fd, void* buf, size_t len, off_t off);
  static bool WriteFull(int fd, const void* buf, size_t len, off_t off);

 private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const;
  };

  int fd_ = -1;
  Cpc_PageCache* cache_ = nullptr;
  int32_t volume_ = 0;
  uint32_t transfer_pages_;
  // Page-aligned, transfer_pages_ pages.
  std::unique_ptr<uint8_t, FreeDeleter> buf_;
};
