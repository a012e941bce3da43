#include "server/storage/volume/vol_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>
#include <dlfcn.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/base_util.h"
#include "testsupport/temp_dir.h"

namespace {

// The data syncs the files ask for while g_record is set: 'f' fdatasync,
// 'w' a sync_file_range that waits for its range, 'd' a write with
// RWF_DSYNC; byte ranges.
struct SyncCall {
  char kind;
  off_t off;
  off_t len;
};
std::vector<SyncCall> g_sync_calls;
bool g_record = false;

}  // namespace

extern "C" int fdatasync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdatasync"));
  if (g_record) g_sync_calls.push_back({'f', 0, 0});
  return real(fd);
}

extern "C" int sync_file_range(int fd, off_t off, off_t len, unsigned flags) {
  using Fn = int (*)(int, off_t, off_t, unsigned);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sync_file_range"));
  if (g_record && (flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0) g_sync_calls.push_back({'w', off, len});
  return real(fd, off, len, flags);
}

extern "C" ssize_t pwritev2(int fd, const struct iovec* iov, int cnt, off_t off, int flags) {
  using Fn = ssize_t (*)(int, const struct iovec*, int, off_t, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pwritev2"));
  if (g_record && (flags & RWF_DSYNC) != 0) {
    off_t len = 0;
    for (int i = 0; i < cnt; ++i) len += static_cast<off_t>(iov[i].iov_len);
    g_sync_calls.push_back({'d', off, len});
  }
  return real(fd, iov, cnt, off, flags);
}

namespace {

using Bytes = std::vector<uint8_t>;

// ---- fixtures -------------------------------------------------------------------

// A volume kind as the main volume uses the base: its path rule, the
// temporary-name creation and the header check on opening.
class TestVol : public CVolFile {
 public:
  int CreateMain(const char* path, T_U32 pages) {
    if (!PathLengthOk(path, 4, 255)) return kVolBadPath;
    return CreateRaw(path, pages, nullptr);
  }
  // `before_commit` runs between the last page and the commit, standing in
  // for whatever else may happen meanwhile (a failing step, another process).
  int CreateRaw(const char* path, T_U32 pages, bool (*before_commit)(const char*)) {
    const int rc = BeginCreate(path, 0, pages, kVolModePrivate);
    if (rc != kVolOk) return rc;
    uint8_t hdr[kVolHeaderSize];
    BuildMainHeader(hdr, NewDatabaseStamp(), NowTenths());
    if (WriteHeaderPage(hdr) != kVolOk) {
      AbortCreate();
      return kVolFileError;
    }
    if (before_commit != nullptr && !before_commit(path)) {
      AbortCreate();
      return kVolFileError;
    }
    return CommitCreate();
  }
  int OpenMain(const char* path) {
    if (!PathLengthOk(path, 4, 255)) return kVolBadPath;
    const int rc = OpenFile(path, 0);
    if (rc != kVolOk) return rc;
    if (!CheckMainHeader(GetHeader())) {
      Close();
      return kVolBadHeader;
    }
    return kVolOk;
  }
  int OpenAs(const char* path, int32_t volume) { return OpenFile(path, volume); }
  int Begin(const char* path, T_U32 pages) { return BeginCreate(path, 7, pages, kVolModeShared); }
  bool Creating() const { return IsCreating(); }
  // From here on every write to the file fails (the handle is read-only).
  void BreakWrites(const char* path) {
    const int ro = open(path, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ro, 0);
    ASSERT_EQ(dup2(ro, Fd()), Fd());
    close(ro);
  }
};

int64_t g_free_mb = 1 << 20;
std::string g_free_path;
int64_t FakeFree(const char* path) {
  g_free_path = path;
  return g_free_mb;
}

class VolFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Ok());
    dir_ = tmp_.Dir();
    g_free_mb = 1 << 20;
    qel::seam::SetDiskFree(&FakeFree);
    old_umask_ = umask(022);
    saved_read_ahead_ = CVolFile::GetReadAheadPages();
    ASSERT_TRUE(pc_.Init(4096, 64));
    ASSERT_TRUE(pr_.Init(4096, 64));
    pc_.SetPartner(&pr_);
  }
  void TearDown() override {
    qel::seam::SetDiskFree(nullptr);
    umask(old_umask_);
    CVolFile::SetReadAheadPages(saved_read_ahead_);
    ASSERT_TRUE(tmp_.Remove());
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A plain file of `pages` pages, page i filled with the byte i + 1.
  std::string MakeFile(const std::string& name, int pages, size_t extra = 0) {
    const std::string p = Path(name);
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    for (int i = 0; i < pages; ++i) {
      Bytes page(kPageSize, static_cast<uint8_t>(i + 1));
      EXPECT_EQ(pwrite(fd, page.data(), page.size(), static_cast<off_t>(i) * kPageSize),
                static_cast<ssize_t>(kPageSize));
    }
    if (extra > 0) {
      Bytes tail(extra, 0xEE);
      EXPECT_EQ(pwrite(fd, tail.data(), extra, static_cast<off_t>(pages) * kPageSize),
                static_cast<ssize_t>(extra));
    }
    close(fd);
    return p;
  }
  static Bytes ReadFileBytes(const std::string& p, off_t off, size_t len) {
    Bytes b(len);
    int fd = open(p.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, b.data(), len, off), static_cast<ssize_t>(len));
    close(fd);
    return b;
  }
  static void PokeFile(const std::string& p, off_t off, const void* data, size_t len) {
    int fd = open(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data, len, off), static_cast<ssize_t>(len));
    close(fd);
  }
  static bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
  static off_t SizeOf(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
  }

  qel_test::TempDir tmp_{"qel_volfile"};
  std::string dir_;
  mode_t old_umask_ = 0;
  T_U32 saved_read_ahead_ = 0;
  Cpc_PageCache pc_;
  Cpc_PrCache pr_;
};

