// End to end: a pymodbus slave on loopback, the modbus driver run by qelacq
// --headless, the values in the real daemon.
#include <gtest/gtest.h>

#include "apps/qelacq/tests/acq_e2e.h"
#include "drivers/modbus/mod_csv.h"
#include "drivers/modbus/tests/libmodbus_client.h"
#include "drivers/modbus/tests/modbus_test_util.h"

namespace {

using namespace acq_e2e;
using modbus::test::Peer;

// The driver configuration comes from the driver's own example CSV, goes through qelacq-cfg as a
// blob, and the tags made from it must exist in the daemon before qelacq starts to write.
TEST(ModbusAcq, ExampleDeviceValuesReachTheServer) {
  Peer slave;
  // The example device: holding 0 SHORT 0xFFFF, 4..5 DWORD 0x80000001 and
  // 6..7 FLOAT 1.5 (both high word first), coils 0..7.
  ASSERT_TRUE(slave.Start({"/usr/bin/python3", std::string(MODBUS_PEER_DIR) + "/pymodbus_peer.py", "--tcp", "0",
                           "--map",
                           "{\"1\": {\"co\": [[0, 1], [2, 1]], \"hr\": [[0, 65535], [4, 32768], [5, 1], [6, 16320], "
                           "[7, 0]]}}"}));
  modbus::CModBusCfg cfg;
  cfg.mode = 1;
  // The slave is started with port 0 and its real port is known only once it runs, so the
  // configuration is built after Start.
  cfg.serverPort = static_cast<uint16_t>(slave.Port());
  modbus::CModDec dev;
  ASSERT_EQ(modbus::ReadDeviceCsv(modbus::ModbusExampleCsv(), &dev), modbus::CsvResult::kOk);
  // 4321 fits the high word first order of the map: registers 6 and 7 hold 16320 (0x3FC0) and 0,
  // together 0x3FC00000, which is 1.5f.
  dev.seqF = 4321;
  cfg.devices = {dev};
  const std::vector<uint8_t> blob = modbus::test::Blob(cfg);

  Server server;
  ASSERT_TRUE(server.Start());
  QX_HANDLE h = server.Session();
  qel_test::TempDir tmp("modbus_acq_e2e");
  ASSERT_TRUE(tmp.Ok());
  const std::string dir = tmp.Path();
  // Runs one qelacq-cfg command, with input as its standard input. A failed step is reported with
  // its output but doesn't end the test: a fatal gtest assertion can't be used in a function that
  // returns a value.
  auto cfgTool = [&](const std::string& args, const std::string& input = "") {
    std::string out;
    int rc = RunProgram(std::string(QELACQ_CFG_PATH) + " --folder " + Q(dir) + " " + args, &out, input);
    EXPECT_EQ(rc, 0) << args << ": " << out;
    return rc;
  };
  // The order matters: the device needs the project, pull-tags needs the device's configuration to
  // find its points, and the export needs the pulled tags.
  cfgTool("init demo");
  cfgTool("add-device DEV modbus.so");
  {
    // Closed before set-config runs, so the other program finds the whole blob and not a part
    // still in the stdio buffer.
    FILE* f = fopen((dir + "blob.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(blob.data(), 1, blob.size(), f);
    fclose(f);
  }
  cfgTool("set-config DEV " + Q(dir + "blob.bin"));
  cfgTool("pull-tags DEV");
  // The password goes in through standard input and not as an argument.
  cfgTool("set-connection 127.0.0.1 " + std::to_string(server.Daemon().Port()) + " admin",
          std::string(e2e::kAdminPassword) + "\n");
  cfgTool("export-qel4tag DEV " + Q(dir + "q.csv"));
  ASSERT_EQ(MakeTagsFromQelTagFile(h, dir + "q.csv"), 49);  // 48 points and the status point

  Child acq;
  ASSERT_TRUE(acq.Start({QELACQ_PATH, "--headless", "--folder", dir}, dir + "qelacq.err"));
  const std::vector<std::string> names = {"DEV.ZBL.dac_device_status", "DEV.ZBL.HD_SNVAL", "DEV.ZBL.HD_DWORD",
                                          "DEV.ZBL.HD_FLOAT1", "DEV.ZBL.DOST1", "DEV.ZBL.DOST2", "DEV.ZBL.DOST3"};
  std::map<std::string, CBaseVal> got;
  // Up to 80 reads, 250 ms apart. Running out of time is no failure here; the checks below then
  // name the value that is wrong or absent.
  for (int waited = 0; waited < 20000; waited += 250) {
    got = ReadCurrent(h, names);
    // The size is compared first on purpose: operator[] inserts absent names, so looking up values
    // earlier would make an incomplete map look complete.
    if (got.size() == names.size() && got["DEV.ZBL.dac_device_status"].value.i32 == 1 &&
        got["DEV.ZBL.HD_FLOAT1"].value.f32 == 1.5f && got["DEV.ZBL.DOST3"].value.i32 == 1)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // got already holds its own values, so stopping qelacq first doesn't disturb the checks and lets
  // its error file be complete for their messages.
  EXPECT_EQ(acq.Stop(), 0) << ReadText(dir + "qelacq.err");
  ASSERT_EQ(got.size(), names.size()) << ReadText(dir + "qelacq.err");
  EXPECT_EQ(got["DEV.ZBL.dac_device_status"].value.i32, 1);
  // Register 0 holds 0xFFFF and must arrive as 65535, not as -1.
  EXPECT_EQ(got["DEV.ZBL.HD_SNVAL"].value.i32, 65535);
  // Registers 4 and 5 hold 32768 (0x8000) and 1, together 0x80000001; the tag is a signed 32-bit
  // value, so this is -2147483647.
  EXPECT_EQ(got["DEV.ZBL.HD_DWORD"].value.i32, static_cast<int32_t>(0x80000001u));
  EXPECT_EQ(got["DEV.ZBL.HD_FLOAT1"].value.f32, 1.5f);
  EXPECT_EQ(got["DEV.ZBL.DOST1"].value.i32, 1);
  // The map sets coils 0 and 2 only, so the point between the two must read 0.
  EXPECT_EQ(got["DEV.ZBL.DOST2"].value.i32, 0);
  EXPECT_EQ(got["DEV.ZBL.DOST3"].value.i32, 1);
}

// Narrows its arguments to the field widths: fn and type must fit 8 bits, reg 16 bits. Fields not
// set here keep the defaults of CModItem.
modbus::CModItem Point(const char* name, int fn, int reg, int type) {
  modbus::CModItem p;
  p.name = name;
  p.function = static_cast<uint8_t>(fn);
  p.reg = static_cast<uint16_t>(reg);
  p.type = static_cast<uint8_t>(type);
  return p;
}

// A client's control requests through the daemon's relay and qelacq to
// modbus.so land in a pymodbus and a libmodbus slave; refused and
// unanswered writes come back as 102. Behind the libmodbus slave 20 silent
// units keep the driver's loop busy (a pass takes 4 s): a write waits for
// one exchange and is answered within the relay's wait.
TEST(ModbusAcq, ControlWritesThroughTheServerLandInTheSlave) {
  Server server;
  ASSERT_TRUE(server.Start());
  server.Session();
  QX_HANDLE ctl = server.ControlSession();
  struct Kind {
    // libmodbus picks the slave program and also decides whether the silent units are added.
    const char* what;
    bool libmodbus;
  } const kKinds[] = {{"pymodbus", false}, {"libmodbus", true}};
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.what);
    Peer slave;
    if (kind.libmodbus)
      ASSERT_TRUE(slave.Start({MB_SERVER_PATH, "--port", "0", "--units", "1"}));
    else
      ASSERT_TRUE(slave.Start({"/usr/bin/python3", std::string(MODBUS_PEER_DIR) + "/pymodbus_peer.py", "--tcp", "0",
                               "--map", "{\"1\": {\"hr\": [[0, 0]]}}"}));
    modbus::CModBusCfg cfg;
    cfg.mode = 1;
    cfg.serverPort = static_cast<uint16_t>(slave.Port());
    // Each silent unit costs one timeout per pass: 20 units of 200 ms make the 4 s named above.
    cfg.readTimeout = 200;
    modbus::CModDec w;
    w.name = "W";
    w.address = 1;
    w.seq4 = w.seqF = 4321;
    // Functions 5, 6 and 16 write a coil, one register and several registers; 3 reads. L10 and F12
    // take two registers each, 10..11 and 12..13, so they don't overlap. Register 500 of BAD is
    // one the slaves refuse.
    w.points = {Point("DO4", 5, 4, modbus::kTypeWord), Point("R7", 6, 7, modbus::kTypeWord),
                Point("L10", 16, 10, modbus::kTypeLong), Point("F12", 16, 12, modbus::kTypeFloat),
                Point("BAD", 6, 500, modbus::kTypeShort), Point("H", 3, 0, modbus::kTypeShort)};
    cfg.devices = {w};
    if (kind.libmodbus) {
      // The slave is started for unit 1 only, so units 2 to 21 get no answer.
      for (int u = 2; u <= 21; ++u) {
        modbus::CModDec s;
        s.name = "S" + std::to_string(u);
        s.address = static_cast<uint8_t>(u);
        s.points = {Point("H", 3, 0, modbus::kTypeShort)};
        cfg.devices.push_back(s);
      }
    }
    const std::vector<uint8_t> blob = modbus::test::Blob(cfg);
    AcqFolder folder("modbus_ctrl_e2e");
    folder.Build("modbus.so", std::string(blob.begin(), blob.end()));
    folder.Connect(server.Daemon().Port());
    const uint16_t port = e2e::FreeLoopbackPort();
    folder.WriteSettings("ctrlport = " + std::to_string(port));
    Child acq;
    ASSERT_TRUE(folder.StartAcq(&acq));
    // A request sent before the device runs or before the control port is open would fail for that
    // reason alone.
    ASSERT_TRUE(folder.WaitForLog("Start device <DEV> success!", 10000)) << folder.Errors();
    ASSERT_TRUE(folder.WaitForLog("启动控制服务<端口" + std::to_string(port) + ">成功!", 10000)) << folder.Errors();

    char text[96];
    auto control = [&](const char* tag, int type, const void* value, int length) {
      // Clears the text of the previous call, so a failure message never shows an old error.
      text[0] = '\0';
      return Api().QX_ctrl(ctl, "127.0.0.1", port, "DEV", tag, type, length, value, nullptr, text, nullptr, nullptr);
    };
    const int32_t one = 1, reg = 0x1234, minus_two = -2;
    const float f = 1.5f;
    EXPECT_EQ(control("W.DO4", VT_INT32, &one, 4), 0) << text;
    EXPECT_EQ(control("W.R7", VT_INT32, &reg, 4), 0) << text;
    EXPECT_EQ(control("W.L10", VT_INT32, &minus_two, 4), 0) << text;
    EXPECT_EQ(control("W.F12", VT_FLOAT32, &f, 4), 0) << text;
    {
      // Reads the slave directly, past qelacq and the driver, so a write that was merely reported
      // as done would show up here.
      modbus::test::LibmodbusClient reader(slave.Port());
      EXPECT_EQ(reader.Coil(4), 1);
      EXPECT_EQ(reader.Registers(7, 1), (std::vector<uint16_t>{0x1234}));
      // -2 is 0xFFFFFFFE; with the high word first, register 10 gets 0xFFFF and register 11 gets
      // 0xFFFE.
      EXPECT_EQ(reader.Registers(10, 2), (std::vector<uint16_t>{0xFFFF, 0xFFFE}));
      EXPECT_EQ(reader.Registers(12, 2), (std::vector<uint16_t>{0x3FC0, 0x0000}));
    }
    EXPECT_EQ(control("W.BAD", VT_INT32, &one, 4), 102);  // an exception of the slave
    EXPECT_NE(std::string(text).find("exception"), std::string::npos) << text;
    EXPECT_EQ(control("W.R7", VT_INT32, &one, 2), 112);  // a length the type does not have
    EXPECT_EQ(control("W.NONE", VT_INT32, &one, 4), 99);
    // Comes last, since every check above needs a living slave. The write must still end in an
    // answer to the client.
    slave.Kill();
    EXPECT_EQ(control("W.R7", VT_INT32, &one, 4), 102);  // nobody answers
    // qelacq must also exit with 0 while its slave is gone.
    EXPECT_EQ(acq.Stop(), 0) << folder.Errors();
  }
}

}  // namespace
