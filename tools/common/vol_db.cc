/*
 * Creates, opens and updates the paged state file of one tool kind. Opening accepts a file only
 * when the header in page 0 passes its check and the file has its full length. Creation builds the
 * header and the SOE page in a temporary file and renames it into place, and ReplacePages swaps in
 * a changed copy the same way. WriteRecord and ClearRecord write single slots in place, so they
 * need an earlier successful OpenExisting or CreateNew.
 */
#include "tools/common/vol_db.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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
// MakeHeader copies exactly 64 or 62 bytes from these arrays, so a banner of another length would
// be cut or read past its end.
static_assert(sizeof(kMirrexBanner) - 1 == 64);
static_assert(sizeof(kStowexBanner) - 1 == 62);

QEL::CMutex g_seed_mu;
HeaderSeedFn g_seed GUARDED_BY(g_seed_mu);
CrashHook g_hook = nullptr;

// The tick is monotonic milliseconds cut to 32 bits, so it wraps after about 49.7 days. The random
// word is the first output of a generator seeded with the time word, so two calls within one
// second give the same one.
HeaderSeed SystemSeed() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  HeaderSeed s;
  s.tick = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000);
  s.time = static_cast<uint32_t>(::time(nullptr));
  std::minstd_rand prng(s.time);
  s.random = static_cast<uint32_t>(prng());
  return s;
}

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

const char* StateBanner(ToolKind kind) { return kind == ToolKind::kMirrex ? kMirrexBanner : kStowexBanner; }
uint32_t StateMagic(ToolKind kind) { return kind == ToolKind::kMirrex ? kMirrexMagic : kStowexMagic; }

bool HeaderValid(const StateFileHeader& h, ToolKind kind) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&h);
  return h.magic == StateMagic(kind) && h.refused == 0 && h.crc == Crc32(b + 96, 24);
}

std::string TempPathOf(const std::string& path) { return path + ".new"; }

CVolDb::CVolDb(ToolKind kind) : kind_(kind) {}
CVolDb::~CVolDb() = default;

void CVolDb::SetHeaderSeed(HeaderSeedFn fn) {
  QEL::CSafeLock g(&g_seed_mu);
  g_seed = std::move(fn);
}

void CVolDb::MakeHeader() {
  HeaderSeed s;
  {
    QEL::CSafeLock g(&g_seed_mu);
    s = g_seed ? g_seed() : SystemSeed();
  }
  std::memset(&header_, 0, sizeof(header_));
  std::memcpy(header_.banner, StateBanner(kind_), kind_ == ToolKind::kMirrex ? 64 : 62);
  header_.tick = s.tick;
  header_.created = s.time;
  header_.magic = StateMagic(kind_);
  header_.random = s.random;
  header_.check = s.time ^ s.random;
  header_.crc = Crc32(reinterpret_cast<const uint8_t*>(&header_) + 96, 24);
}

// A bad path returns before Close, so a file already open stays open; after that point the
// previous file is gone. header_ is filled only once every check has passed and stays zero after a
// failed open.
int CVolDb::OpenExisting(const char* path, Cpc_PageCache* cache) {
  const size_t len = path == nullptr ? 0 : std::strlen(path);
  if (len < 4 || len > 255) return kVolBadPath;
  Close();
  std::memset(&header_, 0, sizeof(header_));
  if (!Open(path, kPfReadWrite | 0x10, 0x80, cache, SectorSizeOf(path))) return kVolIoError;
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
  if (!HeaderValid(h, kind_) || fstat(Fd(), &st) != 0 || st.st_size < kStateFileBytes) {
    Close();
    return kVolBadHeader;
  }
  header_ = h;
  return kVolOk;
}

int CVolDb::CreateFail(const std::string& tmp) {
  Close();
  ::unlink(tmp.c_str());
  std::memset(&header_, 0, sizeof(header_));
  return kVolIoError;
}

