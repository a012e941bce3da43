// The core with its connection list, on the switchable test driver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

using namespace std::string_literals;

#include "acq/core/acq_core.h"
#include "acq/core/acq_project.h"
#include "acq/core/log_queue.h"
#include "acq/core/tests/core_test_util.h"
#include "common/base_util.h"
#include "drivers/common/tests/test_driver_cfg.h"

namespace acq {
namespace {

using test::Folder;
using test::Has;
using test::IndexOf;
using test::Lines;

// A file that cannot be opened gives an empty string and no error, so a missing file shows up as a
// failed comparison in the test.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The single tag is the driver's first one: prefix "b" gives the driver name "b0", and device BAD
// gives the database name "BAD.x".
DeviceData Dev(int key, const std::string& name, const std::string& driver, const testdrv::Switches& sw) {
  DeviceData d;
  d.key = key;
  d.name = name;
  d.driver = driver;
  d.blob = testdrv::MakeBlob(sw);
  CTagItem t;
  t.name = t.drv_name = sw.prefix + "0";
  t.db_name = name + ".x";
  t.value_type = VT_INT32;
  d.tags.push_back(t);
  return d;
}

// A failed ASSERT leaves only this helper, which must therefore return void. The calling test is
// marked failed but runs on.
void WriteProject(const Folder& f, const ProjectData& p) {
  ASSERT_TRUE(WriteProjectFile(f.Dir() + "project/demo.dap", EncodeProject(p)));
}

TEST(DbConList, ReadsEightEntriesAndProtectsClearPasswords) {
  Folder f;
  const std::string path = f.Dir() + "system/dbscon.cfg";
  // The explicit length 8 is needed because the header contains zero bytes; without it the string
  // would end after the fifth byte.
  std::string bytes("\xAC\x79\x12\xDF\x0C\x00\x00\x00", 8);  // magic, count 12
  for (int i = 0; i < 12; ++i) {
    DbConEntry e{};
    snprintf(e.address, sizeof(e.address), "10.0.0.%d", i);
    strcpy(e.account, "admin");
    memset(e.password, 'p', 16);  // clear text filling the field
    e.port = static_cast<uint16_t>(5000 + i);
    bytes.append(reinterpret_cast<const char*>(&e), sizeof(e));
  }
  std::ofstream(path, std::ios::binary) << bytes;
  DbConList list;
  list.path = path;
  ASSERT_EQ(list.Load(), 1);
  // The file announces 12 entries but the list holds 8: the first eight are kept in order, so
  // index 7 is the last and carries port 5000 + 7.
  EXPECT_EQ(list.count, 8);
  EXPECT_STREQ(list.entries[7].address, "10.0.0.7");
  EXPECT_EQ(list.entries[7].port, 5007);
  // The field came in with 16 characters and no terminator. Loading keeps 15, so that the password
  // is a terminated string.
  EXPECT_STREQ(list.entries[0].password, std::string(15, 'p').c_str());
  EXPECT_EQ(list.clear_passwords, 8);
  ASSERT_EQ(list.Save(), 1);
  const std::string saved = ReadFile(path);
  // An 8-byte header and eight entries of 56 bytes make 456 bytes. The header's count is rewritten
  // to 8, so the four surplus entries are gone after a save.
  ASSERT_EQ(saved.size(), 8u + 8 * 56);
  EXPECT_EQ(saved.substr(0, 8), std::string("\xAC\x79\x12\xDF\x08\x00\x00\x00", 8));
  EXPECT_EQ(saved.find("ppp"), std::string::npos);
  // This is byte 55 of the file: 8 for the header, 32 for the address and account, then the last
  // byte of the 16-byte password field.
  EXPECT_EQ(static_cast<uint8_t>(saved[8 + 32 + 15]), 0xA5);
  // The address stays readable. The s suffix keeps the embedded zero, so the comparison covers the
  // eight characters and their terminator.
  EXPECT_EQ(saved.substr(8, 9), "10.0.0.0\0"s.substr(0, 9));
  DbConList back;
  back.path = path;
  ASSERT_EQ(back.Load(), 1);
  EXPECT_STREQ(back.entries[3].password, std::string(15, 'p').c_str());
  EXPECT_EQ(back.clear_passwords, 0);

  // Without a usable key nothing is written: the old file stays whole.
  setenv("QEL4_CONPASS_KEY", "/proc/no/such/key", 1);
  EXPECT_EQ(back.Save(), 0);
  EXPECT_EQ(ReadFile(path), saved);
  // Four bytes cannot even hold the 8-byte header, so Load has to refuse the file.
  std::ofstream(path, std::ios::binary) << "\x01\x02\x03\x04";
  DbConList other;
  other.path = path;
  EXPECT_EQ(other.Load(), 0);
}

TEST(AcqCore, ProjectKeysNamesAndBadFiles) {
  Folder f;
  Lines();
  {
    CAcqCore core;
    core.Open(f.Dir(), "demo.dap", nullptr);
    EXPECT_TRUE(Has(Lines(), "新建工程<" + f.Dir() + "project/demo.dap>"));
    EXPECT_EQ(core.NextDeviceKey(), 1);
    EXPECT_EQ(core.NextDeviceKey(), 2);
    // Saving is what carries the key counter over: 1 and 2 were handed out, so the next core must
    // continue with 3.
    EXPECT_EQ(core.SaveProject(), 1);
  }
  {
    CAcqCore core;
    // The name without its extension opens the same file as "demo.dap" did above.
    core.Open(f.Dir(), "demo", nullptr);
    EXPECT_EQ(core.NextDeviceKey(), 3);  // the stored key
  }
  ProjectData p;
  p.next_key = 9;
  testdrv::Switches sw;
  p.devices = {Dev(1, "SAME", "testdrv.so", sw), Dev(2, "SAME", "testdrv_noctl.so", sw)};
  WriteProject(f, p);
  {
    CAcqCore core;
    core.Open(f.Dir(), "demo", nullptr);
    ASSERT_NE(core.FindDevice("SAME"), nullptr);
    EXPECT_EQ(core.FindDevice("SAME")->key, 2);  // the later one
  }
  const std::string path = f.Dir() + "project/demo.dap";
  std::ofstream(path, std::ios::binary) << "\x22\x38\x55\x2B rest";
  {
    CAcqCore core;
    core.Open(f.Dir(), "demo", nullptr);
    EXPECT_TRUE(core.ProjectUnreadable());
    EXPECT_TRUE(Has(Lines(), "以空工程运行"));
    EXPECT_TRUE(core.DeviceNames().empty());
    // Saving over an unreadable project succeeds, but the old bytes must survive under another
    // name, which is only announced in the log.
    EXPECT_EQ(core.SaveProject(), 1);
  }
  int kept = 0;
  std::string kept_bytes;
  for (const auto& line : Lines()) {
    const size_t at = line.find("保留为<");
    if (at == std::string::npos) continue;
    ++kept;
    // Cuts the path out of the log line: it starts after the marker, and the final 1 drops the
    // closing bracket. In UTF-8 the marker has 10 bytes, so with the path "/a" 13 bytes remain
    // from the marker on, and 13 - 10 - 1 = 2.
    kept_bytes = ReadFile(line.substr(at + strlen("保留为<"), line.size() - at - strlen("保留为<") - 1));
  }
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(kept_bytes, "\x22\x38\x55\x2B rest");
}

TEST(AcqCore, StartRulesAndStopOrder) {
  Folder f;
  ProjectData p;
  testdrv::Switches ok;
  ok.periodMs = 20;
  testdrv::Switches bad;
  bad.openResult = 5;
  bad.prefix = "b";
  p.devices = {Dev(1, "GOOD", "testdrv.so", ok), Dev(2, "BAD", "testdrv.so", bad),
               Dev(3, "GONE", "nosuch.so", ok)};
  WriteProject(f, p);
  Lines();
  {
    CAcqCore core;
    core.Open(f.Dir(), "demo", nullptr);
    // With 0 the libraries are loaded and the instances created, but no device is started or
    // entered in the value store.
    core.StartDevices(0);
    const auto lines = Lines();
    EXPECT_TRUE(Has(lines, "创建驱动实例<GOOD>成功!"));
    EXPECT_TRUE(Has(lines, "加载驱动<nosuch.so>失败! Err:can't find driver<" + f.Dir() + "drivers/nosuch.so>"));
    EXPECT_FALSE(Has(lines, "Start device"));
    EXPECT_FALSE(core.Store().HasDevice(1));  // autorun off: no value table
    EXPECT_EQ(core.IsDeviceRunning("GOOD"), 0);
  }
  {
    CAcqCore core;
    core.Open(f.Dir(), "demo", nullptr);
    core.StartServices(1);
    EXPECT_TRUE(core.Store().HasDevice(1));
    // A device whose start failed must not remain in the value store, although its library loaded
    // and its instance was created.
    EXPECT_FALSE(core.Store().HasDevice(2));
    EXPECT_EQ(core.IsDeviceRunning("GOOD"), 1);
    core.StopAll();
    const auto lines = Lines();
    EXPECT_TRUE(Has(lines, "Start device <GOOD> success!"));
    EXPECT_TRUE(Has(lines, "Start device <BAD> error (无更多标签)"));
    EXPECT_TRUE(Has(lines, "Start device <GONE> error (No Driver)!"));
    const int stop_drivers = IndexOf(lines, "停止所有驱动...");
    const int closed = IndexOf(lines, "Device<GOOD> close");
    const int stop_writer = IndexOf(lines, "停止ZRB数据转发...");
    // Only the first index needs its own check: each later one must be greater than the one
    // before, so a line that is missing, with a negative index, fails there.
    ASSERT_GE(stop_drivers, 0);
    EXPECT_GT(closed, stop_drivers);
    EXPECT_GT(stop_writer, closed);
    EXPECT_EQ(core.IsDeviceRunning("GOOD"), 0);
    EXPECT_FALSE(core.Writer().IsRunning());
  }
}

}  // namespace
}  // namespace acq
