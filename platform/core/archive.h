// The picture archive: the little-endian stream that pictures, layers,
// drawing objects and actions are stored in (picture files, undo steps,
// clipboard copies, pictures received from a host).
//
// Stream elements:
//  - fixed-width integers and IEEE-754 doubles, little-endian;
//  - texts: GBK bytes behind a length prefix (1 byte below 255; 0xFF + u16
//    below 65534; 0xFF 0xFFFF + u32 above); 0xFF 0xFFFE introduces a UTF-16LE
//    text that is read as GBK (never written);
//  - counts: u16 below 0xFFFF, else 0xFFFF + u32;
//  - object references: 0x0000 null; 0xFFFF + u16 schema + u16 name length
//    + name for a class met for the first time, then the object's fields;
//    0x8000|index (or 0x7FFF + u32 0x80000000|index) for a class met before,
//    then the object's fields; index (or 0x7FFF + u32 index) for an object
//    written before. Classes and objects are numbered from 1 in one sequence
//    in the order they first appear.
//
// Every byte read is untrusted. A load fails with ArchiveError, thrown
// inside the load and caught by whoever started it; the objects built so far
// are owned by unique_ptrs along the way and freed by the unwinding. Before
// anything is allocated its size is checked against the bytes that remain.
// Model lists own their elements, so a reference to an object read before
// (which would give it two owners or make a cycle) is refused, and so is a
// null element in a list. Each read names the kinds of class it accepts:
// a class of another kind is refused before it is created.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace plat {

static_assert(std::endian::native == std::endian::little,
              "the archive copies little-endian values as they are in memory");

class Archive;
class MemFile;

enum class ArchiveFault {
  kEndOfStream,    // the stream ends inside an element, or a length or count exceeds it
  kBadClass,       // a class name the table lacks
  kBadSchema,      // a schema other than the registered one
  kBadIndex,       // a reference to an index not yet defined, or of the other sort
  kWrongKind,      // a class that is not of the kind the reader expects
  kBackReference,  // a reference to an object already read, where an owner is needed
  kNullInList,     // a null element in an owning list
  kTooDeep,        // objects nested deeper than Archive::kMaxDepth
  kBadText,        // a malformed text prefix
  kBadStore,       // storing something that could not be read back
};

class ArchiveError : public std::runtime_error {
 public:
  ArchiveError(ArchiveFault fault, size_t offset, const std::string& detail);
  ArchiveFault fault() const noexcept { return fault_; }
  // Byte offset in the stream where the fault was found.
  size_t offset() const noexcept { return offset_; }

 private:
  ArchiveFault fault_;
  size_t offset_;
};

// The base of every class stored by reference in the archive.
class ArchObject {
 public:
  virtual ~ArchObject() = default;
  // The name the class is registered and written under ("CDrawRect").
  virtual const char* ArchiveClassName() const = 0;
  // Stores or loads the object's own fields.
  virtual void Serialize(Archive& ar) = 0;
};

// Bit set of the kinds a class belongs to (layer, drawing object, action...);
// the model defines the bits. A read accepts a class when the two sets meet.
using ClassKinds = uint32_t;

struct ClassInfo {
  std::string name;
  uint16_t schema = 0;
  ClassKinds kinds = 0;
  ArchObject* (*create)() = nullptr;  // a new default-constructed object
};

// The archivable classes a build of the model knows, by name. Handed to
// each archive; there is no process-wide registry.
class ClassTable {
 public:
  // False (table unchanged) when the name is empty or already present.
  bool AddClass(ClassInfo info);
  template <class T>
  bool Add(std::string_view name, ClassKinds kinds, uint16_t schema = 0) {
    static_assert(std::is_base_of_v<ArchObject, T>);
    return AddClass(ClassInfo{std::string(name), schema, kinds,
                              []() -> ArchObject* { return new T(); }});
  }
  // Null when the name is not registered.
  const ClassInfo* Find(std::string_view name) const;
  std::unique_ptr<ArchObject> Create(std::string_view name) const;
  size_t Count() const { return classes_.size(); }

 private:
  std::map<std::string, ClassInfo, std::less<>> classes_;
};

class Archive {
 public:
  static constexpr int kMaxDepth = 64;

  // Storing: appends to the file at its position.
  Archive(MemFile& out, const ClassTable& classes);
  // Loading from bytes that must outlive the archive.
  Archive(std::span<const uint8_t> in, const ClassTable& classes);
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  bool IsStoring() const { return out_ != nullptr; }
  bool IsLoading() const { return out_ == nullptr; }
  const ClassTable& Classes() const { return classes_; }

