// The leading decimal number of a text, read the same whatever locale the
// process runs under: for fields of files and pictures that must never
// take a hexadecimal form, "inf" or "nan" as a number.
#pragma once

#include <string_view>

// Blanks, an optional sign, digits with at most one decimal point and an
// optional exponent; 0.0 when there is none. Values beyond the double range
// give an infinity, below it 0.
double LeadingDouble(std::string_view text);
