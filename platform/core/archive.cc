/*
 * Turns objects into a tagged byte stream and back, using a table that maps class names to
 * factories. Storing ends in WriteBytes, which appends to the MemFile; loading moves pos_ forward
 * over the input span. WriteObjectCore and ReadObjectCore recurse through each object's Serialize
 * and must number classes and objects in the same order, or a later class reference would name the
 * wrong entry. Faults found here leave as ArchiveError, with the archive stopped partway through
 * an element.
 */
#include "platform/core/archive.h"

#include "common/gbk.h"
#include "common/mem_file.h"

namespace plat {
namespace {

constexpr uint16_t kNullTag = 0x0000;
constexpr uint16_t kNewClassTag = 0xFFFF;
// The low 15 bits carry the index, so class 5 is written as 0x8005.
constexpr uint16_t kClassTag = 0x8000;
constexpr uint16_t kBigObjectTag = 0x7FFF;
constexpr uint32_t kBigClassTag = 0x80000000u;
// Indices from here on are written as kBigObjectTag + 32 bits.
constexpr uint32_t kMaxShortIndex = 0x7FFF;

constexpr uint8_t kTextLong = 0xFF;
constexpr uint16_t kTextUnicode = 0xFFFE;
constexpr uint16_t kTextHuge = 0xFFFF;
constexpr uint16_t kCountHuge = 0xFFFF;

const char* FaultName(ArchiveFault f) {
  switch (f) {
    case ArchiveFault::kEndOfStream: return "unexpected end of stream";
    case ArchiveFault::kBadClass: return "unknown class";
    case ArchiveFault::kBadSchema: return "bad schema";
    case ArchiveFault::kBadIndex: return "undefined index";
    case ArchiveFault::kWrongKind: return "wrong kind of class";
    case ArchiveFault::kBackReference: return "reference to an object already read";
    case ArchiveFault::kNullInList: return "null element in a list";
    case ArchiveFault::kTooDeep: return "objects nested too deep";
    case ArchiveFault::kBadText: return "bad text";
    case ArchiveFault::kBadStore: return "cannot store";
  }
  // Reached only by a value outside the enumerators, since the switch names each of them.
  return "archive error";
}

// Class names are shown in messages; keep them printable and short.
std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 64)) {
    // Bytes from 0x80 up become '?' whether char is signed or not: they compare below 0x20 in the
    // first case and above 0x7E in the second.
    out += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return out;
}

// Depth of nested objects, restored however the object's fields end.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& depth_;
};

}  // namespace

ArchiveError::ArchiveError(ArchiveFault fault, size_t offset, const std::string& detail)
    : std::runtime_error("picture archive: " + std::string(FaultName(fault)) + " at byte " +
                         std::to_string(offset) + (detail.empty() ? "" : " (" + detail + ")")),
      fault_(fault),
      offset_(offset) {}

bool ClassTable::AddClass(ClassInfo info) {
  if (info.name.empty() || info.create == nullptr || classes_.count(info.name) != 0) return false;
  // The key is a separate copy because info is moved from in the same call.
  std::string key = info.name;
  classes_.emplace(std::move(key), std::move(info));
  return true;
}

// Map nodes do not move when classes are added, so the returned pointer stays valid while the
// table lives; loaded_ keeps such pointers during a load.
const ClassInfo* ClassTable::Find(std::string_view name) const {
  auto it = classes_.find(name);
  return it == classes_.end() ? nullptr : &it->second;
}

std::unique_ptr<ArchObject> ClassTable::Create(std::string_view name) const {
  const ClassInfo* info = Find(name);
  if (info == nullptr) return nullptr;
  return std::unique_ptr<ArchObject>(info->create());
}

Archive::Archive(MemFile& out, const ClassTable& classes) : classes_(classes), out_(&out) {}

Archive::Archive(std::span<const uint8_t> in, const ClassTable& classes)
    : classes_(classes), in_(in) {
  // With slot 0 taken, loaded_.size() is the next index to hand out, and each push_back below
  // defines exactly one index.
  loaded_.push_back(nullptr);  // index 0: null
}

void Archive::Fail(ArchiveFault fault, const std::string& detail) const {
  throw ArchiveError(fault, IsStoring() ? out_->GetPosition() : pos_, detail);
}

void Archive::Require(uint64_t count, uint64_t elementBytes) const {
  uint64_t left = Remaining();
  // Dividing avoids the overflow that count * elementBytes could have. With 5 bytes left and
  // elements of 2, 5 / 2 is 2, so a count of 3 fails.
  if (elementBytes != 0 && count > left / elementBytes) {
    Fail(ArchiveFault::kEndOfStream, std::to_string(count) + " x " + std::to_string(elementBytes) +
                                         " bytes announced, " + std::to_string(left) + " left");
  }
}

