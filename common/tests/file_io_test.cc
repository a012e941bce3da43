// The whole-file reader and the crash-safe writer against a temporary
// folder.
#include "common/file_io.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace file_io_test {

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Ok());
    dir_ = tmp_.Dir();
  }
  qel_test::TempDir tmp_{"common_fileio"};
  std::string dir_;
};

TEST_F(FileIo, WritesAndReadsWholeFiles) {
  std::string path = dir_ + "/pic.ym";
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::string err;
  ASSERT_TRUE(plat::WriteFileBytes(path, data, &err)) << err;
  std::vector<uint8_t> back;
  ASSERT_TRUE(plat::ReadFileBytes(path, back, &err)) << err;
  EXPECT_EQ(back, data);

  // Replacing leaves only the new content and no temporary file behind.
  const uint8_t small[] = {1, 2, 3};
  ASSERT_TRUE(plat::WriteFileBytes(path, small, &err)) << err;
  ASSERT_TRUE(plat::ReadFileBytes(path, back, &err));
  EXPECT_EQ(back, std::vector<uint8_t>({1, 2, 3}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);

  std::vector<uint8_t> empty;
  ASSERT_TRUE(plat::WriteFileBytes(path, empty, &err));
  ASSERT_TRUE(plat::ReadFileBytes(path, back, &err));
  EXPECT_TRUE(back.empty());
}

TEST_F(FileIo, RefusesMissingFoldersAndOversizedFiles) {
  std::vector<uint8_t> out = {9};
  std::string err;
  EXPECT_FALSE(plat::ReadFileBytes(dir_ + "/missing.ym", out, &err));
  EXPECT_NE(err.find("missing.ym"), std::string::npos);
  EXPECT_FALSE(plat::ReadFileBytes(dir_, out, &err));
  EXPECT_EQ(out, std::vector<uint8_t>({9}));

  std::string path = dir_ + "/big.ym";
  std::vector<uint8_t> data(5000, 1);
  ASSERT_TRUE(plat::WriteFileBytes(path, data, &err));
  EXPECT_FALSE(plat::ReadFileBytes(path, out, &err, 4999));
  EXPECT_NE(err.find("too large"), std::string::npos);
  EXPECT_TRUE(plat::ReadFileBytes(path, out, &err, 5000));

  EXPECT_FALSE(plat::WriteFileBytes(dir_ + "/no/such/dir/x.ym", data, &err));
}

// The crash-safe writer, one row per way a write can go. Every row starts
// from a folder holding "old.txt" ("old"), a subfolder "sub" (with a file
// in it) and a plain file "plain"; after each write the folder holds no
// temporary file, and a failed write leaves whatever was at the target.
struct WriteCase {
  const char* name;
  const char* target;  // relative to the folder
  plat::WriteFileOptions options;
  bool ok;
  const char* error_part;  // in the message of a failed write
};

const WriteCase kWriteCases[] = {
    {"new file", "new.txt", {}, true, ""},
    {"new file, no overwrite", "new.txt", {0644, false, true}, true, ""},
    {"new file, no sync", "new.txt", {0644, true, false}, true, ""},
    {"replace", "old.txt", {}, true, ""},
    {"replace, no sync", "old.txt", {0644, true, false}, true, ""},
    {"owner-only mode", "secret.bin", {0600, true, true}, true, ""},
    {"read-only mode", "ro.txt", {0444, true, true}, true, ""},
    {"no overwrite, target exists", "old.txt", {0644, false, true}, false, "File exists"},
    {"no overwrite, no sync, target exists", "old.txt", {0644, false, false}, false, "File exists"},
    {"missing folder", "none/x.txt", {}, false, "No such file or directory"},
    {"folder is a file", "plain/x.txt", {}, false, "Not a directory"},
    {"target is a folder", "sub", {}, false, "sub"},
    {"target is a folder, no sync", "sub", {0644, true, false}, false, "sub"},
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> FolderNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FileIo, CrashSafeWriteTable) {
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_ + "/case";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/sub");
    std::ofstream(dir + "/old.txt") << "old";
    std::ofstream(dir + "/sub/in.txt") << "in";
    std::ofstream(dir + "/plain") << "p";
    const std::vector<std::string> before = FolderNames(dir);
    const std::string target = dir + "/" + c.target;
    const bool existed = std::filesystem::exists(target);
    const std::string text = std::string("new content of ") + c.name;

    std::string err;
    errno = 0;
    EXPECT_EQ(plat::WriteFileBytes(target, std::string_view(text), &err, c.options), c.ok) << err;
    const int cause = errno;
    if (c.ok) {
      EXPECT_EQ(ReadText(target), text);
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.options.mode);
      std::vector<std::string> want = before;
      if (!existed) want.push_back(c.target);
      std::sort(want.begin(), want.end());
      EXPECT_EQ(FolderNames(dir), want);
    } else {
      EXPECT_NE(err.find(c.target), std::string::npos) << err;
      EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
      // errno keeps the cause for callers that word their own message.
      ASSERT_NE(cause, 0);
      EXPECT_NE(err.find(std::strerror(cause)), std::string::npos) << err;
      // The target and the folder are as they were: no temporary file left.
      EXPECT_EQ(FolderNames(dir), before);
      EXPECT_EQ(ReadText(dir + "/old.txt"), "old");
      EXPECT_EQ(FolderNames(dir + "/sub"), std::vector<std::string>({"in.txt"}));
    }
  }
}

// Writers that build the temporary file themselves share the last step.
TEST_F(FileIo, RenameIntoPlaceHonoursOverwrite) {
  const std::string tmp = dir_ + "/vol.tmp";
  const std::string path = dir_ + "/vol";
  std::ofstream(tmp) << "first";
  std::string err;
  ASSERT_TRUE(plat::RenameIntoPlace(tmp, path, false, &err)) << err;
  EXPECT_EQ(ReadText(path), "first");
  EXPECT_FALSE(std::filesystem::exists(tmp));

  std::ofstream(tmp) << "second";
  EXPECT_FALSE(plat::RenameIntoPlace(tmp, path, false, &err));
  EXPECT_NE(err.find("File exists"), std::string::npos) << err;
  EXPECT_EQ(ReadText(path), "first");
  EXPECT_EQ(ReadText(tmp), "second");  // left for the caller to remove

  bool folder_synced = false;
  ASSERT_TRUE(plat::RenameIntoPlace(tmp, path, true, &err, &folder_synced)) << err;
  EXPECT_TRUE(folder_synced);
  EXPECT_EQ(ReadText(path), "second");
  EXPECT_FALSE(std::filesystem::exists(tmp));

  // A name in the current folder syncs the current folder.
  const std::string here = std::filesystem::current_path().string();
  std::filesystem::current_path(dir_);
  std::ofstream("bare.tmp") << "third";
  folder_synced = false;
  const bool renamed = plat::RenameIntoPlace("bare.tmp", "bare", false, &err, &folder_synced);
  std::filesystem::current_path(here);
  ASSERT_TRUE(renamed) << err;
  EXPECT_TRUE(folder_synced);
  EXPECT_EQ(ReadText(dir_ + "/bare"), "third");
}

}  // namespace file_io_test