// ---- header layout --------------------------------------------------------------------

// Bytes 96..139 of the header, written out from the record table.
struct GoldenCase {
  const char* name;
  const EditionTable* ed;
  int kind;  // 0 main, 1 data, 2 SOE
  uint8_t tail[44];
};

const uint64_t kStamp = 0x0102030405060708ull;
const QelTime kCreated = 10000000000LL;          // 0x00000002540BE400
const int64_t kApril2013 = 13647744000LL;        // 2013-04-01 00:00 UTC, tenths

const GoldenCase kGolden[] = {
    {"main", &kFullEdition, 0,
     {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,   // stamp
      0x3D, 0x79, 0x55, 0xB3, 0x00, 0x00, 0x00, 0x00,   // magic, volume 0
      0x08, 0xE3, 0x0D, 0x51, 0x06, 0x03, 0x02, 0x01,   // created ^ stamp
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,   // stamp again
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,   // no month start
      0x81, 0x45, 0x92, 0x25}},                         // CRC 0x25924581
    {"main small", &kSmallEdition, 0,
     {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
      0x3F, 0x79, 0x55, 0xB3, 0x00, 0x00, 0x00, 0x00,
      0x08, 0xE3, 0x0D, 0x51, 0x06, 0x03, 0x02, 0x01,
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x94, 0x48, 0x57, 0x1D}},
    {"data", &kFullEdition, 1,
     {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
      0x5D, 0x59, 0xA5, 0xD7, 0x58, 0x12, 0x03, 0x00,   // magic, 201304
      0x08, 0xE3, 0x0D, 0x51, 0x06, 0x03, 0x02, 0x01,
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
      0x00, 0x0C, 0x78, 0x2D, 0x03, 0x00, 0x00, 0x00,   // month start
      0xD2, 0x8E, 0x01, 0x23}},
    {"soe", &kFullEdition, 2,
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xAD, 0x59, 0xB5, 0xC7, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0x1B, 0xF4, 0xAB, 0xFD, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0xD8, 0xD1, 0xCF, 0xEA}},
};

void BuildKind(const GoldenCase& c, uint8_t* out) {
  if (c.kind == 0) BuildMainHeader(out, kStamp, kCreated, *c.ed);
  if (c.kind == 1) BuildDataHeader(out, kStamp, 201304, kApril2013, kCreated, *c.ed);
  if (c.kind == 2) BuildSoeHeader(out, kCreated, *c.ed);
}

bool CheckKind(const GoldenCase& c, const uint8_t* h, const EditionTable& ed) {
  if (c.kind == 0) return CheckMainHeader(h, ed);
  if (c.kind == 1) return CheckDataHeader(h, 201304, kStamp, ed);
  return CheckSoeHeader(h, ed);
}

TEST(VolHeaderTest, GoldenBytes) {
  for (const auto& c : kGolden) {
    SCOPED_TRACE(c.name);
    uint8_t h[kVolHeaderSize];
    std::memset(h, 0xCC, sizeof(h));
    BuildKind(c, h);
    uint8_t want[kVolHeaderSize] = {};
    const char* banner = c.kind == 2
                             ? "QEL4 real-time and history database - SOE volume ver 4.0"
                             : "QEL4 real-time and history database - volume file 4.0";
    std::memcpy(want, banner, std::strlen(banner));
    std::memcpy(want + 96, c.tail, sizeof(c.tail));
    for (size_t i = 0; i < kVolHeaderSize; ++i) ASSERT_EQ(h[i], want[i]) << "byte " << i;
    EXPECT_EQ(std::strlen(banner), c.kind == 2 ? 56u : 53u);
    EXPECT_TRUE(CheckKind(c, h, *c.ed));
  }
}

TEST(VolHeaderTest, EditionsRefuseEachOther) {
  for (const auto& c : kGolden) {
    if (c.kind == 2) continue;  // the SOE magic is the same in both editions
    uint8_t h[kVolHeaderSize];
    BuildKind(c, h);
    const EditionTable& other = c.ed == &kFullEdition ? kSmallEdition : kFullEdition;
    EXPECT_FALSE(CheckKind(c, h, other)) << c.name;
  }
  uint8_t h[kVolHeaderSize];
  BuildDataHeader(h, kStamp, 201304, 0, kCreated, kSmallEdition);
  EXPECT_FALSE(CheckDataHeader(h, 201304, kStamp, kFullEdition));
  EXPECT_TRUE(CheckDataHeader(h, 201304, kStamp, kSmallEdition));
}

TEST(VolHeaderTest, AnyChangedCheckedByteIsRefused) {
  for (const auto& c : kGolden) {
    uint8_t h[kVolHeaderSize];
    BuildKind(c, h);
    for (size_t i = kVolCrcFirst; i < kVolCrcFirst + kVolCrcLength + 4; ++i) {
      uint8_t bad[kVolHeaderSize];
      std::memcpy(bad, h, sizeof(bad));
      bad[i] ^= 0x01;
      EXPECT_FALSE(CheckKind(c, bad, *c.ed)) << c.name << " byte " << i;
    }
    // The banner and the reserved tail are not checked.
    uint8_t other[kVolHeaderSize];
    std::memcpy(other, h, sizeof(other));
    other[3] ^= 0x20;
    other[200] = 0x55;
    EXPECT_TRUE(CheckKind(c, other, *c.ed)) << c.name;
  }
}

