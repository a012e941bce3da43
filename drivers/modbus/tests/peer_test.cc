// The driver against real Modbus slaves on loopback: pymodbus and a libmodbus
// server over TCP, pymodbus's RTU server over a socat pty pair; control
// writes read back through a libmodbus client.
#include <gtest/gtest.h>
#include <modbus.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "drivers/modbus/mod_csv.h"
#include "drivers/modbus/tests/libmodbus_client.h"
#include "drivers/modbus/tests/modbus_test_util.h"
#include "testsupport/temp_dir.h"
#include "common/safe_lock.h"

namespace modbus::test {
namespace {

using Values = std::map<std::string, std::vector<Collector::Value>>;

std::string Python() { return "/usr/bin/python3"; }
std::string PyPeer() { return PeerDir() + "/pymodbus_peer.py"; }

// Byte orders of the four units: SEQ4 and SEQF alike.
constexpr int kOrders[4] = {4321, 1234, 2143, 3412};

// The example map for one unit, its 32-bit values written out by hand in the
// unit's order: DWORD 0x80000001 at 4, FLOAT 1.5 at 6.
std::string UnitMap(int order) {
  const char* dword = "";
  const char* flt = "";
  switch (order) {
    case 4321: dword = "[4, 32768], [5, 1]"; flt = "[6, 16320], [7, 0]"; break;       // 8000 0001 / 3FC0 0000
    case 1234: dword = "[4, 256], [5, 128]"; flt = "[6, 0], [7, 49215]"; break;       // 0100 0080 / 0000 C03F
    case 2143: dword = "[4, 1], [5, 32768]"; flt = "[6, 0], [7, 16320]"; break;       // 0001 8000 / 0000 3FC0
    default: dword = "[4, 128], [5, 256]"; flt = "[6, 49215], [7, 0]"; break;         // 0080 0100 / C03F 0000
  }
  return std::string("{\"co\": [[0, 1], [1, 0], [2, 1], [3, 1], [4, 0], [5, 0], [6, 1], [7, 0], [9, 1]], ") +
         "\"di\": [[0, 0], [1, 1], [2, 1], [3, 0], [4, 1], [5, 0], [6, 0], [7, 1]], " +
         "\"hr\": [[0, 65535], [1, 7], " + dword + ", " + flt + "], \"ir\": [[0, 42]]}";
}

std::string ExampleMap() {
  std::string m = "{";
  for (int u = 1; u <= 4; ++u) m += (u > 1 ? ", " : "") + std::string("\"") + std::to_string(u) + "\": " + UnitMap(kOrders[u - 1]);
  return m + "}";
}

// The example device, plus a coil at 9, under unit u with the unit's orders.
CModDec ExampleDevice(int unit) {
  CModDec d;
  std::string text(ModbusExampleCsv());
  text += "DOST10,1,9,BIT,,\r\n";
  EXPECT_EQ(ReadDeviceCsv(text, &d), CsvResult::kOk);
  d.name = "U" + std::to_string(unit);
  d.address = static_cast<uint8_t>(unit);
  d.seq4 = d.seqF = kOrders[unit - 1];
  return d;
}

const int kCoils[10] = {1, 0, 1, 1, 0, 0, 1, 0, -1, 1};
const int kInputs[8] = {0, 1, 1, 0, 1, 0, 0, 1};

bool Has(const Values& v, const std::string& tag) { return v.count(tag) && !v.at(tag).empty(); }
const Collector::Value& Last(const Values& v, const std::string& tag) { return v.at(tag).back(); }

// Every tag of the example checks holds its expected latest value.
bool ExampleValuesArrived(const Values& v, int units) {
  for (int u = 1; u <= units; ++u) {
    std::string d = "U" + std::to_string(u) + ".";
    for (const char* t : {"HD_SNVAL", "HD_WVAL", "HD_DWORD", "HD_FLOAT1", "DOST1", "DOST10", "DI8", "AI_SNVAL",
                          "dac_device_status"})
      if (!Has(v, d + t)) return false;
    if (Last(v, d + "dac_device_status").i32 != 1) return false;
  }
  return true;
}

void CheckExampleValues(const Values& v, int units) {
  for (int u = 1; u <= units; ++u) {
    std::string d = "U" + std::to_string(u) + ".";
    EXPECT_EQ(Last(v, d + "HD_SNVAL").i32, 65535) << d;
    EXPECT_EQ(Last(v, d + "HD_SNVAL").type, VT_INT32) << d;
    EXPECT_EQ(Last(v, d + "HD_WVAL").i32, 7) << d;
    EXPECT_EQ(Last(v, d + "HD_DWORD").i32, static_cast<int32_t>(0x80000001u)) << d;
    EXPECT_EQ(Last(v, d + "HD_FLOAT1").type, VT_FLOAT32) << d;
    EXPECT_EQ(Last(v, d + "HD_FLOAT1").f32, 1.5f) << d;
    EXPECT_EQ(Last(v, d + "AI_SNVAL").i32, 42) << d;
    for (int c = 0; c < 10; ++c) {
      if (kCoils[c] < 0) continue;
      std::string tag = d + "DOST" + std::to_string(c + 1);
      EXPECT_EQ(Last(v, tag).type, VT_DIGITAL) << tag;
      EXPECT_EQ(Last(v, tag).i32, kCoils[c]) << tag;
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Last(v, d + "DI" + std::to_string(i + 1)).i32, kInputs[i]) << d << i;
  }
}

// Waits for the four example units' values and checks them.
void ExpectExampleValues(int timeoutMs) {
  ASSERT_TRUE(Collector::Get().WaitFor([](const Values& v) { return ExampleValuesArrived(v, 4); }, timeoutMs));
  CheckExampleValues(Collector::Get().Values(), 4);
}

CModBusCfg TcpCfg(int port, int readTimeout = 200) {
  CModBusCfg c;
  c.mode = 1;
  c.serverPort = static_cast<uint16_t>(port);
  c.readTimeout = readTimeout;
  return c;
}

TEST(ModbusPeer, PymodbusTcpExampleMapStopAndRestart) {
  Collector::Get().Clear();
  Peer slave;
  ASSERT_TRUE(slave.Start({Python(), PyPeer(), "--tcp", "0", "--map", ExampleMap()}));
  const int port = slave.Port();
  CModBusCfg c = TcpCfg(port);
  for (int u = 1; u <= 4; ++u) c.devices.push_back(ExampleDevice(u));
  Driver drv(c);
  ASSERT_EQ(drv.Start(), 0);
  ExpectExampleValues(20000);

  // Slave gone: every device goes to status 0.
  slave.Kill();
  auto allOffline = [](const Values& v) {
    for (int u = 1; u <= 4; ++u)
      if (Last(v, "U" + std::to_string(u) + ".dac_device_status").i32 != 0) return false;
    return true;
  };
  ASSERT_TRUE(Collector::Get().WaitFor(allOffline, 10000));

  // Back on the same port: values again.
  Collector::Get().Clear();
  Peer again;
  ASSERT_TRUE(again.Start({Python(), PyPeer(), "--tcp", std::to_string(port), "--map", ExampleMap()}));
  ExpectExampleValues(20000);
  EXPECT_LT(drv.StopMs(), 2000);
}

std::string MbServer() { return MB_SERVER_PATH; }

CModItem Item(const char* name, int fn, int reg, int type) {
  CModItem p;
  p.name = name;
  p.function = static_cast<uint8_t>(fn);
  p.reg = static_cast<uint16_t>(reg);
  p.type = static_cast<uint8_t>(type);
  return p;
}

// The libmodbus server's map: holding i = 1000 + i, input register i =
// 2000 + i, coil i = (i % 3 == 0), holding 60..63 = 1.5f and -2.
CModDec LibmodbusDevice() {
  CModDec d;
  d.name = "L";
  d.address = 1;
  d.seq4 = d.seqF = 4321;
  d.points = {Item("A0", 3, 0, kTypeShort), Item("A1", 3, 1, kTypeWord),                                  // (0, 2)
              Item("B20", 3, 20, kTypeShort), Item("B21", 3, 21, kTypeShort), Item("B22", 3, 22, kTypeShort),  // (20, 3)
              Item("C40", 3, 40, kTypeShort),                                                              // (40, 1)
              Item("F", 3, 60, kTypeFloat), Item("N", 3, 62, kTypeLong),                                   // (60, 4)
              Item("K0", 1, 0, kTypeWord), Item("K1", 1, 1, kTypeWord), Item("K2", 1, 2, kTypeWord),
              Item("K3", 1, 3, kTypeWord), Item("I5", 4, 5, kTypeShort)};
  return d;
}

// Expected value of each point of LibmodbusDevice (floats compared as such).
bool LibmodbusValueRight(const std::string& tag, const Collector::Value& v) {
  static const std::map<std::string, int> ints = {{"L.A0", 1000}, {"L.A1", 1001}, {"L.B20", 1020}, {"L.B21", 1021},
                                                  {"L.B22", 1022}, {"L.C40", 1040}, {"L.N", -2},    {"L.K0", 1},
                                                  {"L.K1", 0},     {"L.K2", 0},     {"L.K3", 1},     {"L.I5", 2005}};
  if (tag == "L.F") return v.type == VT_FLOAT32 && v.f32 == 1.5f;
  if (tag == "L.dac_device_status") return true;
  auto it = ints.find(tag);
  return it != ints.end() && v.i32 == it->second;
}

TEST(ModbusPeer, LibmodbusServerWithALateReply) {
  Collector::Get().Clear();
  Peer slave;
  // The third request (the (20, 3) group) is answered 500 ms late, when the
  // driver has long given up on it and asked for the next groups.
  ASSERT_TRUE(slave.Start({MbServer(), "--port", "0", "--delay-ms", "500", "--delay-nth", "3"}));
  CModBusCfg c = TcpCfg(slave.Port(), 200);
  c.devices = {LibmodbusDevice()};
  Driver drv(c);
  ASSERT_EQ(drv.Start(), 0);
  // Two full rounds of the six groups after the late answer.
  auto enough = [](const Values& v) {
    for (const char* t : {"L.A0", "L.B20", "L.C40", "L.F", "L.K0", "L.I5"})
      if (!v.count(t) || v.at(t).size() < 3) return false;
    return true;
  };
  ASSERT_TRUE(Collector::Get().WaitFor(enough, 15000));
  EXPECT_LT(drv.StopMs(), 2000);
  Values v = Collector::Get().Values();
  for (const auto& [tag, list] : v)
    for (const Collector::Value& x : list) EXPECT_TRUE(LibmodbusValueRight(tag, x)) << tag << " " << x.i32 << " " << x.f32;
  EXPECT_EQ(v.size(), 14u);  // 13 points and the status point
}

TEST(ModbusPeer, ControlWritesReadBackAndUnconfirmedWrites) {
  Collector::Get().Clear();
  Peer slave;
  ASSERT_TRUE(slave.Start({MbServer(), "--port", "0", "--units", "1"}));
  CModBusCfg c = TcpCfg(slave.Port(), 200);
  CModDec w;
  w.name = "W";
  w.address = 1;
  w.seq4 = w.seqF = 4321;
  w.points = {Item("DO4", 5, 4, kTypeWord), Item("R7", 6, 7, kTypeWord), Item("L10", 16, 10, kTypeLong),
              Item("F12", 16, 12, kTypeFloat), Item("BAD", 6, 500, kTypeShort)};
  CModDec s;
  s.name = "S";
  s.address = 9;  // the server stays silent for unit 9
  s.points = {Item("R", 6, 1, kTypeShort)};
  c.devices = {w, s};
  Driver drv(c);
  ASSERT_EQ(drv.Start(), 0);
  LibmodbusClient client(slave.Port());

  const int32_t one = 1, zero = 0, reg = 0x1234, minusTwo = -2;
  const int64_t bit32 = 4294967296LL;
  const float f = 1.5f;
  const double big = 1e300, minusOne = -1.0;
  std::string text;
  ASSERT_EQ(client.Coil(4), 0);
  EXPECT_EQ(drv.Control("W.DO4", VT_INT32, &one, 4, &text), 0) << text;
  EXPECT_EQ(client.Coil(4), 1);
  EXPECT_EQ(drv.Control("W.DO4", VT_INT64, &bit32, 8, &text), 0) << text;  // low 32 bits zero: cleared
  EXPECT_EQ(client.Coil(4), 0);
  EXPECT_EQ(drv.Control("W.DO4", VT_DIGITAL, &one, 4), 0);
  EXPECT_EQ(drv.Control("W.DO4", VT_DIGITAL, &zero, 4), 0);
  EXPECT_EQ(client.Coil(4), 0);
  EXPECT_EQ(drv.Control("W.R7", VT_INT32, &reg, 4, &text), 0) << text;
  EXPECT_EQ(client.Registers(7, 1), (std::vector<uint16_t>{0x1234}));
  EXPECT_EQ(drv.Control("W.R7", VT_FLOAT64, &minusOne, 8), 0);
  EXPECT_EQ(client.Registers(7, 1), (std::vector<uint16_t>{0xFFFF}));
  EXPECT_EQ(drv.Control("W.L10", VT_INT32, &minusTwo, 4, &text), 0) << text;
  EXPECT_EQ(client.Registers(10, 2), (std::vector<uint16_t>{0xFFFF, 0xFFFE}));
  EXPECT_EQ(drv.Control("W.F12", VT_FLOAT32, &f, 4, &text), 0) << text;
  EXPECT_EQ(client.Registers(12, 2), (std::vector<uint16_t>{0x3FC0, 0x0000}));
  // Out of range: saturated, never undefined.
  EXPECT_EQ(drv.Control("W.F12", VT_FLOAT64, &big, 8), 0);
  EXPECT_EQ(client.Registers(12, 2), (std::vector<uint16_t>{0x7F7F, 0xFFFF}));  // FLT_MAX
  EXPECT_EQ(drv.Control("W.L10", VT_FLOAT64, &big, 8), 0);
  EXPECT_EQ(client.Registers(10, 2), (std::vector<uint16_t>{0xFFFF, 0xFFFF}));  // low 32 bits of INT64_MAX

  // Refused by the device, and no answer at all: not done.
  EXPECT_EQ(drv.Control("W.BAD", VT_INT32, &one, 4, &text), 102);
  EXPECT_NE(text.find("exception 2"), std::string::npos) << text;
  EXPECT_EQ(drv.Control("S.R", VT_INT32, &one, 4, &text), 102);
  EXPECT_NE(text.find("no answer"), std::string::npos) << text;
  EXPECT_LT(drv.StopMs(), 2000);
}

TEST(ModbusPeer, ControlWaitsForOneExchangeWhileTheLoopPollsSilentUnits) {
  Collector::Get().Clear();
  Peer slave;
  ASSERT_TRUE(slave.Start({MbServer(), "--port", "0", "--units", "1"}));
  CModBusCfg c = TcpCfg(slave.Port(), 200);
  CModDec w;
  w.name = "W";
  w.address = 1;
  w.points = {Item("R7", 6, 7, kTypeWord), Item("H", 3, 0, kTypeShort)};
  c.devices = {w};
  for (int u = 2; u <= 21; ++u) {
    CModDec s;
    s.name = "S" + std::to_string(u);
    s.address = static_cast<uint8_t>(u);
    s.points = {Item("H", 3, 0, kTypeShort)};
    c.devices.push_back(s);
  }
  Driver drv(c);
  ASSERT_EQ(drv.Start(), 0);
  // A pass over the 20 silent units takes 4 s; a write waits for one exchange.
  ASSERT_TRUE(Collector::Get().WaitFor([](const Values& v) { return v.count("W.H") > 0; }, 5000));
  long long worst = 0;
  for (int i = 0; i < 4; ++i) {
    SleepMs(150 + 170 * i);
    int32_t value = 100 + i;
    long long t0 = NowMs();
    std::string text;
    EXPECT_EQ(drv.Control("W.R7", VT_INT32, &value, 4, &text), 0) << text;
    worst = std::max(worst, NowMs() - t0);
  }
  EXPECT_LT(worst, 1000);
  EXPECT_LT(drv.StopMs(), 2000);
}

// A socat pty pair in a temporary folder: the driver's end and the slave's.
class PtyPair {
 public:
  PtyPair() : dir_(tmp_.Dir()) {}
  ~PtyPair() { socat_.Kill(); }
  bool Start() {
    socat_.Kill();
    std::string a = "pty,raw,echo=0,link=" + Master(), b = "pty,raw,echo=0,link=" + Slave();
    // socat prints no ready line: wait for both links.
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "socat " + a + " " + b + " & while [ ! -e " + Master() + " ] || [ ! -e " +
                                         Slave() + " ]; do sleep 0.05; done; echo READY 0; wait"};
    return socat_.Start(argv, 10000, SIGTERM);
  }
  void Kill() { socat_.Kill(); }
  std::string Master() const { return dir_ + "/drv"; }
  std::string Slave() const { return dir_ + "/slave"; }

