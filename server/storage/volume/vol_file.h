// CVolFile: the base of every volume file (main volume, data volumes, SOE
// volume). A volume is a page file of the base layer (CPageFile,
// common/pagefile/page_file.h): 4096-byte pages, page n at byte n * 4096,
// page 0 holding the 256-byte header shared by the three kinds.
//
// Pages move between the file and callers' buffers through the page cache
// pair of page_cache.h. Writes go to the file first and then refresh the
// caches; nothing in a cache is ever newer than the file, but for the held
// writes described below.
//
// Creating a volume is crash-safe: the file is built under a temporary name
// and only a complete, synced file receives the final name.
//
//   BeginCreate(path, volume, pages, mode)   path + ".tmp", O_CREAT|O_EXCL,
//                                            preallocated to `pages` zero pages
//   WriteHeaderPage(header)                  page 0 (cache flag set)
//   WritePage(...)                           the kind's own first pages
//   CommitCreate()                           fdatasync, then the one
//                                            crash-safe rename of
//                                            common/file_io.h: to the final
//                                            name (never over an existing
//                                            file), folder synced
//   AbortCreate() / Close()                  on any failure before the commit:
//                                            the temporary file is removed
//
// A crash before CommitCreate leaves at most a stale ".tmp", which the next
// BeginCreate removes; the final name only ever names a complete volume.
//
// Opening: OpenFile(path, volume) reads page 0 through the caches and keeps
// the header copy; the kind then checks it (CheckMainHeader, CheckDataHeader,
// CheckSoeHeader) and closes with kVolBadHeader on failure.
//
// Ordering points: a page that a link or directory entry will point to is
// written first, then SyncWritten() (or SyncData()), then the page holding
// the link. Close() syncs the file before closing it.
//
// SyncWritten makes durable the pages written with WritePage since the last
// ordering point, not every dirty page of the file: a page rewritten in
// place that nothing is made to point at (WritePageUnordered: new samples
// at the end of a chain's last page) is left to the kernel's write-back, so
// an ordering point does not pay the disk writes of every such rewrite. It
// hands the pages' write-back to the disk (sync_file_range) and ends with
// the last page written again with RWF_DSYNC: that ranged sync commits the
// file's metadata (sizes, preallocated extents now written) and flushes the
// disk's write cache, which then holds every write completed before it.
// That holds on ext4 and XFS, whose ranged sync commits all of the file's
// pending metadata; on any other file system, or when more pages were
// written than it keeps track of, SyncWritten is a whole-file fdatasync.
//
// Held writes: between HoldWrites and EndHold, WritePage and
// WritePageUnordered keep the page image in memory (a page written twice is
// kept once) and refresh the caches at once; FlushHeld writes the images out
// in page order, runs of neighbouring pages in one call. Meanwhile a held
// page is newer in the caches than in the file, and ReadPage answers from
// the held image. Every sync, Grow and Close writes the held images out
// first; a writer holding writes must write them out (CVolData::OrderPoint
// does) before it lets the owner's lock go, so no other thread ever reads
// the file behind a held write.
//
// No lock of its own and one transfer buffer: one thread at a time (the
// volume set's lock for main and data volumes, the SOE store's lock for the
// SOE volume).
#pragma once

#include <sys/types.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/edition.h"
#include "common/qel_types.h"
#include "common/pagefile/page_cache.h"
#include "common/pagefile/page_file.h"

class CSrv_log;

static_assert(std::endian::native == std::endian::little,
              "volume files are little-endian and read by plain copies");

inline constexpr T_U32 kPageSize = CPageFile::kPageBytes;
inline constexpr size_t kVolHeaderSize = 256;

// Result codes of creating and opening a volume.
inline constexpr int kVolOk = 0;
inline constexpr int kVolBadHeader = 2;   // header or a structure after it failed its check
inline constexpr int kVolBadPath = 4;     // path (or data folder) length out of range
inline constexpr int kVolNoSpace = 6;     // free-space test failed
inline constexpr int kVolFileError = 7;   // no path, cannot open/create/grow/read/write
inline constexpr int kVolBadMonth = 8;    // data volume month out of range

// Creating any volume needs this much free space on its file system.
inline constexpr int64_t kVolMinFreeMB = 1012;

