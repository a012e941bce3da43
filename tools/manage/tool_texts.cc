/*
 * Converts between typed local times and tenths of a second, and turns word lists into bit masks.
 * The parsers write their outputs only on success, so a caller's values survive a refusal.
 */
#include "tools/manage/tool_texts.h"

#include <cstdio>
#include <ctime>

#include "apiwrap/qel_time.h"
#include "common/base_util.h"
#include "common/gbk.h"
#include "tools/common/tool_front.h"

namespace qel4tool {

bool ParseToolTime(const std::string& text, QelTime* t, int* year) {
  int64_t secs = 0;
  if (text == "now") {
    secs = static_cast<int64_t>(time(nullptr));
  } else if (!tools::ParseLocalDate(text, &secs)) {
    return false;
  }
  QelCalendar local;
  if (!SecondsToCalendar(secs, QelZone::kLocal, &local)) return false;
  // The calendar fields go through the one local-time conversion of the
  // clients, so every command agrees on what a local time means.
  const QelTime q = apiwrap::MakeQelTime(static_cast<int>(local.year), local.month, local.day, local.hour,
                                         local.minute, local.second, 0);
  if (q <= 0) return false;
  *t = q;
  if (year) *year = static_cast<int>(local.year);
  return true;
}

bool WordsToMask(const std::string& words, std::span<const MaskWord> table, const char* all_word, uint32_t* mask) {
  uint32_t m = 0;
  size_t a = 0;
  for (;;) {
    const size_t c = words.find(',', a);
    // With "a," the second word is empty and matches no ordinary table row, so the list fails.
    const std::string w = words.substr(a, c == std::string::npos ? std::string::npos : c - a);
    bool known = false;
    for (const MaskWord& k : table) {
      // The all-word matches on every row, which is how it collects every bit.
      if (w == k.word || (all_word != nullptr && w == all_word)) {
        m |= k.bit;
        known = true;
      }
    }
    if (!known) return false;
    if (c == std::string::npos) break;
    a = c + 1;
  }
  *mask = m;
  return true;
}

std::string FormatQelTime(QelTime t) {
  if (t <= 0) return {};
  QelCalendar p;
  if (!QelTimeToCalendar(t, QelZone::kLocal, &p)) return {};
  // The limits are UTC instants, so the lower one prints as 2009-12-31 19:00 in New York rather
  // than BADTIME.
  if (t < 12623040000LL || t > 119916288000LL) return "BADTIME";
  return Format("%04lld-%02d-%02d %02d:%02d:%02d.%03d", static_cast<long long>(p.year), p.month, p.day, p.hour,
                p.minute, p.second, p.tenth * 100);
}

}  // namespace qel4tool