TEST(VolHeaderTest, MainRefusesNonzeroWordAt108EvenWithGoodCrc) {
  uint8_t h[kVolHeaderSize];
  BuildMainHeader(h, kStamp, kCreated);
  h[108] = 1;
  const uint32_t crc = VolHeaderCrc(h);
  std::memcpy(h + 136, &crc, 4);
  EXPECT_FALSE(CheckMainHeader(h));
}

TEST(VolHeaderTest, DataRefusesOtherMonthOrStamp) {
  uint8_t h[kVolHeaderSize];
  BuildDataHeader(h, kStamp, 201304, kApril2013, kCreated);
  EXPECT_TRUE(CheckDataHeader(h, 201304, kStamp));
  EXPECT_FALSE(CheckDataHeader(h, 201305, kStamp));
  EXPECT_FALSE(CheckDataHeader(h, 201304, kStamp + 1));
}

TEST(VolHeaderTest, StampFollowsTheClock) {
  qel::seam::SetClock([]() -> int64_t { return 1500000000; });
  const uint64_t s = NewDatabaseStamp();
  qel::seam::SetClock(nullptr);
  EXPECT_GE(s, 15000000000ull);
  EXPECT_LE(s, 15000000000ull + 0xFFFFFFFFull);
}

TEST(VolNamesTest, BothEditions) {
  EXPECT_EQ(MainVolumeName(kFullEdition), "qe_4.vol");
  EXPECT_EQ(MainVolumeName(kSmallEdition), "qm_4.vol");
  EXPECT_EQ(DataVolumeName(201304, kFullEdition), "qe201304.vol");
  EXPECT_EQ(DataVolumeName(201304, kSmallEdition), "qm201304.vol");
  EXPECT_EQ(SoeVolumeName(kFullEdition), "qe_4soe.vol");
  EXPECT_EQ(SoeVolumeName(kSmallEdition), "qm_4soe.vol");
  EXPECT_EQ(MainVolumeName(), MainVolumeName(kEdition));
}

// ---- create and open ---------------------------------------------------------------

TEST_F(VolFileTest, CreateWritesHeaderAndZerosThenReopens) {
  const std::string p = Path("qe_4.vol");
  TestVol v;
  v.SetPageCache(&pc_);
  ASSERT_EQ(v.CreateMain(p.c_str(), 40), kVolOk);
  EXPECT_TRUE(v.IsOpen());
  EXPECT_FALSE(v.Creating());
  EXPECT_EQ(v.PageCount(), 40u);
  EXPECT_STREQ(v.GetPath(), p.c_str());
  EXPECT_TRUE(CheckMainHeader(v.GetHeader()));
  Bytes hdr(v.GetHeader(), v.GetHeader() + kVolHeaderSize);
  EXPECT_TRUE(v.Close());
  EXPECT_FALSE(v.IsOpen());

  EXPECT_EQ(SizeOf(p), 40 * 4096);
  EXPECT_FALSE(Exists(p + ".tmp"));
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFileBytes(p, 0, kVolHeaderSize), hdr);
  EXPECT_EQ(ReadFileBytes(p, kVolHeaderSize, 40 * 4096 - kVolHeaderSize),
            Bytes(40 * 4096 - kVolHeaderSize, 0));

  TestVol again;
  ASSERT_EQ(again.OpenMain(p.c_str()), kVolOk);
  EXPECT_EQ(Bytes(again.GetHeader(), again.GetHeader() + kVolHeaderSize), hdr);
}

