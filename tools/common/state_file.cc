/*
 * Keeps a paged state file consistent across crashes and between processes. Opening takes an
 * exclusive flock and checks the header and length before the file is accepted; CreateNew() and
 * ReplacePages() build a full file under the temporary name, sync it and rename it, after which
 * the same descriptor serves as the open file. In-place changes go through WritePart() and
 * WriteRecord() down to WritePage(), which locks the page's byte range for the write. The header
 * seed, the free-space query and the crash hook are process-wide settings shared by all objects.
 */
#include "tools/common/state_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "common/digest.h"
#include "common/safe_lock.h"
#include "common/file_io.h"
#include "tools/common/test_hook.h"

namespace tools {
namespace {

// 64 characters, no terminator inside the field.
constexpr char kMirrexBanner[] = "QEL4 mirrex history synchronisation state file, 4096-byte pages.";
// 62 characters and two zero bytes.
constexpr char kStowexBanner[] = "QEL4 stowex history backup state file, pages of 4096 bytes....";
static_assert(sizeof(kMirrexBanner) - 1 == 64);
static_assert(sizeof(kStowexBanner) - 1 == 62);

QEL::CMutex g_seed_mu;
HeaderSeedFn g_seed GUARDED_BY(g_seed_mu);
CrashHook g_hook = nullptr;

QEL::CMutex g_spare_mu;
SpareQuery g_spare GUARDED_BY(g_spare_mu);

// f_bavail counts the blocks an unprivileged caller may use, in units of f_frsize. A failed query
// gives 0, which callers see as a full disk.
uint64_t StatvfsMB(const std::string& dir) {
  struct statvfs s;
  if (statvfs(dir.c_str(), &s) != 0) return 0;
  return static_cast<uint64_t>(s.f_bavail) * s.f_frsize / (1024 * 1024);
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

// Page numbers are cast to uint32_t below; without the upper bound page 4294967296 would turn into
// page 0, the header.
bool PageInRange(int64_t page) { return page >= 0 && page <= int64_t{0xFFFFFFFF}; }

HeaderSeed SystemSeed() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  HeaderSeed s;
  // Milliseconds cut to 32 bits, so the value wraps after about 49.7 days of uptime.
  s.tick = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000);
  s.time = static_cast<uint32_t>(::time(nullptr));
  std::minstd_rand prng(s.time);
  s.random = static_cast<uint32_t>(prng());
  return s;
}

// Gives "/a" for "/a/x.pgf", "/" for "/x.pgf" and "." for a bare "x.pgf", so the result can go to
// statvfs as it is.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void SetCrashHook(CrashHook hook) { g_hook = hook; }
void CrashPoint(const char* point) {
  if (g_hook != nullptr) g_hook(point);
}

bool SetRangeLock(int fd, int type, int64_t off, int64_t len, bool wait) {
  struct flock fl{};
  fl.l_type = static_cast<short>(type);
  fl.l_whence = SEEK_SET;
  fl.l_start = off;
  fl.l_len = len;
  // Open-file-description locks demand l_pid 0; fcntl fails with EINVAL otherwise.
  fl.l_pid = 0;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    // A signal during the wait is retried; other errors, and a conflicting lock when not waiting,
    // give false.
    if (errno != EINTR) return false;
  }
}

const char* StateBanner(ToolKind kind) { return kind == ToolKind::kMirrex ? kMirrexBanner : kStowexBanner; }
uint32_t StateMagic(ToolKind kind) { return kind == ToolKind::kMirrex ? kMirrexMagic : kStowexMagic; }

bool HeaderValid(const StateFileHeader& h, ToolKind kind) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&h);
  // The CRC spans the six words from tick to refused, bytes 96 to 119, so a damaged banner does
  // not fail the check.
  return h.magic == StateMagic(kind) && h.refused == 0 && h.crc == Crc32(b + 96, 24);
}

std::string TempPathOf(const std::string& path) { return path + ".new"; }

CStateFile::CStateFile(ToolKind kind) : kind_(kind), file_(kStateReadPages) {}
CStateFile::~CStateFile() { Close(); }

void CStateFile::SetSpareQuery(SpareQuery q) {
  QEL::CSafeLock g(&g_spare_mu);
  g_spare = std::move(q);
}

uint64_t CStateFile::DiskSpareMB(const std::string& dir, uint64_t reserve_mb) {
  uint64_t free_mb;
  {
    QEL::CSafeLock g(&g_spare_mu);
    free_mb = g_spare ? g_spare(dir) : StatvfsMB(dir);
  }
  // Guards the unsigned subtraction: 40 MB free with 50 reserved gives 0, not a huge number.
  return free_mb > reserve_mb ? free_mb - reserve_mb : 0;
}

