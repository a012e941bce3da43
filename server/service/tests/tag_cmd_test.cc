// Tag definition operations of the server object and the four tag commands.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base_util.h"
#include "common/digest.h"
#include "server/service/cmd_tag.h"
#include "server/service/srv_main.h"
#include "testsupport/raw_client.h"
#include "server/service/tests/srv_fixture.h"

namespace {

// Drives tag definitions through a running server at two levels: direct AddTag and DelTag calls on
// the server object, then the same operations as framed requests from a logged-in client. The
// record builders supply two contrasting definitions, and each change is checked against the
// index, the real-time record and, by restarting on the same files, the main volume. Failure tests
// swap the volume's descriptor for a read-only one in a scope that must end before writes are
// expected to work again. AddTag rewrites the record it is given, so tests pass a copy and read
// the id and outcome from it: 2 created, 1 changed, 0 neither.
void SetText(char* field, size_t width, const std::string& text) {
  memset(field, 0, width);
  memcpy(field, text.data(), std::min(text.size(), width));
}

// Every attribute set, so a test sees which ones a change took over.
t_qeltag TagA(const std::string& name) {
  // Value initialisation zeroes whatever is not set below, such as id and outcome. ExpectSameDef
  // compares raw bytes, so a field left with stack contents would make equal definitions differ.
  t_qeltag t{};
  t.type = VT_FLOAT32;
  t.kind = 1;
  t.compMode = COMP_ABSOLUTE;
  t.COMPDEV = 1.0f;
  SetText(t.name, sizeof(t.name), name);
  SetText(t.description, sizeof(t.description), "desc A");
  SetText(t.unit, sizeof(t.unit), "kPa");
  t.precision = 2;
  t.interpolation = 1;
  t.archive = 1;
  t.low = 0.0f;
  t.high = 100.0f;
  t.EXCDEV = 0.5f;
  t.EXCMIN = 1;
  t.EXCMAX = 60;
  t.COMPMIN = 10;
  t.COMPMAX = 600;
  // No mask bit covers these bytes. The 0x11 pattern here against 0x22 in TagB shows whether a
  // change copied the whole record instead of merging the named fields.
  memset(t.reserved3, 0x11, sizeof(t.reserved3));
  return t;
}

// Differs from TagA in every attribute a request can carry.
t_qeltag TagB(const std::string& name) {
  t_qeltag t{};
  // The type stays the same as in TagA, since a different type is refused as a whole and no merge
  // could be observed.
  t.type = VT_FLOAT32;
  t.kind = 2;
  t.compMode = COMP_PERCENT;
  t.COMPDEV = 2.5f;
  SetText(t.name, sizeof(t.name), name);
  SetText(t.description, sizeof(t.description), "desc B");
  SetText(t.unit, sizeof(t.unit), "bar");
  t.precision = 4;
  t.interpolation = 0;
  t.archive = 0;
  t.low = -50.0f;
  t.high = 50.0f;
  t.EXCDEV = 1.0f;
  t.EXCMIN = 2;
  t.EXCMAX = 120;
  t.COMPMIN = 20;
  t.COMPMAX = 900;
  memset(t.reserved3, 0x22, sizeof(t.reserved3));
  return t;
}

// Same definition, outcome byte aside.
void ExpectSameDef(t_qeltag a, t_qeltag b, const std::string& what) {
  // Both records are by-value copies, so clearing the outcome does not disturb the caller's. The
  // byte comparison takes in the id, the reserved bytes and whatever stands behind the text in
  // each field, which SetText zeroes.
  a.outcome = b.outcome = 0;
  EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0) << what;
}

// Makes every write to a file fail (reads still work) while it lives: the
// process's descriptor of the file is swapped for a read-only one.
class WriteBlock {
 public:
  explicit WriteBlock(const std::string& file) {
    char real[PATH_MAX];
    // The links under /proc/self/fd hold resolved absolute paths and are compared as plain text
    // below, so the given path has to be resolved the same way first.
    const std::string path = realpath(file.c_str(), real) ? std::string(real) : file;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
      char link[PATH_MAX];
      const std::string p = std::string("/proc/self/fd/") + e->d_name;
      // readlink does not end its result with a NUL; one byte of the buffer is held back for the
      // terminator set below. Entries that are no links, such as "." and "..", give -1 and are
      // skipped.
      ssize_t n = readlink(p.c_str(), link, sizeof(link) - 1);
      if (n <= 0) continue;
      link[n] = '\0';
      if (path == link) fd_ = atoi(e->d_name);
    }
    closedir(d);
    if (fd_ < 0) return;
    // The duplicate keeps the original open file alive while its number points elsewhere. It has
    // to be taken before dup2, which closes what the number referred to.
    saved_ = dup(fd_);
    int ro = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The server goes on using the same descriptor number, which now refers to a read-only opening
    // of the file, so its writes fail and its reads succeed. If a step fails, the number still
    // refers to the original file, and setting fd_ to -1 tells the destructor there is nothing to
    // restore.
    if (saved_ < 0 || ro < 0 || dup2(ro, fd_) < 0) fd_ = -1;
    // After dup2 the swapped number holds its own reference to the read-only opening, so this
    // extra descriptor can go.
    if (ro >= 0) close(ro);
  }
  ~WriteBlock() {
    // Puts the original open file back under its number, after which the server can write again
    // without reopening anything.
    if (fd_ >= 0) dup2(saved_, fd_);
    if (saved_ >= 0) close(saved_);
  }
  WriteBlock(const WriteBlock&) = delete;
  WriteBlock& operator=(const WriteBlock&) = delete;
  // False when the file was not open in this process or the swap failed. Tests assert it first,
  // because without the block the writes they expect to fail would succeed.
  bool Active() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