TEST_F(VolFileTest, SharedModeIsParameter) {
  const std::string p = Path("qe201304.vol");
  TestVol v;
  ASSERT_EQ(v.Begin(p.c_str(), 4), kVolOk);
  EXPECT_EQ(v.GetVolumeNumber(), 7);
  struct stat st;
  ASSERT_EQ(stat((p + ".tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(Exists(p));  // nothing under the final name before the commit
}

TEST_F(VolFileTest, OpenRefusesDamagedHeaders) {
  const std::string p = Path("qe_4.vol");
  {
    TestVol v;
    ASSERT_EQ(v.CreateMain(p.c_str(), 4), kVolOk);
  }
  const Bytes good = ReadFileBytes(p, 0, kVolHeaderSize);
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
    bool fix_crc;
  } const kCases[] = {
      {"magic", 104, 0x00, true},
      {"word at 108", 108, 0x01, true},
      {"stamp byte, crc stale", 97, 0x5A, false},
      {"crc byte", 139, 0x00, false},
      {"month start byte", 133, 0x10, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes h = good;
    h[c.offset] = h[c.offset] == c.value ? static_cast<uint8_t>(c.value + 1) : c.value;
    if (c.fix_crc) {
      const uint32_t crc = VolHeaderCrc(h.data());
      std::memcpy(h.data() + 136, &crc, 4);
    }
    PokeFile(p, 0, h.data(), h.size());
    TestVol v;
    v.SetPageCache(&pc_);
    EXPECT_EQ(v.OpenMain(p.c_str()), kVolBadHeader);
    EXPECT_FALSE(v.IsOpen());
    EXPECT_FALSE(pc_.Contains(MakePageKey(0, 0)));  // closing dropped what the read cached
  }
  PokeFile(p, 0, good.data(), good.size());
  TestVol v;
  EXPECT_EQ(v.OpenMain(p.c_str()), kVolOk);
}

TEST_F(VolFileTest, OpenFailuresAreFileErrors) {
  TestVol v;
  EXPECT_EQ(v.OpenMain(Path("missing.vol").c_str()), kVolFileError);
  EXPECT_EQ(v.OpenAs(nullptr, 0), kVolFileError);
  const std::string empty = MakeFile("empty.vol", 0);
  EXPECT_EQ(v.OpenMain(empty.c_str()), kVolFileError);  // page 0 cannot be read
  const std::string shortf = MakeFile("short.vol", 0, 300);
  EXPECT_EQ(v.OpenMain(shortf.c_str()), kVolFileError);
  EXPECT_EQ(v.OpenMain(dir_.c_str()), kVolFileError);  // a folder
  EXPECT_FALSE(v.IsOpen());
}

TEST_F(VolFileTest, PathLengthRules) {
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // Lengths measured on the whole path; the folder prefix counts too.
  const std::string prefix = dir_ + "/";
  auto path_of_len = [&](size_t len) { return prefix + std::string(len - prefix.size(), 'v'); };
  struct Case {
    std::string path;
    int create_rc;
  } const kCases[] = {
      {"abc", kVolBadPath},
      {"abcd", kVolOk},
      {path_of_len(255), kVolOk},
      {path_of_len(256), kVolBadPath},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path.size());
    TestVol v;
    EXPECT_EQ(v.CreateMain(c.path.c_str(), 2), c.create_rc);
    v.Close();
    TestVol o;
    EXPECT_EQ(o.OpenMain(c.path.c_str()), c.create_rc == kVolOk ? kVolOk : kVolBadPath);
  }
  // Without the kind's own rule, the base refuses 256 characters as a file
  // error (the SOE volume's rule) and never touches the disk.
  TestVol v;
  EXPECT_EQ(v.CreateRaw(path_of_len(256).c_str(), 2, nullptr), kVolFileError);
  EXPECT_FALSE(Exists(path_of_len(256).substr(0, 250)));
  EXPECT_EQ(v.CreateRaw(nullptr, 2, nullptr), kVolFileError);
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(VolFileTest, FreeSpaceRule) {
  struct Case {
    int64_t free_mb;
    int rc;
  } const kCases[] = {{0, kVolNoSpace}, {1011, kVolNoSpace}, {1012, kVolOk}, {500000, kVolOk}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.free_mb);
    g_free_mb = c.free_mb;
    const std::string p = Path("v" + std::to_string(n++) + ".vol");
    TestVol v;
    EXPECT_EQ(v.CreateMain(p.c_str(), 2), c.rc);
    EXPECT_EQ(g_free_path, dir_);  // the folder part of the path is asked
    EXPECT_EQ(Exists(p), c.rc == kVolOk);
    EXPECT_FALSE(Exists(p + ".tmp"));
  }
  g_free_mb = 5000;
  EXPECT_EQ(CVolFile::CheckFreeSpace("bare.vol"), kVolOk);
  EXPECT_EQ(g_free_path, ".");
  EXPECT_EQ(CVolFile::CheckFreeSpace("/root.vol"), kVolOk);
  EXPECT_EQ(g_free_path, "/");
}

TEST_F(VolFileTest, NeverCreatesOverAnExistingFile) {
  const std::string p = MakeFile("qe_4.vol", 3);
  const Bytes before = ReadFileBytes(p, 0, 3 * 4096);
  TestVol v;
  EXPECT_EQ(v.CreateMain(p.c_str(), 8), kVolFileError);
  EXPECT_FALSE(v.IsOpen());
  EXPECT_EQ(ReadFileBytes(p, 0, 3 * 4096), before);
  EXPECT_FALSE(Exists(p + ".tmp"));

  // A file that appears under the final name while the volume is being made
  // is not replaced either; the half-made volume disappears.
  const std::string q = Path("qe201304.vol");
  EXPECT_EQ(v.CreateRaw(q.c_str(), 8,
                        [](const char* path) {
                          int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0644);
                          if (fd < 0) return false;
                          const char text[] = "someone else";
                          bool ok = write(fd, text, sizeof(text)) == static_cast<ssize_t>(sizeof(text));
                          close(fd);
                          return ok;
                        }),
            kVolFileError);
  EXPECT_EQ(SizeOf(q), 13);
  EXPECT_FALSE(Exists(q + ".tmp"));
  EXPECT_FALSE(v.IsOpen());
}

TEST_F(VolFileTest, StaleTemporaryFileIsReplaced) {
  const std::string p = Path("qe_4.vol");
  MakeFile("qe_4.vol.tmp", 2);  // left by a creation that crashed
  TestVol v;
  ASSERT_EQ(v.CreateMain(p.c_str(), 4), kVolOk);
  EXPECT_FALSE(Exists(p + ".tmp"));
  EXPECT_EQ(SizeOf(p), 4 * 4096);
}

TEST_F(VolFileTest, AbandonedCreationLeavesNoFile) {
  const std::string p = Path("a.vol");
  {
    TestVol v;  // a kind's step failing after the header
    EXPECT_EQ(v.CreateRaw(p.c_str(), 4, [](const char*) { return false; }), kVolFileError);
    EXPECT_FALSE(v.IsOpen());
  }
  {
    TestVol v;  // closed half-way
    ASSERT_EQ(v.Begin(p.c_str(), 4), kVolOk);
    EXPECT_TRUE(v.Creating());
    EXPECT_TRUE(v.Close());
  }
  {
    TestVol v;  // destroyed half-way
    ASSERT_EQ(v.Begin(p.c_str(), 4), kVolOk);
  }
  EXPECT_FALSE(Exists(p));
  EXPECT_FALSE(Exists(p + ".tmp"));
}

TEST_F(VolFileTest, FailedPreallocationLeavesNoFile) {
  // A file-size limit makes growing fail the way a full disk does.
  struct rlimit old_lim;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_lim), 0);
  struct sigaction ign = {}, old_act = {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ign, &old_act), 0);
  struct rlimit lim = old_lim;
  lim.rlim_cur = 16 * 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);

  const std::string p = Path("big.vol");
  TestVol v;
  const int rc = v.CreateMain(p.c_str(), 64);
  TestVol small;
  const int small_rc = small.CreateMain(Path("small.vol").c_str(), 8);

  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_lim), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &old_act, nullptr), 0);
  EXPECT_EQ(rc, kVolFileError);
  EXPECT_FALSE(v.IsOpen());
  EXPECT_FALSE(Exists(p));
  EXPECT_FALSE(Exists(p + ".tmp"));
  EXPECT_EQ(small_rc, kVolOk);
}

