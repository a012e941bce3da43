// Graphics project files (.ymp): the input is the file's bytes, loaded as
// the run-time hosts load a project. A file that loads holds only whole
// tables with terminated fields, builds its local values, and is written
// back and read again to the same tables (passwords protected under a key
// in the scratch folder).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "fuzz/scratch_folder.h"
#include "graphics/host/prj_data.h"
#include "graphics/host/tests/ymp_bytes.h"

namespace {

void UseScratchKey() {
  static const bool once = [] {
    const std::string key = qelfuzz::ScratchFolder("ympfuzz") + "/conpass.key";
    setenv("QEL4_CONPASS_KEY", key.c_str(), 1);
    return true;
  }();
  (void)once;
}

template <size_t N>
bool Ended(const char (&field)[N]) {
  return memchr(field, '\0', N) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UseScratchKey();
  CPrjData p;
  const int rc = p.Load(std::span<const uint8_t>(data, size));
  qelfuzz::Check(rc >= kPrjLoaded && rc <= kPrjDamaged);
  if (rc != kPrjLoaded) {
    qelfuzz::Check(p.tags.Count() == 0 && p.connections.count == 0 && p.reserved1.empty());
    return 0;
  }
  qelfuzz::Check(p.connections.count <= static_cast<uint32_t>(kDbConArgMax));
  qelfuzz::Check(static_cast<size_t>(p.tags.Count()) * sizeof(t_localtag) <= size);
  for (int i = 0; i < p.tags.Count(); ++i) {
    const t_localtag& r = *p.tags.Row(i);
    qelfuzz::Check(Ended(r.name) && Ended(r.description) && Ended(r.unit) && Ended(r.initValue));
    qelfuzz::Check(r.rowFlag == 0);
  }
  for (uint32_t i = 0; i < p.connections.count; ++i) {
    const DbConArg& e = p.connections.entries[i];
    qelfuzz::Check(Ended(e.address) && Ended(e.user) && Ended(e.password));
  }
  p.values.Build(p.tags);
  qelfuzz::Check(p.values.NumCount() + p.values.VarCount() <= static_cast<size_t>(p.tags.Count()));

  std::vector<uint8_t> saved;
  std::string error;
  if (!p.SaveBytes(&saved, &error)) return 0;
  CPrjData q;
  qelfuzz::Check(q.Load(saved) == kPrjLoaded);
  qelfuzz::Check(q.reserved1 == p.reserved1 && q.reserved2 == p.reserved2);
  qelfuzz::Check(q.tags.Count() == p.tags.Count());
  for (int i = 0; i < p.tags.Count(); ++i)
    qelfuzz::Check(memcmp(q.tags.Row(i), p.tags.Row(i), sizeof(t_localtag)) == 0);
  qelfuzz::Check(q.connections.count == p.connections.count);
  for (uint32_t i = 0; i < p.connections.count; ++i) {
    const DbConArg& a = p.connections.entries[i];
    const DbConArg& b = q.connections.entries[i];
    qelfuzz::Check(memcmp(a.address, b.address, 32) == 0 && a.port == b.port &&
                   strncmp(a.password, b.password, sizeof(a.password)) == 0);
  }
  return 0;
}

namespace {

using ymp_bytes::Put32;
using ymp_bytes::PutRaw;
using ymp_bytes::Row;

DbConArg Entry(const char* address, int32_t port, const char* password) {
  return ymp_bytes::Entry(address, "admin", password, port);
}

}  // namespace

void QelFuzzSeeds(qelfuzz::SeedList& out) {
  UseScratchKey();
  CPrjData empty;
  out.emplace_back("empty", empty.Save());

  // A run-time project: the two system tags, a clock tag, values of each
  // type, one connection with its password protected.
  CPrjData demo;
  demo.tags.Add(Row("@suser", VT_STRING, "", 1));
  demo.tags.Add(Row("@dwpower", VT_INT32, "0", 1));
  demo.tags.Add(Row("clock", VT_STRING, "00:00:00", 0));
  demo.tags.Add(Row("level", VT_FLOAT32, "12.5", 0));
  demo.tags.Add(Row("count", VT_INT64, "-3", 0));
  demo.connections.count = 1;
  demo.connections.entries[0] = Entry("127.0.0.1", 5555, "secret");
  out.emplace_back("demo", demo.Save());

  // Eight connections, GBK texts, reserved strings in use.
  CPrjData full;
  full.reserved1 = "\xB9\xA4\xB3\xCC";  // 工程
  full.reserved2 = std::string(300, 'r');
  t_localtag gbk = Row("\xCE\xC2\xB6\xC8", VT_FLOAT64, "2.25e3", 0);  // 温度
  strcpy(gbk.unit, "\xA1\xE6");                                       // ℃
  full.tags.Add(gbk);
  full.connections.count = 8;
  for (int i = 0; i < 8; ++i) full.connections.entries[i] = Entry("10.0.0.1", 4000 + i, i % 2 ? "pw" : "");
  out.emplace_back("eight_connections", full.Save());

  // An older file: a UTF-16 reserved string and a clear-text password.
  qelfuzz::Bytes old;
  Put32(old, kPrjMagic);
  Put32(old, kPrjVersion);
  for (uint8_t b : {0xFF, 0xFE, 0xFF, 0x02, 0xE5, 0x5D, 0x0B, 0x7A, 0x00}) old.push_back(b);
  Put32(old, 1);
  const t_localtag row = Row("old", VT_DIGITAL, "1", 0);
  PutRaw(old, row);
  Put32(old, 1);
  const DbConArg e = Entry("192.168.1.10", 5555, "clear");
  PutRaw(old, e);
  out.emplace_back("utf16_clear_password", old);
}
