// Two real qel4ux64 daemons (source A, target B) on free loopback ports in
// temporary folders, the real qel4api_x64.so from the program folder, a
// source history with numeric, string, blob and SOE data across a month
// boundary, and the "B equals A" comparison.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apiwrap/qel_api.h"
#include "testsupport/daemon_runner.h"
#include "tools/common/tests/tool_test_util.h"
#include "tools/common/transfer_core.h"
#include "testsupport/login.h"
#include "testsupport/within.h"

namespace tools_test {

using apiwrap::CQelApi;
using apiwrap::QelApiVariant;

// 2024-02-01 00:00:00 UTC, a month boundary, and half an hour either side.
inline constexpr int64_t kD1 = 1706745600;
inline constexpr int64_t kD0 = kD1 - 1800;
inline constexpr int64_t kD2 = kD1 + 1800;
// The source holds samples every second on [kFirst, kLast].
inline constexpr int64_t kFirst = kD0 - 60;
// These limits are whole seconds, while the API's times are tenths of a second, so helpers
// multiply by 10. Both ends count, so one sample a second makes 3721 samples.
inline constexpr int64_t kLast = kD2 + 60;

using qel_test::Within;

// A port in [lo, hi] nobody listens on now (the tool programs accept only
// such ranges), starting from a place that differs between processes.
inline uint16_t FreePortIn(int lo, int hi) {
  const int span = hi - lo + 1;
  for (int k = 0, start = static_cast<int>(getpid() * 7919 % span); k < span; ++k) {
    // Wraps past hi to lo: with lo 100, hi 109 and start 8, k = 3 gives port 101.
    const int port = lo + (start + k) % span;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The bind is only a probe. The socket is closed before the return, so nothing reserves the
    // port for the caller.
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    if (free) return static_cast<uint16_t>(port);
  }
  return 0;
}

// Owns one daemon and its folder. The folder is prepared only while the runner has none, so Stop
// and then Start come back on the same data, which FillSource relies on.
class Daemon {
 public:
  Daemon() = default;
  // A daemon on a port in [lo, hi].
  Daemon(int lo, int hi) : lo_(lo), hi_(hi) {}
  ~Daemon() { runner_.CleanUp(); }
  bool Start() {
    if (runner_.Dir().empty() &&
        !runner_.Prepare(QEL4UX64_PATH, "", lo_ > 0 ? FreePortIn(lo_, hi_) : 0))
      return false;
    std::string out;
    const bool ok = runner_.Start(&out);
    // Reports the daemon's output without ending the test, so callers assert on the result.
    if (!ok) ADD_FAILURE() << out;
    return ok;
  }
  bool Stop() { return runner_.Stop(); }
  // Kills it and forgets its folder: the next Start makes a new database.
  void Reset() {
    // The port range is kept, but the next Start may land on another port, so Port() must be read
    // again.
    runner_.CleanUp();
    runner_ = e2e::DaemonRunner();
  }
  bool Kill() { return runner_.Kill(); }
  uint16_t Port() const { return runner_.Port(); }
  bool Running() const { return runner_.Running(); }

