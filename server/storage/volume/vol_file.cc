#include "server/storage/volume/vol_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/byte_io.h"
#include "common/base_util.h"
#include "common/digest.h"
#include "common/file_io.h"
#include "common/pagefile/page_file.h"
#include "server/log/srv_log.h"

// Misuse of a volume file is a programming error that must stop the process
// in every build type, so this does not depend on NDEBUG.
#define VOLFILE_CHECK(expr, text)                                 \
  do {                                                            \
    if (!(expr)) VolFileAssertFailed(text, __LINE__, __PRETTY_FUNCTION__); \
  } while (0)

namespace {

[[noreturn]] void VolFileAssertFailed(const char* text, int line, const char* function) {
  std::fprintf(stderr, "volfile_u:%d: %s: Assertion `%s' failed.\n", line, function, text);
  std::fflush(stderr);
  std::abort();
}

std::atomic<uint64_t> g_write_counts[CVolFile::kStampBuckets];

std::atomic<T_U32> g_read_ahead_pages{
    static_cast<T_U32>(kEdition.read_ahead_pages_def + 8)};

// Folder part of a path (up to the last '/'), "." for a bare name.
std::string FolderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

void BuildHeader(uint8_t* out, const char* banner, uint64_t stamp, uint32_t magic,
                 uint32_t volume, QelTime created, int64_t month_start) {
  std::memset(out, 0, kVolHeaderSize);
  std::memcpy(out, banner, std::strlen(banner) + 1);
  StoreRaw<uint64_t>(out + 96, stamp);
  StoreRaw<uint32_t>(out + 104, magic);
  StoreRaw<uint32_t>(out + 108, volume);
  StoreRaw<uint64_t>(out + 112, static_cast<uint64_t>(created) ^ stamp);
  StoreRaw<uint64_t>(out + 120, stamp);
  StoreRaw<uint64_t>(out + 128, static_cast<uint64_t>(month_start));
  StoreRaw<uint32_t>(out + 136, VolHeaderCrc(out));
}

}  // namespace

// ---- header helpers -------------------------------------------------------------

uint64_t NewDatabaseStamp() {
  return static_cast<uint64_t>(NowTenths()) + static_cast<uint64_t>(NowMs());
}

uint32_t VolHeaderCrc(const uint8_t* header) {
  return Crc32(header + kVolCrcFirst, kVolCrcLength);
}

void BuildMainHeader(uint8_t out[kVolHeaderSize], uint64_t stamp, QelTime created,
                     const EditionTable& ed) {
  BuildHeader(out, kVolBanner, stamp, ed.main_magic, 0, created, 0);
}

void BuildDataHeader(uint8_t out[kVolHeaderSize], uint64_t stamp, uint32_t month,
                     int64_t month_start, QelTime created, const EditionTable& ed) {
  BuildHeader(out, kVolBanner, stamp, ed.data_magic, month, created, month_start);
}

void BuildSoeHeader(uint8_t out[kVolHeaderSize], QelTime created, const EditionTable& ed) {
  BuildHeader(out, kSoeBanner, ~0ull, ed.soe_magic, 0xFFFFFFFFu, created, 0);
}

bool CheckMainHeader(const uint8_t* header, const EditionTable& ed) {
  return LoadRaw<uint64_t>(header + 104) == ed.main_magic && LoadRaw<uint32_t>(header + 136) == VolHeaderCrc(header);
}

bool CheckDataHeader(const uint8_t* header, uint32_t month, uint64_t stamp,
                     const EditionTable& ed) {
  return LoadRaw<uint32_t>(header + 104) == ed.data_magic && LoadRaw<uint32_t>(header + 108) == month &&
         LoadRaw<uint64_t>(header + 96) == stamp && LoadRaw<uint32_t>(header + 136) == VolHeaderCrc(header);
}

bool CheckSoeHeader(const uint8_t* header, const EditionTable& ed) {
  return LoadRaw<uint32_t>(header + 104) == ed.soe_magic && LoadRaw<uint32_t>(header + 136) == VolHeaderCrc(header);
}

