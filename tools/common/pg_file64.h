// CPgFile64: a file of 4096-byte pages read and written whole (or a sector
// stretch of one page) through an aligned transfer buffer, optionally
// through a page cache and its read-ahead partner. "No sharing" is an
// exclusive advisory lock: a second opener of a locked file fails.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/pagefile/page_cache.h"

namespace tools {

// Open flags.
enum PageFileFlags : uint32_t {
  kPfRead = 0,
  kPfWrite = 1,
  kPfReadWrite = 2,
  kPfAccessMask = 3,
  kPfShareMask = 0x70,  // 0x20 read, 0x30 write, 0x40 both; anything else: none
  kPfNoInherit = 0x80,
  kPfCreate = 0x1000,
  kPfOpenAlways = 0x2000,
};

inline constexpr int kPgPageSize = 4096;
inline constexpr int kPgBufferPages = 8;
inline constexpr int kPgExtendBlock = 65536;

// An open-file-description lock (F_RDLCK, F_WRLCK, F_UNLCK) of bytes
// [off, off + len) (len 0: to the end); `wait` blocks until it is granted.
// Writes of CPgFile64 hold a write lock of their range, so a reader holding
// a read lock of the whole file reads a state between two writes.
bool SetRangeLock(int fd, int type, int64_t off, int64_t len, bool wait);

// Free megabytes of a folder's volume; injectable so tests can play a full
// disk.
using SpareQuery = std::function<uint64_t(const std::string& dir)>;

class CPgFile64 {
 public:
  CPgFile64();
  virtual ~CPgFile64();
  CPgFile64(const CPgFile64&) = delete;
  CPgFile64& operator=(const CPgFile64&) = delete;

  // 1 or 0 (path null or 256 characters or more, or the open failed).
  virtual int Open(const char* path, uint32_t flags, uint32_t attributes, Cpc_PageCache* cache, int sector_size);
  int Close();
  bool IsOpen() const { return fd_ >= 0; }
  // SEEK_SET / SEEK_CUR / SEEK_END; the new position or -1.
  int64_t Seek(int64_t distance, int method);
  int SetEnd();
  int Sync();

  int ReadPage(int64_t page, void* out, bool use_cache);
  int WritePage(int64_t page, const void* data, bool put_in_cache);
  int WritePart(int64_t page, int offset, const void* data, int length);
  int Extend(int pages);

  const char* Path() const { return path_.c_str(); }
  int Fd() const { return fd_; }
  Cpc_PageCache* Cache() const { return cache_; }

  // Megabytes free to the caller on the volume of `dir`, minus reserve_mb;
  // 0 when the query fails or less is free.
  static uint64_t DiskSpareMB(const std::string& dir, uint64_t reserve_mb);
  static int SectorSizeOf(const char*) { return 4096; }
  // Replaces the free-space query (null restores statvfs).
  static void SetSpareQuery(SpareQuery q);

 protected:
  // Takes over an already opened, locked descriptor (after a file swap).
  void Adopt(int fd, const std::string& path);
  void RefreshCaches(int64_t page, const uint8_t* data, bool put);

  int fd_ = -1;
  std::string path_;
  uint32_t volume_ = 0;
  Cpc_PageCache* cache_ = nullptr;
  int sector_ = 4096;
  uint8_t* raw_ = nullptr;   // transfer buffer allocation
  uint8_t* buf_ = nullptr;   // aligned to sector_, kPgBufferPages pages
};

}  // namespace tools