// File modes of new volumes (the process umask still applies).
inline constexpr mode_t kVolModePrivate = 0600;  // holds operator digests
inline constexpr mode_t kVolModeShared = 0644;

// Most pages one read-ahead transfer may bring; the transfer buffer holds
// this many.
inline constexpr T_U32 kMaxTransferPages = 32;

// Banners written on creation; opening never compares them.
inline constexpr char kVolBanner[] = "QEL4 real-time and history database - volume file 4.0";
inline constexpr char kSoeBanner[] = "QEL4 real-time and history database - SOE volume ver 4.0";
static_assert(sizeof(kVolBanner) == 54);
static_assert(sizeof(kSoeBanner) == 57);

// Page 0, bytes 0..255 (the rest of the page is zero).
#pragma pack(push, 1)
struct VolHeader {
  char banner[96];          // NUL-terminated banner, zero up to 95
  uint64_t stamp;           // 96: database stamp (SOE: all ones)
  uint32_t magic;           // 104
  uint32_t volume;          // 108: 0 main, YYYYMM data, 0xFFFFFFFF SOE
  uint64_t created_xor;     // 112: creation QelTime XOR the stamp at 96
  uint64_t stamp_again;     // 120: the stamp at 96 repeated
  int64_t month_start;      // 128: data volume: QelTime of its month's start; else 0
  uint32_t crc;             // 136: Crc32 of bytes 96..135
  uint8_t reserved[116];    // 140..255: zero
};
#pragma pack(pop)
static_assert(sizeof(VolHeader) == kVolHeaderSize);
static_assert(offsetof(VolHeader, stamp) == 96);
static_assert(offsetof(VolHeader, magic) == 104);
static_assert(offsetof(VolHeader, volume) == 108);
static_assert(offsetof(VolHeader, created_xor) == 112);
static_assert(offsetof(VolHeader, stamp_again) == 120);
static_assert(offsetof(VolHeader, month_start) == 128);
static_assert(offsetof(VolHeader, crc) == 136);

inline constexpr size_t kVolCrcFirst = 96;   // CRC covers bytes 96..135
inline constexpr size_t kVolCrcLength = 40;

// ---- header helpers shared by the three kinds -------------------------------

// New database stamp: current QelTime plus the low 32 bits of the
// millisecond clock.
uint64_t NewDatabaseStamp();

// Crc32 over bytes 96..135.
uint32_t VolHeaderCrc(const uint8_t* header);

// Build the 256 header bytes; `created` is the creation QelTime.
void BuildMainHeader(uint8_t out[kVolHeaderSize], uint64_t stamp, QelTime created,
                     const EditionTable& ed = kEdition);
void BuildDataHeader(uint8_t out[kVolHeaderSize], uint64_t stamp, uint32_t month,
                     int64_t month_start, QelTime created,
                     const EditionTable& ed = kEdition);
void BuildSoeHeader(uint8_t out[kVolHeaderSize], QelTime created,
                    const EditionTable& ed = kEdition);

// Checks on the 256 header bytes; true when the kind accepts them.
// Main: the 64-bit field at 104 equals the magic (so the word at 108 is 0),
// CRC correct. Data: magic, month at 108, stamp at 96, CRC. SOE: magic, CRC.
bool CheckMainHeader(const uint8_t* header, const EditionTable& ed = kEdition);
bool CheckDataHeader(const uint8_t* header, uint32_t month, uint64_t stamp,
                     const EditionTable& ed = kEdition);
bool CheckSoeHeader(const uint8_t* header, const EditionTable& ed = kEdition);

// ---- file names -------------------------------------------------------------

std::string MainVolumeName(const EditionTable& ed = kEdition);               // "qe_4.vol"
std::string DataVolumeName(uint32_t month, const EditionTable& ed = kEdition);  // "qe201304.vol"
std::string SoeVolumeName(const EditionTable& ed = kEdition);                // "qe_4soe.vol"

// ---- CVolFile -----------------------------------------------------------------

class CVolFile {
 public:
  CVolFile();
  virtual ~CVolFile();
  CVolFile(const CVolFile&) = delete;
  CVolFile& operator=(const CVolFile&) = delete;

