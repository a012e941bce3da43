// qelacq and qelacq-cfg as programs: a folder built with qelacq-cfg, tags
// made in the real daemon from the exported table, qelacq --headless run
// and stopped with SIGTERM, values checked in the server.
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "apps/qelacq/tests/acq_e2e.h"
#include "drivers/common/tests/test_driver_cfg.h"

namespace {

using namespace acq_e2e;

// Configuration of the test driver with the given number of tags and pass period, as the string
// that AcqFolder::Build takes.
std::string TestBlob(int tags, int period_ms) {
  testdrv::Switches sw;
  sw.tagCount = tags;
  sw.periodMs = period_ms;
  const auto b = testdrv::MakeBlob(sw);
  return std::string(b.begin(), b.end());
}

// One folder goes through its states in order: no settings, settings without a project name, then
// a complete project that is running and stopped. Each step builds on what the previous one left
// in the folder.
TEST(QelacqProgram, StartRules) {
  std::string out;
  // Wrong usage ends with 2, while a folder that can't be used ends with 1 below.
  EXPECT_EQ(RunProgram(QELACQ_PATH, &out), 2);
  EXPECT_NE(out.find("--headless"), std::string::npos);
  AcqFolder folder;
  // A "system" directory alone doesn't make a qelacq folder; the message must be the same as for a
  // folder that was never set up.
  ASSERT_EQ(mkdir((folder.Dir() + "system").c_str(), 0755), 0);
  EXPECT_EQ(RunProgram(std::string(QELACQ_PATH) + " --headless --folder " + Q(folder.Dir()), &out), 1);
  EXPECT_EQ(out, "qelacq: no qelacq folder: " + folder.Dir() + " (qelacq-cfg --folder DIR init NAME makes one)\n");
  // Settings without a project name: the settings' own message, on one line.
  folder.WriteFile("system/qelacq.ini", "[local]\nautorun = yes\n");
  EXPECT_EQ(RunProgram(std::string(QELACQ_PATH) + " --headless --folder " + Q(folder.Dir()), &out), 1);
  // rfind with position 0 matches only at the very start, so this checks the beginning of the
  // output and leaves the rest open.
  EXPECT_EQ(out.rfind("qelacq: 没配置工程名! 请检查<system\\qelacq.ini>文件!", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

  folder.Build("testdrv.so", TestBlob(4, 100));
  Child first;
  ASSERT_TRUE(folder.StartAcq(&first));
  // Only when the device has started is it certain that the first process holds the folder; an
  // earlier second start could win the race.
  ASSERT_TRUE(folder.WaitForLog("Start device <DEV> success!", 10000)) << folder.Errors();
  EXPECT_EQ(RunProgram(std::string(QELACQ_PATH) + " --headless --folder " + Q(folder.Dir()), &out), 1) << out;
  EXPECT_EQ(folder.Cfg("add-device OTHER testdrv.so", &out), 1) << out;  // the folder is locked
  EXPECT_NE(out.find("qelacq-cfg: qelacq or qelacq-cfg runs in "), std::string::npos) << out;
  EXPECT_EQ(first.Stop(), 0);
  EXPECT_NE(folder.Errors().find("qelacq成功退出!"), std::string::npos);
  // The same tool that was refused above works again, so the lock ended with the process, and the
  // project still has its device with 4 tags.
  EXPECT_EQ(folder.Cfg("list", &out), 0) << out;
  EXPECT_NE(out.find("DEV\tkey=1\tdriver=testdrv.so\ttags=4"), std::string::npos) << out;
}

TEST(QelacqProgram, UnreadableProjectRunsEmptyAndSurvives) {
  AcqFolder folder;
  folder.Build("testdrv.so", TestBlob(4, 100));
  const std::string garbage = "\x22\x38\x55\x2A\x01\x00\x00\x00\x00\xFF\xFF\xFF\x7F truncated";
  folder.WriteFile("project/demo.dap", garbage);
  Child acq;
  ASSERT_TRUE(folder.StartAcq(&acq));
  ASSERT_TRUE(folder.WaitForLog("以空工程运行", 10000)) << folder.Errors();
  EXPECT_EQ(acq.Stop(), 0);
  // Neither running on the empty project nor the exit may write over the file that couldn't be
  // read.
  EXPECT_EQ(ReadText(folder.Dir() + "project/demo.dap"), garbage);
  EXPECT_EQ(folder.Errors().find("Start device"), std::string::npos);
}

// A folder built with qelacq-cfg on the test driver: every tag arrives in
// the server with the value of the driver's last pass.
TEST(QelacqProgram, TestDriverValuesReachTheServer) {
  Server server;
  ASSERT_TRUE(server.Start());
  QX_HANDLE h = server.Session();
  AcqFolder folder;
  folder.Build("testdrv.so", TestBlob(300, 200));
  folder.Connect(server.Daemon().Port());
  std::string out;
  ASSERT_EQ(folder.Cfg("export-qel4tag DEV " + Q(folder.Dir() + "q.csv"), &out), 0) << out;
  // The tags are made before qelacq starts, so the server knows all 300 names when the first
  // values come.
  ASSERT_EQ(MakeTagsFromQelTagFile(h, folder.Dir() + "q.csv"), 300);
  Child acq;
  ASSERT_TRUE(folder.StartAcq(&acq));
  ASSERT_TRUE(folder.WaitForLog("connected to 127.0.0.1:", 10000)) << folder.Errors();
  // 2 s hold about ten passes of 200 ms; the check for at least 5 below leaves room for a slow
  // start.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Stopped before reading, so no new pass can change some tags while the others are being read.
  ASSERT_EQ(acq.Stop(), 0) << folder.Errors();
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("DEV.tdv" + std::to_string(i));
  auto got = ReadCurrent(h, names);
  ASSERT_EQ(got.size(), 300u);
  // The first tag serves as reference: the driver gives all tags of a pass the same value and
  // time, so a tag that differs has missed the last pass.
  const CBaseVal last = got["DEV.tdv0"];
  EXPECT_GE(last.value.i32, 5);
  for (const auto& [name, v] : got) {
    EXPECT_EQ(v.value.i32, last.value.i32) << name;
    EXPECT_EQ(v.time, last.time) << name;
  }
}

#ifdef QEL_HAVE_MOCKDEV
// ---- the simulation driver -------------------------------------------------

// The generator's value at time t.
double Generate(const MockTag& t, QelTime time) {
  // Times count tenths of a second: 0 for the first 5 minutes of each 10, then 1 for the other 5.
  if (t.type == VT_DIGITAL) return time % 6000 >= 3000 ? 1 : 0;
  const bool is_float = t.type == VT_FLOAT32 || t.type == VT_FLOAT64;
  const double base = is_float ? std::stod(t.base) : std::stoi(t.base);
  // g is the share of base to add. Mode 0 is a ramp that climbs to amplitude percent over 6000
  // tenths and drops back to 0; any other mode is a sine with a period of 3000 tenths.
  const double g = t.mode == 0 ? t.amplitude / 100.0 * static_cast<double>(time % 6000) / 6000.0
                               : std::sin(6.2831852 * static_cast<double>(time % 3000) / 3000.0) * t.amplitude / 100.0;
  if (is_float) return base + g * base;
  // For integers the added part is cut, not rounded. Base 100, amplitude 20, mode 0 at 3100
  // tenths: g is about 0.1033, the part 10.33 becomes 10, and the value is 110.
  return base + std::trunc(g * base);
}

// Brings every numeric type to double for one common comparison. An unknown type gives NAN, which
// EXPECT_NEAR never accepts, so it fails instead of passing unnoticed.
double ValueOf(const CBaseVal& v) {
  switch (v.type) {
    case 1: case 2: return v.value.i32;
    case 3: return v.value.f32;
    case 4: return static_cast<double>(v.value.i64);
    case 5: return v.value.f64;
    default: return NAN;
  }
}

void ExpectGenerated(const std::string& what, double expect, const CBaseVal& v) {
  // Floats get a small relative tolerance, about 0.02 at 200; integers may be off by one, because
  // a tiny difference in the floating-point result can move the cut to the next whole number.
  const double tolerance = v.type == VT_FLOAT32 || v.type == VT_FLOAT64 ? 1e-4 * (1 + std::fabs(expect)) : 1.0;
  EXPECT_NEAR(ValueOf(v), expect, tolerance) << what << " at " << v.time;
}

TEST(QelacqProgram, MockdevValuesFlowIntoTheServer) {
  std::vector<MockTag> tags = {{"demok101", VT_DIGITAL, 0, "1", 50},   {"demoi32v", VT_INT32, 0, "100", 20},
                               {"demof32v", VT_FLOAT32, 1, "200", 50}, {"demoi64v", VT_INT64, 0, "1000", 20},
                               {"demof64v", VT_FLOAT64, 1, "2000", 50}};
  for (int i = 0; i < 2500; ++i) {
    char name[16];
    snprintf(name, sizeof(name), "tag%04d", i);
    tags.push_back({name, VT_INT32, 0, std::to_string(1000 + i), 20});
  }
  // Keyed by the name in the database, to find the generator settings for a value read from the
  // server.
  std::map<std::string, MockTag> by_db;
  for (const MockTag& t : tags) by_db["DEV." + t.name] = t;

  Server server;
  ASSERT_TRUE(server.Start());
  QX_HANDLE h = server.Session();
  AcqFolder folder;
  folder.Build("mockdev.so", MockBlob(tags));
  folder.Connect(server.Daemon().Port());
  // Three calculated tags on top of the generated ones: f2 and fsum name their source tags in the
  // formula, while fcx uses CX, which the checks below expect to be the value of its source
  // column, demoi32v.
  folder.WriteFile("f.csv",
                   "dactags,,,,,,\nh\n"
                   "f2,DEV.f2,,,int32,demoi32v,no,,TV(demoi32v)*2\n"
                   "fsum,DEV.fsum,,,int64,demoi32v,no,,TV(demoi32v)+TV(demoi64v)\n"
                   "fcx,DEV.fcx,,,int32,demoi32v,no,,CX*10\n");
  std::string out;
  ASSERT_EQ(folder.Cfg("import-tags DEV " + Q(folder.Dir() + "f.csv") + " 256", &out), 0) << out;
  ASSERT_EQ(folder.Cfg("export-qel4tag DEV " + Q(folder.Dir() + "q.csv"), &out), 0) << out;
  // 5 named tags, 2500 numbered ones and the 3 calculated ones.
  ASSERT_EQ(MakeTagsFromQelTagFile(h, folder.Dir() + "q.csv"), 2508);

  Child acq;
  ASSERT_TRUE(folder.StartAcq(&acq));
  std::this_thread::sleep_for(std::chrono::seconds(8));
  ASSERT_EQ(acq.Stop(), 0) << folder.Errors();

  std::vector<std::string> names;
  for (const auto& [name, t] : by_db) names.push_back(name);
  names.push_back("DEV.f2");
  names.push_back("DEV.fsum");
  names.push_back("DEV.fcx");
  auto got = ReadCurrent(h, names);
  ASSERT_EQ(got.size(), names.size());
  // qelacq has stopped, so this time is final and all generated tags are held against it.
  const QelTime last = got["DEV.demoi32v"].time;
  for (const auto& [name, t] : by_db) {
    const CBaseVal& v = got[name];
    EXPECT_EQ(v.time, last) << name;  // every tag of the last pass
    ExpectGenerated(name, Generate(t, v.time), v);
  }
  const MockTag& i32 = by_db["DEV.demoi32v"];
  const MockTag& i64 = by_db["DEV.demoi64v"];
  // f2 and fcx are computed for their own time, fsum for the last pass, since it joins two tags
  // that must come from the same pass.
  ExpectGenerated("f2", 2 * Generate(i32, got["DEV.f2"].time), got["DEV.f2"]);
  ExpectGenerated("fcx", 10 * Generate(i32, got["DEV.fcx"].time), got["DEV.fcx"]);
  ExpectGenerated("fsum", Generate(i32, last) + Generate(i64, last), got["DEV.fsum"]);

  // Every stored sample equals the generator at its own time.
  for (const char* name : {"DEV.demoi32v", "DEV.demof32v", "DEV.demof64v", "DEV.tag0000", "DEV.tag2499", "DEV.f2",
                           "DEV.fcx"}) {
    // The window runs from 60 s before the last pass to 1 s after it, well around the 8 s run.
    std::vector<CBaseVal> samples(1000);
    int count = 0, done = 0;
    ASSERT_EQ(Api().QX_ReadHis(h, name, last - 600, last + 10, 0, 0, samples.data(), 1000, &count, &done), RC_OK)
        << name;
    // Without this an empty history would pass, as the loop below would check nothing.
    EXPECT_GT(count, 0) << name;
    for (int i = 0; i < count; ++i) {
      double expect = 0;
      // The calculated tags are handled first because by_db doesn't contain them; looking them up
      // there would insert an empty entry.
      if (std::string(name) == "DEV.f2") expect = 2 * Generate(i32, samples[i].time);
      else if (std::string(name) == "DEV.fcx") expect = 10 * Generate(i32, samples[i].time);
      else expect = Generate(by_db[name], samples[i].time);
      ExpectGenerated(name, expect, samples[i]);
    }
  }
}
#endif

}  // namespace
