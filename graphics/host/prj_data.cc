/*
 * Turns the bytes of a project file into the tag table and connection list and back again, and
 * holds the run-time values of the local tags. Load parses into local variables and replaces the
 * members after the last check has passed, while SaveBytes emits the fields in the order Load
 * reads them, so a layout change must be made in both. Values are a separate step: Build creates
 * the records from the tag table, and the Set and Get calls find nothing until it has run.
 */
#include "graphics/host/prj_data.h"

#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "apiwrap/qel_time.h"
#include "common/con_pass.h"
#include "common/file_io.h"
#include "common/mem_file.h"
#include "platform/core/archive.h"

namespace {

// Sizes for the first reserve, not limits: the maps grow past 777 or 333 names.
constexpr size_t kNumBins = 777;
constexpr size_t kVarBins = 333;
constexpr size_t kVarTextMax = 999;

// The name a fixed field holds (up to its NUL or its end).
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

template <size_t N>
bool HasNul(const char (&field)[N]) {
  return memchr(field, '\0', N) != nullptr;
}

// A key for a caller's name: names of a table row are at most 31 bytes, so
// a longer one (or one without its NUL within 32 bytes) matches nothing and
// is not read further.
bool NameKey(const char* name, std::string* key) {
  if (name == nullptr) return false;
  const size_t n = strnlen(name, sizeof(t_localtag::name));
  if (n == sizeof(t_localtag::name)) return false;
  key->assign(name, n);
  return true;
}

// The C locale's number conversions, whatever locale the program set.
locale_t CLocale() {
  // Created once, on the first call, and kept for the life of the process. Under a program locale
  // with a decimal comma the plain conversions would read "1.5" as 1.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

int32_t ToInt32(const char* text) {
  // strtoll_l saturates at 64 bits and the clamp then cuts to 32, so "3000000000" gives 2147483647
  // instead of a wrapped negative. Text that does not start with a number gives 0.
  const long long v = strtoll_l(text, nullptr, 10, CLocale());
  return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

// ---- local tag table ----------------------------------------------------------------

const t_localtag* CLocalTagTab::Row(int index) const {
  // The range check comes before the cast, which would turn -1 into a huge index. The returned
  // pointer leads into the vector, so an Add or Clear can invalidate it.
  if (index < 0 || index >= Count()) return nullptr;
  return &rows_[static_cast<size_t>(index)];
}

void CLocalTagTab::Add(const t_localtag& row) { rows_.push_back(row); }

int CLocalTagTab::GetDef(int index, t_localtag* out) const {
  const t_localtag* row = Row(index);
  if (row == nullptr || out == nullptr) return 1;
  memcpy(out, row, sizeof(t_localtag));
  return 0;
}

// ---- local value maps ---------------------------------------------------------------

CLocalValMaps::CLocalValMaps() {
  num_.reserve(kNumBins);
  var_.reserve(kVarBins);
}

int CLocalValMaps::SetNumVal(const char* name, const CBaseVal* value) {
  std::string key;
  if (value == nullptr || !NameKey(name, &key)) return 0;
  // Uses find rather than operator[], so an unknown name is refused instead of added. The whole
  // record is then overwritten, type and time included, without conversion to the type Build gave
  // it.
  auto it = num_.find(key);
  if (it == num_.end()) return 0;
  memcpy(it->second.get(), value, sizeof(CBaseVal));
  return 1;
}

int CLocalValMaps::GetNumVal(const char* name, CBaseVal* out) const {
  std::string key;
  if (out == nullptr || !NameKey(name, &key)) return 0;
  auto it = num_.find(key);
  if (it == num_.end()) return 0;
  memcpy(out, it->second.get(), sizeof(CBaseVal));
  return 1;
}

int CLocalValMaps::SetVarVal(const char* name, const CVarVal* value) {
  std::string key;
  if (value == nullptr || !NameKey(name, &key)) return 0;
  auto it = var_.find(key);
  if (it == var_.end()) return 0;
  memcpy(it->second.get(), value, sizeof(CVarVal));
  return 1;
}

int CLocalValMaps::GetVarVal(const char* name, CVarVal* out) const {
  std::string key;
  if (out == nullptr || !NameKey(name, &key)) return 0;
  auto it = var_.find(key);
  if (it == var_.end()) return 0;
  memcpy(out, it->second.get(), sizeof(CVarVal));
  return 1;
}

void CLocalValMaps::Clear() {
  num_.clear();
  var_.clear();
}

void CLocalValMaps::Build(const CLocalTagTab& tags) {
  Clear();
  const QelTime now = apiwrap::NowQelTime();
  for (int i = 0; i < tags.Count(); ++i) {
    const t_localtag& row = *tags.Row(i);
    const std::string name = FieldText(row.name);
    // One byte longer than the field, because a row that came in through Add has not passed Load's
    // NUL check.
    char text[sizeof(row.initValue) + 1];
    memcpy(text, row.initValue, sizeof(row.initValue));
    text[sizeof(row.initValue)] = '\0';
    const uint8_t type = row.valueType;
    if (type == VT_STRING || type == VT_BLOB) {
      auto v = std::make_unique<CVarVal>();
      memset(v.get(), 0, sizeof(CVarVal));
      v->time = now;
      v->type = VT_STRING;
      const size_t n = std::min(strlen(text), kVarTextMax);
      v->length = static_cast<uint16_t>(n);
      memcpy(v->data, text, n);
      var_[name] = std::move(v);
      continue;
    }
    auto v = std::make_unique<CBaseVal>();
    memset(v.get(), 0, sizeof(CBaseVal));
    v->type = type;
    // A type without a case keeps its code and the zero value left by the memset.
    switch (type) {
      case VT_FLOAT32: v->value.f32 = strtof_l(text, nullptr, CLocale()); break;
      case VT_INT64: v->value.i64 = strtoll_l(text, nullptr, 10, CLocale()); break;
      case VT_FLOAT64: v->value.f64 = strtod_l(text, nullptr, CLocale()); break;
      case VT_DIGITAL:
      case VT_INT32: v->value.i32 = ToInt32(text); break;
      default: break;
    }
    v->time = now;
    num_[name] = std::move(v);
  }
}

// ---- project file -------------------------------------------------------------------

std::string CPrjData::PasswordLabel(const DbConArg& entry) {
  // Load and SaveBytes both take the label from here, so they agree on it. The mask drops the
  // upper port bits: 67419 gives "1883".
  const std::string salt =
      FieldText(entry.address) + ":" + std::to_string(entry.port & 0xFFFF) + ":" + FieldText(entry.user);
  return ConPassLabel("ymp", "password", salt);
}

int CPrjData::Load(std::span<const uint8_t> bytes) {
  const plat::ClassTable no_classes;
  plat::Archive ar(bytes, no_classes);
  std::string s1, s2;
  std::vector<t_localtag> rows;
  CDbConArgs cons;
  int unrevealed = 0;
  try {
    if (ar.Remaining() < 4) return kPrjDamaged;
    if (ar.Read<uint32_t>() != kPrjMagic) return kPrjBadMagic;
    if (ar.Remaining() < 4) return kPrjDamaged;
    if (ar.Read<uint32_t>() != kPrjVersion) return kPrjBadVersion;
    s1 = ar.ReadString();
    s2 = ar.ReadString();
    // The count is checked by division, so a huge n cannot overflow a product. With 516 bytes left
    // after it, (516 - 4) / 256 allows two rows. The test for 4 bytes comes first because the
    // subtraction is unsigned.
    const uint32_t n = ar.Read<uint32_t>();
    // The rows and the connection count after them.
    if (ar.Remaining() < 4 || n > (ar.Remaining() - 4) / sizeof(t_localtag)) return kPrjDamaged;
    rows.resize(n);
    for (t_localtag& row : rows) {
      ar.ReadRaw(row);
      if (!HasNul(row.name) || !HasNul(row.description) || !HasNul(row.unit) || !HasNul(row.initValue))
        return kPrjDamaged;
      row.rowFlag = 0;
    }
    const uint32_t m = ar.Read<uint32_t>();
    // The first limit protects the fixed entries array, the second the reads: nine connections are
    // refused even when their bytes are present.
    if (m > static_cast<uint32_t>(kDbConArgMax) || m > ar.Remaining() / sizeof(DbConArg)) return kPrjDamaged;
    cons.count = m;
    for (uint32_t i = 0; i < m; ++i) {
      DbConArg& e = cons.entries[i];
      ar.ReadRaw(e);
      if (!HasNul(e.address) || !HasNul(e.user)) return kPrjDamaged;
      std::string clear, error;
      if (!ConPassReveal(e.password, PasswordLabel(e), &clear, &error)) {
        // Neither form: a damaged field. Protected, but no key here: the
        // entry stays, without its password.
        if (static_cast<uint8_t>(e.password[kConPassTextMax]) != kConPassMark) return kPrjDamaged;
        clear.clear();
        ++unrevealed;
      }
      // Clearing first removes what is left of the protected form, and the min leaves byte 15
      // zero, so the field ends as terminated clear text.
      memset(e.password, 0, sizeof(e.password));
      memcpy(e.password, clear.data(), std::min(clear.size(), kConPassTextMax));
    }
  } catch (const plat::ArchiveError&) {
    return kPrjDamaged;
  }
  // No error return follows this point. The values still belong to the previous table until the
  // caller runs Build.
  reserved1 = std::move(s1);
  reserved2 = std::move(s2);
  tags.Clear();
  for (const t_localtag& row : rows) tags.Add(row);
  connections.Assign(cons);
  unrevealed_ = unrevealed;
  return kPrjLoaded;
}

int CPrjData::LoadFile(const std::string& path) {
  struct stat st;
  // Checked before opening, so a pipe or device is not read. The limit is passed to the read again
  // because the file can grow after stat.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kPrjFileMax)
    return kPrjDamaged;
  std::vector<uint8_t> bytes;
  if (!plat::ReadFileBytes(path, bytes, nullptr, kPrjFileMax)) return kPrjDamaged;
  return Load(bytes);
}

bool CPrjData::SaveBytes(std::vector<uint8_t>* out, std::string* error) const {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  plat::MemFile file;
  const plat::ClassTable no_classes;
  plat::Archive ar(file, no_classes);
  // These are the members, not the constants: after a change to either, Load would refuse the
  // result.
  ar << magic << version;
  ar.WriteString(reserved1);
  ar.WriteString(reserved2);
  ar << static_cast<uint32_t>(tags.Count());
  for (int i = 0; i < tags.Count(); ++i) ar.WriteRaw(*tags.Row(i));
  const uint32_t m = std::min<uint32_t>(connections.count, kDbConArgMax);
  ar << m;
  for (uint32_t i = 0; i < m; ++i) {
    // Works on a copy, as ConPassProtect overwrites the password field and the entry in memory
    // must keep its clear text.
    DbConArg e = connections.entries[i];
    const size_t len = strnlen(e.password, sizeof(e.password));
    if (len > kConPassTextMax) {
      *error = "the password of connection " + std::to_string(i + 1) + " is longer than 15 bytes";
      return false;
    }
    const std::string clear(e.password, len);
    if (!ConPassProtect(clear, PasswordLabel(e), e.password, error)) return false;
    ar.WriteRaw(e);
  }
  // Assigned last, so a failure above leaves the caller's buffer as it was.
  const auto b = file.Bytes();
  out->assign(b.begin(), b.end());
  return true;
}

std::vector<uint8_t> CPrjData::Save() const {
  std::vector<uint8_t> out;
  // Empty is a clear sign of failure, since magic and version alone take 8 bytes.
  if (!SaveBytes(&out, nullptr)) out.clear();
  return out;
}

bool CPrjData::SaveFile(const std::string& path, std::string* error) const {
  std::vector<uint8_t> bytes;
  // The bytes are complete before the path is touched, so a password that cannot be protected
  // leaves an existing file alone.
  if (!SaveBytes(&bytes, error)) return false;
  plat::WriteFileOptions opt;
  opt.mode = 0600;
  return plat::WriteFileBytes(path, bytes, error, opt);
}
