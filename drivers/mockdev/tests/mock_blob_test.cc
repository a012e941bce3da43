// The configuration blob of the simulation driver: golden bytes written by
// hand, the wide text form, wrong magic, and hostile blobs that must end in
// clean partial tables without reading past the end or allocating by count.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "drivers/mockdev/mockdev_obj.h"
#include "drivers/mockdev/tests/mock_test_util.h"

// Largest single allocation while g_track is set.
namespace {
// Set only around Load, so that what the test itself allocates is not measured.
bool g_track = false;
size_t g_max_alloc = 0;
}  // namespace

// Replaces the global operator for the whole test program. The default array form forwards here,
// so array blocks are measured too. A size of 0 is raised to 1 because malloc(0) may return null,
// which would be taken for a failure.
void* operator new(size_t n) {
  if (g_track && n > g_max_alloc) g_max_alloc = n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The replacement pair allocates with malloc, so free is its match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using mockdev::CMockdevObj;
using mockdev::CTagItem;

QelTime ZeroClock() { return 0; }

using Bytes = std::vector<uint8_t>;
using mockdev::GoldenBlob;
using mockdev::Put;
constexpr const size_t* kTagEnds = mockdev::kGoldenTagEnds;


// Asks for the size first and then fills a buffer of exactly that size. The length starts at -1,
// so a call that never sets it fails the comparison.
Bytes Store(CMockdevObj& obj) {
  int size = 0;
  EXPECT_EQ(obj.GetConfigSize(&size), 0);
  Bytes out(static_cast<size_t>(size));
  int len = -1;
  EXPECT_EQ(obj.GetConfigData(out.data(), size, &len), 0);
  EXPECT_EQ(len, size);
  return out;
}

// Returns the table's count after the call. A refused blob leaves old tags in the table and they
// are counted too, so callers that reuse an object clear its table first.
int Load(CMockdevObj& obj, const Bytes& blob) {
  obj.LoadConfig(blob.data(), static_cast<int>(blob.size()), nullptr, nullptr, nullptr, nullptr);
  return obj.Table().GetCount();
}

TEST(MockCfgBlob, GoldenBytesBothWays) {
  CMockdevObj obj(&ZeroClock);
  obj.Table().Add(mockdev::MakeTag("a1", 2, 0, "100", 20.0f, std::string(300, 'd'), "kW"));
  obj.Table().Add(mockdev::MakeTag("b2", 5, 1, "2.5", 50.0f));
  // Type 0 and mode -1 are what the CSV import stores for unknown words; they must survive the
  // blob, sign included.
  obj.Table().Add(mockdev::MakeTag("\xCE\xC2\xB6\xC8", 0, -1, "", 12.5f, "x"));
  const Bytes golden = GoldenBlob();
  ASSERT_EQ(golden.size(), kTagEnds[2]);
  EXPECT_EQ(Store(obj), golden);

  CMockdevObj back(&ZeroClock);
  ASSERT_EQ(Load(back, golden), 3);
  const CTagItem* a = back.Table().GetAt(0);
  // Storing does not cut texts: all 300 characters come back, although GetTagDef shortens its own
  // copy.
  EXPECT_EQ(a->description, std::string(300, 'd'));
  EXPECT_EQ(a->amplitude, 20.0f);
  const CTagItem* c = back.Table().GetAt(2);
  EXPECT_EQ(c->name, "\xCE\xC2\xB6\xC8");
  EXPECT_EQ(c->type, 0);
  EXPECT_EQ(c->mode, -1);
  EXPECT_EQ(Store(back), golden);
}

TEST(MockCfgBlob, WideTextReadsAsGbk) {
  Bytes b;
  // The magic 0x043BB8D1 with its low byte first, then a count of 1.
  Put(b, {0xD1, 0xB8, 0x3B, 0x04, 0x01, 0x00, 0x00, 0x00});
  // Name "温A" in the UTF-16 form: 0xFF 0xFFFE, 2 characters, then UTF-16LE.
  Put(b, {0xFF, 0xFE, 0xFF, 0x02, 0x29, 0x6E, 0x41, 0x00});
  // Two empty texts, the 32-bit numbers 2 and 0, the base as length 1 and '7', then 00 00 A0 41,
  // which is 20.0f.
  Put(b, {0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, '7', 0x00, 0x00, 0xA0, 0x41});
  CMockdevObj obj(&ZeroClock);
  ASSERT_EQ(Load(obj, b), 1);
  // The literal is split because "\xC2A" would be read as one hex escape.
  EXPECT_EQ(obj.Table().GetAt(0)->name, "\xCE\xC2" "A");
  EXPECT_EQ(obj.Table().GetAt(0)->base, "7");
}

TEST(MockCfgBlob, WrongMagicLoadsNothing) {
  Bytes b = GoldenBlob();
  b[0] ^= 1;
  CMockdevObj obj(&ZeroClock);
  EXPECT_EQ(Load(obj, b), 0);
  DrvTagDef def;
  EXPECT_EQ(obj.GetTagDef(0, &def), DRV_ERR_NOMORETAGS);
  // A table that is there already stays as it is.
  ASSERT_EQ(Load(obj, GoldenBlob()), 3);
  EXPECT_EQ(Load(obj, b), 3);
}

TEST(MockCfgBlob, TruncationKeepsCompleteTags) {
  const Bytes golden = GoldenBlob();
  CMockdevObj obj(&ZeroClock);
  for (size_t cut = 0; cut <= golden.size(); ++cut) {
    const Bytes part(golden.begin(), golden.begin() + static_cast<long>(cut));
    int expect = 0;
    // A tag counts once the cut reaches its end offset, so a cut exactly at kTagEnds[0] already
    // gives 1.
    for (int i = 0; i < 3; ++i) expect += cut >= kTagEnds[i];
    // A cut below four bytes holds no full magic and leaves the table alone, so the tags of the
    // previous round would be counted without this.
    obj.Table().RemoveAll();
    EXPECT_EQ(Load(obj, part), expect) << cut;
  }
}

TEST(MockCfgBlob, HostileCountsAndLengthsAllocateNoMoreThanTheBlob) {
  const Bytes golden = GoldenBlob();
  const Bytes tag_b(golden.begin() + kTagEnds[0], golden.begin() + kTagEnds[1]);
  struct Case {
    const char* what;
    Bytes blob;
    int tags;
  };
  std::vector<Case> cases;
  {
    Bytes b;
    // The count claims 2147483647 tags but one follows; reading has to stop at the end of the
    // data.
    Put(b, {0xD1, 0xB8, 0x3B, 0x04, 0xFF, 0xFF, 0xFF, 0x7F});
    b.insert(b.end(), tag_b.begin(), tag_b.end());
    cases.push_back({"count 0x7FFFFFFF", b, 1});
  }
  {
    Bytes b;
    // 0x80000000 is negative as a signed count, so the complete tag behind it is not read.
    Put(b, {0xD1, 0xB8, 0x3B, 0x04, 0x00, 0x00, 0x00, 0x80});
    b.insert(b.end(), tag_b.begin(), tag_b.end());
    cases.push_back({"negative count", b, 0});
  }
  {
    Bytes b;
    Put(b, {0xD1, 0xB8, 0x3B, 0x04, 0x03, 0x00, 0x00, 0x00});
    b.insert(b.end(), tag_b.begin(), tag_b.end());
    Put(b, {0xFF, 0xFD, 0xFF, 'a', 'b'});
    cases.push_back({"u16 length 0xFFFD past the end", b, 1});
  }
  {
    Bytes b;
    Put(b, {0xD1, 0xB8, 0x3B, 0x04, 0x03, 0x00, 0x00, 0x00});
    b.insert(b.end(), tag_b.begin(), tag_b.end());
    // The name "n" is complete, but the next text claims 0xFFFFFFFF bytes with one left. The
    // unfinished tag is dropped and only the first remains.
    Put(b, {0x01, 'n', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'z'});
    cases.push_back({"u32 length 0xFFFFFFFF past the end", b, 1});
  }
  {
    Bytes b;
    Put(b, {0xD1, 0xB8, 0x3B, 0x04, 0x03, 0x00, 0x00, 0x00});
    // After the wide mark FF FE FF, the length is widened twice, to 0x7FFFFFFF. At two bytes a
    // character that is 4294967294 bytes, more than a signed 32-bit size can hold.
    Put(b, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x41, 0x00});
    cases.push_back({"wide text of 0x7FFFFFFF characters", b, 0});
  }
  for (const Case& c : cases) {
    CMockdevObj obj(&ZeroClock);
    g_max_alloc = 0;
    g_track = true;
    const int tags = Load(obj, c.blob);
    g_track = false;
    EXPECT_EQ(tags, c.tags) << c.what;
    // The only block not sized by the blob is the table's first array block.
    EXPECT_LE(g_max_alloc, c.blob.size() + mockdev::MockTagTable::kGrowBy * sizeof(void*)) << c.what;
  }
}

