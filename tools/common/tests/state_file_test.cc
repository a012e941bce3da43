// The state file: header bytes, creation, refusals, record slots, locking,
// and creation or replacement cut at every step by a killed process.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "tools/common/tests/tool_test_util.h"
#include "tools/common/test_hook.h"
#include "tools/common/state_view.h"
#include "tools/common/state_file.h"

namespace tools {
namespace {

using tools_test::Exists;
using tools_test::Hex;
using tools_test::ReadAll;
using tools_test::TempDir;

struct SeedGuard {
  SeedGuard() {
    CStateFile::SetHeaderSeed([] { return HeaderSeed{0x1234, 1700000000u, 0x12345678u}; });
  }
  ~SeedGuard() { CStateFile::SetHeaderSeed(nullptr); }
};

TEST(StateFile, NewFileBytesAreTheDocumentedOnes) {
  SeedGuard seed;
  struct Case {
    ToolKind kind;
    const char* name;
    const char* hex96;  // bytes 96..127
  };
  const Case cases[] = {
      {ToolKind::kMirrex, "mirrex.pgf", "3412000000f153655b57dca678a767777856341200000000" "8201a436" "00000000"},
      {ToolKind::kStowex, "stowex.pgf", "3412000000f15365b457db9678a767777856341200000000" "244146bf" "00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CStateFile db(c.kind);
    ASSERT_EQ(db.CreateNew(dir.File(c.name).c_str(), nullptr), kVolOk);
    db.Close();
    const std::vector<uint8_t> b = ReadAll(dir.File(c.name));
    ASSERT_EQ(b.size(), 13172736u);
    EXPECT_EQ(Hex(b.data() + 96, 32), c.hex96);
    // Banner: 64 characters (mirrex) or 62 and two zero bytes (stowex).
    for (int i = 0; i < 62; ++i) EXPECT_NE(b[i], 0) << i;
    if (c.kind == ToolKind::kMirrex) {
      EXPECT_NE(b[62], 0);
      EXPECT_NE(b[63], 0);
    } else {
      EXPECT_EQ(b[62], 0);
      EXPECT_EQ(b[63], 0);
    }
    for (int i = 64; i < 96; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(Hex(b.data() + 2 * 4096, 24), "004e64f002000000" "00000000000000000000000000000000");
    // Everything else is zero: the rest of pages 0 and 2, pages 1, 3-3215.
    size_t nonzero = 0;
    for (size_t i = 0; i < b.size(); ++i) {
      if (i < 128 || (i >= 8192 && i < 8192 + 8)) continue;
      if (b[i] != 0) ++nonzero;
    }
    EXPECT_EQ(nonzero, 0u);
    EXPECT_FALSE(Exists(TempPathOf(dir.File(c.name))));
    // And it opens again.
    EXPECT_EQ(db.OpenExisting(dir.File(c.name).c_str(), nullptr), kVolOk);
    EXPECT_EQ(db.Header().random, 0x12345678u);
  }
}

TEST(StateFile, PathLengthsOutsideFourTo255AreRefused) {
  for (size_t len : {size_t{3}, size_t{256}}) {
    const std::string path(len, 'a');
    CStateFile db(ToolKind::kMirrex);
    EXPECT_EQ(db.OpenExisting(path.c_str(), nullptr), kVolBadPath) << len;
    EXPECT_EQ(db.CreateNew(path.c_str(), nullptr), kVolBadPath) << len;
    EXPECT_FALSE(db.IsOpen());
  }
}

TEST(StateFile, BadHeadersAreRefusedAndLeftAsTheyAre) {
  TempDir dir;
  const std::string stowex = dir.File("stowex.pgf");
  {
    CStateFile db(ToolKind::kStowex);
    ASSERT_EQ(db.CreateNew(stowex.c_str(), nullptr), kVolOk);
  }
  struct Case {
    const char* what;
    size_t offset;  // byte changed in a copy of a good mirrex file; 0 = use the stowex file
    off_t cut;      // or a good mirrex file cut to this length
  };
  const Case cases[] = {{"word 116 not zero", 116, 0},
                        {"CRC wrong", 121, 0},
                        {"other tool's file", 0, 0},
                        {"cut inside the job table", 0, 14336},
                        {"cut after the header", 0, 4096},
                        {"one byte short", 0, 13172735}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File("mirrex.pgf");
    unlink(path.c_str());
    if (c.cut != 0) {
      CStateFile good(ToolKind::kMirrex);
      ASSERT_EQ(good.CreateNew(path.c_str(), nullptr), kVolOk);
      good.Close();
      ASSERT_EQ(truncate(path.c_str(), c.cut), 0);
    } else if (c.offset == 0) {
      ASSERT_EQ(system(("cp '" + stowex + "' '" + path + "'").c_str()), 0);
    } else {
      CStateFile good(ToolKind::kMirrex);
      ASSERT_EQ(good.CreateNew(path.c_str(), nullptr), kVolOk);
      good.Close();
      // Every bit of the byte flipped: setting a value could leave a byte
      // that already held it (a CRC byte is as random as the header).
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(c.offset));
      const int old_byte = f.get();
      ASSERT_NE(old_byte, EOF);
      f.seekp(static_cast<std::streamoff>(c.offset));
      f.put(static_cast<char>(old_byte ^ 0xFF));
    }
    const std::vector<uint8_t> before = ReadAll(path);
    CStateFile db(ToolKind::kMirrex);
    EXPECT_EQ(db.OpenExisting(path.c_str(), nullptr), kVolBadHeader);
    EXPECT_FALSE(db.IsOpen());
    // A view of the file refuses it the same way.
    StateView view;
    std::string why;
    EXPECT_EQ(ReadStateView(path, ToolKind::kMirrex, false, &view, &why), kVolBadHeader) << why;
    EXPECT_EQ(ReadAll(path), before);
  }
}

TEST(StateFile, CreationNeedsOneHundredMegabytesFree) {
  struct Case {
    uint64_t free_mb;
    int rc;
  };
  for (const Case& c : {Case{99, kVolNoSpace}, Case{100, kVolOk}}) {
    TempDir dir;
    CStateFile::SetSpareQuery([&](const std::string&) { return c.free_mb; });
    CStateFile db(ToolKind::kMirrex);
    EXPECT_EQ(db.CreateNew(dir.File("mirrex.pgf").c_str(), nullptr), c.rc) << c.free_mb;
    EXPECT_EQ(Exists(dir.File("mirrex.pgf")), c.rc == kVolOk);
    CStateFile::SetSpareQuery(nullptr);
  }
}

TEST(StateFile, RecordSlotsLandAtTheirPageAndOffset) {
  TempDir dir;
  Cpc_PageCache cache;
  ASSERT_TRUE(cache.Init(4096, 64));
  CStateFile db(ToolKind::kMirrex);
  ASSERT_EQ(db.CreateNew(dir.File("mirrex.pgf").c_str(), &cache), kVolOk);
  TagProgressRecord r{};
  std::strcpy(r.name, "last");
  r.progress = 0x0102030405060708;
  EXPECT_EQ(db.WriteRecord(102399, r), 1);
  EXPECT_EQ(db.WriteRecord(102400, r), 0);
  EXPECT_EQ(db.WriteRecord(-1, r), 0);
  EXPECT_EQ(db.WriteRecord(33, r), 1);
  EXPECT_EQ(db.ClearRecord(33), 1);
  db.Close();
  const std::vector<uint8_t> b = ReadAll(dir.File("mirrex.pgf"));
  const size_t at = 3205u * 4096 + 3968;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[at])), "last");
  EXPECT_EQ(Hex(&b[at + 80], 8), "0807060504030201");
  for (size_t i = 7u * 4096 + 128; i < 7u * 4096 + 256; ++i) EXPECT_EQ(b[i], 0);
}

