/*
 * Serves tag values by name from two parallel caches, numeric and string, each a map that owns the
 * records plus a vector of raw pointers in order of first use. A lookup that misses reads one
 * record through the host and then files it in both containers. Refreshing walks the pointer
 * vector, copies records into a fixed batch buffer, sends it and copies the values back. Map and
 * vector must therefore change together.
 */
#include "graphics/runview/value_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "graphics/model/host_link.h"

namespace {

// The name's bytes when it may be kept: not null, not empty, under 80 bytes.
bool KeepableName(const char* name, std::string_view* out) {
  if (name == nullptr || name[0] == '\0') return false;
  // The scan stops after kTagNameLen bytes, so an unterminated name is not read further; 79 bytes
  // pass, 80 are refused.
  const size_t n = strnlen(name, kTagNameLen);
  if (n >= static_cast<size_t>(kTagNameLen)) return false;
  *out = std::string_view(name, n);
  return true;
}

// Sends the kept records in batches of the buffer's size. A batch the host
// answers with 0 is copied back into the records it was taken from (looked
// up again after the call: the host may have asked this view for a new name
// meanwhile, which can move the array).
template <class Rec, class Send>
int Refresh(const std::vector<Rec*>& order, std::vector<Rec>& buffer, Send send) {
  if (order.empty()) return 0;
  // The buffer's size, not its capacity, sets the batch, and it must not be zero or start would
  // never advance. With 4500 numeric names and 2000 slots the requests carry 2000, 2000 and 500
  // records.
  const size_t cap = buffer.size();
  size_t start = 0;
  for (;;) {
    const size_t n = std::min(cap, order.size() - start);
    for (size_t i = 0; i < n; ++i) std::memcpy(&buffer[i], order[start + i], sizeof(Rec));
    const int rc = send(buffer.data(), static_cast<int32_t>(n));
    if (rc == 0) {
      // The size is tested again because the vector may have become shorter during the call.
      for (size_t i = 0; i < n && start + i < order.size(); ++i) {
        std::memcpy(&order[start + i]->val, &buffer[i].val, sizeof buffer[i].val);
      }
    }
    start += n;
    // Only the last request's answer reaches the caller.
    if (start >= order.size()) return rc;
  }
}

}  // namespace

CValueCaches::CValueCaches() : numBatch_(kNumBatch), varBatch_(kVarBatch) {
  num_.reserve(3337);
  var_.reserve(333);
}

CValueCaches::~CValueCaches() = default;

// Resetting the flags lets a refilled cache report being full again; the running counters keep
// their totals.
void CValueCaches::Clear() {
  num_.clear();
  numOrder_.clear();
  var_.clear();
  varOrder_.clear();
  numFullNoted_ = false;
  varFullNoted_ = false;
}

void CValueCaches::NoteFull(const char* what, size_t cap) {
  ++fullNotes_;
  std::fprintf(stderr, "ymrunv4: %zu %s names are kept; further names are read without keeping them\n", cap,
               what);
}

int CValueCaches::GetTagVal(HWND host, const char* name, CBaseVal* out) {
  std::string_view key;
  if (out == nullptr || !KeepableName(name, &key)) return 1;
  if (auto it = num_.find(key); it != num_.end()) {
    *out = it->second->val;
    return 0;
  }
  auto rec = std::make_unique<CNameBaseVal>();
  // Zeroing first leaves the copied name terminated, since the key itself carries no NUL.
  std::memset(rec.get(), 0, sizeof *rec);
  std::memcpy(rec->name, key.data(), key.size());
  rec->val.status = kNoData;
  const int rc = CHostLink(host).ReadReal(rec.get(), 1);
  *out = rec->val;
  // Tested after the read, so a full cache still delivers the value.
  if (num_.size() >= kMaxNumNames) {
    ++uncachedReads_;
    if (!numFullNoted_) {
      numFullNoted_ = true;
      NoteFull("numeric", kMaxNumNames);
    }
  } else {
    if (numOrder_.size() == numOrder_.capacity()) numOrder_.reserve(numOrder_.size() + 2048);
    // The pointer is taken before the move below empties rec; it stays valid when the map
    // rehashes, because the record lives on the heap.
    numOrder_.push_back(rec.get());
    num_.emplace(std::string(key), std::move(rec));
  }
  return rc == 0 ? 0 : 1;
}

int CValueCaches::GetTagVarVal(HWND host, const char* name, CVarVal* out) {
  std::string_view key;
  if (out == nullptr || !KeepableName(name, &key)) return 1;
  if (auto it = var_.find(key); it != var_.end()) {
    *out = it->second->val;
    return 0;
  }
  auto rec = std::make_unique<CNameVarVal>();
  std::memset(rec.get(), 0, sizeof *rec);
  std::memcpy(rec->name, key.data(), key.size());
  // Set before the read, so a read that writes nothing reports kNoData rather than quality 0.
  rec->val.quality = kNoData;
  const int rc = CHostLink(host).ReadRealVar(rec->name, &rec->val);
  *out = rec->val;
  if (var_.size() >= kMaxVarNames) {
    ++uncachedReads_;
    if (!varFullNoted_) {
      varFullNoted_ = true;
      NoteFull("string", kMaxVarNames);
    }
  } else {
    if (varOrder_.size() == varOrder_.capacity()) varOrder_.reserve(varOrder_.size() + 512);
    varOrder_.push_back(rec.get());
    var_.emplace(std::string(key), std::move(rec));
  }
  return rc == 0 ? 0 : 1;
}

int CValueCaches::RefreshNumValues(HWND host) {
  return Refresh(numOrder_, numBatch_,
                 [host](CNameBaseVal* recs, int32_t n) { return CHostLink(host).ReadReal(recs, n); });
}

int CValueCaches::RefreshVarValues(HWND host) {
  return Refresh(varOrder_, varBatch_,
                 [host](CNameVarVal* recs, int32_t n) { return CHostLink(host).ReadRealVars(recs, n); });
}