// A whole server in a temporary folder; Restart brings up a fresh server
// object on the same files.
class TagServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ts_.Start()); }
  CSrv_Main& srv() { return ts_.Srv(); }
  void Restart() { ASSERT_TRUE(ts_.Restart()); }
  // The main volume takes both the tag definitions and the operator table, so blocking this one
  // file makes either kind of save fail. Dir() must end in a slash, as none is added here.
  std::string MainVolPath() { return ts_.Dir() + "work/data/" + kEdition.file_prefix + "_4.vol"; }

  // Works on a copy, so the caller's definition keeps id 0 and can be used again. The outcome
  // check means that a name which already exists fails the test instead of passing as a change.
  uint32_t Create(const t_qeltag& def) {
    t_qeltag rec = def;
    EXPECT_EQ(srv().AddTag(rec, 0xFFFF), RC_OK);
    EXPECT_EQ(rec.outcome, 2);
    return rec.id;
  }
  // Looks the name up in the index in memory. After Restart that index belongs to a fresh server
  // object, so the same call then shows what reached the disk.
  bool Stored(const std::string& name, t_qeltag& out) { return srv().TagIdx().GetAttr(name.c_str(), out); }
  // The real-time record's compression deviation; -1 without a numeric record.
  float RtCompDev(uint32_t id) {
    // The callback runs just for a numeric record, so -1 survives when there is none. No test
    // definition has a negative deviation, which keeps the marker distinct from real values (1.0
    // in TagA, 2.5 in TagB).
    float dev = -1.0f;
    srv().RealTab().WithNumeric(id, [&](TagRtRecord& r) { dev = r.compDev; });
    return dev;
  }

  qel_test::TestServer ts_;
};

// ---- AddTag ------------------------------------------------------------------

TEST_F(TagServerTest, NewTagsGetConsecutiveIdsAndRealTimeRecords) {
  const uint32_t before = srv().TagIdx().MaxId();
  const uint32_t id1 = Create(TagA("N1"));
  const uint32_t id2 = Create(TagA("N2"));
  EXPECT_EQ(id1, before + 1);
  EXPECT_EQ(id2, before + 2);
  EXPECT_FLOAT_EQ(RtCompDev(id2), 1.0f);

  t_qeltag str = TagA("S1");
  str.type = VT_STRING;
  const uint32_t id3 = Create(str);
  // A string tag has no numeric record, so RtCompDev could not show its presence; it is looked up
  // among the variable-length ones.
  EXPECT_TRUE(srv().RealTab().HasVar(id3));

  Restart();
  t_qeltag got;
  ASSERT_TRUE(Stored("N2", got));
  EXPECT_EQ(got.id, id2);
  ExpectSameDef(got, [&] { t_qeltag e = TagA("N2"); e.id = id2; return e; }(), "after restart");
  EXPECT_FLOAT_EQ(RtCompDev(id2), 1.0f);
}

TEST_F(TagServerTest, RefusedRequestsCreateNothing) {
  struct Case {
    const char* what;
    std::string name;
    uint8_t type;
    ResultCode rc;
  } const kCases[] = {
      {"empty name", "", VT_FLOAT32, RC_FAIL},
      {"type 0", "BAD0", 0, RC_BAD_TYPE},
      {"type 8", "BAD8", 8, RC_BAD_TYPE},
  };
  const uint32_t count = srv().TagIdx().DefCount();
  // An unchanged highest id shows that these requests are turned away before an id is drawn. A
  // failed store is different: there the id is used up.
  const uint32_t max_id = srv().TagIdx().MaxId();
  for (const Case& c : kCases) {
    t_qeltag rec = TagA(c.name);
    rec.type = c.type;
    EXPECT_EQ(srv().AddTag(rec, 0xFFFF), c.rc) << c.what;
    EXPECT_EQ(rec.outcome, 0) << c.what;
  }
  EXPECT_EQ(srv().TagIdx().DefCount(), count);
  EXPECT_EQ(srv().TagIdx().MaxId(), max_id);
}

TEST_F(TagServerTest, TypeChangeRefusedAndNothingStored) {
  const uint32_t id = Create(TagA("T1"));
  // Apart from name and type, TagB differs from the stored record throughout, so even a partial
  // merge made before the type is refused would show in the comparison.
  t_qeltag rec = TagB("T1");
  rec.type = VT_INT32;
  EXPECT_EQ(srv().AddTag(rec, 0xFFFF), RC_BAD_TYPE);
  t_qeltag got;
  ASSERT_TRUE(Stored("T1", got));
  ExpectSameDef(got, [&] { t_qeltag e = TagA("T1"); e.id = id; return e; }(), "type change");
}

