// The configuration model: device CSV files, the example file, imports, the
// settings summary and the configuration blob (golden bytes by hand, and
// damaged blobs that must only ever fail cleanly).
#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <vector>

#include "drivers/modbus/mod_cfg.h"
#include "drivers/modbus/mod_csv.h"
#include "drivers/modbus/tests/golden_blob.h"
#include "platform/core/archive.h"
#include "common/gbk.h"
#include "common/mem_file.h"

namespace modbus {
namespace {

// Literals in this source are UTF-8, while the module under test works with GBK text, so any
// expected string holding Chinese goes through here before it is compared byte for byte.
std::string G(const char* utf8) { return plat::Utf8ToGbk(utf8); }

TEST(ModCsv, ExampleFileByteExact) {
  // The file is spelled out again by hand, so a changed byte in the built-in example shows up even
  // if the reader would still accept it. The last four lines stop after the value type, which also
  // covers points without description and unit.
  std::string lines[] = {
      "modbus,,,,,", "设备名,设备地址,SEQCRC,SEQ2,SEQ4,SEQF", "ZBL,1,12,21,4321,2143", "点名,功能码,地址,值类型,描述,单位",
      "DOST1,1,0,BIT,,RDO", "DOST2,1,1,BIT,,", "DOST3,1,2,BIT,,", "DOST4,1,3,BIT,,", "DOST5,1,4,BIT,,",
      "DOST6,1,5,BIT,,", "DOST7,1,6,BIT,,", "DOST8,1,7,BIT,,", "DI1,2,0,BIT,,RDI", "DI2,2,1,BIT,,", "DI3,2,2,BIT,,",
      "DI4,2,3,BIT,,", "DI5,2,4,BIT,,", "DI6,2,5,BIT,,", "DI7,2,6,BIT,,", "DI8,2,7,BIT,,", "HD_SNVAL,3,0,SHORT,,RHD",
      "HD_WVAL,3,1,WORD,,", "HD_LONG,3,2,LONG,,", "HD_DWORD,3,4,DWORD,,", "HD_FLOAT1,3,6,FLOAT,,",
      "HD_FLOAT2,3,8,FLOAT,,", "HD_FLOAT3,3,10,FLOAT,,", "HD_FLOAT4,3,12,FLOAT,,", "AI_SNVAL,4,0,SHORT,,RI",
      "AI_WORD,4,1,WORD,,", "AI_LONG,4,2,LONG,,", "AI_DOWRD,4,4,DWORD,,", "AI_FLOAT1,4,6,FLOAT,,",
      "AI_FLOAT2,4,8,FLOAT,,", "AI_FLOAT3,4,10,FLOAT,,", "AI_FLOAT4,4,12,FLOAT,,", "DO1,5,0,BIT,,FSD", "DO2,5,1,BIT,,",
      "DO3,5,2,BIT,,", "DO4,5,3,BIT,,", "DO5,5,4,BIT,,", "DO6,5,5,BIT,,", "DO7,5,6,BIT,,", "DO8,5,7,BIT,,",
      "AOSNVAL,6,0,SHORT,,PSR", "AOWORD,6,1,WORD,,", "AOLONG,6,2,LONG,,", "AODWORD,16,4,DWORD,,PMR",
      "AOFLOAT1,16,6,FLOAT", "AOFLOAT2,16,8,FLOAT", "AOFLOAT3,16,10,FLOAT", "AOFLOAT4,16,12,FLOAT"};
  std::string expect;
  for (const std::string& l : lines) expect += G(l.c_str()) + "\r\n";
  EXPECT_EQ(std::string(ModbusExampleCsv()), expect);

  CModDec d;
  ASSERT_EQ(ReadDeviceCsv(ModbusExampleCsv(), &d), CsvResult::kOk);
  EXPECT_EQ(d.name, "ZBL");
  EXPECT_EQ(d.address, 1);
  EXPECT_EQ(d.seqCrc, 12);
  EXPECT_EQ(d.seq2, 21);
  EXPECT_EQ(d.seq4, 4321);
  EXPECT_EQ(d.seqF, 2143);
  // Six blocks of eight points, so index 27 is the fourth AI entry (24 + 3), 32 is DO1 and 47 is
  // the last line.
  ASSERT_EQ(d.points.size(), 48u);
  EXPECT_EQ(d.points[0].unit, "RDO");
  EXPECT_EQ(d.points[27].name, "AI_DOWRD");
  EXPECT_EQ(d.points[27].type, kTypeDword);
  EXPECT_EQ(d.points[47].name, "AOFLOAT4");
  EXPECT_EQ(d.points[47].function, 16);
  EXPECT_EQ(d.points[47].reg, 12);
  EXPECT_EQ(d.points[47].type, kTypeFloat);
  // BIT is not kept as a type of its own: a BIT point reads as kTypeWord, as the table in
  // ReadingTable shows, and TypeName() gives the word back for a bit function such as 5.
  EXPECT_EQ(d.points[32].TypeName(), "BIT");  // DO1, function 5
}

// Builds a device file around one parameter line. Each "h" takes the place of a caption line,
// whose text the reader does not check. The line end is put before each point, not after it, so
// lastEol = false leaves the final line unterminated.
std::string File(const std::string& deviceLine, const std::vector<std::string>& points, const char* eol = "\r\n",
                 bool lastEol = true) {
  std::string s = "modbus,,,,," + std::string(eol) + "h" + eol + deviceLine;
  s += eol;
  s += "h";
  for (const std::string& p : points) s += eol + p;
  if (lastEol) s += eol;
  return s;
}

TEST(ModCsv, ReadingTable) {
  struct Case {
    const char* what;
    std::string text;
    CsvResult result;
    int address;
    int seqF;
    std::vector<CModItem> points;  // name, function, register, type checked
  };
  // Sets just the four fields that the loop below compares; description and unit of the rows are
  // not checked here.
  auto P = [](const char* name, int fn, int reg, int type) {
    CModItem p;
    p.name = name;
    p.function = static_cast<uint8_t>(fn);
    p.reg = static_cast<uint16_t>(reg);
    p.type = static_cast<uint8_t>(type);
    return p;
  };
  // Addresses are cut to eight bits before the zero check: 257 becomes 1 and is accepted, 256
  // becomes 0 and is refused. In the "points" row a bad line is skipped without failing the file:
  // function 7, registers 70000 and -1, and the empty name. An unknown type such as XYZ falls back
  // to kTypeWord, and a repeated point name ("a") is kept twice.
  Case cases[] = {
      {"address 257 is 1", File("D,257,12,21,4321,3412", {}), CsvResult::kOk, 1, 3412, {}},
      {"address 256", File("D,256", {}), CsvResult::kBadAddress, 0, 0, {}},
      {"address 0", File("D,0", {}), CsvResult::kBadAddress, 0, 0, {}},
      {"empty name", File(",5", {}), CsvResult::kNoName, 0, 0, {}},
      {"other first field", "modbusx,,\r\nh\r\nD,1\r\n", CsvResult::kNotModbus, 0, 0, {}},
      {"first field in capitals", "MODBUS\r\nh\r\nD,3\r\n", CsvResult::kOk, 3, 2134, {}},
      {"ends in line 2", "modbus\r\nh", CsvResult::kNoParameters, 0, 0, {}},
      {"SEQF 2134 leaves the default", File("D,1,12,21,4321,2134", {}), CsvResult::kOk, 1, 2134, {}},
      {"SEQF 9999 leaves the default", File("D,1,12,21,4321,9999", {}), CsvResult::kOk, 1, 2134, {}},
      {"points",
       File("D,1",
            {"a,3,0,short,x,y", "b,3,1,XYZ,,", "c,7,2,SHORT,,", "d,3,70000,SHORT,,", "e,3,-1,SHORT,,", ",3,3,SHORT,,",
             "f,5,9,BIT,,", "g,16,65535,float,,", "a,4,0,LONG,,"}),
       CsvResult::kOk, 1, 2134,
       {P("a", 3, 0, kTypeShort), P("b", 3, 1, kTypeWord), P("f", 5, 9, kTypeWord), P("g", 16, 65535, kTypeFloat),
        P("a", 4, 0, kTypeLong)}},
      {"LF only, last line without LF", File("D,1", {"a,3,0,SHORT", "b,4,1,FLOAT"}, "\n", false), CsvResult::kOk, 1,
       2134, {P("a", 3, 0, kTypeShort), P("b", 4, 1, kTypeFloat)}},
      {"CRLF, last line without CRLF", File("D,1", {"a,3,0,SHORT", "b,4,1,FLOAT"}, "\r\n", false), CsvResult::kOk, 1,
       2134, {P("a", 3, 0, kTypeShort), P("b", 4, 1, kTypeFloat)}},
  };
  for (const Case& c : cases) {
    CModDec d;
    ASSERT_EQ(ReadDeviceCsv(c.text, &d), c.result) << c.what;
    // For a refused file only the result code is specified, so the zeros in those rows are fillers
    // and are not compared.
    if (c.result != CsvResult::kOk) continue;
    EXPECT_EQ(d.address, c.address) << c.what;
    EXPECT_EQ(d.seqF, c.seqF) << c.what;
    // Must be an ASSERT: the loop indexes d.points up to the expected size.
    ASSERT_EQ(d.points.size(), c.points.size()) << c.what;
    for (size_t i = 0; i < c.points.size(); ++i) {
      EXPECT_EQ(d.points[i].name, c.points[i].name) << c.what << " " << i;
      EXPECT_EQ(d.points[i].function, c.points[i].function) << c.what << " " << i;
      EXPECT_EQ(d.points[i].reg, c.points[i].reg) << c.what << " " << i;
      EXPECT_EQ(d.points[i].type, c.points[i].type) << c.what << " " << i;
    }
  }
}

TEST(ModCsv, ExportImportIdentity) {
  CModDec d;
  ASSERT_EQ(ReadDeviceCsv(ModbusExampleCsv(), &d), CsvResult::kOk);
  // Non-ASCII text in both free-text columns, so the round trip also covers two-byte GBK
  // characters.
  d.points[3].description = G("温度");
  d.points[5].unit = G("℃");
  std::string text = WriteDeviceCsv(d);
  CModDec back;
  ASSERT_EQ(ReadDeviceCsv(text, &back), CsvResult::kOk);
  EXPECT_TRUE(back.SameConfig(d));
  // Writing the re-read device must give the same text again, which also catches differences that
  // SameConfig might not look at.
  EXPECT_EQ(WriteDeviceCsv(back), text);
  EXPECT_NE(text.find("\r\nDO1,5,0,BIT,,FSD\r\n"), std::string::npos);

  // A device without points still gets both caption lines, and its untouched byte orders are
  // written as the defaults 12, 21, 4321 and 2134.
  CModDec empty;
  empty.name = "E";
  empty.address = 9;
  EXPECT_EQ(WriteDeviceCsv(empty), "modbus,,,,,\r\n" + G("设备名,设备地址,SEQCRC,SEQ2,SEQ4,SEQF") +
                                        "\r\nE,9,12,21,4321,2134\r\n" + G("点名,功能码,地址,值类型,描述,单位") + "\r\n");
}

TEST(ModImport, ReplaceAndNameConflictChangeNothingWhenRefused) {
  CModBusCfg cfg;
  ASSERT_EQ(ImportDevice(cfg, File("A,1", {"p,3,0,SHORT"}), false), ImportResult::kAdded);
  ASSERT_EQ(ImportDevice(cfg, File("B,2", {"q,3,0,SHORT"}), false), ImportResult::kAdded);
  // A full copy to compare with after each refusal: a refused import must leave no partial change
  // behind.
  const CModBusCfg before = cfg;
  int address = 0;
  // The third argument is the permission to replace. Without it a known address is only reported,
  // and the address comes back through the last argument so that the question to the user can name
  // it.
  EXPECT_EQ(ImportDevice(cfg, File("A,1", {}), false, &address), ImportResult::kAddressExists);
  EXPECT_EQ(address, 1);
  EXPECT_EQ(ImportMessage(ImportResult::kAddressExists, 1), G("已存在一个设备地址为 1 的设备!是否覆盖?"));
  EXPECT_TRUE(cfg.SameConfig(before));
  // New address, a listed name.
  EXPECT_EQ(ImportDevice(cfg, File("B,3", {}), false), ImportResult::kNameConflict);
  EXPECT_EQ(ImportMessage(ImportResult::kNameConflict, 0), G("设备名冲突!"));
  // Replacing address 1 with a device named like address 2's: refused before
  // anything is deleted.
  EXPECT_EQ(ImportDevice(cfg, File("B,1", {}), true), ImportResult::kNameConflict);
  EXPECT_TRUE(cfg.SameConfig(before));
  // Replacing a device by one of its own name is fine.
  EXPECT_EQ(ImportDevice(cfg, File("A,1", {"r,4,5,FLOAT"}), true), ImportResult::kReplaced);
  // Replacing keeps the count at two, and the new device is found at index 0 with its new point.
  ASSERT_EQ(cfg.devices.size(), 2u);
  EXPECT_EQ(cfg.devices[0].points.at(0).name, "r");
  EXPECT_TRUE(cfg.changed);

  EXPECT_EQ(ImportDevice(cfg, "x", false), ImportResult::kNotModbus);
  EXPECT_EQ(ImportMessage(ImportResult::kNotModbus, 0), G("不是modbus格式文件"));
  EXPECT_EQ(ImportMessage(ImportResult::kNoParameters, 0), G("文件无参数！"));
  EXPECT_EQ(ImportMessage(ImportResult::kNoName, 0), G("无设备名！"));
  EXPECT_EQ(ImportMessage(ImportResult::kBadAddress, 0), G("设备地址错误！"));

  // Fills the configuration to its limit with addresses 1 to 128. The next import uses a new name
  // and the unused address 200, so only the limit can refuse it.
  CModBusCfg full;
  for (int i = 1; i <= 128; ++i)
    ASSERT_EQ(ImportDevice(full, File("D" + std::to_string(i) + "," + std::to_string(i), {}), false),
              ImportResult::kAdded);
  EXPECT_EQ(ImportDevice(full, File("X,200", {}), false), ImportResult::kFull);
  EXPECT_EQ(full.devices.size(), 128u);
}

// stopBits and parity are codes, not amounts: stop bits 0, 1, 2 print as 1, 1.5, 2. The unknown
// code 9 drops its field altogether, so "7,mark" follows without an empty place. With mode 1 the
// serial settings are ignored and address and port are shown.
TEST(ModCfg, Summary) {
  CModBusCfg c;
  EXPECT_EQ(c.Summary(), G("\\\\.\\com1,9600,8,1,无校验"));
  c.stopBits = 1;
  c.parity = 1;
  EXPECT_EQ(c.Summary(), "\\\\.\\com1,9600,8,1.5,odd");
  c.stopBits = 2;
  c.parity = 4;
  c.dataBits = 7;
  EXPECT_EQ(c.Summary(), "\\\\.\\com1,9600,7,2,space");
  c.stopBits = 9;
  c.parity = 3;
  EXPECT_EQ(c.Summary(), "\\\\.\\com1,9600,7,mark");
  c.mode = 1;
  EXPECT_EQ(c.Summary(), "127.0.0.1;502");
}

using test::kTwoDeviceBlob;
using test::TwoDeviceCfg;

std::vector<uint8_t> Store(CModBusCfg c) {
  plat::ClassTable none;
  plat::MemFile file;
  {
    // The inner scope ends the archive before the bytes are taken, so it cannot still be holding
    // back output when they are copied.
    plat::Archive ar(file, none);
    c.Serialize(ar);
  }
  auto bytes = file.Bytes();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Loads like the driver does: a damaged blob keeps what was read before.
bool Load(std::span<const uint8_t> blob, CModBusCfg* c) {
  plat::ClassTable none;
  // Only ArchiveError counts as a damaged blob; any other exception escapes and fails the test.
  // Serialize fills *c directly, which is why devices read before the throw are still there.
  try {
    plat::Archive ar(blob, none);
    c->Serialize(ar);
    return true;
  } catch (const plat::ArchiveError&) {
    return false;
  }
}

TEST(ModBlob, GoldenTwoDevices) {
  // Writing and reading are each checked against the fixed bytes, since a plain round trip would
  // miss a mistake made the same way in both.
  EXPECT_EQ(Store(TwoDeviceCfg()), kTwoDeviceBlob);
  CModBusCfg c;
  ASSERT_TRUE(Load(kTwoDeviceBlob, &c));
  EXPECT_TRUE(c.SameConfig(TwoDeviceCfg()));
}

TEST(ModBlob, TruncatedAtEveryOffsetKeepsWholeDevices) {
  // The cut runs over every proper prefix, from empty to one byte short, and each must be reported
  // as damaged.
  for (size_t cut = 0; cut < kTwoDeviceBlob.size(); ++cut) {
    CModBusCfg c;
    EXPECT_FALSE(Load(std::span(kTwoDeviceBlob.data(), cut), &c)) << cut;
    EXPECT_LE(c.devices.size(), 2u);
    // From here on device A is complete and B is not, even when B lacks just its last byte, so
    // exactly one device must remain.
    if (cut >= 80) {
      EXPECT_EQ(c.devices.size(), 1u) << cut;  // device A ends before byte 80
    }
  }
}

TEST(ModBlob, HostileCountsAndMutations) {
  // Device count and point count far beyond the bytes present.
  std::vector<uint8_t> b = kTwoDeviceBlob;
  // Low byte first this makes 0x7FFFFFFF, the largest positive 32-bit count. The load must fail
  // when the data runs out, yet keep the two devices that really are there.
  b[44] = 0xFF;
  b[45] = 0xFF;
  b[46] = 0xFF;
  b[47] = 0x7F;
  CModBusCfg c;
  EXPECT_FALSE(Load(b, &c));
  EXPECT_EQ(c.devices.size(), 2u);
  b = kTwoDeviceBlob;
  // The same count, now inside the first device, for its points.
  b[67] = 0xFF;
  b[68] = 0xFF;
  b[69] = 0xFF;
  b[70] = 0x7F;
  EXPECT_FALSE(Load(b, &c));
  // A text length of 0xFFFF with nothing behind it.
  std::vector<uint8_t> t(kTwoDeviceBlob.begin(), kTwoDeviceBlob.begin() + 10);
  t.insert(t.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_FALSE(Load(t, &c));

  // The fixed seed makes the sequence repeatable, so a failing round can be run again.
  std::mt19937 rng(27);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> m = kTwoDeviceBlob;
    int flips = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < flips; ++i) m[rng() % m.size()] = static_cast<uint8_t>(rng());
    if (rng() % 4 == 0) m.resize(rng() % m.size());
    CModBusCfg r;
    // The result is ignored because a mutation may hit a harmless byte or write the value already
    // there, leaving a blob that loads.
    Load(m, &r);  // either way: no crash, bounded
    EXPECT_LE(r.devices.size(), static_cast<size_t>(kMaxDevices));
  }
}

TEST(ModBlob, AtMost128DevicesAreRead) {
  CModBusCfg c;
  for (int i = 0; i < 130; ++i) {
    CModDec d;
    d.name = "D" + std::to_string(i);
    d.address = static_cast<uint8_t>(i + 1);
    c.devices.push_back(d);
  }
  CModBusCfg back;
  // The two devices past the limit are dropped without an error: the load still succeeds, with 128
  // of the 130.
  EXPECT_TRUE(Load(Store(c), &back));
  EXPECT_EQ(back.devices.size(), 128u);
}

}  // namespace
}  // namespace modbus
