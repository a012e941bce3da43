// The in-memory file's growth and positions.
#include "common/mem_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace mem_file_test {

// The memory is taken at the first write, not by the constructor, so a fresh file has capacity 0.
TEST(MemFile, GrowsInWholeStepsAndKeepsItsBytes) {
  plat::MemFile f(1024);
  EXPECT_EQ(f.GetCapacity(), 0u);
  f.Write("abc", 3);
  EXPECT_EQ(f.GetCapacity(), 1024u);
  std::string big(5000, 'z');
  f.Write(big.data(), big.size());
  EXPECT_EQ(f.GetLength(), 5003u);
  EXPECT_EQ(f.GetCapacity() % 1024, 0u);
  // 5003 bytes need at least five steps of 1024, that is 5120.
  EXPECT_GE(f.GetCapacity(), 5003u);
  // Many small writes stay in linear time: the capacity grows by at least half.
  size_t grows = 0;
  size_t cap = f.GetCapacity();
  for (int i = 0; i < 100000; ++i) {
    f.Write("0123456789", 10);
    if (f.GetCapacity() != cap) {
      ++grows;
      cap = f.GetCapacity();
    }
  }
  // The length ends at 1005003. Growing by half from 5120 takes about 14 growths, while fixed
  // steps of 1024 would take over 970.
  EXPECT_LT(grows, 40u);
  EXPECT_EQ(std::memcmp(f.Bytes().data(), "abczz", 5), 0);
}

TEST(MemFile, PositionsReadsAndLength) {
  plat::MemFile f(16);
  f.Write("hello world", 11);
  EXPECT_EQ(f.GetPosition(), 11u);
  EXPECT_FALSE(f.Seek(12));
  EXPECT_TRUE(f.Seek(6));
  f.Write("WORLD!", 6);  // overwrites, then extends
  EXPECT_EQ(f.GetLength(), 12u);
  f.SeekToBegin();
  char buf[32] = {};
  EXPECT_EQ(f.Read(buf, sizeof(buf)), 12u);
  EXPECT_STREQ(buf, "hello WORLD!");
  EXPECT_EQ(f.Read(buf, 1), 0u);
  f.SetLength(5);
  // The read left the position at 12, so the cut must pull it back to the new end.
  EXPECT_EQ(f.GetPosition(), 5u);
  f.SetLength(8);
  // Bytes 5 to 7 held " WO" before the cut and must come back as zeros.
  EXPECT_EQ(std::memcmp(f.Bytes().data(), "hello\0\0\0", 8), 0);
  plat::MemFile g = std::move(f);
  EXPECT_EQ(g.GetLength(), 8u);
  EXPECT_EQ(f.GetLength(), 0u);
}

}  // namespace mem_file_test
