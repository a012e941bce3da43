// Downloads through the common part and the fake backend: every failure
// kind, redirects under the rules, file URLs read for real, and delivery
// through the message loop of the thread that made the downloader
// (never inside Start, never after Cancel).
#include "platform/http/fake_downloader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/wnd/msg_loop.h"
#include "platform/wnd/wnd.h"
#include "testsupport/temp_dir.h"

namespace fake_downloader_test {
namespace {

using namespace plat::http;

// Small enough that bodies of 64 and 65 bytes can test both sides of the limit.
constexpr uint64_t kCap = 64;

// Pumps the calling thread's queue until `done` holds or 5 s went by.
template <class F>
bool PumpUntil(F done) {
  // A steady clock, so a change of the system time cannot shorten or stretch the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Sleeps only when Pump returned 0, which keeps the wait from spinning.
    if (plat::Pump() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs one download to its end.
Result Fetch(Downloader& d, const std::string& url, uint64_t cap = kCap) {
  // An empty optional tells "no callback yet" from a result whose fields all have their defaults.
  std::optional<Result> got;
  d.Start(Request{url, cap, 30000}, [&](DownloadId, Result r) { got = std::move(r); });
  EXPECT_TRUE(PumpUntil([&] { return got.has_value(); })) << url;
  // After a time-out this returns a default Result, which counts as a success with no bytes; the
  // check above is what reports the missing callback.
  return got.value_or(Result{});
}

FakeDownloader::Response Redirect(const std::string& to) { return FakeDownloader::Response::RedirectTo(to); }
FakeDownloader::Response Failing(Failure f) { return FakeDownloader::Response::Failing(f); }

// One downloader takes all the cases in turn, so a case would also show state left over from the
// one before. Every failure kind occurs except kFileError, which needs a file URL and has its own
// test.
TEST(FakeDownloader, AnswersAndFailures) {
  FakeDownloader d;
  d.Serve("http://h/demo/demo.ymp", "project bytes");
  // An empty body is a success with no bytes, not a failure.
  d.Serve("http://h/empty", "");
  d.Serve("http://h/created", FakeDownloader::Response::Body(201, "made"));
  d.Serve("http://h/gone", FakeDownloader::Response::Body(410, "gone page"));
  d.Serve("http://h/moved", FakeDownloader::Response::Body(301, ""));  // a redirect without a target
  // The limit is inclusive: 64 bytes pass, and the 65 of the next entry fail with kSizeCap but
  // keep status 200, because the status is judged before the size.
  d.Serve("http://h/cap", std::string(kCap, 'x'));
  d.Serve("http://h/big", std::string(kCap + 1, 'x'));
  d.Serve("http://h/old", Redirect("http://h/new"));
  d.Serve("http://h/new", "moved here");
  d.Serve("http://h/secure", Redirect("https://h/s"));
  d.Serve("https://h/s", "over tls");
  // The target is served, so only the step from https down to http can be the cause of the
  // refusal. The final URL stays the https one, since the target is never asked.
  d.Serve("https://h/down", Redirect("http://h/new"));
  d.Serve("http://h/to-file", Redirect("file:///etc/passwd"));
  // Redirects to itself until the hop limit stops it, so the expected result is a refused redirect
  // with status 302.
  d.Serve("http://h/loop", Redirect("http://h/loop"));
  d.Serve("http://h/refused", Failing(Failure::kRefused));
  // The table supplies this failure directly, so the test does not wait out the 30000 ms given in
  // Fetch.
  d.Serve("http://h/silent", Failing(Failure::kIdleTimeout));
  d.Serve("http://h/reset", Failing(Failure::kNetwork));
  // Unlike the three failures above, a truncated answer keeps its status, here the default 200:
  // the headers came before the connection broke.
  d.Serve("http://h/cut", Failing(Failure::kTruncated));

  struct Case {
    const char* url;
    Failure failure;
    int status;
    const char* body;
    const char* finalUrl;
  } const kCases[] = {
      {"http://h/demo/demo.ymp", Failure::kNone, 200, "project bytes", "http://h/demo/demo.ymp"},
      {"http://h/empty", Failure::kNone, 200, "", "http://h/empty"},
      {"http://h/created", Failure::kNone, 201, "made", "http://h/created"},
      {"http://h/unknown", Failure::kHttpStatus, 404, "", "http://h/unknown"},
      {"http://h/gone", Failure::kHttpStatus, 410, "", "http://h/gone"},
      {"http://h/moved", Failure::kHttpStatus, 301, "", "http://h/moved"},
      {"http://h/cap", Failure::kNone, 200, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "http://h/cap"},
      {"http://h/big", Failure::kSizeCap, 200, "", "http://h/big"},
      {"http://h/old", Failure::kNone, 200, "moved here", "http://h/new"},
      {"http://h/secure", Failure::kNone, 200, "over tls", "https://h/s"},
      {"https://h/down", Failure::kRedirectRefused, 302, "", "https://h/down"},
      {"http://h/to-file", Failure::kRedirectRefused, 302, "", "http://h/to-file"},
      {"http://h/loop", Failure::kRedirectRefused, 302, "", "http://h/loop"},
      {"http://h/refused", Failure::kRefused, 0, "", "http://h/refused"},
      {"http://h/silent", Failure::kIdleTimeout, 0, "", "http://h/silent"},
      {"http://h/reset", Failure::kNetwork, 0, "", "http://h/reset"},
      {"http://h/cut", Failure::kTruncated, 200, "", "http://h/cut"},
      {"ftp://h/demo.ymp", Failure::kBadScheme, 0, "", "ftp://h/demo.ymp"},
      {"demo.ymp", Failure::kBadScheme, 0, "", "demo.ymp"},
      {"http:///demo.ymp", Failure::kBadUrl, 0, "", "http:///demo.ymp"},
      {"http://h/a b.ym", Failure::kBadUrl, 0, "", "http://h/a b.ym"},
  };
  for (const Case& c : kCases) {
    const Result r = Fetch(d, c.url);
    // Compares names instead of enum values, so that a mismatch prints a readable word.
    EXPECT_EQ(FailureName(r.failure), std::string(FailureName(c.failure))) << c.url << ": " << r.message;
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), c.body) << c.url;
    // Holds for refused URLs too, because Finish copies the URL from the pending entry for each
    // result.
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.finalUrl, c.finalUrl) << c.url;
    // A message must be present exactly when the download failed.
    EXPECT_EQ(r.message.empty(), c.failure == Failure::kNone) << c.url << ": " << r.message;
  }
  EXPECT_EQ(d.PendingCount(), 0u);
}

// The first redirect is followed and the second refused. The file URL therefore appears in the
// message but not in Asked, and finalUrl names the page that sent the refused redirect.
TEST(FakeDownloader, AskedFollowsRedirectsAndNeverLeavesHttp) {
  FakeDownloader d;
  d.Serve("http://h/a", Redirect("http://h/b"));
  d.Serve("http://h/b", Redirect("file:///etc/passwd"));
  const Result r = Fetch(d, "http://h/a");
  EXPECT_EQ(r.failure, Failure::kRedirectRefused);
  EXPECT_NE(r.message.find("file:///etc/passwd"), std::string::npos) << r.message;
  EXPECT_EQ(r.finalUrl, "http://h/b");
  EXPECT_EQ(d.Asked(), (std::vector<std::string>{"http://h/a", "http://h/b"}));
  // The refused checks never reach the backend.
  Fetch(d, "ftp://h/x");
  // This URL passes the checks, but Start reads file URLs itself, so the backend's list does not
  // grow here either.
  Fetch(d, "file:///nonexistent-qel-http");
  EXPECT_EQ(d.Asked().size(), 2u);
}

TEST(FakeDownloader, FileUrlsAreReadWithTheCap) {
  qel_test::TempDir dir("qel_http_file");
  ASSERT_TRUE(dir.Ok());
  ASSERT_TRUE(dir.Write("demo.ymp", "project"));
  // The URL for this file has to spell the space as %20; a raw space is refused before the disk is
  // touched.
  ASSERT_TRUE(dir.Write("a b.ym", "spaced"));
  ASSERT_TRUE(dir.Write("cap.ym", std::string(kCap, 'c')));
  ASSERT_TRUE(dir.Write("big.ym", std::string(kCap + 1, 'c')));
  // A folder can be opened for reading, so it is the regular-file test after opening that refuses
  // it, with or without the final slash.
  ASSERT_EQ(mkdir((dir / "view").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);  // opening it must not wait for a writer
  // The case names are appended directly, so this relies on Path ending in a slash.
  const std::string base = "file://" + dir.Path();

  struct Case {
    std::string name;
    Failure failure;
    std::string body;
  } const kCases[] = {
      {"demo.ymp", Failure::kNone, "project"},
      {"a%20b.ym", Failure::kNone, "spaced"},
      {"cap.ym", Failure::kNone, std::string(kCap, 'c')},
      {"big.ym", Failure::kSizeCap, ""},
      {"missing.ym", Failure::kFileError, ""},
      {"view", Failure::kFileError, ""},
      {"view/", Failure::kFileError, ""},
      {"pipe", Failure::kFileError, ""},
  };
  FakeDownloader d;
  for (const Case& c : kCases) {
    const Result r = Fetch(d, base + c.name);
    EXPECT_EQ(FailureName(r.failure), std::string(FailureName(c.failure))) << c.name << ": " << r.message;
    EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), c.body) << c.name;
    // No HTTP answer is involved, so the status is 0 even for a file read successfully.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.finalUrl, base + c.name);
  }
  // The path names a file that exists; the foreign host alone makes the URL bad.
  const Result other = Fetch(d, "file://otherhost" + dir.Path() + "demo.ymp");
  EXPECT_EQ(other.failure, Failure::kBadUrl) << other.message;
  EXPECT_TRUE(d.Asked().empty());
}

