/*
 * Checks the project archive byte by byte and its handling on disk. A project built in memory is
 * compared with bytes laid out by hand, in both directions. Those bytes are then cut short,
 * patched at fixed offsets and mutated at random to see that the decoder refuses damage. The last
 * test leads one path through absent, garbage, kept aside and rewritten, so its steps depend on
 * their order.
 */
#include "acq/core/acq_project.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace acq {
namespace {

using Bytes = std::vector<uint8_t>;

void Add(Bytes& b, std::initializer_list<uint8_t> bytes) { b.insert(b.end(), bytes); }
void AddText(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// A project with one device: key 1 "D" on "mockdev.dll", blob 01..05, tags
// "A" (int32, a 300-byte description, percent 0.2) and "B" (digital).
ProjectData Sample() {
  ProjectData p;
  p.next_key = 2;
  DeviceData d;
  d.key = 1;
  d.name = "D";
  d.driver = "mockdev.dll";
  d.blob = {1, 2, 3, 4, 5};
  CTagItem a;
  a.value_type = 2;
  a.name = "A";
  a.description = std::string(300, 'x');
  a.db_name = "D.A";
  a.drv_name = "a";
  a.comp_kind = 1;
  a.precision = "0.2";
  CTagItem b;
  b.value_type = 1;
  b.name = "B";
  d.tags = {a, b};
  p.devices.push_back(d);
  return p;
}

// The archive form of Sample(), laid out by hand, so a mistake shared by encoder and decoder still
// shows. Integers are little-endian. The damage test patches this layout by offset (device count
// at 9, blob size at 31, tag count at 40, description length at 50), so a change of size here
// moves those offsets.
Bytes SampleBytes() {
  Bytes b;
  Add(b, {0x22, 0x38, 0x55, 0x2A});  // magic
  Add(b, {0x02, 0, 0, 0});           // next device key
  Add(b, {0x00});                    // reserved text
  Add(b, {0x01, 0, 0, 0});           // one device
  Add(b, {0x01, 0, 0, 0});           // key
  Add(b, {0x01, 'D'});
  Add(b, {0x0B});
  AddText(b, "mockdev.dll");
  Add(b, {0x05, 0, 0, 0, 1, 2, 3, 4, 5});  // blob
  Add(b, {0x02, 0, 0, 0});                 // two tags
  Add(b, {0x02, 0, 0, 0, 0x01, 'A'});      // int32 "A"
  // 300 does not fit a length byte, so 0xFF announces a 16-bit length: 0x2C + 0x01 * 256 = 300.
  Add(b, {0xFF, 0x2C, 0x01});              // 300-byte description
  AddText(b, std::string(300, 'x'));
  Add(b, {0x00, 0x03, 'D', '.', 'A', 0x01, 'a', 0x00, 0x00});  // unit, db, driver, formula, reserved
  Add(b, {0x06, '1', '\n', '0', '.', '2', '\n'});              // "%d\n%s\n"
  Add(b, {0x01, 0, 0, 0, 0x01, 'B', 0, 0, 0, 0, 0, 0});        // digital "B", six empty texts
  Add(b, {0x03, '0', '\n', '\n'});
  return b;
}

TEST(ProjectArchive, GoldenBytesRoundTrip) {
  const Bytes empty = {0x22, 0x38, 0x55, 0x2A, 0x01, 0, 0, 0, 0x00, 0, 0, 0, 0};
  EXPECT_EQ(EncodeProject(ProjectData{}), empty);
  ProjectData p;
  std::string error;
  ASSERT_TRUE(DecodeProject(empty, &p, &error)) << error;
  EXPECT_EQ(p.next_key, 1u);
  EXPECT_TRUE(p.devices.empty());

  const Bytes golden = SampleBytes();
  EXPECT_EQ(EncodeProject(Sample()), golden);
  ASSERT_TRUE(DecodeProject(golden, &p, &error)) << error;
  ASSERT_EQ(p.devices.size(), 1u);
  const DeviceData& d = p.devices[0];
  EXPECT_EQ(d.blob, (Bytes{1, 2, 3, 4, 5}));
  ASSERT_EQ(d.tags.size(), 2u);
  EXPECT_EQ(d.tags[0], Sample().devices[0].tags[0]);
  EXPECT_EQ(d.tags[1].comp_kind, 0);
  EXPECT_EQ(d.tags[1].precision, "");
  EXPECT_EQ(EncodeProject(p), golden);
}

TEST(ProjectArchive, WideTextsReadAsGbk) {
  Bytes b = {0x22, 0x38, 0x55, 0x2A, 0x01, 0, 0, 0};
  // FF FE FF marks a wide text, and the next byte counts UTF-16 units, not bytes: 02 covers the
  // four bytes after it. 0x63CF becomes two GBK bytes and Z stays one, so three bytes are
  // expected.
  Add(b, {0xFF, 0xFE, 0xFF, 0x02, 0xCF, 0x63, 'Z', 0x00});  // "描Z" as UTF-16
  Add(b, {0, 0, 0, 0});
  ProjectData p;
  std::string error;
  ASSERT_TRUE(DecodeProject(b, &p, &error)) << error;
  EXPECT_EQ(p.reserved, "\xc3\xe8Z");
}

TEST(ProjectArchive, DamagedFilesAreUnreadable) {
  const Bytes golden = SampleBytes();
  ProjectData p;
  std::string error;
  // n stops short of the full size, so each proper prefix is tried, the empty one included.
  // Wherever the cut falls, the decoder must notice that bytes run out.
  for (size_t n = 0; n < golden.size(); ++n) {
    Bytes cut(golden.begin(), golden.begin() + static_cast<long>(n));
    EXPECT_FALSE(DecodeProject(cut, &p, &error)) << n;
  }
  // Patches overwrite bytes in place, so the total size stays the same. For the blob, 0x7FFFFFF9 /
  // 8 * 8 is 0x7FFFFFF8, and adding 8 gives 2^31, one more than a signed 32-bit size can hold.
  struct Patch {
    size_t at;
    Bytes bytes;
  } patches[] = {
      {0, {0x23}},                          // another magic
      {9, {0xFF, 0xFF, 0xFF, 0x7F}},        // device count
      {31, {0xF9, 0xFF, 0xFF, 0x7F}},       // blob size near 2^31 (size/8*8+8 would overflow)
      {31, {0xFF, 0xFF, 0xFF, 0xFF}},       // negative blob size
      {40, {0x00, 0x00, 0x00, 0x40}},       // tag count
      {40, {0xFF, 0xFF, 0xFF, 0xFF}},       // negative tag count
      {50, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},  // text length
  };
  for (const Patch& pt : patches) {
    Bytes bad = golden;
    std::copy(pt.bytes.begin(), pt.bytes.end(), bad.begin() + static_cast<long>(pt.at));
    EXPECT_FALSE(DecodeProject(bad, &p, &error)) << pt.at;
  }
}

TEST(ProjectArchive, MutatedArchivesFailCleanly) {
  const Bytes golden = SampleBytes();
  uint32_t s = 7;
  // Steps the generator, then returns its state without the low eight bits, which vary least in a
  // generator of this kind. The fixed start value repeats the same mutations on each run.
  auto rnd = [&] { return s = s * 1103515245u + 12345u, s >> 8; };
  int accepted = 0;
  for (int i = 0; i < 5000; ++i) {
    Bytes b = golden;
    for (int k = 0, n = 1 + rnd() % 4; k < n; ++k) {
      const size_t at = rnd() % b.size();
      if (rnd() % 4 == 0) b.erase(b.begin() + static_cast<long>(at));
      else b[at] = static_cast<uint8_t>(rnd());
    }
    ProjectData p;
    std::string error;
    accepted += DecodeProject(b, &p, &error);
  }
  // A mutation may leave a readable archive, for instance by changing a blob byte, so acceptance
  // is allowed; the test fails if not one of the 5000 is refused.
  EXPECT_LT(accepted, 5000);
}

TEST(ProjectArchive, FilesAreReplacedWholeAndBadOnesKept) {
  qel_test::TempDir tmp("qelacq_dap");
  ASSERT_TRUE(tmp.Ok());
  const std::string dir = tmp.Dir();
  const std::string path = dir + "/p.dap";
  ProjectData p;
  std::string error;
  EXPECT_EQ(ReadProjectFile(path, &p, &error), LoadResult::kMissing);
  FILE* f = fopen(path.c_str(), "wb");
  fputs("garbage", f);
  fclose(f);
  EXPECT_EQ(ReadProjectFile(path, &p, &error), LoadResult::kUnreadable);
  // Has to run before the write below, while path still holds the garbage. The kept file must
  // still be unreadable once path is good again.
  const std::string kept = KeepBadFile(path);
  ASSERT_FALSE(kept.empty());
  EXPECT_NE(kept.find("p.dap.bad-"), std::string::npos);
  ASSERT_TRUE(WriteProjectFile(path, SampleBytes()));
  EXPECT_EQ(ReadProjectFile(path, &p, &error), LoadResult::kRead);
  EXPECT_EQ(ReadProjectFile(kept, &p, &error), LoadResult::kUnreadable);
  // Only the project and the kept bad copy: no temporary file left behind.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "p.dap" || name.rfind("p.dap.bad-", 0) == 0) << name;
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

}  // namespace
}  // namespace acq
