// End to end: a pymodbus slave on loopback, the modbus driver run by qelacq
// --headless, the values in the real daemon.
#include <gtest/gtest.h>

#include "apps/qelacq/tests/acq_e2e.h"
#include "drivers/modbus/mod_csv.h"
#include "drivers/modbus/tests/modbus_test_util.h"

namespace {

using namespace acq_e2e;
using modbus::test::Peer;

std::string Q(const std::string& s) { return "'" + s + "'"; }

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
  cfg.serverPort = static_cast<uint16_t>(slave.Port());
  modbus::CModDec dev;
  ASSERT_EQ(modbus::ReadDeviceCsv(modbus::ModbusExampleCsv(), &dev), modbus::CsvResult::kOk);
  dev.seqF = 4321;
  cfg.devices = {dev};
  const std::vector<uint8_t> blob = modbus::test::Blob(cfg);

  Server server;
  ASSERT_TRUE(server.Start());
  QX_HANDLE h = server.Session();
  const std::string dir = TempFolder("modbus_acq_e2e");
  auto cfgTool = [&](const std::string& args, const std::string& input = "") {
    std::string out;
    int rc = RunProgram(std::string(QELACQ_CFG_PATH) + " --folder " + Q(dir) + " " + args, &out, input);
    EXPECT_EQ(rc, 0) << args << ": " << out;
    return rc;
  };
  cfgTool("init demo");
  cfgTool("add-device DEV modbus.so");
  {
    FILE* f = fopen((dir + "blob.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(blob.data(), 1, blob.size(), f);
    fclose(f);
  }
  cfgTool("set-config DEV " + Q(dir + "blob.bin"));
  cfgTool("pull-tags DEV");
  cfgTool("set-connection 127.0.0.1 " + std::to_string(server.Daemon().Port()) + " admin",
          std::string(e2e::kAdminPassword) + "\n");
  cfgTool("export-qel4tag DEV " + Q(dir + "q.csv"));
  ASSERT_EQ(MakeTagsFromQelTagFile(h, dir + "q.csv"), 49);  // 48 points and the status point

  Child acq;
  ASSERT_TRUE(acq.Start({QELACQ_PATH, "--headless", "--folder", dir}, dir + "qelacq.err"));
  const std::vector<std::string> names = {"DEV.ZBL.dac_device_status", "DEV.ZBL.HD_SNVAL", "DEV.ZBL.HD_DWORD",
                                          "DEV.ZBL.HD_FLOAT1", "DEV.ZBL.DOST1", "DEV.ZBL.DOST2", "DEV.ZBL.DOST3"};
  std::map<std::string, CBaseVal> got;
  for (int waited = 0; waited < 20000; waited += 250) {
    got = ReadCurrent(h, names);
    if (got.size() == names.size() && got["DEV.ZBL.dac_device_status"].value.i32 == 1 &&
        got["DEV.ZBL.HD_FLOAT1"].value.f32 == 1.5f && got["DEV.ZBL.DOST3"].value.i32 == 1)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(acq.Stop(), 0) << ReadText(dir + "qelacq.err");
  ASSERT_EQ(got.size(), names.size()) << ReadText(dir + "qelacq.err");
  EXPECT_EQ(got["DEV.ZBL.dac_device_status"].value.i32, 1);
  EXPECT_EQ(got["DEV.ZBL.HD_SNVAL"].value.i32, 65535);
  EXPECT_EQ(got["DEV.ZBL.HD_DWORD"].value.i32, static_cast<int32_t>(0x80000001u));
  EXPECT_EQ(got["DEV.ZBL.HD_FLOAT1"].value.f32, 1.5f);
  EXPECT_EQ(got["DEV.ZBL.DOST1"].value.i32, 1);
  EXPECT_EQ(got["DEV.ZBL.DOST2"].value.i32, 0);
  EXPECT_EQ(got["DEV.ZBL.DOST3"].value.i32, 1);
  RemoveFolder(dir);
}

}  // namespace
