// Shared fixture of the data-volume tests: a temporary data folder, a page
// cache pair, a log with its error rows, and byte access to volume files.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base_util.h"
#include "server/log/srv_log.h"
#include "server/storage/volume/vol_data.h"
#include "testsupport/temp_dir.h"

namespace voldata_test {

// CreateVol uses this stamp and OpenVol defaults to it, so a test can pass another one to open a
// volume with a stamp that differs.
inline constexpr uint64_t kStamp = 0x1122334455667788ull;
inline int64_t g_free_mb = 100000;
inline int64_t FakeDiskFree(const char*) { return g_free_mb; }

// Changing the environment alone is not enough: tzset makes the C library take over the new zone.
inline void SetTz(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// A file that cannot be opened gives an empty vector. A short read fails the test but still
// returns len bytes, zero where nothing was read.
inline std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t len) {
  std::vector<uint8_t> out(len);
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return {};
  EXPECT_EQ(pread(fd, out.data(), len, static_cast<off_t>(offset)), static_cast<ssize_t>(len));
  close(fd);
  return out;
}

// Overwrites bytes in place: the file must exist, and it is neither created nor truncated. A
// failed assertion leaves only this helper, so the calling test goes on.
inline void WriteBytes(const std::string& path, uint64_t offset, const void* data, size_t len) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, data, len, static_cast<off_t>(offset)), static_cast<ssize_t>(len));
  close(fd);
}

// Widened before multiplying, so offsets beyond 4 GiB do not wrap.
inline uint64_t PageOff(T_U32 page) { return static_cast<uint64_t>(page) * kPageSize; }
// Eight 512-byte slots fill a directory page: slot 10 lies in the second one, at byte 1024.
inline uint64_t SlotOff(T_U32 slot) {
  return PageOff(kDirFirstPage + slot / 8) + static_cast<uint64_t>(slot % 8) * 512;
}

// One temporary data folder, a cache pair and a log; TZ is set per test.
class DataVolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTz("UTC");
    g_free_mb = 100000;
    qel::seam::SetDiskFree(&FakeDiskFree);
    ASSERT_TRUE(tmp_.Ok());
    dir_ = tmp_.Dir();
    ASSERT_TRUE(pr_.Init(4096, 1024));
    ASSERT_TRUE(cache_.Init(4096, 4096));
    cache_.SetPartner(&pr_);
    log_.AllocBuffer();
    log_.FillErrorTable();
  }
  // The disk hook and TZ are process-wide and would otherwise carry over into later tests.
  void TearDown() override {
    qel::seam::SetDiskFree(nullptr);
    SetTz("UTC");
  }

  std::string PathOf(int month_no, const EditionTable& ed) const {
    return dir_ + "/" + ed.file_prefix + std::to_string(month_no) + ".vol";
  }
  int CreateVol(CVolData& v, int year, int month) {
    return v.Create(&log_, dir_.c_str(), year, month, &cache_, kStamp);
  }
  int OpenVol(CVolData& v, int year, int month, uint64_t stamp = kStamp) {
    return v.Open(&log_, PathOf(year * 100 + month, v.Edition()).c_str(), year, month, &cache_,
                  stamp, false);
  }
  int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
  }

  qel_test::TempDir tmp_{"qel_voldata"};
  std::string dir_;
  Cpc_PageCache cache_;
  Cpc_PrCache pr_;
  CSrv_log log_;
};

// Adds only the parameter interface, because TestWithParam would bring in a second Test base.
class DataVolEdTest : public DataVolTest,
                      public ::testing::WithParamInterface<const EditionTable*> {
 protected:
  const EditionTable& Ed() const { return *GetParam(); }
};

// Whether page's bit is set in the bitmap on disk.
inline bool BitSet(const std::string& path, T_U32 page) {
  // The bitmap starts at page 32 and each of its pages covers 32768 pages. Page 40003 is bit 3 of
  // byte 904 in page 33.
  const std::vector<uint8_t> b = ReadBytes(path, PageOff(32 + page / 32768) + (page % 32768) / 8, 1);
  return (b[0] >> (page % 8)) & 1;
}

}  // namespace voldata_test