// ---- page transfers ----------------------------------------------------------------

TEST_F(VolFileTest, ReadAheadStopsAtEndOfFile) {
  const std::string p = MakeFile("ra.vol", 5);
  CVolFile::SetReadAheadPages(14);
  TestVol v;
  v.SetPageCache(&pc_);
  ASSERT_EQ(v.OpenAs(p.c_str(), 201304), kVolOk);  // page 0 read through the caches
  EXPECT_TRUE(pc_.Contains(MakePageKey(201304, 0)));
  for (uint32_t i = 1; i < 5; ++i) EXPECT_TRUE(pr_.Contains(MakePageKey(201304, i))) << i;
  pc_.PurgeVolume(201304);

  Bytes buf(kPageSize, 0);
  ASSERT_EQ(v.ReadPage(3, buf.data(), true), 0u);
  EXPECT_EQ(buf, Bytes(kPageSize, 4));
  EXPECT_TRUE(pc_.Contains(MakePageKey(201304, 3)));
  EXPECT_TRUE(pr_.Contains(MakePageKey(201304, 4)));
  EXPECT_FALSE(pr_.Contains(MakePageKey(201304, 5)));
  EXPECT_EQ(pr_.Count(), 1u);

  ASSERT_EQ(v.ReadPage(4, buf.data(), true), 0u);  // the last page, one page arrives
  EXPECT_EQ(buf, Bytes(kPageSize, 5));
  EXPECT_EQ(pr_.Count(), 1u);
}

TEST_F(VolFileTest, PartialTrailingPageNeverEntersTheCaches) {
  const std::string p = MakeFile("tail.vol", 3, 1000);
  TestVol v;
  v.SetPageCache(&pc_);
  ASSERT_EQ(v.OpenAs(p.c_str(), 5), kVolOk);
  EXPECT_TRUE(pr_.Contains(MakePageKey(5, 2)));
  EXPECT_FALSE(pr_.Contains(MakePageKey(5, 3)));
  Bytes buf(kPageSize, 0x11);
  EXPECT_EQ(v.ReadPage(3, buf.data(), true), 1u);
  EXPECT_EQ(v.ReadPage(3, buf.data(), false), 1u);
  EXPECT_EQ(buf, Bytes(kPageSize, 0x11));
  EXPECT_EQ(v.PageCount(), 3u);
}

TEST_F(VolFileTest, ReadBeyondEndFails) {
  const std::string p = MakeFile("eof.vol", 2);
  TestVol v;
  v.SetPageCache(&pc_);
  ASSERT_EQ(v.OpenAs(p.c_str(), 1), kVolOk);
  Bytes buf(kPageSize);
  EXPECT_EQ(v.ReadPage(2, buf.data(), true), 1u);
  EXPECT_EQ(v.ReadPage(2, buf.data(), false), 1u);
  EXPECT_EQ(v.ReadPage(0xFFFFFFF0u, buf.data(), true), 1u);
  EXPECT_FALSE(pc_.Contains(MakePageKey(1, 2)));
  TestVol no_cache;
  ASSERT_EQ(no_cache.OpenAs(p.c_str(), 1), kVolOk);
  EXPECT_EQ(no_cache.ReadPage(1, buf.data(), true), 0u);
  EXPECT_EQ(buf, Bytes(kPageSize, 2));
  EXPECT_EQ(no_cache.ReadPage(2, buf.data(), true), 1u);
}