 private:
  e2e::DaemonRunner runner_;
  int lo_ = 0, hi_ = 0;
};

// A logged-in 64-bit client.
inline std::unique_ptr<CQelApi> Client(uint16_t port) {
  // A function that returns a value cannot use ASSERT, so a failed step is recorded and the client
  // is returned all the same.
  auto api = std::make_unique<CQelApi>(QelApiVariant::kX64);
  EXPECT_EQ(api->LoadLib("qel4api_x64.so"), 1);
  EXPECT_NE(api->Create(), nullptr);
  EXPECT_EQ(qel_test::LoginWhileStarting([&] { return api->Connect("127.0.0.1", port, "admin", e2e::kAdminPassword); }),
            0);
  return api;
}

// The struct starts zeroed and the copy stops one byte short, so an overlong name is cut but still
// terminated.
inline t_qeltag TagDef(const char* name, uint8_t type) {
  t_qeltag t{};
  std::strncpy(t.name, name, sizeof(t.name) - 1);
  t.type = type;
  t.archive = 1;
  t.COMPMAX = 600;
  return t;
}

inline void MakeTag(CQelApi& api, const char* name, uint8_t type, const char* desc = "") {
  t_qeltag t = TagDef(name, type);
  std::strncpy(t.description, desc, sizeof(t.description) - 1);
  uint8_t outcome = 0;
  // A failure here leaves only this helper; the calling test runs on.
  ASSERT_EQ(api.TagInport(0xFFFF, &t, &outcome), 0) << name;
}

// Value and quality follow from i alone. For i = 3 the float is 3 * 0.5 - 17.25 = -15.75, the
// integer 3 * 7 - 1000 = -979, and the quality 0xC0.
inline CBaseVal Sample(int64_t secs, uint8_t type, int64_t i) {
  CBaseVal v{};
  v.time = secs * 10;
  v.type = type;
  v.quality = static_cast<uint8_t>(i % 3 == 0 ? 0xC0 : 0);
  if (type == VT_FLOAT64) v.value.f64 = static_cast<double>(i) * 0.5 - 17.25;
  else v.value.i32 = static_cast<int32_t>(i * 7 - 1000);
  return v;
}

// Writes [from, to], both ends included, with step above 0. Values count from `from`, so a second
// call for a later range starts the pattern again.
inline void WriteNumeric(CQelApi& api, const char* name, uint8_t type, int64_t from, int64_t to, int64_t step = 1) {
  std::vector<CBaseVal> s;
  for (int64_t t = from; t <= to; t += step) s.push_back(Sample(t, type, t - from));
  // Batches hold at most 1024 samples: 3721 go out as three full ones and one of 649.
  for (size_t i = 0; i < s.size(); i += 1024) {
    const int n = static_cast<int>(std::min<size_t>(1024, s.size() - i));
    int64_t last = 0;
    ASSERT_EQ(api.WriteHisBaseYbVals(name, s.data() + i, n, &last), 0);
  }
}

inline CVarVal Item(int64_t secs, uint8_t type, int k) {
  CVarVal v{};
  v.time = secs * 10;
  v.type = type;
  v.quality = static_cast<uint8_t>(k % 2);
  // Lengths vary with k, 1 to 900 for strings and 1 to 1000 for other types. String k = 25 gives 1
  // + 925 % 900 = 26 bytes.
  const int len = type == VT_STRING ? 1 + (k * 37) % 900 : 1 + (k * 53) % 1000;
  // Blob bytes may be zero, so the length field, not a terminator, says where the data ends.
  for (int i = 0; i < len; ++i) v.data[i] = static_cast<uint8_t>(type == VT_STRING ? 'a' + (i + k) % 26 : (i * k) & 0xFF);
  v.length = static_cast<uint16_t>(len);
  return v;
}

inline void WriteItems(CQelApi& api, const char* name, uint8_t type, int64_t from, int64_t to, int64_t step) {
  std::vector<CVarVal> items;
  // k numbers the items, not the seconds, so lengths and contents do not depend on the step.
  int k = 0;
  for (int64_t t = from; t <= to; t += step) items.push_back(Item(t, type, k++));
  for (size_t i = 0; i < items.size(); i += 32) {
    const int n = static_cast<int>(std::min<size_t>(32, items.size() - i));
    int written = 0;
    ASSERT_EQ(api.VarBakWrite(name, items.data() + i, n, &written), 0);
  }
}

inline SoeRecord Soe(int64_t secs, int key, const char* text) {
  // Zeroed because ExpectBEqualsA compares whole records byte by byte, unused fields included.
  SoeRecord r{};
  r.time = secs * 10;
  r.key = key;
  r.type = 3;
  std::strncpy(r.src, text, sizeof(r.src) - 1);
  std::strncpy(r.des, "event", sizeof(r.des) - 1);
  r.arglen = 4;
  r.arg[0] = static_cast<uint8_t>(key);
  return r;
}

// The key tells records of equal time apart. ReadSoe over [kD0, kD2] finds six of these seven.
inline void WriteSoe(CQelApi& api) {
  // Equal times inside the range and on the job boundary, one at the end
  // of the range and one just after it.
  const struct {
    int64_t t;
    int key;
  } recs[] = {{kD0 + 10, 1}, {kD0 + 10, 2}, {kD1, 1}, {kD1, 2}, {kD1, 3}, {kD2, 1}, {kD2 + 1, 1}};
  for (const auto& r : recs) {
    const SoeRecord rec = Soe(r.t, r.key, "src");
    ASSERT_EQ(api.SoeBakWrite(&rec), 0);
  }
}

// ExpectBEqualsA walks this list, so each name must be a tag that FillSource creates and fills.
inline const char* const kNumericTags[] = {"f64", "i32"};

// Fills the source and restarts it once, so everything is in its pages.
inline void FillSource(Daemon& a) {
  {
    // The block destroys the client before the daemon is stopped below.
    auto api = Client(a.Port());
    MakeTag(*api, "f64", VT_FLOAT64, "float");
    MakeTag(*api, "i32", VT_INT32, "int");
    MakeTag(*api, "str", VT_STRING, "text");
    MakeTag(*api, "blob", VT_BLOB, "bytes");
    WriteNumeric(*api, "f64", VT_FLOAT64, kFirst, kLast);
    WriteNumeric(*api, "i32", VT_INT32, kFirst, kLast);
    WriteItems(*api, "str", VT_STRING, kFirst, kLast, 20);
    WriteItems(*api, "blob", VT_BLOB, kFirst, kLast, 30);
    WriteSoe(*api);
  }
  ASSERT_TRUE(a.Stop());
  ASSERT_TRUE(a.Start());
}

// Takes tenths of a second and returns the samples of [from, to). An error ends the read like an
// empty answer, with what was gathered so far.
inline std::vector<CBaseVal> ReadNumeric(CQelApi& api, const char* name, QelTime from, QelTime to) {
  std::vector<CBaseVal> out;
  std::vector<CBaseVal> buf(1024);
  // The bound ends the loop even if the reads never advance.
  for (int guard = 0; guard < 100000; ++guard) {
    int n = 0;
    const int rc = api.GetHisBaseYbVal(name, from, buf.data(), 1024, &n);
    if (rc != 0 || n <= 0) break;
    for (int i = 0; i < n && buf[i].time < to; ++i) out.push_back(buf[i]);
    if (n < 1024 || buf[n - 1].time >= to) break;
    // A read includes its start time, so the next one begins a tenth after the last sample to
    // avoid repeating it.
    from = buf[n - 1].time + 1;
  }
  return out;
}

inline std::vector<CVarVal> ReadItems(CQelApi& api, const char* name, QelTime from, QelTime to) {
  std::vector<CVarVal> out;
  std::vector<CVarVal> buf(32);
  // VarBakRead returns items after the given time, so starting one tenth earlier includes an item
  // at `from` itself. The start never goes below kQelTime2010.
  QelTime after = from - 1 < tools::kQelTime2010 ? tools::kQelTime2010 : from - 1;
  for (int guard = 0; guard < 100000; ++guard) {
    int n = 0;
    const int rc = api.VarBakRead(name, after, buf.data(), 32, &n);
    if (rc != 0 || n <= 0) break;
    for (int i = 0; i < n && buf[i].time < to; ++i) out.push_back(buf[i]);
    if (buf[n - 1].time >= to) break;
    after = buf[n - 1].time;
  }
  return out;
}

inline std::vector<SoeRecord> ReadSoe(CQelApi& api, QelTime from, QelTime to) {
  std::vector<SoeRecord> out;
  QelTime t = from;
  // Each call asks for the record after (t, key). Key 0 lets the first call find key 1 at `from`,
  // and carrying the key on steps through records of equal time.
  uint32_t key = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    SoeRecord r{};
    if (api.SoeGetNextForBak(t, key, &r) != 0 || r.time > to) break;
    out.push_back(r);
    t = r.time;
    key = static_cast<uint32_t>(r.key);
  }
  return out;
}

