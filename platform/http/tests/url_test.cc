// The URL rules of downloads: schemes, the checks before a download starts,
// which redirects are followed and how file URLs name local files.
#include "platform/http/url.h"

#include <gtest/gtest.h>

#include <string>

namespace url_test {
namespace {

using namespace plat::http;

// kOther is a well-formed scheme that downloads do not handle, kNone the lack of any scheme. A
// drive letter before a colon reads as a scheme, while a leading digit, a space or nothing before
// the colon does not. Letter case is ignored.
TEST(HttpUrl, SchemeOf) {
  struct Case {
    const char* url;
    Scheme scheme;
  } const kCases[] = {
      {"http://127.0.0.1/a", Scheme::kHttp},   {"HTTP://h/", Scheme::kHttp},
      {"https://h/p", Scheme::kHttps},         {"HtTpS://h", Scheme::kHttps},
      {"file:///tmp/x", Scheme::kFile},        {"FILE:///x", Scheme::kFile},
      {"ftp://h/x", Scheme::kOther},           {"javascript:alert(1)", Scheme::kOther},
      {"c:\\proj\\a.ymp", Scheme::kOther},     {"view/main.ym", Scheme::kNone},
      {"/demo/demo.ymp", Scheme::kNone},       {":x", Scheme::kNone},
      {"1http://h", Scheme::kNone},            {"ht tp://h", Scheme::kNone},
      {"", Scheme::kNone},
  };
  for (const Case& c : kCases) EXPECT_EQ(SchemeOf(c.url), c.scheme) << c.url;
}

// A missing scheme counts as a bad scheme, just like an unsupported one. With a known scheme the
// URL is malformed instead, for instance when only a user or a port stands where the host belongs.
TEST(HttpUrl, CheckUrl) {
  struct Case {
    const char* url;
    bool ok;
    bool badScheme;
  } const kCases[] = {
      {"http://127.0.0.1:8000/demo/demo.ymp", true, false},
      {"https://example.org/p/view/%E7%94%BB.ym", true, false},
      {"http://user:pw@host/x", true, false},
      {"http://host?x", true, false},
      {"file:///tmp/demo/demo.ymp", true, false},
      {"file://localhost/tmp/a", true, false},
      {"ftp://host/demo.ymp", false, true},
      {"demo/demo.ymp", false, true},
      {"data:text/plain,x", false, true},
      {"http:/host/x", false, false},          // one slash
      {"http:///x", false, false},             // no host
      {"http://user@/x", false, false},        // no host after the user
      {"http://:80/x", false, false},          // a port without a host
      {"http://host/a b.ym", false, false},    // spaces are escaped first
      {"http://host/a\tb", false, false},
      {"http://host/a\x7f", false, false},
      {"file://otherhost/etc/passwd", false, false},
      {"file:relative/path", false, false},
  };
  for (const Case& c : kCases) {
    std::string why;
    // Starts as the opposite of the expected value, so a refusal passes only if CheckUrl really
    // writes the flag.
    bool badScheme = !c.badScheme;
    EXPECT_EQ(CheckUrl(c.url, &why, &badScheme), c.ok) << c.url;
    EXPECT_EQ(why.empty(), c.ok) << c.url;
    // For an accepted URL the flag is not tested, so callers should read it only after a refusal.
    if (!c.ok) {
      EXPECT_EQ(badScheme, c.badScheme) << c.url;
    }
  }
}

// Both ends matter: http may go up to https but not back down, and neither may lead to a file. A
// relative target has no scheme and is refused as it stands.
TEST(HttpUrl, RedirectAllowed) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  } const kCases[] = {
      {"http://a/x", "http://b/y", true},
      {"http://a/x", "https://a/x", true},
      {"https://a/x", "https://b/y", true},
      {"https://a/x", "http://a/x", false},   // down to plain http
      {"http://a/x", "file:///etc/passwd", false},
      {"http://a/x", "FILE:///etc/passwd", false},
      {"https://a/x", "file://localhost/etc/passwd", false},
      {"http://a/x", "ftp://a/x", false},
      {"http://a/x", "/relative", false},     // the backend resolves before asking
      {"file:///a", "http://a/x", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(RedirectAllowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

// The query and fragment are cut off before the escapes are decoded: %23 becomes a # within the
// name, while a plain # ends the path. Broken escapes are refused, not taken literally, and so is
// %00, which would end the path early once passed on as a C string.
TEST(HttpUrl, FileUrlPath) {
  struct Case {
    const char* url;
    bool ok;
    const char* path;
  } const kCases[] = {
      {"file:///tmp/demo/demo.ymp", true, "/tmp/demo/demo.ymp"},
      {"file://localhost/tmp/a", true, "/tmp/a"},
      {"file://LocalHost/tmp/a", true, "/tmp/a"},
      {"file:///tmp/view/a%20b.ym", true, "/tmp/view/a b.ym"},
      {"file:///v/%E7%94%BB%e9%9d%a2.ym", true, "/v/\xE7\x94\xBB\xE9\x9D\xA2.ym"},
      {"file:///v/a%23b.ym", true, "/v/a#b.ym"},
      {"file:///v/a.ym?x=1", true, "/v/a.ym"},
      {"file:///v/a.ym#top", true, "/v/a.ym"},
      {"file:///", true, "/"},
      {"file://host/tmp/a", false, ""},
      {"file://", false, ""},
      {"file:/tmp/a", false, ""},
      {"file:///a%2", false, ""},
      {"file:///a%", false, ""},
      {"file:///a%zz", false, ""},
      {"file:///a%00b", false, ""},
      {"http://host/a", false, ""},
  };
  for (const Case& c : kCases) {
    // The marker shows that a refused URL leaves the caller's path untouched.
    std::string path = "unchanged";
    EXPECT_EQ(FileUrlPath(c.url, &path), c.ok) << c.url;
    EXPECT_EQ(path, c.ok ? c.path : "unchanged") << c.url;
  }
}

}  // namespace
}  // namespace url_test