std::string MainVolumeName(const EditionTable& ed) {
  return std::string(ed.file_prefix) + "_4.vol";
}

std::string DataVolumeName(uint32_t month, const EditionTable& ed) {
  return std::string(ed.file_prefix) + std::to_string(month) + ".vol";
}

std::string SoeVolumeName(const EditionTable& ed) {
  return std::string(ed.file_prefix) + "_4soe.vol";
}

// ---- CVolFile -------------------------------------------------------------------

CVolFile::CVolFile() : m_file(kMaxTransferPages) {}

CVolFile::~CVolFile() {
  // The cache may already be gone when an owner tears down, so the pages are
  // not dropped here; opening a volume drops them in any case.
  if (m_creating) {
    m_file.Close();
    unlink(m_tmp_path);
  } else if (m_file.IsOpen()) {
    fdatasync(m_file.Fd());
    m_file.Close();
  }
}

void CVolFile::SetReadAheadPages(T_U32 pages) {
  if (pages < 1) pages = 1;
  if (pages > kMaxTransferPages) pages = kMaxTransferPages;
  g_read_ahead_pages.store(pages);
}

T_U32 CVolFile::GetReadAheadPages() { return g_read_ahead_pages.load(); }

void CVolFile::TakeWriteStamps(WriteStamps* out) {
  for (int i = 0; i < kStampBuckets; ++i) out->count[i] = g_write_counts[i].load();
}

uint64_t CVolFile::WriteCount(int32_t volume) { return g_write_counts[StampBucket(volume)].load(); }

bool CVolFile::PathLengthOk(const char* path, size_t min_len, size_t max_len) {
  if (path == nullptr) return false;
  const size_t len = strnlen(path, max_len + 1);
  return len >= min_len && len <= max_len;
}

int CVolFile::CheckFreeSpace(const char* path) {
  if (path == nullptr) return kVolNoSpace;
  return DiskFreeMB(FolderOf(path).c_str()) >= kVolMinFreeMB ? kVolOk : kVolNoSpace;
}

void CVolFile::LogError(const char* what, int err) {
  if (m_log != nullptr) m_log->AddLog("volume %s: %s failed: %s", m_path, what, strerror(err));
}

void CVolFile::DropCachedPages() { m_file.DropCachedPages(); }

T_U32 CVolFile::ReadPage(T_U32 page, void* pPage, bool use_cache) {
  VOLFILE_CHECK(m_file.IsOpen(), "m_hFile != (-1)");
  VOLFILE_CHECK(pPage != nullptr, "pPage != __null");
  if (const uint8_t* held = HeldImage(page)) {
    std::memcpy(pPage, held, kPageSize);
    return 0;
  }
  // No read-ahead while writes are held: the pages after this one may be
  // held, newer than the file.
  const T_U32 ahead = m_held.empty() ? GetReadAheadPages() : 1;
  return m_file.ReadPage(page, pPage, use_cache, ahead) ? 0 : 1;
}

T_U32 CVolFile::WritePage(T_U32 page, const void* pPage, bool use_cache) {
  VOLFILE_CHECK(m_file.IsOpen(), "m_hFile != (-1)");
  const T_U32 rc = WriteAt(page, pPage, use_cache);
  if (!m_writtenOverflow) {
    if (m_written.size() < m_written.capacity()) {
      m_written.push_back(page);
    } else {
      m_written.clear();
      m_writtenOverflow = true;
    }
  }
  return rc;
}

T_U32 CVolFile::WritePageUnordered(T_U32 page, const void* pPage, bool use_cache) {
  VOLFILE_CHECK(m_file.IsOpen(), "m_hFile != (-1)");
  return WriteAt(page, pPage, use_cache);
}

T_U32 CVolFile::WriteImage(T_U32 page, const void* image) const {
  VOLFILE_CHECK(m_file.IsOpen(), "m_hFile != (-1)");
  VOLFILE_CHECK(image != nullptr, "image != __null");
  const off_t off = static_cast<off_t>(page) * kPageSize;
  if (CPageFile::WriteFull(m_file.Fd(), image, kPageSize, off)) return 0;
  // Part of the page may have reached the file all the same.
  g_write_counts[StampBucket(m_file.Volume())].fetch_add(1);
  return 1;
}