// Each mask bit takes over only its own attributes; everything else keeps
// the stored values, in memory and on disk.
TEST_F(TagServerTest, EachMaskBitMergesOnlyItsFields) {
  struct Case {
    const char* what;
    TagModifyMask mask;
    void (*expect)(t_qeltag& e);  // TagA turned into what must be stored
    bool rt_comp_changes;
  } const kCases[] = {
      {"TM_DESC", TM_DESC, [](t_qeltag& e) { SetText(e.description, 80, "desc B"); }, false},
      {"TM_UNIT", TM_UNIT, [](t_qeltag& e) { SetText(e.unit, 16, "bar"); }, false},
      {"TM_COMP", TM_COMP,
       [](t_qeltag& e) {
         // The compression bit covers the exception settings too: all seven fields move together.
         // It is also the one case here that reaches the real-time record, whose deviation goes
         // from 1.0 to 2.5.
         e.compMode = COMP_PERCENT;
         e.COMPDEV = 2.5f;
         e.EXCDEV = 1.0f;
         e.EXCMIN = 2;
         e.EXCMAX = 120;
         e.COMPMIN = 20;
         e.COMPMAX = 900;
       },
       true},
      {"TM_KIND", TM_KIND, [](t_qeltag& e) { e.kind = 2; }, false},
      {"TM_ARCHIVE", TM_ARCHIVE, [](t_qeltag& e) { e.archive = 0; }, false},
      {"TM_PRECISION", TM_PRECISION, [](t_qeltag& e) { e.precision = 4; }, false},
      {"TM_INTERP", TM_INTERP, [](t_qeltag& e) { e.interpolation = 0; }, false},
      {"TM_LIMITS", TM_LIMITS,
       [](t_qeltag& e) {
         e.low = -50.0f;
         e.high = 50.0f;
       },
       false},
      {"TM_DESC|TM_KIND", TM_DESC | TM_KIND,
       [](t_qeltag& e) {
         SetText(e.description, 80, "desc B");
         e.kind = 2;
       },
       false},
  };
  // Collects what each tag must look like, so that a single restart after the loop checks every
  // case on disk.
  std::vector<t_qeltag> expected;
  for (const Case& c : kCases) {
    const std::string name = std::string("M_") + c.what;
    const uint32_t id = Create(TagA(name));
    // The request carries TagB's value in every field, so any attribute taken over without its bit
    // being set shows up as a difference from the expected record.
    t_qeltag req = TagB(name);
    ASSERT_EQ(srv().AddTag(req, c.mask), RC_OK) << c.what;
    EXPECT_EQ(req.outcome, 1) << c.what;
    EXPECT_EQ(req.id, id) << c.what;

    t_qeltag want = TagA(name);
    want.id = id;
    c.expect(want);
    // AddTag replaces the request with the merged definition. For TM_UNIT the record comes back
    // with unit "bar" and TagA's values elsewhere, although TagB was sent.
    ExpectSameDef(req, want, std::string(c.what) + ": reply record");
    t_qeltag got;
    ASSERT_TRUE(Stored(name, got));
    ExpectSameDef(got, want, std::string(c.what) + ": memory");
    EXPECT_FLOAT_EQ(RtCompDev(id), c.rt_comp_changes ? 2.5f : 1.0f) << c.what;
    expected.push_back(want);
  }
  Restart();
  for (const t_qeltag& want : expected) {
    t_qeltag got;
    ASSERT_TRUE(Stored(want.name, got)) << want.name;
    ExpectSameDef(got, want, std::string(want.name) + ": after restart");
  }
}

TEST_F(TagServerTest, UnchangedNamedAttributesChangeNothing) {
  const uint32_t id = Create(TagA("U1"));
  struct Case {
    const char* what;
    t_qeltag req;
    TagModifyMask mask;
  } const kCases[] = {
      // Everything else differs, but only the description is compared.
      {"desc equal, rest differs", [] { t_qeltag r = TagB("U1"); SetText(r.description, 80, "desc A"); return r; }(),
       TM_DESC},
      {"all bits, same definition", TagA("U1"), 0xFFFF},
      {"mask 0", TagB("U1"), 0},
      {"unused bit 0x004", TagB("U1"), 0x004},
  };
  for (const Case& c : kCases) {
    // A fresh copy is needed because AddTag writes the outcome, the id and the merged definition
    // into its argument, while the table is const.
    t_qeltag req = c.req;
    ASSERT_EQ(srv().AddTag(req, c.mask), RC_OK) << c.what;
    // Outcome 0 together with RC_OK means that the tag was found and nothing differed. The id is
    // filled in all the same, so a caller can import an existing tag just to learn its id.
    EXPECT_EQ(req.outcome, 0) << c.what;
    EXPECT_EQ(req.id, id) << c.what;
  }
  Restart();
  t_qeltag got;
  ASSERT_TRUE(Stored("U1", got));
  ExpectSameDef(got, [&] { t_qeltag e = TagA("U1"); e.id = id; return e; }(), "after restart");
}

TEST_F(TagServerTest, NanLimitAlwaysCountsAsChanged) {
  t_qeltag a = TagA("NAN");
  // NaN compares unequal to itself, so a comparison by value sees a change even when the bits are
  // identical.
  a.low = std::nanf("");
  Create(a);
  // The second pass sends the definition stored by the first and still gets outcome 1, so
  // repeating the import does not settle it.
  for (int i = 0; i < 2; ++i) {
    t_qeltag req = a;
    ASSERT_EQ(srv().AddTag(req, TM_LIMITS), RC_OK);
    EXPECT_EQ(req.outcome, 1) << i;
  }
}

