// The run-time view's caches of database values. Objects ask the view for
// a tag's value by name; the first use of a name reads it at once through
// the host (one record) and keeps it, and from then on the view refreshes
// every kept name in batches from buffers made once, so a refresh
// allocates nothing and each lookup is one hash probe. The order of first
// use is the refresh order.
//
// The caches are bounded: beyond kMaxNumNames numeric or kMaxVarNames
// string names a new name is still read through the host, but not kept
// (said once on standard error per filling of the cache). A name of
// kTagNameLen (80) bytes or more (GBK bytes, not characters) is never
// cached and never found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/value_records.h"
#include "platform/core/win_types.h"

class CValueCaches {
 public:
  static constexpr int32_t kNumBatch = 2000;
  static constexpr int32_t kVarBatch = 128;
  static constexpr size_t kMaxNumNames = 100000;
  static constexpr size_t kMaxVarNames = 10000;
  // The status (CBaseVal byte 18) and quality (CVarVal byte 17) of a value
  // that has not been read yet.
  static constexpr uint8_t kNoData = 67;

  CValueCaches();
  ~CValueCaches();
  CValueCaches(const CValueCaches&) = delete;
  CValueCaches& operator=(const CValueCaches&) = delete;

  // Frees every kept record; the batch buffers stay.
  void Clear();

  // 0 found (the value copied to *out), 1 not. A name not kept yet is read
  // through `host` and kept even when that read fails (the next refresh
  // reads it again); found exactly when the host answered 0.
  int GetTagVal(HWND host, const char* name, CBaseVal* out);
  int GetTagVarVal(HWND host, const char* name, CVarVal* out);

  // Reads every kept numeric value again, kNumBatch records a request, in
  // the order of first use. A batch the host answers with 0 is copied back
  // into the kept records; any other answer leaves them as they were. The
  // result is that of the last request (0 with nothing kept).
  int RefreshNumValues(HWND host);
  // The same for the string values, kVarBatch records a request.
  int RefreshVarValues(HWND host);

  size_t NumCount() const { return numOrder_.size(); }
  size_t VarCount() const { return varOrder_.size(); }
  // Reads of names that were not kept because a cache was full.
  uint64_t UncachedReads() const { return uncachedReads_; }
  // Times "cache full" was said (once per filling).
  int FullNotes() const { return fullNotes_; }

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class Rec>
  using Map = std::unordered_map<std::string, std::unique_ptr<Rec>, NameHash, std::equal_to<>>;

  void NoteFull(const char* what, size_t cap);

  Map<CNameBaseVal> num_;
  std::vector<CNameBaseVal*> numOrder_;
  Map<CNameVarVal> var_;
  std::vector<CNameVarVal*> varOrder_;
  std::vector<CNameBaseVal> numBatch_;
  std::vector<CNameVarVal> varBatch_;
  bool numFullNoted_ = false;
  bool varFullNoted_ = false;
  uint64_t uncachedReads_ = 0;
  int fullNotes_ = 0;
};