TEST_F(VolFileTest, WritesRefreshEveryCachedCopy) {
  const std::string p = MakeFile("w.vol", 8);
  TestVol v;
  v.SetPageCache(&pc_);
  ASSERT_EQ(v.OpenAs(p.c_str(), 3), kVolOk);  // 0 cached, 1..7 read ahead
  ASSERT_TRUE(pr_.Contains(MakePageKey(3, 2)));
  Bytes buf(kPageSize);

  struct Case {
    uint32_t page;
    bool flag;
    uint8_t fill;
  } const kCases[] = {
      {2, false, 0xA1},  // read-ahead copy, write without the flag
      {5, true, 0xA2},   // read-ahead copy, write with the flag
      {0, false, 0xA3},  // page-cache copy, write without the flag
      {0, true, 0xA4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.page);
    const Bytes page(kPageSize, c.fill);
    ASSERT_EQ(v.WritePage(c.page, page.data(), c.flag), 0u);
    ASSERT_EQ(v.ReadPage(c.page, buf.data(), true), 0u);
    EXPECT_EQ(buf, page);
    ASSERT_EQ(v.ReadPage(c.page, buf.data(), false), 0u);
    EXPECT_EQ(buf, page);
    EXPECT_EQ(ReadFileBytes(p, static_cast<off_t>(c.page) * kPageSize, kPageSize), page);
  }
}

TEST_F(VolFileTest, FlagDecidesWhetherAnUncachedPageEntersThePageCache) {
  const std::string p = MakeFile("f.vol", 40);
  CVolFile::SetReadAheadPages(1);
  TestVol v;
  v.SetPageCache(&pc_);
  ASSERT_EQ(v.OpenAs(p.c_str(), 9), kVolOk);
  const Bytes page(kPageSize, 0x5C);
  ASSERT_EQ(v.WritePage(30, page.data(), false), 0u);
  EXPECT_FALSE(pc_.Contains(MakePageKey(9, 30)));
  ASSERT_EQ(v.WritePage(31, page.data(), true), 0u);
  EXPECT_TRUE(pc_.Contains(MakePageKey(9, 31)));
  EXPECT_EQ(pr_.Count(), 0u);  // a read-ahead of one page brings nothing extra
  ASSERT_EQ(v.WritePage(45, page.data(), true), 0u);  // past the end: the file grows
  EXPECT_EQ(v.PageCount(), 46u);
}

TEST_F(VolFileTest, OpenAndCloseDropTheVolumesCachedPages) {
  const std::string p = MakeFile("r.vol", 6);
  const std::string other = MakeFile("o.vol", 6);
  TestVol keep;
  keep.SetPageCache(&pc_);
  ASSERT_EQ(keep.OpenAs(other.c_str(), 201305), kVolOk);
  TestVol v;
  v.SetPageCache(&pc_);
  ASSERT_EQ(v.OpenAs(p.c_str(), 201304), kVolOk);
  Bytes buf(kPageSize);
  ASSERT_EQ(v.ReadPage(1, buf.data(), true), 0u);
  EXPECT_EQ(buf, Bytes(kPageSize, 2));

  // The file is replaced behind the server's back, then the volume reopened.
  const Bytes fresh(kPageSize, 0x77);
  PokeFile(p, 1 * kPageSize, fresh.data(), fresh.size());
  ASSERT_EQ(v.OpenAs(p.c_str(), 201304), kVolOk);
  ASSERT_EQ(v.ReadPage(1, buf.data(), true), 0u);
  EXPECT_EQ(buf, fresh);

  v.Close();
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_FALSE(pc_.Contains(MakePageKey(201304, i))) << i;
    EXPECT_FALSE(pr_.Contains(MakePageKey(201304, i))) << i;
  }
  EXPECT_TRUE(pc_.Contains(MakePageKey(201305, 0)));  // other volumes stay

  // A second object opening the same volume number starts clean as well.
  ASSERT_EQ(v.OpenAs(p.c_str(), 201304), kVolOk);
  const Bytes newer(kPageSize, 0x78);
  PokeFile(p, 2 * kPageSize, newer.data(), newer.size());
  TestVol twin;
  twin.SetPageCache(&pc_);
  ASSERT_EQ(twin.OpenAs(p.c_str(), 201304), kVolOk);
  ASSERT_EQ(twin.ReadPage(2, buf.data(), true), 0u);
  EXPECT_EQ(buf, newer);
}

TEST_F(VolFileTest, GrowAppendsZeroPages) {
  const std::string p = MakeFile("g.vol", 2, 100);  // a ragged end is rounded up
  TestVol v;
  ASSERT_EQ(v.OpenAs(p.c_str(), 0), kVolOk);
  ASSERT_EQ(v.Grow(3), 0u);
  EXPECT_EQ(SizeOf(p), 6 * 4096);
  EXPECT_EQ(v.PageCount(), 6u);
  EXPECT_EQ(ReadFileBytes(p, 2 * 4096, 100), Bytes(100, 0xEE));
  EXPECT_EQ(ReadFileBytes(p, 2 * 4096 + 100, 4 * 4096 - 100), Bytes(4 * 4096 - 100, 0));
  ASSERT_EQ(v.Grow(0), 0u);
  EXPECT_EQ(v.PageCount(), 6u);
  EXPECT_EQ(v.Sync(), 0u);
  EXPECT_EQ(v.SyncData(), 0u);
  EXPECT_EQ(v.Seek(0, SEEK_END), 6 * 4096);
  EXPECT_EQ(v.Seek(4096, SEEK_SET), 4096);
}

// The pages an ordering point made durable, by the kind of call: 'f' (the
// whole file) counts as page -1.
std::set<long> SyncedPages(char kind) {
  std::set<long> pages;
  for (const SyncCall& c : g_sync_calls) {
    if (c.kind != kind) continue;
    if (kind == 'f') pages.insert(-1);
    for (off_t at = c.off; at < c.off + c.len; at += kPageSize) pages.insert(static_cast<long>(at / kPageSize));
  }
  return pages;
}