  // Page transfers: 0 success, 1 failure. `use_cache` asks for the page
  // cache (and read-ahead on reads). A write refreshes any cached copy of
  // the page whatever the flag; the flag only decides whether an uncached
  // page enters the page cache. A failure leaves the caches as they were.
  // Calling these on a closed file or with no buffer stops the process.
  T_U32 ReadPage(T_U32 page, void* pPage, bool use_cache);
  T_U32 WritePage(T_U32 page, const void* pPage, bool use_cache);
  // WritePage for a page that no ordering point has to wait for (SyncWritten
  // leaves it to the kernel's write-back).
  T_U32 WritePageUnordered(T_U32 page, const void* pPage, bool use_cache);

  // Held writes (see the top of the file). FlushHeld and EndHold: 0, or 1
  // when a held image could not be written; the held images are then gone
  // and the volume's cached pages dropped, and the caller must treat every
  // write held since the last flush as failed.
  void HoldWrites() { m_holding = true; }
  T_U32 FlushHeld() {
    const T_U32 rc = WriteHeld();
    const bool failed = rc != 0 || m_heldFailed;
    m_heldFailed = false;
    return failed ? 1 : 0;
  }
  T_U32 EndHold() {
    const T_U32 rc = FlushHeld();
    m_holding = false;
    return rc;
  }
  bool Holding() const { return m_holding; }

  // A page image the caller owns, written straight to the file: neither the
  // file's page buffer, its written-page list nor the caches are touched, so
  // it may run without the owner's lock as long as the owner keeps the file
  // open meanwhile. 0 / 1. RefreshCached then brings any cached copy up to
  // the written image, under the owner's lock, before another write of the
  // same page.
  T_U32 WriteImage(T_U32 page, const void* image) const;
  void RefreshCached(T_U32 page, const void* image);

  // fsync of the whole file (data and metadata); 0 / 1.
  T_U32 Sync();
  // fdatasync: the ordering point between writing a page and writing the
  // link that points to it; 0 / 1.
  T_U32 SyncData();
  // The ordering point that waits only for the pages written with WritePage
  // since the last one (see the top of the file); 0 / 1.
  T_U32 SyncWritten();
  // Appends `pages` zero pages (preallocated where the file system can);
  // 0 / 1. A file whose size is not a page multiple is first rounded up.
  T_U32 Grow(T_U32 pages);
  // Syncs and closes an open file, drops its pages from the caches; an
  // unfinished creation is abandoned and its temporary file removed.
  // Always true.
  bool Close();
  // lseek; the new offset or -1.
  T_I64 Seek(T_I64 offset, T_U32 origin);

  bool IsOpen() const { return m_file.IsOpen(); }
  // Whole pages in the file (0 when closed or fstat fails).
  T_U32 PageCount() const;

  void SetLog(CSrv_log* log) { m_log = log; }
  CSrv_log* GetLog() const { return m_log; }
  // Set before opening; may be nullptr. The cache must outlive the open
  // file (Close drops the file's pages from it) or be unlinked first.
  void SetPageCache(Cpc_PageCache* cache) { m_file.SetCache(cache); }
  Cpc_PageCache* GetPageCache() const { return m_file.Cache(); }
  int32_t GetVolumeNumber() const { return m_file.Volume(); }
  void SetVolumeNumber(int32_t volume) { m_file.SetVolume(volume); }
  const char* GetPath() const { return m_path; }
  // The 256 header bytes kept after creating or opening.
  const uint8_t* GetHeader() const { return m_header; }

  // Pages per read-ahead transfer, process-wide (the server sets
  // read_ahead_pages + 8); clamped to 1..kMaxTransferPages.
  static void SetReadAheadPages(T_U32 pages);
  static T_U32 GetReadAheadPages();
  // Write counts: every page written to a volume raises the count of the
  // volume's bucket (volume number modulo kStampBuckets) once the page is
  // in the file and the caches. A reader that finds the counts of the
  // volumes it read the same before and after knows that none of their
  // pages changed in between (volumes sharing a bucket only make it
  // cautious).
  static constexpr int kStampBuckets = 64;
  struct WriteStamps {
    uint64_t count[kStampBuckets];
  };
  static void TakeWriteStamps(WriteStamps* out);
  static uint64_t WriteCount(int32_t volume);
  static int StampBucket(int32_t volume) {
    return static_cast<int>(static_cast<uint32_t>(volume) % static_cast<uint32_t>(kStampBuckets));
  }