TEST(FakeDownloader, DeliveredLaterOnTheLoopAndNeverAfterCancel) {
  FakeDownloader d;
  d.Serve("http://h/a", "A");
  d.Serve("http://h/b", "B");
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  auto record = [&](const char* tag) {
    // The tag is captured by value because the parameter is gone by the time the callback runs.
    // The vectors are captured by reference, so that the test can read what was recorded.
    return [&, tag](DownloadId, Result r) {
      calls.push_back(std::string(tag) + ":" + std::string(r.bytes.begin(), r.bytes.end()));
      threads.push_back(std::this_thread::get_id());
    };
  };
  const DownloadId a = d.Start(Request{"http://h/a", kCap, 30000}, record("a"));
  const DownloadId b = d.Start(Request{"http://h/b", kCap, 30000}, record("b"));
  // Refused by its scheme inside Start, yet reported through the loop like the two answered
  // downloads.
  const DownloadId bad = d.Start(Request{"gopher://h/", kCap, 30000}, record("bad"));
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(calls.empty()) << "a callback ran inside Start";
  // All three results are already queued at this point; a download counts as pending until its
  // callback is about to run.
  EXPECT_TRUE(d.Pending(a) && d.Pending(b) && d.Pending(bad));
  EXPECT_EQ(d.PendingCount(), 3u);

  EXPECT_TRUE(d.Cancel(b));   // finished, not yet delivered: dropped
  EXPECT_FALSE(d.Cancel(b));
  EXPECT_FALSE(d.Cancel(12345));
  EXPECT_TRUE(PumpUntil([&] { return d.PendingCount() == 0; }));
  // Delivery follows the order of finishing, with b taken out of the middle. The refused download
  // has no bytes, so nothing follows its colon.
  EXPECT_EQ(calls, (std::vector<std::string>{"a:A", "bad:"}));
  for (std::thread::id t : threads) EXPECT_EQ(t, std::this_thread::get_id());
  EXPECT_FALSE(d.Cancel(a));  // already delivered
  // One more pump would bring out a late callback for b or a second one for a or bad.
  plat::Pump();
  EXPECT_EQ(calls.size(), 2u);
}