TEST(MockCfgBlob, MutatedBlobsEndCleanly) {
  const Bytes golden = GoldenBlob();
  // A fixed seed, so a failing round number leads to the same bytes again.
  std::mt19937 rng(20261217);
  CMockdevObj obj(&ZeroClock);
  CMockdevObj copy(&ZeroClock);
  for (int round = 0; round < 800; ++round) {
    Bytes b = golden;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0: b[at] = static_cast<uint8_t>(rng()); break;
        case 1: b[at] = 0xFF; break;
        default: b.resize(at); break;
      }
      // A cut at 0 leaves nothing, and the next edit would take a remainder by zero.
      if (b.empty()) break;
    }
    obj.Table().RemoveAll();
    g_max_alloc = 0;
    g_track = true;
    const int tags = Load(obj, b);
    g_track = false;
    // A tag needs at least 16 bytes: four empty texts of one byte each and three 4-byte numbers.
    // The blob's size therefore limits the tags, whatever its count says.
    ASSERT_LE(tags, 3 + static_cast<int>(b.size()) / 16) << round;
    ASSERT_LE(g_max_alloc, b.size() + mockdev::MockTagTable::kGrowBy * sizeof(void*)) << round;
    // Whatever was loaded stores and loads again to the same bytes.
    const Bytes again = Store(obj);
    copy.Table().RemoveAll();
    Load(copy, again);
    ASSERT_EQ(Store(copy), again) << round;
  }
}

}  // namespace