void CVolFile::RefreshCached(T_U32 page, const void* image) {
  m_file.RefreshCaches(page, image, false);
  g_write_counts[StampBucket(m_file.Volume())].fetch_add(1);
}

const uint8_t* CVolFile::HeldImage(T_U32 page) const {
  if (m_held.empty()) return nullptr;
  const auto it = m_heldSlot.find(page);
  return it == m_heldSlot.end() ? nullptr : m_heldData.data() + static_cast<size_t>(it->second) * kPageSize;
}

T_U32 CVolFile::WriteHeld() {
  if (m_held.empty()) return 0;
  std::sort(m_held.begin(), m_held.end(), [](const HeldPage& a, const HeldPage& b) { return a.page < b.page; });
  bool ok = true;
  iovec iov[64];
  for (size_t i = 0; i < m_held.size() && ok;) {
    // A run of neighbouring pages, one call.
    size_t j = i;
    int n = 0;
    while (j < m_held.size() && n < 64 && (j == i || m_held[j].page == m_held[j - 1].page + 1)) {
      iov[n].iov_base = m_heldData.data() + static_cast<size_t>(m_held[j].slot) * kPageSize;
      iov[n].iov_len = kPageSize;
      ++n;
      ++j;
    }
    off_t off = static_cast<off_t>(m_held[i].page) * kPageSize;
    size_t left = static_cast<size_t>(n) * kPageSize;
    int first = 0;
    while (left > 0) {
      const ssize_t w = pwritev(m_file.Fd(), iov + first, n - first, off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      // A short write: go on after the bytes that arrived.
      size_t done = static_cast<size_t>(w);
      left -= done;
      off += static_cast<off_t>(done);
      while (done > 0 && first < n) {
        if (done >= iov[first].iov_len) {
          done -= iov[first].iov_len;
          ++first;
        } else {
          iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + done;
          iov[first].iov_len -= done;
          done = 0;
        }
      }
    }
    i = j;
  }
  m_held.clear();
  m_heldSlot.clear();
  if (ok) return 0;
  // The caches may hold images the file never got.
  LogError("write", errno != 0 ? errno : EIO);
  g_write_counts[StampBucket(m_file.Volume())].fetch_add(1);
  DropCachedPages();
  return 1;
}

T_U32 CVolFile::WriteAt(T_U32 page, const void* pPage, bool use_cache) {
  VOLFILE_CHECK(pPage != nullptr, "pPage != __null");
  if (!m_file.HasBuffer()) return 1;
  if (m_holding) {
    auto it = m_heldSlot.find(page);
    if (it == m_heldSlot.end()) {
      if (m_held.size() >= kMaxHeldPages && !WriteHeldFirst()) return 1;
      const auto slot = static_cast<uint32_t>(m_held.size());
      if (m_heldData.size() < (static_cast<size_t>(slot) + 1) * kPageSize)
        m_heldData.resize((static_cast<size_t>(slot) + 1) * kPageSize);
      m_held.push_back(HeldPage{page, slot});
      it = m_heldSlot.emplace(page, slot).first;
    }
    uint8_t* image = m_heldData.data() + static_cast<size_t>(it->second) * kPageSize;
    std::memcpy(image, pPage, kPageSize);
    m_file.RefreshCaches(page, image, use_cache);
    g_write_counts[StampBucket(m_file.Volume())].fetch_add(1);
    return 0;
  }
  // Counted even when the write fails: part of the page may have reached
  // the file all the same.
  const bool written = m_file.WritePage(page, pPage, use_cache);
  g_write_counts[StampBucket(m_file.Volume())].fetch_add(1);
  return written ? 0 : 1;
}

T_U32 CVolFile::Sync() {
  VOLFILE_CHECK(m_file.IsOpen(), "m_hFile != (-1)");
  if (!WriteHeldFirst()) return 1;
  return m_file.SyncAll() ? 0 : 1;
}

T_U32 CVolFile::SyncData() {
  VOLFILE_CHECK(m_file.IsOpen(), "m_hFile != (-1)");
  if (!WriteHeldFirst()) return 1;
  if (!m_file.SyncData()) return 1;
  ForgetWritten();
  return 0;
}

namespace {

// sync_file_range without EINTR; false with errno set on failure.
bool SyncRange(int fd, off_t off, off_t len, unsigned flags) {
  int rc;
  do {
    rc = sync_file_range(fd, off, len, flags);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// A failure that only says the call is not available here: the whole-file
// sync then does the work. Any other error is the disk's and is reported as
// it stands (the failed call has consumed the file's error state, so a
// later fdatasync could wrongly succeed).
bool NotSupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ESPIPE; }

}  // namespace

T_U32 CVolFile::SyncWritten() {
  VOLFILE_CHECK(m_file.IsOpen(), "m_hFile != (-1)");
  if (!WriteHeldFirst()) return 1;
  if (!m_rangeSync || m_writtenOverflow || m_written.empty()) return SyncData();
  std::sort(m_written.begin(), m_written.end());
  m_written.erase(std::unique(m_written.begin(), m_written.end()), m_written.end());
  // All pages but the highest: their write-back is started run by run, so
  // the disk has all of them at once, and then waited for.
  const T_U32 last = m_written.back();
  const size_t n = m_written.size() - 1;
  constexpr unsigned kWait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  for (unsigned pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && m_written[j] == m_written[j - 1] + 1) ++j;
      const off_t off = static_cast<off_t>(m_written[i]) * kPageSize;
      const off_t len = static_cast<off_t>(j - i) * kPageSize;
      if (!SyncRange(m_file.Fd(), off, len, pass == 0 ? SYNC_FILE_RANGE_WRITE : kWait)) {
        if (NotSupported(errno)) return SyncData();
        LogError("sync range", errno);
        return 1;
      }
      i = j;
    }
  }
  // The highest page written again with RWF_DSYNC: the ranged sync that
  // ends the ordering point (see the top of the file). A buffer of its own:
  // readers may use the transfer buffer meanwhile, since the volume set lets
  // them in while a writer waits here.
  alignas(16) uint8_t page[kPageSize];
  const off_t off = static_cast<off_t>(last) * kPageSize;
  if (CPageFile::ReadFull(m_file.Fd(), page, kPageSize, off) != static_cast<ssize_t>(kPageSize)) return SyncData();
  iovec iov{page, kPageSize};
  ssize_t w;
  do {
    w = pwritev2(m_file.Fd(), &iov, 1, off, RWF_DSYNC);
  } while (w < 0 && errno == EINTR);
  if (w < 0 && NotSupported(errno)) return SyncData();
  if (w != static_cast<ssize_t>(kPageSize)) {
    LogError("sync", w < 0 ? errno : EIO);
    return 1;
  }
  ForgetWritten();
  return 0;
}