TEST(FakeDownloader, HeldDownloadsOverlap) {
  FakeDownloader d;
  auto slow = FakeDownloader::Response::Body(200, "slow");
  slow.hold = true;
  d.Serve("http://h/nav1", slow);
  d.Serve("http://h/nav2", slow);
  d.Serve("http://h/popup", "popup");
  std::vector<std::string> calls;
  auto record = [&](DownloadId, Result r) { calls.push_back(r.url + "=" + std::string(r.bytes.begin(), r.bytes.end())); };
  // This one is held, so the pop-up started after it calls back first.
  const DownloadId nav1 = d.Start(Request{"http://h/nav1", kCap, 30000}, record);
  d.Start(Request{"http://h/popup", kCap, 30000}, record);
  EXPECT_TRUE(PumpUntil([&] { return calls.size() == 1; }));
  EXPECT_EQ(d.HeldCount(), 1u);
  // A newer navigation replaces the first; the pop-up arrived meanwhile.
  EXPECT_TRUE(d.Cancel(nav1));
  // Cancel reaches the backend's Abort, which takes the held request off the list.
  EXPECT_EQ(d.HeldCount(), 0u);
  d.Start(Request{"http://h/nav2", kCap, 30000}, record);
  // Only nav2 is left to answer. If the cancelled nav1 were still held, the count would be 2.
  EXPECT_EQ(d.ReleaseHeld(), 1u);
  EXPECT_TRUE(PumpUntil([&] { return d.PendingCount() == 0; }));
  EXPECT_EQ(calls, (std::vector<std::string>{"http://h/popup=popup", "http://h/nav2=slow"}));
}

