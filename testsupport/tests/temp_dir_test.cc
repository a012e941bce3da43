/*
 * Checks TempDir on the real file system: removal of a mixed tree, reading and listing, and
 * repeated removal. Folders and links are made with direct system calls, since TempDir itself
 * writes only files.
 */
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Takes a full path, so it can still check a folder whose TempDir is gone.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Whatever a test leaves in its folder goes with it: nested folders, a
// folder it made read-only, and links, which are removed without touching
// what they point to.
TEST(TempDir, RemovesEverythingBelowItButNothingALinkPointsTo) {
  qel_test::TempDir outside("qel_tdoutside");
  ASSERT_TRUE(outside.Ok());
  ASSERT_TRUE(outside.Write("keep.txt", "kept"));

  // Copied out because dir is destroyed at the end of the inner scope, before the check.
  std::string path;
  {
    qel_test::TempDir dir("qel_tdtest");
    ASSERT_TRUE(dir.Ok());
    path = dir.Path();
    ASSERT_EQ(path.back(), '/');
    ASSERT_EQ(mkdir(dir.File("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.File("a/b").c_str(), 0755), 0);
    ASSERT_TRUE(dir.Write("a/b/file", "x"));
    EXPECT_EQ(dir.Read("a/b/file"), "x");
    ASSERT_EQ(mkdir(dir.File("ro").c_str(), 0755), 0);
    ASSERT_TRUE(dir.Write("ro/file", "y"));
    // Without write permission on ro, an ordinary user can't delete ro/file until RemoveTree
    // restores it.
    ASSERT_EQ(chmod(dir.File("ro").c_str(), 0555), 0);
    ASSERT_EQ(symlink(outside.Path().c_str(), dir.File("link").c_str()), 0);
  }
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(outside.Read("keep.txt"), "kept");
}

TEST(TempDir, ListsReadsAndFindsItsFiles) {
  qel_test::TempDir dir("qel_tdlist");
  ASSERT_TRUE(dir.Ok());
  EXPECT_TRUE(dir.List().empty());
  ASSERT_TRUE(dir.Write("b", "two"));
  // The explicit length 3 keeps the NUL byte, which shows that contents are handled as binary.
  ASSERT_TRUE(dir.Write("a", std::string("o\0e", 3)));
  ASSERT_EQ(mkdir(dir.File("c").c_str(), 0755), 0);
  // "b" was written before "a", so this order comes from the sort.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a", "b", "c"}));
  // Old content that Read must replace, not append to.
  std::string bytes = "stale";
  ASSERT_TRUE(dir.Read("a", &bytes));
  EXPECT_EQ(bytes, std::string("o\0e", 3));
  EXPECT_FALSE(dir.Read("missing", &bytes));
  EXPECT_TRUE(dir.Exists("c"));
  EXPECT_FALSE(dir.Exists("missing"));
  EXPECT_EQ(dir.Dir() + "/", dir.Path());
}

TEST(TempDir, RemoveTellsWhetherTheFolderIsGone) {
  qel_test::TempDir dir("qel_tdremove");
  ASSERT_TRUE(dir.Write("f", "z"));
  EXPECT_TRUE(dir.Remove());
  EXPECT_FALSE(Exists(dir.Path()));
  // The second call returns true from m_removed without walking again.
  EXPECT_TRUE(dir.Remove());
  // Path() keeps its value after removal, so Read fails at opening the file and returns an empty
  // string.
  EXPECT_EQ(dir.Read("f"), "");
}

}  // namespace
