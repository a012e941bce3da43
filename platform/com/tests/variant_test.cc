// Values across dispatch interfaces: BSTR text in GBK, VARIANT conversions
// and the memory stream.
#include "platform/com/ole_ifaces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// An integer VARIANT of type vt (the value in the union's low bytes).
VARIANT Int(VARTYPE vt, int64_t v) {
  VARIANT x;
  x.vt = vt;
  // Writing all 64 bits also fills the narrower fields on a little-endian machine: for I1(1) the
  // first byte is 1, and cVal reads that byte.
  x.llVal = v;
  return x;
}
VARIANT I4(int32_t v) { return Int(VT_I4, v); }
VARIANT I8(int64_t v) { return Int(VT_I8, v); }
VARIANT I1(int8_t v) { return Int(VT_I1, v); }
VARIANT R8(double v) {
  VARIANT x;
  x.vt = VT_R8;
  x.dblVal = v;
  return x;
}
// The VARIANT owns the new text, so whoever receives it must call VariantClear.
VARIANT Text(const char* gbk) {
  VARIANT x;
  x.vt = VT_BSTR;
  x.bstrVal = plat::BstrFromGbk(gbk);
  return x;
}

TEST(Bstr, GbkRoundTripLengthAndNull) {
  // 泵1 in GBK: B1 C3 31; in UTF-16: U+6CF5 '1'.
  BSTR b = plat::BstrFromGbk("\xb1\xc3" "1");
  ASSERT_NE(b, nullptr);
  // The length counts UTF-16 units, not GBK bytes: three bytes became two units.
  EXPECT_EQ(plat::SysStringLen(b), 2u);
  EXPECT_EQ(b[0], u'\u6cf5');
  EXPECT_EQ(b[1], u'1');
  // The terminating zero lies just past the counted length.
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(plat::GbkFromBstr(b), "\xb1\xc3" "1");
  plat::SysFreeString(b);
  EXPECT_EQ(plat::SysStringLen(nullptr), 0u);
  // A null BSTR counts as an empty text.
  EXPECT_EQ(plat::GbkFromBstr(nullptr), "");
  // Embedded zeros are part of a counted text.
  const char16_t units[] = {u'a', 0, u'b'};
  BSTR z = plat::SysAllocStringLen(units, 3);
  EXPECT_EQ(plat::SysStringLen(z), 3u);
  plat::SysFreeString(z);
}

TEST(Variant, ChangeTypeTable) {
  struct Case {
    const char* what;
    VARIANT in;
    VARTYPE to;
    HRESULT hr;
    // Compared only when hr is a success, so failing rows just carry 0.
    double expect;  // numeric results
  };
  // The limits behind the rows: 40000 is above the I2 maximum of 32767, 2.5 and 3.5 are ties that
  // go to the even neighbours 2 and 4, and 2^40 is 1099511627776, too large for I4 but exact as a
  // double. A blank text is a mismatch, while an EMPTY value counts as 0.
  const Case cases[] = {
      {"I4 to I2 in range", I4(-300), VT_I2, S_OK, -300},
      {"I4 to I2 overflow", I4(40000), VT_I2, DISP_E_OVERFLOW, 0},
      {"I4 -1 to UI4 overflow", I4(-1), VT_UI4, DISP_E_OVERFLOW, 0},
      {"R8 2.5 to I4 rounds to even", R8(2.5), VT_I4, S_OK, 2},
      {"R8 3.5 to I4 rounds to even", R8(3.5), VT_I4, S_OK, 4},
      {"R8 -2.6 to I4", R8(-2.6), VT_I4, S_OK, -3},
      {"R8 NaN to I4", R8(std::nan("")), VT_I4, DISP_E_OVERFLOW, 0},
      {"R8 1e300 to R4 overflow", R8(1e300), VT_R4, DISP_E_OVERFLOW, 0},
      {"I8 above I4", I8(int64_t{1} << 40), VT_I4, DISP_E_OVERFLOW, 0},
      {"I8 to R8", I8(int64_t{1} << 40), VT_R8, S_OK, 1099511627776.0},
      {"I1 1 to BOOL", I1(1), VT_BOOL, S_OK, VARIANT_TRUE},
      {"I1 0 to BOOL", I1(0), VT_BOOL, S_OK, VARIANT_FALSE},
      {"text to I4", Text(" 12 "), VT_I4, S_OK, 12},
      {"text to R8", Text("2.25"), VT_R8, S_OK, 2.25},
      {"text not a number", Text("x1"), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"empty text to I4", Text(""), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"EMPTY to I4", VARIANT(), VT_I4, S_OK, 0},
      {"I4 to UI1 in range", I4(255), VT_UI1, S_OK, 255},
      {"I4 to DISPATCH", I4(1), VT_DISPATCH, DISP_E_TYPEMISMATCH, 0},
      {"unknown type", I4(1), 77, DISP_E_BADVARTYPE, 0},
  };
  for (const auto& c0 : cases) {
    // VariantClear needs a writable VARIANT, hence the copy. It is shallow, so clearing c.in frees
    // the text the table row still points to; each row can be used only once.
    Case c = c0;
    VARIANT out;
    HRESULT hr = plat::VariantChangeType(&out, &c.in, 0, c.to);
    EXPECT_EQ(hr, c.hr) << c.what;
    if (SUCCEEDED(hr)) {
      // Stops here on a wrong type, because the switch would then read a union field that out does
      // not hold.
      ASSERT_EQ(out.vt, c.to) << c.what;
      double got = 0;
      switch (c.to) {
        case VT_I2: got = out.iVal; break;
        case VT_I4: got = out.lVal; break;
        case VT_UI1: got = out.bVal; break;
        case VT_R8: got = out.dblVal; break;
        case VT_BOOL: got = out.boolVal; break;
        // Makes a new successful row with an unhandled target type fail, instead of comparing the
        // initial 0.
        default: FAIL() << c.what;
      }
      EXPECT_EQ(got, c.expect) << c.what;
    } else {
      // A failed conversion into a separate destination leaves it empty.
      EXPECT_EQ(out.vt, VT_EMPTY) << c.what;
    }
    plat::VariantClear(&out);
    plat::VariantClear(&c.in);
  }
}

