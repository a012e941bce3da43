#include "tools/common/disk_map.h"

#include <cstring>

#include "tools/common/state_file.h"

namespace tools {

uint32_t StrHash33(const char* s) {
  uint32_t h = 0;
  if (s == nullptr) return 0;
  for (; *s != '\0'; ++s) h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*s)));
  return h;
}

QEL_diskmap::~QEL_diskmap() = default;

int QEL_diskmap::Init(int buckets, int slots) {
  if (!buckets_.empty() || buckets <= 0 || slots < 0) return 0;
  buckets_.assign(static_cast<size_t>(buckets), {});
  used_.assign(static_cast<size_t>(slots), 0);
  hint_ = 0;
  count_ = 0;
  return 1;
}

int QEL_diskmap::Insert(const char* key, void* record, int slot) {
  if (buckets_.empty() || key == nullptr || record == nullptr || slot >= SlotCount()) return 0;
  if (slot < 0) {
    slot = FindFreeSlot();
    if (slot < 0 || !StoreRecord(record, slot)) return 0;
  }
  used_[static_cast<size_t>(slot)] = 1;
  buckets_[HashKey(key) % buckets_.size()].push_back({record, slot});
  ++count_;
  return 1;
}

void* QEL_diskmap::Find(const char* key, int* out_slot) const {
  if (buckets_.empty() || key == nullptr) return nullptr;
  for (const Entry& e : buckets_[HashKey(key) % buckets_.size()]) {
    if (CompareKey(key, e.record) == 0) {
      if (out_slot != nullptr) *out_slot = e.slot;
      return e.record;
    }
  }
  return nullptr;
}

void* QEL_diskmap::Remove(const char* key) {
  if (buckets_.empty() || key == nullptr) return nullptr;
  auto& chain = buckets_[HashKey(key) % buckets_.size()];
  for (size_t i = 0; i < chain.size(); ++i) {
    if (CompareKey(key, chain[i].record) != 0) continue;
    if (!FreeSlot(chain[i].slot)) return nullptr;
    void* rec = chain[i].record;
    chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(i));
    --count_;
    return rec;
  }
  return nullptr;
}

int QEL_diskmap::FreeSlot(int slot) {
  if (slot < 0 || slot >= SlotCount() || !EraseRecord(slot)) return 0;
  used_[static_cast<size_t>(slot)] = 0;
  if (slot < hint_) hint_ = slot;
  return 1;
}

int QEL_diskmap::FindFreeSlot() {
  while (hint_ < SlotCount() && used_[static_cast<size_t>(hint_)]) ++hint_;
  return hint_ < SlotCount() ? hint_ : -1;
}

void QEL_diskmap::Clear(bool delete_records) {
  for (auto& chain : buckets_) {
    if (delete_records)
      for (Entry& e : chain) FreeRecord(e.record);
    chain.clear();
  }
  count_ = 0;
}

void* QEL_diskmap::First(MapCursor& c) const {
  c = {};
  for (size_t b = 0; b < buckets_.size(); ++b) {
    if (!buckets_[b].empty()) {
      c.bucket = static_cast<int32_t>(b);
      c.pos = 1;
      return buckets_[b][0].record;
    }
  }
  return nullptr;
}

void* QEL_diskmap::Next(MapCursor& c) const {
  while (c.bucket >= 0 && static_cast<size_t>(c.bucket) < buckets_.size()) {
    const auto& chain = buckets_[static_cast<size_t>(c.bucket)];
    if (c.pos >= 0 && static_cast<size_t>(c.pos) < chain.size()) return chain[static_cast<size_t>(c.pos++)].record;
    ++c.bucket;
    c.pos = 0;
  }
  c = {};
  return nullptr;
}

// ---- BI_diskmap ----

BI_diskmap::~BI_diskmap() { Clear(true); }