TEST_F(TagServerTest, FailedStoreLeavesMemoryAlone) {
  const uint32_t id = Create(TagA("F1"));
  const uint32_t count = srv().TagIdx().DefCount();
  // Taken after F1 exists. The refused F2 uses up max_id + 1, so F3 gets max_id + 2: with a
  // highest id of 5, F2 draws 6 and F3 receives 7.
  const uint32_t max_id = srv().TagIdx().MaxId();
  {
    WriteBlock block(MainVolPath());
    ASSERT_TRUE(block.Active());
    t_qeltag req = TagB("F1");
    // The request would set the deviation to 2.5. The checks after the block expect 1.0 and TagA's
    // definition, so the store has to succeed before the index or the real-time record is touched.
    EXPECT_EQ(srv().AddTag(req, 0xFFFF), RC_FAIL);
    t_qeltag fresh = TagA("F2");
    EXPECT_EQ(srv().AddTag(fresh, 0xFFFF), RC_FAIL);
    // The id drawn for the failed tag must not reach the caller, who could otherwise use it as if
    // the tag existed.
    EXPECT_EQ(fresh.id, 0u);
  }
  t_qeltag got;
  ASSERT_TRUE(Stored("F1", got));
  ExpectSameDef(got, [&] { t_qeltag e = TagA("F1"); e.id = id; return e; }(), "memory after failed change");
  EXPECT_FLOAT_EQ(RtCompDev(id), 1.0f);
  EXPECT_FALSE(Stored("F2", got));
  EXPECT_EQ(srv().TagIdx().DefCount(), count);
  // The drawn id is not given again.
  EXPECT_EQ(Create(TagA("F3")), max_id + 2);
}

// Workers may import the same new tag at once: exactly one creates it.
TEST_F(TagServerTest, ConcurrentImportsOfOneNameCreateOneTag) {
  constexpr int kThreads = 8;
  const uint32_t count = srv().TagIdx().DefCount();
  // Both vectors have their full size before the threads start, and thread i writes just element
  // i, so no lock is needed. The definitions are identical, so a thread that comes second finds
  // nothing to change and still gets RC_OK.
  std::vector<t_qeltag> recs(kThreads, TagA("RACE"));
  std::vector<ResultCode> rcs(kThreads, RC_FAIL);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { rcs[i] = srv().AddTag(recs[i], 0xFFFF); });
  for (std::thread& t : threads) t.join();
  int created = 0;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(rcs[i], RC_OK);
    EXPECT_EQ(recs[i].id, recs[0].id);
    created += recs[i].outcome == 2;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(srv().TagIdx().DefCount(), count + 1);
}

// Workers defining different names at once, each also importing names the
// others import: every name is created once, ids are never given twice, and
// index, real-time table and main volume agree, also after a restart.
TEST_F(TagServerTest, ParallelImportsOfManyNamesKeepTheHomesInStep) {
  constexpr int kThreads = 8;
  constexpr int kOwn = 150;
  constexpr int kShared = 24;
  const uint32_t count = srv().TagIdx().DefCount();
  std::vector<std::vector<t_qeltag>> own(kThreads);
  // Counters are kept per thread and added up after the join, since plain ints shared between the
  // threads would be a data race.
  std::vector<int> shared_created(kThreads, 0);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOwn; ++i) {
        t_qeltag rec = TagA("P" + std::to_string(t) + "." + std::to_string(i));
        if (srv().AddTag(rec, 0xFFFF) != RC_OK || rec.outcome != 2) ++failures[t];
        own[t].push_back(rec);
        // Adding t makes the threads start at different shared names and then run through the same
        // cycle. With 150 rounds over 24 names each thread imports every shared name at least six
        // times, so each name is contested and the creations must add up to 24.
        t_qeltag shared = TagA("S" + std::to_string((i + t) % kShared));
        if (srv().AddTag(shared, 0xFFFF) != RC_OK) ++failures[t];
        shared_created[t] += shared.outcome == 2;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  int created = 0;
  std::vector<uint32_t> ids;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << t;
    created += shared_created[t];
    for (const t_qeltag& r : own[t]) ids.push_back(r.id);
  }
  EXPECT_EQ(created, kShared);
  for (int s = 0; s < kShared; ++s) {
    t_qeltag got;
    ASSERT_TRUE(Stored("S" + std::to_string(s), got)) << s;
    ids.push_back(got.id);
  }
  // adjacent_find sees just neighbouring duplicates, hence the sort. The list holds 8 * 150 + 24 =
  // 1224 ids, the same number by which the definition count must have grown.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an id was given twice";
  EXPECT_EQ(srv().TagIdx().DefCount(), count + kThreads * kOwn + kShared);

  // Run before and after the restart: the ids handed out during the race must match the index both
  // times, and each must have a real-time record.
  auto expect_homes = [&](const char* when) {
    for (int t = 0; t < kThreads; ++t) {
      for (const t_qeltag& r : own[t]) {
        t_qeltag got;
        ASSERT_TRUE(Stored(r.name, got)) << r.name << " " << when;
        EXPECT_EQ(got.id, r.id) << r.name << " " << when;
        EXPECT_FLOAT_EQ(RtCompDev(r.id), 1.0f) << r.name << " " << when;
      }
    }
  };
  expect_homes("before the restart");
  Restart();
  expect_homes("after the restart");
  EXPECT_EQ(srv().TagIdx().DefCount(), count + kThreads * kOwn + kShared);
}