 private:
  qel_test::TempDir tmp_{"modbus_pty"};
  std::string dir_;
  Peer socat_;
};

TEST(ModbusPeer, RtuOverAPtyPair) {
  Collector::Get().Clear();
  PtyPair pty;
  ASSERT_TRUE(pty.Start());
  Peer slave;
  ASSERT_TRUE(slave.Start({Python(), PyPeer(), "--rtu", pty.Slave(), "--map", ExampleMap()}));
  CModBusCfg c;
  c.comPort = pty.Master();
  c.baud = 115200;
  for (int u = 1; u <= 4; ++u) c.devices.push_back(ExampleDevice(u));
  {
    Driver drv(c);
    ASSERT_EQ(drv.Start(), 0);
    ExpectExampleValues(30000);

    // The line goes away: writes fail, the port is closed and opened again
    // once the line is back.
    pty.Kill();
    slave.Kill();
    auto offline = [](const Values& v) { return Last(v, "U1.dac_device_status").i32 == 0; };
    ASSERT_TRUE(Collector::Get().WaitFor(offline, 15000));
    SleepMs(300);
    Collector::Get().Clear();
    ASSERT_TRUE(pty.Start());
    ASSERT_TRUE(slave.Start({Python(), PyPeer(), "--rtu", pty.Slave(), "--map", ExampleMap()}));
    ExpectExampleValues(30000);
    EXPECT_LT(drv.StopMs(), 2000);
  }

  // A device that wants the CRC high byte first gets no answer from a
  // standard slave.
  Collector::Get().Clear();
  CModDec odd = ExampleDevice(2);
  odd.seqCrc = 21;
  c.devices = {ExampleDevice(1), odd};
  Driver drv(c);
  ASSERT_EQ(drv.Start(), 0);
  auto settled = [](const Values& v) {
    return Has(v, "U1.HD_FLOAT1") && Has(v, "U2.dac_device_status") && v.at("U2.dac_device_status").size() >= 3;
  };
  ASSERT_TRUE(Collector::Get().WaitFor(settled, 20000));
  EXPECT_LT(drv.StopMs(), 2000);
  Values v = Collector::Get().Values();
  EXPECT_EQ(Last(v, "U2.dac_device_status").i32, 0);
  EXPECT_FALSE(Has(v, "U2.HD_FLOAT1"));
  EXPECT_EQ(Last(v, "U1.HD_FLOAT1").f32, 1.5f);
}

// What a host callback sees of one driver: the driver tag names of each
// call, and what it did from inside the first call that carried an answer.
struct Reentry {
  QEL::CMutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> calls;
  bool saw_written = false;  // the written value came back in a read
  bool tried = false;
  bool tagdef_ok = false;
  bool control_in_time = false;
  int control = -1;
  std::thread writer;  // joined by the test
};
Reentry* g_reentry = nullptr;

// From inside the callback: DC_GetTagDef on the callback's own thread, and a
// control write from another thread, waited for (bounded) before returning.
void OnReentryBatch(DrvHandle* h, std::vector<std::string> names, bool written) {
  Reentry& r = *g_reentry;
  bool first_answer = false;
  {
    QEL::CSafeLock lock(&r.mu);
    first_answer = names.size() >= 2 && !r.tried;
    if (first_answer) r.tried = true;
    r.saw_written = r.saw_written || written;
    r.calls.push_back(std::move(names));
  }
  r.cv.notify_all();
  if (!first_answer) return;
  DrvTagDef def;
  const bool tagdef_ok = DriverLib::Get().GetTagDef(h, 0, &def) == 0;
  std::promise<int> done;
  std::future<int> result = done.get_future();
  std::thread writer([h, p = std::move(done)]() mutable {
    const int32_t v = 77;
    char data[kDrvCtrlOutDataLen];
    char text[kDrvCtrlOutTextLen];
    int len = 0;
    p.set_value(DriverLib::Get().Control(h, "W.R7", VT_INT32, &v, 4, data, &len, text));
  });
  const bool in_time = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  QEL::CSafeLock lock(&r.mu);
  r.tagdef_ok = tagdef_ok;
  r.control_in_time = in_time;
  r.control = in_time ? result.get() : -1;
  r.writer = std::move(writer);
}

extern "C" int ReentryValues(DrvHandle* h, const CNameBaseVal* records, int count) {
  std::vector<std::string> names;
  bool written = false;
  for (int i = 0; i < count; ++i) {
    names.emplace_back(records[i].name);
    written = written || (names.back() == "W.H7" && records[i].val.value.i32 == 77);
  }
  OnReentryBatch(h, std::move(names), written);
  return 0;
}

extern "C" int ReentryIndexValues(DrvHandle* h, const DrvIndexVal* records, int count) {
  std::vector<std::string> names;
  bool written = false;
  for (int i = 0; i < count; ++i) {
    DrvTagDef def{};
    if (DriverLib::Get().GetTagDef(h, records[i].index, &def) != 0) std::strcpy(def.name, "?");
    names.emplace_back(def.name);
    written = written || (names.back() == "W.H7" && records[i].val.value.i32 == 77);
  }
  OnReentryBatch(h, std::move(names), written);
  return 0;
}

// The values of one answer come in one call (its points and the status
// point) made outside the driver's lock: a callback may call the driver,
// on its own thread or through another one that it waits for. Both by name
// and, after DC_SetIndexValuesProc, by tag index.
TEST(ModbusPeer, ACallbackMayCallBackIntoTheDriver) {
  for (const bool by_index : {false, true}) {
    SCOPED_TRACE(by_index ? "by index" : "by name");
    Peer slave;
    ASSERT_TRUE(slave.Start({MbServer(), "--port", "0", "--units", "1"}));
    CModBusCfg c = TcpCfg(slave.Port(), 200);
    CModDec w;
    w.name = "W";
    w.address = 1;
    // Configured out of register order: the driver sorts its requests, the
    // tag indexes stay those of DC_GetTagDef.
    w.points = {Item("R7", 6, 7, kTypeWord), Item("H8", 3, 8, kTypeWord), Item("H7", 3, 7, kTypeWord)};
    c.devices = {w};
    Reentry r;
    g_reentry = &r;
    const std::vector<uint8_t> blob = Blob(c);
    DrvHandle* h = DriverLib::Get().Create(1, 0, 0, blob.data(), static_cast<int>(blob.size()), ReentryValues,
                                           nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    if (by_index) {
      auto set = reinterpret_cast<PFN_DC_SetIndexValuesProc>(dlsym(DriverLib::Get().lib, kDrvIndexExportName));
      ASSERT_NE(set, nullptr);
      ASSERT_EQ(set(h, ReentryIndexValues), 0);
    }
    ASSERT_EQ(DriverLib::Get().Start(h), 0);
    {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      QEL::CSafeLock lock(&r.mu);
      while (!r.saw_written && r.mu.WaitUntil(r.cv, until)) {
      }
    }
    DriverLib::Get().Stop(h);
    if (r.writer.joinable()) r.writer.join();
    DriverLib::Get().Destroy(h);
    g_reentry = nullptr;

    EXPECT_TRUE(r.tagdef_ok);
    EXPECT_TRUE(r.control_in_time);
    EXPECT_EQ(r.control, 0);
    EXPECT_TRUE(r.saw_written);
    const std::vector<std::string> answer = {"W.H7", "W.H8", "W.dac_device_status"};
    bool one_call = false;
    std::string seen;
    for (const auto& names : r.calls) {
      one_call = one_call || names == answer;
      for (const std::string& n : names) seen += n + " ";
      seen += "| ";
    }
    EXPECT_TRUE(one_call) << seen.substr(0, 400);
  }
}

}  // namespace
}  // namespace modbus::test