void CVolFile::NoteFileSystem() {
  ForgetWritten();
  m_rangeSync = false;
  struct statfs fs;
  if (fstatfs(m_file.Fd(), &fs) != 0) return;
  // ext2/3/4 share their magic number; XFS.
  constexpr unsigned long kExt4 = 0xEF53;
  constexpr unsigned long kXfs = 0x58465342;
  const unsigned long type = static_cast<unsigned long>(fs.f_type);
  if (type != kExt4 && type != kXfs) return;
  if (m_written.capacity() < kMaxTrackedPages) {
    try {
      m_written.reserve(kMaxTrackedPages);
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  m_rangeSync = true;
}

T_U32 CVolFile::Grow(T_U32 pages) {
  VOLFILE_CHECK(m_file.IsOpen(), "m_hFile != (-1)");
  if (!WriteHeldFirst()) return 1;
  if (!m_file.Grow(pages)) {
    LogError("grow", errno);
    return 1;
  }
  return 0;
}

bool CVolFile::Close() {
  if (m_creating) {
    AbortCreate();
    return true;
  }
  if (m_file.IsOpen()) {
    WriteHeldFirst();
    m_holding = false;
    m_heldFailed = false;
    fdatasync(m_file.Fd());
    m_file.Close();
    DropCachedPages();
  }
  return true;
}

T_I64 CVolFile::Seek(T_I64 offset, T_U32 origin) {
  VOLFILE_CHECK(m_file.IsOpen(), "m_hFile != (-1)");
  return m_file.Seek(offset, static_cast<int>(origin));
}

T_U32 CVolFile::PageCount() const { return m_file.PageCount(); }

void CVolFile::SetHeaderCopy(const uint8_t header[kVolHeaderSize]) {
  std::memcpy(m_header, header, kVolHeaderSize);
}

int CVolFile::BeginCreate(const char* path, int32_t volume, T_U32 pages, mode_t mode) {
  Close();
  if (path == nullptr || strnlen(path, 256) >= 256) return kVolFileError;
  if (CheckFreeSpace(path) != kVolOk) return kVolNoSpace;

  std::snprintf(m_path, sizeof(m_path), "%s", path);
  std::snprintf(m_tmp_path, sizeof(m_tmp_path), "%s.tmp", path);
  struct stat st;
  if (lstat(m_path, &st) == 0) {
    LogError("create (file exists)", EEXIST);
    return kVolFileError;
  }
  // A temporary file can only be left over by a creation that never reached
  // its commit; it holds nothing anyone refers to.
  unlink(m_tmp_path);
  int fd = open(m_tmp_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    LogError("create", errno);
    return kVolFileError;
  }
  m_file.Attach(fd);
  m_creating = true;
  NoteFileSystem();
  m_file.SetVolume(volume);
  std::memset(m_header, 0, sizeof(m_header));
  DropCachedPages();
  if (Grow(pages) != 0) {
    AbortCreate();
    return kVolFileError;
  }
  return kVolOk;
}

int CVolFile::WriteHeaderPage(const uint8_t header[kVolHeaderSize]) {
  alignas(16) uint8_t page[kPageSize] = {};
  std::memcpy(page, header, kVolHeaderSize);
  if (WritePage(0, page, true) != 0) {
    LogError("write header", errno);
    return kVolFileError;
  }
  SetHeaderCopy(header);
  return kVolOk;
}

int CVolFile::CommitCreate() {
  if (!m_creating || !m_file.IsOpen()) return kVolFileError;
  if (SyncData() != 0) {
    LogError("sync", errno);
    AbortCreate();
    return kVolFileError;
  }
  // The one crash-safe rename: never over an existing file, then the
  // folder synced.
  bool folder_synced = false;
  if (!plat::RenameIntoPlace(m_tmp_path, m_path, /*overwrite=*/false, nullptr, &folder_synced)) {
    LogError("rename", errno);
    AbortCreate();
    return kVolFileError;
  }
  m_creating = false;
  m_tmp_path[0] = '\0';
  if (!folder_synced) {
    // The file is complete under its final name; only its name may not
    // survive a power cut yet. Report the failure and leave the file.
    LogError("sync folder", errno);
    Close();
    return kVolFileError;
  }
  return kVolOk;
}

void CVolFile::AbortCreate() {
  m_file.Close();
  if (m_creating && m_tmp_path[0] != '\0') unlink(m_tmp_path);
  m_creating = false;
  m_tmp_path[0] = '\0';
  DropCachedPages();
}

int CVolFile::OpenFile(const char* path, int32_t volume) {
  Close();
  if (path == nullptr || strnlen(path, 256) >= 256) return kVolFileError;
  std::snprintf(m_path, sizeof(m_path), "%s", path);
  m_file.SetVolume(volume);
  std::memset(m_header, 0, sizeof(m_header));
  DropCachedPages();
  int fd = open(m_path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    LogError("open", errno);
    return kVolFileError;
  }
  m_file.Attach(fd);
  NoteFileSystem();
  alignas(16) uint8_t page[kPageSize];
  if (ReadPage(0, page, true) != 0) {
    LogError("read header", errno);
    Close();
    return kVolFileError;
  }
  SetHeaderCopy(page);
  return kVolOk;
}