// Changes and deletions of one tag racing each other: whatever wins, the
// index, the real-time table and the main volume end in the same state.
TEST_F(TagServerTest, RacingChangesAndDeletionsOfOneTagLeaveOneState) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // In any round two threads delete, two import TagA and two import TagB: for i = 0, threads
        // 0 and 3 delete, 1 and 4 send TagA, 2 and 5 send TagB. Result codes are ignored because
        // any order is allowed; the final state is what counts.
        if ((i + t) % 3 == 0) {
          srv().DelTag("RACE2");
        } else {
          t_qeltag rec = (i + t) % 3 == 1 ? TagA("RACE2") : TagB("RACE2");
          srv().AddTag(rec, 0xFFFF);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  t_qeltag in_memory;
  const bool exists = Stored("RACE2", in_memory);
  if (exists) {
    // Either definition may have won, so 1.0 and 2.5 are both acceptable; just the -1 of a missing
    // record is wrong.
    EXPECT_GE(RtCompDev(in_memory.id), 0.0f) << "a defined tag has its real-time record";
  }
  Restart();
  t_qeltag on_disk;
  // Absence has to agree as well: a tag deleted last must not come back from the volume.
  ASSERT_EQ(Stored("RACE2", on_disk), exists);
  if (exists) {
    ExpectSameDef(on_disk, in_memory, "the volume holds what memory held");
  }
}

// ---- DelTag ------------------------------------------------------------------

TEST_F(TagServerTest, DeleteRemovesAllThreeHomes) {
  const uint32_t id = Create(TagA("D1"));
  // The neighbour shows that a deletion takes one tag and leaves the other with its id, in memory
  // and after loading.
  const uint32_t keep = Create(TagA("D2"));
  EXPECT_EQ(srv().DelTag("D1"), RC_OK);
  EXPECT_EQ(srv().DelTag("D1"), RC_OK);        // already gone
  EXPECT_EQ(srv().DelTag("NO SUCH"), RC_OK);
  t_qeltag got;
  EXPECT_FALSE(Stored("D1", got));
  // Lookup by id is a separate way into the index from lookup by name, and both must lose the tag.
  EXPECT_FALSE(srv().TagIdx().GetDef(id, got));
  EXPECT_FLOAT_EQ(RtCompDev(id), -1.0f);
  Restart();
  EXPECT_FALSE(Stored("D1", got));
  ASSERT_TRUE(Stored("D2", got));
  EXPECT_EQ(got.id, keep);
}

TEST_F(TagServerTest, DeleteFailedOnDiskIsReportedAndTagStays) {
  const uint32_t id = Create(TagA("DF"));
  {
    WriteBlock block(MainVolPath());
    ASSERT_TRUE(block.Active());
    EXPECT_EQ(srv().DelTag("DF"), RC_FAIL);
  }
  t_qeltag got;
  ASSERT_TRUE(Stored("DF", got));
  EXPECT_FLOAT_EQ(RtCompDev(id), 1.0f);
  // Shows that the failed deletion left the record on the volume intact. The deletion is then
  // repeated, now with writes working.
  Restart();
  ASSERT_TRUE(Stored("DF", got));
  EXPECT_EQ(got.id, id);
  EXPECT_EQ(srv().DelTag("DF"), RC_OK);
  EXPECT_FALSE(Stored("DF", got));
}

// ---- SaveOptTable ------------------------------------------------------------

TEST_F(TagServerTest, OperatorTableSavedOnlyWhenChangedAndRetriedAfterFailure) {
  ASSERT_TRUE(srv().SaveOptTable());  // whatever start-up left is written
  {
    WriteBlock block(MainVolPath());
    ASSERT_TRUE(block.Active());
    // Nothing changed: true although no write could succeed.
    EXPECT_TRUE(srv().SaveOptTable());
    // Adding the role changes the table in memory, so it succeeds under the block; the save that
    // follows is the part that fails.
    ASSERT_EQ(srv().Opt().AddAct("ops", "night shift", RIGHT_READ), RC_OK);
    EXPECT_FALSE(srv().SaveOptTable());
    // The change mark has to survive a failed save. If it were cleared, the next call would take
    // the table as saved and the new role would be lost at the restart.
    EXPECT_TRUE(srv().Opt().Changed());
  }
  EXPECT_TRUE(srv().SaveOptTable());
  EXPECT_FALSE(srv().Opt().Changed());
  Restart();
  EXPECT_EQ(srv().Opt().GetRights("ops"), static_cast<uint32_t>(RIGHT_READ));
}

// ---- the tag commands over the wire ----------------------------------------------

using qel_test::Bytes;
using qel_test::Frame;
using qel_test::RawClient;

// A query reply begins with two little-endian 32-bit values, bucket and position, followed by
// whole tag records.
constexpr uint32_t kCursorLen = 8;

Bytes RecordBytes(const t_qeltag& t) {
  const auto* p = reinterpret_cast<const uint8_t*>(&t);
  return Bytes(p, p + sizeof(t));
}

