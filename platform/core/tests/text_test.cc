// GBK conversions, saturating conversions of doubles, and the fixed system
// values that reach stored pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/core/gbk.h"
#include "platform/core/sat_int.h"
#include "platform/core/sys_tables.h"

namespace {

// Each row holds one text in three encodings, and all four directions must agree on it. A Chinese
// character here takes two bytes in GBK, three in UTF-8 and one unit in UTF-16.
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

// The literals are split where a hex digit follows an escape, because "\x80b" would be read as a
// single escape.
TEST(Gbk, WhatCannotBeConvertedBecomesAQuestionMark) {
  // One '?' per missing character, whatever its width.
  EXPECT_EQ(plat::Utf8ToGbk("a\xF0\x9F\x98\x80" "b"), "a?b");          // emoji, 4 bytes
  EXPECT_EQ(plat::Utf8ToGbk("\xE0\xB8\x81" "1"), "?1");                // Thai letter
  // 0xC3 announces a two-byte sequence, but 'y' cannot continue it. Only the lead byte is replaced
  // and 'y' is kept.
  EXPECT_EQ(plat::Utf8ToGbk("x\xC3" "y"), "x?y");                      // broken sequence
  // Two bytes of a three-byte character are left, and together they give one mark, not two.
  EXPECT_EQ(plat::Utf8ToGbk("z\xE5\xAE"), "z?");                        // cut at the end
  EXPECT_EQ(plat::Utf16ToGbk(u"a\U0001F600b"), "a?b");                  // surrogate pair
  EXPECT_EQ(plat::Utf16ToGbk(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a?b");
  EXPECT_EQ(plat::GbkToUtf8("a\xFF" "b"), "a?b");                       // no GBK lead byte
  EXPECT_EQ(plat::GbkToUtf8("ab\xCB"), "ab?");                          // cut character
  EXPECT_EQ(plat::GbkToUtf16("\xFF"), u"?");
}

// 15000 bytes of GBK against 20000 of UTF-8. The odd three-byte step puts characters across even
// block boundaries, so a conversion done in pieces must not cut one in half.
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

// SatInt cuts toward zero and RoundInt adds a half first, so 2147483646.9 stays 2147483646 in one
// and reaches kMax in the other.
TEST(SatInt, SaturatesAndTruncates) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    double v;
    int32_t sat;
    int32_t round;
  };
  const Case kCases[] = {
      {0.0, 0, 0},
      {1.7, 1, 2},
      {-1.7, -1, -1},  // (int)(-1.2)
      {-0.4, 0, 0},
      {2.5, 2, 3},
      {std::nan(""), 0, 0},
      {kInf, kMax, kMax},
      {-kInf, kMin, kMin},
      {1e300, kMax, kMax},
      {-1e300, kMin, kMin},
      {2147483646.9, 2147483646, kMax},
      {2147483647.0, kMax, kMax},
      {-2147483648.0, kMin, kMin + 1},
      {-2147483648.9, kMin, kMin},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(plat::SatInt(c.v), c.sat);
    EXPECT_EQ(plat::RoundInt(c.v), c.round);
  }
  EXPECT_EQ(plat::SatInt64(std::nan("")), 0);
  EXPECT_EQ(plat::SatInt64(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(plat::SatInt64(-kInf), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(plat::SatInt64(-3e9), -3000000000LL);
  // The first double past the int64_t range; casting it without a clamp would be undefined.
  EXPECT_EQ(plat::SatInt64(9223372036854775808.0), std::numeric_limits<int64_t>::max());
}

TEST(SysTables, ValuesThatReachStoredPictures) {
  // Colours are 0x00BBGGRR, so this is red 0xD4, green 0xD0, blue 0xC8.
  EXPECT_EQ(plat::GetSysColor(plat::COLOR_BTNFACE), 0x00C8D0D4u);
  EXPECT_EQ(plat::COLOR_BTNFACE, 15);
  EXPECT_EQ(plat::GetSysColor(9999), 0u);

  // The 60 bytes of the default font as a picture stores it.
  const uint8_t kWant[60] = {
      0xF4, 0xFF, 0xFF, 0xFF,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  // height -12
      0x90, 0x01, 0x00, 0x00,                                          // weight 400
      0x00, 0x00, 0x00, 0x86,  0x00, 0x00, 0x00, 0x00,                 // charset 134
      0xCB, 0xCE, 0xCC, 0xE5,                                          // "宋体"
  };
  LOGFONTA lf = plat::DefaultGuiFont();
  // LOGFONTA is 60 bytes without padding, so whole records can be compared. The bytes not listed
  // in kWant are zero.
  EXPECT_EQ(std::memcmp(&lf, kWant, sizeof(kWant)), 0);
  EXPECT_EQ(RGB(1, 2, 3), 0x00030201u);
  EXPECT_EQ(GetBValue(0x00C8D0D4), 0xC8);
}

}  // namespace

namespace {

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
    // A refused conversion must leave the output as it was, which this marker reveals. A
    // successful empty conversion still overwrites it.
    std::string out = "untouched";
    EXPECT_EQ(plat::Utf8ToGbkExact(c.utf8, &out), c.ok) << c.utf8;
    EXPECT_EQ(out, c.ok ? c.gbk : "untouched");
  }
  std::string u;
  EXPECT_TRUE(plat::GbkToUtf8Exact("\xCE\xC2\xB6\xC8", &u));
  EXPECT_EQ(u, "温度");
  EXPECT_FALSE(plat::GbkToUtf8Exact("\xCE", &u));
  // Still the result of the earlier call, since the cut character was refused.
  EXPECT_EQ(u, "温度");
}

// 0xC0 0xAF would spell '/' in two bytes instead of one, 0xED 0xA0 0x80 would be U+D800, and 0xF4
// 0x90 0x80 0x80 would be U+110000, just past the last code point U+10FFFF.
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

}  // namespace
