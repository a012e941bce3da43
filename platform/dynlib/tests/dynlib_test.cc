// Library loading: absolute paths only, symbols, and the program folder
// that bare names are joined to.
#include "platform/dynlib/dynlib.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

TEST(DynLib, LoadsByAbsolutePathFromTheProgramFolder) {
  std::string path = plat::InProgramFolder(PROBE_LIB_NAME);
  ASSERT_FALSE(path.empty());
  plat::HMODULE h = plat::LoadLibrary(path.c_str());
  ASSERT_NE(h, nullptr) << plat::LastLoadError();
  auto fn = reinterpret_cast<int (*)()>(plat::GetProcAddress(h, "dynlib_probe_answer"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);
  EXPECT_EQ(plat::GetProcAddress(h, "no_such_symbol"), nullptr);
  // This reads the error left by the failed symbol lookup above, so it has to run before another
  // loader call on this thread can replace that error.
  EXPECT_FALSE(plat::LastLoadError().empty());
  EXPECT_EQ(plat::GetProcAddress(h, nullptr), nullptr);
  EXPECT_TRUE(plat::FreeLibrary(h));
  // The code stays mapped after the last release.
  EXPECT_EQ(fn(), 42);
}

TEST(DynLib, RefusesRelativeNamesEvenWhenTheFileIsThere) {
  std::string folder = plat::ProgramFolder();
  ASSERT_FALSE(folder.empty());
  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
  // With the working directory moved here, the bare name and the "./" form point at a real file,
  // so a null result shows that the form of the path was refused and not that the file was absent.
  ASSERT_EQ(chdir(folder.c_str()), 0);
  const char* kRelative[] = {PROBE_LIB_NAME, "./" PROBE_LIB_NAME, "../bin/" PROBE_LIB_NAME, ""};
  for (const char* name : kRelative) {
    EXPECT_EQ(plat::LoadLibrary(name), nullptr) << name;
    EXPECT_NE(plat::LastLoadError().find("relative"), std::string::npos) << name;
  }
  // The working directory belongs to the whole process, so it is put back for later tests. The
  // loop uses EXPECT, not ASSERT, so a failed check there cannot skip this step.
  EXPECT_EQ(chdir(old), 0);
  EXPECT_EQ(plat::LoadLibrary(nullptr), nullptr);
  EXPECT_EQ(plat::LoadLibrary((folder + "no_such_library.so").c_str()), nullptr);
  EXPECT_NE(plat::LastLoadError().find("no_such_library.so"), std::string::npos);
  EXPECT_FALSE(plat::FreeLibrary(nullptr));
  EXPECT_EQ(plat::GetProcAddress(nullptr, "dynlib_probe_answer"), nullptr);
}

TEST(DynLib, ProgramFolderAndBareNames) {
  std::string folder = plat::ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(folder.front(), '/');
  EXPECT_EQ(std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/", folder);
  EXPECT_EQ(plat::InProgramFolder("x.so"), folder + "x.so");
  const char* kRefused[] = {"", ".", "..", "a/b.so", "/abs.so", "../x.so"};
  for (const char* name : kRefused) EXPECT_EQ(plat::InProgramFolder(name), "") << name;
  // The explicit length keeps the NUL inside the view; built from the plain literal, the view
  // would end after "a" and test an ordinary name.
  EXPECT_EQ(plat::InProgramFolder(std::string_view("a\0b", 3)), "");
}

}  // namespace
