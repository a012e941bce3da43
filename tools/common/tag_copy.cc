/*
 * Brings the target's tag definitions and the progress map in line with the source's tag list.
 * SyncTags queries both lists, drops the progress records of tags the source no longer has, then
 * imports each new or changed definition and gives each tag without a record a fresh one. A stop
 * request ends it between two tags with result 0 and *stopped set, so a caller must look at both.
 */
#include "tools/common/tag_copy.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/test_hook.h"
#include "tools/common/transfer_core.h"

namespace tools {
namespace {

bool FloatEq(float x, float y) { return !std::isnan(x) && !std::isnan(y) && x == y; }

// Bytes after the terminator do not count, and a field filled to its last byte is not read past n.
bool TextEq(const char* a, const char* b, size_t n) { return strncmp(a, b, n) == 0; }

}  // namespace

// The id is not compared, so tags that differ only in their number count as equal.
bool TagDefEqual(const t_qeltag* a, const t_qeltag* b) {
  if (a == nullptr || b == nullptr) return false;
  return a->type == b->type && a->kind == b->kind && a->compMode == b->compMode && FloatEq(a->COMPDEV, b->COMPDEV) &&
         a->precision == b->precision && a->reserved2 == b->reserved2 && a->interpolation == b->interpolation &&
         a->archive == b->archive && FloatEq(a->low, b->low) && FloatEq(a->high, b->high) &&
         FloatEq(a->EXCDEV, b->EXCDEV) && a->EXCMIN == b->EXCMIN && a->EXCMAX == b->EXCMAX &&
         a->COMPMIN == b->COMPMIN && a->COMPMAX == b->COMPMAX && TextEq(a->name, b->name, sizeof(a->name)) &&
         TextEq(a->description, b->description, sizeof(a->description)) && TextEq(a->unit, b->unit, sizeof(a->unit));
}

int CTransferCore::SyncTags(bool* stopped) {
  *stopped = false;
  // Both lists first (at once, the source's on the reading thread): a
  // failed query changes nothing.
  reader_.Settle();
  reader_.Begin([this] { return QueryInto(src_, src_tags_); });
  const int dst_rc = QueryInto(dst_, dst_tags_);
  // Joined before either result is looked at, because the reading thread fills src_tags_ until
  // then.
  const int rc = reader_.Join();
  if (rc != 0) return rc;
  if (dst_rc != 0) return dst_rc;
  CrashPoint("tags.queried");

  BI_diskmap& map = state_.Map();
  // Names are gathered first and removed after the walk, so the map does not change under the
  // cursor.
  std::vector<std::string> stale;
  MapCursor c;
  for (void* r = map.First(c); r != nullptr; r = map.Next(c)) {
    if (StopSeen()) {
      *stopped = true;
      return 0;
    }
    const char* name = static_cast<TagProgressRecord*>(r)->name;
    if (src_tags_.Find(name) == nullptr) stale.emplace_back(name);
  }
  for (const std::string& name : stale) {
    if (StopSeen()) {
      *stopped = true;
      return 0;
    }
    delete static_cast<TagProgressRecord*>(map.Remove(name.c_str()));
  }

  CTagArray sorted;
  src_tags_.ForEach([&](const t_qeltag& t) { sorted.Add(&t); });
  // Sorts by id as an unsigned number, so new tags get their records in that order.
  sorted.Sort(true, 0);
  for (int i = 0; i < sorted.GetCount(); ++i) {
    if (StopSeen()) {
      *stopped = true;
      return 0;
    }
    t_qeltag src;
    std::memcpy(&src, sorted.GetAt(i), sizeof(src));
    const std::string name = src.name;
    // Find gives null for a tag the target lacks, which compares as unequal, so missing and
    // changed tags both get imported.
    if (!TagDefEqual(&src, dst_tags_.Find(src.name))) {
      t_qeltag rec = src;
      uint8_t outcome = 0;
      const int w = dst_.TagInport(0xFFFF, &rec, &outcome);
      if (w == RC_NOT_CONNECTED) return RC_NOT_CONNECTED;
      // A target tag of another type would take none of the samples: the
      // tag is left out of the copy and reported.
      if (w == RC_BAD_TYPE)
        type_refused_[name] = w;
      else
        type_refused_.erase(name);
    } else {
      type_refused_.erase(name);
    }
    // An existing record is left alone, so a changed definition does not reset the tag's progress.
    if (map.FindRec(src.name) == nullptr) {
      auto* rec = new TagProgressRecord{};
      std::memcpy(rec->name, src.name, sizeof(rec->name));
      rec->name[79] = '\0';
      // The record must be complete here, since Insert also stores it.
      steps_.init_record(*rec, src);
      if (!map.Insert(rec->name, rec, -1)) {
        delete rec;
        // With a slot still free the map was not full, so the store itself failed. The loop goes
        // on with the next tag.
        refusals_.Note(name, map.FindFreeSlot() < 0 ? RC_FAIL : RC_VOL_IO);
      }
    }
  }
  return 0;
}

}  // namespace tools
