// The page-file core on a real file in a temporary folder: where pages sit,
// what a read through the caches brings for every read-ahead count, and a
// closed file. Short reads, cache refreshes on writes and growth are tested
// through the volume file (server/storage/volume/tests/vol_file_test.cc),
// which hands them to this core unchanged.
#include "common/pagefile/page_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace page_file_test {

constexpr uint32_t kPage = CPageFile::kPageBytes;

std::vector<uint8_t> Filled(uint8_t value) { return std::vector<uint8_t>(kPage, value); }

class PageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Ok());
    path_ = tmp_.Dir() + "/pages.pgf";
    ASSERT_TRUE(pc_.Init(static_cast<int32_t>(kPage), 32));
    ASSERT_TRUE(pr_.Init(static_cast<int32_t>(kPage), 32));
    pc_.SetPartner(&pr_);
  }

  // A file of `pages` pages, page n filled with the byte n + 1, and `tail`
  // bytes of 0xEE after them; opened read-write into f.
  void Make(CPageFile& f, uint32_t pages, size_t tail = 0) {
    std::vector<uint8_t> bytes;
    for (uint32_t n = 0; n < pages; ++n) {
      const std::vector<uint8_t> p = Filled(static_cast<uint8_t>(n + 1));
      bytes.insert(bytes.end(), p.begin(), p.end());
    }
    bytes.insert(bytes.end(), tail, 0xEE);
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(CPageFile::WriteFull(fd, bytes.data(), bytes.size(), 0));
    f.Attach(fd);
  }

  std::vector<uint8_t> FileBytes() const {
    std::vector<uint8_t> out;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st {};
    ::fstat(fd, &st);
    out.resize(static_cast<size_t>(st.st_size));
    CPageFile::ReadFull(fd, out.data(), out.size(), 0);
    ::close(fd);
    return out;
  }

  qel_test::TempDir tmp_{"pagefile"};
  std::string path_;
  Cpc_PageCache pc_;
  Cpc_PrCache pr_;
};

TEST_F(PageFileTest, PageNSitsAtByteNTimes4096) {
  CPageFile f(4);
  Make(f, 6);
  const std::vector<uint8_t> page = Filled(0xA5);
  ASSERT_TRUE(f.WritePage(4, page.data(), false));
  const std::vector<uint8_t> b = FileBytes();
  ASSERT_EQ(b.size(), 6u * kPage);
  EXPECT_EQ(b[4 * kPage - 1], 4);  // page 3 untouched
  EXPECT_EQ(b[4 * kPage], 0xA5);
  EXPECT_EQ(b[5 * kPage - 1], 0xA5);
  EXPECT_EQ(b[5 * kPage], 6);  // page 5 untouched
  std::vector<uint8_t> back(kPage);
  for (uint32_t n : {0u, 3u, 5u}) {
    ASSERT_TRUE(f.ReadPage(n, back.data(), false, 1)) << n;
    EXPECT_EQ(back, Filled(static_cast<uint8_t>(n + 1))) << n;
  }
  EXPECT_EQ(f.PageCount(), 6u);
}

// What one read through the caches brings: the page asked for into the
// page cache, the whole pages after it (within `ahead` and the transfer
// buffer) into the read-ahead cache, never a partial trailing page.
TEST_F(PageFileTest, ReadAheadBringsWholePagesOnly) {
  struct Case {
    const char* what;
    uint32_t transfer_pages;
    uint32_t pages;
    size_t tail;
    uint32_t read;
    uint32_t ahead;
    std::vector<uint32_t> partner;  // pages then in the read-ahead cache
  };
  const Case kCases[] = {
      {"ahead 4 of a long file", 8, 10, 0, 2, 4, {3, 4, 5}},
      {"ahead clamped to the buffer", 3, 10, 0, 0, 8, {1, 2}},
      {"ahead 0 counts as 1", 8, 10, 0, 5, 0, {}},
      {"stops at the end", 8, 4, 0, 2, 8, {3}},
      {"a partial tail stays out", 8, 4, 100, 1, 8, {2, 3}},
      {"last whole page before a tail", 8, 4, 100, 3, 8, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    pc_.PurgeVolume(7);
    CPageFile f(c.transfer_pages);
    f.SetCache(&pc_);
    f.SetVolume(7);
    Make(f, c.pages, c.tail);
    std::vector<uint8_t> out(kPage);
    ASSERT_TRUE(f.ReadPage(c.read, out.data(), true, c.ahead));
    EXPECT_EQ(out, Filled(static_cast<uint8_t>(c.read + 1)));
    EXPECT_TRUE(pc_.Contains(MakePageKey(7, c.read)));
    EXPECT_EQ(pr_.Count(), c.partner.size());
    for (uint32_t p : c.partner) EXPECT_TRUE(pr_.Contains(MakePageKey(7, p))) << p;
    // Other volumes' keys are never touched.
    EXPECT_FALSE(pc_.Contains(MakePageKey(0, c.read)));
  }
}

TEST_F(PageFileTest, AClosedFileRefusesEveryStep) {
  CPageFile f(2);
  std::vector<uint8_t> page(kPage);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_FALSE(f.ReadPage(0, page.data(), false, 1));
  EXPECT_FALSE(f.WritePage(0, page.data(), true));
  EXPECT_FALSE(f.Grow(1));
  EXPECT_FALSE(f.SyncData());
  EXPECT_EQ(f.PageCount(), 0u);
  EXPECT_EQ(f.Seek(0, SEEK_END), -1);
  EXPECT_TRUE(f.Close());

  // Attach closes the descriptor held before.
  Make(f, 1);
  const int first = f.Fd();
  const int second = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(second, 0);
  f.Attach(second);
  EXPECT_EQ(::fcntl(first, F_GETFD), -1);
  EXPECT_EQ(f.Fd(), second);
  ASSERT_TRUE(f.ReadPage(0, page.data(), false, 1));
  EXPECT_EQ(page, Filled(1));
  EXPECT_TRUE(f.Close());
  EXPECT_FALSE(f.IsOpen());
}

}  // namespace page_file_test
