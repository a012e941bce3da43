/*
 * Tests CSrv_log against real files in a temporary folder, with the clock and the free disk space
 * replaced by variables, so that dates, repeat intervals and the low-disk rule can be checked
 * without waiting. Most tests call Start, add lines, flush, and compare file sizes, file contents
 * or the buffered text byte for byte. The last tests run real threads: LogThread draining a line
 * source, and several writers sharing one log.
 */
#include "server/log/srv_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base_util.h"
#include "common/net/tcp_server.h"
#include "testsupport/temp_dir.h"
#include "common/safe_lock.h"

namespace {

// 2012-03-04 20:05:06 UTC, which is 2012-03-05 04:05:06 in the zone the
// tests use (UTC+8): file names and stamps must follow the local date.
constexpr int64_t kStart = 1330891506;
constexpr int64_t kDay = 86400;
// 18 characters, as month and day are not padded; the size sums below count on that.
constexpr const char* kStamp = "2012-3-5 04:05:06 ";

// Atomic because log and writer threads read these values through the two functions below, not
// only the test's own thread.
std::atomic<int64_t> g_now{kStart};
std::atomic<int64_t> g_free_mb{100000};
int64_t TestClock() { return g_now.load(); }
int64_t TestDiskFree(const char*) { return g_free_mb.load(); }

// Records the lines handed to the line hook.
class HookedLog : public CSrv_log {
 public:
  std::vector<std::string> lines;
  void OnLine(const char* line) override { lines.push_back(line); }
};

// Puts each test in a fixed time zone at kStart with plenty of disk space, and gives the process
// its own zone, clock and disk check back afterwards. The replaced functions are global to the
// process, so leaving them set would affect later tests.
class SrvLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    had_tz_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (had_tz_) old_tz_ = old;
    // POSIX zone strings count westwards, so "CST-8" lies 8 hours ahead of UTC. The tzset call
    // makes the C library take up the change.
    setenv("TZ", "CST-8", 1);
    tzset();
    g_now = kStart;
    g_free_mb = 100000;
    qel::seam::SetClock(&TestClock);
    qel::seam::SetDiskFree(&TestDiskFree);
    ASSERT_TRUE(tmp_.Ok());
  }
  void TearDown() override {
    qel::seam::SetClock(nullptr);
    qel::seam::SetDiskFree(nullptr);
    EXPECT_TRUE(tmp_.Remove());
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // A started log: buffer, folder, today's file, error rows.
  void Start(CSrv_log& log, const std::string& folder) {
    // The folder has to be set before ChooseFile lists it. A failed ASSERT here leaves only this
    // helper; the calling test runs on.
    ASSERT_TRUE(log.AllocBuffer());
    ASSERT_TRUE(log.SetFolder(folder.c_str()));
    ASSERT_TRUE(log.ChooseFile());
    log.FillErrorTable();
  }
  // A file of the given size that takes no disk space.
  static void Touch(const std::string& path, off_t size = 0) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // truncate extends the empty file to the wanted size, which lets the roll-over test start just
    // below 2 MB without writing that much.
    ASSERT_EQ(truncate(path.c_str(), size), 0);
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static int64_t SizeOf(const std::string& path) {
    struct stat st;
    // -1 tells a file that was never created from an empty one, which gives 0.
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find("\r\n", pos);
      if (end == std::string::npos) {
        // The mark makes a comparison fail when the last line was cut short, where dropping the
        // tail would hide it.
        out.push_back(text.substr(pos) + "<no CR LF>");
        break;
      }
      out.push_back(text.substr(pos, end - pos));
      pos = end + 2;
    }
    return out;
  }

  qel_test::TempDir tmp_{"qel_log"};
  // Built from tmp_, so it has to stay declared after it. The tests add file names to it directly
  // and therefore rely on the path ending in '/'.
  std::string dir_ = tmp_.Path();
  bool had_tz_ = false;
  std::string old_tz_;
};

// ---- choosing the file ------------------------------------------------------

