// modbus.so through dlopen, bound by name as a host binds it: its identity,
// the blob round trip, tag definitions, error texts, control checks and the
// log lines of a port that does not open.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/modbus/mod_csv.h"
#include "drivers/modbus/tests/golden_blob.h"
#include "drivers/modbus/tests/modbus_test_util.h"
#include "common/gbk.h"

namespace modbus::test {
namespace {

// The driver's texts are GBK while this source is UTF-8, so expected texts are converted before
// they are compared.
std::string G(const char* utf8) { return plat::Utf8ToGbk(utf8); }

// Pins the binary layout that a host reads: name at 0, description at 32, version at 160,
// interface version at 176 and zeros from 180 to the end at 256.
TEST(ModbusSo, DrvInfoBytes) {
  // Filled with 0xEE so that a byte the driver leaves unwritten differs from the expected zeros.
  std::vector<uint8_t> info(sizeof(DrvInfo), 0xEE);
  ASSERT_EQ(DriverLib::Get().GetDrvInfo(reinterpret_cast<DrvInfo*>(info.data())), 0);
  std::vector<uint8_t> name(32, 0);
  // Copies the 17 characters without a terminator; the zero-filled vector supplies it and the
  // padding up to 32.
  std::memcpy(name.data(), "Modbus for qelacq", 17);
  EXPECT_EQ(std::vector<uint8_t>(info.begin(), info.begin() + 32), name);
  EXPECT_NE(info[32], 0);     // a description
  EXPECT_EQ(info[159], 0);    // NUL-terminated within its field
  std::vector<uint8_t> version(16, 0);
  std::memcpy(version.data(), "4.0.0.0", 7);
  EXPECT_EQ(std::vector<uint8_t>(info.begin() + 160, info.begin() + 176), version);
  EXPECT_EQ(std::vector<uint8_t>(info.begin() + 176, info.begin() + 180), (std::vector<uint8_t>{0x00, 0x04, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(info.begin() + 180, info.end()), std::vector<uint8_t>(76, 0));
}

TEST(ModbusSo, TwoDeviceBlobComesBackIdentical) {
  auto& d = DriverLib::Get();
  DrvHandle* h = d.Create(7, 0, 0, kTwoDeviceBlob.data(), static_cast<int>(kTwoDeviceBlob.size()), nullptr,
                          nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->user1, 7);
  int size = 0;
  ASSERT_EQ(d.GetConfigSize(h, &size), 0);
  ASSERT_EQ(size, static_cast<int>(kTwoDeviceBlob.size()));
  std::vector<uint8_t> out(static_cast<size_t>(size));
  int len = -1;
  // With a buffer one byte short the call still returns 0, and only the length of 0 tells that no
  // data was delivered.
  ASSERT_EQ(d.GetConfigData(h, out.data(), size - 1, &len), 0);
  EXPECT_EQ(len, 0);
  ASSERT_EQ(d.GetConfigData(h, out.data(), size, &len), 0);
  EXPECT_EQ(len, size);
  EXPECT_EQ(out, kTwoDeviceBlob);
  d.Destroy(h);

  // No blob: the default configuration, whose blob is read back the same.
  h = d.Create(1, 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(d.GetConfigSize(h, &size), 0);
  out.resize(static_cast<size_t>(size));
  d.GetConfigData(h, out.data(), size, &len);
  EXPECT_EQ(out, Blob(CModBusCfg{}));
  d.Destroy(h);
}

// Status points come first, one per device, then the points device by device. With two devices,
// indices 0 and 1 are status points and A's first point is index 2.
TEST(ModbusSo, TagDefinitionsNumberStatusPointsFirst) {
  CModBusCfg c;
  CModDec a, b;
  a.name = "A";
  a.address = 1;
  // Seventy characters make the joined names overflow: with ".dac_device_status" the name has 88
  // and is cut to 79, while with ".s" it has 72 and stays whole.
  b.name = std::string(70, 'B');
  b.address = 2;
  auto item = [](const char* n, int fn, int type, const std::string& desc, const std::string& unit) {
    CModItem p;
    p.name = n;
    p.function = static_cast<uint8_t>(fn);
    p.type = static_cast<uint8_t>(type);
    p.description = desc;
    p.unit = unit;
    return p;
  };
  // The function decides more than the type does: the function 5 point is a WORD yet reported as
  // digital, and functions 5, 6 and 16 give access 2 where 1 and 3 give 0.
  a.points = {item("f", 3, kTypeFloat, "d", "u"), item("c", 5, kTypeWord, "", ""), item("w", 16, kTypeLong, "", "")};
  b.points = {item("long_point_name_that_runs_past_the_field", 1, kTypeWord, std::string(100, 'x'), "unit-too-long"),
              item("s", 6, kTypeShort, "", "")};
  c.devices = {a, b};
  Driver drv(c);
  struct Row {
    std::string name;
    int type, access;
  } rows[] = {
      {"A.dac_device_status", VT_DIGITAL, 0},
      {(std::string(70, 'B') + ".dac_device_status").substr(0, 79), VT_DIGITAL, 0},
      {"A.f", VT_FLOAT32, 0},
      {"A.c", VT_DIGITAL, 2},
      {"A.w", VT_INT32, 2},
      {(std::string(70, 'B') + ".long_point_name_that_runs_past_the_field").substr(0, 79), VT_DIGITAL, 0},
      {std::string(70, 'B') + ".s", VT_INT32, 2},
  };
  for (int i = 0; i < 7; ++i) {
    DrvTagDef def;
    ASSERT_EQ(DriverLib::Get().GetTagDef(drv.h(), i, &def), 0) << i;
    EXPECT_EQ(std::string(def.name), rows[i].name) << i;
    EXPECT_EQ(def.type, rows[i].type) << i;
    EXPECT_EQ(def.access, rows[i].access) << i;
  }
  DrvTagDef def;
  // Index 7 is the first one past the seven tags. Its result 5 is the code that ErrorTexts expects
  // a "no more tags" text for.
  EXPECT_EQ(DriverLib::Get().GetTagDef(drv.h(), 7, &def), 5);
  // A negative index is answered with a status point's description, not with an error.
  ASSERT_EQ(DriverLib::Get().GetTagDef(drv.h(), -3, &def), 0);
  EXPECT_EQ(std::string(def.description), G("设备工作状态"));
  ASSERT_EQ(DriverLib::Get().GetTagDef(drv.h(), 2, &def), 0);
  EXPECT_EQ(std::string(def.description), "d");
  EXPECT_EQ(std::string(def.unit), "u");
  ASSERT_EQ(DriverLib::Get().GetTagDef(drv.h(), 5, &def), 0);
  EXPECT_EQ(std::string(def.description), std::string(79, 'x'));
  EXPECT_EQ(std::string(def.unit), "unit-too-long");
}

// Known codes, 0 included, return 0 with their text in GBK; unknown ones return 6, and the buffer
// is then not looked at.
TEST(ModbusSo, ErrorTexts) {
  Driver drv(CModBusCfg{});
  struct Case {
    int code, result;
    std::string text;
  } cases[] = {
      {1005, 0, G("打开COM通信口错!")}, {1006, 0, G("不支持的通信方式!")}, {1007, 0, G("连接TCP服务器错误!")},
      {0, 0, ""}, {5, 0, G("无更多标签")}, {7, 6, ""}, {1008, 6, ""}, {-1, 6, ""},
  };
  for (const Case& c : cases) {
    char buf[128] = "unset";
    int len = -1;
    EXPECT_EQ(DriverLib::Get().GetErrMsg(drv.h(), c.code, buf, sizeof buf, &len), c.result) << c.code;
    if (c.result == 0) {
      EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), c.text) << c.code;
    }
  }
}

// Builds a TCP configuration around the example device ZBL, whose point names the control cases
// use.
CModBusCfg ControlCfg() {
  CModBusCfg c;
  c.mode = 1;
  c.serverPort = 1;  // nothing listens: the driver is never started here
  CModDec d;
  ReadDeviceCsv(ModbusExampleCsv(), &d);
  c.devices = {d};
  return c;
}

// Each case fails at one check: 112 for a type, length or value that does not fit, 99 for an
// unknown tag, 100 for a point with a read function. The last two pass them all and end in 103,
// because the driver was never started and has no port.
TEST(ModbusSo, ControlChecks) {
  Driver drv(ControlCfg());
  const int32_t i32 = 1;
  const float f32 = 1.5f;
  const int64_t i64 = 1;
  const double f64 = 1.0;
  struct Case {
    const char* what;
    const char* tag;
    int type;
    const void* value;
    int len;
    int result;
  } cases[] = {
      {"type 0", "ZBL.DO1", 0, &i32, 4, 112},
      {"type 6", "ZBL.DO1", 6, &i32, 4, 112},
      {"INT64 in 4 bytes", "ZBL.DO1", VT_INT64, &i64, 4, 112},
      {"FLOAT32 in 8 bytes", "ZBL.DO1", VT_FLOAT32, &f64, 8, 112},
      {"no value", "ZBL.DO1", VT_INT32, nullptr, 4, 112},
      {"unknown tag", "ZBL.NOPE", VT_INT32, &i32, 4, 99},
      {"other letter case", "zbl.DO1", VT_INT32, &i32, 4, 99},
      {"status point", "ZBL.dac_device_status", VT_INT32, &i32, 4, 99},
      {"holding register", "ZBL.HD_FLOAT1", VT_FLOAT32, &f32, 4, 100},
      {"input bit", "ZBL.DI1", VT_INT32, &i32, 4, 100},
      {"FC6 on a LONG", "ZBL.AOLONG", VT_INT32, &i32, 4, 112},
      {"not started", "ZBL.AOFLOAT1", VT_FLOAT32, &f32, 4, 103},
      {"not started, coil", "ZBL.DO1", VT_FLOAT64, &f64, 8, 103},
  };
  for (const Case& c : cases) {
    std::string text;
    EXPECT_EQ(drv.Control(c.tag, c.type, c.value, c.len, &text), c.result) << c.what;
    // outText stays empty for these results; the header reserves it for the cause of a write that
    // the device did not confirm.
    EXPECT_EQ(text, "") << c.what;
  }
  // An FC16 point of type WORD.
  CModBusCfg c = ControlCfg();
  // The index depends on the order of points in the example CSV, so inserting a point before
  // AODWORD there means changing it here.
  c.devices[0].points[43].type = kTypeWord;  // AODWORD
  Driver drv2(c);
  EXPECT_EQ(drv2.Control("ZBL.AODWORD", VT_INT32, &i32, 4), 112);
}

// Start returns 0 even though the port cannot be opened; the failure shows only in the log and in
// status values of 0.
TEST(ModbusSo, PortThatDoesNotOpenIsLoggedAndRetried) {
  Collector::Get().Clear();
  CModBusCfg c = ControlCfg();
  c.serverPort = 1;
  {
    Driver drv(c, 11);
    EXPECT_EQ(drv.Start(), 0);
    // Waits for three status values instead of one, since the first alone would not show that the
    // driver keeps trying.
    EXPECT_TRUE(Collector::Get().WaitFor(
        [](auto& v) { return v.count("ZBL.dac_device_status") && v.at("ZBL.dac_device_status").size() >= 3; }, 5000));
    // Stopping must not wait long on a port that does not open, hence the limit of two seconds.
    EXPECT_LT(drv.StopMs(), 2000);
  }
  std::vector<std::string> logs = Collector::Get().Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0], G("Modbus TCP不能连接到服务器<127.0.0.1;1>!"));
  auto values = Collector::Get().Values();
  for (auto& v : values.at("ZBL.dac_device_status")) EXPECT_EQ(v.i32, 0);

  // Drops the logs of the TCP part, so the serial message found below comes from the second
  // driver.
  Collector::Get().Clear();
  c.mode = 0;
  c.comPort = "/nonexistent/tty";
  {
    Driver drv(c, 12);
    EXPECT_EQ(drv.Start(), 0);
    EXPECT_LT(drv.StopMs(), 2000);
  }
  logs = Collector::Get().Logs();
  ASSERT_FALSE(logs.empty());
  // Searches all lines, so the message need not be the first one logged.
  EXPECT_NE(std::find(logs.begin(), logs.end(), G("Modbus 485不能打开</nonexistent/tty>!")), logs.end());
}

}  // namespace
}  // namespace modbus::test