  // Free-space rule on the folder part of path: kVolOk or kVolNoSpace.
  static int CheckFreeSpace(const char* path);
  // True when path is non-null and its length is within min..max.
  static bool PathLengthOk(const char* path, size_t min_len, size_t max_len);

 protected:
  // Starts a creation (see the order at the top). Closes a handle left open;
  // null path or 256+ characters: 7; free-space rule: 6; final name exists,
  // temporary file cannot be created or preallocated: 7. On success the file
  // is open under the temporary name with `pages` zero pages, the volume
  // number is set and its old cached pages are dropped.
  int BeginCreate(const char* path, int32_t volume, T_U32 pages, mode_t mode);
  // Writes page 0 (a zero page holding the header, cache flag set) and keeps
  // the header copy; kVolOk or kVolFileError.
  int WriteHeaderPage(const uint8_t header[kVolHeaderSize]);
  // Finishes a creation; kVolOk, or kVolFileError with the temporary file
  // removed and the object closed (the final name is never overwritten).
  // When only the folder sync fails the complete file keeps its final name
  // and 7 is still returned.
  int CommitCreate();
  // Abandons a creation: close, remove the temporary file, drop cached pages.
  void AbortCreate();
  bool IsCreating() const { return m_creating; }
  // The open descriptor (-1 when closed), for a kind's own steps on it.
  int Fd() const { return m_file.Fd(); }

  // Opens an existing volume read-write, sets the volume number, drops old
  // cached pages of that volume, reads page 0 through the caches into the
  // header copy. kVolOk, or kVolFileError (closed) when the path is null or
  // 256+ characters, the file cannot be opened or page 0 cannot be read.
  int OpenFile(const char* path, int32_t volume);

  // Replaces the header copy (e.g. a kind that rewrites its header).
  void SetHeaderCopy(const uint8_t header[kVolHeaderSize]);

  // Writes held images out before a step of the file's own (a sync, Grow,
  // Close, an ordering point); a failure is kept for FlushHeld.
  bool WriteHeldFirst() {
    if (WriteHeld() == 0) return true;
    m_heldFailed = true;
    return false;
  }

 private:
  void DropCachedPages();
  void LogError(const char* what, int err);
  T_U32 WriteAt(T_U32 page, const void* pPage, bool use_cache);
  // After a file is opened or created: whether SyncWritten may sync ranges.
  void NoteFileSystem();
  void ForgetWritten() {
    m_written.clear();
    m_writtenOverflow = false;
  }

  // Held writes: page, and the image's place in m_heldData.
  struct HeldPage {
    T_U32 page;
    uint32_t slot;
  };
  // Most images held at once; one more makes FlushHeld run first.
  static constexpr size_t kMaxHeldPages = 1024;
  bool m_holding = false;
  std::vector<HeldPage> m_held;
  std::vector<uint8_t> m_heldData;
  std::unordered_map<T_U32, uint32_t> m_heldSlot;
  // Set when held images were lost in a write-out the holder did not ask
  // for (a sync, Grow, a full hold); FlushHeld reports it once.
  bool m_heldFailed = false;
  const uint8_t* HeldImage(T_U32 page) const;
  // Writes the held images out; 0 / 1.
  T_U32 WriteHeld();


  // Pages written with WritePage since the last ordering point; past
  // kMaxTrackedPages only the overflow flag is kept.
  static constexpr size_t kMaxTrackedPages = 8192;
  std::vector<T_U32> m_written;
  bool m_writtenOverflow = false;
  bool m_rangeSync = false;  // see the top of the file

  CSrv_log* m_log = nullptr;
  // The descriptor, the cache pair, the volume number of the cache keys and
  // the page-aligned transfer buffer of kMaxTransferPages pages.
  CPageFile m_file;
  char m_path[256] = {};
  char m_tmp_path[264] = {};
  bool m_creating = false;
  uint8_t m_header[kVolHeaderSize] = {};
};