TEST_F(SrvLogTest, ChooseFileContinuesTodaysNewest) {
  struct Case {
    const char* name;
    std::vector<const char*> files;
    const char* want;
  };
  // In "not candidates" each name fails for its own reason: no '-', letters among the first 13
  // characters, no ".txt", and a leading letter. In the first stray case '.' sorts after '-', so
  // "20120305.0009.txt" would win the byte-wise comparison if it were not passed over earlier.
  const Case cases[] = {
      {"empty folder", {}, "20120305-0001.txt"},
      {"greatest of today", {"20120305-0003.txt", "20120305-0007.txt", "20120304-0009.txt"}, "20120305-0007.txt"},
      // 20120304 is the UTC date of the clock; only the local date counts.
      {"newest is from yesterday", {"20120304-0009.txt"}, "20120305-0001.txt"},
      {"not candidates", {"readme.txt", "2012-notes.txt", "20120305-0009.log", "x20120305-0009.txt"},
       "20120305-0001.txt"},
      {"number below 1", {"20120305-0000.txt"}, "20120305-0001.txt"},
      {"stray name without '-' passed over", {"20120305.0009.txt", "20120305-0004.txt"}, "20120305-0004.txt"},
      {"only a stray name", {"2012030500009.txt"}, "20120305-0001.txt"},
      {"giant number bounded", {"20120305-99999999999999.txt"}, "20120305-99999999.txt"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each case, so that files of earlier cases cannot be picked as the
    // newest.
    std::string folder = dir_ + "case" + std::to_string(n++);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (const char* f : c.files) Touch(folder + "/" + f);
    CSrv_log log;
    ASSERT_TRUE(log.SetFolder(folder.c_str()));
    EXPECT_TRUE(log.ChooseFile());
    EXPECT_EQ(log.GetFileName(), c.want);
  }
}

TEST_F(SrvLogTest, ChooseFileNeedsAListableFolder) {
  CSrv_log log;
  // SetFolder only checks the length and accepts a folder that does not exist; ChooseFile is the
  // first to notice.
  ASSERT_TRUE(log.SetFolder((dir_ + "missing").c_str()));
  EXPECT_FALSE(log.ChooseFile());
}

TEST_F(SrvLogTest, SetFolderAppendsSeparatorWithin255) {
  CSrv_log log;
  EXPECT_FALSE(log.SetFolder(""));
  EXPECT_FALSE(log.SetFolder(nullptr));
  ASSERT_TRUE(log.SetFolder("/var/qel/logs"));
  EXPECT_STREQ(log.GetFolder(), "/var/qel/logs/");
  ASSERT_TRUE(log.SetFolder("/var/qel/logs/"));
  EXPECT_STREQ(log.GetFolder(), "/var/qel/logs/");
  std::string f254(254, 'd');
  EXPECT_TRUE(log.SetFolder(f254.c_str()));  // 255 with the separator
  EXPECT_EQ(strlen(log.GetFolder()), 255u);
  // 255 letters would need a 256th character for the separator. With '/' already in the last place
  // nothing is added, so the next call succeeds.
  EXPECT_FALSE(log.SetFolder((f254 + "d").c_str()));
  EXPECT_TRUE(log.SetFolder((f254 + "/").c_str()));
}

TEST_F(SrvLogTest, AppendsToTodaysFileAndKeepsItAcrossMidnight) {
  Touch(dir_ + "20120305-0007.txt");
  {
    FILE* f = fopen((dir_ + "20120305-0007.txt").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("old line\r\n", f);
    fclose(f);
  }
  CSrv_log log;
  Start(log, dir_);
  log.AddLog("first %d", 1);
  EXPECT_TRUE(log.Flush());
  // Only the stamp of the second line follows the new date. The file name stays, because Flush
  // makes a new one only past the size limit.
  g_now = kStart + kDay;  // next day, file far from 2 MB
  log.AddLog("second");
  EXPECT_TRUE(log.Flush());
  EXPECT_EQ(Slurp(dir_ + "20120305-0007.txt"),
            std::string("old line\r\n") + kStamp + "first 1\r\n" + "2012-3-6 04:05:06 second\r\n");
  // Neither a restarted nor a continued running number may show up under the new date.
  EXPECT_EQ(SizeOf(dir_ + "20120306-0001.txt"), -1);
  EXPECT_EQ(SizeOf(dir_ + "20120306-0007.txt"), -1);
}

// ---- roll-over --------------------------------------------------------------

TEST_F(SrvLogTest, RollsOverPast2MBWithTheDateOfTheNewFile) {
  CSrv_log log;
  ASSERT_TRUE(log.AllocBuffer());
  ASSERT_TRUE(log.SetFolder(dir_.c_str()));
  log.AddLog("probe");
  // The length of one probe line is measured rather than assumed; it decides how large the
  // prepared file must be to end exactly on the limit.
  const int64_t line_len = static_cast<int64_t>(log.BufferedText().size());
  log.FlushIfRoom();  // no file name yet: nothing written
  EXPECT_TRUE(log.BufferedText().empty());

  const std::string first = dir_ + "20120305-0003.txt";
  Touch(first, 2097151 - line_len);
  ASSERT_TRUE(log.ChooseFile());
  ASSERT_EQ(log.GetFileName(), "20120305-0003.txt");

  log.AddLog("probe");  // brings the file to exactly 2097151 bytes: no roll
  ASSERT_TRUE(log.Flush());
  EXPECT_EQ(SizeOf(first), 2097151);
  EXPECT_EQ(log.GetFileName(), "20120305-0003.txt");

  log.AddLog("probe");  // now larger: the next flush goes to a new file
  // Moved on before the flush, so the name made at roll-over carries the new date while the number
  // goes on from 3 to 4.
  g_now = kStart + kDay;
  ASSERT_TRUE(log.Flush());
  // The line that passes the limit still belongs to the old file.
  EXPECT_EQ(SizeOf(first), 2097151 + line_len);
  EXPECT_EQ(log.GetFileName(), "20120306-0004.txt");
  EXPECT_EQ(log.GetFileNumber(), 4);

  log.AddLog("new file");
  ASSERT_TRUE(log.Flush());
  EXPECT_EQ(Slurp(dir_ + "20120306-0004.txt"), "2012-3-6 04:05:06 new file\r\n");
  EXPECT_EQ(SizeOf(first), 2097151 + line_len);
}

TEST_F(SrvLogTest, FlushWithoutAFileLosesTheLinesAndTriesAgainLater) {
  // The folder goes away after the file was chosen.
  ASSERT_EQ(mkdir((dir_ + "gone").c_str(), 0755), 0);
  CSrv_log log;
  Start(log, dir_ + "gone");
  ASSERT_EQ(rmdir((dir_ + "gone").c_str()), 0);
  log.AddLog("lost");
  EXPECT_FALSE(log.Flush());
  // A failed flush drops the text but keeps the file name, so once the folder is back the next
  // flush opens the same path and writes only "kept".
  EXPECT_TRUE(log.BufferedText().empty());
  ASSERT_EQ(mkdir((dir_ + "gone").c_str(), 0755), 0);
  log.AddLog("kept");
  EXPECT_TRUE(log.Flush());
  EXPECT_EQ(Slurp(dir_ + "gone/20120305-0001.txt"), std::string(kStamp) + "kept\r\n");
}

// ---- the buffer -------------------------------------------------------------

TEST_F(SrvLogTest, LineFormat) {
  HookedLog log;
  Start(log, dir_);
  log.AddLog("hello %d", 42);
  log.AddLog("%s", "");  // empty text adds nothing
  g_now = 1356393599;    // 2012-12-24 23:59:59 UTC = 2012-12-25 07:59:59 local
  log.AddLog("two-digit month");
  // Longer than kMaxText: the text is cut to 503 characters before CR LF is added, so even a cut
  // line ends properly. With the 20-character stamp that makes 525 bytes.
  const std::string long_text(600, 'x');
  log.AddLog("%s", long_text.c_str());
  const std::string want = std::string(kStamp) + "hello 42\r\n" + "2012-12-25 07:59:59 two-digit month\r\n" +
                           "2012-12-25 07:59:59 " + std::string(503, 'x') + "\r\n";
  EXPECT_EQ(log.BufferedText(), want);
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], std::string(kStamp) + "hello 42\r\n");
  EXPECT_EQ(log.lines[2].size(), 20u + 503u + 2u);
}

