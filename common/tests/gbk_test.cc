// GBK conversions to and from UTF-8 and UTF-16, with and without
// replacement, and the UTF-8 validity check.
#include "common/gbk.h"

#include <gtest/gtest.h>

#include <string>

namespace gbk_test {

TEST(Gbk, RoundTripsThroughUtf8AndUtf16) {
  struct Case {
    const char* gbk;
    const char* utf8;
    std::u16string utf16;
  };
  const Case kCases[] = {
      {"", "", u""},
      {"plain ASCII 123", "plain ASCII 123", u"plain ASCII 123"},
      {"\xCB\xCE\xCC\xE5", "宋体", u"宋体"},
      {"\xBB\xAD\xC3\xE6 A1", "画面 A1", u"画面 A1"},
      {"\xC1\xAC\xD0\xF8\xB7\xE2\xB1\xD5\xC7\xFA\xCF\xDF", "连续封闭曲线", u"连续封闭曲线"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(plat::GbkToUtf8(c.gbk), c.utf8);
    EXPECT_EQ(plat::Utf8ToGbk(c.utf8), c.gbk);
    EXPECT_EQ(plat::GbkToUtf16(c.gbk), c.utf16);
    EXPECT_EQ(plat::Utf16ToGbk(c.utf16), c.gbk);
  }
}

TEST(Gbk, WhatCannotBeConvertedBecomesAQuestionMark) {
  // One '?' per missing character, whatever its width.
  EXPECT_EQ(plat::Utf8ToGbk("a\xF0\x9F\x98\x80" "b"), "a?b");          // emoji, 4 bytes
  EXPECT_EQ(plat::Utf8ToGbk("\xE0\xB8\x81" "1"), "?1");                // Thai letter
  EXPECT_EQ(plat::Utf8ToGbk("x\xC3" "y"), "x?y");                      // broken sequence
  EXPECT_EQ(plat::Utf8ToGbk("z\xE5\xAE"), "z?");                        // cut at the end
  EXPECT_EQ(plat::Utf16ToGbk(u"a\U0001F600b"), "a?b");                  // surrogate pair
  EXPECT_EQ(plat::Utf16ToGbk(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a?b");
  EXPECT_EQ(plat::GbkToUtf8("a\xFF" "b"), "a?b");                       // no GBK lead byte
  EXPECT_EQ(plat::GbkToUtf8("ab\xCB"), "ab?");                          // cut character
  EXPECT_EQ(plat::GbkToUtf16("\xFF"), u"?");
}

TEST(Gbk, LongTextsConvertWhole) {
  std::string gbk;
  std::string utf8;
  for (int i = 0; i < 5000; ++i) {
    gbk += "\xCB\xCE" "x";
    utf8 += "宋x";
  }
  EXPECT_EQ(plat::GbkToUtf8(gbk), utf8);
  EXPECT_EQ(plat::Utf8ToGbk(utf8), gbk);
}

TEST(Gbk, ExactConversionsRefuseWhatTheyCannotCarry) {
  struct Case {
    std::string utf8;
    bool ok;
    std::string gbk;
  };
  const Case kCases[] = {
      {"", true, ""},
      {"A.b 1", true, "A.b 1"},
      {"温度", true, "\xCE\xC2\xB6\xC8"},
      {"x\xF0\x9F\x98\x80", false, ""},  // an emoji has no GBK form
      {"\xC3", false, ""},               // cut sequence
      {"\xFF", false, ""},
  };
  for (const Case& c : kCases) {
    std::string out = "untouched";
    EXPECT_EQ(plat::Utf8ToGbkExact(c.utf8, &out), c.ok) << c.utf8;
    EXPECT_EQ(out, c.ok ? c.gbk : "untouched");
  }
  std::string u;
  EXPECT_TRUE(plat::GbkToUtf8Exact("\xCE\xC2\xB6\xC8", &u));
  EXPECT_EQ(u, "温度");
  EXPECT_FALSE(plat::GbkToUtf8Exact("\xCE", &u));
  EXPECT_EQ(u, "温度");
}

TEST(Gbk, Utf8Validity) {
  struct Case {
    std::string text;
    bool utf8;
  };
  const Case kCases[] = {
      {"", true},           {"plain", true},          {"温度", true},
      {"\xCE\xC2", false},  // GBK of 温 is not UTF-8
      {"\xC0\xAF", false},  // overlong
      {"\xED\xA0\x80", false},  // surrogate
      {"\xF4\x90\x80\x80", false}, {"\xF0\x9F\x98\x80", true}, {"\xE6\xB8", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(plat::IsUtf8(c.text), c.utf8) << c.text;
}

}  // namespace gbk_test