t_qeltag RecordOf(const Bytes& b, size_t off = 0) {
  t_qeltag t{};
  // A payload too short for a record yields an all-zero one, so the caller's comparison fails
  // instead of reading past the buffer.
  if (b.size() >= off + sizeof(t)) memcpy(&t, b.data() + off, sizeof(t));
  return t;
}

Bytes InportPayload(TagModifyMask mask, const t_qeltag& t) {
  Bytes p(4);
  // The mask travels as four little-endian bytes before the record, which makes the payload 260
  // bytes long.
  FrameStoreLe32(p.data(), mask);
  Bytes r = RecordBytes(t);
  p.insert(p.end(), r.begin(), r.end());
  return p;
}

Bytes QueryPayload(uint32_t bucket, uint32_t pos, const std::string& name, const std::string& desc, int8_t type,
                   int8_t kind) {
  Bytes p(sizeof(TagQueryRequest), 0);
  FrameStoreLe32(p.data(), bucket);
  FrameStoreLe32(p.data() + 4, pos);
  // Fixed layout: name at 8, description at 88, type at 168, kind at 169, 170 bytes in all. A text
  // of 80 bytes fills its field without a NUL; shorter ones are followed by the zeros set above.
  memcpy(p.data() + 8, name.data(), std::min<size_t>(name.size(), 80));
  memcpy(p.data() + 88, desc.data(), std::min<size_t>(desc.size(), 80));
  // The filter value -1 stands for any type or kind and goes out as the byte 0xFF.
  p[168] = static_cast<uint8_t>(type);
  p[169] = static_cast<uint8_t>(kind);
  return p;
}

class TagWireTest : public TagServerTest {
 protected:
  void SetUp() override {
    TagServerTest::SetUp();
    ASSERT_TRUE(client_.Connect(ts_.Port()));
    ASSERT_EQ(client_.Login("admin", qel_test::kAdminPassword), 0);
  }
  // One request with its own id; checks that the reply answers it.
  Frame Ask(RawClient& c, uint8_t sub, const Bytes& payload) {
    // Ids stay within 0 to 63 and wrap around: the 64th request gets 0. Reuse is harmless because
    // each reply is awaited before the next request is sent.
    const uint8_t id = static_cast<uint8_t>(next_id_++ & 63);
    Frame r;
    EXPECT_TRUE(c.SendRaw(qel_test::MakeFrame(GRP_TAG, sub, id, payload)));
    EXPECT_TRUE(c.Receive(r, 10000));
    EXPECT_EQ(r.group, GRP_TAG + kFrameReplyGroupOffset);
    EXPECT_EQ(r.sub, sub);
    EXPECT_EQ(r.RequestId(), id);
    return r;
  }
  Frame Ask(uint8_t sub, const Bytes& payload) { return Ask(client_, sub, payload); }

  // Every page of a search; the records' names, and the number per page.
  std::vector<std::string> QueryAll(const std::string& name, const std::string& desc, int8_t type, int8_t kind,
                                    std::vector<size_t>* pages = nullptr) {
    std::vector<std::string> names;
    uint32_t bucket = 0, pos = 0;
    // The cursor from each reply is sent back unchanged until the bucket reads kTagCursorEnd. The
    // limit of 100 pages ends the loop if a cursor does not advance, and the check after it then
    // fails.
    for (int guard = 0; guard < 100 && bucket != kTagCursorEnd; ++guard) {
      Frame r = Ask(CMD_TAGQUERY, QueryPayload(bucket, pos, name, desc, type, kind));
      EXPECT_EQ(r.status, RC_OK);
      // Checked before the cursor and records are read. A full page has 8 + 1000 * 256 = 256008
      // bytes; a remainder would mean a record cut short.
      if (r.payload.size() < kCursorLen || (r.payload.size() - kCursorLen) % sizeof(t_qeltag) != 0) {
        ADD_FAILURE() << "query reply of " << r.payload.size() << " bytes";
        break;
      }
      bucket = FrameLoadLe32(r.payload.data());
      pos = FrameLoadLe32(r.payload.data() + 4);
      const size_t n = (r.payload.size() - kCursorLen) / sizeof(t_qeltag);
      if (pages != nullptr) pages->push_back(n);
      for (size_t i = 0; i < n; ++i) names.emplace_back(RecordOf(r.payload, kCursorLen + i * sizeof(t_qeltag)).name);
    }
    EXPECT_EQ(bucket, kTagCursorEnd);
    return names;
  }

  RawClient client_;
  unsigned next_id_ = 1;
};