TEST_F(SrvLogTest, StampFormat) {
  struct Case {
    int64_t seconds;
    const char* stamp;
  };
  // The last case crosses day, month and year at once: 16:00 UTC on 31 December is midnight on 1
  // January in UTC+8.
  const Case cases[] = {
      {kStart, "2012-3-5 04:05:06 "},
      {1356393599, "2012-12-25 07:59:59 "},
      {1262275200, "2010-1-1 00:00:00 "},  // 2009-12-31 16:00 UTC
  };
  for (const Case& c : cases) {
    char out[40];
    FormatLogStamp(c.seconds, out, sizeof(out));
    EXPECT_STREQ(out, c.stamp);
  }
}

TEST_F(SrvLogTest, NoBufferNoLines) {
  CSrv_log log;  // buffer never allocated
  ASSERT_TRUE(log.SetFolder(dir_.c_str()));
  ASSERT_TRUE(log.ChooseFile());
  log.AddLog("nothing");
  log.AddLine("nothing\r\n");
  EXPECT_TRUE(log.BufferedText().empty());
  log.FlushIfRoom();
  // FlushIfRoom does not open the file when nothing is buffered, so no empty file is left behind.
  // Flush would create one.
  EXPECT_EQ(SizeOf(dir_ + "20120305-0001.txt"), -1);
}