bool RangedSyncs(const std::string& dir) {
  struct statfs fs;
  if (statfs(dir.c_str(), &fs) != 0) return false;
  const unsigned long type = static_cast<unsigned long>(fs.f_type);
  return type == 0xEF53 || type == 0x58465342;  // ext2/3/4, XFS
}

// An ordering point waits for the pages written with WritePage since the
// last one, and on ext4 and XFS for nothing else: not for a page left to the
// kernel (WritePageUnordered), nor for one synced by an earlier point. The
// highest page ends it with a ranged sync; elsewhere it is an fdatasync.
TEST_F(VolFileTest, AnOrderingPointWaitsForThePagesWrittenSinceTheLastOne) {
  const std::string p = MakeFile("o.vol", 40);
  TestVol v;
  ASSERT_EQ(v.OpenAs(p.c_str(), 0), kVolOk);
  const bool ranged = RangedSyncs(dir_);
  const Bytes a(kPageSize, 0xA1), b(kPageSize, 0xB2), c(kPageSize, 0xC3), u(kPageSize, 0x55);
  struct Step {
    std::vector<long> ordered;    // written with WritePage, in this order
    std::vector<long> unordered;  // written with WritePageUnordered
    bool full_sync_first;         // SyncData before the writes
    std::set<long> waited;        // pages the ranged point waits for ('w')
    long last;                    // the page it ends with ('d')
  } const kSteps[] = {
      {{6, 5, 7, 20, 6}, {12}, false, {5, 6, 7}, 20},  // runs, a page twice, one left out
      {{30}, {12, 31}, false, {}, 30},                 // only what came since
      {{9, 11}, {}, true, {}, 25},                    // a whole-file sync forgets what it covered
  };
  for (const Step& st : kSteps) {
    SCOPED_TRACE("last " + std::to_string(st.last));
    for (long pg : st.ordered) ASSERT_EQ(v.WritePage(static_cast<T_U32>(pg), (pg % 2 ? b : a).data(), true), 0u);
    if (st.full_sync_first) {
      ASSERT_EQ(v.SyncData(), 0u);
    }
    for (long pg : st.unordered) ASSERT_EQ(v.WritePageUnordered(static_cast<T_U32>(pg), u.data(), true), 0u);
    if (st.full_sync_first) {
      ASSERT_EQ(v.WritePage(static_cast<T_U32>(st.last), c.data(), true), 0u);
    }
    g_sync_calls.clear();
    g_record = true;
    const T_U32 rc = v.SyncWritten();
    g_record = false;
    ASSERT_EQ(rc, 0u);
    if (ranged) {
      EXPECT_TRUE(SyncedPages('f').empty());
      EXPECT_EQ(SyncedPages('w'), st.waited);
      EXPECT_EQ(SyncedPages('d'), std::set<long>{st.last});
    } else {
      EXPECT_EQ(SyncedPages('f'), std::set<long>{-1});
    }
    // The page written again at the end keeps its bytes, and so does the
    // page left to the kernel.
    const Bytes& want_last = st.full_sync_first ? c : (st.last % 2 ? b : a);
    EXPECT_EQ(ReadFileBytes(p, st.last * 4096, 4096), want_last);
    EXPECT_EQ(ReadFileBytes(p, 12 * 4096, 4096), u);
  }
  // Nothing written since the last point: a whole-file sync, whatever the
  // file system (the point may stand for a change of the file's size).
  g_sync_calls.clear();
  g_record = true;
  EXPECT_EQ(v.SyncWritten(), 0u);
  g_record = false;
  EXPECT_EQ(SyncedPages('f'), std::set<long>{-1});
}