TEST(Variant, NumbersToTextAndCopiesOwnTheirText) {
  struct Case {
    VARIANT in;
    const char* text;
  };
  // EMPTY becomes an empty text, not "0", although it converts to 0 as a number.
  Case cases[] = {{I4(-42), "-42"}, {R8(0.5), "0.5"}, {I8(int64_t{1} << 40), "1099511627776"},
                  {VARIANT(), ""}};
  for (auto& c : cases) {
    VARIANT out;
    ASSERT_EQ(plat::VariantChangeType(&out, &c.in, 0, VT_BSTR), S_OK) << c.text;
    EXPECT_EQ(plat::GbkFromBstr(out.bstrVal), c.text);
    plat::VariantClear(&out);
  }
  VARIANT a = Text("abc");
  VARIANT b;
  ASSERT_EQ(plat::VariantCopy(&b, &a), S_OK);
  // Different pointers show that the text was duplicated; b must still read "abc" after a is
  // cleared.
  EXPECT_NE(a.bstrVal, b.bstrVal);
  plat::VariantClear(&a);
  EXPECT_EQ(plat::GbkFromBstr(b.bstrVal), "abc");
  // In place: the source becomes the result.
  ASSERT_EQ(plat::VariantChangeType(&b, &b, 0, VT_I4), DISP_E_TYPEMISMATCH);
  // A failed conversion in place keeps the source, so b still owns "abc" and has to be cleared.
  EXPECT_EQ(b.vt, VT_BSTR);
  plat::VariantClear(&b);
}

TEST(MemoryStream, WriteSeekReadAndBounds) {
  ComPtr<IStream> s;
  ASSERT_EQ(plat::CreateMemoryStream(s.Out()), S_OK);
  ULONG done = 0;
  ASSERT_EQ(s->Write("hello", 5, &done), S_OK);
  EXPECT_EQ(done, 5u);
  uint64_t pos = 0;
  // Moving by 0 from the current position is the way to ask where the stream stands.
  ASSERT_EQ(s->Seek(0, STREAM_SEEK_CUR, &pos), S_OK);
  EXPECT_EQ(pos, 5u);
  ASSERT_EQ(s->Seek(1, STREAM_SEEK_SET, nullptr), S_OK);
  // The zeros supply the terminator the string comparison needs, as Read adds none.
  char buf[8] = {};
  // From position 1 only 4 of the 5 bytes remain; S_FALSE reports that fewer came than the 8 asked
  // for.
  EXPECT_EQ(s->Read(buf, 8, &done), S_FALSE);
  EXPECT_EQ(done, 4u);
  EXPECT_STREQ(buf, "ello");
  // 5 - 6 would land at -1, before the start of the stream.
  EXPECT_EQ(s->Seek(-6, STREAM_SEEK_END, nullptr), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Seek(0, 9, nullptr), STG_E_INVALIDFUNCTION);
  // Seeking past the end is allowed. The write at 7 then fills bytes 5 and 6 with zeros and makes
  // the stream 8 bytes long.
  ASSERT_EQ(s->Seek(7, STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(s->Write("!", 1, nullptr), S_OK);
  ASSERT_EQ(s->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(s->Read(buf, 8, &done), S_OK);
  // Compared as memory, since a string comparison would stop at the zeros in the gap.
  EXPECT_EQ(std::memcmp(buf, "hello\0\0!", 8), 0);
  // A size of 2^40 bytes must come back as an error code, not as an exception.
  EXPECT_EQ(s->SetSize(uint64_t{1} << 40), E_OUTOFMEMORY);
  // Not every interface is answered.
  EXPECT_FALSE(s.As<IDispatch>());
  EXPECT_TRUE(s.As<IUnknown>());
}

}  // namespace