// 40 KB of lines at once: the buffer is written when the next line would
// pass 32766 bytes, and the rest waits for the next flush.
TEST_F(SrvLogTest, FullBufferIsWrittenBeforeOverflow) {
  HookedLog log;
  Start(log, dir_);
  const std::string text(480, 't');
  const std::string file = dir_ + "20120305-0001.txt";
  log.AddLog("%s", text.c_str());
  const size_t line_len = log.BufferedText().size();
  ASSERT_EQ(line_len, 18u + 480u + 2u);
  // 32766 / 500 is 65, so 65 lines fill 32500 bytes and the next would make 33000, past the limit.
  const size_t fit = 32766 / line_len;  // lines the buffer takes
  for (size_t i = 1; i < fit; ++i) log.AddLog("%s", text.c_str());
  EXPECT_EQ(SizeOf(file), -1);  // exactly full, nothing written yet
  EXPECT_EQ(log.BufferedText().size(), fit * line_len);
  const size_t total = 40 * 1024 / line_len + 1;
  for (size_t i = fit; i < total; ++i) log.AddLog("%s", text.c_str());
  EXPECT_EQ(SizeOf(file), static_cast<int64_t>(fit * line_len));
  EXPECT_EQ(log.BufferedText().size(), (total - fit) * line_len);
  EXPECT_EQ(log.lines.size(), total);
  ASSERT_TRUE(log.Flush());
  EXPECT_EQ(SizeOf(file), static_cast<int64_t>(total * line_len));
  for (const std::string& l : Lines(Slurp(file))) ASSERT_EQ(l, kStamp + text);
}

// Exactly 32766 bytes still fit; one more byte makes the flush.
TEST_F(SrvLogTest, FlushLimitIs32766) {
  CSrv_log log;
  Start(log, dir_);
  const std::string file = dir_ + "20120305-0001.txt";
  // AddLine puts in neither stamp nor CR LF, so the string lengths are the exact byte counts:
  // 32000 + 766 fill the buffer to its limit.
  log.AddLine(std::string(32000, 'a').c_str());
  log.AddLine(std::string(766, 'b').c_str());
  EXPECT_EQ(SizeOf(file), -1);
  EXPECT_EQ(log.BufferedText().size(), 32766u);
  log.AddLine("c");
  EXPECT_EQ(SizeOf(file), 32766);
  EXPECT_EQ(log.BufferedText(), "c");
}

// Nothing is written below 50 MB free, at either kind of flush point; the
// lines are dropped.
TEST_F(SrvLogTest, LowDiskRule) {
  struct Case {
    int64_t free_mb;
    bool written;
  };
  // The two values around 50 pin down that exactly 50 MB free is still enough.
  const Case cases[] = {{0, false}, {49, false}, {50, true}, {51, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free_mb);
    std::string folder = dir_ + "disk" + std::to_string(n++);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string file = folder + "/20120305-0001.txt";
    g_free_mb = c.free_mb;
    CSrv_log log;
    Start(log, folder);

    log.AddLog("one line");
    // 18 bytes of stamp, 8 of text and 2 of CR LF make 28. Below the limit the file is not even
    // created, as the free space is checked before it is opened.
    log.FlushIfRoom();
    EXPECT_TRUE(log.BufferedText().empty());
    EXPECT_EQ(SizeOf(file), c.written ? static_cast<int64_t>(18 + 8 + 2) : -1);

    const std::string text(480, 'z');
    for (int i = 0; i < 80; ++i) log.AddLog("%s", text.c_str());  // passes 32766 once
    EXPECT_EQ(SizeOf(file), c.written ? static_cast<int64_t>(18 + 8 + 2 + 65 * 500) : -1);
    EXPECT_EQ(log.BufferedText().size(), 15u * 500u);
  }
}