TEST_F(VolFileTest, HeldWritesReachTheFileTogetherAndReadsSeeThemMeanwhile) {
  constexpr int kPages = 1300;
  const std::string p = MakeFile("h.vol", kPages);  // page i holds the byte i + 1
  CVolFile::SetReadAheadPages(4);
  TestVol v;
  v.SetPageCache(&pc_);
  ASSERT_EQ(v.OpenAs(p.c_str(), 4), kVolOk);
  const Bytes a(kPageSize, 0xA1), b(kPageSize, 0xB2), c(kPageSize, 0xC3);
  auto old = [](long page) { return Bytes(kPageSize, static_cast<uint8_t>(page + 1)); };
  Bytes buf(kPageSize);

  v.HoldWrites();
  ASSERT_EQ(v.WritePage(10, a.data(), true), 0u);
  ASSERT_EQ(v.WritePage(11, b.data(), true), 0u);
  ASSERT_EQ(v.WritePage(12, a.data(), true), 0u);
  ASSERT_EQ(v.WritePage(20, a.data(), true), 0u);
  ASSERT_EQ(v.WritePage(20, c.data(), true), 0u);  // the later image wins
  ASSERT_EQ(v.WritePage(30, b.data(), false), 0u);
  ASSERT_EQ(v.WritePageUnordered(31, c.data(), true), 0u);
  const std::map<long, const Bytes*> held = {{10, &a}, {11, &b}, {12, &a}, {20, &c}, {30, &b}, {31, &c}};
  // A read next to held pages brings no older file bytes of them along.
  ASSERT_EQ(v.ReadPage(29, buf.data(), true), 0u);
  EXPECT_EQ(buf, old(29));
  for (const auto& [page, want] : held) {
    SCOPED_TRACE(page);
    for (bool cached : {true, false}) {
      ASSERT_EQ(v.ReadPage(static_cast<T_U32>(page), buf.data(), cached), 0u);
      EXPECT_EQ(buf, *want);
    }
    EXPECT_EQ(ReadFileBytes(p, page * 4096, 4096), old(page)) << "written before the flush";
  }
  ASSERT_EQ(v.FlushHeld(), 0u);
  EXPECT_TRUE(v.Holding());
  for (const auto& [page, want] : held) {
    EXPECT_EQ(ReadFileBytes(p, page * 4096, 4096), *want) << page;
    ASSERT_EQ(v.ReadPage(static_cast<T_U32>(page), buf.data(), true), 0u);
    EXPECT_EQ(buf, *want) << page << ": a cached copy older than the file";
  }

  // Still held: a sync writes the held images out before it syncs.
  ASSERT_EQ(v.WritePage(13, c.data(), true), 0u);
  EXPECT_EQ(ReadFileBytes(p, 13 * 4096, 4096), old(13));
  ASSERT_EQ(v.SyncWritten(), 0u);
  EXPECT_EQ(ReadFileBytes(p, 13 * 4096, 4096), c);

  // More pages than are ever held at once: the first ones go out early,
  // and all of them are in the file at the end of the hold.
  Bytes img(kPageSize);
  for (T_U32 page = 100; page < kPages; ++page) {
    std::memset(img.data(), static_cast<int>(page * 7 % 251), img.size());
    ASSERT_EQ(v.WritePage(page, img.data(), true), 0u);
  }
  ASSERT_EQ(v.EndHold(), 0u);
  EXPECT_FALSE(v.Holding());
  for (T_U32 page = 100; page < kPages; ++page)
    ASSERT_EQ(ReadFileBytes(p, page * 4096L, 4096), Bytes(kPageSize, static_cast<uint8_t>(page * 7 % 251))) << page;

  // No longer held: a write is in the file at once.
  ASSERT_EQ(v.WritePage(14, b.data(), true), 0u);
  EXPECT_EQ(ReadFileBytes(p, 14 * 4096, 4096), b);
}

TEST_F(VolFileTest, HeldWritesThatNeverReachTheFileAreReportedAndLeaveNoNewerCachedCopy) {
  const std::string p = MakeFile("e.vol", 8);
  TestVol v;
  v.SetPageCache(&pc_);
  ASSERT_EQ(v.OpenAs(p.c_str(), 5), kVolOk);
  const Bytes a(kPageSize, 0xA1);
  const Bytes old3(kPageSize, 4), old4(kPageSize, 5);
  Bytes buf(kPageSize);
  v.HoldWrites();
  ASSERT_EQ(v.WritePage(3, a.data(), true), 0u);
  ASSERT_EQ(v.ReadPage(3, buf.data(), true), 0u);
  ASSERT_EQ(buf, a);
  v.BreakWrites(p.c_str());
  EXPECT_EQ(v.FlushHeld(), 1u);
  // The caches no longer claim bytes the file never got.
  ASSERT_EQ(v.ReadPage(3, buf.data(), true), 0u);
  EXPECT_EQ(buf, old3);
  // A failed write-out the holder did not ask for (here: before a sync) is
  // reported by its next FlushHeld, once.
  ASSERT_EQ(v.WritePage(4, a.data(), true), 0u);
  EXPECT_NE(v.SyncData(), 0u);
  EXPECT_EQ(v.FlushHeld(), 1u);
  EXPECT_EQ(v.FlushHeld(), 0u);
  ASSERT_EQ(v.ReadPage(4, buf.data(), true), 0u);
  EXPECT_EQ(buf, old4);
  EXPECT_EQ(v.EndHold(), 0u);
}

TEST_F(VolFileTest, ReadAheadCountIsClamped) {
  struct Case {
    T_U32 set, got;
  } const kCases[] = {{0, 1}, {1, 1}, {12, 12}, {16, 16}, {32, 32}, {33, 32}, {1000, 32}};
  for (const auto& c : kCases) {
    CVolFile::SetReadAheadPages(c.set);
    EXPECT_EQ(CVolFile::GetReadAheadPages(), c.got) << c.set;
  }
}

TEST(VolFileDeathTest, MisuseStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CVolFile v;
  uint8_t buf[kPageSize] = {};
  EXPECT_DEATH(v.ReadPage(0, buf, true), "volfile_u.*m_hFile != \\(-1\\)");
  EXPECT_DEATH(v.WritePage(0, buf, false), "volfile_u.*m_hFile != \\(-1\\)");
  EXPECT_DEATH(v.Sync(), "volfile_u.*m_hFile != \\(-1\\)");
  EXPECT_DEATH(v.Grow(1), "volfile_u.*m_hFile != \\(-1\\)");

  qel_test::TempDir tmp("qel_voldeath");
  ASSERT_TRUE(tmp.Write("death", std::string(reinterpret_cast<const char*>(buf), sizeof(buf))));
  const std::string name = tmp.File("death");
  TestVol o;
  ASSERT_EQ(o.OpenAs(name.c_str(), 0), kVolOk);
  EXPECT_DEATH(o.ReadPage(0, nullptr, false), "volfile_u.*pPage != __null");
  EXPECT_DEATH(o.WritePage(0, nullptr, false), "volfile_u.*pPage != __null");
  o.Close();
  EXPECT_TRUE(v.Close());  // closing a closed file is fine
}

}  // namespace
