// Texts of tag values, times and qualities as pictures show them (tool
// tips, value texts, the scripts' built-in functions), and the number
// conversions behind them. Every number is printed and read the same way
// whatever locale the process runs under: a GUI program sets the user's
// locale, which would otherwise print "3,5".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/dec_text.h"  // LeadingDouble
#include "common/value_records.h"

// A 32-bit integer by "%d".
std::string FormatInt(int32_t v);
// A 64-bit integer by "%lld".
std::string FormatInt64(int64_t v);
// A double by "%G": six significant digits, trailing zeros dropped, an
// upper-case exponent below 1e-4 and from 1e6 on; "INF" and "NAN" as well.
std::string FormatDoubleG(double v);
// A double by "%.<decimals>f"; decimals is taken as 0..17.
std::string FormatDoubleFixed(double v, int decimals);

// The leading decimal integer of a text: blanks, an optional sign, digits;
// 0 when there are none. More digits than 32 bits hold keep the low 32 bits.
int32_t LeadingInt(std::string_view text);

// The value by its type byte: DIGITAL and INT32 by "%d", FLOAT32 by "%.3f",
// INT64 by "%lld", FLOAT64 by "%G"; the empty text for any other type.
std::string FormatTagValue(const CBaseVal& v);
// The local date and time of the value's time plus offsetSeconds, as
// "YYYY-MM-DD hh:mm:ss.mmm" (tenths of the time as milliseconds);
// "BADTIME" for type 0, for a time not above 0 seconds, and for a time the
// local-time conversion cannot represent.
std::string FormatTagTime(const CBaseVal& v, int offsetSeconds);
// The quality by "%d"; the empty text for type 0 or a time not above 0.
std::string FormatTagQuality(const CBaseVal& v);