bool CStateFile::OpenLocked(const char* path, bool create) {
  if (path == nullptr || std::strlen(path) >= 256) return false;
  Close();
  // Take the lock before emptying, so a file another engine holds is never
  // emptied under it.
  const int fd = ::open(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || (create && ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return false;
  }
  file_.Attach(fd);
  path_ = path;
  return true;
}

int CStateFile::Close() {
  path_.clear();
  return file_.Close() ? 1 : 0;
}

int CStateFile::ReadPage(int64_t page, void* out, bool use_cache) {
  if (!PageInRange(page)) return 0;
  return file_.ReadPage(static_cast<uint32_t>(page), out, use_cache, kStateReadPages) ? 1 : 0;
}

int CStateFile::WritePage(int64_t page, const void* data, bool put_in_cache) {
  if (!file_.IsOpen() || !PageInRange(page) || data == nullptr) return 0;
  RangeWriteLock lock(file_.Fd(), page * kStatePageSize, kStatePageSize);
  return file_.WritePage(static_cast<uint32_t>(page), data, put_in_cache) ? 1 : 0;
}

int CStateFile::WritePart(int64_t page, int offset, const void* data, int length) {
  // The end is tested by subtraction, so offset + length cannot overflow: length 96 allows offsets
  // up to 4000, and a length above 4096 makes the right side negative and is refused.
  if (!file_.IsOpen() || !PageInRange(page) || offset < 0 || length < 0 || offset > kStatePageSize - length ||
      data == nullptr)
    return 0;
  alignas(16) uint8_t whole[kStatePageSize];
  if (!ReadPage(page, whole, true)) return 0;
  std::memcpy(whole + offset, data, static_cast<size_t>(length));
  return WritePage(page, whole, true);
}

int CStateFile::Sync() { return file_.SyncData() ? 1 : 0; }

void CStateFile::SetHeaderSeed(HeaderSeedFn fn) {
  QEL::CSafeLock g(&g_seed_mu);
  g_seed = std::move(fn);
}

void CStateFile::MakeHeader() {
  HeaderSeed s;
  {
    QEL::CSafeLock g(&g_seed_mu);
    s = g_seed ? g_seed() : SystemSeed();
  }
  std::memset(&header_, 0, sizeof(header_));
  // Copies no terminator; the memset above supplies the two zero bytes behind the 62-character
  // banner.
  std::memcpy(header_.banner, StateBanner(kind_), kind_ == ToolKind::kMirrex ? 64 : 62);
  header_.tick = s.tick;
  header_.created = s.time;
  header_.magic = StateMagic(kind_);
  header_.random = s.random;
  header_.check = s.time ^ s.random;
  // Comes last because it covers the words set above, and must use the same range HeaderValid()
  // checks.
  header_.crc = Crc32(reinterpret_cast<const uint8_t*>(&header_) + 96, 24);
}

int CStateFile::OpenExisting(const char* path, Cpc_PageCache* cache) {
  const size_t len = path == nullptr ? 0 : std::strlen(path);
  if (len < 4 || len > 255) return kVolBadPath;
  Close();
  std::memset(&header_, 0, sizeof(header_));
  if (!OpenLocked(path, false)) return kVolIoError;
  file_.SetCache(cache);
  alignas(16) uint8_t page[kStatePageSize];
  if (!ReadPage(0, page, false)) {
    Close();
    return kVolIoError;
  }
  StateFileHeader h;
  std::memcpy(&h, page, sizeof(h));
  // A file shorter than its pages (cut by a full disk or a copy) would
  // give empty settings or jobs and lose what is written behind its end:
  // it is refused like a bad header.
  struct stat st;
  if (!HeaderValid(h, kind_) || fstat(file_.Fd(), &st) != 0 || st.st_size < kStateFileBytes) {
    Close();
    return kVolBadHeader;
  }
  header_ = h;
  return kVolOk;
}

int CStateFile::CreateFail(const std::string& tmp) {
  // Close() clears path_, so tmp must be a separate string, as it is for the callers here.
  Close();
  ::unlink(tmp.c_str());
  std::memset(&header_, 0, sizeof(header_));
  return kVolIoError;
}

int CStateFile::CreateNew(const char* path, Cpc_PageCache* cache) {
  Close();
  const size_t len = path == nullptr ? 0 : std::strlen(path);
  if (len < 4 || len > 255) return kVolBadPath;
  // 50 MB are reserved and 50 more must be left, so the volume needs 100 MB free: 99 gives 49 and
  // is refused.
  if (DiskSpareMB(FolderOf(path), 50) < 50) return kVolNoSpace;
  const std::string final_path = path;
  const std::string tmp = TempPathOf(final_path);
  // The suffix adds four characters, so a 251-character path just fits and 252 is refused, though
  // the check above allows 255.
  if (tmp.size() > 255) return kVolBadPath;
  // The pages go to the page cache only once the file is in place.
  if (!OpenLocked(tmp.c_str(), true)) return kVolIoError;
  file_.SetCache(nullptr);
  CrashPoint("create.opened");
  if (!file_.Grow(kStatePageCount)) return CreateFail(tmp);
  CrashPoint("create.extended");
  MakeHeader();
  alignas(16) uint8_t page0[kStatePageSize] = {};
  std::memcpy(page0, &header_, sizeof(header_));
  if (!WritePage(0, page0, false)) return CreateFail(tmp);
  CrashPoint("create.header");
  alignas(16) uint8_t page2[kStatePageSize] = {};
  SoeProgress soe{};
  soe.position = kQelTime2010;
  std::memcpy(page2, &soe, sizeof(soe));
  // Contents must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!WritePage(kSoePage, page2, false) || !Sync()) return CreateFail(tmp);
  CrashPoint("create.synced");
  // The lock taken on the temporary file stays with it through the rename.
  if (!plat::RenameIntoPlace(tmp, final_path, /*overwrite=*/false)) return CreateFail(tmp);
  CrashPoint("create.renamed");
  // OpenLocked() stored the temporary name; ReplacePages() builds on path_, so it must name the
  // final file.
  path_ = final_path;
  file_.SetCache(cache);
  file_.RefreshCaches(0, page0, true);
  file_.RefreshCaches(kSoePage, page2, true);
  return kVolOk;
}

int CStateFile::ReplacePages(int first, int count, const void* pages) {
  if (!file_.IsOpen() || first < 0 || count <= 0 || first + count > kStatePageCount || pages == nullptr) return 0;
  const std::string final_path = path_;
  const std::string tmp = TempPathOf(final_path);
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  // Failures from here up to the rename discard the copy and leave the open file, its lock and
  // path_ untouched.
  auto fail = [&] {
    ::close(fd);
    ::unlink(tmp.c_str());
    return 0;
  };
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ftruncate(fd, 0) != 0) return fail();
  // The size comes from the file, not kStatePageCount, so pages behind the standard length are
  // carried over too.
  const off_t size = lseek(file_.Fd(), 0, SEEK_END);
  if (size < 0) return fail();
  constexpr off_t kChunkBytes = 16 * kStatePageSize;
  std::vector<uint8_t> chunk(kChunkBytes);
  for (off_t off = 0; off < size;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(kChunkBytes, size - off));
    const ssize_t r = CPageFile::ReadFull(file_.Fd(), chunk.data(), want, off);
    if (r <= 0) return fail();
    // The replaced pages are taken from the caller, not the old file.
    for (off_t p = off / kStatePageSize; p * kStatePageSize < off + r; ++p) {
      if (p >= first && p < first + count) {
        // With first 3 and count 2 in the first chunk, page 3 lands at chunk offset 12288 from the
        // start of `pages`, and page 4 at 16384 from its second page.
        std::memcpy(chunk.data() + (p * kStatePageSize - off),
                    static_cast<const uint8_t*>(pages) + static_cast<size_t>(p - first) * kStatePageSize,
                    kStatePageSize);
      }
    }
    if (!CPageFile::WriteFull(fd, chunk.data(), static_cast<size_t>(r), off)) return fail();
    off += r;
  }
  CrashPoint("replace.copied");
  if (fdatasync(fd) != 0) return fail();
  CrashPoint("replace.synced");
  if (!plat::RenameIntoPlace(tmp, final_path, /*overwrite=*/true)) return fail();
  // The old descriptor goes and with it its flock; the new one holds its own.
  file_.Attach(fd);
  path_ = final_path;
  // Cached copies of these pages may still hold the old file's contents, so each is refreshed from
  // the caller's data.
  for (int i = 0; i < count; ++i)
    file_.RefreshCaches(static_cast<uint32_t>(first + i),
                        static_cast<const uint8_t*>(pages) + static_cast<size_t>(i) * kStatePageSize, true);
  return 1;
}

int CStateFile::WriteRecord(int slot, const TagProgressRecord& record) {
  if (slot < 0 || slot >= kRecordSlots) return 0;
  const int64_t byte = static_cast<int64_t>(slot) * 128;
  // 128 divides 4096, so a record never crosses a page: slot 33 is byte 4224, page 7 offset 128,
  // and the last slot, 102399, is page 3205 offset 3968.
  return WritePart(kRecordFirstPage + byte / kStatePageSize, static_cast<int>(byte % kStatePageSize), &record, 128);
}

// An all-zero record has a zero first name byte, which ReadStateView() skips as an empty slot.
int CStateFile::ClearRecord(int slot) {
  const TagProgressRecord zero{};
  return WriteRecord(slot, zero);
}

}  // namespace tools