TEST_F(TagWireTest, QueryPagesBy1000AndFiltersByEveryField) {
  constexpr int kTags = 2500;
  for (int i = 0; i < kTags; ++i) {
    char name[16];
    snprintf(name, sizeof(name), "P%04d", i);
    t_qeltag t = TagA(name);
    SetText(t.description, sizeof(t.description), i % 2 ? "odd pump" : "even pump");
    // The attributes overlap on purpose: ten integer tags, every fifth of kind 3, odd and even
    // descriptions. For "all four", P000? matches P0000 to P0009, kind 3 leaves P0000 and P0005,
    // and the even description leaves P0000.
    if (i < 10) t.type = VT_INT32;
    if (i % 5 == 0) t.kind = 3;
    Create(t);
  }
  std::vector<size_t> pages;
  std::vector<std::string> all = QueryAll("", "", -1, -1, &pages);
  EXPECT_EQ(pages, (std::vector<size_t>{1000, 1000, 500}));
  // Names are sorted first because unique finds just adjacent repeats. A tag delivered on two
  // pages would show here, while one skipped between pages shows in the size.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kTags));

  struct Case {
    const char* what;
    const char* name;
    const char* desc;
    int8_t type, kind;
    size_t count;
  } const kCases[] = {
      {"name wildcard", "P00*", "", -1, -1, 100},
      {"name substring", "249", "", -1, -1, 13},  // P0249, P1249, P2249, P2490..P2499
      {"description", "", "odd", -1, -1, 1250},
      {"type", "*", "", VT_INT32, -1, 10},
      {"kind", "", "*", -1, 3, 500},
      {"all four", "P000?", "even*", VT_INT32, 3, 1},  // P0000
      {"nothing", "NO_SUCH", "", -1, -1, 0},
  };
  for (const Case& c : kCases) {
    // Emptied for each case, so after the loop it holds the pages of the last one. The search
    // without a match must therefore stay last in the table.
    pages.clear();
    EXPECT_EQ(QueryAll(c.name, c.desc, c.type, c.kind, &pages).size(), c.count) << c.what;
  }
  // A search that finds nothing answers the cursor alone, in one page.
  EXPECT_EQ(pages, (std::vector<size_t>{0}));
}

TEST_F(TagWireTest, InportCreatesChangesAndRefuses) {
  Frame r = Ask(CMD_TAGINPORT, InportPayload(0xFFFF, TagA("W1")));
  ASSERT_EQ(r.status, RC_OK);
  ASSERT_EQ(r.payload.size(), sizeof(t_qeltag));
  t_qeltag created = RecordOf(r.payload);
  EXPECT_EQ(created.outcome, 2);
  EXPECT_NE(created.id, 0u);

  // Only the unit is named: the reply shows the definition as now held.
  r = Ask(CMD_TAGINPORT, InportPayload(TM_UNIT, TagB("W1")));
  ASSERT_EQ(r.status, RC_OK);
  t_qeltag want = TagA("W1");
  want.id = created.id;
  SetText(want.unit, sizeof(want.unit), "bar");
  EXPECT_EQ(RecordOf(r.payload).outcome, 1);
  ExpectSameDef(RecordOf(r.payload), want, "reply of a unit change");

  t_qeltag typed = TagA("W1");
  typed.type = VT_INT64;
  r = Ask(CMD_TAGINPORT, InportPayload(0xFFFF, typed));
  EXPECT_EQ(r.status, RC_BAD_TYPE);
  // A refusal of this kind still answers with a whole record, unlike a request of the wrong
  // length, whose reply is empty.
  EXPECT_EQ(r.payload.size(), sizeof(t_qeltag));

  // A name made of the NUL that the text forcing leaves: nothing stored.
  const uint32_t count = srv().TagIdx().DefCount();
  t_qeltag nameless = TagA("");
  // A made-up id in the request must not be echoed: the reply is expected to carry 0, as no tag
  // was created.
  nameless.id = 77;
  r = Ask(CMD_TAGINPORT, InportPayload(0xFFFF, nameless));
  EXPECT_EQ(r.status, RC_FAIL);
  EXPECT_EQ(RecordOf(r.payload).id, 0u);
  EXPECT_EQ(srv().TagIdx().DefCount(), count);

  // Full text fields lose their last byte and stale bytes behind the text.
  t_qeltag full = TagA(std::string(80, 'L'));
  memset(full.unit, 'u', sizeof(full.unit));
  r = Ask(CMD_TAGINPORT, InportPayload(0xFFFF, full));
  ASSERT_EQ(r.status, RC_OK);
  t_qeltag got;
  ASSERT_TRUE(Stored(std::string(79, 'L'), got));
  EXPECT_EQ(std::string(got.unit), std::string(15, 'u'));
}

TEST_F(TagWireTest, GetAttrAnswersTheRecordOr48) {
  const uint32_t id = Create(TagA("G1"));
  // The request is a full record of which just the name is filled in. A lookup that finds nothing
  // also answers with a full-size record, so the status tells the two apart.
  t_qeltag ask{};
  SetText(ask.name, sizeof(ask.name), "G1");
  Frame r = Ask(CMD_TAGGETATTR, RecordBytes(ask));
  EXPECT_EQ(r.status, RC_OK);
  t_qeltag want = TagA("G1");
  want.id = id;
  ExpectSameDef(RecordOf(r.payload), want, "G1");

  SetText(ask.name, sizeof(ask.name), "G2");
  r = Ask(CMD_TAGGETATTR, RecordBytes(ask));
  EXPECT_EQ(r.status, RC_NO_TAG);
  EXPECT_EQ(r.payload.size(), sizeof(t_qeltag));
}

