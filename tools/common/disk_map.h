// Progress maps: the per-tag progress records of a tool, in memory in a
// hash map keyed by tag name whose entries know their state-file slot, so a
// changed record is written back into exactly its 128 bytes. Also the
// name-keyed table of tag definitions and the tag array sorted by number
// that the tag-list copy uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/sort_array.h"
#include "common/tag_record.h"
#include "tools/common/state_records.h"

namespace tools {

class CStateFile;

// h = h * 33 + c over the characters as signed bytes, 32-bit wrap-around.
uint32_t StrHash33(const char* s);

inline constexpr int kMapBuckets = 51200;

// Iteration position: (bucket, position in its chain) of the record Next
// returns; (-1, -1) is the end. {0, 0} is the start of the map.
struct MapCursor {
  int32_t bucket = -1;
  int32_t pos = -1;
  bool AtEnd() const { return bucket < 0; }
};

class QEL_diskmap {
 public:
  QEL_diskmap() = default;
  virtual ~QEL_diskmap();
  QEL_diskmap(const QEL_diskmap&) = delete;
  QEL_diskmap& operator=(const QEL_diskmap&) = delete;

  virtual uint32_t HashKey(const char* key) const = 0;
  virtual int CompareKey(const char* key, const void* record) const = 0;
  virtual void FreeRecord(void* record) = 0;
  virtual int StoreRecord(const void* record, int slot) = 0;
  virtual int EraseRecord(int slot) = 0;
  virtual int Load() = 0;

  int Init(int buckets, int slots);
  // A negative slot takes a free one and stores the record there first.
  int Insert(const char* key, void* record, int slot);
  void* Find(const char* key, int* out_slot = nullptr) const;
  void* Remove(const char* key);
  int FreeSlot(int slot);
  int FindFreeSlot();
  void Clear(bool delete_records);
  void* First(MapCursor& c) const;
  void* Next(MapCursor& c) const;

  int Count() const { return count_; }
  int SlotCount() const { return static_cast<int>(used_.size()); }
  int FreeHint() const { return hint_; }
  bool SlotUsed(int slot) const { return slot >= 0 && slot < SlotCount() && used_[static_cast<size_t>(slot)]; }

 protected:
  struct Entry {
    void* record;
    int32_t slot;
  };
  // Each bucket is its chain in insertion order; element 0 is the head.
  std::vector<std::vector<Entry>> buckets_;
  int count_ = 0;
  std::vector<uint8_t> used_;
  int hint_ = 0;
};

class BI_diskmap : public QEL_diskmap {
 public:
  explicit BI_diskmap(ToolKind kind) : kind_(kind) {}
  ~BI_diskmap() override;

  uint32_t HashKey(const char* key) const override { return StrHash33(key); }
  int CompareKey(const char* key, const void* record) const override;
  void FreeRecord(void* record) override;
  int StoreRecord(const void* record, int slot) override;
  int EraseRecord(int slot) override;
  int Load() override;

  void Attach(CStateFile* file) { file_ = file; }
  TagProgressRecord* FindRec(const char* name, int* out_slot = nullptr) const {
    return static_cast<TagProgressRecord*>(Find(name, out_slot));
  }
  // Sync tool: word = caught-up flag; backup tool: word = last pass time.
  // Nothing happens for a name without a record. 0 when the write failed.
  int UpdateProgress(const char* name, QelTime progress, int64_t word);
  // Writes a record back into its slot as it is in memory.
  int Store(const char* name);

  ToolKind Kind() const { return kind_; }

  // Records the last Load left out because a slot before them holds their
  // tag name (only a damaged file has such): the slot left out, the slot
  // loaded and the name. Their slots stay free in the map.
  struct Repeat {
    int slot;
    int kept;
    std::string name;
  };
  const std::vector<Repeat>& Repeats() const { return repeats_; }

 private:
  ToolKind kind_;
  CStateFile* file_ = nullptr;
  std::vector<Repeat> repeats_;
};

// Tag definitions keyed by name (offset 12 of the record).
class TagNameTable {
 public:
  explicit TagNameTable(uint32_t buckets = 177) : bucket_count_(buckets == 0 ? 1 : buckets) {}
  ~TagNameTable() { Clear(); }
  TagNameTable(const TagNameTable&) = delete;
  TagNameTable& operator=(const TagNameTable&) = delete;

  const t_qeltag* Find(const char* name) const;
  void Put(const char* name, const t_qeltag& record);
  void Clear();
  uint32_t Count() const { return count_; }
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (const Node* head : buckets_)
      for (const Node* n = head; n != nullptr; n = n->next) fn(n->record);
  }

 private:
  struct Node {
    Node* next;
    uint32_t hash;
    t_qeltag record;
  };
  uint32_t bucket_count_;
  std::vector<Node*> buckets_;  // made on the first Put
  uint32_t count_ = 0;
};

// 256-byte tag records sorted ascending by tag number (unsigned).
class CTagArray : public tSortArray {
 public:
  CTagArray() { Init(static_cast<int>(sizeof(t_qeltag)), 1024); }
  int Compare(const void* a, const void* b, bool ascending, int param) override;
};

}  // namespace tools
