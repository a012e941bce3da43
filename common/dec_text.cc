#include "common/dec_text.h"

#include <locale.h>

#include <cstdlib>
#include <string>

namespace {

bool DecTextSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool DecTextDigit(char c) { return c >= '0' && c <= '9'; }

// The "C" locale, for strtod_l: reading never follows the process locale.
locale_t DecTextCLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

double LeadingDouble(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && DecTextSpace(t[i])) ++i;
  const size_t start = i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = 0;
  while (i < t.size() && DecTextDigit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && DecTextDigit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return 0.0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    size_t j = i + 1;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
    if (j < t.size() && DecTextDigit(t[j])) {
      while (j < t.size() && DecTextDigit(t[j])) ++j;
      i = j;
    }
  }
  // Only the decimal pattern found above reaches the conversion, so no hex
  // form, infinity or NaN word is ever read from the text.
  const std::string number(t.substr(start, i - start));
  return strtod_l(number.c_str(), nullptr, DecTextCLocale());
}