// ---- error rows ---------------------------------------------------------------

TEST_F(SrvLogTest, WriteErrorOncePerRepeatInterval) {
  HookedLog log;
  Start(log, dir_);
  log.WriteError(259);
  log.WriteError(259);
  // One second short of the 3600 s repeat interval, so this second report of 259 is still held
  // back; at kStart + 3600 it appears again.
  g_now = kStart + 3599;
  log.WriteError(259);
  log.WriteError(300);  // no row
  log.WriteError(257);  // other rows keep their own time
  g_now = kStart + 3600;
  log.WriteError(259);
  // The first report of 258, so it is written at once although 259 was logged in the same second.
  log.WriteError(258);
  EXPECT_EQ(Lines(log.BufferedText()), (std::vector<std::string>{
                                           "2012-3-5 04:05:06 err[259]:data volume full error!",
                                           "2012-3-5 05:05:05 err[257]:disk full error!",
                                           "2012-3-5 05:05:06 err[259]:data volume full error!",
                                           "2012-3-5 05:05:06 err[258]:create data volume error!",
                                       }));
  EXPECT_EQ(log.lines.size(), 4u);
}

TEST_F(SrvLogTest, WriteRestoreOnlyAfterAReport) {
  HookedLog log;
  Start(log, dir_);
  log.WriteRestore(258);  // never reported
  log.WriteError(258);
  // Far inside the repeat interval: the later WriteError(258) gets through only because the
  // restore cleared the row's time.
  g_now = kStart + 10;
  log.WriteRestore(258);
  log.WriteRestore(258);  // already restored
  log.WriteError(258);    // a new condition is reported at once
  log.WriteRestore(999);
  EXPECT_EQ(Lines(log.BufferedText()), (std::vector<std::string>{
                                           "2012-3-5 04:05:06 err[258]:create data volume error!",
                                           "2012-3-5 04:05:16 create data volume error restore!",
                                           "2012-3-5 04:05:16 err[258]:create data volume error!",
                                       }));
  EXPECT_EQ(log.lines.size(), 3u);
}

TEST_F(SrvLogTest, ErrorRowsWithoutBufferOrTable) {
  CSrv_log no_table;
  ASSERT_TRUE(no_table.AllocBuffer());
  no_table.WriteError(257);  // rows not filled yet
  no_table.WriteRestore(257);
  EXPECT_TRUE(no_table.BufferedText().empty());

  CSrv_log no_buffer;
  no_buffer.FillErrorTable();
  no_buffer.WriteError(257);  // only the row's time is set
  ASSERT_TRUE(no_buffer.AllocBuffer());
  no_buffer.WriteError(257);  // within the interval
  EXPECT_TRUE(no_buffer.BufferedText().empty());
  // The row counts as reported although its error line was never buffered, so the restore line is
  // written all the same.
  no_buffer.WriteRestore(257);
  EXPECT_EQ(no_buffer.BufferedText(), std::string(kStamp) + "disk full error restore!\r\n");
}

// ---- threads ------------------------------------------------------------------

class QueueSource : public ILogLineSource {
 public:
  // Called on the test's thread while the log thread takes lines, hence the mutex around the
  // queue.
  void Post(const std::string& line) {
    QEL::CSafeLock g(&m_);
    q_.push_back(line);
  }
  bool Empty() {
    QEL::CSafeLock g(&m_);
    return q_.empty();
  }
  bool TakeLine(char* out, size_t out_size) override {
    QEL::CSafeLock g(&m_);
    // Returning false is what ends the drain loop of a LogThread pass; until then it asks for line
    // after line.
    if (q_.empty()) return false;
    snprintf(out, out_size, "%s", q_.front().c_str());
    q_.pop_front();
    return true;
  }

