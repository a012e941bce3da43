/*
 * Checks how the settings reader turns lines of an ini file into SrvSettings, and which complaints
 * it leaves behind. Most tests push lines through ParseText by way of a small subclass, while one
 * writes a real file and goes through ReadFile. The current section, the values and the warnings
 * stay in the reader between lines, so the table tests build a fresh reader for each row and a few
 * tests feed one reader twice on purpose. The last test hands the parsed settings to
 * SettingsRefusals, which judges them as a whole.
 */
#include "server/service/ini_config.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Parses "[local]\n<line>" through the real reader.
class Cfg : public CIniConfig {
 public:
  using CIniConfig::CIniConfig;
  // Starts with the section line each time, so the text lands in [local] even if an earlier call
  // left the reader in another section. The text is then cut at line feeds and handed over one
  // line at a time, without the line feed. The loop runs while start <= size, so an empty text, or
  // one ending in a line feed, still passes one empty line.
  void Feed(const std::string& text) {
    ParseText("[local]");
    size_t start = 0;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      ParseText(line.c_str());
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
};

// The pointer to member lets one loop compare different settings; the field must be an int32_t of
// SrvSettings, so tcpport and sys_shutdown_time have tests of their own.
struct ClampCase {
  const char* line;
  int full;   // expected value, full edition
  int small;  // expected value, small edition
  int32_t SrvSettings::*field;
};

// No line is parsed here, so these are the constructor's values. A setting missing from the file
// keeps them, which makes a change here a change for installations that never set the key.
TEST(IniConfig, DefaultsFollowTheEdition) {
  CIniConfig full(kFullEdition), small(kSmallEdition);
  EXPECT_EQ(full.Settings().tcpport, 16088);
  EXPECT_EQ(full.Settings().cachesize, 600);
  EXPECT_EQ(full.Settings().read_ahead_pages, 6);
  EXPECT_EQ(full.Settings().read_ahead_buf, 240);
  EXPECT_EQ(full.Settings().sys_shutdown_time, 20000u);
  EXPECT_TRUE(full.Settings().directio);
  EXPECT_STREQ(full.Settings().workdir, "");
  EXPECT_EQ(small.Settings().tcpport, 19088);
  EXPECT_EQ(small.Settings().cachesize, 400);
  EXPECT_EQ(small.Settings().read_ahead_pages, 4);
  EXPECT_EQ(small.Settings().read_ahead_buf, 160);
  EXPECT_EQ(small.Settings().sys_shutdown_time, 60000u);
}

// Out-of-range values move to the nearer bound and do not return to the default. With
// cachesize=100 the full edition gives 400, its lower bound, not its default 600; the small
// edition gives 160. Text that is no number ends at the lower bound too. The range of
// read_ahead_pages, 4 to 8, is the same in both editions.
TEST(IniConfig, ClampsPerEdition) {
  const ClampCase cases[] = {
      {"cachesize=100", 400, 160, &SrvSettings::cachesize},
      {"cachesize=9999", 4000, 640, &SrvSettings::cachesize},
      {"cachesize=500", 500, 500, &SrvSettings::cachesize},
      {"cachesize=abc", 400, 160, &SrvSettings::cachesize},
      {"read_ahead_pages=1", 4, 4, &SrvSettings::read_ahead_pages},
      {"read_ahead_pages=20", 8, 8, &SrvSettings::read_ahead_pages},
      {"read_ahead_buf=10", 160, 80, &SrvSettings::read_ahead_buf},
      {"read_ahead_buf=5000", 1000, 240, &SrvSettings::read_ahead_buf},
      {"read_ahead_buf=200", 200, 200, &SrvSettings::read_ahead_buf},
  };
  for (const ClampCase& c : cases) {
    Cfg full(kFullEdition), small(kSmallEdition);
    full.Feed(c.line);
    small.Feed(c.line);
    EXPECT_EQ(full.Settings().*c.field, c.full) << c.line;
    EXPECT_EQ(small.Settings().*c.field, c.small) << c.line;
  }
}

// A negative number wraps before the range check: -1 becomes 4294967295 as a 32-bit unsigned value
// and so ends at the upper bound 300000, not the lower one.
TEST(IniConfig, ShutdownTimeReadUnsigned) {
  const struct {
    const char* line;
    uint32_t expect;
  } cases[] = {{"sys_shutdown_time=-1", 300000u},
               {"sys_shutdown_time=5", 20000u},
               {"sys_shutdown_time=45000", 45000u},
               {"sys_shutdown_time=999999", 300000u}};
  for (const auto& c : cases) {
    Cfg cfg;
    cfg.Feed(c.line);
    EXPECT_EQ(cfg.Settings().sys_shutdown_time, c.expect) << c.line;
  }
}

// The port is not clamped: a bad one is stored and flagged by tcpportValid. The flag is needed
// because 70000 cut to 16 bits is 4464, which looks like a usable port. The first row shows that
// blanks inside a value are dropped and a semicolon starts a comment; the last, that keys ignore
// case.
TEST(IniConfig, TcpPortAndValidity) {
  const struct {
    const char* line;
    uint16_t port;
    bool valid;
  } cases[] = {{"tcpport = 16 088 ; port", 16088, true},
               {"tcpport=0", 0, false},
               {"tcpport=abc", 0, false},
               {"tcpport=", 0, false},
               {"tcpport=70000", static_cast<uint16_t>(70000), false},
               {"TCPPORT=17000", 17000, true}};
  for (const auto& c : cases) {
    Cfg cfg;
    cfg.Feed(c.line);
    EXPECT_EQ(cfg.Settings().tcpport, c.port) << c.line;
    EXPECT_EQ(cfg.Settings().tcpportValid, c.valid) << c.line;
  }
}

// A stored workdir ends in exactly one slash, so a file name can be appended directly. A trailing
// backslash is replaced by the slash, and an empty value stays empty instead of becoming the root
// folder.
TEST(IniConfig, DirectIoAndWorkdir) {
  const struct {
    const char* line;
    const char* workdir;
  } cases[] = {{"workdir=/opt/qel", "/opt/qel/"},
               {"workdir=/opt/qel/", "/opt/qel/"},
               {"workdir=d:\\qel\\", "d:\\qel/"},
               {"workdir=", ""}};
  for (const auto& c : cases) {
    Cfg cfg;
    cfg.Feed(c.line);
    EXPECT_STREQ(cfg.Settings().workdir, c.workdir) << c.line;
  }
  // The slash and 254 letters make 255 characters, one over the limit. The value is dropped whole,
  // not cut, since a shortened path would name another folder.
  Cfg too_long;
  too_long.Feed("workdir=/" + std::string(254, 'x'));
  EXPECT_STREQ(too_long.Settings().workdir, "");

  Cfg dio;
  // The default is already yes, so no is fed first; otherwise the second check would pass even if
  // YES were not recognised.
  dio.Feed("directio=No");
  EXPECT_FALSE(dio.Settings().directio);
  dio.Feed("directio=YES");
  EXPECT_TRUE(dio.Settings().directio);
}

// An empty or overlong value leaves the built-in password in force. Letter case is kept in the
// value though not in the key, and blanks inside it are dropped as in other values.
TEST(IniConfig, AdminPassword) {
  EXPECT_STREQ(CIniConfig().Settings().admin_password, "qzvrm");
  const struct {
    const char* line;
    const char* expect;
  } cases[] = {{"admin_password=Secret1", "Secret1"},
               {"ADMIN_PASSWORD = Se cret ; note", "Secret"},
               {"admin_password=", "qzvrm"}};
  for (const auto& c : cases) {
    Cfg cfg;
    cfg.Feed(c.line);
    EXPECT_STREQ(cfg.Settings().admin_password, c.expect) << c.line;
  }
  // 63 characters is the longest password accepted; with 64 the line is ignored rather than cut.
  Cfg fits, too_long;
  fits.Feed("admin_password=" + std::string(63, 'p'));
  EXPECT_EQ(std::string(fits.Settings().admin_password), std::string(63, 'p'));
  too_long.Feed("admin_password=" + std::string(64, 'p'));
  EXPECT_STREQ(too_long.Settings().admin_password, "qzvrm");
}

TEST(IniConfig, BindAddress) {
  Cfg cfg;
  EXPECT_STREQ(cfg.Settings().bindaddr, "");
  cfg.Feed("bindaddr = 127.0.0.1");
  EXPECT_STREQ(cfg.Settings().bindaddr, "127.0.0.1");
}

TEST(IniConfig, ControlRelayTargets) {
  constexpr uint32_t kLoop1 = 0x7F000001u, kLoop2 = 0x7F000002u, kNet = 0x0A010203u, kOther = 0x0A010303u;
  Cfg def;
  EXPECT_TRUE(def.Settings().ctrl_allow.Allows(kLoop1));
  EXPECT_TRUE(def.Settings().ctrl_allow.Allows(kLoop2));
  EXPECT_FALSE(def.Settings().ctrl_allow.Allows(kNet));

  // A ctrl_allow line replaces the default list, so loopback is refused unless the line names it.
  // A bad entry is skipped and its neighbours still count, while an empty value allows none of the
  // four addresses.
  const struct {
    const char* line;
    bool loop1, loop2, net, other;
  } cases[] = {
      {"ctrl_allow=127.0.0.1", true, false, false, false},
      {"CTRL_ALLOW = 10.1.2.0 / 24 , 127.0.0.2 ; acquisition hosts", false, true, true, false},
      {"ctrl_allow=10.1.2.3,bogus", false, false, true, false},
      {"ctrl_allow=", false, false, false, false},
  };
  for (const auto& c : cases) {
    Cfg cfg;
    cfg.Feed(c.line);
    EXPECT_EQ(cfg.Settings().ctrl_allow.Allows(kLoop1), c.loop1) << c.line;
    EXPECT_EQ(cfg.Settings().ctrl_allow.Allows(kLoop2), c.loop2) << c.line;
    EXPECT_EQ(cfg.Settings().ctrl_allow.Allows(kNet), c.net) << c.line;
    EXPECT_EQ(cfg.Settings().ctrl_allow.Allows(kOther), c.other) << c.line;
  }
  // The last line wins; another section's key is not this one.
  Cfg cfg;
  cfg.Feed("ctrl_allow=10.1.2.3\nctrl_allow=127.0.0.1");
  EXPECT_FALSE(cfg.Settings().ctrl_allow.Allows(kNet));
  EXPECT_TRUE(cfg.Settings().ctrl_allow.Allows(kLoop1));
  cfg.ParseText("[other]");
  cfg.ParseText("ctrl_allow=10.1.2.3");
  EXPECT_FALSE(cfg.Settings().ctrl_allow.Allows(kNet));
}

TEST(IniConfig, OtherSectionsAndSectionCaseAndBlanks) {
  Cfg cfg;
  cfg.ParseText("[other]");
  cfg.ParseText("cachesize=800");
  EXPECT_EQ(cfg.Settings().cachesize, 600);
  // Section names are compared without blanks and letter case, so this line switches back to
  // [local].
  cfg.ParseText("[ L o C a L ]");
  cfg.ParseText("cachesize=800");
  EXPECT_EQ(cfg.Settings().cachesize, 800);
}

// A carriage return left on the line would become part of the path, ahead of the added slash. This
// goes through ReadFile because Feed would hand the carriage return to ParseText unchanged.
TEST(IniConfig, CrlfFileKeepsWorkdirClean) {
  qel_test::TempDir tmp("qel_ini");
  ASSERT_TRUE(tmp.Write("qel4.ini", "[local]\r\nworkdir=/srv/qel\r\ntcpport=16100\r\n"));
  CIniConfig cfg;
  ASSERT_TRUE(cfg.ReadFile(tmp.File("qel4.ini").c_str()));
  EXPECT_STREQ(cfg.Settings().workdir, "/srv/qel/");
  EXPECT_EQ(cfg.Settings().tcpport, 16100);
  EXPECT_TRUE(cfg.Settings().tcpportValid);
}

// Every value the reader does not take as written leaves one warning that
// names the key and the value; sound lines leave none.
TEST(IniConfig, WarningsNameTheSettingAndValue) {
  // An empty list means that no warning may appear. In the last row the order matters: the
  // repeated key is reported before the range of its second value. The 600MB row gives 8, the
  // upper bound, where abc gives the lower one.
  const struct {
    std::string text;
    std::vector<std::string> warnings;  // substrings, one per warning, in order
  } cases[] = {
      {"cachesize=800\nread_ahead_pages=5\ntcpport=16100\nworkdir=/srv/qel\ndirectio=no", {}},
      {"cachesize=100", {"cachesize = 100 is out of range 400..4000; 400 is used"}},
      {"cachesize=9999", {"cachesize = 9999 is out of range 400..4000; 4000 is used"}},
      {"cachesize=abc", {"cachesize = abc is not a number; 400 is used"}},
      {"read_ahead_pages=600MB", {"read_ahead_pages = 600MB is not a number; 8 is used"}},
      {"read_ahead_buf=10", {"read_ahead_buf = 10 is out of range 160..1000; 160 is used"}},
      {"sys_shutdown_time=-1", {"sys_shutdown_time = -1 is out of range 20000..300000; 300000 is used"}},
      {"sys_shutdown_time=5", {"sys_shutdown_time = 5 is out of range 20000..300000; 20000 is used"}},
      {"directio=maybe", {"directio = maybe is neither yes nor no; no is used"}},
      {"colour=blue", {"unknown setting colour = blue in section [local]; ignored"}},
      {"cachesize=800\nCacheSize=900", {"CacheSize is given more than once; the last one counts (CacheSize = 900)"}},
      {"admin_password=one\nadmin_password=two", {"admin_password is given more than once; the last one counts"}},
      {"admin_password=" + std::string(64, 'p'), {"admin_password is longer than 63 characters; ignored"}},
      {"workdir=/" + std::string(300, 'x'), {"workdir is 255 characters long, more than 254; ignored"}},
      {"ctrl_allow=10.1.2.3,bogus", {"ctrl_allow = 10.1.2.3,bogus: 1 entries ignored"}},
      {"cachesize=1\ncachesize=2",
       {"cachesize = 1 is out of range", "cachesize is given more than once", "cachesize = 2 is out of range"}},
  };
  for (const auto& c : cases) {
    Cfg cfg;
    cfg.Feed(c.text);
    const std::vector<std::string>& got = cfg.Settings().warnings;
    // The counts must match before the loop below indexes both lists; ASSERT leaves the test on a
    // mismatch.
    ASSERT_EQ(got.size(), c.warnings.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(c.warnings[i]), std::string::npos) << got[i];
  }
  // Passwords never appear in a warning.
  Cfg secret;
  // The first password is the beginning of the second, so one search finds either of them.
  secret.Feed("admin_password=TopSecret\nadmin_password=TopSecret2");
  for (const std::string& w : secret.Settings().warnings) EXPECT_EQ(w.find("TopSecret"), std::string::npos) << w;

  // Another section: one warning for the section, none for its keys.
  Cfg other;
  other.ParseText("[remote]");
  other.ParseText("cachesize=1");
  other.ParseText("tcpport=2");
  // The same section in other letter case must not add a second warning.
  other.ParseText("[REMOTE]");
  other.ParseText("x=1");
  ASSERT_EQ(other.Settings().warnings.size(), 1u);
  EXPECT_EQ(other.Settings().warnings[0], "section [remote] is not a section of the server; its settings are ignored");
}

// Refusals are gathered, not stopped at the first: the last row expects all three, in the order
// workdir, tcpport, bindaddr. They quote the value as written, so workdir=data shows as <data>
// without the added slash. An overlong workdir gets its own message although the stored path is
// empty, as it is when the key is missing.
TEST(IniConfig, RefusalsNameTheSettingAndValue) {
  const struct {
    std::string text;
    std::vector<std::string> refusals;
  } cases[] = {
      {"workdir=/srv/qel\ntcpport=16100\nbindaddr=127.0.0.1", {}},
      {"tcpport=16100", {"workdir is not set in section [local] of /etc/q.ini"}},
      {"workdir=", {"workdir is not set in section [local] of /etc/q.ini"}},
      {"workdir=data", {"workdir <data> in /etc/q.ini is not an absolute path"}},
      {"workdir=./qel/", {"workdir <./qel/> in /etc/q.ini is not an absolute path"}},
      {"workdir=d:\\qel", {"workdir <d:\\qel> in /etc/q.ini is not an absolute path"}},
      {"workdir=/" + std::string(300, 'x'), {"is not usable (at most 254 characters)"}},
      {"workdir=/srv\ntcpport=0", {"tcpport <0> in /etc/q.ini is not a port number, expected 1..65535"}},
      {"workdir=/srv\ntcpport=70000", {"tcpport <70000> in /etc/q.ini is not a port number"}},
      {"workdir=/srv\nbindaddr=localhost", {"bindaddr <localhost> in /etc/q.ini is not a dotted IPv4 address"}},
      {"workdir=rel\ntcpport=x\nbindaddr=::1", {"workdir <rel>", "tcpport <x>", "bindaddr <::1>"}},
  };
  for (const auto& c : cases) {
    Cfg cfg;
    cfg.Feed(c.text);
    // The path serves for the message text; the settings come from Feed, not from that file.
    const std::vector<std::string> got = SettingsRefusals(cfg.Settings(), "/etc/q.ini");
    ASSERT_EQ(got.size(), c.refusals.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(c.refusals[i]), std::string::npos) << got[i];
  }
}

}  // namespace