// Every sample, item and SOE record of [from, to) (SOE: [from, to]) is on
// both sides, equal, with no time repeated. Returns the samples compared.
inline size_t ExpectBEqualsA(CQelApi& a, CQelApi& b, int64_t from, int64_t to, bool numeric_only = false) {
  size_t compared = 0;
  for (const char* name : kNumericTags) {
    SCOPED_TRACE(name);
    const auto sa = ReadNumeric(a, name, from * 10, to * 10);
    const auto sb = ReadNumeric(b, name, from * 10, to * 10);
    // Two empty sides would compare equal, so the source must have data.
    EXPECT_FALSE(sa.empty());
    EXPECT_EQ(sa.size(), sb.size());
    for (size_t i = 0; i < std::min(sa.size(), sb.size()); ++i) {
      // Stops at the first difference, since one missing sample would shift all that follow.
      if (sa[i].time != sb[i].time || std::memcmp(&sa[i].value, &sb[i].value, 8) != 0 || sa[i].type != sb[i].type ||
          sa[i].quality != sb[i].quality) {
        ADD_FAILURE() << "sample " << i << " at " << sa[i].time << " / " << sb[i].time;
        break;
      }
      if (i > 0 && sb[i].time <= sb[i - 1].time) {
        ADD_FAILURE() << "time repeated at " << i;
        break;
      }
    }
    // Only numeric samples are counted; items and SOE records are compared but not added.
    compared += sa.size();
  }
  if (numeric_only) return compared;
  for (const char* name : {"str", "blob"}) {
    SCOPED_TRACE(name);
    const auto ia = ReadItems(a, name, from * 10, to * 10);
    const auto ib = ReadItems(b, name, from * 10, to * 10);
    EXPECT_FALSE(ia.empty());
    EXPECT_EQ(ia.size(), ib.size());
    for (size_t i = 0; i < std::min(ia.size(), ib.size()); ++i) {
      // Length is checked before the data, so the memcmp covers bytes both items have.
      if (ia[i].time != ib[i].time || ia[i].type != ib[i].type || ia[i].quality != ib[i].quality ||
          ia[i].length != ib[i].length || std::memcmp(ia[i].data, ib[i].data, ia[i].length) != 0) {
        ADD_FAILURE() << "item " << i << " at " << ia[i].time;
        break;
      }
    }
  }
  const auto ea = ReadSoe(a, from * 10, to * 10);
  const auto eb = ReadSoe(b, from * 10, to * 10);
  EXPECT_FALSE(ea.empty());
  EXPECT_EQ(ea.size(), eb.size());
  for (size_t i = 0; i < std::min(ea.size(), eb.size()); ++i)
    EXPECT_EQ(std::memcmp(&ea[i], &eb[i], sizeof(SoeRecord)), 0) << "SOE " << i;
  return compared;
}

// Writes a fixed 32-byte key and points this process, and children started later, at it. The
// folder must outlive their use of the key.
inline void SetKeyFile(const TempDir& dir) {
  const std::string key = dir.File("conpass.key");
  FILE* f = fopen(key.c_str(), "wb");
  for (int i = 0; i < 32; ++i) fputc(i, f);
  fclose(f);
  chmod(key.c_str(), 0600);
  setenv("QEL4_CONPASS_KEY", key.c_str(), 1);
}

// Both ends use loopback and the same account, so only the ports tell source from target. Fields
// not set here stay zero.
inline tools::TransferConfig ConfigFor(uint16_t src, uint16_t dst) {
  tools::TransferConfig c{};
  std::strcpy(c.srcAddr, "127.0.0.1");
  std::strcpy(c.dstAddr, "127.0.0.1");
  std::strcpy(c.srcUser, "admin");
  std::strcpy(c.dstUser, "admin");
  std::strcpy(c.srcPass, e2e::kAdminPassword);
  std::strcpy(c.dstPass, e2e::kAdminPassword);
  c.srcPort = src;
  c.dstPort = dst;
  c.interval = 5;
  return c;
}

}  // namespace tools_test
