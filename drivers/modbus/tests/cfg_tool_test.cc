// modbus-cfg as a user runs it: example, import, settings, export, delete.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "drivers/modbus/mod_cfg.h"
#include "drivers/modbus/mod_csv.h"
#include "drivers/modbus/tests/modbus_test_util.h"
#include "testsupport/temp_dir.h"

namespace modbus::test {
namespace {

// rc is the tool's exit code; out holds standard output and standard error together, because the
// commands end in 2>&1.
struct ToolRun {
  int rc;
  std::string out;
};

// Runs the tool through the shell, which splits args at spaces, so paths passed in must not
// contain any.
ToolRun Tool(const std::string& args) {
  std::string cmd = std::string(MODBUS_CFG_PATH) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  return {WEXITSTATUS(status), out};
}

// The tool run in `dir` (relative names resolve there).
ToolRun ToolIn(const std::string& dir, const std::string& args) {
  // With && the tool does not run when the directory change fails.
  const std::string cmd = "cd '" + dir + "' && " + std::string(MODBUS_CFG_PATH) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  return {WEXITSTATUS(status), out};
}

// Reads in binary so that blobs compare byte for byte. A file that cannot be opened gives an empty
// string.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One blob goes through the whole sequence, so the order matters: each command works on what the
// one before it left in the file.
TEST(ModbusCfgTool, ExampleImportSetExportDelete) {
  qel_test::TempDir tmp("modbus_cfg");
  ASSERT_TRUE(tmp.Ok());
  const std::string dir = tmp.Dir();
  const std::string ex = dir + "/ex.csv", blob = dir + "/line.blob", out = dir + "/out.csv";
  ASSERT_EQ(Tool("example " + ex).rc, 0);
  EXPECT_EQ(ReadAll(ex), std::string(ModbusExampleCsv()));
  ASSERT_EQ(Tool("import " + blob + " " + ex).rc, 0);
  // The first import already stored the device with address 1, so the same file is refused until
  // --replace is given.
  ToolRun again = Tool("import " + blob + " " + ex);
  EXPECT_EQ(again.rc, 1);
  EXPECT_NE(again.out.find("已存在一个设备地址为 1 的设备"), std::string::npos) << again.out;
  EXPECT_EQ(Tool("import " + blob + " " + ex + " --replace").rc, 0);
  ASSERT_EQ(Tool("set " + blob + " mode=tcp ip=127.0.0.1 port=1502 timeout=300 crc=1").rc, 0);
  // These three settings are refused. As the blob is read only afterwards, the checks for timeout
  // 300 and port 1502 below also show that the failed calls changed neither value.
  EXPECT_EQ(Tool("set " + blob + " timeout=50").rc, 1);
  EXPECT_EQ(Tool("set " + blob + " ip=localhost").rc, 1);
  EXPECT_EQ(Tool("set " + blob + " port=70000").rc, 1);

  // The blob is what the driver reads back.
  std::string bytes = ReadAll(blob);
  CModBusCfg cfg;
  {
    plat::ClassTable none;
    plat::Archive ar(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), none);
    cfg.Serialize(ar);
  }
  EXPECT_TRUE(cfg.IsTcp());
  EXPECT_EQ(cfg.serverPort, 1502);
  EXPECT_EQ(cfg.readTimeout, 300);
  EXPECT_EQ(cfg.crcInTcp, 1);
  // Still one device after two successful imports: --replace took the place of the first instead
  // of adding a second.
  ASSERT_EQ(cfg.devices.size(), 1u);
  EXPECT_EQ(cfg.devices[0].points.size(), 48u);

  ASSERT_EQ(Tool("export " + blob + " ZBL " + out).rc, 0);
  CModDec back;
  ASSERT_EQ(ReadDeviceCsv(ReadAll(out), &back), CsvResult::kOk);
  // Compares the exported CSV with the device in the blob, so a setting lost on the way out or
  // back in shows up here.
  EXPECT_TRUE(back.SameConfig(cfg.devices[0]));
  ToolRun show = Tool("show " + blob);
  EXPECT_NE(show.out.find("device ZBL address 1"), std::string::npos) << show.out;
  EXPECT_EQ(Tool("delete " + blob + " ZBL").rc, 0);
  // The device is gone after the first delete, so the same command now fails.
  EXPECT_EQ(Tool("delete " + blob + " ZBL").rc, 1);
  EXPECT_EQ(Tool("show " + ex).rc, 1);  // not a blob
}

}  // namespace
// Errors a user meets first: a blob that is not there is named as such, and
// a CSV file that is the blob is refused before either is touched.
TEST(ModbusCfgTool, MissingBlobAndCsvThatIsTheBlob) {
  qel_test::TempDir tmp("modbus_cfg_io");
  ASSERT_TRUE(tmp.Ok());
  const std::string dir = tmp.Dir();
  ASSERT_EQ(Tool("example " + dir + "/ex.csv").rc, 0);
  ASSERT_EQ(Tool("import " + dir + "/line.blob " + dir + "/ex.csv").rc, 0);
  // Snapshot of the blob, compared after each case to show that a refused command leaves it as it
  // was.
  const std::string blob = ReadAll(dir + "/line.blob");
  struct Case {
    std::string args;
    int rc;
    std::string text;  // the whole of standard error's first line
  };
  // A missing blob ends with exit code 1, a CSV file that is the blob with 2. The blob is spelled
  // as a plain name, with ./ and as an absolute path, so comparing the argument strings alone
  // would not pass.
  const Case kCases[] = {
      {"show nosuch.blob", 1, "modbus-cfg: cannot open nosuch.blob: No such file or directory"},
      {"export nosuch.blob ZBL out.csv", 1, "modbus-cfg: cannot open nosuch.blob: No such file or directory"},
      {"delete nosuch.blob ZBL", 1, "modbus-cfg: cannot open nosuch.blob: No such file or directory"},
      {"import line.blob line.blob", 2, "modbus-cfg: the CSV file line.blob is the blob"},
      {"import line.blob ./line.blob --replace", 2, "modbus-cfg: the CSV file ./line.blob is the blob"},
      {"export line.blob ZBL line.blob", 2, "modbus-cfg: the CSV file line.blob is the blob"},
      {"export line.blob ZBL " + dir + "/line.blob", 2, "modbus-cfg: the CSV file " + dir + "/line.blob is the blob"},
  };
  for (const Case& c : kCases) {
    const ToolRun r = ToolIn(dir, c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args << "\n" << r.out;
    // Only the first line is compared; whatever the tool prints after it is free to change.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.text) << c.args;
    EXPECT_EQ(ReadAll(dir + "/line.blob"), blob) << c.args;
    // Opening a missing blob must not create it as a side effect.
    EXPECT_FALSE(std::filesystem::exists(dir + "/nosuch.blob")) << c.args;
  }
}

}  // namespace modbus::test
