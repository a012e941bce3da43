// CStateFile: the transfer tools' state file (mirrex.pgf / stowex.pgf), a
// page file of the base layer (CPageFile, common/pagefile/page_file.h): the
// checked header, creation of a new file, the per-tag record slots.
//
// "No sharing": an open state file holds an exclusive flock, so a second
// opener (another engine on the same file) fails. Every write holds a write
// lock of its page (an open-file-description lock, apart from the flock),
// so a reader in another process that holds a read lock of the whole file
// reads a state between two writes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/pagefile/page_file.h"
#include "tools/common/state_records.h"

namespace tools {

// Results of OpenExisting / CreateNew.
enum StateFileResult : int {
  kVolOk = 0,
  kVolBadHeader = 2,
  kVolBadPath = 4,
  kVolNoSpace = 6,
  kVolIoError = 7,
};

// Pages one read through the caches brings (the page asked for and the
// read-ahead after it).
inline constexpr int kStateReadPages = 8;

// The three words a new header is made from; injectable for golden tests.
struct HeaderSeed {
  uint32_t tick;
  uint32_t time;
  uint32_t random;
};
using HeaderSeedFn = std::function<HeaderSeed()>;

// Free megabytes of a folder's volume; injectable so tests can play a full
// disk.
using SpareQuery = std::function<uint64_t(const std::string& dir)>;

// An open-file-description lock (F_RDLCK, F_WRLCK, F_UNLCK) of bytes
// [off, off + len) (len 0: to the end); `wait` blocks until it is granted.
bool SetRangeLock(int fd, int type, int64_t off, int64_t len, bool wait);

// The banner of each kind, exactly as it goes into bytes 0..63.
const char* StateBanner(ToolKind kind);
uint32_t StateMagic(ToolKind kind);

class CStateFile {
 public:
  explicit CStateFile(ToolKind kind);
  ~CStateFile();
  CStateFile(const CStateFile&) = delete;
  CStateFile& operator=(const CStateFile&) = delete;

  int OpenExisting(const char* path, Cpc_PageCache* cache);
  // The new file is made under a temporary name, written whole, synced and
  // renamed into place (the one crash-safe rename, common/file_io.h), so an
  // interrupted creation leaves no state file.
  int CreateNew(const char* path, Cpc_PageCache* cache);
  void MakeHeader();
  // Closes the file (no sync); 1, or 0 when close failed.
  int Close();
  bool IsOpen() const { return file_.IsOpen(); }

  // Page transfers: 1 success, 0 failure (closed file, page out of range,
  // short read, failed write). A read through the caches brings
  // kStateReadPages pages; a write refreshes any cached copy.
  int ReadPage(int64_t page, void* out, bool use_cache);
  int WritePage(int64_t page, const void* data, bool put_in_cache);
  // Bytes [offset, offset + length) of a page replaced: the page is read
  // (through the caches), changed and written whole.
  int WritePart(int64_t page, int offset, const void* data, int length);
  // fdatasync; 1 / 0.
  int Sync();

  int WriteRecord(int slot, const TagProgressRecord& record);
  int ClearRecord(int slot);

  // Replaces the whole file by a copy whose pages [first, first+count) are
  // `pages`: temporary file, sync, rename, then it is the open file. Used
  // for changes that cannot be written in place without a window in which
  // the file is wrong.
  int ReplacePages(int first, int count, const void* pages);

  const StateFileHeader& Header() const { return header_; }
  ToolKind Kind() const { return kind_; }
  const std::string& Path() const { return path_; }

  // Header words for new files (null restores the system clock and PRNG).
  static void SetHeaderSeed(HeaderSeedFn fn);
  // Megabytes free to the caller on the volume of `dir`, minus reserve_mb;
  // 0 when the query fails or less is free.
  static uint64_t DiskSpareMB(const std::string& dir, uint64_t reserve_mb);
  // Replaces the free-space query (null restores statvfs).
  static void SetSpareQuery(SpareQuery q);

 private:
  // Opens path read-write under the exclusive flock; create: made if
  // missing and emptied once the lock is held. False when the path is 256
  // characters or more or the open or the lock fails.
  bool OpenLocked(const char* path, bool create);
  int CreateFail(const std::string& tmp);

  ToolKind kind_;
  CPageFile file_;
  std::string path_;
  StateFileHeader header_{};
};

// Where the header is valid for the kind.
bool HeaderValid(const StateFileHeader& h, ToolKind kind);
std::string TempPathOf(const std::string& path);

}  // namespace tools