  // Loading: bytes consumed and bytes left.
  size_t Position() const { return pos_; }
  size_t Remaining() const { return in_.size() - pos_; }
  // Fails as an early end unless count elements of elementBytes each fit in
  // the rest of the stream; call it before allocating for what follows.
  void Require(uint64_t count, uint64_t elementBytes) const;

  // ---- fixed-width values ----
  template <class T>
    requires std::is_arithmetic_v<T>
  Archive& operator<<(T v) {
    WriteBytes(&v, sizeof(v));
    return *this;
  }
  template <class T>
    requires std::is_arithmetic_v<T>
  Archive& operator>>(T& v) {
    ReadBytes(&v, sizeof(v));
    return *this;
  }
  template <class T>
    requires std::is_arithmetic_v<T>
  T Read() {
    T v;
    ReadBytes(&v, sizeof(v));
    return v;
  }
  // Raw records stored byte for byte (LOGFONTA, GUID).
  template <class T>
  void WriteRaw(const T& rec) {
    static_assert(std::is_trivially_copyable_v<T>);
    WriteBytes(&rec, sizeof(T));
  }
  template <class T>
  void ReadRaw(T& rec) {
    static_assert(std::is_trivially_copyable_v<T>);
    ReadBytes(&rec, sizeof(T));
  }
  void WriteBytes(const void* data, size_t n);
  // Fails as an early end (nothing copied) when fewer than n bytes remain.
  void ReadBytes(void* out, size_t n);
  // n bytes into a new vector, checked before allocating.
  std::vector<uint8_t> ReadBlock(uint64_t n);

  // ---- texts (GBK bytes) ----
  void WriteString(std::string_view gbk);
  std::string ReadString();

  // ---- counts ----
  void WriteCount(uint32_t n);
  // Fails as an early end when n elements of at least minElementBytes each
  // cannot fit in the rest of the stream.
  uint32_t ReadCount(size_t minElementBytes);

  // ---- object references ----
  // Stores null, or a new object with its class. Storing one object twice
  // in a stream is refused (kBadStore): readers take it for a second owner.
  void WriteObject(const ArchObject* obj);
  // An element of an owning list: never null.
  void WriteOwnedObject(const ArchObject* obj);
  // Count, then each element (raw or smart pointers) as an owned object.
  template <class Container>
  void WriteObjectList(const Container& items) {
    WriteCount(static_cast<uint32_t>(std::size(items)));
    for (const auto& item : items) WriteOwnedObject(AsObject(item));
  }

  // Loads one reference: null, or a new object of a class whose kinds meet
  // `kinds` (T must be a base of every such class).
  template <class T>
  std::unique_ptr<T> ReadObject(ClassKinds kinds) {
    return Downcast<T>(ReadObjectCore(kinds, true));
  }
  // As ReadObject, but null is refused.
  template <class T>
  std::unique_ptr<T> ReadOwnedObject(ClassKinds kinds) {
    return Downcast<T>(ReadObjectCore(kinds, false));
  }
  // Count, then that many owned objects, each handed to add(std::unique_ptr<T>)
  // as soon as it is complete.
  template <class T, class Add>
  void ReadObjectList(ClassKinds kinds, Add&& add) {
    uint32_t n = ReadCount(2);
    for (uint32_t i = 0; i < n; ++i) add(ReadOwnedObject<T>(kinds));
  }

  // Current nesting of objects being read or written.
  int Depth() const { return depth_; }

 private:
  [[noreturn]] void Fail(ArchiveFault fault, const std::string& detail) const;
  std::unique_ptr<ArchObject> ReadObjectCore(ClassKinds kinds, bool allowNull);
  void WriteObjectCore(const ArchObject* obj, bool owned);
  uint32_t ReadTextLength(uint8_t first);

  template <class T>
  std::unique_ptr<T> Downcast(std::unique_ptr<ArchObject> obj) {
    if (!obj) return nullptr;
    T* t = dynamic_cast<T*>(obj.get());
    if (t == nullptr) Fail(ArchiveFault::kWrongKind, "class of another kind");
    obj.release();
    return std::unique_ptr<T>(t);
  }
  template <class P>
  static const ArchObject* AsObject(const P& p) {
    if constexpr (std::is_pointer_v<P>) {
      return p;
    } else {
      return p.get();
    }
  }

  const ClassTable& classes_;
  MemFile* out_ = nullptr;
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  int depth_ = 0;
  // One sequence for classes and objects; index 0 is null.
  uint32_t nextIndex_ = 1;
  // Loading: what each index names (a class, or null for an object).
  std::vector<const ClassInfo*> loaded_;
  // Storing: the index of each class written, and the objects written.
  std::map<std::string, uint32_t, std::less<>> storedClasses_;
  std::unordered_set<const ArchObject*> storedObjects_;
};

}  // namespace plat