 private:
  QEL::CMutex m_;
  std::deque<std::string> q_ GUARDED_BY(m_);
};

TEST_F(SrvLogTest, LogThreadDrainsPostedLinesAndStops) {
  CSrv_log log;
  Start(log, dir_);
  QueueSource src;
  log.SetLineSource(&src);
  std::atomic<bool> stop{false}, running{false};
  std::thread t([&] { log.LogThread(stop, running); });

  const std::vector<std::string> posted = {"2012-3-5 04:05:06 accept 127.0.0.1\r\n",
                                           "2012-3-5 04:05:06 close 127.0.0.1\r\n"};
  for (const auto& l : posted) src.Post(l);
  // Wait (bounded, as a hang guard only) until the thread has taken them.
  const std::string want = posted[0] + posted[1];
  // The lines are taken within the first passes, while the thread's first flush comes about 9 s
  // in, so the poll sees them before the buffer is emptied.
  for (int i = 0; i < 1000 && log.BufferedText() != want; ++i) SleepMs(10);
  EXPECT_EQ(log.BufferedText(), want);  // added unchanged, in order
  // A line leaves the queue before it enters the buffer, so once the buffer holds both, the queue
  // has to be empty.
  EXPECT_TRUE(src.Empty());
  EXPECT_TRUE(running.load());

  stop = true;
  // The thread uses stop, running, src and log by reference, so it must have ended before any of
  // them goes out of scope.
  t.join();
  EXPECT_FALSE(running.load());
  log.SetLineSource(nullptr);
}

// The TCP service frame's message ring as the log's line source: what a
// connection thread posts reaches the log buffer through the log thread.
class RingServer : public CAsynTcpServer {
 protected:
  // These overrides only make the class complete: the test uses the message ring and serves no
  // connection.
  std::unique_ptr<CAsynThread> NewWorker() override { return nullptr; }
  bool DoLogin(const CLoginRequest&, CLoginResult&) override { return false; }
};

// Runs without the fixture, so no test clock is set here and the check looks for the message and
// its line end, not for a stamp. ChooseFile is never called either, so a flush by the thread would
// write no file.
TEST(SrvLogRing, LogThreadDrainsTheTcpServerRing) {
  RingServer s;
  CSrv_log log;
  ASSERT_TRUE(log.AllocBuffer());
  log.SetLineSource(&s);
  std::atomic<bool> stop{false}, running{false};
  std::thread t([&] { log.LogThread(stop, running); });
  s.PostLog("hello from %s", "the ring");
  bool seen = false;
  // Bounded wait, a hang guard only.
  for (int i = 0; i < 1500 && !seen; ++i) {
    seen = log.BufferedText().find("hello from the ring\r\n") != std::string::npos;
    if (!seen) SleepMs(10);
  }
  stop = true;
  t.join();
  EXPECT_TRUE(seen);
  // The ring has to be empty by now, so no room for a line is passed.
  EXPECT_FALSE(s.TakeLine(nullptr, 0));
}

TEST_F(SrvLogTest, ConcurrentWritersLoseNoLine) {
  CSrv_log log;
  Start(log, dir_);
  // 6000 lines of 39 bytes make 234000 bytes: enough to overflow the buffer seven times while the
  // writers run, yet far below 2 MB, so everything ends up in one file.
  constexpr int kThreads = 4, kPerThread = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kPerThread; ++i) log.AddLog("writer %d line %05d", t, i);
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(log.Flush());
  std::vector<std::string> lines = Lines(Slurp(dir_ + "20120305-0001.txt"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  // The next line number expected from each writer. Writers may interleave freely, but a lost,
  // doubled or swapped line breaks the count of its own writer.
  std::vector<int> next(kThreads, 0);
  for (const std::string& l : lines) {
    int t = -1, i = -1;
    // The clock stands still, so the stamp can be matched literally; a line torn by another writer
    // would fail to parse here.
    ASSERT_EQ(sscanf(l.c_str(), "2012-3-5 04:05:06 writer %d line %d", &t, &i), 2) << l;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[static_cast<size_t>(t)]++);  // each writer's lines in its order
  }
}

}  // namespace
