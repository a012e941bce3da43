// The record layout, record pages read back, and the page index on its own.
#include "server/storage/soe/soe_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "common/net/lzo_codec.h"  // the LZO helpers, to build odd pages
#include "server/storage/soe/soe_page.h"
#include "server/storage/soe/tests/soe_test_util.h"

namespace {

using namespace soe_test;

// ---- the record layout ----------------------------------------------------------

TEST(SoeRecordLayout, GoldenBytes) {
  // Fields get values that differ from their neighbours, with negative ones in the signed fields,
  // so a swapped offset, a wrong width or another byte order shows up in the comparison. The
  // braces zero the rest, which makes the bytes left unassigned part of the check too.
  SoeRecord r{};
  r.time = 0x0000001122334455LL;
  r.key = 0x01020304;
  r.type = -2;
  r.argtype = -3;
  r.arglen = 240;
  r.reserved1[0] = 0xA1;
  r.reserved1[3] = 0xA4;
  std::strcpy(r.src, "AB");
  std::strcpy(r.des, "C");
  r.arg[0] = 0x99;
  r.arg[239] = 0x77;
  r.reserved2[7] = 0x5A;

  // The expected image is placed by offset, not through the struct: src starts at 24, des at 24 +
  // 80 = 104, arg at 104 + 160 = 264 and reserved2 at 264 + 240 = 504. Record pages hold these 512
  // bytes packed, so moving a field would misread volumes already written.
  Bytes want(512, 0);
  const uint8_t head[] = {0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00,  // time
                          0x04, 0x03, 0x02, 0x01,                          // key
                          0xFE, 0xFF, 0xFF, 0xFF,                          // type -2
                          0xFD, 0xFF,                                      // argtype -3
                          0xF0, 0x00,                                      // arglen 240
                          0xA1, 0x00, 0x00, 0xA4};                         // reserved
  std::memcpy(want.data(), head, sizeof(head));
  want[24] = 'A';
  want[25] = 'B';
  want[104] = 'C';
  want[264] = 0x99;
  want[503] = 0x77;
  want[511] = 0x5A;
  EXPECT_EQ(std::memcmp(&r, want.data(), 512), 0);
}

// NormalizeSoe has to clear what lies behind a text's NUL and behind arglen, so that equal records
// are equal byte for byte. ForceSoeBounds is checked for the limits alone: a final NUL in the text
// and an arglen of at most 240.
TEST(SoeRecordLayout, NormaliseAndForceBounds) {
  SoeRecord r{};
  std::memset(r.src, 'x', sizeof(r.src));
  r.src[3] = '\0';
  // No NUL at all in this text: normalising has to put one into the last of the 160 bytes, which
  // leaves a length of 159.
  std::memset(r.des, 'y', sizeof(r.des));
  r.arglen = 10;
  std::memset(r.arg, 0xEE, sizeof(r.arg));
  NormalizeSoe(r);
  EXPECT_STREQ(r.src, "xxx");
  for (size_t i = 3; i < sizeof(r.src); ++i) EXPECT_EQ(r.src[i], 0) << i;
  EXPECT_EQ(std::strlen(r.des), 159u);
  // With arglen 10 the bytes 0 to 9 are payload and stay, and byte 10 is the first one cleared.
  EXPECT_EQ(r.arg[9], 0xEE);
  for (size_t i = 10; i < sizeof(r.arg); ++i) EXPECT_EQ(r.arg[i], 0) << i;

  SoeRecord b{};
  std::memset(b.src, 'x', sizeof(b.src));
  b.arglen = 1000;
  ForceSoeBounds(b);
  EXPECT_EQ(b.src[79], 0);
  EXPECT_EQ(b.src[78], 'x');
  EXPECT_EQ(b.arglen, 240);
}

// ---- record pages read back ---------------------------------------------------------

TEST(SoePageTest, OnlySoundPagesUnpack) {
  // One pack buffer serves all the checks below, so state left by an earlier page could leak into
  // a later answer. A sound page with two records is packed once and then spoiled in one field at
  // a time.
  SoePackBuf buf;
  ASSERT_TRUE(buf.Ready());
  SoeRecord two[2] = {Rec(kT0), Rec(kT0 + 5)};
  Bytes good(kPageSize);
  ASSERT_TRUE(buf.Pack(two, 2, good.data()));
  SoePageHeader gh;
  std::memcpy(&gh, good.data(), sizeof(gh));

  // A page whose packed data unpacks to 100 bytes: not a whole record.
  Bytes odd(kPageSize, 0);
  {
    // 100 bytes hold no whole 512-byte record, so a count of 0 agrees with 100 / 512 rounded down,
    // and the remainder is what gives the page away. The packed stream itself is valid, made by
    // the same codec as a real page.
    Bytes raw(100, 0x41), wrk(LzoWorkMemSize());
    Bytes packed(200);
    const int32_t n = LzoCompress(raw.data(), 100, packed.data(), wrk.data());
    ASSERT_GT(n, 0);
    SoePageHeader h = gh;
    // The used length counts the 40 header bytes as well as the packed data.
    h.used = 40 + static_cast<uint32_t>(n);
    h.count = 0;
    h.unpacked = 100;
    std::memcpy(odd.data(), &h, sizeof(h));
    std::memcpy(odd.data() + 40, packed.data(), static_cast<size_t>(n));
  }
  struct Case {
    const char* what;
    size_t off;  // where `value` (little-endian, `width` bytes) is written into the good page
    uint64_t value;
    int width;
    bool ok;
    uint32_t count;
  };
  // Each limit is tried just past its edge: 4097 in a page of 4096 bytes, 256 records where 255 is
  // the most, and 131073 unpacked bytes against 131072, which is 256 * 512. The good page holds
  // times kT0 and kT0 + 5, so a first time of kT0 + 6 lies behind the last one.
  const Case cases[] = {
      {"sound", 0, 0x75, 1, true, 2},
      {"marker", 0, 0x76, 1, false, 0},
      {"used past the page", 4, 4097, 4, false, 0},
      {"count 256", 34, 256, 2, false, 0},
      {"count disagrees", 34, 3, 2, false, 0},
      {"unpacked length too large", 36, 131073, 4, false, 0},
      {"first time disagrees", 16, static_cast<uint64_t>(kT0 - 1), 8, false, 0},
      {"first after last", 16, static_cast<uint64_t>(kT0 + 6), 8, false, 0},
      {"empty page", 4, 40, 4, false, 0},  // used 40 but a count of 2
  };
  for (const Case& c : cases) {
    // Working on a fresh copy keeps the faults apart; otherwise the marker damage would make the
    // later cases fail for the wrong reason.
    Bytes page = good;
    PutLe(page, c.off, c.value, c.width);
    std::memcpy(buf.Page(), page.data(), kPageSize);
    EXPECT_EQ(buf.Unpack(), c.ok) << c.what;
    // A refused page must report 0 records. The sound case runs first and leaves a count of 2, so
    // a stale count would be caught by the case after it.
    EXPECT_EQ(buf.Count(), c.count) << c.what;
  }
  std::memcpy(buf.Page(), odd.data(), kPageSize);
  EXPECT_FALSE(buf.Unpack());
  // A page without records: used 40, count 0, nothing to unpack.
  Bytes empty(kPageSize, 0);
  PutLe(empty, 0, kSoePageMarker, 4);
  PutLe(empty, 4, 40, 4);
  std::memcpy(buf.Page(), empty.data(), kPageSize);
  EXPECT_TRUE(buf.Unpack());
  EXPECT_EQ(buf.Count(), 0u);
  // Records out of time order.
  SoeRecord swapped[2] = {Rec(kT0 + 5), Rec(kT0)};
  // Pack succeeds on records in falling time order, so the order is a matter for Unpack. It writes
  // straight into the buffer's own page, which is where Unpack reads from.
  ASSERT_TRUE(buf.Pack(swapped, 2, buf.Page()));
  SoePageHeader sh;
  std::memcpy(&sh, buf.Page(), sizeof(sh));
  sh.first_time = kT0;  // a header that agrees with the ends
  sh.last_time = kT0;
  std::memcpy(buf.Page(), &sh, sizeof(sh));
  EXPECT_FALSE(buf.Unpack());
}

// ---- the index on its own ---------------------------------------------------------------

struct FakeSink : ISoeIndexSink {
  // Holds the last bytes written for each table page. A failed write leaves the older copy in
  // place, as a failed disk write might.
  std::map<uint32_t, Bytes> pages;
  bool fail = false;
  bool WriteIndexPage(uint32_t n, const uint8_t* bytes) override {
    if (fail) return false;
    pages[n] = Bytes(bytes, bytes + 4096);
    return true;
  }
};

// Reference: the chain as a list of (first time, page).
struct RefChain {
  std::vector<std::pair<int64_t, int32_t>> list;
  // A new page goes behind the pages with the same first time. With times 100, 200, 200, 300 an
  // insert at 200 lands at position 3, just before 300.
  void Insert(int64_t t, int32_t p) {
    if (list.empty() || t < list.front().first) {
      list.insert(list.begin(), {t, p});
      return;
    }
    size_t at = 0;
    while (at < list.size() && list[at].first <= t) ++at;
    list.insert(list.begin() + static_cast<long>(at), {t, p});
  }
  // Gives the last page whose first time is strictly below t, or the head if there is none. With
  // first times 100, 200, 200, 300 and t = 200 the answer is the page of 100, because its end may
  // still hold records of time 200.
  int32_t FindFirst(int64_t t) const {
    if (list.empty()) return -1;
    size_t i = 0;
    while (i + 1 < list.size() && list[i + 1].first < t) ++i;
    return list[i].second;
  }
  // Uses <= where FindFirst uses <, since a new record goes behind the ones of its own time: with
  // 100, 200, 200, 300 and t = 200 this gives the second 200 and the page of 300 as its follower.
  // A time before the head gives the head and no follower.
  std::pair<int32_t, int32_t> FindForInsert(int64_t t) const {
    if (list.empty()) return {-1, -1};
    if (t < list.front().first) return {list.front().second, -1};
    size_t i = 0;
    while (i + 1 < list.size() && list[i + 1].first <= t) ++i;
    return {list[i].second, i + 1 < list.size() ? list[i + 1].second : -1};
  }
};

// Walks from entry 1, which is the head of a chain that isn't empty, until the link 0. The size
// bound stops a cyclic chain after LiveCount() + 1 entries, and that surplus entry makes the
// comparison with the reference fail instead of hanging the test.
std::vector<std::pair<int64_t, int32_t>> ChainOf(const SoeIndex& idx) {
  std::vector<std::pair<int64_t, int32_t>> out;
  for (uint32_t e = idx.Empty() ? 0 : 1; e != 0 && out.size() <= idx.LiveCount(); e = idx.Next(e)) {
    out.push_back({idx.Entry(e).first, idx.Entry(e).page});
  }
  return out;
}

TEST(SoeIndexTest, MatchesAReferenceAndWritesEveryChange) {
  auto idx = std::make_unique<SoeIndex>();
  FakeSink sink;
  idx->SetSink(&sink);
  RefChain ref;
  // The fixed seed makes a failing operation number repeatable. Page numbers count up and are not
  // reused, so a page identifies its entry in both chains even when many first times are equal.
  std::mt19937 rng(5);
  int32_t next_page = 5000;
  for (int op = 0; op < 3000; ++op) {
    const unsigned kind = rng() % 10;
    if (kind < 6 || ref.list.empty()) {
      const int64_t t = 1000 + static_cast<int64_t>(rng() % 700) * 3;  // many equal times
      ASSERT_TRUE(idx->InsertEntry(t, next_page));
      ref.Insert(t, next_page++);
    } else if (kind < 8) {
      const size_t i = rng() % ref.list.size();
      const auto victim = ref.list[i];
      // Removal must work both with the page's first time and with 0 in its place, so the two
      // forms are mixed at random.
      ASSERT_TRUE(idx->RemoveEntry(static_cast<uint32_t>(victim.second), (rng() % 2) ? victim.first : 0));
      ref.list.erase(ref.list.begin() + static_cast<long>(i));
    } else {
      // Lower a page's first time as far as its predecessor allows.
      const size_t i = rng() % ref.list.size();
      // Staying at or above the predecessor's first time keeps the chain sorted, so the reference
      // can change the time in place without moving the element. The head has no predecessor and
      // may fall as far as 1.
      const int64_t floor = i == 0 ? 1 : ref.list[i - 1].first;
      const int64_t t = std::max(floor, ref.list[i].first - static_cast<int64_t>(rng() % 5));
      ASSERT_TRUE(idx->UpdateFirstTime(static_cast<uint32_t>(ref.list[i].second), ref.list[i].first, t));
      ref.list[i].first = t;
    }
    ASSERT_EQ(ChainOf(*idx), ref.list) << op;
    ASSERT_EQ(idx->LiveCount(), ref.list.size());
    // Probes run from 1000 to 3199 while inserted times end at 1000 + 699 * 3 = 3097, so some
    // lookups fall behind the last page.
    const int64_t probe = 1000 + static_cast<int64_t>(rng() % 2200);
    const uint32_t ff = idx->FindFirst(probe);
    // Entry 0 stands for no entry, which the reference expresses as page -1.
    ASSERT_EQ(ff == 0 ? -1 : idx->Entry(ff).page, ref.FindFirst(probe)) << op;
    const SoeIndex::Spot spot = idx->FindForInsert(probe);
    const auto want = ref.FindForInsert(probe);
    ASSERT_EQ(spot.entry == 0 ? -1 : idx->Entry(spot.entry).page, want.first) << op;
    ASSERT_EQ(spot.next == 0 ? -1 : idx->Entry(spot.next).page, want.second) << op;
    // Every change reached the table pages written out.
    if (op % 50 == 0) {
      // At 16 bytes an entry, a table page holds 256, so these eight cover entries 0 to 2047. A
      // page the sink has not received must still be all zeros in memory, or a change was missed.
      for (uint32_t n = 0; n < 8; ++n) {
        const Bytes mem(idx->TablePage(n), idx->TablePage(n) + 4096);
        const auto it = sink.pages.find(n);
        ASSERT_EQ(it == sink.pages.end() ? Bytes(4096, 0) : it->second, mem) << op << " page " << n;
      }
    }
  }
}

TEST(SoeIndexTest, FailedPageWritesAreRetried) {
  auto idx = std::make_unique<SoeIndex>();
  FakeSink sink;
  idx->SetSink(&sink);
  sink.fail = true;
  // The insert succeeds although the sink refuses the page: the entry is in memory and the page is
  // counted as unwritten.
  ASSERT_TRUE(idx->InsertEntry(100, 5000));
  EXPECT_EQ(idx->UnwrittenPages(), 1u);
  sink.fail = false;
  ASSERT_TRUE(idx->InsertEntry(50000, 6000));  // entry 2, the same table page
  EXPECT_EQ(idx->UnwrittenPages(), 0u);
  // Table pages go out whole, so the one successful write carries entry 1 from the failed attempt
  // along with entry 2.
  EXPECT_EQ(sink.pages[0], Bytes(idx->TablePage(0), idx->TablePage(0) + 4096));
}

TEST(SoeIndexTest, DirectoryIsThinnedWherePagesLieClosest) {
  auto idx = std::make_unique<SoeIndex>();
  // These 255 evenly spaced times fill the directory to its limit without any thinning. No sink is
  // set, and the inserts succeed all the same.
  for (int i = 1; i <= 255; ++i) ASSERT_TRUE(idx->InsertEntry(1000 * i, 5000 + i));
  EXPECT_EQ(idx->Dir().Count(), 255);
  // The 256th time sits 500 after the first pair: the closest gap, first found.
  ASSERT_TRUE(idx->InsertEntry(1500, 6000));
  EXPECT_EQ(idx->Dir().Count(), 255);
  EXPECT_EQ(idx->Dir().At(0).time, 1000);
  EXPECT_EQ(idx->Dir().At(1).time, 2000);
  // A time before every pair: pair 0 is replaced, never thinned away.
  ASSERT_TRUE(idx->InsertEntry(10, 6001));
  EXPECT_EQ(idx->Dir().At(0).time, 10);
  EXPECT_EQ(idx->Dir().At(0).entry, 1u);
  // Lookups stay right without their pairs.
  EXPECT_EQ(idx->Entry(idx->FindFirst(1501)).page, 6000);
  EXPECT_EQ(idx->Entry(idx->FindForInsert(1999).entry).page, 6000);
}

TEST(SoeIndexTest, EqualTimesOnePairAndSplitHalvesStayTogether) {
  auto idx = std::make_unique<SoeIndex>();
  ASSERT_TRUE(idx->InsertEntry(100, 5000));
  ASSERT_TRUE(idx->InsertEntry(100, 5001));
  // Three pages share one first time but need one directory pair, as the chain links the others
  // behind the first.
  ASSERT_TRUE(idx->InsertEntry(100, 5002));
  EXPECT_EQ(idx->Dir().Count(), 1);
  // The newer half of page 5000 is listed right after it, before the other
  // pages of the same time.
  ASSERT_TRUE(idx->InsertEntry(100, 5003, 5000, 100));
  const auto chain = ChainOf(*idx);
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain[0].second, 5000);
  EXPECT_EQ(chain[1].second, 5003);
  EXPECT_EQ(chain[2].second, 5001);
  EXPECT_EQ(chain[3].second, 5002);
  // A freed entry is the next one allocated.
  ASSERT_TRUE(idx->RemoveEntry(5001));
  // Entries 1 to 4 were taken in order, so an index that ignored the freed one would go on with
  // entry 5. The cursor is read before the insert because the insert uses it up.
  const uint32_t cursor = idx->Cursor();
  ASSERT_TRUE(idx->InsertEntry(200, 5004));
  EXPECT_LT(cursor, 5u);
  EXPECT_EQ(idx->Entry(cursor).page, 5004);
}

}  // namespace