void Archive::WriteBytes(const void* data, size_t n) {
  if (!IsStoring()) Fail(ArchiveFault::kBadStore, "archive is loading");
  out_->Write(data, n);
}

void Archive::ReadBytes(void* out, size_t n) {
  if (IsStoring()) Fail(ArchiveFault::kBadStore, "archive is storing");
  // Require(1, n) fails under this condition and supplies the message; pos_ has not moved by then.
  if (n > Remaining()) Require(1, n);
  if (n > 0) std::memcpy(out, in_.data() + pos_, n);
  pos_ += n;
}

std::vector<uint8_t> Archive::ReadBlock(uint64_t n) {
  // Checked before the vector is sized, so a huge announced length ends as an ArchiveError and not
  // as a huge allocation.
  Require(1, n);
  std::vector<uint8_t> v(static_cast<size_t>(n));
  ReadBytes(v.data(), v.size());
  return v;
}

// ---- texts ----

void Archive::WriteString(std::string_view gbk) {
  uint64_t n = gbk.size();
  // The limits are strict because 0xFF, 0xFFFE and 0xFFFF are markers in their own fields. A text
  // of 300 bytes gets FF 2C 01; one of 65534 bytes already needs the 32-bit form.
  if (n < kTextLong) {
    *this << static_cast<uint8_t>(n);
  } else if (n < kTextUnicode) {
    *this << kTextLong << static_cast<uint16_t>(n);
  } else if (n < 0xFFFFFFFFu) {
    *this << kTextLong << kTextHuge << static_cast<uint32_t>(n);
  } else {
    Fail(ArchiveFault::kBadStore, "text of " + std::to_string(n) + " bytes");
  }
  WriteBytes(gbk.data(), gbk.size());
}

// Decodes the rest of a length prefix whose first byte is already read. ReadString takes the
// UTF-16 marker itself, so meeting it here means it was repeated.
uint32_t Archive::ReadTextLength(uint8_t first) {
  if (first < kTextLong) return first;
  uint16_t w = Read<uint16_t>();
  if (w == kTextUnicode) Fail(ArchiveFault::kBadText, "second UTF-16 marker");
  if (w < kTextHuge) return w;
  return Read<uint32_t>();
}

std::string Archive::ReadString() {
  uint8_t first = Read<uint8_t>();
  // Only peeks at the two bytes after 0xFF, which are the marker 0xFFFE in little-endian order. If
  // they differ, pos_ is untouched and ReadTextLength reads them as a length.
  if (first == kTextLong && Remaining() >= 2 && in_[pos_] == 0xFE && in_[pos_ + 1] == 0xFF) {
    pos_ += 2;
    // The length after the marker has a prefix of its own and counts UTF-16 units, hence two bytes
    // for each.
    uint32_t chars = ReadTextLength(Read<uint8_t>());
    Require(chars, 2);
    std::u16string text(chars, u'\0');
    ReadBytes(text.data(), static_cast<size_t>(chars) * 2);
    return Utf16ToGbk(text);
  }
  uint32_t n = ReadTextLength(first);
  Require(n, 1);
  std::string text(n, '\0');
  ReadBytes(text.data(), n);
  return text;
}

// ---- counts ----

void Archive::WriteCount(uint32_t n) {
  // 65535 itself takes the long form, because 0xFFFF in the short field announces a 32-bit count.
  if (n < kCountHuge) {
    *this << static_cast<uint16_t>(n);
  } else {
    *this << kCountHuge << n;
  }
}

uint32_t Archive::ReadCount(size_t minElementBytes) {
  uint32_t n = Read<uint16_t>();
  if (n == kCountHuge) n = Read<uint32_t>();
  // Bounds the count by the bytes left, so callers can loop or reserve on it. A minElementBytes of
  // 0 turns the check off.
  Require(n, minElementBytes);
  return n;
}

// ---- objects ----

void Archive::WriteObject(const ArchObject* obj) { WriteObjectCore(obj, false); }

void Archive::WriteOwnedObject(const ArchObject* obj) { WriteObjectCore(obj, true); }