int CVolDb::CreateNew(const char* path, Cpc_PageCache* cache) {
  Close();
  const size_t len = path == nullptr ? 0 : std::strlen(path);
  if (len < 4 || len > 255) return kVolBadPath;
  if (DiskSpareMB(FolderOf(path), 50) < 50) return kVolNoSpace;
  const std::string final_path = path;
  const std::string tmp = TempPathOf(final_path);
  if (tmp.size() > 255) return kVolBadPath;
  // The pages go to the page cache only once the file is in place.
  if (!Open(tmp.c_str(), kPfReadWrite | 0x10 | kPfCreate, 0x80, nullptr, SectorSizeOf(path))) return kVolIoError;
  CrashPoint("create.opened");
  if (!Extend(kStatePageCount) || !SetEnd()) return CreateFail(tmp);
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
  // The sync has to come before the rename: otherwise the final name could stand for pages that a
  // power loss had kept from the disk.
  if (!WritePage(kSoePage, page2, false) || !Sync()) return CreateFail(tmp);
  CrashPoint("create.synced");
  // The lock taken on the temporary file stays with it through the rename.
  if (!plat::RenameIntoPlace(tmp, final_path, /*overwrite=*/false)) return CreateFail(tmp);
  CrashPoint("create.renamed");
  // Until here the object was open under the temporary name and without a cache. ReplacePages
  // builds its target from path_, so it must hold the final name, and the two pages written so far
  // are handed to the cache now.
  path_ = final_path;
  cache_ = cache;
  RefreshCaches(0, page0, true);
  RefreshCaches(kSoePage, page2, true);
  return kVolOk;
}

// Returns 1 once the copy is in place, 0 when an argument is out of range or a step fails; up to
// the rename the old file stays open and unchanged.
int CVolDb::ReplacePages(int first, int count, const void* pages) {
  if (fd_ < 0 || first < 0 || count <= 0 || first + count > kStatePageCount || pages == nullptr) return 0;
  const std::string final_path = path_;
  const std::string tmp = TempPathOf(final_path);
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  auto fail = [&] {
    ::close(fd);
    ::unlink(tmp.c_str());
    return 0;
  };
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ftruncate(fd, 0) != 0) return fail();
  const off_t size = lseek(fd_, 0, SEEK_END);
  if (size < 0) return fail();
  std::vector<uint8_t> chunk(kPgExtendBlock);
  for (off_t off = 0; off < size;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(kPgExtendBlock, size - off));
    const ssize_t r = pread(fd_, chunk.data(), want, off);
    if (r <= 0) return fail();
    // The replaced pages are taken from the caller, not the old file.
    for (off_t p = off / kStatePageSize; p * kStatePageSize < off + r; ++p) {
      // With first 3 and count 2, page 3 starts at byte 12288 and lands at 12288 - off in the
      // chunk, taken from the start of `pages`; page 4 is taken from 4096 bytes further on.
      if (p >= first && p < first + count) {
        std::memcpy(chunk.data() + (p * kStatePageSize - off),
                    static_cast<const uint8_t*>(pages) + static_cast<size_t>(p - first) * kStatePageSize,
                    kStatePageSize);
      }
    }
    if (pwrite(fd, chunk.data(), static_cast<size_t>(r), off) != r) return fail();
    off += r;
  }
  CrashPoint("replace.copied");
  if (fdatasync(fd) != 0) return fail();
  CrashPoint("replace.synced");
  if (!plat::RenameIntoPlace(tmp, final_path, /*overwrite=*/true)) return fail();
  // The rename left the old descriptor on a file without a name, and later writes through it would
  // vanish with that file, so the object goes over to the new descriptor.
  Adopt(fd, final_path);
  for (int i = 0; i < count; ++i)
    RefreshCaches(first + i, static_cast<const uint8_t*>(pages) + static_cast<size_t>(i) * kStatePageSize, true);
  return 1;
}

// A 4096-byte page holds 32 records of 128 bytes, so none crosses a page. Slot 33 starts at byte
// 4224: the second record page, offset 128.
int CVolDb::WriteRecord(int slot, const TagProgressRecord& record) {
  if (slot < 0 || slot >= kRecordSlots) return 0;
  const int64_t byte = static_cast<int64_t>(slot) * 128;
  return WritePart(kRecordFirstPage + byte / kStatePageSize, static_cast<int>(byte % kStatePageSize), &record, 128);
}

// A cleared slot is 128 zero bytes; WriteRecord makes the range check.
int CVolDb::ClearRecord(int slot) {
  const TagProgressRecord zero{};
  return WriteRecord(slot, zero);
}

}  // namespace tools