int BI_diskmap::CompareKey(const char* key, const void* record) const {
  const unsigned char* a = reinterpret_cast<const unsigned char*>(key);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(static_cast<const TagProgressRecord*>(record)->name);
  for (size_t i = 0; i < sizeof(TagProgressRecord::name); ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (a[i] == 0) return 0;
  }
  return 0;
}

void BI_diskmap::FreeRecord(void* record) { delete static_cast<TagProgressRecord*>(record); }

int BI_diskmap::StoreRecord(const void* record, int slot) {
  return file_ == nullptr ? 0 : file_->WriteRecord(slot, *static_cast<const TagProgressRecord*>(record));
}

int BI_diskmap::EraseRecord(int slot) { return file_ == nullptr ? 0 : file_->ClearRecord(slot); }

int BI_diskmap::Load() {
  if (file_ == nullptr) return 0;
  repeats_.clear();
  alignas(16) uint8_t page[kStatePageSize];
  for (int p = kRecordFirstPage; p < kRecordFirstPage + kRecordSlots / kRecordsPerPage; ++p) {
    if (!file_->ReadPage(p, page, true)) return 0;
    for (int i = 0; i < kRecordsPerPage; ++i) {
      const uint8_t* src = page + i * 128;
      if (src[0] == 0) continue;
      auto* rec = new TagProgressRecord;
      std::memcpy(rec, src, sizeof(*rec));
      rec->name[79] = '\0';
      const int slot = (p - kRecordFirstPage) * kRecordsPerPage + i;
      // Updates by name reach only the first record of a name, so a second
      // one (a damaged file) would never move: it is left out.
      int kept = -1;
      if (Find(rec->name, &kept) != nullptr) {
        repeats_.push_back({slot, kept, rec->name});
        delete rec;
        continue;
      }
      if (!Insert(rec->name, rec, slot)) delete rec;
    }
  }
  return 1;
}

int BI_diskmap::UpdateProgress(const char* name, QelTime progress, int64_t word) {
  TagProgressRecord* rec = FindRec(name);
  if (rec == nullptr) return 1;
  rec->progress = progress;
  if (kind_ == ToolKind::kMirrex) rec->caughtUp = static_cast<uint32_t>(word);
  else rec->lastPass = word;
  return Store(name);
}

int BI_diskmap::Store(const char* name) {
  int slot = -1;
  TagProgressRecord* rec = FindRec(name, &slot);
  if (rec == nullptr) return 1;
  const TagProgressRecord copy = *rec;
  return StoreRecord(&copy, slot);
}

// ---- TagNameTable ----

const t_qeltag* TagNameTable::Find(const char* name) const {
  if (buckets_.empty() || name == nullptr) return nullptr;
  const uint32_t h = StrHash33(name);
  for (const Node* n = buckets_[h % bucket_count_]; n != nullptr; n = n->next)
    if (n->hash == h && std::strncmp(n->record.name, name, kTagNameLen) == 0) return &n->record;
  return nullptr;
}

void TagNameTable::Put(const char* name, const t_qeltag& record) {
  if (name == nullptr) return;
  if (buckets_.empty()) buckets_.assign(bucket_count_, nullptr);
  const uint32_t h = StrHash33(name);
  Node*& head = buckets_[h % bucket_count_];
  for (Node* n = head; n != nullptr; n = n->next) {
    if (n->hash == h && std::strncmp(n->record.name, name, kTagNameLen) == 0) {
      n->record = record;
      return;
    }
  }
  head = new Node{head, h, record};
  ++count_;
}

void TagNameTable::Clear() {
  for (Node*& head : buckets_) {
    while (head != nullptr) {
      Node* next = head->next;
      delete head;
      head = next;
    }
  }
  buckets_.clear();
  count_ = 0;
}

int CTagArray::Compare(const void* a, const void* b, bool ascending, int /*param*/) {
  uint32_t x, y;
  std::memcpy(&x, a, 4);
  std::memcpy(&y, b, 4);
  const int r = x < y ? -1 : (x > y ? 1 : 0);
  return ascending ? r : -r;
}

}  // namespace tools