void Archive::WriteObjectCore(const ArchObject* obj, bool owned) {
  if (obj == nullptr) {
    if (owned) Fail(ArchiveFault::kNullInList, "storing a list");
    *this << kNullTag;
    return;
  }
  // Identity is the address, so an object must stay alive until the archive is done; another one
  // reusing its address would be taken for a repeat.
  if (storedObjects_.count(obj) != 0) {
    Fail(ArchiveFault::kBackReference, "an object stored twice");
  }
  const char* name = obj->ArchiveClassName();
  const ClassInfo* info = classes_.Find(name != nullptr ? name : "");
  if (info == nullptr) Fail(ArchiveFault::kBadClass, Printable(name != nullptr ? name : ""));
  if (depth_ >= kMaxDepth) Fail(ArchiveFault::kTooDeep, "storing");

  // The first object of a class takes two indices, class then object. In a new stream they are 1
  // and 2; a second object of that class is written as 0x8001 and takes index 3. Index 0x7FFF
  // needs the long form, as 0x8000 | 0x7FFF would equal kNewClassTag.
  auto known = storedClasses_.find(info->name);
  if (known == storedClasses_.end()) {
    *this << kNewClassTag << info->schema << static_cast<uint16_t>(info->name.size());
    WriteBytes(info->name.data(), info->name.size());
    storedClasses_.emplace(info->name, nextIndex_++);
  } else if (known->second < kMaxShortIndex) {
    *this << static_cast<uint16_t>(kClassTag | known->second);
  } else {
    *this << kBigObjectTag << (kBigClassTag | known->second);
  }
  // Entered before Serialize, so an object that reaches itself through its fields is refused
  // instead of recursing.
  storedObjects_.insert(obj);
  // The object's index is used up but not kept, since no reference to it is ever written; skipping
  // it would shift the class indices that the reader computes.
  nextIndex_++;
  DepthGuard guard(depth_);
  // Serialize is not const in its loading direction; storing only reads.
  const_cast<ArchObject*>(obj)->Serialize(*this);
}

std::unique_ptr<ArchObject> Archive::ReadObjectCore(ClassKinds kinds, bool allowNull) {
  // Kind and depth faults report this offset, the start of the reference, because pos_ has moved
  // past the tag by then.
  size_t at = pos_;
  uint16_t tag = Read<uint16_t>();
  if (tag == kNullTag) {
    if (!allowNull) Fail(ArchiveFault::kNullInList, "");
    return nullptr;
  }

  const ClassInfo* info = nullptr;
  if (tag == kNewClassTag) {
    uint16_t schema = Read<uint16_t>();
    uint16_t len = Read<uint16_t>();
    Require(len, 1);
    // The view points straight into the input, so nothing is copied; Require has already shown
    // that len bytes are there.
    std::string_view name(reinterpret_cast<const char*>(in_.data() + pos_), len);
    pos_ += len;
    info = classes_.Find(name);
    if (info == nullptr) Fail(ArchiveFault::kBadClass, Printable(name));
    if (schema != info->schema) {
      Fail(ArchiveFault::kBadSchema, info->name + " schema " + std::to_string(schema));
    }
    loaded_.push_back(info);
    nextIndex_++;
  } else {
    uint32_t index;
    bool isClass;
    if (tag == kBigObjectTag) {
      uint32_t big = Read<uint32_t>();
      isClass = (big & kBigClassTag) != 0;
      index = big & ~kBigClassTag;
    } else {
      isClass = (tag & kClassTag) != 0;
      index = tag & ~kClassTag;
    }
    // Rejects index 0 and indices not yet handed out before loaded_ is accessed.
    bool defined = index != 0 && index < loaded_.size();
    // A reference to an object fails either way; the test inside only picks the fault, depending
    // on whether the index names an object already met.
    if (!isClass) {
      if (defined && loaded_[index] == nullptr) {
        Fail(ArchiveFault::kBackReference, "object " + std::to_string(index));
      }
      Fail(ArchiveFault::kBadIndex, "object " + std::to_string(index));
    }
    // A null slot belongs to an object, so a class reference to it is as invalid as an undefined
    // index.
    if (!defined || loaded_[index] == nullptr) {
      Fail(ArchiveFault::kBadIndex, "class " + std::to_string(index));
    }
    info = loaded_[index];
  }

  if ((info->kinds & kinds) == 0) {
    throw ArchiveError(ArchiveFault::kWrongKind, at, Printable(info->name));
  }
  if (depth_ >= kMaxDepth) throw ArchiveError(ArchiveFault::kTooDeep, at, Printable(info->name));
  std::unique_ptr<ArchObject> obj(info->create());
  // The object takes its slot before its fields are read, matching the store order, so nested
  // classes and objects get later indices than their parent.
  loaded_.push_back(nullptr);
  nextIndex_++;
  DepthGuard guard(depth_);
  // If this throws, obj frees the partly loaded object and the guard restores depth_.
  obj->Serialize(*this);
  return obj;
}

}  // namespace plat