TEST(StateFile, ASecondOpenerOfAnOpenFileGetsSeven) {
  TempDir dir;
  CStateFile a(ToolKind::kMirrex), b(ToolKind::kMirrex);
  ASSERT_EQ(a.CreateNew(dir.File("mirrex.pgf").c_str(), nullptr), kVolOk);
  EXPECT_EQ(b.OpenExisting(dir.File("mirrex.pgf").c_str(), nullptr), kVolIoError);
  a.Close();
  EXPECT_EQ(b.OpenExisting(dir.File("mirrex.pgf").c_str(), nullptr), kVolOk);
}

// Runs `body` in a child that kills itself at the named point.
const char* g_kill_at = nullptr;
void KillAt(const char* point) {
  if (g_kill_at != nullptr && std::strcmp(point, g_kill_at) == 0) raise(SIGKILL);
}

template <class Fn>
bool ChildKilledAt(const char* point, Fn body) {
  const pid_t pid = fork();
  if (pid == 0) {
    g_kill_at = point;
    SetCrashHook(&KillAt);
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(StateFile, ACreationKilledAtAnyStepLeavesNoStateFile) {
  for (const char* point : {"create.opened", "create.extended", "create.header", "create.synced"}) {
    SCOPED_TRACE(point);
    TempDir dir;
    const std::string path = dir.File("mirrex.pgf");
    ASSERT_TRUE(ChildKilledAt(point, [&] {
      CStateFile db(ToolKind::kMirrex);
      db.CreateNew(path.c_str(), nullptr);
    }));
    EXPECT_FALSE(Exists(path));
    CStateFile db(ToolKind::kMirrex);
    ASSERT_EQ(db.CreateNew(path.c_str(), nullptr), kVolOk);
    db.Close();
    EXPECT_EQ(db.OpenExisting(path.c_str(), nullptr), kVolOk);
    EXPECT_FALSE(Exists(TempPathOf(path)));
  }
}

TEST(StateFile, AReplacementKilledAtAnyStepLeavesTheOldOrTheNewFile) {
  for (const char* point : {"replace.copied", "replace.synced"}) {
    SCOPED_TRACE(point);
    TempDir dir;
    const std::string path = dir.File("mirrex.pgf");
    {
      CStateFile db(ToolKind::kMirrex);
      ASSERT_EQ(db.CreateNew(path.c_str(), nullptr), kVolOk);
    }
    std::vector<uint8_t> pages(2 * 4096, 0x5A);
    ASSERT_TRUE(ChildKilledAt(point, [&] {
      CStateFile db(ToolKind::kMirrex);
      if (db.OpenExisting(path.c_str(), nullptr) == kVolOk) db.ReplacePages(3, 2, pages.data());
    }));
    CStateFile db(ToolKind::kMirrex);
    ASSERT_EQ(db.OpenExisting(path.c_str(), nullptr), kVolOk);
    std::vector<uint8_t> page(4096);
    ASSERT_EQ(db.ReadPage(3, page.data(), false), 1);
    EXPECT_EQ(page[0], 0);
    // A completed replacement shows the new pages and keeps the rest.
    ASSERT_EQ(db.ReplacePages(3, 2, pages.data()), 1);
    ASSERT_EQ(db.ReadPage(4, page.data(), false), 1);
    EXPECT_EQ(page[4095], 0x5A);
    db.Close();
    EXPECT_EQ(ReadAll(path).size(), 13172736u);
    EXPECT_EQ(db.OpenExisting(path.c_str(), nullptr), kVolOk);
  }
}

// A read-only view of another process's state: it reads the settings (not
// the passwords), the job table and the records, refuses a foreign file,
// and a write of the owner waits while the view holds its read lock, so
// the view never sees half a write.
TEST(StateFile, AViewReadsUnderALockTheWritesWaitFor) {
  TempDir dir;
  const std::string path = dir.File("mirrex.pgf");
  CStateFile db(ToolKind::kMirrex);
  ASSERT_EQ(db.CreateNew(path.c_str(), nullptr), kVolOk);
  alignas(16) uint8_t page[kStatePageSize] = {};
  TransferConfig cfg{};
  std::strcpy(cfg.srcAddr, "127.0.0.1");
  std::strcpy(cfg.srcPass, "secret");
  cfg.srcPort = 16088;
  std::memcpy(page, &cfg, sizeof(cfg));
  ASSERT_TRUE(db.WritePage(kConfigPage, page, false));
  SyncJobTable jobs{};
  jobs.count = 1;
  jobs.jobs[0] = SyncJob{7, kJobPaused, 1, 2, 3};
  ASSERT_TRUE(db.WritePage(kJobPage, &jobs, false));
  TagProgressRecord rec{};
  std::strcpy(rec.name, "t1");
  rec.progress = 42;
  ASSERT_TRUE(db.WriteRecord(5, rec));

  StateView v;
  std::string why;
  ASSERT_EQ(ReadStateView(path, ToolKind::kMirrex, true, &v, &why), 0) << why;
  EXPECT_STREQ(v.cfg.srcAddr, "127.0.0.1");
  EXPECT_EQ(v.cfg.srcPort, 16088);
  EXPECT_EQ(v.cfg.srcPass[0], '\0');
  ASSERT_EQ(v.jobs.count, 1u);
  EXPECT_EQ(v.jobs.jobs[0].id, 7u);
  ASSERT_EQ(v.tags.size(), 1u);
  EXPECT_STREQ(v.tags[0].name, "t1");
  EXPECT_EQ(v.tags[0].progress, 42);
  EXPECT_EQ(ReadStateView(path, ToolKind::kStowex, false, &v, &why), kVolBadHeader);
  EXPECT_EQ(ReadStateView(dir.File("none.pgf"), ToolKind::kMirrex, false, &v, &why), kVolIoError);

  // A reader's lock held: the owner's next write waits for it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SetRangeLock(fd, F_RDLCK, 0, 0, true));
  rec.progress = 43;
  std::atomic<bool> written{false};
  std::thread writer([&] {
    db.WriteRecord(5, rec);
    written = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(written.load());
  TagProgressRecord on_disk{};
  ASSERT_EQ(pread(fd, &on_disk, sizeof(on_disk), kRecordFirstPage * kStatePageSize + 5 * 128),
            static_cast<ssize_t>(sizeof(on_disk)));
  EXPECT_EQ(on_disk.progress, 42);
  SetRangeLock(fd, F_UNLCK, 0, 0, false);
  writer.join();
  EXPECT_TRUE(written.load());
  ASSERT_EQ(ReadStateView(path, ToolKind::kMirrex, true, &v, &why), 0) << why;
  ASSERT_EQ(v.tags.size(), 1u);
  EXPECT_EQ(v.tags[0].progress, 43);
  close(fd);
}

// The worker's run file: present and read while its owner holds it, not
// running once closed or when left behind by a killed owner.
TEST(StateFile, TheRunFileShowsALiveWorkerOnly) {
  TempDir dir;
  const std::string state = dir.File("stowex.pgf");
  EXPECT_EQ(RunFilePath(state), dir.File("stowex.run"));
  long pid = 0;
  std::string status;
  EXPECT_FALSE(ReadRunFile(state, &pid, &status));
  {
    RunFile run;
    std::string why;
    ASSERT_TRUE(run.Open(RunFilePath(state), &why)) << why;
    run.Publish("copying t1");
    ASSERT_TRUE(ReadRunFile(state, &pid, &status));
    EXPECT_EQ(pid, static_cast<long>(getpid()));
    EXPECT_EQ(status, "copying t1");
  }
  EXPECT_FALSE(Exists(RunFilePath(state)));
  // Left by a process that was killed: the file is there, nobody holds it.
  {
    std::ofstream f(RunFilePath(state));
    f << "12345\nold status\n";
  }
  EXPECT_FALSE(ReadRunFile(state, &pid, &status));
}

}  // namespace
}  // namespace tools