// The name of a delete request ends at a NUL, at the end of the 80-byte
// field or at the frame's end, never one byte early.
TEST_F(TagWireTest, DeleteTakesTheWholeNameAndNothingMore) {
  // This is the tag that a request of 80 times 'A' would hit if the last byte of the field were
  // cut off to make room for a NUL. TAG serves the same purpose for TAG1, which arrives without a
  // NUL.
  const std::string a79(79, 'A');
  struct Case {
    const char* what;
    Bytes payload;
    const char* gone;  // the tag the request must delete (null: none)
  } const kCases[] = {
      {"no NUL", Bytes{'T', 'A', 'G', '1'}, "TAG1"},
      {"NUL, then garbage", Bytes{'T', 'A', 'G', '\0', 'x', 'y', 'z'}, "TAG"},
      {"80 bytes without NUL", Bytes(80, 'A'), nullptr},
      {"81 bytes without NUL", Bytes(81, 'A'), nullptr},
      {"unknown name", Bytes{'N', 'O', 'N', 'E', '\0'}, nullptr},
  };
  for (const Case& c : kCases) {
    for (const char* n : {"TAG", "TAG1"}) {
      t_qeltag probe;
      // An earlier case may have deleted one of these, so both are put back before the count is
      // taken.
      if (!Stored(n, probe)) Create(TagA(n));
    }
    t_qeltag probe;
    if (!Stored(a79, probe)) Create(TagA(a79));
    const uint32_t before = srv().TagIdx().DefCount();

    Frame r = Ask(CMD_TAGDEL, c.payload);
    EXPECT_EQ(r.status, RC_OK) << c.what;
    EXPECT_TRUE(r.payload.empty()) << c.what;
    // Comparing the count as well as the named tag catches a deletion that hits some other tag.
    // Unknown names are answered with RC_OK, so the status alone would not tell.
    EXPECT_EQ(srv().TagIdx().DefCount(), before - (c.gone ? 1 : 0)) << c.what;
    if (c.gone != nullptr) {
      EXPECT_FALSE(Stored(c.gone, probe)) << c.what;
    }
    EXPECT_TRUE(Stored(a79, probe)) << c.what;
  }
}

TEST_F(TagWireTest, WrongLengthsGet254AndChangeNothing) {
  Create(TagA("L1"));
  const uint32_t count = srv().TagIdx().DefCount();
  // The lengths lie one byte either side of the exact ones: 170 for a query, 260 for an import and
  // 256 for an attribute request. A deletion takes names of varying length, so the empty payload
  // is its wrong case.
  struct Case {
    uint8_t sub;
    size_t payload;
  } const kCases[] = {
      {CMD_TAGQUERY, 169}, {CMD_TAGQUERY, 171},   {CMD_TAGINPORT, 259}, {CMD_TAGINPORT, 261},
      {CMD_TAGGETATTR, 255}, {CMD_TAGGETATTR, 257}, {CMD_TAGDEL, 0},
  };
  for (const Case& c : kCases) {
    Bytes p(c.payload, 0);
    // The name lies 12 bytes into the record, behind the 4-byte mask. Filling it in keeps an empty
    // name from being a further reason for refusal.
    if (c.sub == CMD_TAGINPORT && c.payload > 4 + 12) SetText(reinterpret_cast<char*>(p.data() + 16), 4, "NEW");
    Frame r = Ask(c.sub, p);
    EXPECT_EQ(r.status, RC_BAD_FRAME) << int(c.sub) << " " << c.payload;
    EXPECT_TRUE(r.payload.empty()) << int(c.sub) << " " << c.payload;
  }
  EXPECT_EQ(srv().TagIdx().DefCount(), count);
}

TEST_F(TagWireTest, ChangingTagsNeedsTheTagConfigurationRight) {
  Create(TagA("R1"));
  ASSERT_EQ(srv().Opt().AddAct("readers", "read only", RIGHT_READ), RC_OK);
  uint8_t digest[16];
  Md5String("pw", digest);
  ASSERT_EQ(srv().Opt().AddOpt("reader", "test", "readers", 1, digest), RC_OK);
  // A second connection with its own login, so the rights tested are those of the new role and not
  // the administrator's.
  RawClient reader;
  ASSERT_TRUE(reader.Connect(ts_.Port()));
  ASSERT_EQ(reader.Login("reader", "pw"), 0);

  const uint32_t count = srv().TagIdx().DefCount();
  // Both refusals are followed by a count check, so a command that answered RC_NO_RIGHT but had
  // already acted would be noticed.
  EXPECT_EQ(Ask(reader, CMD_TAGINPORT, InportPayload(0xFFFF, TagA("R2"))).status, RC_NO_RIGHT);
  EXPECT_EQ(Ask(reader, CMD_TAGDEL, Bytes{'R', '1', 0}).status, RC_NO_RIGHT);
  EXPECT_EQ(srv().TagIdx().DefCount(), count);
  t_qeltag ask{};
  SetText(ask.name, sizeof(ask.name), "R1");
  EXPECT_EQ(Ask(reader, CMD_TAGGETATTR, RecordBytes(ask)).status, RC_OK);
  EXPECT_EQ(Ask(reader, CMD_TAGQUERY, QueryPayload(0, 0, "R1", "", -1, -1)).status, RC_OK);

  // Granted at once to the open connection.
  ASSERT_EQ(srv().Opt().AddAct("readers", "now tag editors", RIGHT_READ | RIGHT_TAGCFG), RC_OK);
  // Sent on the same connection without a new login, so rights have to be looked up per request
  // and not fixed at login. R1 is still there because the earlier deletion was refused.
  EXPECT_EQ(Ask(reader, CMD_TAGDEL, Bytes{'R', '1', 0}).status, RC_OK);
  EXPECT_EQ(srv().TagIdx().DefCount(), count - 1);
}

}  // namespace