TEST(FakeDownloader, CallbackMayStartAndCancel) {
  FakeDownloader d;
  d.Serve("http://h/prj", "project");
  d.Serve("http://h/pic", "picture");
  d.Serve("http://h/other", "other");
  std::vector<std::string> calls;
  // The first callback needs the id of a download started after it. Capturing the variable by
  // reference works because no callback runs before the pump, when the id has been filled in.
  DownloadId other = 0;
  d.Start(Request{"http://h/prj", kCap, 30000}, [&](DownloadId, Result) {
    calls.push_back("prj");
    // The project asks for its start picture and drops the other download,
    // which has finished but not called back yet.
    EXPECT_TRUE(d.Cancel(other));
    // Starting from inside a callback only adds to the queue that Deliver is working through, so
    // the new result comes after this callback returns.
    d.Start(Request{"http://h/pic", kCap, 30000}, [&](DownloadId, Result r) {
      calls.push_back(std::string(r.bytes.begin(), r.bytes.end()));
    });
    EXPECT_EQ(calls.size(), 1u) << "a callback ran inside Start";
  });
  other = d.Start(Request{"http://h/other", kCap, 30000}, [&](DownloadId, Result) { calls.push_back("other"); });
  EXPECT_TRUE(PumpUntil([&] { return d.PendingCount() == 0; }));
  // The cancelled download had finished already, so its absence shows that Cancel also removes
  // queued results.
  EXPECT_EQ(calls, (std::vector<std::string>{"prj", "picture"}));
}

TEST(FakeDownloader, DestroyedWithDownloadsPending) {
  // Windows are counted against this starting value, so others that already exist do not matter.
  const size_t windows = plat::WindowCount();
  int calls = 0;
  {
    FakeDownloader d;
    EXPECT_EQ(plat::WindowCount(), windows + 1);  // its hidden window
    auto held = FakeDownloader::Response::Body(200, "x");
    held.hold = true;
    d.Serve("http://h/held", held);
    d.Serve("http://h/ready", "y");
    d.Start(Request{"http://h/held", kCap, 30000}, [&](DownloadId, Result) { ++calls; });
    // The two downloads cover both states at destruction: one still held by the backend, the other
    // finished with its message posted but not delivered.
    d.Start(Request{"http://h/ready", kCap, 30000}, [&](DownloadId, Result) { ++calls; });
    EXPECT_EQ(d.PendingCount(), 2u);
  }
  // Gives a message left over for the destroyed window its chance to do harm before the calls are
  // counted.
  plat::Pump();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(plat::WindowCount(), windows);
}

}  // namespace
}  // namespace fake_downloader_test
